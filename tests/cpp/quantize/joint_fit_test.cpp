/*
 * Tests fit_joint_ternary, which approximates weights by a sum of up to three planes of trits,
 * each with its own scale, under a chosen error metric. A fit runs several starts in a fixed
 * order, keeps a receipt for each in restarts, and returns the first one with the least objective.
 * The tests cover the order of validation, the starts and their tie rule, the nested start that
 * reuses the fit with one plane fewer, and repeatability. The last test folds the outputs of many
 * fits into one digest, so it reacts to a change in a single bit.
 */
#include "quantize/joint_fit.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/half.hpp"
#include "quantize/relay.hpp"

namespace quarvel {
namespace {

using Planes = std::vector<std::vector<Trit>>;
using Start = JointFitStart;
const JointTernaryMetric kIdentity = JointTernaryMetric::identity();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The relays flag turns on both relay starts together. A test that wants only one of them passes
// false and then sets that field itself.
JointTernaryConfig config(std::size_t planes, std::size_t restarts = 2, bool relays = false,
                          ScalePrecision precision = ScalePrecision::F32) {
  JointTernaryConfig c;
  c.planes = planes;
  c.max_iterations = 8;
  c.ridge = 1e-6;
  c.em_restarts = restarts;
  c.ridge_condition_limit = 1e6;
  c.softened_relay = relays;
  c.modulated_relay = relays;
  c.scale_precision = precision;
  return c;
}

// Returns the error of a fit that is expected to fail. One case expects empty_weights, the same
// error that is returned here after an unexpected success, so it is the EXPECT_FALSE that exposes
// such a success.
JointFitError fit_error(std::span<const float> w, const JointTernaryMetric& m, const JointTernaryConfig& c) {
  auto fit = fit_joint_ternary(w, m, c);
  EXPECT_FALSE(fit.has_value());
  return fit ? JointFitError::empty_weights() : fit.error();
}

// Gives repeatable weights of mixed sign, at most 1.1 in magnitude, without a random generator.
// The phase yields different groups of the same length.
std::vector<float> group(std::size_t n, double phase = 0.0) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    w[i] = static_cast<float>(std::sin(0.61 * x + phase) * 0.8 + std::cos(1.7 * x * x + phase) * 0.3);
  }
  return w;
}

