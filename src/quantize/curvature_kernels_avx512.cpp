// The curvature kernels on AVX-512 registers; the caller checks the processor. This file is
// compiled with AVX-512 F, BW, VL and DQ.
#include <immintrin.h>

#include "quantize/curvature_kernels.hpp"

#include <cstring>
#include <type_traits>

namespace quarvel::curvature_kernels {
namespace avx512_impl {

struct Vec {
  using V = __m512d;
  static constexpr std::size_t kLanes = 8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V set1(double x) { return _mm512_set1_pd(x); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static bool any_nan(V v) { return _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q) != 0; }
};
// Tiles of 4 × 24 entries summed four samples at a time, 4 × 8 with weights, the shapes
// measured fastest: the row values come as broadcast operands.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVectors = 3;
constexpr std::size_t kWeightedTileVectors = 1;
constexpr int kRegisterLevel = 2;
#include "quantize/curvature_kernels.inl"

}  // namespace avx512_impl

const Kernels& avx512_kernels() {
  static constexpr Kernels k{"avx512", &avx512_impl::run, &avx512_impl::add, &avx512_impl::prepare};
  return k;
}

}  // namespace quarvel::curvature_kernels
