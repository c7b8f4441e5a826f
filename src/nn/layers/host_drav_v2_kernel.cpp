// The portable copy of the whole-tile-row kernel and the run-time choice of a vector copy.
#include "nn/layers/host_drav_v2_kernel.hpp"

#include <atomic>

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

std::vector<NamedWholeTileFn> available_whole_tile_rows() {
  std::vector<NamedWholeTileFn> out{{"portable", &run_whole_tile_rows_portable}};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().avx2) out.push_back({"avx2", &run_whole_tile_rows_avx2});
  if (cpu_features().avx512) out.push_back({"avx512", &run_whole_tile_rows_avx512});
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().neon) out.push_back({"neon", &run_whole_tile_rows_neon});
#endif
  return out;
}

namespace {
// The copy a ScopedWholeTileRows forces; null while none lives.
std::atomic<WholeTileFn> g_forced{nullptr};
}  // namespace

ScopedWholeTileRows::ScopedWholeTileRows(WholeTileFn fn) : previous_(g_forced.load(std::memory_order_acquire)) {
  g_forced.store(fn, std::memory_order_release);
}

ScopedWholeTileRows::~ScopedWholeTileRows() { g_forced.store(previous_, std::memory_order_release); }

WholeTileFn vector_whole_tile_rows() {
  if (const WholeTileFn forced = g_forced.load(std::memory_order_acquire)) return forced;
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().avx512) return &run_whole_tile_rows_avx512;
  if (cpu_features().avx2) return &run_whole_tile_rows_avx2;
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
  if (cpu_features().neon) return &run_whole_tile_rows_neon;
#endif
  return nullptr;
}

}  // namespace quarvel::host_kernel
