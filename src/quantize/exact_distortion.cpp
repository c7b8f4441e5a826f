/*
 * Adds, subtracts, compares and rounds sums held as 64-bit limbs, touching only the window of
 * limbs in use. A double is split into mantissa and shift, placed across two neighbouring limbs,
 * and added or subtracted there with the carry or borrow rippling upwards. Each such change first
 * widens the window, which zeroes the limbs that join it, and trims it at the end. The checked
 * operations run the wrapping ones and read the returned carry or borrow as failure. Rounding
 * happens only in the conversion back to double.
 */
#include "quantize/exact_distortion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/checked.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kLimbs = ExactDistortion::kLimbs;

// A finite non-negative double as mantissa << shift, in units of 2^-1074.
struct Scaled {
  std::uint64_t mantissa;
  unsigned shift;
};

// The sign bit is ignored and an all-ones exponent is not treated specially, so callers must pass
// finite, non-negative values. For 1.0 the biased exponent is 1023, giving mantissa 2^52 and shift
// 1022, that is 2^1074 units.
Scaled scaled(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) return {fraction, 0};
  return {fraction | (std::uint64_t{1} << 52), biased - 1};
}

}  // namespace

// Limbs outside the copied window keep whatever they held before, which is harmless because widen
// zeroes them before they are used.
void ExactDistortion::copy_from(const ExactDistortion& other) {
  lo_ = other.lo_;
  hi_ = other.hi_;
  std::copy(other.limbs_.begin() + lo_, other.limbs_.begin() + hi_, limbs_.begin() + lo_);
}

ExactDistortion ExactDistortion::from_window(std::size_t lo, std::span<const std::uint64_t> limbs) {
  ExactDistortion value;
  if (limbs.empty() || lo + limbs.size() > kLimbs) return value;
  value.lo_ = static_cast<std::uint8_t>(lo);
  value.hi_ = static_cast<std::uint8_t>(lo + limbs.size());
  std::copy(limbs.begin(), limbs.end(), value.limbs_.begin() + lo);
  // The given limbs may start or end with zeros; trimming them gives the same window that
  // arithmetic would leave.
  value.trim();
  return value;
}

void ExactDistortion::widen(std::size_t lo, std::size_t hi) {
  // An empty window has no edges worth extending from, so it moves straight to the requested range
  // instead of growing from limb 0.
  if (lo_ == hi_) {
    std::fill(limbs_.begin() + lo, limbs_.begin() + hi, 0);
    lo_ = static_cast<std::uint8_t>(lo);
    hi_ = static_cast<std::uint8_t>(hi);
    return;
  }
  // Each fill runs up to the old edge, so a gap is cleared too: [15, 17) widened by [20, 22)
  // zeroes limbs 17 to 21.
  if (lo < lo_) {
    std::fill(limbs_.begin() + lo, limbs_.begin() + lo_, 0);
    lo_ = static_cast<std::uint8_t>(lo);
  }
  if (hi > hi_) {
    std::fill(limbs_.begin() + hi_, limbs_.begin() + hi, 0);
    hi_ = static_cast<std::uint8_t>(hi);
  }
}

void ExactDistortion::trim() {
  while (hi_ > lo_ && limbs_[hi_ - 1] == 0) --hi_;
  while (lo_ < hi_ && limbs_[lo_] == 0) ++lo_;
  // Zero has one form, the window [0, 0).
  if (lo_ == hi_) lo_ = hi_ = 0;
}

// Adds lo_word at limb i and hi_word at limb i + 1 (i + 1 < kLimbs); returns the carry
// out of the top limb.
std::uint64_t ExactDistortion::add_at(std::size_t i, std::uint64_t lo_word, std::uint64_t hi_word) {
  widen(i, i + 2);
  bool carried = false;
  limbs_[i] = add_with_carry(limbs_[i], lo_word, carried);
  limbs_[i + 1] = add_with_carry(limbs_[i + 1], hi_word, carried);
  std::uint64_t carry = carried ? 1 : 0;
  for (std::size_t k = i + 2; carry != 0 && k < kLimbs; ++k) {
    // Limb k may still hold stale storage, so it must join the window before it is incremented.
    // The carry goes on only if the limb was all ones and wrapped to 0.
    widen(lo_, std::max<std::size_t>(hi_, k + 1));
    carry = ++limbs_[k] == 0 ? 1 : 0;
  }
  trim();
  return carry;
}

