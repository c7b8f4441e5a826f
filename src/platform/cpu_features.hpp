// What the running processor can execute, detected once, on first use, and read by every
// kernel that picks a vector path at run time. Each field says only that the processor
// (and, for the wide registers, the operating system) supports the instructions; whether a
// vector path exists at all is the build's business (QUARVEL_PORTABLE_KERNELS drops them).
#pragma once

namespace quarvel {

struct CpuFeatures {
  bool sse41 = false;  // x86-64 SSE4.1
  bool avx2 = false;   // x86-64 AVX2, its 256-bit registers saved by the operating system
  bool f16c = false;   // x86-64 half-precision conversions
  bool fma = false;    // x86-64 FMA3, the fused multiply-adds on the AVX registers
  // x86-64 AVX-512 F, BW, VL and DQ together, the 512-bit and mask registers saved by the
  // operating system: what every *_avx512 kernel may use.
  bool avx512 = false;
  bool avx512vnni = false;  // the 8-bit dot products on top of those
  bool neon = false;   // AArch64 Advanced SIMD
};

// The same object for the life of the process; the first call detects, loading the library
// runs no code.
const CpuFeatures& cpu_features();

}  // namespace quarvel
