/*
 * Builds the portable scan by including the shared kernel body with two lanes, and lists it with
 * the one vector variant the target architecture allows, for Family to choose from. The body is
 * included inside its own namespace, so each variant's copy has distinct symbols. Defining
 * QUARVEL_PORTABLE_KERNELS leaves the portable entry alone.
 */
#include "quantize/assign_scan.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/cpu_features.hpp"

namespace quarvel::assign_scan {
namespace portable_impl {
// Two lanes: the baseline vector registers of x86-64 and AArch64.
constexpr std::size_t kLanes = 2;
#include "quantize/assign_scan.inl"
}  // namespace portable_impl

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
void scan_combinations_avx2(const double* wide, std::size_t padded, const double* values, std::size_t count,
                            double* best_c);  // assign_scan_avx2.cpp
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
void scan_combinations_neon(const double* wide, std::size_t padded, const double* values, std::size_t count,
                            double* best_c);  // assign_scan_neon.cpp
#endif

namespace {
constexpr ScanKernel kPortable{"portable", &portable_impl::scan_combinations};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr ScanKernel kAvx2{"avx2", &scan_combinations_avx2};
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr ScanKernel kNeon{"neon", &scan_combinations_neon};
#endif
}  // namespace

KernelList<ScanKernel> detect_scans() {
  // Each vector entry pairs the CPU feature it needs with its kernel; when neither branch
  // compiles, the braces are empty and kPortable is the sole candidate.
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

// Reads the constant directly, so a variant forced through ScopedKernelChoice does not change the
// result.
ScanFn portable_scan() { return kPortable.scan; }

ScanFn vector_scan() {
  const ScanKernel* widest = Family::widest_vector();
  return widest != nullptr ? widest->scan : nullptr;
}

}  // namespace quarvel::assign_scan