std::uint64_t ExactDistortion::sub_at(std::size_t i, std::uint64_t lo_word, std::uint64_t hi_word) {
  widen(i, i + 2);
  bool borrowed = false;
  limbs_[i] = sub_with_borrow(limbs_[i], lo_word, borrowed);
  limbs_[i + 1] = sub_with_borrow(limbs_[i + 1], hi_word, borrowed);
  std::uint64_t borrow = borrowed ? 1 : 0;
  for (std::size_t k = i + 2; borrow != 0 && k < kLimbs; ++k) {
    widen(lo_, std::max<std::size_t>(hi_, k + 1));
    // Only a limb that was 0 passes the borrow on, and it becomes all ones.
    borrow = limbs_[k]-- == 0 ? 1 : 0;
  }
  trim();
  return borrow;
}

namespace {

// The shifted mantissa as the two words it touches: it ends at bit 2097 at most, so the
// upper word's limb always exists.
struct Placed {
  std::size_t limb;
  std::uint64_t lo;
  std::uint64_t hi;
};

// For 1.0, shift 1022 gives limb 15 and offset 62: the low word is 0 and the high word 2^50, which
// is bit 1074. Offset 0 is handled apart because shifting a 64-bit word by 64 is undefined.
Placed place(Scaled v) {
  const unsigned off = v.shift % 64;
  return {v.shift / 64, v.mantissa << off, off == 0 ? 0 : v.mantissa >> (64 - off)};
}

}  // namespace

std::uint64_t ExactDistortion::wrapping_add_f64(double x) {
  const Scaled v = scaled(x);
  if (v.mantissa == 0) return 0;
  const Placed p = place(v);
  return add_at(p.limb, p.lo, p.hi);
}

std::uint64_t ExactDistortion::wrapping_sub_f64(double x) {
  const Scaled v = scaled(x);
  if (v.mantissa == 0) return 0;
  const Placed p = place(v);
  return sub_at(p.limb, p.lo, p.hi);
}

std::uint64_t ExactDistortion::wrapping_add(const ExactDistortion& other) {
  if (other.lo_ == other.hi_) return 0;
  // After this, limbs the other sum has and this one lacked read as zero, so the loop can add over
  // the other's whole window.
  widen(other.lo_, other.hi_);
  bool carried = false;
  std::size_t k = other.lo_;
  for (; k < other.hi_; ++k) limbs_[k] = add_with_carry(limbs_[k], other.limbs_[k], carried);
  std::uint64_t carry = carried ? 1 : 0;
  for (; carry != 0 && k < kLimbs; ++k) {
    widen(lo_, std::max<std::size_t>(hi_, k + 1));
    carry = ++limbs_[k] == 0 ? 1 : 0;
  }
  trim();
  return carry;
}

std::uint64_t ExactDistortion::wrapping_sub(const ExactDistortion& other) {
  if (other.lo_ == other.hi_) return 0;
  widen(other.lo_, other.hi_);
  bool borrowed = false;
  std::size_t k = other.lo_;
  for (; k < other.hi_; ++k) limbs_[k] = sub_with_borrow(limbs_[k], other.limbs_[k], borrowed);
  std::uint64_t borrow = borrowed ? 1 : 0;
  for (; borrow != 0 && k < kLimbs; ++k) {
    widen(lo_, std::max<std::size_t>(hi_, k + 1));
    borrow = limbs_[k]-- == 0 ? 1 : 0;
  }
  trim();
  return borrow;
}

bool ExactDistortion::checked_add_f64(double x) {
  if (x == 0.0) return true;  // +0.0 and -0.0 add nothing
  // This test must come first, since the bit split would add -1.0 as 1.0 and an infinity as a
  // large number.
  if (!std::isfinite(x) || x < 0.0) return false;
  if (wrapping_add_f64(x) != 0) {
    (void)wrapping_sub_f64(x);  // undo: the wrapped sum minus the term is the old value
    return false;
  }
  return true;
}

bool ExactDistortion::checked_add(const ExactDistortion& other) {
  if (wrapping_add(other) != 0) {
    (void)wrapping_sub(other);
    return false;
  }
  return true;
}

