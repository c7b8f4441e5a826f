// The whole-tile-row kernel built for Advanced SIMD on AArch64, four floats a register;
// chosen at run time by vector_whole_tile_rows().
#include "nn/layers/host_drav_v2_kernel.hpp"

#define QV_HOST_KERNEL_VEC 4
#define QV_HOST_KERNEL_NS neon
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel {
bool run_whole_tile_rows_neon(const WholeTileJob& job) { return neon::run_whole_tile_rows(job); }
}  // namespace quarvel::host_kernel
