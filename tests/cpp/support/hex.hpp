// Bytes as lowercase hex digits and back, for comparing with what Python, b3sum and the
// written-out vectors of a test show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace quarvel::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

// The bytes of a run of hex digit pairs; spaces only group the digits for the reader.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits += c;
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace quarvel::testing
