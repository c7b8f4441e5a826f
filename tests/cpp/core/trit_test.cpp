/*
 * Pins down the trit conversion, the text forms of shapes and formats, and the scalar reference
 * product that other kernels can be compared with. The product is taken apart by its
 * floating-point habits: sums run left to right from positive zero, zero trits skip their
 * activation, and the row scale is applied last. Length errors must appear in a fixed order and
 * leave the output alone.
 */
#include "core/trit.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Trit, CheckedConversion) {
  for (int v : {-1, 0, 1}) EXPECT_EQ(*trit_from_i8(static_cast<std::int8_t>(v)), v);
  for (int v : {2, -2, 127, -128}) {
    auto r = trit_from_i8(static_cast<std::int8_t>(v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "value " + std::to_string(v) + " out of ternary range {-1, 0, 1}");
  }
}

TEST(CoreTypes, TextAndDebugForms) {
  EXPECT_EQ(gemm_shape_debug({4, 8, 256}), "GemmShape { m: 4, n: 8, k: 256 }");
  EXPECT_EQ(ternary_format_text(TernaryFormat::I2sInt8), "i2s_int8");
  EXPECT_EQ(ternary_format_debug(TernaryFormat::I2sInt8), "I2sInt8");
  EXPECT_EQ(ternary_format_text(TernaryFormat::Tq1_0), "tq1_0");
  EXPECT_EQ(ternary_format_debug(TernaryFormat::Tq2_0), "Tq2_0");
}

TEST(ReferenceMpgemm, SignedSumTimesRowScale) {
  std::vector<float> x{1, 2, 3};
  std::vector<Trit> w{1, 0, -1};
  std::vector<float> s{0.5f};
  std::vector<float> y(1, 99.0f);
  // 0.5 * (1 - 3) is -1; the 99 shows that the old output is overwritten, not added to.
  ASSERT_TRUE(reference_mpgemm(x, w, s, {1, 1, 3}, y));
  EXPECT_EQ(y[0], -1.0f);
}

TEST(ReferenceMpgemm, EmptyInnerWidthMultipliesPositiveZero) {
  // With no terms the sum is +0, and the scale still multiplies it: -2 gives -0, infinity gives
  // NaN and 3 gives +0.
  std::vector<float> s{-2.0f, std::numeric_limits<float>::infinity(), 3.0f};
  std::vector<float> y(6, 7.0f);
  ASSERT_TRUE(reference_mpgemm({}, {}, s, {2, 3, 0}, y));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::signbit(y[i * 3 + 0]) && y[i * 3 + 0] == 0.0f);
    EXPECT_TRUE(std::isnan(y[i * 3 + 1]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i * 3 + 2]), 0u);
  }
}

TEST(ReferenceMpgemm, ZeroRowsWriteNothingAndZeroWeightsGiveSignedZero) {
  std::vector<Trit> w(6, 0);
  std::vector<float> s{1.0f, -1.0f};
  // With m = 0 the activations and output are empty, but weights and scales still come at their
  // full lengths of 6 and 2.
  ASSERT_TRUE(reference_mpgemm({}, w, s, {0, 2, 3}, {}));
  std::vector<float> x{1, -2, 3};
  std::vector<float> y(2, 5.0f);
  ASSERT_TRUE(reference_mpgemm(x, w, s, {1, 2, 3}, y));
  // Compared as bits because -0 == +0 would hide the sign that the scale of -1 leaves on the
  // second output.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(y[0]), 0u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(y[1]), 0x80000000u);
}

TEST(ReferenceMpgemm, SumsInAscendingOrderWithoutReassociation) {
  // (1e8 + 1) - 1e8 is 0 in f32 when summed left to right; any reordering gives 1.
  std::vector<float> x{1e8f, 1.0f, 1e8f};
  std::vector<Trit> w{1, 1, -1};
  std::vector<float> s{1.0f};
  std::vector<float> y(1);
  ASSERT_TRUE(reference_mpgemm(x, w, s, {1, 1, 3}, y));
  EXPECT_EQ(y[0], 0.0f);
  std::vector<float> xn{std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f};
  std::vector<Trit> wz{0, 1, 1};
  ASSERT_TRUE(reference_mpgemm(xn, wz, s, {1, 1, 3}, y));
  EXPECT_EQ(y[0], 3.0f);  // a zero trit never touches its activation, NaN included
}

TEST(ReferenceMpgemm, LengthChecksInOrderAndLeaveOutputUntouched) {
  // Shape {2, 2, 3} needs 6 activations, 6 trits, 2 scales and 4 outputs. Each case corrects one
  // more argument, so the next check in order becomes the one that reports.
  std::vector<float> x5(5), x6(6), y_bad(3, 42.0f), s2(2), s1(1);
  std::vector<Trit> w6(6), w5(5);
  struct Case {
    std::span<const float> x;
    std::span<const Trit> w;
    std::span<const float> s;
    std::uint64_t expected, got;
  } cases[] = {
      {x5, w5, s1, 6, 5},  // x first, though everything is wrong
      {x6, w5, s1, 6, 5},
      {x6, w6, s1, 2, 1},
      {x6, w6, s2, 4, 3},
  };
  for (const auto& c : cases) {
    auto r = reference_mpgemm(c.x, c.w, c.s, {2, 2, 3}, y_bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TritError::length_mismatch(c.expected, c.got));
    EXPECT_EQ(y_bad[0], 42.0f);
  }
  auto r = reference_mpgemm(x6, w6, s2, {2, 2, 3}, y_bad);
  EXPECT_EQ(r.error().message(), "buffer length mismatch: expected 4, got 3");
  // m·k is 2^80, which wraps to 0 in 64 bits and would then agree with the empty activations.
  auto overflow = reference_mpgemm({}, {}, {}, {std::uint64_t{1} << 40, 0, std::uint64_t{1} << 40}, {});
  ASSERT_FALSE(overflow);  // m·k does not fit 64 bits: a mismatch, never a match
  EXPECT_EQ(overflow.error().kind, TritError::Kind::LengthMismatch);
}

}  // namespace
}  // namespace quarvel
