#include "nn/layers/ternary_linear.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "format/row_codecs.hpp"
#include "nn/layers/scratch.hpp"
#include "nn/ops/act_quant.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

constexpr const char* kWeightsVariable = "QUARVEL_WEIGHTS";
constexpr std::string_view kWeightsUnknown = "QUARVEL_WEIGHTS={} — use tq1 or tq2";
// Linux environments may hold any bytes; a value that is not UTF-8 gets one fixed text.
constexpr std::string_view kWeightsNotUnicode = "QUARVEL_WEIGHTS: environment variable was not valid unicode";
constexpr std::string_view kUnsupportedRetained = "TernaryLinear retained an unsupported packed format";
constexpr std::string_view kNonFiniteScales = "ternary projection scales contain a non-finite value";
constexpr std::string_view kScratch = kScratchPattern;
constexpr std::string_view kPackedBytes = "could not reserve {} bytes for packed ternary rows";
constexpr std::string_view kRowScales = "could not reserve {} row scales for a ternary projection";
constexpr std::string_view kPoolFailure = "{} worker failed: {}";

constexpr std::uint16_t kF16One = 0x3C00;

std::optional<std::uint64_t> block_bytes(TernaryFormat format) {
  switch (format) {
    case TernaryFormat::Tq1_0: return kTq1_0BlockBytes;
    case TernaryFormat::Tq2_0: return kTq2_0BlockBytes;
    case TernaryFormat::I2sInt8: break;
  }
  return std::nullopt;
}

// rows × ceil(cols / 256) × block bytes, or the largest value when it does not fit.
std::uint64_t packed_len(std::uint64_t rows, std::uint64_t cols, std::uint64_t block) {
  return product_or_max(product_or_max(rows, ternary_row_blocks(cols)), block);
}


Result<std::vector<float>, NnError> scratch(std::uint64_t count, std::string_view label) {
  return zeroed_f32(count, kScratch, label);
}

// What every quantized projection does first: check the input and output lengths against
// n rows, then quantize each input row to int8 levels with its own scale.
struct QuantizedInput {
  std::vector<float> levels;
  std::vector<float> scales;
};

Result<QuantizedInput, NnError> quantize_input(std::span<const float> input, std::span<const float> output,
                                               std::uint64_t n, std::uint64_t rows, std::uint64_t cols,
                                               std::string_view kind) {
  const std::uint64_t in_len = product_or_max(n, cols);
  if (input.size() != in_len) return unexpected(NnError::shape_mismatch(in_len, input.size()));
  const std::uint64_t out_len = product_or_max(n, rows);
  if (output.size() != out_len) return unexpected(NnError::shape_mismatch(out_len, output.size()));
  QuantizedInput q;
  QV_ASSIGN_OR_RETURN(q.levels, scratch(in_len, std::string(kind) + " quantized activations"));
  QV_ASSIGN_OR_RETURN(q.scales, scratch(n, std::string(kind) + " activation scales"));
  QV_TRY(ops::quantize_activation_int8(input, n, cols, q.levels, q.scales));
  return q;
}

}  // namespace

Result<TernaryFormat, NnError> weights_format() {
  const char* raw = std::getenv(kWeightsVariable);
  if (raw == nullptr) return TernaryFormat::Tq2_0;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return unexpected(NnError::backend(std::string(kWeightsNotUnicode)));
  if (value.empty() || value == "tq2") return TernaryFormat::Tq2_0;
  if (value == "tq1") return TernaryFormat::Tq1_0;
  return unexpected(NnError::backend(format_message(kWeightsUnknown, debug_quote(value))));
}

// ---- TernaryLinear ----

