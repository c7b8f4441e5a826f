// Four chunks (or parents) at once in SSE4.1 registers, one 32-bit word of each input per
// lane. Compiled with the instruction set enabled for these functions only; the caller
// checks the processor before choosing this path.
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

#include <immintrin.h>

#include "platform/blake3_kernels.hpp"

namespace quarvel::blake3_detail {
namespace {

using V = __m128i;

inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline V xor_(V a, V b) { return _mm_xor_si128(a, b); }
inline V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
inline V rot16(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)); }
inline V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline V rot8(V x) { return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)); }
inline V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

inline void g(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Rows a..d become columns: out[j] holds word j of a, b, c and d.
inline void transpose(V& a, V& b, V& c, V& d) {
  const V ab01 = _mm_unpacklo_epi32(a, b), ab23 = _mm_unpackhi_epi32(a, b);
  const V cd01 = _mm_unpacklo_epi32(c, d), cd23 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab01, cd01);
  b = _mm_unpackhi_epi64(ab01, cd01);
  c = _mm_unpacklo_epi64(ab23, cd23);
  d = _mm_unpackhi_epi64(ab23, cd23);
}

inline V loadu(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }

}  // namespace

void hash4_sse41(const LaneJob& job) {
  const std::uint8_t* in[4];
  for (int l = 0; l < 4; ++l) in[l] = lane_input(job, l);
  std::uint32_t lo[4], hi[4];
  for (int l = 0; l < 4; ++l) {
    const std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(l) : 0);
    lo[l] = static_cast<std::uint32_t>(c);
    hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  const V counter_lo = _mm_loadu_si128(reinterpret_cast<const V*>(lo));
  const V counter_hi = _mm_loadu_si128(reinterpret_cast<const V*>(hi));
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(job.key[i]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    // The same block of the inputs the next call takes: large inputs stream from memory
    // faster with this hint than with the hardware prefetcher alone. The address may lie past
    // the input: a prefetch never faults, and it is formed as an integer, not a pointer.
    for (int l = 0; l < 4; ++l)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in[l]) + 64 * b + 4 * job.stride),
                   _MM_HINT_T0);
    V m[16];
    for (int q = 0; q < 4; ++q) {
      for (int l = 0; l < 4; ++l) m[4 * q + l] = loadu(in[l] + 64 * b + 16 * q);
      transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    V v[16] = {h[0],       h[1],       h[2],     h[3],       h[4],       h[5],       h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), counter_lo, counter_hi,
               set1(b + 1 == job.blocks ? job.last_block_len : 64), set1(flags)};
    seven_rounds<g>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  transpose(h[0], h[1], h[2], h[3]);
  transpose(h[4], h[5], h[6], h[7]);
  for (int l = 0; l < 4; ++l) {
    _mm_storeu_si128(reinterpret_cast<V*>(job.out + 32 * l), h[l]);
    _mm_storeu_si128(reinterpret_cast<V*>(job.out + 32 * l + 16), h[4 + l]);
  }
}

}  // namespace quarvel::blake3_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
