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

// One round with its message order fixed at compile time, so every word stays a register.
template <int R>
inline void round(V* v, const V* m_mem) {
  // The message words come from memory at each use: with them out of the registers, the
  // sixteen state words and the temporaries fit without spills.
  const auto m = [m_mem](int i) {
    V x;
    __asm__("vmovdqa64 %1, %0" : "=v"(x) : "m"(m_mem[i]));
    return x;
  };
  constexpr auto& s = kSchedule[R];
  g(v, 0, 4, 8, 12, m(s[0]), m(s[1]));
  g(v, 1, 5, 9, 13, m(s[2]), m(s[3]));
  g(v, 2, 6, 10, 14, m(s[4]), m(s[5]));
  g(v, 3, 7, 11, 15, m(s[6]), m(s[7]));
  g(v, 0, 5, 10, 15, m(s[8]), m(s[9]));
  g(v, 1, 6, 11, 12, m(s[10]), m(s[11]));
  g(v, 2, 7, 8, 13, m(s[12]), m(s[13]));
  g(v, 3, 4, 9, 14, m(s[14]), m(s[15]));
}

}  // namespace

void hash16_avx512(const LaneJob& job) {
  const std::uint8_t* in[16];
  for (int l = 0; l < 16; ++l) in[l] = lane_input(job, l);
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
    alignas(64) V m[16];
    for (int l = 0; l < 16; ++l) m[l] = _mm512_loadu_si512(in[l] + 64 * b);
    simd::transpose16_epi32(m);
    V v[16] = {h[0],         h[1],         h[2],         h[3],         h[4],       h[5],       h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), counter_lo, counter_hi, set1(64), set1(flags)};
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // Words to lanes, eight lanes at a time: afterwards r[l] holds the eight words of lane l.
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[i] + 8 * half));
    simd::transpose8_epi32(r);
    for (int l = 0; l < 8; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.out + 32 * (8 * half + l)), r[l]);
  }
}

}  // namespace quarvel::blake3_detail
