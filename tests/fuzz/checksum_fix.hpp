// What the targets of checksummed records share: digests of one repeated byte for their
// seeds, and the repair that puts a valid trailing 32-byte BLAKE3 derive-key checksum back
// after a mutation, so mutants reach the structure checks behind it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/identity.hpp"

namespace quarvel::fuzz {

inline Digest32 filled(std::uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}

// Inputs shorter than `minimum` are left as they are.
inline void fix_trailing_checksum(std::vector<std::uint8_t>& input, std::string_view context, std::size_t minimum) {
  if (input.size() < minimum) return;
  const auto body = std::span<const std::uint8_t>(input).first(input.size() - 32);
  const Digest32 sum = domain_hash(context, body);
  std::ranges::copy(sum, input.end() - 32);
}

}  // namespace quarvel::fuzz
