#include "platform/cpu_features.hpp"

namespace quarvel {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__)
  // The compiler's runtime reads CPUID and, for AVX2, also checks that the operating system
  // saves the upper register halves (XGETBV), which a bare CPUID bit does not say.
  __builtin_cpu_init();
  f.sse41 = __builtin_cpu_supports("sse4.1");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.f16c = __builtin_cpu_supports("f16c");
  // Reported only where the operating system saves the AVX registers, as for AVX2.
  f.fma = __builtin_cpu_supports("fma");
  // As for AVX2, the runtime's bits already include the XGETBV check of the ZMM and mask state.
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  f.avx512vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
#elif defined(__aarch64__) && defined(__ARM_NEON)
  f.neon = true;  // Advanced SIMD is part of every AArch64 core
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace quarvel
