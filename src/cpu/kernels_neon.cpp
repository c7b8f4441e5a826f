// Built on 64-bit Arm only, where NEON is always present.
#include <arm_neon.h>

#include "cpu/kernels.hpp"

namespace quarvel::cpu {

// The widening chain goes from int8 to int16 to two int32x4 halves before the float conversion, so
// each pass handles eight values. The load is a plain vld1_s8, which needs Trit to be laid out as
// int8. With k = 19, two passes cover 0 to 15 and the scalar tail does 16, 17 and 18, so nothing
// past k is touched.
void scale_trits_neon(const Trit* w, float scale, std::size_t k, float* out) {
  std::size_t t = 0;
  for (; t + 8 <= k; t += 8) {
    const int16x8_t w16 = vmovl_s8(vld1_s8(w + t));
    vst1q_f32(out + t, vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(vget_low_s16(w16))), scale));
    vst1q_f32(out + t + 4, vmulq_n_f32(vcvtq_f32_s32(vmovl_s16(vget_high_s16(w16))), scale));
  }
  for (; t < k; ++t) out[t] = static_cast<float>(w[t]) * scale;
}

namespace {

// Operand order cannot change a numeric product; it can only matter for which NaN comes through
// when both operands are NaN.
template <bool Left>
inline float32x4_t product(float32x4_t row, float32x4_t coef) {
  return Left ? vmulq_f32(coef, row) : vmulq_f32(row, coef);
}

// Adds count scaled rows to grad. Every loop adds the rows in index order, so an element's
// summation order does not depend on which loop handles it. With k = 23, the loops cover 0 to 15,
// 16 to 19 and 20 to 22.
template <bool Left>
void mac_rows(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
              std::size_t count) {
  std::size_t t = 0;
  // Four vectors of t at a time: four independent chains hide the adds' latency.
  for (; t + 16 <= k; t += 16) {
    float32x4_t acc[4];
    for (std::size_t q = 0; q < 4; ++q) acc[q] = vld1q_f32(grad + t + 4 * q);
    for (std::size_t r = 0; r < count; ++r) {
      const float32x4_t c = vdupq_n_f32(coefs[r]);
      // The stride counts floats, not bytes, and each row must have k readable values.
      const float* row = rows + r * stride + t;
      for (std::size_t q = 0; q < 4; ++q) acc[q] = vaddq_f32(acc[q], product<Left>(vld1q_f32(row + 4 * q), c));
    }
    for (std::size_t q = 0; q < 4; ++q) vst1q_f32(grad + t + 4 * q, acc[q]);
  }
  for (; t + 4 <= k; t += 4) {
    float32x4_t acc = vld1q_f32(grad + t);
    for (std::size_t r = 0; r < count; ++r) {
      acc = vaddq_f32(acc, product<Left>(vld1q_f32(rows + r * stride + t), vdupq_n_f32(coefs[r])));
    }
    vst1q_f32(grad + t, acc);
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

void mac_rows_right_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count) {
  mac_rows<false>(grad, k, rows, stride, coefs, count);
}

void mac_rows_left_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count) {
  mac_rows<true>(grad, k, rows, stride, coefs, count);
}

}  // namespace quarvel::cpu

// These must be defined before the include that follows, and the table below still uses two of
// them.
#define QV_CPU_VEC 4
#define QV_CPU_ENTRY 2
#define QV_CPU_NS neon
#include "cpu/forward_kernels.inc"

namespace quarvel::cpu {

const Kernels& neon_kernels() {
  // The product is 2 * 4 = 8. Static storage keeps the returned reference valid after the call.
  static constexpr Kernels k{"neon",           row_panels::sums_neon, scale_trits_neon, mac_rows_right_neon,
                             mac_rows_left_neon, nullptr,       neon::table_sums,  QV_CPU_ENTRY * QV_CPU_VEC,
                             neon::code_dots};
  return k;
}

}  // namespace quarvel::cpu
