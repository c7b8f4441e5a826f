/*
 * Exercises solve_scales, which fits one scale per ternary plane by solving (G + ridge·I)x = b,
 * where G holds the planes' inner products with each other under a metric and b those with the
 * weights. The ridge grows when the condition number would pass a limit; negative solutions are
 * flipped into their planes, and the result comes back in descending order at the requested
 * precision. Small cases with hand-computed eigenvalues pin these rules one at a time. Later cases
 * compare metric forms with each other and the solver with stored reference vectors.
 */
#include "quantize/scale_solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/half.hpp"
#include "quantize/vectors.hpp"

namespace quarvel {
namespace {

using Planes = std::vector<std::vector<Trit>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
const JointTernaryMetric kIdentity = JointTernaryMetric::identity();

// Unwraps a solve that must succeed. A failure is recorded without stopping the test and yields an
// empty solution, so cases that expect an error call solve_scales directly.
ScaleSolution solve(std::span<const float> w, const Planes& t, const JointTernaryMetric& m = kIdentity,
                    double ridge = 1e-6, double limit = 1e6, ScalePrecision precision = ScalePrecision::F32) {
  auto s = solve_scales(w, t, m, ridge, limit, precision);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : ScaleSolution{};
}

// G = [0] and b = [0]. Before the ridge the smallest eigenvalue is 0, hence the infinite
// condition; afterwards the 1×1 system is 1e-3·x = 0, whose condition is 1, so the ridge need not
// grow.
TEST(SolveScales, AllZeroPlaneSolvesToZeroWithTheConfiguredRidge) {
  const std::vector<float> w{1.0f, -2.0f};
  const auto s = solve(w, Planes{{0, 0}}, kIdentity, 1e-3);
  EXPECT_EQ(s.condition_before, kInf);
  EXPECT_EQ(s.ridge, 1e-3);
  EXPECT_FALSE(s.ridge_raised);
  EXPECT_EQ(s.condition_after, 1.0);
  ASSERT_EQ(s.scales.size(), 1u);
  EXPECT_EQ(s.scales[0], 0.0f);
}

TEST(SolveScales, PivotAtMostMachineEpsilonFails) {
  // The zero plane leaves the ridge alone on the diagonal, and 1e-17 is below double epsilon
  // (about 2.2e-16), so the solve reports an error instead of dividing by it.
  const std::vector<float> w{1.0f, -2.0f};
  auto s = solve_scales(w, Planes{{0, 0}}, kIdentity, 1e-17, 1e6, ScalePrecision::F32);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), JointFitError::ridge_scale_solve());
}

TEST(SolveScales, IdenticalPlanesRaiseTheRidgeToTheConditionLimit) {
  const std::vector<float> w{1.0f, 2.0f, -1.0f, 0.5f};
  const Planes t{{1, 1, -1, 0}, {1, 1, -1, 0}};
  const double limit = 100.0;
  const auto s = solve(w, t, kIdentity, 1e-6, limit);
  // G = [[3, 3], [3, 3]]: eigenvalues 6 and 0.
  EXPECT_EQ(s.condition_before, kInf);
  // Solving (6 + r) / (0 + r) = limit for r gives 6 / 99, about 0.0606, far above the configured
  // 1e-6.
  EXPECT_NEAR(s.ridge, 6.0 / (limit - 1.0), 1e-12);
  EXPECT_TRUE(s.ridge_raised);
  EXPECT_NEAR(s.condition_after, limit, 1e-9);
  // b = [4, 4]: both planes take the same share; the reconstruction is ridge-shrunk.
  EXPECT_NEAR(s.scales[0], 4.0 / (6.0 + s.ridge), 1e-6);
  // Exact equality: identical planes must not drift apart through rounding in the elimination.
  EXPECT_EQ(s.scales[0], s.scales[1]);
}

TEST(SolveScales, ConfiguredRidgeIsAFloor) {
  const std::vector<float> w{1.0f, 2.0f};
  // G is the identity, already at condition 1, so the limit asks for nothing and 0.5 stays. With b
  // = [1, 2] and a diagonal of 1.5 the solutions are 1/1.5 and 2/1.5, returned larger first.
  const auto s = solve(w, Planes{{1, 0}, {0, 1}}, kIdentity, 0.5, 1e6);
  EXPECT_EQ(s.condition_before, 1.0);
  EXPECT_EQ(s.ridge, 0.5);
  EXPECT_FALSE(s.ridge_raised);
  EXPECT_EQ(s.condition_after, 1.0);
  EXPECT_EQ(s.scales, (std::vector<float>{2.0f / 1.5f, 1.0f / 1.5f}));
}

