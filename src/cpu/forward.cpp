#include "cpu/forward.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu/kernels.hpp"
#include "format/row_codecs.hpp"
#include "platform/checked.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace quarvel::cpu {
namespace {

constexpr std::uint64_t kTaskProducts = 65536;
constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
constexpr std::size_t kChunksPerBlock = kTernaryBlockTrits / kTableChunk;

BackendError worker_failure(std::string_view what) {
  return BackendError::backend(format_message("worker task failed: {}", what));
}

constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return ceil_div(v, to) * to; }

// Cache-line aligned scratch, so no vector load of a table entry splits a line.
struct AlignedDelete {
  void operator()(void* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
template <class T>
using AlignedArray = std::unique_ptr<T[], AlignedDelete>;
template <class T>
AlignedArray<T> aligned_array(std::size_t count) {
  return AlignedArray<T>(static_cast<T*>(::operator new[](std::max<std::size_t>(count, 1) * sizeof(T),
                                                          std::align_val_t{64})));
}

inline void prefetch(const std::uint8_t* p) { __builtin_prefetch(p, 0, 3); }

using row_panels::block_codes;
using row_panels::interleave_rows;
using row_panels::tail_sum;

// ---- The call's shared state --------------------------------------------------------------

struct Call {
  const CpuBuffer& buffer;
  const Kernels& kernels;
  const float* x;
  const float* scales;
  float* y;
  std::uint64_t m, n, k;
  std::uint64_t blocks, row_bytes, block_bytes;
  bool tq1;

  std::vector<RowValues> values;        // per activation row, for the lane paths
  std::vector<std::uint32_t> table_rows;  // table_blocks · lanes entries, padded with kNoRow
  std::vector<std::uint32_t> lane_rows;   // Finite or NoNaN rows run against the packed rows
  std::vector<std::uint32_t> nan_rows;    // rows with a NaN: the panel path, which keeps NaN sums
  std::vector<std::uint32_t> int_rows;
  std::size_t lanes = 0;
  std::size_t table_blocks = 0;
  std::size_t chunks = 0;
  AlignedArray<float> table;  // [table block][chunk][position][code][lane]
  std::uint64_t k_pad = 0;
  std::unique_ptr<std::int8_t[]> xq;  // int_rows.size() rows of k_pad values, zero padded
  std::vector<std::int32_t> xsum;
  std::atomic<bool> bad{false};

  std::size_t chunk_floats() const { return kTableChunk * 3 * lanes; }
  const float* table_chunk(std::size_t block, std::size_t c) const {
    return table.get() + (block * chunks + c) * chunk_floats();
  }
  const std::uint8_t* row(std::uint64_t j) const { return buffer.packed.data() + j * row_bytes; }
};

// Even shares of `count` items over `parts`: the first and one-past-last of share p.
inline std::pair<std::size_t, std::size_t> share(std::size_t count, std::size_t parts, std::size_t p) {
  return {count * p / parts, count * (p + 1) / parts};
}

// ---- Per-task paths ------------------------------------------------------------------------

// The activation-lane table product of weight rows [j0, j1) against table blocks [tb0, tb1).
// The rows are decoded into entry offsets a few blocks at a time (an L2-sized panel), and
// each decoded chunk then serves every table block.
void table_task(Call& c, std::uint64_t j0, std::uint64_t j1, std::size_t tb0, std::size_t tb1) {
  const std::size_t rows = j1 - j0, padded = round_up(rows, 4), lanes = c.lanes;
  const std::size_t acc_floats = (tb1 - tb0) * padded * lanes;
  AlignedArray<float> acc = aligned_array<float>(acc_floats);
  std::fill(acc.get(), acc.get() + acc_floats, 0.0f);
  // Blocks per panel: about 512 KiB of offsets.
  const std::uint64_t span = std::clamp<std::uint64_t>((std::size_t{1} << 18) / (padded * kTernaryBlockTrits), 1, 16);
  const std::size_t chunk_values = padded * kTableChunk;
  AlignedArray<std::uint16_t> offsets = aligned_array<std::uint16_t>(span * kChunksPerBlock * chunk_values);
  // Offset of position tt with code 0; codes 1 and 2 are one and two entries further.
  alignas(64) std::uint16_t base[kTableChunk];
  for (std::size_t tt = 0; tt < kTableChunk; ++tt) base[tt] = table_offset(tt, 0, lanes);
  const std::uint16_t entry = table_offset(0, 1, lanes);
  alignas(64) std::uint8_t codes[kTernaryBlockTrits];
  std::uint8_t bad = 0;
  for (std::uint64_t b0 = 0; b0 < c.blocks; b0 += span) {
    const std::uint64_t b1 = std::min(c.blocks, b0 + span);
    for (std::size_t j = 0; j < padded; ++j) {
      // Row by row, so each row's bytes are read in order.
      const std::uint8_t* src = j < rows ? c.row(j0 + j) : nullptr;
      if (j + 4 < rows) {
        // The row four ahead, whose bytes the prefetcher has not yet seen as a stream.
        const std::uint8_t* ahead = c.row(j0 + j + 4) + b0 * c.block_bytes;
        for (std::uint64_t off = 0; off < (b1 - b0) * c.block_bytes; off += 64) prefetch(ahead + off);
      }
      for (std::uint64_t b = b0; b < b1; ++b) {
        if (src != nullptr) {
          bad |= block_codes(src + b * c.block_bytes, c.tq1, codes);
        } else {
          std::memset(codes, 1, sizeof codes);  // absent rows read the +0.0 entries
        }
        for (std::size_t cc = 0; cc < kChunksPerBlock; ++cc) {
          std::uint16_t* out = offsets.get() + ((b - b0) * kChunksPerBlock + cc) * chunk_values + j * kTableChunk;
          const std::uint8_t* cd = codes + cc * kTableChunk;
          for (std::size_t tt = 0; tt < kTableChunk; ++tt) out[tt] = static_cast<std::uint16_t>(base[tt] + cd[tt] * entry);
        }
      }
    }
    for (std::size_t chunk = b0 * kChunksPerBlock; chunk < std::min<std::size_t>(c.chunks, b1 * kChunksPerBlock);
         ++chunk) {
      const std::uint16_t* chunk_offsets = offsets.get() + (chunk - b0 * kChunksPerBlock) * chunk_values;
      for (std::size_t tb = tb0; tb < tb1; ++tb) {
        c.kernels.table_sums(reinterpret_cast<const std::uint8_t*>(c.table_chunk(tb, chunk)), chunk_offsets, padded,
                             acc.get() + (tb - tb0) * padded * lanes);
      }
    }
  }
  if (bad != 0) {
    c.bad.store(true, std::memory_order_relaxed);
    return;
  }
  for (std::size_t tb = tb0; tb < tb1; ++tb) {
    const float* a = acc.get() + (tb - tb0) * padded * lanes;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      const std::uint32_t i = c.table_rows[tb * lanes + lane];
      if (i == kNoRow) continue;
      float* yi = c.y + i * c.n;
      for (std::size_t j = 0; j < rows; ++j) yi[j0 + j] = a[j * lanes + lane] * c.scales[j0 + j];
    }
  }
}

// Exact integer sums of int8 rows [r0, r1) of int_rows against weight rows [j0, j1).
void int_task(Call& c, std::uint64_t j0, std::uint64_t j1, std::size_t r0, std::size_t r1) {
  constexpr std::size_t kRows = 8;
  std::vector<std::uint8_t> codes(kRows * c.k_pad);
  std::int32_t dots[kRows];
  std::uint8_t bad = 0;
  for (std::uint64_t jb = j0; jb < j1; jb += kRows) {
    const std::size_t count = std::min<std::uint64_t>(kRows, j1 - jb);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::uint64_t b = 0; b < c.blocks; ++b) {
        bad |= block_codes(c.row(jb + r) + b * c.block_bytes, c.tq1,
                           codes.data() + r * c.k_pad + b * kTernaryBlockTrits);
      }
    }
    if (bad != 0) break;
    for (std::size_t ii = r0; ii < r1; ++ii) {
      // Σ code · x = Σ trit · x + Σ x; padding positions meet x = 0.
      c.kernels.code_dots(codes.data(), c.k_pad, count, c.xq.get() + ii * c.k_pad, c.k_pad, dots);
      float* yi = c.y + c.int_rows[ii] * c.n;
      for (std::size_t r = 0; r < count; ++r) yi[jb + r] = static_cast<float>(dots[r] - c.xsum[ii]) * c.scales[jb + r];
    }
  }
  if (bad != 0) c.bad.store(true, std::memory_order_relaxed);
}

