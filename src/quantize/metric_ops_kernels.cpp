/*
 * Builds the portable kernel table and lists the variants from which the run-time choice is made.
 * The portable loops come from an .inl included inside their own namespace, after the constants
 * that size them.
 */
#include "quantize/metric_ops_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "platform/cpu_features.hpp"

namespace quarvel::metric_kernels {
namespace portable_impl {
// Two lanes: the baseline vector registers of x86-64 and AArch64.
constexpr std::size_t kLanes = 2;
constexpr std::size_t kMaxVectors = 4;
constexpr std::size_t kChainGroup = 4;
constexpr std::size_t kMultiRows = 4;
constexpr std::size_t kMultiVectors = 2;
#include "quantize/metric_ops_kernels.inl"
}  // namespace portable_impl

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
const Kernels& avx2_kernels();  // metric_ops_kernels_avx2.cpp
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
const Kernels& neon_kernels();  // metric_ops_kernels_neon.cpp
#endif

const Kernels& portable() {
  // The initialisers are positional and must follow the member order of Kernels. quad_prices and
  // quad_prices_given have the same signature, so swapping those two would still compile.
  static constexpr Kernels k{"portable", &portable_impl::forms, &portable_impl::symmetric_product, &portable_impl::symmetric_products, &portable_impl::sweeps, &portable_impl::sweeps_from, &portable_impl::normal_sums, &portable_impl::quad_prices, &portable_impl::quad_curvatures, &portable_impl::quad_prices_given, &portable_impl::quad_update};
  return k;
}

KernelList<Kernels> detect_kernels() {
  // Each vector table is paired with the CPU feature it needs. Defining QUARVEL_PORTABLE_KERNELS
  // removes these entries at build time and leaves the portable table alone.
  return runnable_variants(portable(), {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &avx2_kernels},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &neon_kernels},
#endif
  });
}

const Kernels* vector() { return Family::widest_vector(); }

}  // namespace quarvel::metric_kernels
