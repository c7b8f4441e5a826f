/*
 * Tests how a group of weights is fitted by planes of digits 0, -1 and 1, each plane with its own
 * scale. The exact assignment comes first, held to a scalar scan, to the vector scan and to stored
 * vectors. The objective is then checked against hand-worked sums and used to compare the
 * metric-aware assignment with the exact one. The optimizer tests build on both, since
 * expect_state_invariants recomputes the reconstruction and the objective from the returned scales
 * and digits. Many expectations are exact floating-point equalities, so a change in tie-breaking
 * or summation order can show up here.
 */
#include "quantize/joint_start.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/assign_scan.hpp"
#include "quantize/start_scales.hpp"
#include "quantize/vectors.hpp"

namespace quarvel {
namespace {

using Planes = std::vector<std::vector<Trit>>;
// Scores a residual by its plain square, so expected objectives can be summed by hand.
const JointTernaryMetric kIdentity = JointTernaryMetric::identity();

// Plane count, iteration limit and precision vary between tests; the rest is fixed. The ridge of
// 1e-6 matters: it keeps a solved scale slightly off a perfect fit, which
// ExactSingleWeightStopsAfterOneIteration depends on.
JointTernaryConfig config(std::size_t planes, std::size_t max_iterations = 8,
                          ScalePrecision precision = ScalePrecision::F32) {
  JointTernaryConfig c;
  c.planes = planes;
  c.max_iterations = max_iterations;
  c.ridge = 1e-6;
  c.em_restarts = 2;
  c.ridge_condition_limit = 1e6;
  c.scale_precision = precision;
  return c;
}

// Ties go to the lowest combination index. Digits are tried in the order 0, -1, 1 and plane 0
// changes fastest, so with two planes (1, 0) is index 2 and (0, 1) is index 6.
TEST(ExactAssignment, FirstBestCombinationWins) {
  const std::vector<float> half{0.5f};
  const std::vector<float> one{1.0f};
  // Errors 0.25, 2.25, 0.25: digit 0 comes first.
  EXPECT_EQ(*exact_ternary_assignment(half, one), (Planes{{0}}));
  const std::vector<float> w{0.3f, -7.0f, 2.0f};
  // Zero scales of either sign make all 27 candidates equal, so each weight takes combination 0,
  // whatever its value.
  const std::vector<float> zeros{0.0f, -0.0f, 0.0f};
  EXPECT_EQ(*exact_ternary_assignment(w, zeros), (Planes{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
  const std::vector<float> two{2.0f, 0.5f};
  // Columns are weights. 0.3 is nearest to 0.5 (squared error 0.04 against 0.09 for zero), -7.0
  // saturates at the lowest sum -2.5, and 2.0 is hit exactly by the first scale alone.
  EXPECT_EQ(*exact_ternary_assignment(w, two), (Planes{{0, -1, 1}, {1, -1, 0}}));
  // Far from every candidate the squared errors round to one value: the first combination
  // wins, not the nearest one.
  const std::vector<float> far{1e30f, -1e30f};
  EXPECT_EQ(*exact_ternary_assignment(far, one), (Planes{{0, 0}}));
  // Candidates that overflow f32 score infinity and are never chosen.
  const std::vector<float> huge{3e38f, 3e38f};
  // Adding both scales gives 6e38, past the f32 limit of about 3.4e38. (1, 0) and (0, 1) both fit
  // exactly, and index 2 comes before index 6.
  const std::vector<float> big{3e38f};
  EXPECT_EQ(*exact_ternary_assignment(big, huge), (Planes{{1}, {0}}));
}

TEST(ExactAssignment, MatchesAScalarScanOnManyGroups) {
  // The scan exactly as the rule states it, one weight at a time.
  auto reference = [](std::span<const float> w, std::span<const float> s) {
    // The base-3 digits of c select the candidate, plane 0 reading the lowest. For two planes c =
    // 5 splits into 2 and 1, which gives digit 1 in plane 0 and -1 in plane 1.
    const Trit digits[3] = {0, -1, 1};
    Planes out(s.size(), std::vector<Trit>(w.size()));
    const std::size_t count = s.size() == 1 ? 3 : s.size() == 2 ? 9 : 27;
    for (std::size_t i = 0; i < w.size(); ++i) {
      double best = std::numeric_limits<double>::infinity();
      std::size_t best_c = 0;
      for (std::size_t c = 0; c < count; ++c) {
        float r = 0.0f;
        // The candidate is summed in f32, plane by plane, and only its difference from the weight
        // is taken in double. Summing in double would round differently and could create or break
        // ties.
        for (std::size_t p = 0, q = c; p < s.size(); ++p, q /= 3) r += s[p] * static_cast<float>(digits[q % 3]);
        const double d = static_cast<double>(w[i]) - static_cast<double>(r);
        // The strict comparison keeps the first of equal candidates. Because best starts at
        // infinity, a candidate with infinite error never wins, and best_c stays 0 if no error is
        // finite.
        if (d * d < best) {
          best = d * d;
          best_c = c;
        }
      }
      for (std::size_t p = 0, q = best_c; p < s.size(); ++p, q /= 3) out[p][i] = digits[q % 3];
    }
    return out;
  };
  std::uint64_t x = 12345;
  // A linear congruential step in wrapping 64-bit arithmetic. The top 53 bits times 2^-53 give an
  // exact double in [0, 1), so each run sees the same data.
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + trial % 300;  // odd and even lengths, beyond one block
    const std::size_t P = 1 + trial % 3;
    std::vector<float> s(P);
    for (auto& v : s) v = static_cast<float>(next() * 2.0);
    if (trial % 5 == 0) s[P - 1] = s[0];  // repeated scales make many exact ties
    // A zero scale makes the three digits of plane 0 equivalent, so each weight meets ties and
    // digit 0 has to win there.
    if (trial % 7 == 0) s[0] = 0.0f;
    std::vector<float> w(n);
    for (auto& v : w) {
      const double u = next();
      // Mostly near the candidates, sometimes on a midpoint or far away.
      v = u < 0.1 ? s[0] * 0.5f : u < 0.15 ? static_cast<float>((u - 0.125) * 1e30) : static_cast<float>((u - 0.5) * 6.0);
    }
    EXPECT_EQ(*exact_ternary_assignment(w, s), reference(w, s)) << "trial " << trial;
  }
}

// Some inputs carry a second fault that a later check would report, which pins the order:
// emptiness, weights, scale count, scale values. In the second case the NaN at index 1 is reported
// ahead of both the infinity at index 2 and the four scales.
TEST(ExactAssignment, ValidatesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> w, s;
    JointFitError error;
  } cases[] = {
      {{}, {nan}, JointFitError::empty_weights()},
      {{1.0f, nan, inf}, {1.0f, 2.0f, 3.0f, 4.0f}, JointFitError::non_finite_weight(1)},
      {{1.0f}, {1.0f, 2.0f, 3.0f, 4.0f}, JointFitError::assignment_scale_count(4)},
      {{1.0f}, {}, JointFitError::assignment_scale_count(0)},
      {{1.0f}, {-1e-30f}, JointFitError::invalid_assignment_scale(0)},
      {{1.0f}, {1.0f, inf}, JointFitError::invalid_assignment_scale(1)},
      {{1.0f}, {1.0f, 0.5f, nan}, JointFitError::invalid_assignment_scale(2)},
  };
  for (const auto& c : cases) {
    auto r = exact_ternary_assignment(c.w, c.s);
    ASSERT_FALSE(r.has_value()) << c.error.message();
    EXPECT_EQ(r.error(), c.error) << r.error().message();
  }
  const std::vector<float> w{1.0f};
  // Negative zero does not compare below zero, so it passes where -1e-30 is rejected.
  const std::vector<float> negative_zero{-0.0f};
  EXPECT_TRUE(exact_ternary_assignment(w, negative_zero).has_value());
}

// Calls the portable and the vector scan directly, without exact_ternary_assignment in between,
// and demands identical choices, ties included.
TEST(ExactAssignment, ScanVariantsAgree) {
  const auto simd = assign_scan::vector_scan();
  if (simd == nullptr) GTEST_SKIP() << "no vector variant on this build or CPU";
  const auto portable = assign_scan::portable_scan();
  std::uint64_t x = 99;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  };
  for (int trial = 0; trial < 200; ++trial) {
    // One, two or three planes give 3, 9 or 27 candidates.
    const std::size_t count = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 9 : 27;
    double values[27];
    for (std::size_t c = 0; c < count; ++c)
      values[c] = static_cast<double>(static_cast<float>((next() - 0.5) * 4.0));
    if (trial % 4 == 0) values[count - 1] = values[0];  // duplicates tie
    // Lengths are multiples of four from 4 to 256; the scans are not exercised here with any other
    // length.
    const std::size_t padded = 4 * (1 + static_cast<std::size_t>(trial) % 64);
    std::vector<double> wide(padded), a(padded), b(padded);
    for (auto& w : wide) w = static_cast<double>(static_cast<float>((next() - 0.5) * 6.0));
    // A midpoint is equally far from the first and the last candidate, so where no other candidate
    // is nearer the scans must break the tie the same way. Where those two values were made equal
    // above, the midpoint is the candidate itself.
    for (std::size_t k = 0; k < padded; k += 7) wide[k] = (values[0] + values[count - 1]) / 2;  // midpoints
    portable(wide.data(), padded, values, count, a.data());
    simd(wide.data(), padded, values, count, b.data());
    ASSERT_EQ(a, b) << "trial " << trial;
  }
}

TEST(ExactAssignment, AgreesWithNumpyBruteForce) {
  const auto records = testing::joint_vectors("assign");
  ASSERT_GE(records.size(), 18u);
  for (const auto& r : records) {
    const std::size_t P = r.header_size(1), n = r.header_size(2);
    const auto scales = r.f32(1);
    const auto w = r.f32(2);
    // Expected digits are stored plane after plane: with n = 5, weight 2 of plane 1 sits at 1 * 5
    // + 2 = 7.
    const auto flat = r.ints(3);
    auto got = exact_ternary_assignment(w, scales);
    ASSERT_TRUE(got.has_value());
    for (std::size_t p = 0; p < P; ++p)
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(int{(*got)[p][i]}, flat[p * n + i]) << "P=" << P << " i=" << i;
  }
}

// The residuals are 0.5, -1 and 0, so their squares are 0.25, 1 and 0, and the third weight adds
// nothing under any metric. These values and products are exact in binary, which permits exact
// comparison.
TEST(MetricObjective, TermsPerMetric) {
  const std::vector<float> w{1.0f, -2.0f, 0.5f};
  const std::vector<float> r{0.5f, -1.0f, 0.5f};
  const std::vector<float> m32{2.0f, 0.5f, 3.0f};
  const std::vector<double> m64{2.0, 0.5, 3.0};
  const std::vector<double> diag{1.0, 0.25, 1.0};
  EXPECT_EQ(*metric_objective(w, r, kIdentity), 0.25 + 1.0);
  EXPECT_EQ(*metric_objective(w, r, JointTernaryMetric::diagonal_f32(m32)), 0.5 + 0.5);
  EXPECT_EQ(*metric_objective(w, r, JointTernaryMetric::diagonal_f64(m64)), 0.5 + 0.5);
  // The first argument multiplies the diagonal and the second is added to it: weight 0 gets 2 * 1
  // + 0.5 = 2.5 and weight 1 gets 2 * 0.25 + 0.5 = 1.
  EXPECT_EQ(*metric_objective(w, r, JointTernaryMetric::kfac(2.0, 0.5, diag)), 0.25 * 2.5 + 1.0 * 1.0);
  // Shorter metric slices score only the weights they cover.
  const std::vector<double> short_m{4.0};
  EXPECT_EQ(*metric_objective(w, r, JointTernaryMetric::diagonal_f64(short_m)), 1.0);
}

TEST(MetricObjective, OverflowIsNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> w{1.0f, 2.0f};
  // An infinite reconstruction makes the squared residual infinite, which must come back as an
  // error and not as an objective.
  const std::vector<float> r{0.0f, inf};
  auto identity = metric_objective(w, r, kIdentity);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error(), JointFitError::non_finite_objective());
  const std::vector<float> w1{3e38f, -3e38f};
  const std::vector<float> r1{-3e38f, 3e38f};
  // The residual of 6e38 is finite in double and so is its square, 3.6e77. The factor 1e300 is
  // what takes the term past the double limit of about 1.8e308.
  const std::vector<double> huge{1e300, 1.0};
  auto diagonal = metric_objective(w1, r1, JointTernaryMetric::diagonal_f64(huge));
  ASSERT_FALSE(diagonal.has_value());
  EXPECT_EQ(diagonal.error(), JointFitError::non_finite_objective());
}

TEST(MetricObjective, RoundingBelowZeroBecomesZero) {
  // A rank-one metric c·vvᵀ, v = (1, 1, -2), with residuals almost in its null space: the
  // exact form is a few ulps² above zero, the rounded sum of its nine terms below it.
  const double c = std::strtod("0x1.b97f31822599fp-1", nullptr);
  const double v[3] = {1.0, 1.0, -2.0};
  std::vector<double> values(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) values[i * 3 + j] = v[i] * v[j] * c;
  auto M = DensePsdMetric::create(3, values);
  ASSERT_TRUE(M.has_value()) << M.error().message();
  const std::vector<float> w{0.6866905093193054f, 0.686690628528595f, 0.6866905689239502f};
  double raw = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) raw += (static_cast<double>(w[i]) * values[i * 3 + j]) * static_cast<double>(w[j]);
  // Confirms that the raw sum really is negative. Without this the test could pass on input that
  // never needs to be raised to zero.
  ASSERT_LT(raw, 0.0);
  const std::vector<float> r{0.0f, 0.0f, 0.0f};
  const double got = *metric_objective(w, r, JointTernaryMetric::dense(*M));
  EXPECT_EQ(got, 0.0);
  // Equality alone would accept -0.0, so the sign bit is checked too.
  EXPECT_FALSE(std::signbit(got));
}

