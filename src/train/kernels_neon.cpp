// The training kernels' loops compiled for Advanced SIMD, built on AArch64 only (where every
// core has it). Products and sums stay separately rounded: no fused multiply-add is formed.
// Chosen at run time by kernels::Family.
#include "train/kernels.hpp"

namespace quarvel::train::kernels {
namespace neon_impl {
#include "train/kernels.inl"
constexpr Table kTable{"neon", quantize_rows, lsq_rows, conv_panels, matmul_vjp};
}  // namespace neon_impl

const Table& neon_table() { return neon_impl::kTable; }

}  // namespace quarvel::train::kernels
