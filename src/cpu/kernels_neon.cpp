// Built on 64-bit Arm only, where NEON is always present.
#include <arm_neon.h>

#include "cpu/kernels.hpp"

namespace quarvel::cpu {
namespace {

// Select x, -x (the trit's sign bit flips x's) or +0.0 for four lanes. With no NaN in x,
// adding the selection is the scalar sum exactly: a sum from +0.0 is never -0.0, so adding
// +0.0 leaves it alone, and adding -x is subtracting x.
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

template <std::size_t G, bool NanSafe>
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
      if constexpr (NanSafe) {
        lo[g] = step_nan_safe(lo[g], v, w_lo);
        hi[g] = step_nan_safe(hi[g], v, w_hi);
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

template <bool NanSafe>
void panel_sums_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                   float* sums) {
  std::size_t g = 0;
  for (; g + 2 <= groups; g += 2) panel_block<2, NanSafe>(x, panels + g * stride, stride, k, sums + g * kPanelWidth);
  for (; g < groups; ++g) panel_block<1, NanSafe>(x, panels + g * stride, stride, k, sums + g * kPanelWidth);
}

}  // namespace

void panel_sums_neon(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
                     float* sums,
                     bool x_has_nan) {
  if (x_has_nan) {
    panel_sums_as<true>(x, panels, stride, k, groups, sums);
  } else {
    panel_sums_as<false>(x, panels, stride, k, groups, sums);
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

void axpy_right_neon(const float* a, float g, std::size_t k, float* grad) {
  std::size_t t = 0;
  for (; t + 4 <= k; t += 4) vst1q_f32(grad + t, vaddq_f32(vld1q_f32(grad + t), vmulq_n_f32(vld1q_f32(a + t), g)));
  for (; t < k; ++t) grad[t] = grad[t] + a[t] * g;
}

void axpy_left_neon(float g, const float* x, std::size_t k, float* grad) {
  const float32x4_t gv = vdupq_n_f32(g);
  std::size_t t = 0;
  for (; t + 4 <= k; t += 4) vst1q_f32(grad + t, vaddq_f32(vld1q_f32(grad + t), vmulq_f32(gv, vld1q_f32(x + t))));
  for (; t < k; ++t) grad[t] = grad[t] + g * x[t];
}

}  // namespace quarvel::cpu
