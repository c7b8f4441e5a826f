// The whole-tile-row kernels built for AVX2; chosen at run time when the CPU has it. D2
// matrices run the register-decoding kernel, the other codecs the shared lane kernel.
#include <immintrin.h>

#include "nn/layers/host_drav_v2_kernel.hpp"
#include "platform/cpu_features.hpp"
#include "platform/half.hpp"
#include "platform/simd_transpose.hpp"

// FMA is its own processor feature: only the many-row functions are built with it, and they
// run only where cpu_features() reports it. Exact for a trit t (see the kernel body):
// partial + t × x rounded once.
#define QV_HOST_KERNEL_MANY_ATTR __attribute__((target("fma")))
#define QV_HOST_KERNEL_FMA(partial, t, x) _mm256_fmadd_ps((t), _mm256_set1_ps(x), (partial))
#define QV_HOST_KERNEL_VEC 8
#define QV_HOST_KERNEL_NS avx2
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel::avx2 {
namespace {

struct Isa {
  static constexpr std::size_t kLanes = 8;
  // Activation rows that share each decoded code register (as many as the registers hold).
  static constexpr std::size_t kRows = 2;
  using V = __m256;
  using VI = __m256i;
  static V zero() { return _mm256_setzero_ps(); }
  static V load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, V v) { _mm256_store_ps(p, v); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  template <int S>
  static VI shift(VI v) {
    return _mm256_srli_epi32(v, S);
  }
  // Four floats in each 128-bit half; the permutation reads two index bits per lane.
  static V load_terms(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
  static V lookup_in_lane(VI index, V table) { return _mm256_permutevar_ps(table, index); }
  // The whole-register permutation reads three index bits; the wide term vectors repeat
  // every four lanes.
  static V lookup(VI index, V table) { return _mm256_permutevar8x32_ps(table, index); }
  // Three index bits: not enough for two codes.
  static constexpr bool kPairedLookup = false;
  // Each lane's plane scales, packed two or four halves to a word (lowest address in the low
  // bits), into one register per scale group.
  template <class Word>
  static void widen_scales(const Word* packed, V* out) {
    constexpr int kGroups = sizeof(Word) / 2;
    alignas(32) float f[kGroups][8];
    for (int l = 0; l < 8; ++l) {
      for (int u = 0; u < kGroups; ++u) f[u][l] = f16_bits_to_f32(static_cast<std::uint16_t>(packed[l] >> (16 * u)));
    }
    for (int u = 0; u < kGroups; ++u) out[u] = _mm256_load_ps(f[u]);
  }
  // Halves to floats in software: AVX2 does not imply the F16C conversions.
  template <std::size_t N>
  static void widen_halves(const std::uint16_t* halves, float* out) {
    TablePlanes::widen<N>(halves, out);
  }
  static void transpose_planes(const std::uint8_t* const src[8], VI* out) {
    __m256i lo[8], hi[8];
    for (int l = 0; l < 8; ++l) {
      lo[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[l]));
      hi[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[l] + 32));
    }
    simd::transpose8_epi32(lo);
    simd::transpose8_epi32(hi);
    for (int q = 0; q < 8; ++q) {
      out[q] = lo[q];
      out[8 + q] = hi[q];
    }
  }
};

}  // namespace
}  // namespace quarvel::host_kernel::avx2

#include "nn/layers/host_drav_v2_d2.inc"

namespace quarvel::host_kernel {
// Many rows: 16 lanes (two registers) and six activation rows, twelve partial sums in flight.
bool run_whole_tile_rows_avx2(const WholeTileJob& job) {
  if (job.n >= kManyRowsFrom && cpu_features().fma) return avx2::run_many_rows<avx2::D2Planes, 16, 6>(job);
  return job.codec == DravV2Codec::D2 ? avx2::run_d2_rows(job) : avx2::run_lane_rows(job);
}
}  // namespace quarvel::host_kernel
