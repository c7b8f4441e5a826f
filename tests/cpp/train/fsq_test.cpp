/*
 * Checks a quantizer that bounds each value, maps it to u = (bounded + 1) / 2 · (L - 1) for its
 * channel's level count L, rounds u to a whole level and maps that back to [-1, 1]. Hard and soft
 * modes share one forward result and differ in the gradient; the stochastic mode differs in the
 * rounding and shares the hard gradient. Expected values repeat the arithmetic in the same order,
 * because most comparisons are exact.
 */
#include "train/fsq.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::train {
namespace {

using fsq::FsqBound;
using fsq::FsqConfig;
using fsq::FsqSte;

FsqConfig config(std::vector<std::uint32_t> levels, std::uint64_t len, FsqBound bound) {
  // The count must be taken before `levels` is moved into the config on the next line.
  const std::uint64_t channels = levels.size();
  return FsqConfig{std::move(levels), channels, len, bound};
}

const FsqSte kHard{FsqSte::Hard{}};

TEST(FsqForward, TwoLevelsGiveTheSigns) {
  const std::vector<float> x{-3.0f, -0.2f, 0.0f, 0.3f, 5.0f};
  for (FsqBound bound : {FsqBound::Tanh, FsqBound::Clamp}) {
    const auto y = fsq::forward(x, config({2}, 5, bound), kHard);
    EXPECT_EQ(y, (std::vector<float>{-1.0f, -1.0f, 1.0f, 1.0f, 1.0f}));  // u = 0.5 rounds up
  }
}

TEST(FsqForward, ThreeLevelClampGridAndSaturation) {
  const std::vector<float> x{0.0f, 0.5f, -0.5f, 2.0f, -7.0f, 0.49f};
  const auto y = fsq::forward(x, config({3}, 6, FsqBound::Clamp), kHard);
  // For L = 3, u is the clamped x plus 1: 0.5 gives 1.5, which rounds up to level 2, and -0.5
  // gives 0.5, which rounds up to level 1, the value 0.
  EXPECT_EQ(y, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f, -1.0f, 0.0f}));
}

TEST(FsqForward, HalfIsAddedInSinglePrecision) {
  // With L = 2 (m = 1) and Clamp, x = 2u - 1 gives u exactly; u = 0.49999997 rounds up.
  const float u = 0.49999997f;
  const float x = 2.0f * u - 1.0f;
  ASSERT_EQ(((x + 1.0f) * 0.5f) * 1.0f, u);
  // u is 0.5 - 2^-25, so u + 0.5 lies halfway between 1 - 2^-24 and 1 and rounds to 1 in single
  // precision; its floor is level 1. std::round, or a sum in double, would give level 0 and the
  // output -1.
  EXPECT_EQ(fsq::forward(std::vector<float>{x}, config({2}, 1, FsqBound::Clamp), kHard)[0], 1.0f);
}

TEST(FsqForward, ChannelsUseTheirOwnLevels) {
  const std::vector<float> x{0.4f, 0.4f, 0.4f, 0.4f};
  const auto y = fsq::forward(x, config({2, 5}, 2, FsqBound::Clamp), kHard);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[2], 0.5f);  // u = 2.8 -> 3 of 4
}

TEST(FsqForward, SoftForwardIsTheHardOne) {
  const std::vector<float> x{-0.9f, -0.1f, 0.2f, 0.77f, 1.5f, 0.0f};
  const auto cfg = config({4, 7}, 3, FsqBound::Tanh);
  EXPECT_EQ(fsq::forward(x, cfg, FsqSte{FsqSte::Soft{0.7f}}), fsq::forward(x, cfg, kHard));
}

TEST(FsqForward, NaNPassesThrough) {
  const auto y = fsq::forward(std::vector<float>{std::numeric_limits<float>::quiet_NaN()},
                              config({3}, 1, FsqBound::Clamp), kHard);
  EXPECT_TRUE(std::isnan(y[0]));
}

float reference_draw(std::uint64_t seed, std::uint64_t i) {
  // The draw depends only on the seed and the element's index. The `| 1` keeps the state nonzero,
  // since these xorshift steps turn zero into zero. The result is at most 0.999999, so it stays
  // below 1.
  std::uint64_t s = (seed ^ (i * 0x9E3779B97F4A7C15ull)) | 1;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return static_cast<float>(s % 1000000) / 1000000.0f;
}

