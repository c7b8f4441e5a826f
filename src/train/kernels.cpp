#include "train/kernels.hpp"

#include "platform/cpu_features.hpp"

namespace quarvel::train::kernels {
namespace portable_impl {
#include "train/kernels.inl"
constexpr Table kTable{"portable", quantize_rows, lsq_rows, conv_panels, matmul_vjp};
}  // namespace portable_impl

const Table& portable() { return portable_impl::kTable; }

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
const Table& avx2_table();  // kernels_avx2.cpp
const Table* avx2() { return cpu_features().avx2 ? &avx2_table() : nullptr; }
#else
const Table* avx2() { return nullptr; }
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
const Table& neon_table();  // kernels_neon.cpp
const Table* neon() { return cpu_features().neon ? &neon_table() : nullptr; }
#else
const Table* neon() { return nullptr; }
#endif

const Table* vector() { return avx2() != nullptr ? avx2() : neon(); }

const Table& best() {
  static const Table* const chosen = vector() != nullptr ? vector() : &portable();
  return *chosen;
}

const Table& for_inputs(bool any_nan_input) { return any_nan_input ? portable() : best(); }

bool any_nan(const float* values, std::size_t n) {
  bool found = false;
  for (std::size_t i = 0; i < n; ++i) found |= values[i] != values[i];
  return found;
}

}  // namespace quarvel::train::kernels