// Rows of activations against weight rows [j0, j1) through panels of eight decoded rows (j0
// is a multiple of 8): the path of every kernel set, and of every row holding a NaN.
void panel_task(Call& c, std::uint64_t j0, std::uint64_t j1, std::span<const std::uint32_t> xrows) {
  if (xrows.empty()) return;
  const std::uint64_t rows = j1 - j0;
  std::vector<const float*> xs(xrows.size());
  std::vector<RowValues> values(xrows.size());
  for (std::size_t r = 0; r < xrows.size(); ++r) {
    xs[r] = c.x + xrows[r] * c.k;
    values[r] = c.values[xrows[r]];
  }
  std::vector<float> sums(xrows.size() * rows);
  const PackedRows pr{c.buffer.packed.data(), c.row_bytes, c.n, c.k, c.tq1};
  if (!row_panels::signed_sums(pr, j0, j1, xs, values, c.kernels.panel_sums, std::nullopt, sums.data())) {
    c.bad.store(true, std::memory_order_relaxed);
    return;
  }
  for (std::size_t r = 0; r < xrows.size(); ++r) {
    float* yi = c.y + xrows[r] * c.n + j0;
    for (std::uint64_t j = 0; j < rows; ++j) yi[j] = sums[r * rows + j] * c.scales[j0 + j];
  }
}

