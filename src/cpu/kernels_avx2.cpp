// Built with -mavx2 on x86-64 only; reached only when the CPU reports AVX2.
#include <immintrin.h>

#include "cpu/kernels.hpp"

namespace quarvel::cpu {

void scale_trits_avx2(const Trit* w, float scale, std::size_t k, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  std::size_t t = 0;
  for (; t + 8 <= k; t += 8) {
    // Loads exactly eight trits, so nothing past w + k is read. The widening must be signed: byte
    // 0xFF has to become -1, not 255.
    const __m256i w32 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + t)));
    _mm256_storeu_ps(out + t, _mm256_mul_ps(_mm256_cvtepi32_ps(w32), s));
  }
  for (; t < k; ++t) out[t] = static_cast<float>(w[t]) * scale;
}

namespace {

// When both factors are NaN, the x86 multiply returns the first operand's payload, so the operand
// order is part of the bit-exact result.
template <bool Left>
inline __m256 product(__m256 row, __m256 coef) {
  return Left ? _mm256_mul_ps(coef, row) : _mm256_mul_ps(row, coef);
}

// The three loops split t, not r: for k = 45 they cover 0 to 31, 32 to 39 and 40 to 44. Each
// grad[t] is still one chain over ascending r, so where the splits fall cannot change a bit. With
// count 0, grad is written back unchanged.
template <bool Left>
void mac_rows(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
              std::size_t count) {
  std::size_t t = 0;
  // Four vectors of t at a time: four independent chains hide the adds' latency.
  for (; t + 32 <= k; t += 32) {
    __m256 acc[4];
    for (std::size_t q = 0; q < 4; ++q) acc[q] = _mm256_loadu_ps(grad + t + 8 * q);
    for (std::size_t r = 0; r < count; ++r) {
      const __m256 c = _mm256_set1_ps(coefs[r]);
      const float* row = rows + r * stride + t;
      // Multiply and add stay separate instructions; a fused multiply-add would round once instead
      // of twice and differ from the scalar form.
      for (std::size_t q = 0; q < 4; ++q) acc[q] = _mm256_add_ps(acc[q], product<Left>(_mm256_loadu_ps(row + 8 * q), c));
    }
    for (std::size_t q = 0; q < 4; ++q) _mm256_storeu_ps(grad + t + 8 * q, acc[q]);
  }
  for (; t + 8 <= k; t += 8) {
    __m256 acc = _mm256_loadu_ps(grad + t);
    for (std::size_t r = 0; r < count; ++r) {
      acc = _mm256_add_ps(acc, product<Left>(_mm256_loadu_ps(rows + r * stride + t), _mm256_set1_ps(coefs[r])));
    }
    _mm256_storeu_ps(grad + t, acc);
  }
  for (; t < k; ++t) {
    float acc = grad[t];
    for (std::size_t r = 0; r < count; ++r) {
      acc = acc + (Left ? coefs[r] * rows[r * stride + t] : rows[r * stride + t] * coefs[r]);
    }
    grad[t] = acc;
  }
}

}  // namespace

void mac_rows_right_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count) {
  mac_rows<false>(grad, k, rows, stride, coefs, count);
}

void mac_rows_left_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count) {
  mac_rows<true>(grad, k, rows, stride, coefs, count);
}

}  // namespace quarvel::cpu

// One table entry is 2 × 8 = 16 floats, exactly 64 bytes, so in a 64-byte aligned table every
// entry is aligned too.
#define QV_CPU_VEC 8
#define QV_CPU_ENTRY 2
#define QV_CPU_NS avx2
#include "cpu/forward_kernels.inc"

namespace quarvel::cpu {
namespace {

// Exact: code · x is at most 256 in magnitude, so the 16-bit pair sums cannot saturate.
void code_dots_avx2(const std::uint8_t* codes, std::size_t stride, std::size_t rows, const std::int8_t* x,
                    std::size_t len, std::int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    // No tail loop is needed, because len is a multiple of 64.
    for (std::size_t t = 0; t < len; t += 32) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + t));
      for (std::size_t q = 0; q < 4; ++q) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + (r + q) * stride + t));
        // maddubs reads its first operand as unsigned and its second as signed, so the codes must
        // come first. Codes 2 and 1 with x of -128 and 5 give -251 in 16 bits; the madd with ones
        // then adds neighbouring pairs into 32-bit lanes.
        acc[q] = _mm256_add_epi32(acc[q], _mm256_madd_epi16(_mm256_maddubs_epi16(c, xv), ones));
      }
    }
    for (std::size_t q = 0; q < 4; ++q) {
      // Folds eight lanes to four, then two, then one: 0x4E swaps the 64-bit halves and 0xB1 swaps
      // neighbouring lanes.
      const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc[q]), _mm256_extracti128_si256(acc[q], 1));
      const __m128i s2 = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
      out[r + q] = _mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 0xB1)));
    }
  }
  // The last one to three rows: with rows = 6, rows 4 and 5 go here, with codes and out advanced
  // to match while x stays the same.
  if (r < rows) avx2::code_dots(codes + r * stride, stride, rows - r, x, len, out + r);
}

}  // namespace

// The AVX-512 set copies its panel, scale and mac kernels from this one, so changing those entries
// changes both paths.
const Kernels& avx2_kernels() {
  static constexpr Kernels k{"avx2",           row_panels::sums_avx2, scale_trits_avx2,      mac_rows_right_avx2,
                             mac_rows_left_avx2, row_panels::packed_sums_avx2, avx2::table_sums, QV_CPU_ENTRY * QV_CPU_VEC,
                             code_dots_avx2};
  return k;
}

}  // namespace quarvel::cpu
