#include "quantize/assign_scan.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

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

ScanFn portable_scan() { return &portable_impl::scan_combinations; }

ScanFn avx2_scan() {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
  return __builtin_cpu_supports("avx2") ? &scan_combinations_avx2 : nullptr;
#else
  return nullptr;
#endif
}

ScanFn best_scan() {
  static const ScanFn chosen = avx2_scan() != nullptr ? avx2_scan() : portable_scan();
  return chosen;
}

}  // namespace quarvel::assign_scan