// Finite or NoNaN rows against weight rows [j0, j1), by the kernel set's own packed-row
// sums when it has them.
void lane_task(Call& c, std::uint64_t j0, std::uint64_t j1, std::span<const std::uint32_t> xrows) {
  if (xrows.empty()) return;
  if (c.kernels.packed_row_sums == nullptr) return panel_task(c, j0, j1, xrows);
  const std::uint64_t rows = j1 - j0;
  std::vector<const float*> xs(xrows.size());
  for (std::size_t r = 0; r < xrows.size(); ++r) xs[r] = c.x + xrows[r] * c.k;
  std::vector<float> sums(xrows.size() * rows);
  const PackedRows pr{c.row(j0), c.row_bytes, rows, c.k, c.tq1};
  if (!c.kernels.packed_row_sums(pr, xs.data(), xs.size(), sums.data())) {
    c.bad.store(true, std::memory_order_relaxed);
    return;
  }
  for (std::size_t r = 0; r < xrows.size(); ++r) {
    float* yi = c.y + xrows[r] * c.n + j0;
    for (std::uint64_t j = 0; j < rows; ++j) yi[j] = sums[r * rows + j] * c.scales[j0 + j];
  }
}

// ---- Preparation ------------------------------------------------------------------------------

void build_table(Call& c) {
  c.table_blocks = c.table_rows.size() / c.lanes;
  c.chunks = ceil_div(c.k, kTableChunk);
  c.table = aligned_array<float>(c.table_blocks * c.chunks * c.chunk_floats());
  const std::size_t items = c.table_blocks * c.chunks;
  const std::size_t per_task = std::max<std::size_t>(1, 16384 / (kTableChunk * c.lanes));
  (void)parallel_for_each<BackendError>(
      ceil_div(items, per_task),
      [&](std::size_t task) -> Result<void, BackendError> {
        for (std::size_t item = task * per_task; item < std::min(items, (task + 1) * per_task); ++item) {
          const std::size_t tb = item / c.chunks, chunk = item % c.chunks;
          float* e = c.table.get() + item * c.chunk_floats();
          const std::uint32_t* rows = c.table_rows.data() + tb * c.lanes;
          for (std::size_t tt = 0; tt < kTableChunk; ++tt) {
            const std::uint64_t t = chunk * kTableChunk + tt;
            float* at = e + tt * 3 * c.lanes;
            for (std::size_t lane = 0; lane < c.lanes; ++lane) {
              const float v = rows[lane] != kNoRow && t < c.k ? c.x[rows[lane] * c.k + t] : 0.0f;
              at[lane] = -v;
              at[c.lanes + lane] = 0.0f;
              at[2 * c.lanes + lane] = v;
            }
          }
        }
        return {};
      },
      worker_failure);
}

void build_int_rows(Call& c) {
  c.k_pad = c.blocks * kTernaryBlockTrits;
  c.xq.reset(new std::int8_t[c.int_rows.size() * c.k_pad]());
  c.xsum.assign(c.int_rows.size(), 0);
  for (std::size_t ii = 0; ii < c.int_rows.size(); ++ii) {
    const float* xi = c.x + c.int_rows[ii] * c.k;
    std::int8_t* q = c.xq.get() + ii * c.k_pad;
    std::int32_t sum = 0;
    for (std::uint64_t t = 0; t < c.k; ++t) {
      q[t] = static_cast<std::int8_t>(static_cast<int>(xi[t]));
      sum += q[t];
    }
    c.xsum[ii] = sum;
  }
}

}  // namespace

