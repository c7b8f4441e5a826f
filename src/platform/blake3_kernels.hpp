// Internal to the BLAKE3 implementation: constants, the portable compression function and
// the many-lane kernels of each SIMD path. Nothing outside blake3*.cpp and its tests uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/blake3.hpp"
#include "platform/endian.hpp"

namespace quarvel::blake3_detail {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

// Message word order of each of the seven rounds: round 0 takes the words in order, every
// later round applies the fixed permutation once more.
inline constexpr auto kSchedule = [] {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

// The seven rounds over one state: each applies G to the four columns, then to the four
// diagonals, with the message words in the round's schedule order. G is the caller's, over
// whatever lane type it works in (one word, or one word of many inputs).
template <auto G, class V>
[[gnu::always_inline]] inline void seven_rounds(V (&v)[16], const V (&m)[16]) {
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    G(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    G(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    G(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    G(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    G(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    G(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    G(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    G(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

// The full 16-word output of one compression.
void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]);

// Compresses `lanes` independent inputs of `blocks` 64-byte blocks each; input l starts at
// base + l * stride (or at lanes[l]). Input l uses the counter `counter + l` when
// `increment_counter`, else `counter`; the first block adds `flags_start` and the last
// `flags_end` to `flags`. Every block but the last counts 64 bytes, the last
// `last_block_len` (1 to 64; the bytes after them zero, as the hash pads a short block).
// Writes each input's 32-byte chaining value at out + 32 * l.
struct LaneJob {
  const std::uint8_t* base;
  std::size_t stride;
  std::size_t blocks;
  const std::uint32_t* key;
  std::uint64_t counter;
  bool increment_counter;
  std::uint8_t flags;
  std::uint8_t flags_start;
  std::uint8_t flags_end;
  std::uint8_t* out;
  // When set, input l starts at lanes[l] instead (base and stride are then unused but for
  // prefetch hints): a batch may join buffered chunks to the caller's.
  const std::uint8_t* const* lanes = nullptr;
  std::uint32_t last_block_len = 64;
};

inline const std::uint8_t* lane_input(const LaneJob& job, std::size_t l) {
  return job.lanes != nullptr ? job.lanes[l] : job.base + l * job.stride;
}

using HashLanesFn = void (*)(const LaneJob& job, std::size_t lanes);

// The largest subtree subtree_cv takes (4 MiB of input).
inline constexpr std::size_t kMaxSubtreeChunks = 4096;

// The chaining value of the complete subtree of `chunks` chunks (a power of two, at most
// kMaxSubtreeChunks) at `input`, whose first chunk has the counter `counter`, through the active
// path. It reads only its own input and writes only `out`, so any number of them can run at
// once; the caller makes sure none of them holds the input's last chunk (which would make a root).
void subtree_cv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter, const std::uint32_t key[8],
                std::uint8_t flags, std::uint8_t out[32]);

void hash_lanes_portable(const LaneJob& job, std::size_t lanes);

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
// Exactly 4, 8 and 16 lanes.
void hash4_sse41(const LaneJob& job);
void hash8_avx2(const LaneJob& job);
void hash16_avx512(const LaneJob& job);
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
// Exactly 4 lanes.
void hash4_neon(const LaneJob& job);
#endif

}  // namespace quarvel::blake3_detail