TEST(MetricObjective, AgreesWithNumpyQuadraticForm) {
  const auto records = testing::joint_vectors("objective");
  ASSERT_GE(records.size(), 12u);
  for (const auto& rec : records) {
    const std::size_t n = rec.header_size(1);
    auto M = DensePsdMetric::create(n, rec.f64(3));
    ASSERT_TRUE(M.has_value()) << M.error().message();
    const double expected = rec.f64(4)[0];
    const double got = *metric_objective(rec.f32(1), rec.f32(2), JointTernaryMetric::dense(*M));
    // The tolerance is relative, with a floor: for expected values under 1e-3 it stays at 1e-15,
    // so a form close to zero does not demand an unreachable match.
    EXPECT_NEAR(got, expected, 1e-12 * std::max(expected, 1e-3)) << "n=" << n;
  }
}

// Without coupling between weights, a positive factor scales the errors of all candidates of one
// weight alike, so the best digits stay the same.
TEST(AssignmentForMetric, SeparableMetricsUseTheExactAssignment) {
  const std::vector<float> w{0.4f, -1.6f, 0.9f, 0.05f};
  const std::vector<float> s{1.0f, 0.5f};
  const std::vector<double> m{5.0, 0.1, 2.0, 1.0};
  const auto exact = *exact_ternary_assignment(w, s);
  EXPECT_EQ(*assignment_for_metric(w, s, JointTernaryMetric::diagonal_f64(m)), exact);
  EXPECT_EQ(*assignment_for_metric(w, s, JointTernaryMetric::kfac(1.0, 1.0, m)), exact);
}

