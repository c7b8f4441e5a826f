#include "quantize/exact_distortion.hpp"

#include <bit>
#include <cmath>

namespace quarvel {
namespace {

constexpr std::size_t kLimbs = ExactDistortion::kLimbs;

// A finite non-negative double as mantissa << shift, in units of 2^-1074.
struct Scaled {
  std::uint64_t mantissa;
  unsigned shift;
};

Scaled scaled(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) return {fraction, 0};
  return {fraction | (std::uint64_t{1} << 52), biased - 1};
}

// Adds value << shift into the limbs; returns the carry out of the top limb.
std::uint64_t add_scaled(std::array<std::uint64_t, kLimbs>& limbs, Scaled v) {
  if (v.mantissa == 0) return 0;
  std::size_t i = v.shift / 64;
  const unsigned off = v.shift % 64;
  const std::uint64_t lo = v.mantissa << off;
  const std::uint64_t hi = off == 0 ? 0 : v.mantissa >> (64 - off);
  // The shifted mantissa ends at bit 2097 at most, so limb i + 1 always exists.
  std::uint64_t carry = __builtin_add_overflow(limbs[i], lo, &limbs[i]) ? 1 : 0;
  ++i;
  std::uint64_t sum;
  const bool c1 = __builtin_add_overflow(limbs[i], hi, &sum);
  const bool c2 = __builtin_add_overflow(sum, carry, &limbs[i]);
  carry = (c1 || c2) ? 1 : 0;
  for (++i; carry != 0 && i < kLimbs; ++i) carry = ++limbs[i] == 0 ? 1 : 0;
  return carry;
}

std::uint64_t sub_scaled(std::array<std::uint64_t, kLimbs>& limbs, Scaled v) {
  if (v.mantissa == 0) return 0;
  std::size_t i = v.shift / 64;
  const unsigned off = v.shift % 64;
  const std::uint64_t lo = v.mantissa << off;
  const std::uint64_t hi = off == 0 ? 0 : v.mantissa >> (64 - off);
  std::uint64_t borrow = __builtin_sub_overflow(limbs[i], lo, &limbs[i]) ? 1 : 0;
  ++i;
  std::uint64_t diff;
  const bool b1 = __builtin_sub_overflow(limbs[i], hi, &diff);
  const bool b2 = __builtin_sub_overflow(diff, borrow, &limbs[i]);
  borrow = (b1 || b2) ? 1 : 0;
  for (++i; borrow != 0 && i < kLimbs; ++i) borrow = limbs[i]-- == 0 ? 1 : 0;
  return borrow;
}

// (s, e) with s = fl(a + b) and a + b = s + e exactly, for |a| >= |b|. No step can
// overflow: s lies between 0 and a, and s - a and b - (s - a) are exact.
void fast_two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double z = s - a;
  e = b - z;
}

}  // namespace

std::uint64_t ExactDistortion::wrapping_add_f64(double x) { return add_scaled(limbs_, scaled(x)); }
std::uint64_t ExactDistortion::wrapping_sub_f64(double x) { return sub_scaled(limbs_, scaled(x)); }

std::uint64_t ExactDistortion::wrapping_add(const ExactDistortion& other) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < kLimbs; ++i) {
    std::uint64_t sum;
    const bool c1 = __builtin_add_overflow(limbs_[i], other.limbs_[i], &sum);
    const bool c2 = __builtin_add_overflow(sum, carry, &limbs_[i]);
    carry = (c1 || c2) ? 1 : 0;
  }
  return carry;
}

std::uint64_t ExactDistortion::wrapping_sub(const ExactDistortion& other) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < kLimbs; ++i) {
    std::uint64_t diff;
    const bool b1 = __builtin_sub_overflow(limbs_[i], other.limbs_[i], &diff);
    const bool b2 = __builtin_sub_overflow(diff, borrow, &limbs_[i]);
    borrow = (b1 || b2) ? 1 : 0;
  }
  return borrow;
}

