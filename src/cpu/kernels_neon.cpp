// Built on 64-bit Arm only, where NEON is always present.
#include <arm_neon.h>

#include "cpu/kernels.hpp"

namespace quarvel::cpu {
namespace {

// Select x, -x (the trit's sign bit flips x's) or +0.0 for four lanes.
inline float32x4_t select_signed(float32x4_t v, int32x4_t trits) {
  const uint32x4_t flip = vandq_u32(vreinterpretq_u32_s32(trits), vdupq_n_u32(0x80000000u));
  const uint32x4_t nonzero = vtstq_s32(trits, trits);
  return vreinterpretq_f32_u32(vandq_u32(veorq_u32(vreinterpretq_u32_f32(v), flip), nonzero));
}

// The scalar path's own operations, sum first: acc + x, acc - x, or acc unchanged, and a NaN
// sum stays as it is.
inline float32x4_t step_nan_safe(float32x4_t acc, float32x4_t v, int32x4_t trits) {
  float32x4_t next = vbslq_f32(vcgtzq_s32(trits), vaddq_f32(acc, v), acc);
  next = vbslq_f32(vcltzq_s32(trits), vsubq_f32(acc, v), next);
  return vbslq_f32(vceqq_f32(acc, acc), next, acc);
}

template <std::size_t G, RowValues Values>
void panel_block(const float* x, const Trit* panels, std::size_t stride, std::size_t k, float* sums) {
  float32x4_t lo[G], hi[G];
  for (std::size_t g = 0; g < G; ++g) {
    lo[g] = vld1q_f32(sums + g * kPanelWidth);
    hi[g] = vld1q_f32(sums + g * kPanelWidth + 4);
  }
  for (std::size_t t = 0; t < k; ++t) {
    const float32x4_t v = vdupq_n_f32(x[t]);
    for (std::size_t g = 0; g < G; ++g) {
      const int16x8_t w16 = vmovl_s8(vld1_s8(panels + g * stride + t * kPanelWidth));
      const int32x4_t w_lo = vmovl_s16(vget_low_s16(w16));
      const int32x4_t w_hi = vmovl_s16(vget_high_s16(w16));
      if constexpr (Values == RowValues::WithNaN) {
        lo[g] = step_nan_safe(lo[g], v, w_lo);
        hi[g] = step_nan_safe(hi[g], v, w_hi);
      } else if constexpr (Values == RowValues::Finite) {
        lo[g] = vaddq_f32(lo[g], vmulq_f32(v, vcvtq_f32_s32(w_lo)));
        hi[g] = vaddq_f32(hi[g], vmulq_f32(v, vcvtq_f32_s32(w_hi)));
      } else {
        lo[g] = vaddq_f32(lo[g], select_signed(v, w_lo));
        hi[g] = vaddq_f32(hi[g], select_signed(v, w_hi));
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    vst1q_f32(sums + g * kPanelWidth, lo[g]);
    vst1q_f32(sums + g * kPanelWidth + 4, hi[g]);
  }
}

template <RowValues Values>
void panel_sums_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                   float* sums) {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) panel_block<2, Values>(x, panels + g * stride, stride, k, sums + g * kPanelWidth);
  for (; g < groups; ++g) panel_block<1, Values>(x, panels + g * stride, stride, k, sums + g * kPanelWidth);
}

}  // namespace

void panel_sums_neon(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                     float* sums, RowValues values) {
  switch (values) {
    case RowValues::Finite: return panel_sums_as<RowValues::Finite>(x, panels, stride, k, groups, sums);
    case RowValues::NoNaN: return panel_sums_as<RowValues::NoNaN>(x, panels, stride, k, groups, sums);
    case RowValues::WithNaN: return panel_sums_as<RowValues::WithNaN>(x, panels, stride, k, groups, sums);
  }
}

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

template <bool Left>
inline float32x4_t product(float32x4_t row, float32x4_t coef) {
  return Left ? vmulq_f32(coef, row) : vmulq_f32(row, coef);
}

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

#define QV_CPU_VEC 4
#define QV_CPU_ENTRY 2
#define QV_CPU_NS neon
#include "cpu/forward_kernels.inc"

namespace quarvel::cpu {

const Kernels& neon_kernels() {
  static constexpr Kernels k{"neon",           panel_sums_neon, scale_trits_neon, mac_rows_right_neon,
                             mac_rows_left_neon, nullptr,       neon::table_sums,  QV_CPU_ENTRY * QV_CPU_VEC,
                             neon::code_dots};
  return k;
}

}  // namespace quarvel::cpu
