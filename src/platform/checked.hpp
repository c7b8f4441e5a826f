// Checked integer arithmetic. Sizes, offsets and counts come from files, shapes and
// callers, so every sum or product of them is computed exactly and refused when the
// exact value does not fit, instead of wrapping into a small, plausible-looking number.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

namespace quarvel {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The exact a + b, a - b or a * b as a T (64-bit unsigned unless named), or empty when it
// does not fit T. The operands may be of any integer type: they enter the operation with
// their own values, never first converted to T, so a negative operand cannot turn into a
// huge unsigned one.
template <std::integral T = std::uint64_t, std::integral A, std::integral B>
[[nodiscard]] constexpr std::optional<T> checked_add(A a, B b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T = std::uint64_t, std::integral A, std::integral B>
[[nodiscard]] constexpr std::optional<T> checked_sub(A a, B b) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T = std::uint64_t, std::integral A, std::integral B>
[[nodiscard]] constexpr std::optional<T> checked_mul(A a, B b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Running totals: `acc += v` or `acc *= v` when the exact result fits acc's type. On
// overflow acc keeps its value and the answer is false.
template <std::integral T, std::integral V>
[[nodiscard]] constexpr bool checked_add_into(T& acc, V v) {
  if (const auto sum = checked_add<T>(acc, v)) {
    acc = *sum;
    return true;
  }
  return false;
}

template <std::integral T, std::integral V>
[[nodiscard]] constexpr bool checked_mul_into(T& acc, V v) {
  if (const auto product = checked_mul<T>(acc, v)) {
    acc = *product;
    return true;
  }
  return false;
}

// The product of a shape's extents taken in order (1 for no extents), or empty as soon as
// a partial product overflows T, even when a later extent is zero: such a shape is refused
// as a whole, the way a file's dimensions are checked one by one.
template <std::integral T = std::uint64_t, std::ranges::input_range R>
  requires std::integral<std::ranges::range_value_t<R>>
[[nodiscard]] constexpr std::optional<T> checked_product(const R& extents) {
  T out = 1;
  for (const auto e : extents) {
    if (!checked_mul_into(out, e)) return std::nullopt;
  }
  return out;
}

// v as a To, or empty when its value is out of To's range.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// The least q with q * b >= a, for b > 0. Written so that it cannot overflow where
// (a + b - 1) / b would.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T ceil_div(T a, std::type_identity_t<T> b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// A product that does not fit stands as the largest value, which no buffer length equals
// and which shape errors report as the expected size.
[[nodiscard]] constexpr std::uint64_t product_or_max(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(kU64Max);
}

// One step of a multi-word sum or difference: a + b + carry (a - b - borrow) modulo
// 2^bits, with carry (borrow) updated to what moves into the next word.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T add_with_carry(T a, T b, bool& carry) {
  T sum;
  const bool c1 = __builtin_add_overflow(a, b, &sum);
  const bool c2 = __builtin_add_overflow(sum, T{carry}, &sum);
  carry = c1 || c2;
  return sum;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr T sub_with_borrow(T a, T b, bool& borrow) {
  T diff;
  const bool b1 = __builtin_sub_overflow(a, b, &diff);
  const bool b2 = __builtin_sub_overflow(diff, T{borrow}, &diff);
  borrow = b1 || b2;
  return diff;
}

}  // namespace quarvel
