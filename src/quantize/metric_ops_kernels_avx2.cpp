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
namespace avx2_impl {
// Four lanes a register; four registers of sums in flight keep both multipliers busy.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kMaxVectors = 4;
// Four chains, not eight: eight need sixteen row and column streams, more than the
// general registers hold, and the spilled addresses cost more loads than the extra chains
// hide latency.
constexpr std::size_t kChainGroup = 4;
constexpr std::size_t kMultiRows = 2;
constexpr std::size_t kMultiVectors = 4;
#include "quantize/metric_ops_kernels.inl"
}  // namespace avx2_impl

const Kernels& avx2_kernels() {
  static constexpr Kernels k{"avx2", &avx2_impl::forms, &avx2_impl::symmetric_product, &avx2_impl::symmetric_products, &avx2_impl::sweeps, &avx2_impl::sweeps_from, &avx2_impl::normal_sums, &avx2_impl::quad_prices, &avx2_impl::quad_curvatures, &avx2_impl::quad_prices_given, &avx2_impl::quad_update};
  return k;
}

}  // namespace quarvel::metric_kernels
