#include "format/row_panels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "format/row_codecs.hpp"
#include "platform/cpu_features.hpp"
#include "platform/endian.hpp"

namespace quarvel::row_panels {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// ---- Decoding --------------------------------------------------------------------------

// An 8 × 8 byte matrix held as eight u64 rows (byte j of r[i] is element (i, j)),
// transposed in place in three rounds of block swaps.
inline void transpose8x8(std::uint64_t r[8]) {
  for (std::size_t i = 0; i < 8; i += 2) {
    const std::uint64_t x = ((r[i] >> 8) ^ r[i + 1]) & 0x00FF00FF00FF00FFull;
    r[i + 1] ^= x;
    r[i] ^= x << 8;
  }
  for (std::size_t i : {0, 1, 4, 5}) {
    const std::uint64_t x = ((r[i] >> 16) ^ r[i + 2]) & 0x0000FFFF0000FFFFull;
    r[i + 2] ^= x;
    r[i] ^= x << 16;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t x = ((r[i] >> 32) ^ r[i + 4]) & 0x00000000FFFFFFFFull;
    r[i + 4] ^= x;
    r[i] ^= x << 32;
  }
}

// Eight rows' TQ2_0 blocks decoded straight into panel order, dst[t · 8 + l] = trit t of
// block l for t < len: the code bytes are transposed so that one u64 holds byte m of all
// eight blocks, and each 2-bit field of it is then one panel row. False on a reserved code.
bool tq2_blocks_to_panel(const std::uint8_t* const blocks[kWidth], std::uint64_t len, Trit* dst) {
  constexpr std::uint64_t kLow2 = 0x0303030303030303ull, kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kFieldLow = 0x5555555555555555ull;
  std::uint64_t column[64];
  for (std::size_t m0 = 0; m0 < 64; m0 += 8) {
    std::uint64_t r[8];
    for (std::size_t l = 0; l < 8; ++l) std::memcpy(&r[l], blocks[l] + m0, 8);
    transpose8x8(r);
    std::memcpy(column + m0, r, 64);
  }
  std::uint64_t reserved = 0;
  for (std::size_t m = 0; m < 64; ++m) reserved |= (column[m] >> 1) & column[m] & kFieldLow;
  if (reserved != 0) return false;
  // Trit t = 128 · half + 32 · field + m sits in byte 32 · half + m, bits 2 · field.
  alignas(64) std::uint64_t out[kTernaryBlockTrits];
  for (std::size_t half = 0; half < 2; ++half) {
    for (std::size_t field = 0; field < 4; ++field) {
      for (std::size_t m = 0; m < 32; ++m) {
        const std::uint64_t codes = (column[32 * half + m] >> (2 * field)) & kLow2;
        // code - 1 in every byte without borrows: each byte is at least 0x80 before the subtraction.
        out[128 * half + 32 * field + m] = ((codes | kHigh) - kOnes) ^ kHigh;
      }
    }
  }
  std::memcpy(dst, out, len * 8);
  return true;
}

// Sixteen bytes side by side: the shifts and masks below act per byte, so the compiler emits
// vector code for every instruction set without widening to 32-bit lanes.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));

inline Bytes16 load16(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(std::uint8_t* p, Bytes16 v) { std::memcpy(p, &v, sizeof v); }

// Digit (trit + 1) of TQ1_0 bytes q already multiplied by 3^d: (q · 3) >> 8, which is
// 0 below 86, 1 below 171 and 2 above.
inline Bytes16 tq1_digit(Bytes16 q) {
  const Bytes16 one = (Bytes16{} + 1);
  return (q > 85 ? one : Bytes16{}) + (q > 170 ? one : Bytes16{});
}

std::uint16_t block_scale(const std::uint8_t* block, bool tq1) {
  const std::uint8_t* s = block + (tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes) - 2;
  return load_le<std::uint16_t>(s);
}

// ---- Sums ------------------------------------------------------------------------------

template <std::size_t G, bool NanSafe>
void panel_block_scalar(const float* x, const Trit* panels, std::size_t stride, std::size_t k, float* sums) {
  std::array<float, G * kWidth> acc;
  for (std::size_t i = 0; i < G * kWidth; ++i) acc[i] = sums[i];
  for (std::size_t t = 0; t < k; ++t) {
    const float v = x[t];
    for (std::size_t g = 0; g < G; ++g) {
      const Trit* w = panels + g * stride + t * kWidth;
      for (std::size_t l = 0; l < kWidth; ++l) {
        float& s = acc[g * kWidth + l];
        if (NanSafe && s != s) continue;
        if (w[l] > 0) {
          s = s + v;
        } else if (w[l] < 0) {
          s = s - v;
        }
      }
    }
  }
  for (std::size_t i = 0; i < G * kWidth; ++i) sums[i] = acc[i];
}

template <bool NanSafe>
void sums_scalar_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                    float* sums) {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) panel_block_scalar<2, NanSafe>(x, panels + g * stride, stride, k, sums + g * kWidth);
  for (; g < groups; ++g) panel_block_scalar<1, NanSafe>(x, panels + g * stride, stride, k, sums + g * kWidth);
}

}  // namespace

