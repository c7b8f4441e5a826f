// Exactness against fractions is checked from Python (tests/python/test_uniform_planner.py);
// these cover the edges that need the limbs themselves.
#include "quantize/exact_distortion.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(ExactDistortion, UnitsAndLimbPlacement) {
  ExactDistortion v;
  ASSERT_TRUE(v.checked_add_f64(std::numeric_limits<double>::denorm_min()));
  EXPECT_EQ(v.limb(0), 1u);
  ASSERT_TRUE(v.checked_add_f64(1.0));  // 2^1074 units: limb 16, bit 50
  EXPECT_EQ(v.limb(16), std::uint64_t{1} << 50);
  EXPECT_EQ(v.to_f64(), 1.0);  // the crumb is far below half an ulp
  ASSERT_TRUE(v.checked_add_f64(-0.0));
  ASSERT_TRUE(v.checked_add_f64(0.0));
  EXPECT_EQ(v.limb(0), 1u);
}

TEST(ExactDistortion, RefusedAdditionsLeaveTheValueUnchanged) {
  ExactDistortion v;
  ASSERT_TRUE(v.checked_add_f64(3.5));
  const ExactDistortion before = v;
  for (double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}, -1.0, -std::numeric_limits<double>::denorm_min()}) {
    EXPECT_FALSE(v.checked_add_f64(bad));
    EXPECT_EQ(v, before);
  }
  // Past 2176 bits: start just below the top by wrapping below zero.
  ExactDistortion top;
  EXPECT_EQ(top.wrapping_sub_f64(1.0), 1u);  // 2^2176 - 2^1074
  const ExactDistortion near_full = top;
  EXPECT_TRUE(top.checked_add_f64(0.5));
  EXPECT_FALSE(top.checked_add_f64(1.0));
  EXPECT_FALSE(top.checked_add(before));
  EXPECT_TRUE(ExactDistortion::checked_sub(top, near_full).has_value());
  EXPECT_EQ(top.to_f64(), std::nullopt);
}

TEST(ExactDistortion, SubtractionAndOrder) {
  ExactDistortion a, b;
  ASSERT_TRUE(a.checked_add_f64(0x1p1000));
  ASSERT_TRUE(b.checked_add_f64(0x1p-1000));
  EXPECT_EQ(a.cmp(b), std::strong_ordering::greater);
  EXPECT_EQ(ExactDistortion::checked_sub(b, a), std::nullopt);
  auto d = ExactDistortion::checked_sub(a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to_f64(), 0x1p1000);
  ASSERT_TRUE(d->checked_add(b));
  EXPECT_EQ(*d, a);
  EXPECT_TRUE(ExactDistortion::checked_sub(a, a)->is_zero());
}

TEST(ExactDistortion, RoundingAtTheTop) {
  const double max = std::numeric_limits<double>::max();
  ExactDistortion v;
  ASSERT_TRUE(v.checked_add_f64(max));
  EXPECT_EQ(v.to_f64(), max);
  ASSERT_TRUE(v.checked_add_f64(0x1p969));  // a quarter ulp: still max
  EXPECT_EQ(v.to_f64(), max);
  ASSERT_TRUE(v.checked_add_f64(0x1p969));  // half an ulp: ties to even, which is 2^1024
  EXPECT_EQ(v.to_f64(), std::nullopt);
}

TEST(ExactReduction, ExactValueAndOrder) {
  const ExactReduction a{1.0, 0x1p-60}, b{1.0, 0.0}, c{1.0 + 0x1p-52, 0x1p-52};
  ASSERT_EQ(a.minuend - a.subtrahend, b.minuend - b.subtrahend);
  EXPECT_EQ(a.cmp(b), std::strong_ordering::less);
  EXPECT_EQ(b.cmp(a), std::strong_ordering::greater);
  EXPECT_EQ(b.cmp(c), std::strong_ordering::equal);  // same exact value, different operands
  ExactDistortion one;
  ASSERT_TRUE(one.checked_add_f64(1.0));
  EXPECT_EQ(c.exact(), one);
  EXPECT_EQ((ExactReduction{5.0, -0.0}.exact()), (ExactReduction{5.0, 0.0}.exact()));
}

}  // namespace
}  // namespace quarvel