TEST(FsqForward, StochasticDrawsPerElement) {
  std::vector<float> x(64);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -1.0f + 2.0f * static_cast<float>(i) / 63.0f;
  const auto cfg = config({5}, 64, FsqBound::Clamp);
  const FsqSte ste{FsqSte::Stochastic{12345}};
  const auto y = fsq::forward(x, cfg, ste);
  EXPECT_EQ(y, fsq::forward(x, cfg, ste));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float u = ((x[i] + 1.0f) * 0.5f) * 4.0f;
    const float fl = std::floor(u);
    // Goes up with a chance equal to the fraction of u: 2.8 becomes 3 when the draw is below 0.8.
    // At x = 1, u is exactly 4 and the strict comparison keeps it there, so q never passes the top
    // level.
    const float q = reference_draw(12345, i) < u - fl ? fl + 1.0f : fl;
    EXPECT_EQ(y[i], ((q / 4.0f) + (q / 4.0f)) - 1.0f) << i;
  }
  // Element 10's draw does not depend on the other elements.
  const auto tail = fsq::forward(std::span<const float>(x).subspan(0, 11), config({5}, 11, FsqBound::Clamp), ste);
  EXPECT_EQ(tail[10], y[10]);
}

TEST(FsqForward, StochasticNeverMovesExactGridPoints) {
  const std::vector<float> x{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, -4.0f, 4.0f};
  for (std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 987654321ull}) {
    const auto y = fsq::forward(x, config({5}, 7, FsqBound::Clamp), FsqSte{FsqSte::Stochastic{seed}});
    // On a grid point the fraction is 0 and no draw is below 0; -4 and 4 reach the end points by
    // clamping first.
    EXPECT_EQ(y, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, -1.0f, 1.0f}));
  }
}

TEST(FsqVjp, HardGradients) {
  const std::vector<float> x{-1.0f, -0.5f, 0.0f, 1.0f, 2.0f};
  const std::vector<float> g{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const auto clamp = fsq::vjp_hard(x, config({3}, 5, FsqBound::Clamp), g)[0];
  // The clamp gate is strict: x = -1 and x = 1 get no gradient, although the forward pass leaves
  // them unchanged.
  EXPECT_EQ(clamp, (std::vector<float>{0.0f, 2.0f, 3.0f, 0.0f, 0.0f}));
  const auto tanh = fsq::vjp_hard(x, config({3}, 5, FsqBound::Tanh), g)[0];
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float t = std::tanh(x[i]);
    EXPECT_EQ(tanh[i], g[i] * (1.0f - t * t));
  }
}

TEST(FsqVjp, StochasticAndSoftWithZeroAlphaAreHard) {
  const std::vector<float> x{-1.3f, -0.5f, 0.1f, 0.99f, 1.0f, 0.3f};
  const std::vector<float> g{1.0f, -2.0f, 3.0f, 4.0f, 5.0f, 0.25f};
  for (FsqBound bound : {FsqBound::Tanh, FsqBound::Clamp}) {
    const auto cfg = config({3, 4}, 3, bound);
    const auto hard = fsq::vjp(x, cfg, kHard, g);
    EXPECT_EQ(fsq::vjp(x, cfg, FsqSte{FsqSte::Stochastic{77}}, g), hard);
    EXPECT_EQ(fsq::vjp(x, cfg, FsqSte{FsqSte::Soft{0.0f}}, g), hard);
  }
}

TEST(FsqVjp, SoftGradient) {
  const std::vector<float> x{-0.3f, 0.6f, 1.0f, 0.2f};
  const std::vector<float> g{1.0f, 2.0f, 3.0f, -1.0f};
  const float alpha = 0.4f;
  const auto cfg = config({3, 5}, 2, FsqBound::Clamp);
  const auto gx = fsq::vjp(x, cfg, FsqSte{FsqSte::Soft{alpha}}, g)[0];
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float m = i < 2 ? 2.0f : 4.0f;
    const float gate = std::fabs(x[i]) < 1.0f ? 1.0f : 0.0f;
    // The angle makes one full turn per level, so the factor is 1 - alpha = 0.6 on a grid point
    // and 1 + alpha = 1.4 halfway between two.
    const float theta = (((x[i] + 1.0f) * 0.5f) * m) * 6.2831855f;
    EXPECT_EQ(gx[i], gate * (g[i] * (1.0f - alpha * std::cos(theta)))) << i;
  }
  EXPECT_EQ(gx[2], 0.0f);
}

TEST(FsqVjp, ProcessesTheShorterLength) {
  const std::vector<float> x{0.1f, 0.2f, 0.3f};
  const std::vector<float> g{1.0f, 1.0f};
  EXPECT_EQ(fsq::vjp(x, config({2}, 3, FsqBound::Clamp), kHard, g)[0].size(), 2u);
  EXPECT_EQ(fsq::vjp(x, config({2}, 3, FsqBound::Clamp), FsqSte{FsqSte::Soft{1.0f}}, g)[0].size(), 2u);
}

}  // namespace
}  // namespace quarvel::train