RowValues classify_row(const float* x, std::size_t k) {
  std::uint32_t special = 0, nan = 0;
  for (std::size_t t = 0; t < k; ++t) {
    std::uint32_t bits;
    std::memcpy(&bits, x + t, 4);
    const bool all_ones = (bits & 0x7F800000u) == 0x7F800000u;
    special |= static_cast<std::uint32_t>(all_ones);
    nan |= static_cast<std::uint32_t>(all_ones && (bits & 0x007FFFFFu) != 0);
  }
  return nan != 0 ? RowValues::WithNaN : (special != 0 ? RowValues::NoNaN : RowValues::Finite);
}

void interleave_rows(const Trit* const rows[kWidth], std::uint64_t len, Trit* dst) {
  std::uint64_t t = 0;
  if constexpr (kLittleEndian) {
    for (; t + 8 <= len; t += 8) {
      std::uint64_t r[8];
      for (std::size_t l = 0; l < 8; ++l) std::memcpy(&r[l], rows[l] + t, 8);
      transpose8x8(r);
      std::memcpy(dst + t * 8, r, 64);
    }
  }
  for (; t < len; ++t) {
    for (std::size_t l = 0; l < kWidth; ++l) dst[t * kWidth + l] = rows[l][t];
  }
}

void sums_scalar(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                 float* sums, RowValues values) {
  if (values == RowValues::WithNaN) {
    sums_scalar_as<true>(x, panels, stride, k, groups, sums);
  } else {
    sums_scalar_as<false>(x, panels, stride, k, groups, sums);
  }
}

namespace {
constexpr SumKernels kPortable{"portable", &sums_scalar, nullptr};
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
constexpr SumKernels kAvx2{"avx2", &sums_avx2, &packed_sums_avx2};
#elif !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
constexpr SumKernels kNeon{"neon", &sums_neon, nullptr};
#endif
}  // namespace

