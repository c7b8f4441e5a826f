// The mutations both drivers share: bit and byte edits, edits of integer fields (lengths,
// counts, offsets), truncations and extensions, chunk moves, splices with other corpus
// entries, dictionary tokens and the operands of comparisons the reader made.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "target.hpp"

namespace quarvel::fuzz {

// xoshiro256** seeded through splitmix64: the same seed gives the same run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  // Uniform in [0, n) for n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::uint64_t s_[4];
};

// A comparison the reader made while it ran an input: both operands and their width.
struct Comparison {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint8_t width = 0;  // 1, 2, 4 or 8 bytes
};

struct MutationSources {
  std::span<const Bytes> corpus;
  std::span<const std::string_view> dictionary;
  std::span<const Comparison> comparisons;
};

// One to four stacked mutations; the result stays within max_len bytes.
void mutate(Bytes& input, std::size_t max_len, Rng& rng, const MutationSources& sources);

}  // namespace quarvel::fuzz
