// The three byte codecs of a ternary plane and their byte accounting. A package picks one
// codec for every plane it holds; the header stores it as its value plus one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct DravV2CodecLedger;
struct DravV2CodecError;

// D2: two bits per trit (code t + 1), four trits a byte, lowest bits first.
// B3: five trits a byte in base 3, digit j worth 3^j.
// S34: groups of four trits holding exactly one zero, five bits a group, little-endian.
class DravV2Codec {
 public:
  enum Value : std::uint8_t { D2 = 0, B3 = 1, S34 = 2 };

  constexpr DravV2Codec(Value value) : value_(value) {}  // NOLINT: used like an enum
  constexpr operator Value() const { return value_; }    // NOLINT: switch and compare

  // "D2", "B3", "S34": the names error messages print.
  constexpr std::string_view debug_name() const {
    constexpr std::array<std::string_view, 3> names{"D2", "B3", "S34"};
    return names[value_];
  }
  // The header byte: 1, 2 or 3.
  constexpr std::uint8_t tag() const { return static_cast<std::uint8_t>(value_ + 1); }
  static constexpr std::optional<DravV2Codec> from_tag(std::uint8_t tag) {
    if (tag < 1 || tag > 3) return std::nullopt;
    return DravV2Codec(static_cast<Value>(tag - 1));
  }

  // Bytes and padding of one plane of n trits; for S34 n is the physical trit count, a
  // multiple of 4.
  Result<DravV2CodecLedger, DravV2CodecError> ledger(std::uint64_t n) const;

 private:
  Value value_;
};

struct DravV2CodecLedger {
  std::uint64_t logical_trits = 0;
  std::uint64_t code_bits = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t padding_trits = 0;
  std::uint8_t terminal_padding_bits = 0;
  DravV2Codec codec = DravV2Codec::D2;
  friend bool operator==(const DravV2CodecLedger&, const DravV2CodecLedger&) = default;
};

struct [[nodiscard]] DravV2CodecError {
  enum class Kind : std::uint8_t {
    PayloadLengthOverflow,     // codec, logical trits (fields[0])
    WrongPayloadLength,        // codec, expected bytes (fields[0]), got bytes (fields[1])
    InvalidD2Code,             // code, physical trit slot (fields[0])
    InvalidB3Code,             // code = byte value, byte index (fields[0])
    NoncanonicalPadding,       // code, codec, physical trit slot (fields[0])
    S34Length,                 // trits (fields[0])
    S34Group,                  // group index (fields[0]), zero count (fields[1])
    NoncanonicalTerminalBits,  // code = bits, codec, byte index (fields[0])
  };
  Kind kind;
  DravV2Codec codec = DravV2Codec::D2;
  std::uint8_t code = 0;
  std::array<std::uint64_t, 2> fields{};

  static DravV2CodecError payload_length_overflow(DravV2Codec codec, std::uint64_t logical_trits) {
    return {Kind::PayloadLengthOverflow, codec, 0, {logical_trits, 0}};
  }
  static DravV2CodecError wrong_payload_length(DravV2Codec codec, std::uint64_t expected, std::uint64_t got) {
    return {Kind::WrongPayloadLength, codec, 0, {expected, got}};
  }
  static DravV2CodecError invalid_d2_code(std::uint8_t code, std::uint64_t slot) {
    return {Kind::InvalidD2Code, DravV2Codec::D2, code, {slot, 0}};
  }
  static DravV2CodecError invalid_b3_code(std::uint8_t value, std::uint64_t byte_index) {
    return {Kind::InvalidB3Code, DravV2Codec::B3, value, {byte_index, 0}};
  }
  static DravV2CodecError noncanonical_padding(std::uint8_t code, DravV2Codec codec, std::uint64_t slot) {
    return {Kind::NoncanonicalPadding, codec, code, {slot, 0}};
  }
  static DravV2CodecError s34_length(std::uint64_t trits) { return {Kind::S34Length, DravV2Codec::S34, 0, {trits, 0}}; }
  static DravV2CodecError s34_group(std::uint64_t group, std::uint64_t zero_count) {
    return {Kind::S34Group, DravV2Codec::S34, 0, {group, zero_count}};
  }
  static DravV2CodecError noncanonical_terminal_bits(std::uint8_t bits, DravV2Codec codec, std::uint64_t byte_index) {
    return {Kind::NoncanonicalTerminalBits, codec, bits, {byte_index, 0}};
  }

  std::string message() const;
  friend bool operator==(const DravV2CodecError&, const DravV2CodecError&) = default;
};

// Packs trits (each -1, 0 or +1) five to a byte; a short last byte pads with digit 1.
std::vector<std::uint8_t> pack_b3(std::span<const Trit> trits);
// Checks the payload is exactly ceil(n / 5) canonical B3 bytes and appends n trits to out.
Result<void, DravV2CodecError> unpack_b3_into(std::span<const std::uint8_t> payload, std::size_t n,
                                              std::vector<Trit>& out);
// Packs whole S34 groups; every group must hold exactly one zero.
Result<std::vector<std::uint8_t>, DravV2CodecError> pack_s34(std::span<const Trit> trits);

}  // namespace quarvel
