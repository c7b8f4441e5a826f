// The training kernels' loops compiled for AVX2 (without FMA: products and sums stay
// separately rounded). Chosen at run time by kernels::Family.
#include "train/kernels.hpp"

namespace quarvel::train::kernels {
namespace avx2_impl {
#include "train/kernels.inl"
constexpr Table kTable{"avx2", quantize_rows, lsq_rows, conv_panels, matmul_vjp};
}  // namespace avx2_impl

const Table& avx2_table() { return avx2_impl::kTable; }

}  // namespace quarvel::train::kernels