TEST(JointFit, ValidatesTheConfigurationInOrder) {
  // The weights carry faults of their own to make the order visible. Empty weights with a bad
  // plane count report the plane count, and an infinite weight with any other bad setting reports
  // the setting.
  const std::vector<float> w{0.5f, -1.0f};
  const std::vector<float> bad_w{0.5f, std::numeric_limits<float>::infinity()};
  const std::vector<float> none;
  // Each edit works on a fresh two-plane configuration, so no case inherits a change from another.
  auto with = [](auto edit) {
    auto c = config(2);
    edit(c);
    return c;
  };
  struct Case {
    std::span<const float> weights;
    JointTernaryConfig config;
    JointFitError error;
  } cases[] = {
      {none, with([](auto& c) { c.planes = 0; }), JointFitError::plane_count(0)},
      {none, with([](auto& c) { c.planes = 4; }), JointFitError::plane_count(4)},
      {none, config(1), JointFitError::empty_weights()},
      {bad_w, with([](auto& c) { c.max_iterations = 0; }), JointFitError::max_iterations()},
      {bad_w, with([](auto& c) { c.em_restarts = 0; }), JointFitError::em_restarts()},
      {bad_w, with([](auto& c) { c.ridge = -0.0; }), JointFitError::ridge()},
      {bad_w, with([](auto& c) { c.ridge = 0.0; }), JointFitError::ridge()},
      {bad_w, with([](auto& c) { c.ridge = -std::numeric_limits<double>::denorm_min(); }), JointFitError::ridge()},
      {bad_w, with([](auto& c) { c.ridge = kInf; }), JointFitError::ridge()},
      {bad_w, with([](auto& c) { c.ridge = kNan; }), JointFitError::ridge()},
      {bad_w, with([](auto& c) { c.ridge_condition_limit = 1.0; }), JointFitError::ridge_condition_limit()},
      {bad_w, with([](auto& c) { c.ridge_condition_limit = kNan; }), JointFitError::ridge_condition_limit()},
      {bad_w, with([](auto& c) { c.ridge_condition_limit = kInf; }), JointFitError::ridge_condition_limit()},
      {bad_w, config(2), JointFitError::non_finite_weight(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_error(c.weights, kIdentity, c.config), c.error) << c.error.message();
  // The ridge has no lower limit other than being above zero: even the smallest subnormal is
  // accepted.
  auto tiny_ridge = config(1);
  tiny_ridge.ridge = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(fit_joint_ternary(w, kIdentity, tiny_ridge).has_value());
}

TEST(JointFit, ValidatesTheMetric) {
  const std::vector<float> w{0.5f, -1.0f, 2.0f};
  const auto c = config(2);
  const std::vector<double> zeros(3, 0.0);
  const std::vector<double> negative_zero{1.0, -0.0, 1.0};
  const std::vector<double> tiny_negative{1.0, 1.0, -1e-300};
  const std::vector<double> nan_entry{1.0, kNan, 1.0};
  const std::vector<double> short_m{1.0, 1.0};
  const std::vector<float> f32_zero(3, 0.0f);
  // Each entry is finite and passes the check on entries, but 1e308 + 1e308 is beyond the range of
  // a double. The fault therefore shows only later, when the scales are solved.
  const std::vector<double> overflow{1e308, 1e308, 1.0};
  const std::vector<double> fine{1.0, 2.0, 3.0};
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f64(zeros), c), JointFitError::no_scored_direction());
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f32(f32_zero), c), JointFitError::no_scored_direction());
  // A -0.0 entry counts as a zero, not as a negative one, so this fit succeeds while -1e-300 on
  // the next line is refused.
  EXPECT_TRUE(fit_joint_ternary(w, JointTernaryMetric::diagonal_f64(negative_zero), c).has_value());
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f64(tiny_negative), c), JointFitError::invalid_diagonal(2));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f64(nan_entry), c), JointFitError::invalid_diagonal(1));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f64(short_m), c), JointFitError::metric_length(3, 2));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::diagonal_f64(overflow), c), JointFitError::ridge_scale_solve());
  // KFac: the scalars first (reported at index 0), then the length, then each weight.
  EXPECT_EQ(fit_error(w, JointTernaryMetric::kfac(1.0, -1.0, fine), c), JointFitError::invalid_diagonal(0));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::kfac(kNan, 0.0, short_m), c), JointFitError::invalid_diagonal(0));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::kfac(1.0, 0.0, short_m), c), JointFitError::metric_length(3, 2));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::kfac(1.0, 0.0, tiny_negative), c), JointFitError::invalid_diagonal(2));
  EXPECT_EQ(fit_error(w, JointTernaryMetric::kfac(0.0, 0.0, fine), c), JointFitError::no_scored_direction());
  // The same -1e-300 entry was refused above with the scalars 1.0 and 0.0. Here it is accepted, so
  // the sign of the raw entry does not decide alone; the scalars count too.
  EXPECT_TRUE(fit_joint_ternary(w, JointTernaryMetric::kfac(0.0, 0.5, tiny_negative), c).has_value());
  // The matrix is valid in itself, and only the fit can see that its dimension of 2 does not match
  // three weights.
  auto dense = DensePsdMetric::create(2, std::vector<double>{1, 0, 0, 1});
  ASSERT_TRUE(dense.has_value());
  EXPECT_EQ(fit_error(w, JointTernaryMetric::dense(*dense), c), JointFitError::dense_dimension_mismatch(3, 2));
}

TEST(JointFit, AFailingStartFailsTheFitAfterTheStartsBeforeIt) {
  // The scored weights are small; the unscored 3e5 drives the relay, which ignores the
  // metric, past the half-precision range.
  const std::vector<float> w{3e5f, 0.5f, 0.5f, -0.5f};
  const std::vector<double> g{0.0, 1.0, 1.0, 1.0};
  const auto metric = JointTernaryMetric::diagonal_f64(g);
  // basin_scales takes no metric, so 3e5 counts in full here, and its scale exceeds 65504, the
  // largest finite half.
  auto relay = basin_scales(w, 1, false, ScalePrecision::F16);
  ASSERT_FALSE(relay.has_value());
  ASSERT_EQ(relay.error(), JointFitError::scale_not_representable(0));
  auto c = config(1, 2, false, ScalePrecision::F16);
  // Without the relay the fit succeeds with an objective of 0.0, since the three scored weights
  // all have magnitude 0.5. The error below thus comes from the relay start alone, and it fails
  // the whole fit even though earlier starts were already perfect.
  auto plain = fit_joint_ternary(w, metric, c);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->objective, 0.0);
  c.softened_relay = true;
  EXPECT_EQ(fit_error(w, metric, c), JointFitError::scale_not_representable(0));
}

