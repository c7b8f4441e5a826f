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

ScanFn portable_scan() { return &portable_impl::scan_combinations; }

ScanFn avx2_scan() {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
  return cpu_features().avx2 ? &scan_combinations_avx2 : nullptr;
#else
  return nullptr;
#endif
}

ScanFn neon_scan() {
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
  return cpu_features().neon ? &scan_combinations_neon : nullptr;
#else
  return nullptr;
#endif
}

ScanFn vector_scan() { return avx2_scan() != nullptr ? avx2_scan() : neon_scan(); }

ScanFn best_scan() {
  static const ScanFn chosen = vector_scan() != nullptr ? vector_scan() : portable_scan();
  return chosen;
}

}  // namespace quarvel::assign_scan
