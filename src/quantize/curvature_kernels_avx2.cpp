// The curvature kernels on AVX2 registers, with the fused multiply-add of FMA3 for the exact
// products; the caller checks that the processor has both. This file is compiled with AVX2.
#include <immintrin.h>

#include "quantize/curvature_kernels.hpp"

#include <cstring>
#include <type_traits>

#pragma GCC push_options
#pragma GCC target("fma")

namespace quarvel::curvature_kernels {
namespace avx2_impl {

struct Vec {
  using V = __m256d;
  static constexpr std::size_t kLanes = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static bool any_nan(V v) { return _mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q)) != 0; }
};
// Tiles of 4 × 8 entries, 4 × 4 with weights: the shapes measured fastest (a wider tile spills
// a little, which costs less than the broadcasts it saves).
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVectors = 2;
constexpr std::size_t kWeightedTileVectors = 1;
constexpr int kRegisterLevel = 3;
#include "quantize/curvature_kernels.inl"

}  // namespace avx2_impl

const Kernels& avx2_kernels() {
  static constexpr Kernels k{"avx2", &avx2_impl::run, &avx2_impl::add, &avx2_impl::prepare};
  return k;
}

}  // namespace quarvel::curvature_kernels

#pragma GCC pop_options