std::optional<ExactDistortion> ExactDistortion::checked_sub(const ExactDistortion& a, const ExactDistortion& b) {
  ExactDistortion out = a;
  // A borrow out of the top limb means a < b; the work is done on a copy, so a keeps its value.
  if (out.wrapping_sub(b) != 0) return std::nullopt;
  return out;
}

std::strong_ordering ExactDistortion::cmp(const ExactDistortion& other) const {
  const std::size_t top = std::max(hi_, other.hi_);
  // An empty window counts as starting at top, so zero compared with a window [15, 17) scans two
  // limbs and not seventeen.
  const std::size_t bottom = std::min(lo_ == hi_ ? top : lo_, other.lo_ == other.hi_ ? top : other.lo_);
  for (std::size_t i = top; i-- > bottom;) {
    const std::uint64_t a = limb(i), b = other.limb(i);
    if (a != b) return a < b ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

bool ExactDistortion::is_zero() const {
  for (std::size_t i = lo_; i < hi_; ++i) {
    if (limbs_[i] != 0) return false;
  }
  return true;
}

std::optional<double> ExactDistortion::to_f64() const {
  std::size_t top = hi_;
  while (top > lo_ && limb(top - 1) == 0) --top;
  if (top == lo_) top = 0;
  if (top == 0) return 0.0;
  // Index of the highest set bit.
  const unsigned high = static_cast<unsigned>((top - 1) * 64 + 63 - std::countl_zero(limb(top - 1)));
  if (high < 53) {
    // Below 2^53 units the value is exact, and its bit pattern is the integer itself
    // (subnormals below 2^52, the first binade of normals above).
    return std::bit_cast<double>(limb(0));
  }
  const unsigned shift = high - 52;  // bits dropped below the 53-bit mantissa
  auto bit = [&](unsigned pos) { return (limb(pos / 64) >> (pos % 64)) & 1; };
  auto bits_at = [&](unsigned pos) -> std::uint64_t {  // 64 bits starting at pos
    const std::size_t i = pos / 64;
    const unsigned off = pos % 64;
    std::uint64_t v = limb(i) >> off;
    if (off != 0 && i + 1 < kLimbs) v |= limb(i + 1) << (64 - off);
    return v;
  };
  std::uint64_t mantissa = bits_at(shift) & ((std::uint64_t{1} << 53) - 1);
  const bool round = bit(shift - 1) != 0;
  bool sticky = false;
  if (round) {
    // The first loop tests whole limbs and the mask tests the remaining low bits. With shift 1
    // there is nothing below the rounding bit, so a set bit is an exact tie.
    const unsigned below = shift - 1;  // bits 0..below-1 decide a tie
    for (std::size_t i = 0; i < below / 64 && !sticky; ++i) sticky = limb(i) != 0;
    if (!sticky && below % 64 != 0) sticky = (limb(below / 64) & ((std::uint64_t{1} << (below % 64)) - 1)) != 0;
  }
  unsigned exponent_shift = shift;
  // On a tie an odd mantissa goes up and an even one stays: 2^53 + 1 units become 2^53, and 2^53 +
  // 3 become 2^53 + 4.
  if (round && (sticky || (mantissa & 1) != 0)) {
    ++mantissa;
    // Rounding up from all ones gives 2^53, one bit too wide; halving it loses nothing, as it is
    // even, and the exponent makes up for it.
    if (mantissa == (std::uint64_t{1} << 53)) {
      mantissa >>= 1;
      ++exponent_shift;
    }
  }
  // A normal double with biased exponent E holds mantissa << (E - 1) units.
  const std::uint64_t biased = exponent_shift + 1;
  // Checked after rounding, because rounding up can itself raise the exponent to the one reserved
  // for infinities and NaN.
  if (biased >= 0x7ff) return std::nullopt;
  return std::bit_cast<double>((biased << 52) | (mantissa & ((std::uint64_t{1} << 52) - 1)));
}

ExactDistortion ExactReduction::exact() const {
  ExactDistortion out;
  // The larger term goes in first, so with minuend >= subtrahend the subtraction cannot borrow and
  // both returned words are 0.
  out.wrapping_add_f64(minuend);
  out.wrapping_sub_f64(subtrahend);
  return out;
}

}  // namespace quarvel
