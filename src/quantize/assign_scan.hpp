// The exact assignment's combination scan, with a portable variant and a vector variant
// (AVX2 on x86-64, Advanced SIMD on AArch64) chosen at run time; all give the same bits.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/kernel_choice.hpp"

namespace quarvel::assign_scan {

// Weights per block of the scan; blocks are padded to a multiple of every variant's lanes.
inline constexpr std::size_t kScanBlock = 256;
inline constexpr std::size_t kScanPad = 4;

using ScanFn = void (*)(const double* wide, std::size_t padded, const double* values, std::size_t count,
                        double* best_c);

// One variant and its name ("portable", "avx2", "neon").
struct ScanKernel {
  std::string_view name;
  ScanFn scan;
};

// The variants this build and processor run, portable first, widest last. The widest is the
// one in use, unless a test forces another through ScopedKernelChoice<Family>.
KernelList<ScanKernel> detect_scans();
using Family = KernelFamily<ScanKernel, &detect_scans>;

// The variant in use.
inline ScanFn best_scan() { return Family::active().scan; }

// Each variant, for tests that compare them: vector_scan() is null where the build or the
// CPU has none.
ScanFn portable_scan();
ScanFn vector_scan();

}  // namespace quarvel::assign_scan
