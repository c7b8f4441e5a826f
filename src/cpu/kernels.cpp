/*
 * Provides the scalar reference loops, collects them with the portable table and dot kernels into
 * one kernel set, and builds the list of sets this CPU can run. detect_kernels puts the portable
 * set beside each compiled-in SIMD set, tied to the CPU feature it needs. The accessors at the end
 * read the list and the current choice through Family.
 */
#include "cpu/kernels.hpp"

#include <array>
#include <cstring>

#include "platform/cpu_features.hpp"

namespace quarvel::cpu {
namespace {

void scale_trits_scalar(const Trit* w, float scale, std::size_t k, float* out) {
  for (std::size_t t = 0; t < k; ++t) out[t] = static_cast<float>(w[t]) * scale;
}

template <bool Left>
void mac_rows_scalar(float* grad, std::size_t k, const float* rows, std::size_t stride, const float* coefs,
                     std::size_t count) {
  for (std::size_t t = 0; t < k; ++t) {
    // The chain starts from grad[t]; summing the products first and adding grad[t] last would
    // round differently.
    float acc = grad[t];
    for (std::size_t r = 0; r < count; ++r) {
      acc = acc + (Left ? coefs[r] * rows[r * stride + t] : rows[r * stride + t] * coefs[r]);
    }
    grad[t] = acc;
  }
}

}  // namespace
}  // namespace quarvel::cpu

#define QV_CPU_VEC 4
#define QV_CPU_ENTRY 2
#define QV_CPU_NS portable
#include "cpu/forward_kernels.inc"

namespace quarvel::cpu {
namespace {

// An entry is 2 × 4 = 8 lanes wide, and table_offset scales with that: position 1, code 2 starts
// at (3 + 2) · 8 · 4 = 160 bytes.
constexpr Kernels kScalar{"",
                          row_panels::sums_scalar,
                          scale_trits_scalar,
                          mac_rows_scalar<false>,
                          mac_rows_scalar<true>,
                          nullptr,
                          portable::table_sums,
                          QV_CPU_ENTRY * QV_CPU_VEC,
                          portable::code_dots};

}  // namespace

KernelList<Kernels> detect_kernels() {
  // Keep the sets in order of width, since available_kernels promises the widest last.
  return runnable_variants(kScalar, {
#if !defined(QUARVEL_PORTABLE_KERNELS) && defined(__x86_64__)
    {{&CpuFeatures::avx2}, &avx2_kernels},
    {{&CpuFeatures::avx512}, &avx512_kernels},
#elif !defined(QUARVEL_PORTABLE_KERNELS) && defined(__aarch64__) && defined(__ARM_NEON)
    {{&CpuFeatures::neon}, &neon_kernels},
#endif
  });
}

bool simd_kernels_built() {
#if !defined(QUARVEL_PORTABLE_KERNELS) && (defined(__x86_64__) || (defined(__aarch64__) && defined(__ARM_NEON)))
  return true;
#else
  return false;
#endif
}

const Kernels& scalar_kernels() { return kScalar; }

std::span<const Kernels* const> available_kernels() { return Family::available(); }

const Kernels& active_kernels() { return Family::active(); }

}  // namespace quarvel::cpu