TEST(AssignmentForMetric, DenseSweepsAccountForCoupling) {
  // Strong positive coupling: rounding each weight alone leaves two errors of the same sign
  // that the metric punishes together; moving one weight to the other side pays off.
  const std::vector<double> values{1.0, 0.9, 0.9, 1.0};
  auto M = DensePsdMetric::create(2, values);
  ASSERT_TRUE(M.has_value());
  const auto metric = JointTernaryMetric::dense(*M);
  const std::vector<float> w{0.4f, 0.4f};
  const std::vector<float> s{1.0f};
  const auto exact = *exact_ternary_assignment(w, s);
  EXPECT_EQ(exact, (Planes{{0, 0}}));
  const auto swept = *assignment_for_metric(w, s, metric);
  // Residuals (0.4, 0.4) score 0.16 + 0.16 + 2 * 0.9 * 0.16 = 0.608. Moving weight 0 to digit 1
  // gives (-0.6, 0.4), which scores 0.36 + 0.16 - 0.432 = 0.088, and moving weight 1 as well would
  // give 1.368. Digits (0, 1) would score the same as (1, 0), so this also pins which weight
  // moves.
  EXPECT_EQ(swept, (Planes{{1, 0}}));
  const auto objective = [&](const Planes& t) {
    return *metric_objective(w, reconstruct(s, t, w.size()), metric);
  };
  EXPECT_LT(objective(swept), objective(exact));
  // A diagonal dense metric changes nothing: its sweeps find no strictly better digit.
  auto D = DensePsdMetric::create(2, std::vector<double>{1.0, 0.0, 0.0, 3.0});
  EXPECT_EQ(*assignment_for_metric(w, s, JointTernaryMetric::dense(*D)), exact);
}

