#include "quantize/s34_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_tile.hpp"
#include "platform/float_order.hpp"
#include "platform/half.hpp"
#include "quantize/metric_ops.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {
namespace {

using Trits = std::vector<Trit>;
const JointTernaryMetric kIdentity = JointTernaryMetric::identity();

S34SearchSettings settings(std::size_t restarts = 4, std::size_t sweeps = 10) {
  S34SearchSettings s;
  s.em_restarts = restarts;
  s.coordinate_sweeps = sweeps;
  s.ridge_condition_limit = 1e6;
  return s;
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(S34Patterns, EnumeratesFiltersAndSorts) {
  const auto four = s34_patterns(4);
  ASSERT_EQ(four.size(), 32u);
  EXPECT_EQ(four.front(), (Trits{-1, -1, -1, 0}));
  EXPECT_EQ(four.back(), (Trits{1, 1, 1, 0}));
  for (const auto& p : four) EXPECT_EQ(std::count(p.begin(), p.end(), 0), 1);
  EXPECT_TRUE(std::is_sorted(four.begin(), four.end()));
  EXPECT_EQ(s34_patterns(1), (std::vector<Trits>{{-1}, {0}, {1}}));
  EXPECT_EQ(s34_patterns(2).size(), 8u);   // 4 without a zero, 4 with one
  EXPECT_EQ(s34_patterns(3).size(), 20u);  // 8 without a zero, 12 with one
  EXPECT_EQ(s34_patterns(0), (std::vector<Trits>{Trits{}}));
  EXPECT_TRUE(s34_patterns(5).empty());
  EXPECT_TRUE(s34_patterns(1000).empty());
}

TEST(ScoreS34Plane, ObjectiveOfTheScaledTrits) {
  const std::vector<float> target{1.0f, -2.0f, 0.0f, 0.5f};
  const Trits t{1, -1, 0, 1};
  // e = (0, -1, 0, -0.5) at scale 1 and (-1, 0, 0, -1.5) at scale 2.
  EXPECT_EQ(*score_s34_plane(target, kIdentity, t, 1.0f), 1.25);
  EXPECT_EQ(*score_s34_plane(target, kIdentity, t, 2.0f), 3.25);
  // A perfect fit under weights of -0.0 sums to -0.0 and is reported as +0.0.
  const std::vector<double> negzero(4, -0.0);
  const std::vector<float> exact{1.0f, -1.0f, 0.0f, 1.0f};
  EXPECT_EQ(bits(*score_s34_plane(exact, JointTernaryMetric::diagonal_f64(negzero), t, 1.0f)), bits(0.0));
  const std::vector<double> heavy(4, 1e300);
  const std::vector<float> huge{3e38f, -3e38f, 0.0f, 0.0f};
  EXPECT_EQ(score_s34_plane(huge, JointTernaryMetric::diagonal_f64(heavy), t, 1.0f).error(),
            JointFitError::non_finite_objective());
}

TEST(OptimalS34Scale, LeastSquaresThenTheBestNeighbouringHalf) {
  const Trits t{1, -1, 0, 1};
  const std::vector<float> exact{0.5f, -0.5f, 0.0f, 0.5f};
  EXPECT_EQ(*optimal_s34_scale(exact, t, kIdentity), 0.5f);

  // The quotient 1 + 2^-11 lies halfway between the halves 1 and 1 + 2^-10: both score the
  // same and the smaller one wins.
  const std::vector<float> mid{1.00048828125f};
  const Trits one{1};
  EXPECT_EQ(*optimal_s34_scale(mid, one, kIdentity), 1.0f);
  // Above the half range the ceiling is the largest candidate; infinity is skipped.
  const std::vector<float> big{1e6f};
  EXPECT_EQ(*optimal_s34_scale(big, one, kIdentity), 65504.0f);
  // A numerator that overflows is a failed solve.
  const std::vector<double> heavy{1e300};
  const std::vector<float> large{3e38f};
  EXPECT_EQ(optimal_s34_scale(large, one, JointTernaryMetric::diagonal_f64(heavy)).error(),
            JointFitError::ridge_scale_solve());
}

TEST(OptimalS34Scale, NeverOffersZero) {
  // Zero targets and targets opposite to the trits give a quotient of at most 2^-24; the
  // candidates are then 2^-24 and 2^-23, and zero (which would leave nonzero trits without
  // a scale) is not among them.
  const Trits t{1, -1, 0, 1, -1, 1, 0, 1};
  const std::vector<float> zeros(8, 0.0f);
  EXPECT_EQ(*optimal_s34_scale(zeros, t, kIdentity), kS34ScaleFloor);
  std::vector<float> opposite(8);
  for (std::size_t i = 0; i < 8; ++i) opposite[i] = -0.25f * static_cast<float>(t[i]);
  EXPECT_EQ(*optimal_s34_scale(opposite, t, kIdentity), kS34ScaleFloor);
  // Just above the floor the next half is chosen when it is nearer.
  std::vector<float> near(8);
  for (std::size_t i = 0; i < 8; ++i) near[i] = 1.9f * kS34ScaleFloor * static_cast<float>(t[i]);
  EXPECT_EQ(*optimal_s34_scale(near, t, kIdentity), 2.0f * kS34ScaleFloor);
}

TEST(InitialS34Assignment, RestartJTakesTheJthCheapestPattern) {
  const std::vector<float> target{1.0f, 1.0f, 1.0f, 1.0f, 2.0f, -2.0f};
  // Quad 0: the four patterns with three ones tie and come in trit-vector order. Quad 1
  // (two coefficients): (1, -1) fits exactly and is cheapest.
  EXPECT_EQ(initial_s34_assignment(target, kIdentity, 1.0f, 0), (Trits{0, 1, 1, 1, 1, -1}));
  EXPECT_EQ(initial_s34_assignment(target, kIdentity, 1.0f, 1), (Trits{1, 0, 1, 1, 0, -1}));
  // Quad 1 ranks (1, -1); (0, -1), (1, 0); (-1, -1), (1, 1); ...
  EXPECT_EQ(initial_s34_assignment(target, kIdentity, 1.0f, 3), (Trits{1, 1, 1, 0, -1, -1}));
  // Past the last rank every quad keeps its most expensive pattern, the largest vector of
  // the costliest tie.
  const auto last = initial_s34_assignment(target, kIdentity, 1.0f, 1000);
  EXPECT_EQ(last, (Trits{0, -1, -1, -1, -1, 1}));
  // Metric weights price the coefficients: a zero weight makes its coefficient free.
  const std::vector<float> weights{1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};
  EXPECT_EQ(initial_s34_assignment(target, JointTernaryMetric::diagonal_f32(weights), 1.0f, 0),
            (Trits{1, 1, 1, 0, 1, -1}));
}

// ---- random groups ----

struct Group {
  std::vector<float> weights;
  std::vector<float> diag32;
  std::vector<double> diag64;
  std::optional<DensePsdMetric> dense;
  std::string kind;

  JointTernaryMetric metric() const {
    if (kind == "diag32") return JointTernaryMetric::diagonal_f32(diag32);
    if (kind == "kfac") return JointTernaryMetric::kfac(1.5, 1e-3, diag64);
    if (kind == "dense") return JointTernaryMetric::dense(*dense);
    return kIdentity;
  }
};

// The dense metric aᵀa / n of an (n + 2) × n factor `a`, row-major: positive definite for
// a random factor, so every search sees a well-posed metric.
DensePsdMetric gram_metric(std::size_t n, const std::vector<double>& a) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n + 2; ++k) s += a[k * n + i] * a[k * n + j];
      m[i * n + j] = m[j * n + i] = s / static_cast<double>(n);
    }
  return *DensePsdMetric::create(n, m);
}