RowKind classify_forward_row(const float* x, std::uint64_t k, bool integers_allowed) {
  const RowValues v = classify_row(x, k);
  if (v == RowValues::WithNaN) return RowKind::WithNaN;
  if (v == RowValues::NoNaN) return RowKind::NoNaN;
  if (!integers_allowed || !exact_integer_width(k)) return RowKind::Finite;
  bool integers = true;
  for (std::uint64_t t = 0; t < k; ++t) {
    const float a = x[t];
    // In range first, so the conversion is defined.
    const bool in_range = a >= -128.0f && a <= 127.0f;
    integers &= in_range && static_cast<float>(static_cast<int>(in_range ? a : 0.0f)) == a;
  }
  return integers ? RowKind::Int8 : RowKind::Finite;
}

Result<bool, BackendError> packed_forward(const CpuBuffer& buffer, std::span<const float> x,
                                          std::span<const float> scales, const GemmShape& shape, std::span<float> y) {
  const Kernels& kernels = active_kernels();
  const bool tq1 = buffer.format == TernaryFormat::Tq1_0;
  const std::uint64_t block_bytes = tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes;
  Call c{buffer,  kernels, x.data(), scales.data(), y.data(), shape.m, shape.n, shape.k, ternary_row_blocks(shape.k),
         0,       block_bytes, tq1};
  c.row_bytes = c.blocks * block_bytes;
  c.lanes = kernels.table_lanes;

  // Sort the activation rows by the path that may run them.
  std::vector<RowKind> kinds(c.m);
  const auto classify = [&](std::size_t i) {
    kinds[i] = classify_forward_row(c.x + i * c.k, c.k, kernels.code_dots != nullptr);
  };
  if (c.m * c.k > kTaskProducts) {
    (void)parallel_for_each<BackendError>(
        c.m, [&](std::size_t i) -> Result<void, BackendError> { return classify(i), Result<void, BackendError>{}; },
        worker_failure);
  } else {
    for (std::size_t i = 0; i < c.m; ++i) classify(i);
  }
  c.values.resize(c.m);
  std::vector<std::uint32_t> float_rows;
  for (std::uint32_t i = 0; i < c.m; ++i) {
    switch (kinds[i]) {
      case RowKind::Int8: c.int_rows.push_back(i); break;
      case RowKind::Finite: c.values[i] = RowValues::Finite; float_rows.push_back(i); break;
      case RowKind::NoNaN: c.values[i] = RowValues::NoNaN; float_rows.push_back(i); break;
      case RowKind::WithNaN: c.values[i] = RowValues::WithNaN; c.nan_rows.push_back(i); break;
    }
  }
  // A table entry carries `lanes` activation rows; with fewer than half of that the lanes
  // would mostly add zeros, and the row-at-a-time kernels do better.
  if (float_rows.size() >= std::max<std::size_t>(2, c.lanes / 2)) {
    c.table_rows = std::move(float_rows);
    c.table_rows.resize(round_up(c.table_rows.size(), c.lanes), kNoRow);
    build_table(c);
  } else {
    c.lane_rows = std::move(float_rows);
  }
  if (!c.int_rows.empty()) build_int_rows(c);

  // Tasks: panels of output rows, each decoded once per task; rows are split as well when
  // there are too few panels to keep every worker busy.
  const std::uint64_t workers = parallel_concurrency();
  const bool lanes_only = c.table_rows.empty() && c.int_rows.empty();
  std::uint64_t panel = round_up(std::max<std::uint64_t>(1, ceil_div(c.n, 4 * workers)), 16);
  panel = std::clamp<std::uint64_t>(panel, 16, lanes_only ? 1024 : 256);
  if (lanes_only && panel > 128) panel = round_up(panel, 128);
  const std::uint64_t panels = ceil_div(c.n, panel);
  const std::size_t row_units = std::max({c.table_blocks, c.int_rows.size(), c.lane_rows.size() + c.nan_rows.size(),
                                          std::size_t{1}});
  const std::size_t row_groups =
      panels >= 2 * workers ? 1 : std::min<std::size_t>(row_units, ceil_div(2 * workers, panels));

  QV_TRY(parallel_for_each<BackendError>(
      panels * row_groups,
      [&](std::size_t task) -> Result<void, BackendError> {
        if (c.bad.load(std::memory_order_relaxed)) return {};
        const std::uint64_t p = task / row_groups, g = task % row_groups;
        const std::uint64_t j0 = p * panel, j1 = std::min(c.n, j0 + panel);
        if (!c.table_rows.empty()) {
          const auto [tb0, tb1] = share(c.table_blocks, row_groups, g);
          if (tb0 < tb1) table_task(c, j0, j1, tb0, tb1);
        }
        if (!c.int_rows.empty()) {
          const auto [r0, r1] = share(c.int_rows.size(), row_groups, g);
          if (r0 < r1) int_task(c, j0, j1, r0, r1);
        }
        const auto [l0, l1] = share(c.lane_rows.size(), row_groups, g);
        lane_task(c, j0, j1, std::span(c.lane_rows).subspan(l0, l1 - l0));
        const auto [n0, n1] = share(c.nan_rows.size(), row_groups, g);
        panel_task(c, j0, j1, std::span(c.nan_rows).subspan(n0, n1 - n0));
        return {};
      },
      worker_failure));
  return !c.bad.load();
}

