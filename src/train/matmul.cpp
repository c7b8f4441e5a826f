#include "train/matmul.hpp"

namespace quarvel::train::matmul {

void vjp_into(const float* x, const float* w, const float* scale, std::size_t m, std::size_t n, std::size_t k,
              const float* grad, std::size_t row_stride, std::size_t col_stride, float* __restrict gx,
              float* __restrict gw, float* __restrict gscale, float* __restrict scratch) {
  // w transposed, so that the n dot products of one row of x advance together in vector
  // lanes; each lane still sums its own terms in ascending q.
  float* __restrict wt = scratch;
  float* __restrict dots = scratch + k * n;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t q = 0; q < k; ++q) wt[q * n + j] = w[j * k + q];
  }
  for (std::size_t i = 0; i < m; ++i) {
    const float* __restrict xi = x + i * k;
    for (std::size_t j = 0; j < n; ++j) dots[j] = 0.0f;
    for (std::size_t q = 0; q < k; ++q) {
      const float xq = xi[q];
      const float* __restrict wq = wt + q * n;
      for (std::size_t j = 0; j < n; ++j) dots[j] = xq * wq[j] + dots[j];
    }
    float* __restrict gxi = gx + i * k;
    for (std::size_t j = 0; j < n; ++j) {
      const float gy = grad[i * row_stride + j * col_stride];
      const float h = gy * scale[j];
      const float* __restrict wj = w + j * k;
      float* __restrict gwj = gw + j * k;
      for (std::size_t q = 0; q < k; ++q) gxi[q] = h * wj[q] + gxi[q];
      for (std::size_t q = 0; q < k; ++q) gwj[q] = h * xi[q] + gwj[q];
      gscale[j] = gy * dots[j] + gscale[j];
    }
  }
}

std::array<std::vector<float>, 3> vjp(std::span<const float> x, std::span<const float> w,
                                      std::span<const float> scale, std::uint64_t m, std::uint64_t n,
                                      std::uint64_t k, std::span<const float> grad) {
  std::vector<float> gx(m * k, 0.0f);
  std::vector<float> gw(n * k, 0.0f);
  std::vector<float> gscale(n, 0.0f);
  std::vector<float> scratch(k * n + n);
  vjp_into(x.data(), w.data(), scale.data(), m, n, k, grad.data(), n, 1, gx.data(), gw.data(), gscale.data(),
           scratch.data());
  return {std::move(gx), std::move(gw), std::move(gscale)};
}

}  // namespace quarvel::train::matmul
