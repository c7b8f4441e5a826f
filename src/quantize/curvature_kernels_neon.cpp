// The curvature kernels on Advanced SIMD registers, built on AArch64 only: two lanes a
// register, with twice the portable variant's tile (AArch64 has 32 registers).
#include <arm_neon.h>

#include "quantize/curvature_kernels.hpp"

#include <cstring>
#include <type_traits>

namespace quarvel::curvature_kernels {
namespace neon_impl {

struct Vec {
  using V = float64x2_t;
  static constexpr std::size_t kLanes = 2;
  static V load(const double* p) { return vld1q_f64(p); }
  static void store(double* p, V v) { vst1q_f64(p, v); }
  static V set1(double x) { return vdupq_n_f64(x); }
  static V add(V a, V b) { return vaddq_f64(a, b); }
  static V sub(V a, V b) { return vsubq_f64(a, b); }
  static V mul(V a, V b) { return vmulq_f64(a, b); }
  static V fma(V a, V b, V c) { return vfmaq_f64(c, a, b); }
  // A lane equals itself unless it is NaN.
  static bool any_nan(V v) { return vminvq_u32(vreinterpretq_u32_u64(vceqq_f64(v, v))) == 0; }
};
// Tiles of 4 × 4 entries, 4 × 2 with weights, on thirty-two registers.
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileVectors = 2;
constexpr std::size_t kWeightedTileVectors = 1;
constexpr int kRegisterLevel = 3;
#include "quantize/curvature_kernels.inl"

}  // namespace neon_impl

const Kernels& neon_kernels() {
  static constexpr Kernels k{"neon", &neon_impl::run, &neon_impl::add, &neon_impl::prepare};
  return k;
}

}  // namespace quarvel::curvature_kernels
