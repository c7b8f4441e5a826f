// Backward of the scaled product y[i][j] = scale[j] · Σ_q x[i][q] · w[j][q].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarvel::train::matmul {

// [gX [m·k], gW [n·k], gScale [n]] for x [m·k], w [n·k], scale [n] and grad [m·n].
std::array<std::vector<float>, 3> vjp(std::span<const float> x, std::span<const float> w,
                                      std::span<const float> scale, std::uint64_t m, std::uint64_t n,
                                      std::uint64_t k, std::span<const float> grad);

// The same gradients added into zeroed gx [m·k], gw [n·k] and gscale [n], reading grad
// element (i, j) at grad[i·row_stride + j·col_stride]. `scratch` holds scratch_len(k) floats.
// Every output element receives its terms in the order (i, j, q) ascending, whatever the
// loop nest, so the results equal the plain triple loop bit for bit.
// `vector_ok` is false when some input may hold a NaN (see kernels::for_inputs).
std::size_t scratch_len(std::size_t k);
void vjp_into(const float* x, const float* w, const float* scale, std::size_t m, std::size_t n, std::size_t k,
              const float* grad, std::size_t row_stride, std::size_t col_stride, float* gx, float* gw,
              float* gscale, float* scratch, bool vector_ok);

}  // namespace quarvel::train::matmul
