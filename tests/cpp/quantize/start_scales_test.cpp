/*
 * Tests the scales a ternary fit starts from, before any iteration refines them.
 * deterministic_initial_scales chooses by restart index and plane count between a greedy weighted
 * mean, jittered quantiles and a two-plane spread pair, while basin_scales derives its scales from
 * the weights alone, optionally modulated. The cases work out small inputs by hand, then use a
 * generated signal to check properties shared by the branches: the number of scales, descending
 * order and representability in the chosen precision.
 */
#include "quantize/relay.hpp"
#include "quantize/start_scales.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/float_order.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

// Only the plane count, restart count and precision vary between cases. The restart count matters
// even for a single call, because it sets the quantile levels and decides which index is the last
// restart.
JointTernaryConfig config(std::size_t planes, std::size_t restarts, ScalePrecision precision = ScalePrecision::F32) {
  JointTernaryConfig c;
  c.planes = planes;
  c.max_iterations = 8;
  c.ridge = 1e-6;
  c.em_restarts = restarts;
  c.ridge_condition_limit = 1e6;
  c.scale_precision = precision;
  return c;
}

std::vector<float> initial(std::span<const float> w, std::span<const double> g, const JointTernaryConfig& c,
                           std::size_t j) {
  auto s = deterministic_initial_scales(w, g, c, j);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : std::vector<float>{};
}

// Equal neighbours pass. The comparison uses the total float order, so a NaN cannot slip through
// merely because ordinary comparisons with it are false.
bool descending(const std::vector<float>& s) {
  for (std::size_t k = 1; k < s.size(); ++k)
    if (f32_total_less(s[k - 1], s[k])) return false;
  return true;
}

TEST(DeterministicScales, GreedyWeightedMean) {
  const std::vector<float> w{1.0f, -2.0f, 3.0f, 0.0f};
  const std::vector<double> ones(4, 1.0);
  // (1 + 2 + 3 + 0) / 4 = 1.5. The zero coefficient still counts in the denominator.
  EXPECT_EQ(initial(w, ones, config(1, 1), 0), std::vector<float>{1.5f});
  // Residual after plane 0: [-0.5, -0.5, 1.5, 0].
  EXPECT_EQ(initial(w, ones, config(2, 2), 0), (std::vector<float>{1.5f, 0.625f}));
  // Metric weights scale each magnitude; a zero weight drops its coefficient.
  const std::vector<double> g{0.0, 1.0, 3.0, 1.0};
  EXPECT_EQ(initial(w, g, config(1, 1), 0), std::vector<float>{static_cast<float>((2.0 + 9.0) / 5.0)});
}

TEST(DeterministicScales, SpreadPairForTwoPlanesOnTheLastRestart) {
  const std::vector<float> w{0.0f, -0.5f, 2.0f, 7.0f};
  const std::vector<double> g{1.0, 1.0, 1.0, 0.0};  // 7 is not scored
  // The largest scored magnitude is 2 and the smallest non-zero one is 0.5, giving 2 and 2 - 0.5 =
  // 1.5. With one restart, index 0 is already the last, so the greedy rule does not apply.
  EXPECT_EQ(initial(w, g, config(2, 1), 0), (std::vector<float>{2.0f, 1.5f}));
  EXPECT_EQ(initial(w, g, config(2, 3), 2), (std::vector<float>{2.0f, 1.5f}));
  // Only one non-zero magnitude: the spread is zero.
  const std::vector<float> same{1.0f, -1.0f};
  const std::vector<double> ones(2, 1.0);
  EXPECT_EQ(initial(same, ones, config(2, 1), 0), (std::vector<float>{1.0f, 0.0f}));
  // Three planes never use the spread pair.
  EXPECT_EQ(initial(w, g, config(3, 1), 0).size(), 3u);
}

TEST(DeterministicScales, JitteredQuantiles) {
  const std::vector<float> w{0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, -0.8f};
  // Unused index 0 stands for the greedy restart.
  const std::vector<double> ones(8, 1.0);
  // E = 4: levels 0.6125, 0.725, 0.8375 give the 5th, 6th and 7th magnitudes.
  const float v[4] = {0.0f, 0.5f, 0.6f, 0.7f};
  // The factors 1, 1.125 and 0.875 rotate by one plane per restart, and plane p is also divided by
  // 2^p. Restart 1 gives 0.5, 0.5 × 1.125 / 2 = 0.28125 and 0.5 × 0.875 / 4 = 0.109375. Row 0
  // stays empty because the loop starts at 1.
  const double factors[4][3] = {{}, {1.0, 1.125, 0.875}, {1.125, 0.875, 1.0}, {0.875, 1.0, 1.125}};
  for (std::size_t j = 1; j < 4; ++j) {
    std::vector<float> expect;
    for (int p = 0; p < 3; ++p)
      expect.push_back(static_cast<float>(static_cast<double>(v[j]) * factors[j][p] / std::ldexp(1.0, p)));
    std::stable_sort(expect.begin(), expect.end(), [](float a, float b) { return b < a; });
    EXPECT_EQ(initial(w, ones, config(3, 4), j), expect) << "restart " << j;
  }
}