Group random_group(std::size_t n, const std::string& kind, std::uint32_t seed, float magnitude = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.05f, 2.0f);
  Group g;
  g.kind = kind;
  for (std::size_t i = 0; i < n; ++i) g.weights.push_back(normal(rng) * magnitude);
  for (std::size_t i = 0; i < n; ++i) g.diag32.push_back(uniform(rng));
  for (std::size_t i = 0; i < n; ++i) g.diag64.push_back(uniform(rng));
  if (kind == "dense") {
    std::vector<double> a((n + 2) * n);
    for (auto& x : a) x = normal(rng);
    g.dense.emplace(gram_metric(n, a));
  }
  return g;
}

// Everything a valid S34 result promises: one zero per complete quad, positive finite half
// scales, planes that the package codec and plane rules accept, and (unless the caller
// knows better) a non-increasing curve.
void expect_valid_s34(const std::array<S34Plane, 3>& planes, std::span<const float> weights,
                      const JointTernaryMetric& metric, bool monotone = true) {
  const std::size_t n = weights.size();
  for (const auto& plane : planes) {
    ASSERT_EQ(plane.trits.size(), n);
    for (std::size_t q = 0; q + 4 <= n; q += 4) {
      EXPECT_EQ(std::count(plane.trits.begin() + q, plane.trits.begin() + q + 4, 0), 1) << "quad " << q / 4;
    }
    EXPECT_GT(plane.scale, 0.0f);
    EXPECT_TRUE(std::isfinite(plane.scale));
    EXPECT_EQ(f32_round_through_f16(plane.scale), plane.scale);
    EXPECT_TRUE(pack_drav_v2_plane(DravV2Codec::S34, plane.trits).has_value());
    auto made = DravV2Plane::new_with_scale_group_size(plane.trits, {f32_to_f16_bits(plane.scale)}, 128);
    EXPECT_TRUE(made.has_value()) << made.error().message();
  }
  std::vector<float> scales;
  std::vector<Trits> trits;
  for (const auto& p : planes) {
    scales.push_back(p.scale);
    trits.push_back(p.trits);
  }
  const auto curve = *s34_prefix_objectives(weights, metric, scales, trits);
  ASSERT_EQ(curve.size(), 3u);
  if (!monotone) return;
  const std::vector<float> zeros(n, 0.0f);
  const double empty = std::max(reconstruction_objective(weights, zeros, metric), 0.0);
  EXPECT_TRUE(loss_not_increased(empty, curve[0]));
  EXPECT_TRUE(loss_not_increased(curve[0], curve[1]));
  EXPECT_TRUE(loss_not_increased(curve[1], curve[2]));
}