TEST(SolveScales, NegativeSolutionsFlipTheirPlane) {
  const std::vector<float> w{-1.0f, 1.0f, 0.0f};
  const Planes t{{1, -1, 0}};
  // G = 2 and b = -2 give x = -1, which becomes scale 1 with negated trits. A ridge of 1e-300
  // vanishes when added to 2, so the result can be compared exactly.
  const auto s = solve(w, t, kIdentity, 1e-300);
  EXPECT_EQ(s.scales, std::vector<float>{1.0f});
  EXPECT_EQ(s.trits, (Planes{{-1, 1, 0}}));
  EXPECT_EQ(t[0], (std::vector<Trit>{1, -1, 0}));  // the input is untouched
}

TEST(SolveScales, OrdersPlanesByDescendingScaleKeepingTies) {
  const std::vector<float> w{0.25f, 3.0f, 3.0f};
  const Planes t{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const auto s = solve(w, t, kIdentity, 1e-300);
  EXPECT_EQ(s.scales, (std::vector<float>{3.0f, 3.0f, 0.25f}));
  // The two planes with scale 3 keep their input order, and the trits move together with their
  // scales.
  EXPECT_EQ(s.trits, (Planes{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}));
}

TEST(SolveScales, HalfPrecisionBoundsAndSubnormals) {
  // 70000 lies above 65504, the largest finite half, so F16 must refuse it while F32 returns it
  // unchanged.
  const std::vector<float> big{70000.0f};
  auto f16 = solve_scales(big, Planes{{1}}, kIdentity, 1e-300, 1e6, ScalePrecision::F16);
  ASSERT_FALSE(f16.has_value());
  EXPECT_EQ(f16.error(), JointFitError::scale_not_representable(0));
  EXPECT_EQ(solve(big, Planes{{1}}, kIdentity, 1e-300).scales[0], 70000.0f);

  // The position reported is the one in the new order.
  const std::vector<float> two{1.0f, 70000.0f};
  auto second = solve_scales(two, Planes{{0, 1}, {1, 0}}, kIdentity, 1e-300, 1e6, ScalePrecision::F16);
  EXPECT_EQ(second.error(), JointFitError::scale_not_representable(0));

  // Half subnormals are multiples of 2^-24, about 5.96e-8. 1e-6 is 16.8 such steps and rounds to
  // 17, so it survives as a small non-zero scale instead of flushing to zero.
  const std::vector<float> tiny{1e-6f};
  const auto s = solve(tiny, Planes{{1}}, kIdentity, 1e-300, 1e6, ScalePrecision::F16);
  EXPECT_EQ(s.scales[0], f16_bits_to_f32(f32_to_f16_bits(1e-6f)));
  EXPECT_GT(s.scales[0], 0.0f);
  EXPECT_LT(s.scales[0], std::ldexp(1.0f, -14));  // a half subnormal
}

TEST(SolveScales, NonFiniteGramFails) {
  const std::vector<float> w{1.0f, 1.0f};
  // Each weight is finite, but the single Gram entry 1e308 + 1e308 exceeds the largest double and
  // becomes infinite.
  const std::vector<double> m{1e308, 1e308};
  auto s = solve_scales(w, Planes{{1, 1}}, JointTernaryMetric::diagonal_f64(m), 1e-6, 1e6, ScalePrecision::F32);
  EXPECT_EQ(s.error(), JointFitError::ridge_scale_solve());
}

TEST(SolveScales, SeparableMetricsAgreeWithTheirDenseDiagonal) {
  const std::vector<float> w{0.3f, -1.2f, 2.5f, 0.7f, -0.1f};
  // These values are exact in float and in double, so the f32 form loses nothing. The zero drops
  // coefficient 3 from both G and b.
  const std::vector<double> m{0.5, 2.0, 1.0, 0.0, 3.0};
  const std::vector<float> m32(m.begin(), m.end());
  const std::vector<double> unit(5, 1.0);
  std::vector<double> dense(25, 0.0);
  // Index i * 6 is i * (5 + 1), the diagonal of a 5×5 row-major matrix.
  for (int i = 0; i < 5; ++i) dense[i * 6] = m[i];
  auto metric = DensePsdMetric::create(5, dense);
  ASSERT_TRUE(metric.has_value());
  const Planes t{{1, -1, 1, 1, 0}, {0, -1, 1, 0, -1}, {1, 0, 1, -1, 0}};
  const auto reference = solve(w, t, JointTernaryMetric::dense(*metric));
  // With output curvature 2 and damping 0 the kfac weight is 2 × half_m[i], which equals m[i]
  // exactly; that permits the exact comparisons below.
  const std::vector<double> half_m{0.25, 1.0, 0.5, 0.0, 1.5};
  for (const auto& metric_of : {JointTernaryMetric::diagonal_f64(m), JointTernaryMetric::diagonal_f32(m32),
                                JointTernaryMetric::kfac(2.0, 0.0, half_m)}) {
    const auto s = solve(w, t, metric_of);
    EXPECT_EQ(s.scales, reference.scales);
    EXPECT_EQ(s.trits, reference.trits);
    EXPECT_EQ(s.ridge, reference.ridge);
  }
  // A unit diagonal is the identity.
  EXPECT_EQ(solve(w, t, JointTernaryMetric::diagonal_f64(unit)).scales, solve(w, t).scales);
}

TEST(SolveScales, AgreesWithNumpySolve) {
  const auto records = testing::joint_vectors("solve");
  // Guards against an empty or cut-off vector set, with which the loop would pass without testing
  // much.
  ASSERT_GT(records.size(), 60u);
  for (const auto& r : records) {
    const std::size_t P = r.header_size(1), n = r.header_size(2);
    const std::string kind = r.groups[0][3];
    const double ridge = std::strtod(r.groups[0][4].c_str(), nullptr);
    const double limit = std::strtod(r.groups[0][5].c_str(), nullptr);
    const auto w = r.f32(1);
    // Trits are stored plane after plane, so plane p, coefficient i sits at p * n + i.
    const auto flat = r.ints(2);
    Planes t(P, std::vector<Trit>(n));
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t i = 0; i < n; ++i) t[p][i] = static_cast<Trit>(flat[p * n + i]);
    const auto metric_values = r.f64(3);
    const auto expect = r.f64(4);  // lambda_min, lambda_max, rho, x...
    // Declared outside the branch so that the matrix given to the metric is still alive when solve
    // runs.
    std::optional<DensePsdMetric> dense;
    JointTernaryMetric metric = kIdentity;
    if (kind == "diag") metric = JointTernaryMetric::diagonal_f64(metric_values);
    if (kind == "dense") {
      auto m = DensePsdMetric::create(n, metric_values);
      ASSERT_TRUE(m.has_value()) << m.error().message();
      dense = std::move(*m);
      metric = JointTernaryMetric::dense(*dense);
    }
    const auto s = solve(w, t, metric, ridge, limit);
    SCOPED_TRACE("P=" + std::to_string(P) + " n=" + std::to_string(n) + " " + kind);
    const double lmin = expect[0], lmax = expect[1], rho = expect[2];
    EXPECT_NEAR(s.ridge, rho, 1e-9 * std::max(rho, 1e-6));
    // Rounding can leave a singular matrix with a slightly negative eigenvalue. Conditions are
    // compared only when the smallest one clearly exceeds noise, since otherwise the ratio is
    // mostly rounding error.
    const double l0 = std::max(lmin, 0.0);
    if (lmax > 0 && l0 > 1e-9 * lmax) {
      EXPECT_NEAR(s.condition_before, lmax / l0, 1e-7 * (lmax / l0));
      EXPECT_NEAR(s.condition_after, (lmax + rho) / (l0 + rho), 1e-7 * ((lmax + rho) / (l0 + rho)));
    }
    // Reference solutions are signed and in input plane order; magnitudes sorted in descending
    // order match the form solve returns.
    std::vector<double> x(expect.begin() + 3, expect.end());
    for (double& v : x) v = std::fabs(v);
    std::sort(x.rbegin(), x.rend());
    ASSERT_EQ(s.scales.size(), P);
    for (std::size_t p = 0; p < P; ++p) {
      EXPECT_NEAR(s.scales[p], x[p], 1e-6 * std::max(x[p], 1.0)) << "plane " << p;
    }
    // Sign normalisation keeps the reconstruction: sum of solved x_p t_p equals ours.
    for (std::size_t i = 0; i < n; ++i) {
      double a = 0.0, b = 0.0;
      for (std::size_t p = 0; p < P; ++p) {
        a += static_cast<double>(s.scales[p]) * s.trits[p][i];
        b += expect[3 + p] * t[p][i];
      }
      EXPECT_NEAR(a, b, 1e-5 * std::max(std::fabs(b), 1.0));
    }
  }
}

}  // namespace
}  // namespace quarvel