KernelList<SumKernels> detect_sums() {
  return runnable_variants(kPortable, {
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
#elif !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

float tail_sum(const float* x, const Trit* w, std::uint64_t len, float sum) {
  for (std::uint64_t t = 0; t < len; ++t) {
    if (sum != sum) break;  // a NaN sum keeps its NaN (see RowValues)
    if (w[t] > 0) {
      sum = sum + x[t];
    } else if (w[t] < 0) {
      sum = sum - x[t];
    }
  }
  return sum;
}

std::uint8_t block_codes(const std::uint8_t* src, bool tq1, std::uint8_t* codes) {
  if (tq1) {
    // Digit d of byte v: q = v · 3^d in 8-bit wrap. Byte m < 32 holds trits 32d + m, byte
    // 32 + m (m < 16) trits 160 + 16d + m, byte 48 + j trits 240 + 4d + j.
    std::uint8_t tail[16] = {};
    std::memcpy(tail, src + 48, 4);
    Bytes16 q[4] = {load16(src), load16(src + 16), load16(src + 32), load16(tail)};
    for (std::size_t d = 0; d < 5; ++d) {
      if (d > 0) {
        for (auto& v : q) v = v + v + v;
      }
      store16(codes + 32 * d, tq1_digit(q[0]));
      store16(codes + 32 * d + 16, tq1_digit(q[1]));
      store16(codes + 160 + 16 * d, tq1_digit(q[2]));
      if (d < 4) {
        const Bytes16 last = tq1_digit(q[3]);
        std::memcpy(codes + 240 + 4 * d, &last, 4);
      }
    }
    return 0;
  }
  Bytes16 bad{};
  for (std::size_t h = 0; h < 4; ++h) {
    // Bytes 16h .. 16h + 15: half h / 2, byte m = 16 (h mod 2) + lane.
    const Bytes16 v = load16(src + 16 * h);
    bad |= v & (v >> 1) & 0x55;
    std::uint8_t* out = codes + 128 * (h / 2) + 16 * (h % 2);
    store16(out, v & 3);
    store16(out + 32, (v >> 2) & 3);
    store16(out + 64, (v >> 4) & 3);
    store16(out + 96, v >> 6);
  }
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < 16; ++i) any |= bad[i];
  return any;
}

bool decode_panel(const std::uint8_t* const blocks[kWidth], bool tq1, std::uint64_t len, Trit* out,
                  std::uint16_t* block_scales) {
  if (block_scales != nullptr) {
    for (std::size_t l = 0; l < kWidth; ++l) block_scales[l] = block_scale(blocks[l], tq1);
  }
  if (!tq1 && kLittleEndian) return tq2_blocks_to_panel(blocks, len, out);
  // Each block's codes in wide registers, shifted to trits, then interleaved.
  alignas(64) Trit rows_buf[kWidth][kTernaryBlockTrits];
  const Trit* rows[kWidth];
  std::uint8_t bad = 0;
  for (std::size_t l = 0; l < kWidth; ++l) {
    alignas(16) std::uint8_t codes[kTernaryBlockTrits];
    bad |= block_codes(blocks[l], tq1, codes);
    for (std::size_t t = 0; t < kTernaryBlockTrits; t += 16) {
      store16(reinterpret_cast<std::uint8_t*>(rows_buf[l] + t), load16(codes + t) - 1);
    }
    rows[l] = rows_buf[l];
  }
  if (bad != 0) return false;
  interleave_rows(rows, len, out);
  return true;
}

bool signed_sums(const PackedRows& rows, std::size_t j0, std::size_t j1, std::span<const float* const> xs,
                 std::span<const RowValues> values, SumsFn sums_fn, std::optional<std::uint16_t> unit_block_scale,
                 float* sums) {
  if (xs.empty() || j0 >= j1) return true;
  constexpr std::size_t kBatch = 4;  // panels per pass: 32 outputs
  constexpr std::size_t kChunk = kTernaryBlockTrits * kWidth;
  const std::size_t count = j1 - j0, groups = count / kWidth;
  const std::size_t block_bytes = rows.tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes;
  const std::size_t blocks = ternary_row_blocks(rows.k);
  const auto row = [&](std::size_t j) { return rows.first + j * rows.row_bytes; };
  const auto scales_hold = [&](const std::uint16_t* s, std::size_t n) {
    if (!unit_block_scale) return true;
    std::uint16_t differs = 0;
    for (std::size_t i = 0; i < n; ++i) differs |= static_cast<std::uint16_t>(s[i] ^ *unit_block_scale);
    return differs == 0;
  };
  alignas(64) Trit chunk[kBatch * kChunk];
  for (std::size_t g0 = 0; g0 < groups; g0 += kBatch) {
    const std::size_t batch = std::min(kBatch, groups - g0);
    for (std::size_t r = 0; r < xs.size(); ++r) std::fill_n(sums + r * count + g0 * kWidth, batch * kWidth, 0.0f);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t len = std::min(kTernaryBlockTrits, rows.k - b * kTernaryBlockTrits);
      for (std::size_t gi = 0; gi < batch; ++gi) {
        const std::uint8_t* block[kWidth];
        for (std::size_t l = 0; l < kWidth; ++l) block[l] = row(j0 + (g0 + gi) * kWidth + l) + b * block_bytes;
        std::uint16_t scales[kWidth];
        if (!decode_panel(block, rows.tq1, len, chunk + gi * kChunk, scales) || !scales_hold(scales, kWidth)) {
          return false;
        }
      }
      for (std::size_t r = 0; r < xs.size(); ++r) {
        sums_fn(xs[r] + b * kTernaryBlockTrits, chunk, kChunk, len, batch, sums + r * count + g0 * kWidth, values[r]);
      }
    }
  }
  // The rows after the last whole panel, one at a time.
  for (std::size_t j = j0 + groups * kWidth; j < j1; ++j) {
    for (std::size_t r = 0; r < xs.size(); ++r) sums[r * count + (j - j0)] = 0.0f;
    alignas(64) Trit trits[kTernaryBlockTrits];
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t len = std::min(kTernaryBlockTrits, rows.k - b * kTernaryBlockTrits);
      const std::span<const std::uint8_t> src(row(j) + b * block_bytes, block_bytes);
      const auto scale = rows.tq1 ? unpack_tq1_0_block(src, trits) : unpack_tq2_0_block(src, trits);
      if (!scale || !scales_hold(&*scale, 1)) return false;
      for (std::size_t r = 0; r < xs.size(); ++r) {
        float& s = sums[r * count + (j - j0)];
        s = tail_sum(xs[r] + b * kTernaryBlockTrits, trits, len, s);
      }
    }
  }
  return true;
}

}  // namespace quarvel::row_panels