class S34GroupFit : public ::testing::TestWithParam<std::string> {};

TEST_P(S34GroupFit, RandomGroupsGiveValidDeterministicFamilies) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    const auto g = random_group(128, GetParam(), seed);
    const auto metric = g.metric();
    for (const auto& [restarts, sweeps] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{4, 10}}) {
      const auto fit = fit_s34_group(g.weights, metric, settings(restarts, sweeps));
      ASSERT_TRUE(fit.has_value()) << fit.error().message();
      expect_valid_s34(*fit, g.weights, metric);
      EXPECT_EQ(*fit, *fit_s34_group(g.weights, metric, settings(restarts, sweeps)));
      // Three planes explain a Gaussian group far better than none.
      std::vector<float> scales;
      std::vector<Trits> trits;
      for (const auto& p : *fit) scales.push_back(p.scale), trits.push_back(p.trits);
      const auto curve = *s34_prefix_objectives(g.weights, metric, scales, trits);
      const std::vector<float> zeros(128, 0.0f);
      EXPECT_LT(curve[2], 0.2 * reconstruction_objective(g.weights, zeros, metric));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, S34GroupFit, ::testing::Values("identity", "diag32", "kfac", "dense"));

TEST(S34GroupFit, ShortGroupsAreSearchedExhaustively) {
  for (std::size_t n = 1; n <= 7; ++n) {
    const auto g = random_group(n, "diag32", static_cast<std::uint32_t>(40 + n));
    const auto fit = fit_s34_group(g.weights, g.metric(), settings());
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    expect_valid_s34(*fit, g.weights, g.metric());
    if (n >= 5) continue;
    // The first plane is the best (pattern, scale) over every pattern of the group.
    double best = std::numeric_limits<double>::infinity();
    for (const auto& p : s34_patterns(n)) {
      const float s = *optimal_s34_scale(g.weights, p, g.metric());
      best = std::min(best, *score_s34_plane(g.weights, g.metric(), p, s));
    }
    EXPECT_EQ((*fit)[0].trits.size(), n);
    std::vector<float> scales{(*fit)[0].scale};
    std::vector<Trits> trits{(*fit)[0].trits};
    EXPECT_EQ((*s34_prefix_objectives(g.weights, g.metric(), scales, trits))[0], best);
  }
  // One weight: the plane (1) at scale 0.5 represents it exactly.
  const std::vector<float> half{0.5f};
  const auto fit = *fit_s34_group(half, kIdentity, settings());
  EXPECT_EQ(fit[0], (S34Plane{{1}, 0.5f}));
}

