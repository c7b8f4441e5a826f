// Four inputs at once in 128-bit vectors written with the compiler's generic vector types,
// so the same source becomes Advanced SIMD code on AArch64 and can be checked against the
// portable path on any host. Internal to the BLAKE3 implementation and its tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/blake3_kernels.hpp"

namespace quarvel::blake3_detail::lanes4 {

typedef std::uint32_t V __attribute__((vector_size(16)));

inline V set1(std::uint32_t x) { return V{x, x, x, x}; }
inline V rotr(V x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(V* v, int a, int b, int c, int d, V mx, V my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

inline V load_le(const std::uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  V v;
  std::memcpy(&v, p, sizeof v);  // one vector load: the words are already in host order
  return v;
#else
  return V{quarvel::load_le<std::uint32_t>(p), quarvel::load_le<std::uint32_t>(p + 4),
           quarvel::load_le<std::uint32_t>(p + 8), quarvel::load_le<std::uint32_t>(p + 12)};
#endif
}

inline void store_le(std::uint8_t* p, V v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, sizeof v);
#else
  for (int i = 0; i < 4; ++i) quarvel::store_le<std::uint32_t>(p + 4 * i, v[i]);
#endif
}

// Rows a..d become columns: afterwards a holds word 0 of every row, b word 1, ...
inline void transpose(V& a, V& b, V& c, V& d) {
  const V ab01 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const V ab23 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const V cd01 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const V cd23 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab01, cd01, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab01, cd01, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab23, cd23, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab23, cd23, 2, 3, 6, 7);
}

inline void hash4(const LaneJob& job) {
  const std::uint8_t* in[4];
  for (int l = 0; l < 4; ++l) in[l] = lane_input(job, l);
  V counter_lo{}, counter_hi{};
  for (int l = 0; l < 4; ++l) {
    const std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(l) : 0);
    counter_lo[l] = static_cast<std::uint32_t>(c);
    counter_hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(job.key[i]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    V m[16];
    for (int q = 0; q < 4; ++q) {
      for (int l = 0; l < 4; ++l) m[4 * q + l] = load_le(in[l] + 64 * b + 16 * q);
      transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    V v[16] = {h[0],         h[1],         h[2],         h[3],         h[4],       h[5],       h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), counter_lo, counter_hi,
               set1(b + 1 == job.blocks ? job.last_block_len : 64), set1(flags)};
    seven_rounds<g>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
  }
  transpose(h[0], h[1], h[2], h[3]);
  transpose(h[4], h[5], h[6], h[7]);
  for (int l = 0; l < 4; ++l) {
    store_le(job.out + 32 * l, h[l]);
    store_le(job.out + 32 * l + 16, h[4 + l]);
  }
}

}  // namespace quarvel::blake3_detail::lanes4
