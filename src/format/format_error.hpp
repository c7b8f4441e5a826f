// The error of the packed-row codecs. The safetensors and GGUF readers extend it with their
// container variants, which carry the reader's own message.
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

struct [[nodiscard]] FormatError {
  enum class Kind : std::uint8_t {
    TritCount,
    BlockLength,
    DecodedOutOfRange,
    ReservedI2sCode,
    GgufContainer,
    SafeTensorsContainer,
  };
  Kind kind;
  std::uint64_t expected = 0;  // TritCount, BlockLength
  std::uint64_t got = 0;       // TritCount, BlockLength
  std::int32_t value = 0;      // DecodedOutOfRange
  std::uint8_t code = 0;       // ReservedI2sCode
  std::string container;       // GgufContainer, SafeTensorsContainer: the reader's message

  static FormatError trit_count(std::uint64_t expected, std::uint64_t got) {
    return {Kind::TritCount, expected, got, 0, 0, {}};
  }
  static FormatError block_length(std::uint64_t expected, std::uint64_t got) {
    return {Kind::BlockLength, expected, got, 0, 0, {}};
  }
  static FormatError decoded_out_of_range(std::int32_t value) { return {Kind::DecodedOutOfRange, 0, 0, value, 0, {}}; }
  static FormatError reserved_i2s_code(std::uint8_t code) { return {Kind::ReservedI2sCode, 0, 0, 0, code, {}}; }
  static FormatError gguf_container(std::string message) {
    return {Kind::GgufContainer, 0, 0, 0, 0, std::move(message)};
  }
  static FormatError safetensors_container(std::string message) {
    return {Kind::SafeTensorsContainer, 0, 0, 0, 0, std::move(message)};
  }

  std::string message() const;
  // Exactly the message.
  std::string to_string() const { return message(); }
  friend bool operator==(const FormatError&, const FormatError&) = default;
};

}  // namespace quarvel