TEST(AssignmentForMetric, DenseSweepsNeverWorsenTheObjective) {
  const auto records = testing::joint_vectors("objective");
  for (const auto& rec : records) {
    const std::size_t n = rec.header_size(1);
    auto M = DensePsdMetric::create(n, rec.f64(3));
    ASSERT_TRUE(M.has_value());
    const auto metric = JointTernaryMetric::dense(*M);
    const auto w = rec.f32(1);
    for (const auto& s : {std::vector<float>{0.8f}, std::vector<float>{1.1f, 0.4f}, std::vector<float>{1.0f, 0.5f, 0.2f}}) {
      const auto exact = *exact_ternary_assignment(w, s);
      const auto swept = *assignment_for_metric(w, s, metric);
      const double before = *metric_objective(w, reconstruct(s, exact, n), metric);
      const double after = *metric_objective(w, reconstruct(s, swept, n), metric);
      // The slack is relative and leaves room for rounding only; if the exact assignment already
      // scores zero, the swept one must too.
      EXPECT_LE(after, before + 1e-12 * before) << "n=" << n;
    }
  }
}

// Checks that hold for any successful start. The trace is the initial objective plus one entry per
// update, so entries k - 1 and k bracket update k - 1. The ASSERT returns from this helper only,
// and the calling test carries on after it.
void expect_state_invariants(const FitState& st, std::span<const float> w, const JointTernaryMetric& metric) {
  ASSERT_EQ(st.objective_trace.size(), st.receipt.updates.size() + 1);
  EXPECT_EQ(st.objective_trace.front(), st.receipt.initial_objective);
  EXPECT_EQ(st.objective_trace.back(), st.objective);
  EXPECT_EQ(st.receipt.final_objective, st.objective);
  for (std::size_t k = 1; k < st.objective_trace.size(); ++k) {
    // An equal value would mean that an update was recorded without any gain.
    EXPECT_LT(st.objective_trace[k], st.objective_trace[k - 1]);
    EXPECT_EQ(st.receipt.updates[k - 1].objective_before, st.objective_trace[k - 1]);
    EXPECT_EQ(st.receipt.updates[k - 1].objective_after, st.objective_trace[k]);
  }
  EXPECT_EQ(st.reconstruction, reconstruct(st.scales, st.trits, w.size()));
  // Exact equality means the stored objective is that of the stored reconstruction computed
  // afresh, not a running value that has gathered rounding.
  EXPECT_EQ(st.objective, *metric_objective(w, st.reconstruction, metric));
  // Solves are logged whether accepted or not and numbered from 0, so the iteration named by an
  // update must have a solve.
  for (std::size_t k = 0; k < st.receipt.scale_solves.size(); ++k) EXPECT_EQ(st.receipt.scale_solves[k].iteration, k);
  for (const auto& u : st.receipt.updates) EXPECT_LT(u.iteration, st.receipt.scale_solves.size());
}