bool ExactDistortion::checked_add_f64(double x) {
  if (x == 0.0) return true;  // +0.0 and -0.0 add nothing
  if (!std::isfinite(x) || x < 0.0) return false;
  const Scaled v = scaled(x);
  if (add_scaled(limbs_, v) != 0) {
    sub_scaled(limbs_, v);  // undo: the wrapped sum minus the term is the old value
    return false;
  }
  return true;
}

bool ExactDistortion::checked_add(const ExactDistortion& other) {
  if (wrapping_add(other) != 0) {
    wrapping_sub(other);
    return false;
  }
  return true;
}

std::optional<ExactDistortion> ExactDistortion::checked_sub(const ExactDistortion& a, const ExactDistortion& b) {
  ExactDistortion out = a;
  if (out.wrapping_sub(b) != 0) return std::nullopt;
  return out;
}

std::strong_ordering ExactDistortion::cmp(const ExactDistortion& other) const {
  for (std::size_t i = kLimbs; i-- > 0;) {
    if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? std::strong_ordering::less
                                                                         : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

bool ExactDistortion::is_zero() const {
  for (std::uint64_t limb : limbs_) {
    if (limb != 0) return false;
  }
  return true;
}

std::optional<double> ExactDistortion::to_f64() const {
  std::size_t top = kLimbs;
  while (top > 0 && limbs_[top - 1] == 0) --top;
  if (top == 0) return 0.0;
  // Index of the highest set bit.
  const unsigned high = static_cast<unsigned>((top - 1) * 64 + 63 - std::countl_zero(limbs_[top - 1]));
  if (high < 53) {
    // Below 2^53 units the value is exact, and its bit pattern is the integer itself
    // (subnormals below 2^52, the first binade of normals above).
    return std::bit_cast<double>(limbs_[0]);
  }
  const unsigned shift = high - 52;  // bits dropped below the 53-bit mantissa
  auto bit = [&](unsigned pos) { return (limbs_[pos / 64] >> (pos % 64)) & 1; };
  auto bits_at = [&](unsigned pos) -> std::uint64_t {  // 64 bits starting at pos
    const std::size_t i = pos / 64;
    const unsigned off = pos % 64;
    std::uint64_t v = limbs_[i] >> off;
    if (off != 0 && i + 1 < kLimbs) v |= limbs_[i + 1] << (64 - off);
    return v;
  };
  std::uint64_t mantissa = bits_at(shift) & ((std::uint64_t{1} << 53) - 1);
  const bool round = bit(shift - 1) != 0;
  bool sticky = false;
  if (round) {
    const unsigned below = shift - 1;  // bits 0..below-1 decide a tie
    for (std::size_t i = 0; i < below / 64 && !sticky; ++i) sticky = limbs_[i] != 0;
    if (!sticky && below % 64 != 0) sticky = (limbs_[below / 64] & ((std::uint64_t{1} << (below % 64)) - 1)) != 0;
  }
  unsigned exponent_shift = shift;
  if (round && (sticky || (mantissa & 1) != 0)) {
    ++mantissa;
    if (mantissa == (std::uint64_t{1} << 53)) {
      mantissa >>= 1;
      ++exponent_shift;
    }
  }
  // A normal double with biased exponent E holds mantissa << (E - 1) units.
  const std::uint64_t biased = exponent_shift + 1;
  if (biased >= 0x7ff) return std::nullopt;
  return std::bit_cast<double>((biased << 52) | (mantissa & ((std::uint64_t{1} << 52) - 1)));
}

ExactDistortion ExactReduction::exact() const {
  ExactDistortion out;
  out.wrapping_add_f64(minuend);
  out.wrapping_sub_f64(subtrahend);
  return out;
}

std::strong_ordering ExactReduction::cmp(const ExactReduction& other) const {
  double d1, e1, d2, e2;
  fast_two_sum(minuend, -subtrahend, d1, e1);
  fast_two_sum(other.minuend, -other.subtrahend, d2, e2);
  // Both differences are >= 0, so the doubles compare without NaN; -0.0 equals +0.0.
  if (d1 != d2) return d1 < d2 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (e1 != e2) return e1 < e2 ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace quarvel