Result<std::vector<std::uint8_t>, NnError> TernaryLinear::pack_rows(std::span<const Trit> trits, std::uint64_t rows,
                                                                    std::uint64_t cols, TernaryFormat format) {
  const std::uint64_t count = product_or_max(rows, cols);
  if (count != trits.size()) return unexpected(NnError::shape_mismatch(count, trits.size()));
  if (cols == 0) return std::vector<std::uint8_t>{};
  // The row packers trust their trits; a value outside -1..1 would pack into another trit.
  const auto bad = std::find_if(trits.begin(), trits.end(), [](Trit t) { return t < -1 || t > 1; });
  if (bad != trits.end()) return unexpected(NnError::backend(FormatError::decoded_out_of_range(*bad).message()));
  const auto block = block_bytes(format);
  if (!block) return unexpected(NnError::backend(std::string(kUnsupportedRetained)));
  // Nothing to pack: the block scales below are sized by the width alone, which a file can
  // make huge without holding a single weight.
  if (rows == 0) return std::vector<std::uint8_t>{};
  const std::uint64_t blocks = ternary_row_blocks(cols);
  const std::uint64_t row_len = blocks * *block;  // cols ≤ trits.size(): cannot overflow
  const std::uint64_t total = packed_len(rows, cols, *block);
  std::vector<std::uint8_t> packed;
  if (auto zeroed = try_zeroed_into(packed, total); !zeroed) {
    return unexpected(NnError::allocation(format_message(kPackedBytes, total), zeroed.error()));
  }
  std::vector<std::uint16_t> scales;
  if (auto zeroed = try_zeroed_into(scales, blocks); !zeroed) {
    return unexpected(NnError::allocation(format_message(kPackedBytes, 2 * blocks), zeroed.error()));
  }
  std::fill(scales.begin(), scales.end(), kF16One);
  for (std::uint64_t j = 0; j < rows; ++j) {
    const auto row = trits.subspan(j * cols, cols);
    const auto out = std::span<std::uint8_t>(packed).subspan(j * row_len, row_len);
    auto r = format == TernaryFormat::Tq1_0 ? pack_tq1_0_row(row, scales, out) : pack_tq2_0_row(row, scales, out);
    if (!r) return unexpected(NnError::backend(r.error().message()));
  }
  return packed;
}

Result<TernaryLinear, NnError> TernaryLinear::build(const TernaryBackend& backend, std::span<const Trit> trits,
                                                    std::uint64_t rows, std::uint64_t cols,
                                                    std::optional<std::vector<float>> row_scales, float scale) {
  QV_ASSIGN_OR_RETURN(const TernaryFormat format, weights_format());
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> packed, pack_rows(trits, rows, cols, format));
  auto uploaded = backend.upload_weights(packed, GemmShape{0, rows, cols}, format);
  if (!uploaded) return unexpected(NnError::from_backend(std::move(uploaded).error()));
  packed = {};  // the backend keeps its own copy
  if (!row_scales) {
    // Only with no columns can rows exceed what the trit list proved addressable.
    std::vector<float> copies;
    if (auto zeroed = try_zeroed_into(copies, rows); !zeroed) return unexpected(row_scales_unavailable(rows, zeroed.error()));
    std::fill(copies.begin(), copies.end(), scale);
    row_scales = std::move(copies);
  }
  return TernaryLinear(std::move(*row_scales), std::move(*uploaded), rows, cols, format);
}

Result<TernaryLinear, NnError> TernaryLinear::create(const TernaryBackend& backend, std::span<const Trit> trits,
                                                     std::uint64_t rows, std::uint64_t cols, float scale) {
  return build(backend, trits, rows, cols, std::nullopt, scale);
}

Result<TernaryLinear, NnError> TernaryLinear::with_row_scales(const TernaryBackend& backend,
                                                              std::span<const Trit> trits, std::uint64_t rows,
                                                              std::uint64_t cols, std::vector<float> row_scales) {
  if (row_scales.size() != rows) return unexpected(NnError::shape_mismatch(rows, row_scales.size()));
  return build(backend, trits, rows, cols, std::move(row_scales), 0.0f);
}

NnError TernaryLinear::row_scales_unavailable(std::uint64_t rows, AllocFailure failure) {
  return NnError::allocation(format_message(kRowScales, rows), failure);
}

TernaryLinear TernaryLinear::from_parts(std::vector<float> row_scales, std::unique_ptr<DeviceBuffer> buffer,
                                        std::uint64_t rows, std::uint64_t cols, TernaryFormat format) {
  return TernaryLinear(std::move(row_scales), std::move(buffer), rows, cols, format);
}

Result<void, NnError> TernaryLinear::validate_retained_geometry() const {
  if (row_scales_.size() != rows_) return unexpected(NnError::shape_mismatch(rows_, row_scales_.size()));
  const auto block = block_bytes(format_);
  if (!block) return unexpected(NnError::backend(std::string(kUnsupportedRetained)));
  const std::uint64_t expected = packed_len(rows_, cols_, *block);
  const std::uint64_t got = buffer_ ? buffer_->len_bytes() : 0;
  if (got != expected) return unexpected(NnError::shape_mismatch(expected, got));
  return {};
}

Result<void, NnError> TernaryLinear::validate_retained_parameters() const {
  QV_TRY(validate_retained_geometry());
  if (!std::all_of(row_scales_.begin(), row_scales_.end(), is_finite_f32)) {
    return unexpected(NnError::backend(std::string(kNonFiniteScales)));
  }
  return {};
}

