/*
 * Builds the portable kernel table, lists it with the vector table the target architecture offers,
 * and picks between them per call according to whether the inputs hold a NaN.
 */
#include "train/kernels.hpp"

#include "platform/cpu_features.hpp"

namespace quarvel::train::kernels {
namespace portable_impl {
#include "train/kernels.inl"
// The initializers are positional and must follow the field order of Table; quantize_rows and
// lsq_rows share a signature, so swapping them would still compile.
constexpr Table kTable{"portable", quantize_rows, lsq_rows, conv_panels, matmul_vjp};
}  // namespace portable_impl

const Table& portable() { return portable_impl::kTable; }

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
const Table& avx2_table();  // kernels_avx2.cpp
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
const Table& neon_table();  // kernels_neon.cpp
#endif

KernelList<Table> detect_tables() {
  // Keep entries ordered from narrowest to widest, as the last runnable one becomes the default.
  return runnable_variants(portable(), {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &avx2_table},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &neon_table},
#endif
  });
}

const Table* vector() { return Family::widest_vector(); }

const Table& for_inputs(bool any_nan_input) { return any_nan_input ? portable() : best(); }

bool any_nan(const float* values, std::size_t n) {
  bool found = false;
  // Only a NaN differs from itself, so this test relies on IEEE comparisons being kept by the
  // compiler flags.
  for (std::size_t i = 0; i < n; ++i) found |= values[i] != values[i];
  return found;
}

}  // namespace quarvel::train::kernels
