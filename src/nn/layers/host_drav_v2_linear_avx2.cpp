// The whole-tile-row kernel built for AVX2; chosen at run time when the CPU has it.
#include "nn/layers/host_drav_v2_kernel.hpp"

#define QV_HOST_KERNEL_VEC 8
#define QV_HOST_KERNEL_NS avx2
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel {
bool run_whole_tile_rows_avx2(const WholeTileJob& job) { return avx2::run_whole_tile_rows(job); }
}  // namespace quarvel::host_kernel
