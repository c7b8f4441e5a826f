// Sixteen chunks (or parents) at once in AVX-512 registers, one 32-bit word of each input per
// lane. This file is compiled with AVX-512 F, BW, VL and DQ; the caller checks the processor.
#include <immintrin.h>

#include "platform/blake3_kernels.hpp"
#include "platform/simd_transpose.hpp"

namespace quarvel::blake3_detail {
namespace {

using V = __m512i;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
inline V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

inline void g(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), my);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

}  // namespace

void hash16_avx512(const LaneJob& job) {
  const std::uint8_t* in[16];
  for (int l = 0; l < 16; ++l) in[l] = job.base + l * job.stride;
  alignas(64) std::uint32_t lo[16], hi[16];
  for (int l = 0; l < 16; ++l) {
    const std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(l) : 0);
    lo[l] = static_cast<std::uint32_t>(c);
    hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm512_load_si512(lo);
  const V counter_hi = _mm512_load_si512(hi);
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(job.key[i]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    // The same block of the inputs the next call takes (see the AVX2 kernel); formed as an
    // integer, since the address may lie past the input.
    for (int l = 0; l < 16; ++l)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in[l]) + 64 * b + 16 * job.stride),
                   _MM_HINT_T0);
    V m[16];
    for (int l = 0; l < 16; ++l) m[l] = _mm512_loadu_si512(in[l] + 64 * b);
    simd::transpose16_epi32(m);
    V v[16] = {h[0],         h[1],         h[2],         h[3],         h[4],       h[5],       h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), counter_lo, counter_hi, set1(64), set1(flags)};
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // Words to lanes: out lane l gets its eight words, the upper half of the 16 × 16 transpose
  // being zero padding.
  V r[16];
  for (int i = 0; i < 8; ++i) r[i] = h[i];
  for (int i = 8; i < 16; ++i) r[i] = _mm512_setzero_si512();
  simd::transpose16_epi32(r);
  for (int l = 0; l < 16; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.out + 32 * l), _mm512_castsi512_si256(r[l]));
  }
}

}  // namespace quarvel::blake3_detail
