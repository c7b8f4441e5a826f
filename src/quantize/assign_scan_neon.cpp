// The combination scan for Advanced SIMD, built on AArch64 only. Four lanes span two
// registers of two doubles, so each step runs two independent compare-and-select chains
// where the portable build's two lanes run one.
#include <cstdint>
#include <cstring>
#include <limits>

#include "quantize/assign_scan.hpp"

namespace quarvel::assign_scan {
namespace neon_impl {
constexpr std::size_t kLanes = 4;
#include "quantize/assign_scan.inl"
}  // namespace neon_impl

void scan_combinations_neon(const double* wide, std::size_t padded, const double* values, std::size_t count,
                            double* best_c) {
  neon_impl::scan_combinations(wide, padded, values, count, best_c);
}

}  // namespace quarvel::assign_scan