// Digit 1 with scale 0.5 already fits perfectly, at objective 0. Neither the solve nor another
// digit can go lower, so the run ends after one iteration although the limit is 8.
TEST(OptimizeStart, ExactSingleWeightStopsAfterOneIteration) {
  const std::vector<float> w{0.5f};
  auto st = optimize_start(w, kIdentity, config(1), {0.5f}, JointFitStart::deterministic(3));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->objective, 0.0);
  EXPECT_EQ(st->receipt.start, JointFitStart::deterministic(3));
  ASSERT_EQ(st->receipt.scale_solves.size(), 1u);
  EXPECT_FALSE(st->receipt.scale_solves[0].accepted);  // the ridge shrinks 0.5 a little
  EXPECT_TRUE(st->receipt.updates.empty());
  EXPECT_EQ(st->scales, std::vector<float>{0.5f});
  EXPECT_EQ(st->trits, (Planes{{1}}));
  expect_state_invariants(*st, w, kIdentity);
}

TEST(OptimizeStart, IterationLimits) {
  const std::vector<float> w{0.9f, -0.3f, 1.7f, -1.1f, 0.2f, 0.6f, -2.2f, 0.05f};
  auto none = optimize_start(w, kIdentity, config(2, 0), {3.0f, 0.1f}, JointFitStart::softened_relay());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->receipt.scale_solves.empty());
  EXPECT_EQ(none->scales, (std::vector<float>{3.0f, 0.1f}));  // kept exactly as passed
  auto one = optimize_start(w, kIdentity, config(2, 1), {3.0f, 0.1f}, JointFitStart::softened_relay());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->receipt.scale_solves.size(), 1u);
  EXPECT_LT(one->objective, none->objective);
  expect_state_invariants(*one, w, kIdentity);
  auto many = optimize_start(w, kIdentity, config(2, 50), {3.0f, 0.1f}, JointFitStart::softened_relay());
  ASSERT_TRUE(many.has_value());
  EXPECT_LE(many->objective, one->objective);
  // Fewer than 50 solves shows that the loop ended before reaching its limit.
  EXPECT_LT(many->receipt.scale_solves.size(), 50u);
  expect_state_invariants(*many, w, kIdentity);
}

