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
  // Eight halves (the low 16 bits of each dword) to floats with integer operations, exactly as
  // f16_bits_to_f32 does (AVX2 does not imply the F16C conversions, which would also quiet a
  // signalling NaN): a normal half moves its exponent and fraction into place and rebiases
  // the exponent, an infinity or NaN rebiases it once more to all ones, and a subnormal,
  // fraction × 2^-24, is the exact product of its fraction converted and that power of two.
  static V widen_low_halves(VI h) {
    const VI em = _mm256_and_si256(h, _mm256_set1_epi32(0x7fff));
    const VI sign = _mm256_slli_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x8000)), 16);
    const VI rebias = _mm256_set1_epi32(112 << 23);
    const VI normal = _mm256_add_epi32(_mm256_slli_epi32(em, 13), rebias);
    const VI special = _mm256_cmpgt_epi32(em, _mm256_set1_epi32(0x7bff));  // exponent all ones
    const VI wide = _mm256_add_epi32(normal, _mm256_and_si256(special, rebias));
    const VI tiny = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x400), em);  // exponent zero
    const V sub = _mm256_mul_ps(_mm256_cvtepi32_ps(em), _mm256_set1_ps(0x1p-24f));
    const VI bits = _mm256_blendv_epi8(wide, _mm256_castps_si256(sub), tiny);
    return _mm256_castsi256_ps(_mm256_or_si256(bits, sign));
  }
  // Each lane's plane scales, packed two (group 128) or four (group 64) halves to a word
  // (lowest address in the low bits), into one register per scale group.
  static void widen_scales(const std::uint32_t* packed, V* out) {
    const VI w = _mm256_load_si256(reinterpret_cast<const VI*>(packed));
    out[0] = widen_low_halves(w);
    out[1] = widen_low_halves(_mm256_srli_epi32(w, 16));
  }
  static void widen_scales(const std::uint64_t* packed, V* out) {
    // Low dwords (halves 0, 1) of lanes 0 .. 7 in one register, high dwords (2, 3) in another.
    const VI order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const VI a = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const VI*>(packed)), order);
    const VI b = _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const VI*>(packed + 4)), order);
    const VI lo = _mm256_permute2x128_si256(a, b, 0x20), hi = _mm256_permute2x128_si256(a, b, 0x31);
    out[0] = widen_low_halves(lo);
    out[1] = widen_low_halves(_mm256_srli_epi32(lo, 16));
    out[2] = widen_low_halves(hi);
    out[3] = widen_low_halves(_mm256_srli_epi32(hi, 16));
  }
  // Halves to floats eight at a time through widen_low_halves; N is a multiple of 8.
  template <std::size_t N>
  static void widen_halves(const std::uint16_t* halves, float* out) {
    static_assert(N % 8 == 0);
    for (std::size_t i = 0; i < N; i += 8) {
      const VI h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + i)));
      _mm256_storeu_ps(out + i, widen_low_halves(h));
    }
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
