// The hot loops of the training kernels, compiled once portably and once more for each
// vector instruction set the build carries; one table is chosen per process at first use.
// Every table computes the same IEEE operations in the same order, so their results are
// identical bit for bit: the vector forms only place independent outputs in parallel lanes.
#pragma once

#include <cstddef>

#include "platform/kernel_choice.hpp"

namespace quarvel::train::kernels {

// Positions per panel of the conv1d forward patch (see conv1d.cpp).
inline constexpr std::size_t kLanes = 32;
// Rows of w per block of the scaled-matmul backward; its scratch holds k · kMatmulRowBlock floats.
inline constexpr std::size_t kMatmulRowBlock = 16;

struct Table {
  const char* name;
  // out[r, c] = clamp(nearest(wf[r, c] / s[r]), -1, 1); rows with s[r] == 0 are skipped.
  void (*quantize_rows)(const float* wf, const float* s, std::size_t rows, std::size_t cols, float* out);
  // out[r, c] = a · clamp(nearest(wf[r, c] / a), -1, 1), a = alpha[r]; rows with a <= 0 skipped.
  void (*lsq_rows)(const float* wf, const float* alpha, std::size_t rows, std::size_t cols, float* out);
  // One (batch item, group) of the conv1d forward: y row o (at y + o·l_out) position t gets
  // scale[o] · Σ_q patch(t, q) · w[o·kw + q], from panels of kLanes positions each [kw][kLanes].
  void (*conv_panels)(const float* panels, std::size_t n_panels, std::size_t kw, const float* w,
                      const float* scale, std::size_t cout_g, float* y, std::size_t l_out);
  // The scaled-matmul backward added into zeroed outputs (see matmul.hpp, vjp_into).
  void (*matmul_vjp)(const float* x, const float* w, const float* scale, std::size_t m, std::size_t n,
                     std::size_t k, const float* grad, std::size_t row_stride, std::size_t col_stride, float* gx,
                     float* gw, float* gscale, float* scratch);
};

// The tables this build and processor run, portable first, widest last. The widest is the one
// in use, unless a test forces another through ScopedKernelChoice<Family>.
KernelList<Table> detect_tables();
using Family = KernelFamily<Table, &detect_tables>;

const Table& portable();
// The vector table this processor runs (AVX2 or Advanced SIMD), or null when there is none.
const Table* vector();
// The table in use.
inline const Table& best() { return Family::active(); }

// The table for one call: best(), unless some input holds a NaN. Without NaN inputs every
// NaN a kernel makes is the processor's one default NaN, so the order in which a vector
// instruction takes the operands of a sum or product cannot change any bit; a NaN input
// could carry its own sign and payload into a sum with another NaN, and which of the two
// survives would then depend on that order. Such calls run the portable loops.
const Table& for_inputs(bool any_nan_input);

// Whether any value is a NaN.
bool any_nan(const float* values, std::size_t n);

}  // namespace quarvel::train::kernels
