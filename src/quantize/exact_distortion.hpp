// Exact sums of non-negative doubles. Every finite double is an integer multiple of 2^-1074,
// the smallest subnormal, so such sums are held as plain unsigned integers in that unit:
// 2176 bits cover every double (below 2^2098 units) with 78 bits to spare. Choices made on
// these sums cannot depend on the order in which terms were added.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace quarvel {

class ExactDistortion {
 public:
  static constexpr std::size_t kLimbs = 34;

  // Zero.
  ExactDistortion() = default;
  // Sums of real errors occupy a few limbs; copies move only those.
  ExactDistortion(const ExactDistortion& other) { copy_from(other); }
  ExactDistortion& operator=(const ExactDistortion& other) {
    if (this != &other) copy_from(other);
    return *this;
  }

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
  friend bool operator==(const ExactDistortion& a, const ExactDistortion& b) { return a.cmp(b) == 0; }

  bool is_zero() const;
  // Limb i (0 = least significant) of the value in units of 2^-1074.
  std::uint64_t limb(std::size_t i) const { return i >= lo_ && i < hi_ ? limbs_[i] : 0; }
  // The limbs that may be nonzero, from limb window_lo() up, and the value made from such a
  // window again: a compact copy of a sum for tables that hold many of them.
  std::size_t window_lo() const { return lo_; }
  std::span<const std::uint64_t> window() const { return {limbs_.data() + lo_, static_cast<std::size_t>(hi_ - lo_)}; }
  static ExactDistortion from_window(std::size_t lo, std::span<const std::uint64_t> limbs);

  // Wrapping primitives for callers that pair an addition with a subtraction of a smaller
  // term: the carry out of the top limb (1) or the borrow (1), which the caller reconciles.
  // x must be finite and not negative.
  std::uint64_t wrapping_add_f64(double x);
  std::uint64_t wrapping_sub_f64(double x);
  std::uint64_t wrapping_add(const ExactDistortion& other);
  std::uint64_t wrapping_sub(const ExactDistortion& other);

 private:
  void copy_from(const ExactDistortion& other);
  // Makes limbs [lo, hi) part of the window, zeroing those that were outside it.
  void widen(std::size_t lo, std::size_t hi);
  void trim();
  std::uint64_t add_at(std::size_t i, std::uint64_t lo_word, std::uint64_t hi_word);
  std::uint64_t sub_at(std::size_t i, std::uint64_t lo_word, std::uint64_t hi_word);

  // Only limbs [lo_, hi_) hold data; every limb outside that window is zero by definition
  // and its storage is never read. An empty window is zero.
  std::array<std::uint64_t, kLimbs> limbs_;
  std::uint8_t lo_ = 0;
  std::uint8_t hi_ = 0;
};

// exact(minuend) - exact(subtrahend) for finite, non-negative doubles with minuend >= subtrahend.
struct ExactReduction {
  double minuend = 0.0;
  double subtrahend = 0.0;

  ExactDistortion exact() const;
  // Orders by exact value. The rounded difference decides unless it ties; then the rounding
  // errors of the two differences (themselves exact doubles) decide. Sorting calls this
  // for every comparison, so it stays inline.
  std::strong_ordering cmp(const ExactReduction& other) const {
    const double d1 = minuend - subtrahend, d2 = other.minuend - other.subtrahend;
    // Both differences are >= 0, so no NaN arises and -0.0 equals +0.0.
    if (d1 != d2) return d1 < d2 ? std::strong_ordering::less : std::strong_ordering::greater;
    const double e1 = rounding_error(minuend, subtrahend, d1), e2 = rounding_error(other.minuend, other.subtrahend, d2);
    if (e1 != e2) return e1 < e2 ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  friend bool operator==(const ExactReduction&, const ExactReduction&) = default;

 private:
  // (m - s) - fl(m - s), exactly, for m >= s >= 0 (Fast2Sum: |m| >= |s|, so fl(m - s) - m
  // and the final difference are exact and nothing can overflow).
  static double rounding_error(double m, double s, double d) {
    const double z = d - m;
    return -s - z;
  }
};

}  // namespace quarvel
