// Packed TQ1_0 and TQ2_0 rows eight at a time: one block of eight rows decoded into a panel
// (trit t of row l at t · 8 + l), and the signed sums of activation rows over such panels,
// each lane one output's sum in ascending t, exactly the reference product's operations. The
// CPU backend runs these products as tasks of its thread pool; the ONNX ternary operator runs
// them whole on its one thread. Nothing here allocates beyond what a call states.
//
// The sums have a portable scalar form, which defines the result, and vector forms (AVX2 on
// x86-64, NEON on 64-bit Arm) that give its bits: a lane runs one output's sum with exactly
// the scalar operations, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/trit.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::row_panels {

// Weight rows a panel interleaves: panel[t · 8 + l] = w[l][t], so one vector load feeds
// eight outputs.
inline constexpr std::size_t kWidth = 8;

// What an activation row holds decides how the vector sums may form each term; every form
// gives the scalar sum's bits on the rows it is used for.
//  - Finite: the term is x · float(trit). x · 0 is ±0, and adding -0.0 to a sum leaves it
//    alone, because a sum that starts at +0.0 is never -0.0.
//  - NoNaN (infinities, no NaN): the term is x, -x (x with its sign flipped) or +0.0 selected
//    by masks, since inf · 0 would be NaN. Only one NaN (from inf - inf) can arise per sum,
//    and once there it stays whatever the order of the operands.
//  - WithNaN: a sum that has become NaN keeps that NaN, as the scalar `sum + x` with the sum
//    as first operand does on x86-64 and Arm. Compilers treat addition as commutative and may
//    swap the operands, which matters when both are NaN, so the sums test for a NaN sum.
enum class RowValues : std::uint8_t { Finite, NoNaN, WithNaN };

RowValues classify_row(const float* x, std::size_t k);

// Continues, for each of `groups` panels (panel g at panels + g · stride) and each lane l,
// the signed sum sums[8g + l] over t = 0 .. len - 1 in ascending order: add x[t] where the
// panel's trit is +1, subtract it where it is -1, leave the sum alone where it is 0. A
// product's sum starts at +0.0 and may be continued block by block.
using SumsFn = void (*)(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
                        float* sums, RowValues values);
void sums_scalar(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
                 float* sums, RowValues values);
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
void sums_avx2(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
               float* sums, RowValues values);
#endif
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
void sums_neon(const float* x, const Trit* panels, std::size_t stride, std::size_t len, std::size_t groups,
               float* sums, RowValues values);
#endif

// dst[t · 8 + l] = rows[l][t] for t < len: eight rows of trits interleaved into a panel.
void interleave_rows(const Trit* const rows[kWidth], std::uint64_t len, Trit* dst);

// The signed sum of one row in row order, continued from `sum` (a NaN sum keeps its NaN).
float tail_sum(const float* x, const Trit* w, std::uint64_t len, float sum);

// The codes (trit + 1) of one packed block, codes[t] for all 256 positions, padding
// included. Returns nonzero when a TQ2_0 code 3 is among them (TQ1_0 bytes always decode).
std::uint8_t block_codes(const std::uint8_t* src, bool tq1, std::uint8_t* codes);

// Block b of eight rows (blocks[l] the block of row l) decoded into panel order, out[t · 8 + l]
// = trit t of row l for t < len. The blocks' scales go to `block_scales` when given. False
// when a TQ2_0 block holds a code 3 anywhere, padding included.
bool decode_panel(const std::uint8_t* const blocks[kWidth], bool tq1, std::uint64_t len, Trit* out,
                  std::uint16_t* block_scales);

// Packed weight rows: `count` rows of `k` trits in TQ1_0 or TQ2_0, row r at first + r · row_bytes.
struct PackedRows {
  const std::uint8_t* first = nullptr;
  std::size_t row_bytes = 0;
  std::size_t count = 0;
  std::size_t k = 0;
  bool tq1 = false;
};

// sums[r · (j1 - j0) + (j - j0)] = the signed sum, t ascending from +0.0, of activation row
// xs[r] (k values, classified as values[r]) against packed row j, for j0 ≤ j < j1 (j0 a
// multiple of 8). Each block of eight rows is decoded once for all the activation rows.
// False when a block does not decode or, with `unit_block_scale`, when a block's scale is
// not that bit pattern; the sums are then meaningless.
// sums[i · rows.count + r] = the ascending signed sum, t from +0.0, of activation row xs[i]
// (k values, each Finite or NoNaN) against packed row r, straight from the packed bytes;
// block scales are not read. False when a TQ2_0 code 3 turned up, padding included; the
// sums are then meaningless.
using PackedSumsFn = bool (*)(const PackedRows& rows, const float* const* xs, std::size_t nx, float* sums);
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
bool packed_sums_avx2(const PackedRows& rows, const float* const* xs, std::size_t nx, float* sums);
#endif
// One instruction set's sums, named "portable", "avx2" or "neon": the panel sums, and the
// sums straight from the packed bytes or null where the set has none (the panel sums then
// serve).
struct SumKernels {
  std::string_view name;
  SumsFn sums;
  PackedSumsFn packed_sums;
};

// The sets this build and processor run, portable first, widest last. The ONNX ternary
// operators run the widest, unless a test or a benchmark forces another through
// ScopedKernelChoice<Family>.
KernelList<SumKernels> detect_sums();
using Family = KernelFamily<SumKernels, &detect_sums>;

// The forms in use.
inline SumsFn active_sums() { return Family::active().sums; }
inline PackedSumsFn active_packed_sums() { return Family::active().packed_sums; }

bool signed_sums(const PackedRows& rows, std::size_t j0, std::size_t j1, std::span<const float* const> xs,
                 std::span<const RowValues> values, SumsFn sums_fn, std::optional<std::uint16_t> unit_block_scale,
                 float* sums);

}  // namespace quarvel::row_panels