// ---- Over unpacked trits -----------------------------------------------------------------------

namespace {

// The weights as the panel kernels read them: rows 8g .. 8g + 7 interleaved into panel g,
// the last n mod 8 rows in row order for the scalar tail.
struct ForwardWeights {
  std::uint64_t groups = 0;
  std::unique_ptr<Trit[]> panels;  // groups · k · 8 trits
  const Trit* tail = nullptr;      // (n mod 8) · k trits
};

std::uint64_t panel_groups_per_task(std::uint64_t k) {
  return std::max<std::uint64_t>(1, kTaskProducts / std::max<std::uint64_t>(k * kPanelWidth, 1));
}

Result<ForwardWeights, BackendError> panels_from_trits(std::span<const Trit> w, std::uint64_t n, std::uint64_t k) {
  ForwardWeights fw;
  fw.groups = n / kPanelWidth;
  fw.panels.reset(new Trit[fw.groups * kPanelWidth * k]);
  fw.tail = w.data() + fw.groups * kPanelWidth * k;
  const std::uint64_t per_task = panel_groups_per_task(k);
  QV_TRY(parallel_for_each<BackendError>(
      ceil_div(fw.groups, per_task),
      [&](std::size_t c) -> Result<void, BackendError> {
        const std::uint64_t end = std::min(fw.groups, (c + 1) * per_task);
        for (std::uint64_t g = c * per_task; g < end; ++g) {
          const Trit* rows[kPanelWidth];
          for (std::size_t l = 0; l < kPanelWidth; ++l) rows[l] = w.data() + (g * kPanelWidth + l) * k;
          interleave_rows(rows, k, fw.panels.get() + g * kPanelWidth * k);
        }
        return {};
      },
      worker_failure));
  return fw;
}

}  // namespace

Result<void, BackendError> trits_forward(std::span<const float> x, std::span<const Trit> w,
                                         std::span<const float> scales, const GemmShape& shape, std::span<float> y) {
  const std::uint64_t m = shape.m, n = shape.n, k = shape.k;
  QV_ASSIGN_OR_RETURN(const ForwardWeights fw, panels_from_trits(w, n, k));
  const std::uint64_t rows = forward_rows_per_task(shape);
  const std::uint64_t paneled = fw.groups * kPanelWidth;
  const Kernels& kernels = active_kernels();
  return parallel_for_each<BackendError>(
      ceil_div(m, rows),
      [&](std::size_t c) -> Result<void, BackendError> {
        const std::uint64_t first = c * rows;
        const std::uint64_t count = std::min(rows, m - first);
        std::span<const float> x_chunk = x.subspan(first * k, count * k);
        std::span<float> y_chunk = y.subspan(first * n, count * n);
        if (y_chunk.size() % n != 0 || x_chunk.size() != (y_chunk.size() / n) * k || scales.size() != n) {
          return unexpected(BackendError::from_core(TritError::length_mismatch((y_chunk.size() / n) * k, x_chunk.size())));
        }
        std::vector<float> sums(paneled);
        for (std::uint64_t r = 0; r < count; ++r) {
          const float* xi = x_chunk.data() + r * k;
          float* yi = y_chunk.data() + r * n;
          const RowValues values = classify_row(xi, k);
          std::fill(sums.begin(), sums.end(), 0.0f);
          kernels.panel_sums(xi, fw.panels.get(), k * kPanelWidth, k, fw.groups, sums.data(), values);
          for (std::uint64_t j = 0; j < paneled; ++j) yi[j] = sums[j] * scales[j];
          for (std::uint64_t j = paneled; j < n; ++j) yi[j] = tail_sum(xi, fw.tail + (j - paneled) * k, k, 0.0f) * scales[j];
        }
        return {};
      },
      worker_failure);
}

}  // namespace quarvel::cpu