TEST(JointFit, OneWeightIsRepresentedExactly) {
  // A scale of 0.5 with the trit 1 gives the weight back without rounding, so the expected values
  // can be exact.
  const std::vector<float> w{0.5f};
  auto m = DensePsdMetric::create(1, std::vector<double>{1.0});
  auto c = config(1);
  c.max_iterations = 4;
  auto fit = fit_joint_ternary(w, JointTernaryMetric::dense(*m), c);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->scales, std::vector<float>{0.5f});
  EXPECT_EQ(fit->trits, (Planes{{1}}));
  EXPECT_EQ(fit->reconstruction, std::vector<float>{0.5f});
  EXPECT_EQ(fit->objective, 0.0);
  // Both deterministic starts reach 0.0: the first one wins.
  EXPECT_EQ(fit->restarts.size(), 2u);
  EXPECT_EQ(fit->winner, 0u);
}

TEST(JointFit, RunsItsStartsInTheirFixedOrder) {
  const auto w = group(64);
  // Two deterministic starts, both relays and the nested start make five. The nested start comes
  // last, after all the starts that work on the full number of planes.
  auto fit = fit_joint_ternary(w, kIdentity, config(3, 2, true));
  ASSERT_TRUE(fit.has_value());
  std::vector<Start> starts;
  for (const auto& r : fit->restarts) starts.push_back(r.start);
  EXPECT_EQ(starts, (std::vector<Start>{Start::deterministic(0), Start::deterministic(1), Start::softened_relay(),
                                        Start::modulated_relay(), Start::nested()}));
  // winner is an index into restarts, and the trace ends at the objective that is returned, so all
  // three have to agree exactly.
  EXPECT_EQ(fit->restarts[fit->winner].final_objective, fit->objective);
  EXPECT_EQ(fit->objective_trace.back(), fit->objective);
  EXPECT_EQ(fit->restarts.size(), 5u);
  // With one plane there is no smaller fit to nest, so three deterministic starts and one relay
  // give four receipts.
  auto only_softened = config(1, 3, false);
  only_softened.softened_relay = true;
  auto one = fit_joint_ternary(w, kIdentity, only_softened);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->restarts.size(), 4u);
  EXPECT_EQ(one->restarts[3].start, Start::softened_relay());
}

// Starts before the winner must be strictly worse, while those after it may be equal. A change
// from a strict to a loose comparison in the selection would break the first half of this.
TEST(JointFit, WinnerIsTheFirstLeastObjective) {
  const auto w = group(48, 0.3);
  std::vector<double> diag(48);
  // The entries cycle through 0.25, 1.25, 2.25, 3.25 and 4.25, so every weight is scored, but not
  // equally.
  for (std::size_t i = 0; i < 48; ++i) diag[i] = 0.25 + static_cast<double>(i % 5);
  for (const auto& metric : {kIdentity, JointTernaryMetric::diagonal_f64(diag), JointTernaryMetric::kfac(2.0, 0.1, diag)}) {
    for (std::size_t P = 1; P <= 3; ++P) {
      auto fit = fit_joint_ternary(w, metric, config(P, 3, true));
      ASSERT_TRUE(fit.has_value());
      for (std::size_t k = 0; k < fit->restarts.size(); ++k) {
        const double o = fit->restarts[k].final_objective;
        if (k < fit->winner) {
          EXPECT_GT(o, fit->objective);
        } else {
          EXPECT_GE(o, fit->objective);
        }
      }
      // Rebuilding both values from the returned scales and trits shows that they belong to the
      // same start and the same rounded scales. The equality is exact, so the fit must use the
      // same arithmetic as these functions.
      EXPECT_EQ(fit->reconstruction, reconstruct(fit->scales, fit->trits, w.size()));
      EXPECT_EQ(fit->objective, *metric_objective(w, fit->reconstruction, metric));
    }
  }
  // All-zero weights: every start reaches 0.0, so the first start wins.
  const std::vector<float> zeros(8, 0.0f);
  auto fit = fit_joint_ternary(zeros, kIdentity, config(3, 2, true));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->winner, 0u);
  EXPECT_EQ(fit->objective, 0.0);
}