TEST(S34GroupFit, ZeroAndTinyGroupsStillGiveValidPlanes) {
  const std::vector<float> zeros(128, 0.0f);
  std::vector<float> tiny_values(128);
  for (std::size_t i = 0; i < 128; ++i) tiny_values[i] = (i % 3 == 0 ? 1e-9f : -3e-10f);
  const std::vector<float>& tiny = tiny_values;
  const auto heavy = random_group(128, "diag32", 9);
  std::vector<float> heavy_weights(heavy.diag32);
  for (auto& w : heavy_weights) w *= 1e6f;
  const auto heavy_metric = JointTernaryMetric::diagonal_f32(heavy_weights);
  for (const auto* w : {&zeros, &tiny}) {
    const auto fit = fit_s34_group(*w, kIdentity, settings());
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    expect_valid_s34(*fit, *w, kIdentity);
    // Under a metric a million times heavier even the floor plane costs more than the
    // tolerance, so every slot falls back to it and the curve rises; the planes are still
    // valid and the tile fit ends its family at one plane.
    const auto heavy_fit = fit_s34_group(*w, heavy_metric, settings());
    ASSERT_TRUE(heavy_fit.has_value()) << heavy_fit.error().message();
    expect_valid_s34(*heavy_fit, *w, heavy_metric, /*monotone=*/false);
  }
}

TEST(S34GroupFit, CoordinatePassNeverLosesAndSolvesASingleQuadExactly) {
  for (const std::string kind : {"identity", "kfac", "dense"}) {
    const auto g = random_group(4, kind, 77);
    const auto metric = g.metric();
    double best = std::numeric_limits<double>::infinity();
    for (const auto& p : s34_patterns(4)) best = std::min(best, *score_s34_plane(g.weights, metric, p, 0.75f));
    const Trits start{0, -1, -1, -1};
    const auto t = *coordinate_s34_assignment(g.weights, metric, start, 0.75f);
    EXPECT_NEAR(*score_s34_plane(g.weights, metric, t, 0.75f), best, 1e-12 * std::max(best, 1.0)) << kind;
    const auto big = random_group(128, kind, 78);
    const auto bm = big.metric();
    const auto t0 = initial_s34_assignment(big.weights, bm, 0.5f, 2);
    const auto t1 = *coordinate_s34_assignment(big.weights, bm, t0, 0.5f);
    EXPECT_LE(*score_s34_plane(big.weights, bm, t1, 0.5f), *score_s34_plane(big.weights, bm, t0, 0.5f)) << kind;
  }
}