TEST(DeterministicScales, HalfPrecisionRangeIsChecked) {
  const std::vector<float> w{1e5f};
  const std::vector<double> ones(2, 1.0);
  // The metric weights are cut to one entry to match the single coefficient. Its mean, 1e5, is
  // beyond the largest finite half, 65504.
  auto s = deterministic_initial_scales(w, std::span(ones).first(1), config(1, 1, ScalePrecision::F16), 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), JointFitError::scale_not_representable(0));
  EXPECT_EQ(s.error().message(), "scale for plane 0 is not deployment-representable");
  // The mean of 0.1 and 0.3 is 0.2, which must come back already rounded to a half.
  const auto f16 = initial(std::vector<float>{0.1f, 0.3f}, ones, config(1, 1, ScalePrecision::F16), 0);
  EXPECT_EQ(f16[0], f32_round_through_f16(0.2f));
}

TEST(WeightedAbsQuantile, WalksMagnitudesInOrder) {
  // Sorted magnitudes are 1, 2, 2, 3 with total weight 4. Level 0.5 needs a running weight of 2,
  // reached at the first 2; level 0.25 needs exactly 1, and meeting the target is enough to stop.
  const std::vector<float> w{3.0f, -1.0f, 2.0f, -2.0f};
  EXPECT_EQ(weighted_abs_quantile(w, std::vector<double>{1, 1, 1, 1}, 0.5), 2.0f);
  EXPECT_EQ(weighted_abs_quantile(w, std::vector<double>{1, 1, 1, 1}, 0.25), 1.0f);
  EXPECT_EQ(weighted_abs_quantile(w, std::vector<double>{1, 1, 1, 1}, 1.0), 3.0f);
  // The weight sits on the largest magnitude.
  EXPECT_EQ(weighted_abs_quantile(w, std::vector<double>{5, 0, 0, 0}, 0.1), 3.0f);
  // A level above 1 cannot be reached: the largest magnitude.
  EXPECT_EQ(weighted_abs_quantile(w, std::vector<double>{1, 1, 1, 1}, 1.5), 3.0f);
}

TEST(StartScales, AllZeroWeightsGiveZeroScales) {
  const std::vector<float> w(5, 0.0f);
  const std::vector<double> ones(5, 1.0);
  for (std::size_t P = 1; P <= 3; ++P) {
    // With three restarts the indices cover the greedy, quantile and last-restart choices, none of
    // which may divide by a zero magnitude or yield NaN.
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(initial(w, ones, config(P, 3), j), std::vector<float>(P, 0.0f));
    for (bool modulated : {false, true})
      EXPECT_EQ(*basin_scales(w, P, modulated, ScalePrecision::F16), std::vector<float>(P, 0.0f));
  }
}

// A repeatable signal with mixed signs and an envelope that grows from 1 to 2.27 at index 127, so
// the magnitudes are well spread.
std::vector<float> wave(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 0.1) * (1.0 + 0.01 * static_cast<double>(i)));
  return w;
}

TEST(StartScales, EveryBranchReturnsDescendingScales) {
  const auto w = wave(128);
  std::vector<double> g(128);
  for (std::size_t i = 0; i < 128; ++i) g[i] = 0.5 + static_cast<double>(i % 7);
  for (std::size_t P = 1; P <= 3; ++P) {
    // Index 4 is the last of five restarts, which brings in the spread pair when P is 2.
    for (std::size_t j = 0; j < 5; ++j) {
      const auto s = initial(w, g, config(P, 5), j);
      EXPECT_EQ(s.size(), P);
      EXPECT_TRUE(descending(s)) << "P=" << P << " j=" << j;
    }
    for (bool modulated : {false, true}) {
      const auto s = *basin_scales(w, P, modulated, ScalePrecision::F32);
      EXPECT_EQ(s.size(), P);
      EXPECT_TRUE(descending(s));
    }
  }
}

TEST(BasinScales, DeterministicHalfRepresentableAndWithinTheClampedRange) {
  const auto w = wave(128);
  double mean = 0.0;
  for (float v : w) mean += std::fabs(static_cast<double>(v));
  mean /= 128.0;
  for (bool modulated : {false, true}) {
    const auto a = *basin_scales(w, 3, modulated, ScalePrecision::F16);
    const auto b = *basin_scales(w, 3, modulated, ScalePrecision::F16);
    EXPECT_EQ(a, b);
    // A value that survives the round trip through half unchanged is exactly representable there.
    for (float s : a) EXPECT_EQ(f32_round_through_f16(s), s);
    // The first plane's scale is the mean magnitude times a multiplier clamped to [0.001, 8].
    const auto one = *basin_scales(w, 1, modulated, ScalePrecision::F32);
    // The 1e-6 slack absorbs the rounding of the scale to float, as the mean is kept in double.
    EXPECT_GE(one[0], 0.001 * mean * (1 - 1e-6));
    EXPECT_LE(one[0], 8.0 * mean * (1 + 1e-6));
  }
  // Proves that the modulated flag has an effect on this input.
  EXPECT_NE(*basin_scales(w, 3, false, ScalePrecision::F32), *basin_scales(w, 3, true, ScalePrecision::F32));
}

TEST(BasinScales, HalfPrecisionOverflowIsReported) {
  const std::vector<float> w{1e5f, -1e5f};
  auto s = basin_scales(w, 2, false, ScalePrecision::F16);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), JointFitError::scale_not_representable(0));
  // The same weights pass in F32, so the failure above comes from the half range and not from the
  // input.
  EXPECT_TRUE(basin_scales(w, 2, false, ScalePrecision::F32).has_value());
}

}  // namespace
}  // namespace quarvel
