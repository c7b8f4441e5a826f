// The IEEE 754 total order of floats (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN),
// used wherever a choice or a sort must not depend on how comparisons treat zeros or NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace quarvel {

// Keys whose unsigned order is the total order of the floats they come from.
constexpr std::uint32_t f32_total_key(float x) {
  const auto b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

constexpr std::uint64_t f64_total_key(double x) {
  const auto b = std::bit_cast<std::uint64_t>(x);
  return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

constexpr bool f32_total_less(float a, float b) { return f32_total_key(a) < f32_total_key(b); }
constexpr bool f64_total_less(double a, double b) { return f64_total_key(a) < f64_total_key(b); }

// The value with negative zero replaced by +0.0: what canonical records store and hash, so
// that one number never has two encodings.
constexpr double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }
constexpr float positive_zero(float x) { return x == 0.0f ? 0.0f : x; }

}  // namespace quarvel
