#include "quantize/curvature_kernels.hpp"

#include <type_traits>

#include <atomic>
#include <cstring>

#include "platform/cpu_features.hpp"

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

constexpr Kernels kPortable{"portable", &portable_impl::run, &portable_impl::add};

struct Available {
  const Kernels* list[4] = {};
  std::size_t count = 0;
};

Available detect_available() {
  Available a;
  a.list[a.count++] = &kPortable;
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().avx2 && cpu_features().fma) a.list[a.count++] = &avx2_kernels();
  if (cpu_features().avx512) a.list[a.count++] = &avx512_kernels();
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().neon) a.list[a.count++] = &neon_kernels();
#endif
  return a;
}

const Available& available() {
  static const Available a = detect_available();
  return a;
}

// The variant in use; null until the first call picks the widest. Constant initialised, so
// loading the library runs no code.
std::atomic<const Kernels*> g_active{nullptr};

}  // namespace

const Kernels& portable_kernels() { return kPortable; }

std::span<const Kernels* const> available_kernels() {
  const Available& a = available();
  return {a.list, a.count};
}

const Kernels& active_kernels() {
  const Kernels* k = g_active.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = available_kernels().back();
    g_active.store(k, std::memory_order_release);
  }
  return *k;
}

ScopedKernels::ScopedKernels(const Kernels& kernels) : previous_(&active_kernels()) {
  g_active.store(&kernels, std::memory_order_release);
}

ScopedKernels::~ScopedKernels() { g_active.store(previous_, std::memory_order_release); }

}  // namespace quarvel::curvature_kernels