TEST(OptimizeStart, ErrorsEndTheStart) {
  const std::vector<float> w{1e5f, 1.0f};
  // With both digits at 1 the least-squares scale is near 50000, which F16 can hold, as its
  // maximum is 65504. Once the weight 1.0 falls to digit 0, the scale is fitted to 1e5 alone and
  // no longer fits. The limit of 4 leaves room for that second solve.
  auto f16 = optimize_start(w, kIdentity, config(1, 4, ScalePrecision::F16), {1.0f},
                            JointFitStart::deterministic(0));
  ASSERT_FALSE(f16.has_value());
  EXPECT_EQ(f16.error(), JointFitError::scale_not_representable(0));
  const std::vector<float> big{3e38f, -3e38f};
  // The squared residual is about 9e76, and times 1e300 it overflows, so the objective is already
  // infinite for the initial digits.
  const std::vector<double> heavy{1e300, 1e300};
  auto overflow =
      optimize_start(big, JointTernaryMetric::diagonal_f64(heavy), config(1), {1.0f}, JointFitStart::deterministic(0));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), JointFitError::non_finite_objective());
}

TEST(OptimizeStart, NeverBeatsTheNumpyLowerBound) {
  const auto records = testing::joint_vectors("bound");
  ASSERT_GE(records.size(), 12u);
  for (const auto& rec : records) {
    const std::size_t P = rec.header_size(1), n = rec.header_size(2);
    const std::string kind = rec.groups[0][3];
    const auto w = rec.f32(1);
    const auto metric_values = rec.f64(2);
    const double bound = rec.f64(3)[0];
    // Declared before metric and outside the branch, so the matrix outlives the metric built from
    // it.
    std::optional<DensePsdMetric> dense;
    JointTernaryMetric metric = kIdentity;
    // Per-weight factors for choosing the initial scales: ones for the identity, the metric values
    // for a diagonal metric, and the matrix diagonal, raised to at least zero, for a dense one.
    std::vector<double> g(n, 1.0);
    if (kind == "diag") {
      metric = JointTernaryMetric::diagonal_f64(metric_values);
      g = metric_values;
    }
    if (kind == "dense") {
      dense = *DensePsdMetric::create(n, metric_values);
      metric = JointTernaryMetric::dense(*dense);
      for (std::size_t i = 0; i < n; ++i) g[i] = std::max(metric_values[i * n + i], 0.0);
    }
    for (std::size_t j = 0; j < 2; ++j) {
      auto cfg = config(P, 16);
      auto init = deterministic_initial_scales(w, g, cfg, j);
      ASSERT_TRUE(init.has_value());
      auto st = optimize_start(w, metric, cfg, *init, JointFitStart::deterministic(j));
      ASSERT_TRUE(st.has_value()) << st.error().message();
      expect_state_invariants(*st, w, metric);
      // The f32 reconstruction may sit a rounding off the planes' span, so the bound holds
      // to about f32 precision rather than exactly.
      EXPECT_GE(st->objective, bound * (1 - 1e-5) - 1e-9) << kind << " P=" << P << " n=" << n;
    }
  }
}

