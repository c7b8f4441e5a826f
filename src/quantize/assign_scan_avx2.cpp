/*
 * Compiles the shared scan body with four lanes and exposes it as the AVX2 variant.
 */
#include <cstdint>
#include <cstring>
#include <limits>

#include "quantize/assign_scan.hpp"

namespace quarvel::assign_scan {
namespace avx2_impl {
// Four doubles fill one 256-bit register; kScanPad must stay a multiple.
constexpr std::size_t kLanes = 4;
#include "quantize/assign_scan.inl"
}  // namespace avx2_impl

void scan_combinations_avx2(const double* wide, std::size_t padded, const double* values, std::size_t count,
                            double* best_c) {
  avx2_impl::scan_combinations(wide, padded, values, count, best_c);
}

}  // namespace quarvel::assign_scan