TEST(S34GroupFit, ErrorsOfTheOnePlaneFitPassThrough) {
  std::vector<float> w(128, 1.0f);
  w[17] = std::nanf("");
  EXPECT_EQ(fit_s34_group(w, kIdentity, settings()).error(), JointFitError::non_finite_weight(17));
  const std::vector<float> ok(128, 1.0f);
  const std::vector<float> short_diag(64, 1.0f);
  EXPECT_EQ(fit_s34_group(ok, JointTernaryMetric::diagonal_f32(short_diag), settings()).error(),
            JointFitError::metric_length(128, 64));
  // Weights beyond the half range: the one-plane fit's scale is not representable.
  const std::vector<float> huge(128, 1e5f);
  EXPECT_EQ(fit_s34_group(huge, kIdentity, settings()).error(), JointFitError::scale_not_representable(0));
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// The pass exactly as written: the full metric entry for every term, every quad priced
// with all sixteen block terms, m updated over every row. The search's own pass shares
// products between patterns and skips zero columns; it must agree with this one.
double literal_entry(const JointTernaryMetric& metric, std::size_t k, std::size_t i) {
  if (const auto* d = metric.dense_metric()) return d->row(k)[i];
  if (k != i) return 0.0;
  if (std::holds_alternative<JointTernaryMetric::Identity>(metric.value)) return 1.0;
  if (const auto* f = std::get_if<JointTernaryMetric::DiagonalF32>(&metric.value)) return f->values[i];
  if (const auto* f = std::get_if<JointTernaryMetric::DiagonalF64>(&metric.value)) return f->values[i];
  const auto& kf = std::get<JointTernaryMetric::KFac>(metric.value);
  return kf.damping + kf.output_curvature * kf.diagonal[i];
}

Trits literal_pass(std::span<const float> target, const JointTernaryMetric& metric, Trits t, float scale) {
  const std::size_t n = target.size();
  const double x = scale;
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(target[i]) - x * t[i];
  std::vector<double> m = apply_metric(metric, e);
  double E = -0.0;
  for (std::size_t i = 0; i < n; ++i) E += e[i] * m[i];
  for (std::size_t q = 0; q < n; q += 4) {
    const std::size_t len = std::min<std::size_t>(4, n - q);
    Trits best(t.begin() + q, t.begin() + q + len);
    const Trits current = best;
    double best_y = E;
    for (const auto& p : s34_patterns(len)) {
      double d[4];
      for (std::size_t i = 0; i < len; ++i) d[i] = p[i] - current[i];
      double J = -0.0, S = -0.0;
      for (std::size_t i = 0; i < len; ++i) J += m[q + i] * d[i];
      for (std::size_t i = 0; i < len; ++i)
        for (std::size_t j = 0; j < len; ++j) S += (literal_entry(metric, q + i, q + j) * d[i]) * d[j];
      const double y = E - 2.0 * x * J + x * x * S;
      if (f64_total_less(y, best_y) || (bits(y) == bits(best_y) && trit_vector_less(p, best))) {
        best_y = y;
        best = p;
      }
    }
    if (best == current) continue;
    double d[4];
    for (std::size_t i = 0; i < len; ++i) {
      d[i] = best[i] - current[i];
      e[q + i] -= x * d[i];
      t[q + i] = best[i];
    }
    for (std::size_t k = 0; k < n; ++k) {
      double acc = -0.0;
      for (std::size_t i = 0; i < len; ++i) acc += literal_entry(metric, k, q + i) * d[i];
      m[k] -= x * acc;
    }
    E = best_y;
  }
  return t;
}

TEST(CoordinateS34Assignment, AgreesWithTheLiteralPass) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int checked = 0;
  for (const std::string kind : {"identity", "diag32", "kfac", "dense"}) {
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
      const std::size_t n = seed % 3 == 0 ? 7 : 128;
      auto g = random_group(n, kind, 300 + seed);
      // Zero weights and zero targets make zero residuals, m entries and block sums, where
      // only the literal order decides the signs of zeros and hence the ties.
      if (seed % 2 == 1) {
        for (std::size_t i = 0; i < n; i += 3) g.diag32[i] = 0.0f, g.diag64[i] = 0.0, g.weights[i] = 0.0f;
      }
      const auto metric = g.metric();
      const float scale = f32_round_through_f16(seed % 4 == 3 ? kS34ScaleFloor : 0.1f + unit(rng));
      for (std::size_t restart = 0; restart < 3; ++restart) {
        Trits t = initial_s34_assignment(g.weights, metric, scale, restart * 5);
        for (int pass = 0; pass < 3; ++pass) {
          const auto ours = *coordinate_s34_assignment(g.weights, metric, t, scale);
          ASSERT_EQ(ours, literal_pass(g.weights, metric, t, scale)) << kind << " seed " << seed;
          t = ours;
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 4 * 12 * 9);
}

// As random_group, from a generator whose output every standard library shares.
Group portable_group(std::size_t n, const std::string& kind, std::uint64_t seed, float magnitude) {
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0xbf58476d1ce4e5b9ull);
  auto next = [&] {  // uniform in [-1, 1)
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  };
  Group g;
  g.kind = kind;
  for (std::size_t i = 0; i < n; ++i) g.weights.push_back(static_cast<float>(next()) * magnitude);
  for (std::size_t i = 0; i < n; ++i) g.diag32.push_back(static_cast<float>(1.05 + next()));
  for (std::size_t i = 0; i < n; ++i) g.diag64.push_back(1.05 + next());
  if (kind == "dense") {
    std::vector<double> a((n + 2) * n);
    for (auto& v : a) v = next();
    g.dense.emplace(gram_metric(n, a));
  }
  return g;
}

// Every output bit of a fixed set of searches, hashed. A change here means the search
// computes something else; that is only right together with a reason in the commit.
TEST(S34GroupFit, PinnedOutputBits) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= (v >> (8 * k)) & 0xff;
      h *= 0x100000001b3ull;
    }
  };
  for (const std::string kind : {"identity", "diag32", "kfac", "dense"}) {
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
      const std::size_t n = seed == 3 ? 67 : 128;
      const auto g = portable_group(n, kind, 1000 + seed, seed == 2 ? 1e-6f : 1.0f);
      const auto fit = fit_s34_group(g.weights, g.metric(), settings(1 + seed, 2 + 3 * seed));
      ASSERT_TRUE(fit.has_value());
      for (const auto& p : *fit) {
        mix(std::bit_cast<std::uint32_t>(p.scale));
        for (Trit t : p.trits) mix(static_cast<std::uint8_t>(t));
      }
    }
  }
  EXPECT_EQ(h, 6686453019329130917ull) << h;
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

