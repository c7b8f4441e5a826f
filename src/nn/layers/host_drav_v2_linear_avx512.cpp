// The whole-tile-row kernels built for AVX-512 (F, BW, VL, DQ); chosen at run time when the
// CPU has them. D2 matrices run the register-decoding kernel, the other codecs the shared
// lane kernel sixteen floats a register.
#include <immintrin.h>

#include "nn/layers/host_drav_v2_kernel.hpp"
#include "platform/simd_transpose.hpp"

// Exact for a trit t (see the kernel body): partial + t × x rounded once.
#define QV_HOST_KERNEL_FMA(partial, t, x) _mm512_fmadd_ps((t), _mm512_set1_ps(x), (partial))
#define QV_HOST_KERNEL_VEC 16
#define QV_HOST_KERNEL_NS avx512
#include "nn/layers/host_drav_v2_kernel.inc"

namespace quarvel::host_kernel::avx512 {
namespace {

struct Isa {
  static constexpr std::size_t kLanes = 16;
  // Activation rows that share each decoded code register (as many as the registers hold).
  static constexpr std::size_t kRows = 4;
  using V = __m512;
  using VI = __m512i;
  static V zero() { return _mm512_setzero_ps(); }
  static V load(const float* p) { return _mm512_load_ps(p); }
  static void store(float* p, V v) { _mm512_store_ps(p, v); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  template <int S>
  static VI shift(VI v) {
    return _mm512_srli_epi32(v, S);
  }
  // Four floats in each 128-bit quarter; the permutation reads two index bits per lane.
  static V load_terms(const float* p) { return _mm512_broadcast_f32x4(_mm_load_ps(p)); }
  static V lookup_in_lane(VI index, V table) { return _mm512_permutevar_ps(table, index); }
  static V lookup(VI index, V table) { return _mm512_permutexvar_ps(index, table); }
  // The permutation reads four index bits, two codes' worth.
  static constexpr bool kPairedLookup = true;
  // Each lane's plane scales, packed two (group 128) or four (group 64) halves to a word,
  // into one register per scale group. Exact: every half-precision value is a
  // single-precision one.
  static void widen_scales(const std::uint32_t* packed, V* out) {
    const __m512i w = _mm512_load_si512(packed);
    out[0] = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(w));
    out[1] = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(w, 16)));
  }
  static void widen_scales(const std::uint64_t* packed, V* out) {
    const __m512i lo = _mm512_load_si512(packed), hi = _mm512_load_si512(packed + 8);
    for (int u = 0; u < 4; ++u) {
      const __m128i a = _mm512_cvtepi64_epi16(_mm512_srli_epi64(lo, 16 * u));
      const __m128i b = _mm512_cvtepi64_epi16(_mm512_srli_epi64(hi, 16 * u));
      out[u] = _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1));
    }
  }
  // Halves to floats sixteen at a time; N is a multiple of 16.
  template <std::size_t N>
  static void widen_halves(const std::uint16_t* halves, float* out) {
    for (std::size_t i = 0; i < N; i += 16) {
      _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(halves + i))));
    }
  }
  static void transpose_planes(const std::uint8_t* const src[16], VI* out) {
    for (int l = 0; l < 16; ++l) out[l] = _mm512_loadu_si512(src[l]);
    simd::transpose16_epi32(out);
  }
};

}  // namespace
}  // namespace quarvel::host_kernel::avx512

#include "nn/layers/host_drav_v2_d2.inc"

namespace quarvel::host_kernel {
// Many rows: 32 lanes (two registers) and six activation rows, twelve partial sums in
// flight; from 32 activation rows on, 64 lanes (four registers, twenty-four sums), which
// halves the passes over the activations, worth more then than keeping a decoded tile in
// the first-level cache.
bool run_whole_tile_rows_avx512(const WholeTileJob& job) {
  if (job.n >= 32) return avx512::run_many_rows<avx512::D2Planes, 64, 6>(job);
  if (job.n >= kManyRowsFrom) return avx512::run_many_rows<avx512::D2Planes, 32, 6>(job);
  return job.codec == DravV2Codec::D2 ? avx512::run_d2_rows(job) : avx512::run_lane_rows(job);
}
}  // namespace quarvel::host_kernel
