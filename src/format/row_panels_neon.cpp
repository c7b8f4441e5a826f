// The panel sums built on 64-bit Arm only, where NEON is always present.
#include <arm_neon.h>

#include "format/row_panels.hpp"

namespace quarvel::row_panels {
namespace {

// Select x, -x (the trit's sign bit flips x's) or +0.0 for four lanes.
inline float32x4_t select_signed(float32x4_t v, int32x4_t trits) {
  // A trit of -1 is 0xFFFFFFFF, so the mask leaves 0x80000000; 0 and +1 leave no bit and keep x's
  // sign.
  const uint32x4_t flip = vandq_u32(vreinterpretq_u32_s32(trits), vdupq_n_u32(0x80000000u));
  const uint32x4_t nonzero = vtstq_s32(trits, trits);
  // The last AND clears lanes whose trit is 0 to +0.0 even when x is infinite, where a product
  // would give NaN.
  return vreinterpretq_f32_u32(vandq_u32(veorq_u32(vreinterpretq_u32_f32(v), flip), nonzero));
}

// The scalar path's own operations, sum first: acc + x, acc - x, or acc unchanged, and a NaN
// sum stays as it is.
inline float32x4_t step_nan_safe(float32x4_t acc, float32x4_t v, int32x4_t trits) {
  float32x4_t next = vbslq_f32(vcgtzq_s32(trits), vaddq_f32(acc, v), acc);
  next = vbslq_f32(vcltzq_s32(trits), vsubq_f32(acc, v), next);
  // A NaN compares unequal to itself, so a lane that was NaN before this step keeps its old bits.
  return vbslq_f32(vceqq_f32(acc, acc), next, acc);
}

// Adds k positions onto what sums already holds, so the caller must set the starting values. Each
// panel's eight lanes live in two registers, lo for lanes 0 to 3 and hi for 4 to 7.
template <std::size_t G, RowValues Values>
void panel_block(const float* x, const Trit* panels, std::size_t stride, std::size_t k, float* sums) {
  float32x4_t lo[G], hi[G];
  for (std::size_t g = 0; g < G; ++g) {
    lo[g] = vld1q_f32(sums + g * kWidth);
    hi[g] = vld1q_f32(sums + g * kWidth + 4);
  }
  for (std::size_t t = 0; t < k; ++t) {
    const float32x4_t v = vdupq_n_f32(x[t]);
    for (std::size_t g = 0; g < G; ++g) {
      const int16x8_t w16 = vmovl_s8(vld1_s8(panels + g * stride + t * kWidth));
      const int32x4_t w_lo = vmovl_s16(vget_low_s16(w16));
      const int32x4_t w_hi = vmovl_s16(vget_high_s16(w16));
      if constexpr (Values == RowValues::WithNaN) {
        lo[g] = step_nan_safe(lo[g], v, w_lo);
        hi[g] = step_nan_safe(hi[g], v, w_hi);
      } else if constexpr (Values == RowValues::Finite) {
        // Multiplying is right only for finite x: infinity times a zero trit would be NaN.
        lo[g] = vaddq_f32(lo[g], vmulq_f32(v, vcvtq_f32_s32(w_lo)));
        hi[g] = vaddq_f32(hi[g], vmulq_f32(v, vcvtq_f32_s32(w_hi)));
      } else {
        lo[g] = vaddq_f32(lo[g], select_signed(v, w_lo));
        hi[g] = vaddq_f32(hi[g], select_signed(v, w_hi));
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    vst1q_f32(sums + g * kWidth, lo[g]);
    vst1q_f32(sums + g * kWidth + 4, hi[g]);
  }
}

template <RowValues Values>
void sums_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups, float* sums) {
  std::size_t g = 0;
  // Pairs first, then a single leftover: five groups run as 2, 2 and 1.
  for (; g + 2 <= groups; g += 2) panel_block<2, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
  for (; g < groups; ++g) panel_block<1, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
}

}  // namespace

// Turns the run-time value class into a template argument once, so the inner loops carry no test
// for it.
void sums_neon(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
               float* sums, RowValues values) {
  switch (values) {
    case RowValues::Finite: return sums_as<RowValues::Finite>(x, panels, stride, k, groups, sums);
    case RowValues::NoNaN: return sums_as<RowValues::NoNaN>(x, panels, stride, k, groups, sums);
    case RowValues::WithNaN: return sums_as<RowValues::WithNaN>(x, panels, stride, k, groups, sums);
  }
}

}  // namespace quarvel::row_panels