std::vector<double> curve_of(const std::array<S34Plane, 3>& planes, std::span<const float> w,
                             const JointTernaryMetric& metric) {
  std::vector<float> scales;
  std::vector<Trits> trits;
  for (const auto& p : planes) scales.push_back(p.scale), trits.push_back(p.trits);
  return *s34_prefix_objectives(w, metric, scales, trits);
}

TEST(RefineS34Group, RepairsADamagedMiddlePlaneWithoutLosingGround) {
  for (const std::string kind : {"identity", "diag32", "kfac", "dense"}) {
    for (std::uint32_t seed = 0; seed < 3; ++seed) {
      const auto g = portable_group(128, kind, 500 + seed, 1.0f);
      const auto metric = g.metric();
      const auto fitted = *fit_s34_group(g.weights, metric, settings());
      // Refining a finished search again changes nothing it would not keep.
      const auto again = *refine_s34_group(g.weights, metric, fitted, 10);
      const auto fitted_curve = curve_of(fitted, g.weights, metric);
      const auto again_curve = curve_of(again, g.weights, metric);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(loss_not_increased(fitted_curve[i], again_curve[i]));

      // Replace the middle plane by the floor plane: the curve no longer falls at P = 2.
      auto damaged = fitted;
      damaged[1].scale = kS34ScaleFloor;
      for (std::size_t i = 0; i < 128; ++i) damaged[1].trits[i] = i % 4 == 0 ? 0 : -1;
      const auto before = curve_of(damaged, g.weights, metric);
      EXPECT_EQ(*refine_s34_group(g.weights, metric, damaged, 0), damaged);
      const auto repaired = *refine_s34_group(g.weights, metric, damaged, 10);
      const auto after = curve_of(repaired, g.weights, metric);
      // Plane 0 is never made worse for later planes' sake; the repaired middle point falls
      // well below the damaged one and the curve is non-increasing again.
      EXPECT_TRUE(loss_not_increased(before[0], after[0])) << kind << " " << seed;
      EXPECT_LT(after[1], 0.8 * before[1]) << kind << " " << seed;
      EXPECT_TRUE(loss_not_increased(after[0], after[1]));
      EXPECT_TRUE(loss_not_increased(after[1], after[2]));
      expect_valid_s34(repaired, g.weights, metric);
    }
  }
}

}  // namespace
}  // namespace quarvel