TEST(JointFit, MorePlanesNeverFitWorseAndANestedWinnerEndsWithAnEmptyPlane) {
  // The trials cover lengths from 16 to 104, one to three restarts, and relays on the odd trials.
  for (int trial = 0; trial < 12; ++trial) {
    const auto w = group(16 + 8 * trial, 0.17 * trial);
    const auto c1 = config(1, 1 + trial % 3, trial % 2 == 1, ScalePrecision::F16);
    double previous = kInf;
    for (std::size_t P = 1; P <= 3; ++P) {
      auto c = c1;
      c.planes = P;
      auto fit = fit_joint_ternary(w, kIdentity, c);
      ASSERT_TRUE(fit.has_value()) << fit.error().message();
      // The fit with one plane fewer takes part as the nested start, so adding a plane cannot
      // raise the objective. This needs the other settings to stay the same from one P to the
      // next.
      EXPECT_LE(fit->objective, previous);
      previous = fit->objective;
      // A scale that is already a half value survives another trip through half precision
      // unchanged.
      for (float s : fit->scales) EXPECT_EQ(f32_round_through_f16(s), s);
      // The nested start fills the added plane with a zero scale and zero trits, which leaves the
      // inner reconstruction as it was.
      if (P >= 2 && fit->restarts[fit->winner].start == Start::nested()) {
        EXPECT_EQ(fit->scales.back(), 0.0f);
        EXPECT_EQ(fit->trits.back(), std::vector<Trit>(w.size(), 0));
      }
    }
  }
  // Equal magnitudes with zeros: the two-plane spread pair is exact, while the three-plane
  // greedy start spreads the magnitude over identical planes and keeps a ridge residue.
  const std::vector<float> pattern{0.3f, 0.0f, -0.3f, 0.0f, 0.3f, 0.0f, 0.0f, -0.3f};
  // One restart and no relays leave two starts, the deterministic one at index 0 and the nested
  // one at index 1.
  auto fit = fit_joint_ternary(pattern, kIdentity, config(3, 1));
  ASSERT_TRUE(fit.has_value());
  ASSERT_EQ(fit->restarts.size(), 2u);
  EXPECT_GT(fit->restarts[0].final_objective, 0.0);
  EXPECT_EQ(fit->winner, 1u);
  EXPECT_EQ(fit->restarts[1].start, Start::nested());
  EXPECT_EQ(fit->objective, 0.0);
  EXPECT_EQ(fit->scales, (std::vector<float>{0.3f, 0.0f, 0.0f}));
  EXPECT_EQ(fit->trits.back(), std::vector<Trit>(pattern.size(), 0));
  EXPECT_EQ(fit->reconstruction, pattern);
}

// Both fits use the same restarts and relays, so the inner fit of the outer call repeats the first
// call. The whole receipt is compared, and only its start label may differ.
TEST(JointFit, NestedReceiptIsTheInnerWinnersWithItsStartReplaced) {
  const auto w = group(40, 1.1);
  auto inner = fit_joint_ternary(w, kIdentity, config(2, 3, true));
  auto outer = fit_joint_ternary(w, kIdentity, config(3, 3, true));
  ASSERT_TRUE(inner.has_value() && outer.has_value());
  auto expected = inner->restarts[inner->winner];
  expected.start = Start::nested();
  EXPECT_EQ(outer->restarts.back(), expected);
}

