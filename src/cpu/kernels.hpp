// The inner kernels of the CPU backend. Each has a portable scalar form, which always
// exists and defines the result, and SIMD forms (AVX2 on x86-64, NEON on 64-bit Arm) that
// give the same bits: a vector lane runs one output's sum with exactly the scalar
// operations, in the same order, so lanes never split or reorder any one sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/trit.hpp"
#include "format/row_panels.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::cpu {

// The panel sums and their row classification are the shared packed-row kernels
// (format/row_panels.hpp); the kernel sets below carry the form each instruction set runs.
inline constexpr std::size_t kPanelWidth = row_panels::kWidth;
using RowValues = row_panels::RowValues;
using row_panels::classify_row;
using PanelSumsFn = row_panels::SumsFn;

// out[t] = float(w[t]) × scale for t < k.
using ScaleTritsFn = void (*)(const Trit* w, float scale, std::size_t k, float* out);
// grad[t] = (((grad[t] + P_0) + P_1) + ... + P_{count-1}) for t < k, one rounding per
// operation, with P_r = rows[r · stride + t] × coefs[r] (right) or coefs[r] × rows[r · stride + t]
// (left). Each grad[t] is one chain in ascending r; lanes only run different t.
using MacRowsFn = void (*)(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                           std::size_t count);

// Packed weight rows as uploaded, TQ1_0 or TQ2_0 blocks without a reserved code.
using row_panels::PackedRows;

// sums[i · rows.count + r] = the ascending signed sum of activation row xs[i] (k values, all
// Finite or NoNaN) against packed row r. False when a TQ2_0 code 3 turned up; the sums are
// then meaningless. Only a path that decodes packed rows itself provides it.
using PackedRowSumsFn = bool (*)(const PackedRows& rows, const float* const* xs, std::size_t nx, float* sums);

// The activation-lane product: a vector lane is one activation row and one weight row's
// running sum, so every addition is the reference's own. A table holds, for each of the
// kTableChunk trit positions t of a chunk and each code c (trit c - 1), the entry
// -x[t], +0.0 or +x[t] of `table_lanes` activation rows side by side (kTableEntries floats
// per position); a weight row reads the entry its code names at every t, in order.
inline constexpr std::size_t kTableChunk = 32;
// Chunk-relative byte offset of the entry of position tt and code c.
inline std::uint16_t table_offset(std::size_t tt, unsigned code, std::size_t lanes) {
  return static_cast<std::uint16_t>((tt * 3 + code) * lanes * sizeof(float));
}
// Continues acc[r · lanes .. (r + 1) · lanes) for weight rows r < rows (a multiple of 4)
// through the chunk's kTableChunk positions; row r reads the entry at offsets[r ·
// kTableChunk + tt] for position tt. The table is 64-byte aligned.
using TableSumsFn = void (*)(const std::uint8_t* table, const std::uint16_t* offsets, std::size_t rows, float* acc);

// out[r] = Σ_{t < len} codes[r · stride + t] · x[t] exactly, for r < rows, len a multiple of
// 64; codes are 0, 1 or 2.
using CodeDotsFn = void (*)(const std::uint8_t* codes, std::size_t stride, std::size_t rows, const std::int8_t* x,
                            std::size_t len, std::int32_t* out);

struct Kernels {
  std::string_view feature;  // "avx512", "avx2", "neon", or empty for the portable path
  PanelSumsFn panel_sums;
  ScaleTritsFn scale_trits;
  MacRowsFn mac_rows_right;
  MacRowsFn mac_rows_left;
  PackedRowSumsFn packed_row_sums;  // null: decode into panels and use panel_sums
  TableSumsFn table_sums;
  std::size_t table_lanes;  // activation rows per table entry
  CodeDotsFn code_dots;
};

// Whether this build carries a SIMD path at all (QUARVEL_PORTABLE_KERNELS drops it).
bool simd_kernels_built();

// The portable path.
const Kernels& scalar_kernels();
// The path this process runs: the widest SIMD one built in that the CPU has.
const Kernels& active_kernels();
// Every path this build and processor can run, portable first, widest last.
std::span<const Kernels* const> available_kernels();

// The family behind those three; a test or a benchmark forces a path for the whole process
// with ScopedKernelChoice<Family>.
KernelList<Kernels> detect_kernels();
using Family = KernelFamily<Kernels, &detect_kernels>;

#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
void scale_trits_avx2(const Trit* w, float scale, std::size_t k, float* out);
void mac_rows_right_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count);
void mac_rows_left_avx2(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count);
#endif
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
// Built with AVX-512 F, BW, VL and DQ; the code dots use the 8-bit dot products when the
// processor has them.
const Kernels& avx512_kernels();
const Kernels& avx2_kernels();
#endif
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
const Kernels& neon_kernels();
void scale_trits_neon(const Trit* w, float scale, std::size_t k, float* out);
void mac_rows_right_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                         std::size_t count);
void mac_rows_left_neon(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                        std::size_t count);
#endif

}  // namespace quarvel::cpu
