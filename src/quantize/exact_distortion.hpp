// Exact sums of non-negative doubles. Every finite double is an integer multiple of 2^-1074,
// the smallest subnormal, so such sums are held as plain unsigned integers in that unit:
// 2176 bits cover every double (below 2^2098 units) with 78 bits to spare. Choices made on
// these sums cannot depend on the order in which terms were added.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

namespace quarvel {

class ExactDistortion {
 public:
  static constexpr std::size_t kLimbs = 34;

  // Zero.
  ExactDistortion() = default;

  // Adds x exactly. Refuses NaN, infinities and negatives (-0.0 adds nothing) and a sum past
  // 2176 bits; a refused addition leaves the value unchanged.
  [[nodiscard]] bool checked_add_f64(double x);
  // Adds another exact sum; refused (value unchanged) on overflow.
  [[nodiscard]] bool checked_add(const ExactDistortion& other);

  // a - b, or nothing when a < b.
  static std::optional<ExactDistortion> checked_sub(const ExactDistortion& a, const ExactDistortion& b);

  // The nearest double, ties to even; nothing when that would be 2^1024 or more.
  std::optional<double> to_f64() const;

  std::strong_ordering cmp(const ExactDistortion& other) const;
  friend std::strong_ordering operator<=>(const ExactDistortion& a, const ExactDistortion& b) { return a.cmp(b); }
  friend bool operator==(const ExactDistortion&, const ExactDistortion&) = default;

  bool is_zero() const;
  const std::array<std::uint64_t, kLimbs>& limbs() const { return limbs_; }

  // Wrapping primitives for callers that pair an addition with a subtraction of a smaller
  // term: the carry out of the top limb (1) or the borrow (1), which the caller reconciles.
  // x must be finite and not negative.
  std::uint64_t wrapping_add_f64(double x);
  std::uint64_t wrapping_sub_f64(double x);
  std::uint64_t wrapping_add(const ExactDistortion& other);
  std::uint64_t wrapping_sub(const ExactDistortion& other);

 private:
  std::array<std::uint64_t, kLimbs> limbs_{};
};

// exact(minuend) - exact(subtrahend) for finite, non-negative doubles with minuend >= subtrahend.
struct ExactReduction {
  double minuend = 0.0;
  double subtrahend = 0.0;

  ExactDistortion exact() const;
  // Orders by exact value. The rounded difference decides unless it ties; then the rounding
  // errors of the two differences (themselves exact doubles) decide.
  std::strong_ordering cmp(const ExactReduction& other) const;
  friend bool operator==(const ExactReduction&, const ExactReduction&) = default;
};

}  // namespace quarvel
