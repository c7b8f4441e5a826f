// The inner kernels of the CPU backend. Each has a portable scalar form, which always
// exists and defines the result, and SIMD forms (AVX2 on x86-64, NEON on 64-bit Arm) that
// give the same bits: a vector lane runs one output's sum with exactly the scalar
// operations, in the same order, so lanes never split or reorder any one sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trit.hpp"

namespace quarvel::cpu {

// Outputs a forward panel groups together: the weight rows 8g .. 8g + 7 are interleaved
// trit by trit, panel[t · 8 + l] = w[8g + l][t], so one vector load feeds eight outputs.
inline constexpr std::size_t kPanelWidth = 8;

// Continues, for each of `groups` panels (panel g at panels + g · stride) and each lane l,
// the signed sum sums[8g + l] over t = 0 .. len - 1 in ascending order: add x[t] where the
// panel's trit is +1, subtract it where it is -1, leave the sum alone where it is 0. A
// product's sum starts at +0.0 and may be continued block by block.
//
// What an activation row holds decides how the vector kernels may form each term; every
// form gives the scalar sum's bits on the rows it is used for.
//  - Finite: the term is x · float(trit). x · 0 is ±0, and adding -0.0 to a sum leaves it
//    alone, because a sum that starts at +0.0 is never -0.0.
//  - NoNaN (infinities, no NaN): the term is x, -x (x with its sign flipped) or +0.0 selected
//    by masks, since inf · 0 would be NaN. Only one NaN (from inf - inf) can arise per sum,
//    and once there it stays whatever the order of the operands.
//  - WithNaN: a sum that has become NaN keeps that NaN, as the scalar `sum + x` with the sum
//    as first operand does on x86-64 and Arm. Compilers treat addition as commutative and may
//    swap the operands, which matters when both are NaN, so the kernels test for a NaN sum.
enum class RowValues : std::uint8_t { Finite, NoNaN, WithNaN };

RowValues classify_row(const float* x, std::size_t k);

using PanelSumsFn = void (*)(const float* x, const Trit* panels, std::size_t stride, std::size_t len,
                             std::size_t groups, float* sums, RowValues values);

// out[t] = float(w[t]) × scale for t < k.
using ScaleTritsFn = void (*)(const Trit* w, float scale, std::size_t k, float* out);
// grad[t] = (((grad[t] + P_0) + P_1) + ... + P_{count-1}) for t < k, one rounding per
// operation, with P_r = rows[r · stride + t] × coefs[r] (right) or coefs[r] × rows[r · stride + t]
// (left). Each grad[t] is one chain in ascending r; lanes only run different t.
using MacRowsFn = void (*)(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                           std::size_t count);

struct Kernels {
  std::string_view feature;  // "avx2", "neon", or empty for the portable path
  PanelSumsFn panel_sums;
  ScaleTritsFn scale_trits;
  MacRowsFn mac_rows_right;
  MacRowsFn mac_rows_left;
};

// Whether this build carries a SIMD path at all (QUARVEL_PORTABLE_KERNELS drops it).
bool simd_kernels_built();

// The portable path.
const Kernels& scalar_kernels();
// The path this process runs: the SIMD one when it was built in and the CPU has it.
const Kernels& active_kernels();

#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
void panel_sums_avx2(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
                     float* sums, RowValues values);
void scale_trits_avx2(const Trit* w, float scale, std::size_t k, float* out);
void mac_rows_right_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count);
void mac_rows_left_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count);
#endif
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
void panel_sums_neon(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
                     float* sums, RowValues values);
void scale_trits_neon(const Trit* w, float scale, std::size_t k, float* out);
void mac_rows_right_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count);
void mac_rows_left_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count);
#endif

}  // namespace quarvel::cpu
