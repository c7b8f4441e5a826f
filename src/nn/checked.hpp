// Checked 64-bit size arithmetic for the host runtime's shape checks.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quarvel {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// A product that does not fit stands as the largest value, which no buffer length equals
// and which shape errors report as the expected size.
constexpr std::uint64_t product_or_max(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(kU64Max); }

}  // namespace quarvel
