// The dense-metric kernels for Advanced SIMD, built on AArch64 only: two lanes a register,
// with twice the portable build's registers of sums in flight (AArch64 has 32).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "quantize/metric_ops_kernels.hpp"

namespace quarvel::metric_kernels {
namespace neon_impl {
constexpr std::size_t kLanes = 2;
constexpr std::size_t kMaxVectors = 8;
constexpr std::size_t kChainGroup = 8;
constexpr std::size_t kMultiRows = 4;
constexpr std::size_t kMultiVectors = 4;
#include "quantize/metric_ops_kernels.inl"
}  // namespace neon_impl

const Kernels& neon_kernels() {
  static constexpr Kernels k{"neon", &neon_impl::forms, &neon_impl::symmetric_product, &neon_impl::symmetric_products, &neon_impl::sweeps, &neon_impl::sweeps_from, &neon_impl::normal_sums, &neon_impl::quad_prices, &neon_impl::quad_curvatures, &neon_impl::quad_prices_given, &neon_impl::quad_update};
  return k;
}

}  // namespace quarvel::metric_kernels
