// The whole-tile-row kernel built for Advanced SIMD on AArch64, four floats a register;
// chosen at run time by active_whole_tile_rows().
#include <arm_neon.h>

#include "nn/layers/host_drav_v2_kernel.hpp"

// Exact for a trit t (see the kernel body): partial + t × x rounded once.
#define QV_HOST_KERNEL_FMA(partial, t, x) vfmaq_f32((partial), (t), vdupq_n_f32(x))
#define QV_HOST_KERNEL_VEC 4
#define QV_HOST_KERNEL_NS neon
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel {
// Sixteen lanes and four activation rows: sixteen partial sums, four trit registers and
// the activation in the thirty-two registers.
bool run_whole_tile_rows_neon(const WholeTileJob& job) {
  return job.n >= kManyRowsFrom ? neon::run_many_rows<neon::TablePlanes, 16, 4>(job) : neon::run_lane_rows(job);
}
}  // namespace quarvel::host_kernel
