// The panel sums built with -mavx2 on x86-64 only; reached only when the CPU reports AVX2.
#include <immintrin.h>

#include "format/row_panels.hpp"

namespace quarvel::row_panels {
namespace {

template <std::size_t G, RowValues Values>
void panel_block(const float* x, const Trit* panels, std::size_t stride, std::size_t k, float* sums) {
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(sums + g * kWidth);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sign_bit = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  for (std::size_t t = 0; t < k; ++t) {
    const __m256 v = _mm256_set1_ps(x[t]);
    for (std::size_t g = 0; g < G; ++g) {
      const Trit* w = panels + g * stride + t * kWidth;
      const __m256i trits = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
      if constexpr (Values == RowValues::WithNaN) {
        // The scalar path's own operations, sum first: acc + x, acc - x, or acc unchanged,
        // and a NaN sum stays as it is.
        const __m256 pos = _mm256_castsi256_ps(_mm256_cmpgt_epi32(trits, zero));
        const __m256 neg = _mm256_castsi256_ps(_mm256_cmpgt_epi32(zero, trits));
        const __m256 next = _mm256_blendv_ps(_mm256_blendv_ps(acc[g], _mm256_add_ps(acc[g], v), pos),
                                             _mm256_sub_ps(acc[g], v), neg);
        acc[g] = _mm256_blendv_ps(next, acc[g], _mm256_cmp_ps(acc[g], acc[g], _CMP_UNORD_Q));
      } else if constexpr (Values == RowValues::Finite) {
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(v, _mm256_cvtepi32_ps(trits)));
      } else {
        // Select x, -x (the trit's sign bit flips x's) or +0.0 and add it.
        const __m256 flip = _mm256_castsi256_ps(_mm256_and_si256(trits, sign_bit));
        const __m256 is_zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(trits, zero));
        acc[g] = _mm256_add_ps(acc[g], _mm256_andnot_ps(is_zero, _mm256_xor_ps(v, flip)));
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(sums + g * kWidth, acc[g]);
}

template <RowValues Values>
void sums_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups, float* sums) {
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) panel_block<4, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
  for (; g < groups; ++g) panel_block<1, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
}

}  // namespace

void sums_avx2(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
               float* sums, RowValues values) {
  switch (values) {
    case RowValues::Finite: return sums_as<RowValues::Finite>(x, panels, stride, k, groups, sums);
    case RowValues::NoNaN: return sums_as<RowValues::NoNaN>(x, panels, stride, k, groups, sums);
    case RowValues::WithNaN: return sums_as<RowValues::WithNaN>(x, panels, stride, k, groups, sums);
  }
}

}  // namespace quarvel::row_panels
