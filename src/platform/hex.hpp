// Hexadecimal digits read back: the one home of the digit test and the two-digits-a-byte
// parse that digests and record names are written in (`hex_lower` in platform/text.hpp
// writes them). Each caller turns a refusal into its own error, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarvel {

// Which letters a digit may be: what this program writes (lowercase), or either case where a
// text from outside is accepted in both.
enum class HexLetters : std::uint8_t { Lower, EitherCase };

// The value of one digit, or nothing for any other character.
constexpr std::optional<std::uint8_t> hex_digit_value(char c, HexLetters letters) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (letters == HexLetters::EitherCase && c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Whether every character of `text` is a digit (an empty text is).
constexpr bool is_hex_text(std::string_view text, HexLetters letters) {
  for (const char c : text) {
    if (!hex_digit_value(c, letters)) return false;
  }
  return true;
}

// Exactly 2 × out.size() digits, high digit first, into `out`; false for any other text (the
// contents of `out` are then unspecified).
constexpr bool parse_hex_bytes(std::string_view text, std::span<std::uint8_t> out, HexLetters letters) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto high = hex_digit_value(text[2 * i], letters);
    const auto low = hex_digit_value(text[2 * i + 1], letters);
    if (!high || !low) return false;
    out[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return true;
}

}  // namespace quarvel
