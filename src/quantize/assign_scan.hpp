// The exact assignment's combination scan, with a portable variant and, on x86-64, an AVX2
// variant chosen at run time; both give the same bits.
#pragma once

#include <cstddef>

namespace quarvel::assign_scan {

// Weights per block of the scan; blocks are padded to a multiple of every variant's lanes.
inline constexpr std::size_t kScanBlock = 256;
inline constexpr std::size_t kScanPad = 4;

using ScanFn = void (*)(const double* wide, std::size_t padded, const double* values, std::size_t count,
                        double* best_c);

// The fastest variant this CPU runs.
ScanFn best_scan();

// Each variant by name, for tests that compare them; avx2_scan() is null where the build
// or the CPU has no AVX2.
ScanFn portable_scan();
ScanFn avx2_scan();

}  // namespace quarvel::assign_scan