TEST(OptimizeStart, SideBySideStartsEqualSeparateOnes) {
  const std::size_t n = 24;
  std::vector<float> w(n);
  std::vector<double> values(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = static_cast<float>(std::sin(1.3 * static_cast<double>(i)) * 0.7);
    for (std::size_t j = 0; j < n; ++j)
      values[i * n + j] = 1.0 / (1.0 + std::fabs(static_cast<double>(i) - static_cast<double>(j)));
  }
  auto M = DensePsdMetric::create(n, values);
  ASSERT_TRUE(M.has_value()) << M.error().message();
  const std::vector<double> diag(n, 2.0);
  // Six starts: more than one batch of four, with different lengths, one failing.
  const std::vector<std::vector<float>> initial{{0.9f, 0.3f}, {0.5f, 0.5f}, {2.0f, 0.01f},
                                                {0.0f, 0.0f}, {0.7f, -1.0f}, {1.1f, 0.2f}};
  // Start 4 has a negative scale and lands in the second batch next to start 5, so its failure
  // must not disturb a neighbour.
  std::vector<JointFitStart> starts;
  for (std::size_t k = 0; k < initial.size(); ++k) starts.push_back(JointFitStart::deterministic(k));
  for (const auto& metric : {JointTernaryMetric::dense(*M), JointTernaryMetric::diagonal_f64(diag), kIdentity}) {
    auto together = optimize_starts(w, metric, config(2, 6), initial, starts);
    ASSERT_EQ(together.size(), initial.size());
    for (std::size_t k = 0; k < initial.size(); ++k) {
      auto alone = optimize_start(w, metric, config(2, 6), initial[k], starts[k]);
      ASSERT_EQ(alone.has_value(), together[k].has_value()) << k;
      if (!alone) {
        EXPECT_EQ(alone.error(), together[k].error());
        // A failed start has no state, so the error is all there is to compare.
        continue;
      }
      // These are exact comparisons: running starts together must not change a single rounded
      // result.
      EXPECT_EQ(alone->receipt, together[k]->receipt) << k;
      EXPECT_EQ(alone->scales, together[k]->scales);
      EXPECT_EQ(alone->trits, together[k]->trits);
      EXPECT_EQ(alone->objective_trace, together[k]->objective_trace);
    }
    EXPECT_EQ(together[4].error(), JointFitError::invalid_assignment_scale(1));
  }
}

TEST(OptimizeStart, IsDeterministic) {
  const std::vector<float> w{0.9f, -0.3f, 1.7f, -1.1f, 0.2f, 0.6f, -2.2f, 0.05f};
  std::vector<double> values(64, 0.0);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) values[i * 8 + j] = 1.0 / (1.0 + std::abs(i - j));
  auto M = DensePsdMetric::create(8, values);
  ASSERT_TRUE(M.has_value()) << M.error().message();
  const auto metric = JointTernaryMetric::dense(*M);
  auto a = optimize_start(w, metric, config(3), {1.5f, 0.6f, 0.2f}, JointFitStart::nested());
  auto b = optimize_start(w, metric, config(3), {1.5f, 0.6f, 0.2f}, JointFitStart::nested());
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->receipt, b->receipt);
  EXPECT_EQ(a->scales, b->scales);
  EXPECT_EQ(a->trits, b->trits);
  expect_state_invariants(*a, w, metric);
}

}  // namespace
}  // namespace quarvel
