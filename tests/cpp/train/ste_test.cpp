/*
 * Checks per-row weight quantizers and their gradients: a forward that rounds w / s to -1, 0 or 1,
 * the mean-magnitude scale, and a learned-step variant that multiplies the rounded value by its
 * step again. Matrices are stored row by row with one scale or step per row. The cases centre on
 * ties, clamping, signed zeros, NaNs and rows whose scale is zero, and exact comparisons pin down
 * the order of the sums.
 */
#include "train/ste.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::train {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SteQuantize, RoundsTiesAwayFromZeroAndClamps) {
  // s = 2: 1.0 / 2 = 0.5 rounds to 1, -1.0 to -1; 3·s clamps to 1; 0.9 / 2 rounds to 0.
  const std::vector<float> wf{1.0f, -1.0f, 6.0f, 0.9f, -7.0f, 3.0f};
  const std::vector<float> s{2.0f, 0.0f};
  const auto q = ste::quantize_forward(wf, s, 2, 3);
  // The second row has scale 0 and comes out as zeros instead of going through a division by zero.
  EXPECT_EQ(q, (std::vector<float>{1.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_FALSE(std::signbit(q[3]));
}

TEST(SteQuantize, NegativeZeroScaleLeavesZeroRowAndNaNPasses) {
  const std::vector<float> wf{1.0f, kNaN, -0.2f};
  // -0 compares equal to 0, so the zero-row rule applies and even the NaN weight becomes 0.
  auto q = ste::quantize_forward(wf, std::vector<float>{-0.0f}, 1, 3);
  EXPECT_EQ(q[0], 0.0f);
  EXPECT_FALSE(std::isnan(q[1]));
  q = ste::quantize_forward(wf, std::vector<float>{1.0f}, 1, 3);
  EXPECT_TRUE(std::isnan(q[1]));
  EXPECT_TRUE(std::signbit(q[2]));  // -0.2 rounds to -0
}

TEST(SteQuantizeVjp, PassesGradientStrictlyInsideTheScale) {
  const std::vector<float> wf{2.0f, -2.0f, 1.0f, -1.5f, 9.0f, 0.5f};
  const std::vector<float> s{2.0f, 0.0f};
  const std::vector<float> grad{1.0f, 1.0f, 3.0f, 5.0f, 7.0f, 9.0f};
  const auto [gw, gs] = ste::quantize_vjp(wf, s, 2, 3, grad);
  // Inside the scale the gradient is divided by it: 3 / 2 = 1.5. Weights at exactly ±2 get
  // nothing, and the scale itself gets no gradient.
  EXPECT_EQ(gw, (std::vector<float>{0.0f, 0.0f, 1.5f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(gs, (std::vector<float>{0.0f, 0.0f}));
  const auto r = ste::quantize_vjp(std::vector<float>{-1.5f}, std::vector<float>{2.0f}, 1, 1, std::vector<float>{5.0f});
  EXPECT_EQ(r[0][0], 2.5f);
}

TEST(AbsMean, SumsMagnitudesOverColumns) {
  EXPECT_EQ(ste::absmean_scale(std::vector<float>{1.0f, -3.0f}, 1, 2), std::vector<float>{2.0f});
  // A row without columns gives 0, not the NaN of 0 / 0.
  EXPECT_EQ(ste::absmean_scale({}, 2, 0), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(ste::absmean_scale(std::vector<float>{0.5f, -0.25f, 3.0f, 0.0f}, 2, 2),
            (std::vector<float>{0.375f, 1.5f}));
}

TEST(AbsMean, SumsInAscendingOrder) {
  // 1 + 2^-24 + 2^-24 in ascending order: each small term is lost against 1.
  const float tiny = std::ldexp(1.0f, -24);
  const auto s = ste::absmean_scale(std::vector<float>{1.0f, tiny, tiny}, 1, 3);
  // 1 + 2^-24 is a tie that rounds back to 1. With the small terms first they make 2^-23, which
  // survives the addition; a reordered sum would fail one of the two checks.
  EXPECT_EQ(s[0], 1.0f / 3.0f);
  const auto t = ste::absmean_scale(std::vector<float>{tiny, tiny, 1.0f}, 1, 3);
  EXPECT_EQ(t[0], (1.0f + 2 * tiny) / 3.0f);
}

TEST(LsqForward, StepTimesClampedNearest) {
  const std::vector<float> wf{-0.3f, 0.2f, 0.26f, 5.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const std::vector<float> alpha{0.5f, 0.0f, -1.0f};
  const auto q = ste::lsq_forward(wf, alpha, 3, 4);
  // Row 0 divides by 0.5: -0.6 rounds to -1, 0.4 to 0, 0.52 to 1, and 10 clamps to 1. Rows with a
  // step of 0 or below are all zeros.
  EXPECT_EQ(q, (std::vector<float>{-0.5f, 0.0f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto n = ste::lsq_forward(std::vector<float>{1.0f}, std::vector<float>{kNaN}, 1, 1);
  EXPECT_TRUE(std::isnan(n[0]));  // a NaN step is not <= 0
}

TEST(LsqVjp, StraightThroughWeightAndScaledStepEstimator) {
  // a = 0.5, cols = 4, g = 0.5. v = 0.4, -1.2, 0.6, 2.0.
  const std::vector<float> wf{0.2f, -0.6f, 0.3f, 1.0f};
  const std::vector<float> grad{1.0f, 2.0f, 3.0f, 4.0f};
  const auto [gw, ga] = ste::lsq_vjp(wf, std::vector<float>{0.5f}, 1, 4, grad);
  EXPECT_EQ(gw, (std::vector<float>{1.0f, 0.0f, 3.0f, 0.0f}));
  // Unclamped weights add grad · (round(v) - v) and clamped ones grad · ±1: -0.4 - 2 + 1.2 + 4 =
  // 2.8, which g makes 1.4. The terms are added in column order to match bits.
  float acc = 0.0f;
  const float v0 = 0.2f / 0.5f, v2 = 0.3f / 0.5f;
  acc = 1.0f * (std::round(v0) - v0) + acc;
  acc = 2.0f * -1.0f + acc;
  acc = 3.0f * (std::round(v2) - v2) + acc;
  acc = 4.0f * 1.0f + acc;
  EXPECT_EQ(ga[0], 0.5f * acc);
}

TEST(LsqVjp, NonPositiveStepsAndNaNWeights) {
  const std::vector<float> wf{kNaN, 0.1f, 0.1f, kNaN};
  const std::vector<float> grad{1.0f, 1.0f, 1.0f, 1.0f};
  auto r = ste::lsq_vjp(wf, std::vector<float>{0.0f, 1.0f}, 2, 2, grad);
  EXPECT_EQ(r[0][0], 0.0f);
  EXPECT_EQ(r[1][0], 0.0f);  // a zero step skips its row, NaN and all
  EXPECT_EQ(r[0][2], 1.0f);
  EXPECT_EQ(r[0][3], 0.0f);
  EXPECT_TRUE(std::isnan(r[1][1]));  // sgn(NaN) is NaN
  r = ste::lsq_vjp(std::vector<float>{-kInf}, std::vector<float>{1.0f}, 1, 1, std::vector<float>{3.0f});
  // An infinite weight counts as clamped and adds 3 · -1; taking round(v) - v here would give NaN.
  EXPECT_EQ(r[1][0], -3.0f);
  EXPECT_EQ(r[0][0], 0.0f);
}

TEST(LsqVjp, EmptyRowsHaveZeroStepGradient) {
  const auto r = ste::lsq_vjp({}, std::vector<float>{1.0f, 2.0f}, 2, 0, {});
  // There is still one step gradient per row, although each sums over nothing.
  EXPECT_EQ(r[1], (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(r[0].empty());
}

}  // namespace
}  // namespace quarvel::train
