// The exact assignment's combination scan, with a portable variant and a vector variant
// (AVX2 on x86-64, Advanced SIMD on AArch64) chosen at run time; all give the same bits.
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

// Each variant by name, for tests that compare them; avx2_scan() and neon_scan() are null
// where the build or the CPU lacks the instruction set, vector_scan() where both are.
ScanFn portable_scan();
ScanFn avx2_scan();
ScanFn neon_scan();
ScanFn vector_scan();

}  // namespace quarvel::assign_scan