Result<void, NnError> TernaryLinear::forward(const TernaryBackend& backend, std::span<const float> input,
                                             std::uint64_t n, std::span<float> output) const {
  QV_TRY(validate_retained_geometry());
  QV_ASSIGN_OR_RETURN(auto q, quantize_input(input, output, n, rows_, cols_, "ternary"));
  const std::vector<float>& quantized = q.levels;
  const std::vector<float>& act_scales = q.scales;
  auto product = backend.mpgemm(quantized, *buffer_, row_scales_, output, GemmShape{n, rows_, cols_}, format_);
  if (!product) return unexpected(NnError::from_backend(std::move(product).error()));
  // The row scale is already in (inside the backend); the activation scale comes last.
  for (std::uint64_t i = 0; i < n; ++i) {
    const float s = act_scales[i];
    float* row = output.data() + i * rows_;
    for (std::uint64_t j = 0; j < rows_; ++j) row[j] = row[j] * s;
  }
  return {};
}

// ---- Q2Linear ----

namespace {

// The integer form of the block sums. A row's quantized levels are re-laid per block so
// that lane 16s + t of block b holds the value of column 64b + 4t + s, the order in which a
// block's bytes hold their codes; a block's codes widen into the same order.
inline void q2_widen_codes(const std::uint8_t* codes, std::int16_t* w) {
  for (int s = 0; s < 4; ++s) {
    for (int t = 0; t < 16; ++t) w[16 * s + t] = static_cast<std::int16_t>((codes[t] >> (2 * s)) & 3);
  }
}

// Σ q × (code - 1) over one block as Σ q × code - Σ q. Every partial sum of the f32
// definition is an integer below 2^24 in magnitude (64 levels of at most 128, times at most
// 2), so the definition computes this integer exactly, and a zero comes out as +0.0 in both.
// The loop has the shape compilers turn into packed 16-bit multiply-adds.
inline std::int32_t q2_block_dot(const std::int16_t* w, const std::int16_t* lanes, std::int32_t level_sum) {
  std::int32_t dot = 0;
  for (std::uint64_t e = 0; e < kQ2BlockValues; ++e) dot += lanes[e] * w[e];
  return dot - level_sum;
}

// The defined block sum, one rounded product and one addition at a time.
inline float q2_block_sum_reference(const std::uint8_t* codes, const float* q, std::uint64_t values) {
  float sum = 0.0f;
  for (std::uint64_t e = 0; e < values; ++e) {
    const int code = (codes[e / 4] >> (2 * (e % 4))) & 3;
    sum = sum + q[e] * static_cast<float>(code - 1);
  }
  return sum;
}

inline std::uint16_t q2_block_scale(const std::uint8_t* block) {
  return load_le<std::uint16_t>(block);
}

inline bool f16_is_zero(std::uint16_t h) { return (h & 0x7fffu) == 0; }

// Row total from block sums in block order, as the two scale modes define it.
template <class BlockSum>
float q2_row_total(const std::uint8_t* row_blocks, std::uint64_t blocks, std::optional<float> uniform,
                   BlockSum&& block_sum) {
  if (uniform) {
    float raw = 0.0f;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint8_t* block = row_blocks + b * kQ2BlockBytes;
      if (f16_is_zero(q2_block_scale(block))) continue;
      raw = raw + block_sum(b, block + 2);
    }
    return raw * *uniform;
  }
  float total = 0.0f;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint8_t* block = row_blocks + b * kQ2BlockBytes;
    const std::uint16_t scale = q2_block_scale(block);
    if (f16_is_zero(scale)) continue;
    total = total + block_sum(b, block + 2) * f16_bits_to_f32(scale);
  }
  return total;
}

// Outputs per pool task: about 16K weight values each, so a task outweighs its scheduling.
std::uint64_t q2_outputs_per_task(std::uint64_t cols) {
  return std::max<std::uint64_t>(1, 16384 / std::max<std::uint64_t>(cols, 1));
}

}  // namespace

Result<void, NnError> Q2Linear::validate_retained_geometry() const {
  const std::uint64_t expected = product_or_max(product_or_max(rows, ceil_div(cols, kQ2BlockValues)), kQ2BlockBytes);
  const std::uint64_t got = block_bytes().size();
  if (got != expected) return unexpected(NnError::shape_mismatch(expected, got));
  return {};
}

Result<void, NnError> Q2Linear::forward_reference(std::span<const float> input, std::uint64_t n,
                                                  std::span<float> output) const {
  QV_TRY(validate_retained_geometry());
  QV_ASSIGN_OR_RETURN(auto q, quantize_input(input, output, n, rows, cols, "Q2_0"));
  const std::vector<float>& quantized = q.levels;
  const std::vector<float>& act_scales = q.scales;
  const std::uint64_t blocks = ceil_div(cols, kQ2BlockValues);
  const std::uint8_t* bytes = block_bytes().data();
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* q = quantized.data() + i * cols;
    for (std::uint64_t j = 0; j < rows; ++j) {
      const float total = q2_row_total(bytes + j * blocks * kQ2BlockBytes, blocks, uniform_scale,
                                       [&](std::uint64_t b, const std::uint8_t* codes) {
                                         const std::uint64_t first = b * kQ2BlockValues;
                                         return q2_block_sum_reference(codes, q + first,
                                                                       std::min(kQ2BlockValues, cols - first));
                                       });
      output[i * rows + j] = total * act_scales[i];
    }
  }
  return {};
}

