/*
 * Computes the gradients of the scaled product through whichever kernel table kernels::for_inputs
 * selects. vjp allocates the outputs and scratch, scans its inputs for NaN and hands over to
 * vjp_into, which a caller with buffers of its own can use directly.
 */
#include "train/matmul.hpp"

#include "train/kernels.hpp"

namespace quarvel::train::matmul {

std::size_t scratch_len(std::size_t k) { return k * kernels::kMatmulRowBlock; }

void vjp_into(const float* x, const float* w, const float* scale, std::size_t m, std::size_t n, std::size_t k,
              const float* grad, std::size_t row_stride, std::size_t col_stride, float* gx, float* gw,
              float* gscale, float* scratch, bool vector_ok) {
  kernels::for_inputs(!vector_ok).matmul_vjp(x, w, scale, m, n, k, grad, row_stride, col_stride, gx, gw, gscale, scratch);
}

std::array<std::vector<float>, 3> vjp(std::span<const float> x, std::span<const float> w,
                                      std::span<const float> scale, std::uint64_t m, std::uint64_t n,
                                      std::uint64_t k, std::span<const float> grad) {
  std::vector<float> gx(m * k, 0.0f);
  std::vector<float> gw(n * k, 0.0f);
  std::vector<float> gscale(n, 0.0f);
  std::vector<float> scratch(scratch_len(k));
  // One NaN in any of the four inputs clears vector_ok, which vjp_into passes on inverted.
  const bool nan_input = kernels::any_nan(x.data(), x.size()) || kernels::any_nan(w.data(), w.size()) ||
                         kernels::any_nan(scale.data(), scale.size()) || kernels::any_nan(grad.data(), grad.size());
  // grad is dense and row-major here, so element (i, j) sits at i·n + j.
  vjp_into(x.data(), w.data(), scale.data(), m, n, k, grad.data(), n, 1, gx.data(), gw.data(), gscale.data(),
           scratch.data(), !nan_input);
  return {std::move(gx), std::move(gw), std::move(gscale)};
}

}  // namespace quarvel::train::matmul
