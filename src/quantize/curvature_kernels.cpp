#include "quantize/curvature_kernels.hpp"

#include <cstring>
#include <type_traits>

#include "platform/cpu_features.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::curvature_kernels {
namespace portable_impl {

// Two lanes in the compiler's generic vectors: SSE2 on x86-64, Advanced SIMD on AArch64.
struct Vec {
  typedef double V __attribute__((vector_size(16)));
  static constexpr std::size_t kLanes = 2;
  static V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
  static V set1(double x) { return V{x, x}; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  // Only for exact products: one rounding, as a fused multiply-add would give.
  static V fma(V a, V b, V c) { return a * b + c; }
  static bool any_nan(V v) { return v[0] != v[0] || v[1] != v[1]; }
};
// Tiles of 2 × 4 entries, the fastest shape measured on sixteen registers.
constexpr std::size_t kTileRows = 2;
constexpr std::size_t kTileVectors = 2;
constexpr std::size_t kWeightedTileVectors = 2;
constexpr int kRegisterLevel = 3;
#include "quantize/curvature_kernels.inl"

}  // namespace portable_impl

namespace {

constexpr Kernels kPortable{"portable", &portable_impl::run, &portable_impl::add, &portable_impl::prepare};

}  // namespace

KernelList<Kernels> detect_kernels() {
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2, &CpuFeatures::fma}, &avx2_kernels},
    {{&CpuFeatures::avx512}, &avx512_kernels},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &neon_kernels},
#endif
  });
}

const Kernels& portable_kernels() { return kPortable; }

std::span<const Kernels* const> available_kernels() { return Family::available(); }

const Kernels& active_kernels() { return Family::active(); }

}  // namespace quarvel::curvature_kernels