Result<void, NnError> Q2Linear::forward(std::span<const float> input, std::uint64_t n, std::span<float> output) const {
  QV_TRY(validate_retained_geometry());
  QV_ASSIGN_OR_RETURN(auto q, quantize_input(input, output, n, rows, cols, "Q2_0"));
  const std::vector<float>& quantized = q.levels;
  const std::vector<float>& act_scales = q.scales;
  if (n == 0 || rows == 0) return {};

  const std::uint64_t blocks = ceil_div(cols, kQ2BlockValues);
  const std::uint64_t lanes_per_row = blocks * kQ2BlockValues;  // ≤ cols + 63, cols ≤ the input
  std::vector<std::int16_t> lanes;
  std::vector<std::int32_t> level_sums;
  std::vector<std::uint8_t> integral;
  const std::uint64_t lane_count = product_or_max(n, lanes_per_row);
  for (const auto& zeroed :
       {try_zeroed_into(lanes, lane_count), try_zeroed_into(level_sums, n * blocks), try_zeroed_into(integral, n)}) {
    if (!zeroed) {
      return unexpected(NnError::allocation(format_message(kScratch, "Q2_0 block-ordered activations", lane_count),
                                            zeroed.error()));
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* q = quantized.data() + i * cols;
    // NaN levels (from NaN or infinite inputs) are not integers; such a row keeps the
    // defined f32 walk, which carries them through exactly as the definition does.
    integral[i] = std::none_of(q, q + cols, [](float v) { return v != v; });
    if (!integral[i]) continue;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      std::int16_t* lane = lanes.data() + i * lanes_per_row + b * kQ2BlockValues;
      std::int32_t sum = 0;
      const std::uint64_t first = b * kQ2BlockValues, end = std::min(cols, first + kQ2BlockValues);
      for (std::uint64_t c = first; c < end; ++c) {
        const std::uint64_t e = c - first;
        const auto level = static_cast<std::int16_t>(q[c]);
        lane[16 * (e % 4) + e / 4] = level;
        sum += level;
      }
      level_sums[i * blocks + b] = sum;
    }
  }

  // Each task owns whole outputs j, for every activation row at once, so a block's codes are
  // widened once and used n times; for each (i, j) the blocks are still added in order.
  const std::uint8_t* bytes = block_bytes().data();
  const std::uint64_t per_task = q2_outputs_per_task(cols);
  const auto on_throw = [](std::string_view text) {
    return NnError::backend(format_message(kPoolFailure, "Q2_0", text));
  };
  return parallel_for_each<NnError>(
      ceil_div(rows, per_task),
      [&](std::size_t task) -> Result<void, NnError> {
        std::vector<float> totals(n);
        std::int16_t w[kQ2BlockValues];
        const std::uint64_t first = task * per_task, end = std::min(rows, first + per_task);
        for (std::uint64_t j = first; j < end; ++j) {
          std::fill(totals.begin(), totals.end(), 0.0f);
          const std::uint8_t* row_blocks = bytes + j * blocks * kQ2BlockBytes;
          for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint8_t* block = row_blocks + b * kQ2BlockBytes;
            const std::uint16_t scale_bits = q2_block_scale(block);
            if (f16_is_zero(scale_bits)) continue;
            const float scale = f16_bits_to_f32(scale_bits);
            q2_widen_codes(block + 2, w);
            const std::uint64_t c0 = b * kQ2BlockValues, len = std::min(kQ2BlockValues, cols - c0);
            for (std::uint64_t i = 0; i < n; ++i) {
              const float block_sum =
                  integral[i] ? static_cast<float>(q2_block_dot(w, lanes.data() + i * lanes_per_row + c0,
                                                                level_sums[i * blocks + b]))
                              : q2_block_sum_reference(block + 2, quantized.data() + i * cols + c0, len);
              totals[i] = uniform_scale ? totals[i] + block_sum : totals[i] + block_sum * scale;
            }
          }
          for (std::uint64_t i = 0; i < n; ++i) {
            const float total = uniform_scale ? totals[i] * *uniform_scale : totals[i];
            output[i * rows + j] = total * act_scales[i];
          }
        }
        return {};
      },
      on_throw);
}

}  // namespace quarvel