TEST(JointFit, DenseFitIsDeterministic) {
  const std::size_t n = 32;
  const auto w = group(n, 0.5);
  // The entries fall off as exp(-0.3 * |i - j|), a kernel that is positive definite, so create
  // accepts it, and its off-diagonal entries keep the metric truly dense.
  std::vector<double> values(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      values[i * n + j] = std::exp(-0.3 * std::fabs(static_cast<double>(i) - static_cast<double>(j)));
  auto M = DensePsdMetric::create(n, values);
  ASSERT_TRUE(M.has_value()) << M.error().message();
  const auto metric = JointTernaryMetric::dense(*M);
  // Relays, four restarts and half precision are all on, so state kept between calls or a result
  // that depended on timing would show up in any of the exact comparisons below.
  auto a = fit_joint_ternary(w, metric, config(3, 4, true, ScalePrecision::F16));
  auto b = fit_joint_ternary(w, metric, config(3, 4, true, ScalePrecision::F16));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->scales, b->scales);
  EXPECT_EQ(a->trits, b->trits);
  EXPECT_EQ(a->restarts, b->restarts);
  EXPECT_EQ(a->winner, b->winner);
  EXPECT_EQ(a->objective, b->objective);
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// A digest of every output of many fits (all metric kinds, P = 1..3, both precisions, ties
// by construction), recorded from the plain loops written straight from the rules. The
// vectorised and regrouped inner loops must keep every bit. Relays stay off: they depend
// on the platform's tanh.
TEST(JointFit, ResultsAreStableBitForBit) {
  // The generator needs a non-zero seed, because zero would stay zero under shifts and xors. Its
  // top 53 bits are scaled to [0, 1) and then stretched to [-1, 1).
  std::uint64_t x = 77;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  };
  std::uint64_t h = 1469598103934665603ull;
  // The xor followed by a multiplication makes the digest depend on order, so the sequence of mix
  // calls below is part of the recorded value.
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (int g = 0; g < 60; ++g) {
    // Since 7 and 60 share no factor, the 60 groups take each length from 4 to 63 exactly once.
    const std::size_t n = 4 + static_cast<std::size_t>(g * 7) % 60;
    std::vector<float> w(n);
    for (auto& v : w) v = static_cast<float>(next());
    // Every fourth group gets equal weights at each third position, which creates the ties.
    if (g % 4 == 0)
      for (std::size_t i = 0; i < n; i += 3) w[i] = 0.25f;
    std::vector<double> a((n + 2) * n);
    for (auto& v : a) v = next();
    // The products of n + 2 random rows form a semidefinite matrix, and the 1.0 added to the
    // diagonal below keeps it well away from singular. One triangle is computed and mirrored, so
    // the symmetry is exact.
    std::vector<double> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0;
        for (std::size_t r = 0; r < n + 2; ++r) s += a[r * n + i] * a[r * n + j];
        m[i * n + j] = m[j * n + i] = s;
      }
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] += 1.0;
    auto M = DensePsdMetric::create(n, m);
    ASSERT_TRUE(M.has_value());
    std::vector<double> diag(n);
    for (auto& v : diag) v = std::fabs(next()) * 3;
    // Planes cycle through 1, 2 and 3 while the precision alternates, so six groups in a row cover
    // all their combinations.
    auto c = config(1 + static_cast<std::size_t>(g) % 3, 3, false,
                    (g & 1) ? ScalePrecision::F16 : ScalePrecision::F32);
    for (const auto& metric : {JointTernaryMetric::dense(*M), kIdentity, JointTernaryMetric::diagonal_f64(diag),
                               JointTernaryMetric::kfac(0.7, 0.01, diag)}) {
      auto f = fit_joint_ternary(w, metric, c);
      ASSERT_TRUE(f.has_value());
      for (float s : f->scales) mix(std::bit_cast<std::uint32_t>(s));
      // The offset of 2 keeps a trit of -1 positive before the conversion to an unsigned value.
      for (const auto& t : f->trits)
        for (Trit v : t) mix(static_cast<std::uint64_t>(v + 2));
      mix(std::bit_cast<std::uint64_t>(f->objective));
      mix(f->winner);
      for (const auto& r : f->restarts) {
        // The lengths are mixed in as well, so one more or one fewer iteration changes the digest
        // even when the final result is the same.
        mix(r.updates.size());
        mix(r.scale_solves.size());
        mix(std::bit_cast<std::uint64_t>(r.final_objective));
        for (const auto& s : r.scale_solves) {
          mix(std::bit_cast<std::uint64_t>(s.condition_before));
          mix(std::bit_cast<std::uint64_t>(s.ridge));
        }
      }
    }
  }
  // The digest also depends on the order of the random draws and on the settings above, so editing
  // those changes it without any change in the fit. A mismatch does not tell which fit moved.
  EXPECT_EQ(h, 0x44a15f760947bde0ull);
}

}  // namespace
}  // namespace quarvel
