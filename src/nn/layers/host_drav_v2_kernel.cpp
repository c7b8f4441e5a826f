// The portable copy of the whole-tile-row kernel and the run-time choice of a vector copy.
#include "nn/layers/host_drav_v2_kernel.hpp"

#include "platform/cpu_features.hpp"

#define QV_HOST_KERNEL_VEC 4
#define QV_HOST_KERNEL_NS portable
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel {

// Eight lanes and four activation rows: sixteen registers hold the partial sums, the trits
// and the activation of the baseline x86-64 instruction set.
bool run_whole_tile_rows_portable(const WholeTileJob& job) {
  return job.n >= kManyRowsFrom ? portable::run_many_rows<portable::TablePlanes, 8, 4>(job)
                                : portable::run_lane_rows(job);
}

namespace {
constexpr NamedWholeTileFn kPortable{"portable", &run_whole_tile_rows_portable};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr NamedWholeTileFn kAvx2{"avx2", &run_whole_tile_rows_avx2};
constexpr NamedWholeTileFn kAvx512{"avx512", &run_whole_tile_rows_avx512};
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr NamedWholeTileFn kNeon{"neon", &run_whole_tile_rows_neon};
#endif
}  // namespace

KernelList<NamedWholeTileFn> detect_whole_tile_rows() {
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
    {{&CpuFeatures::avx512}, &variant_constant<kAvx512>},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

}  // namespace quarvel::host_kernel
