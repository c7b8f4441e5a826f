/*
 * Pins the error messages of the joint ternary fit, the checks that DensePsdMetric::create makes
 * on a square matrix, and the rounding of scales. The metric tests feed row-major values to create
 * and look at the stored entries, at the optional diagonal form, or at the first error reported.
 * Pivot verdicts are checked against two independent sources: recorded eigenvalue verdicts and a
 * plain reference factorisation kept in this file. Many comparisons are exact, down to the bits or
 * the sign of zero, so a change in the order of arithmetic can fail them.
 */
#include "quantize/joint_config.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/vectors.hpp"

namespace quarvel {
namespace {

using Kind = JointFitError::Kind;

// The cases stand in the order of the Kind enumerators, because the loop compares each index with
// the numeric value of the kind. A new kind needs its case at the matching position, or every
// later case fails.
TEST(JointFitError, RendersEveryMessageWithItsPayload) {
  struct Case {
    JointFitError error;
    const char* text;
  } cases[] = {
      {JointFitError::empty_weights(), "joint ternary fit requires at least one weight"},
      {JointFitError::plane_count(4), "joint ternary plane count must be in 1..=3, got 4"},
      {JointFitError::max_iterations(), "max_iterations must be greater than zero"},
      {JointFitError::em_restarts(), "em_restarts must be greater than zero"},
      {JointFitError::ridge(), "ridge must be finite and greater than zero"},
      {JointFitError::ridge_condition_limit(), "ridge_condition_limit must be finite and greater than one"},
      {JointFitError::non_finite_weight(7), "weight at index 7 is not finite"},
      {JointFitError::metric_length(3, 2), "metric length mismatch: expected 3, got 2"},
      {JointFitError::invalid_diagonal(5), "diagonal metric at index 5 is invalid"},
      {JointFitError::no_scored_direction(), "metric must contain a positive scored direction"},
      {JointFitError::assignment_scale_count(4), "exact assignment requires 1..=3 scales, got 4"},
      {JointFitError::invalid_assignment_scale(0), "assignment scale at index 0 is invalid"},
      {JointFitError::dense_dimension_zero(), "dense metric dimension must be greater than zero"},
      {JointFitError::dense_length(4, 3), "dense metric length mismatch: expected 4, got 3"},
      {JointFitError::dense_non_finite(1, 2), "dense metric entry (1, 2) is not finite"},
      {JointFitError::dense_asymmetric(0, 1), "dense metric is asymmetric at (0, 1)"},
      {JointFitError::dense_not_psd(1), "dense metric is not positive semidefinite at pivot 1"},
      {JointFitError::dense_dimension_mismatch(3, 4), "dense metric dimension mismatch: expected 3, got 4"},
      {JointFitError::ridge_scale_solve(), "ridge scale solve failed"},
      {JointFitError::non_finite_objective(), "reconstruction objective is not finite"},
      {JointFitError::scale_not_representable(2), "scale for plane 2 is not deployment-representable"},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(static_cast<std::size_t>(cases[k].error.kind), k);
    EXPECT_EQ(cases[k].error.message(), cases[k].text);
  }
}

// Returns the error of a creation that is expected to fail. If it succeeds, the EXPECT_FALSE
// records the failure and a fixed error is returned, so that error() is not called on a result
// that holds a value.
JointFitError dense_error(std::size_t n, std::vector<double> values) {
  auto m = DensePsdMetric::create(n, values);
  EXPECT_FALSE(m.has_value());
  return m ? JointFitError::empty_weights() : m.error();
}

TEST(DensePsdMetric, SymmetrisesNearlySymmetricInput) {
  // The gap of 1e-12 is small enough, against a largest entry of 1, to be averaged away rather
  // than refused.
  const double b = 0.5 + 1e-12;
  auto m = DensePsdMetric::create(2, std::vector<double>{1, 0.5, b, 1});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Each half is taken before the sum, and the comparison below is exact, so create has to arrive
  // at the same rounded value.
  const double mean = 0.5 * 0.5 + 0.5 * b;
  EXPECT_EQ(m->values()[1], mean);
  EXPECT_EQ(m->values()[2], mean);
  EXPECT_EQ(m->dimension(), 2u);
  EXPECT_FALSE(m->diagonal().has_value());
  // Asymmetry is judged relative to the largest entry: 1e-6 against 1e6 is within 1e-10.
  EXPECT_TRUE(DensePsdMetric::create(2, std::vector<double>{1e6, 0.5, 0.5 + 1e-6, 1}).has_value());
}

// An identical pair is stored as given, even where its mean would round (the odd
// subnormals); a pair of zeros of opposite signs is still their mean, +0.0.
TEST(DensePsdMetric, KeepsAnExactlySymmetricPairAsItIs) {
  // Halving the smallest subnormal rounds to zero, so averaging a pair of them would lose it. For
  // 5 * tiny each half is 2.5 units, which rounds to 2, and the mean would come out as 4 units.
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (const double pair : {tiny, -tiny, 5 * tiny, 0.1, -1e-300}) {
    auto m = DensePsdMetric::create(2, std::vector<double>{1, pair, pair, 1});
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(m->values()[1]), std::bit_cast<std::uint64_t>(pair));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(m->values()[2]), std::bit_cast<std::uint64_t>(pair));
  }
  auto zeros = DensePsdMetric::create(2, std::vector<double>{1, -0.0, 0.0, 1});
  ASSERT_TRUE(zeros.has_value());
  // The sign bit is tested because -0.0 == 0.0 holds, so an ordinary comparison would not tell the
  // two zeros apart.
  EXPECT_FALSE(std::signbit(zeros->values()[1]));
  EXPECT_FALSE(std::signbit(zeros->values()[2]));
}

TEST(DensePsdMetric, KeepsTheDiagonalExactlyWhenOffDiagonalsVanish) {
  // A zero on the diagonal is kept as an entry, and the -0.0 entries off the diagonal do not
  // prevent the diagonal form.
  auto diag = DensePsdMetric::create(3, std::vector<double>{2, 0, -0.0, 0, 0, 0, -0.0, 0, 5});
  ASSERT_TRUE(diag.has_value());
  ASSERT_TRUE(diag->diagonal().has_value());
  EXPECT_EQ(*diag->diagonal(), (std::vector<double>{2, 0, 5}));
  auto one = DensePsdMetric::create(1, std::vector<double>{3});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one->diagonal(), std::vector<double>{3});
  // Off-diagonal entries that cancel to zero count as zero.
  auto cancel = DensePsdMetric::create(2, std::vector<double>{1, 1e-300, -1e-300, 1});
  ASSERT_TRUE(cancel.has_value());
  EXPECT_TRUE(cancel->diagonal().has_value());
}

TEST(DensePsdMetric, ReportsTheFirstFaultInCheckOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several inputs hold more than one fault, and the expected error names the one met first. In
  // {1, 0, inf, nan} the infinity at (1, 0) precedes the NaN in row order. Among the pivots, {1,
  // 2, 2, 1} leaves 1 - 2 * 2 = -3 at pivot 1, while {0, 1, 1, 0} already fails at pivot 0, which
  // is zero above a non-zero entry.
  struct Case {
    std::size_t n;
    std::vector<double> values;
    JointFitError error;
  } cases[] = {
      {0, {}, JointFitError::dense_dimension_zero()},
      {2, {1, 0, 0}, JointFitError::dense_length(4, 3)},
      {2, {1, 0, 0, 1, 0}, JointFitError::dense_length(4, 5)},
      {2, {1, 0, inf, nan}, JointFitError::dense_non_finite(1, 0)},
      {3, std::vector<double>(9, 0.0), JointFitError::no_scored_direction()},
      {1, {-0.0}, JointFitError::no_scored_direction()},
      {2, {1, 2, 2, 1}, JointFitError::dense_not_psd(1)},
      {2, {0, 1, 1, 0}, JointFitError::dense_not_psd(0)},
      {2, {1, 0.5, 0.5 + 1e-9, 1}, JointFitError::dense_asymmetric(0, 1)},
      // A negative diagonal is reported after that row's pairs, before later rows.
      {3, {-1, 0, 0, 0, 1, 0, 0, 0, 1}, JointFitError::dense_not_psd(0)},
      {3, {1, 0, 0, 0, -1, 2, 0, 3, 1}, JointFitError::dense_asymmetric(1, 2)},
      {3, {1, 0, 0, 0, 1, 0, 0, 0, -1e-300}, JointFitError::dense_not_psd(2)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dense_error(c.n, c.values), c.error) << c.error.message();
  }
}

TEST(DensePsdMetric, SaturatesTheExpectedLengthOfHugeDimensions) {
  // Squaring 2^32 gives 2^64, which wraps to 0 in a 64-bit size. The expected length must
  // therefore be held at the maximum, and the mismatch reported from the four values given,
  // without touching a matrix of that size.
  const std::size_t n = std::size_t{1} << 32;
  const std::vector<double> values(4, 1.0);
  const auto e = dense_error(n, values);
  EXPECT_EQ(e, JointFitError::dense_length(std::numeric_limits<std::size_t>::max(), 4));
  EXPECT_EQ(e.message(), "dense metric length mismatch: expected 18446744073709551615, got 4");
}

TEST(DensePsdMetric, AcceptsSemidefiniteMatricesWithZeroPivots) {
  // Rank one: the second pivot vanishes, and its column agrees with the factor.
  EXPECT_TRUE(DensePsdMetric::create(2, std::vector<double>{1, 1, 1, 1}).has_value());
  // The zero first pivot has only zeros below it and is passed over. The remaining block ends with
  // 1 - 2 * 2 / 4 = 0, a second zero pivot that is also allowed.
  EXPECT_TRUE(DensePsdMetric::create(3, std::vector<double>{0, 0, 0, 0, 4, 2, 0, 2, 1}).has_value());
  // A zero pivot with a non-zero entry below it is indefinite.
  EXPECT_EQ(dense_error(3, {1, 0, 0, 0, 0, 1, 0, 1, 1}), JointFitError::dense_not_psd(1));
}

TEST(DensePsdMetric, AgreesWithNumpyEigenvalueVerdicts) {
  const auto records = testing::joint_vectors("psd");
  ASSERT_GT(records.size(), 50u);
  int psd = 0, not_psd = 0;
  for (const auto& r : records) {
    // In each record, header field 1 is the dimension, field 2 is 1 for a semidefinite matrix, and
    // the entries of group 0 from index 3 on are the matrix. A group with fewer than three fields
    // would wrap the unsigned subtraction below.
    const std::size_t n = r.header_size(1);
    const bool verdict = r.header_size(2) == 1;
    std::vector<double> values(r.groups[0].size() - 3);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::strtod(r.groups[0][k + 3].c_str(), nullptr);
    ASSERT_EQ(values.size(), n * n);
    auto m = DensePsdMetric::create(n, values);
    (verdict ? psd : not_psd)++;
    if (verdict) {
      EXPECT_TRUE(m.has_value()) << "n=" << n << " " << m.error().message();
    } else {
      ASSERT_FALSE(m.has_value()) << "n=" << n;
      // Eigenvalues do not tell which pivot fails, so only the kind and the range of the index are
      // checked.
      EXPECT_EQ(m.error().kind, Kind::DenseNotPsd);
      EXPECT_LT(m.error().a, n);
    }
  }
  // Both verdicts must occur often enough, or a check that gave one answer throughout could pass
  // most of the records.
  EXPECT_GT(psd, 10);
  EXPECT_GT(not_psd, 10);
}

// The pivot verdicts of a Cholesky factor kept by rows and summed one dot product at a time,
// as the metric's check was first written: -1 accepts, else the failing pivot.
long reference_pivot_verdict(std::size_t n, const std::vector<double>& a) {
  // The tolerance grows with the dimension: for n = 2 it is about 2.8e-14.
  const double tol = static_cast<double>(n) * 2.220446049250313e-16 * 64.0;
  std::vector<double> l(n * n, 0.0);
  auto dot = [&](std::size_t r, std::size_t k) {
    // Adding to -0.0 returns the other operand unchanged, even when that is -0.0, so the start
    // value leaves no trace in the sum.
    double t = -0.0;
    for (std::size_t j = 0; j < k; ++j) t += l[r * n + j] * l[k * n + j];
    return t;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const double s = dot(k, k);
    const double d = a[k * n + k] - s;
    // The floor of 1.0 makes the tolerance absolute for small pivots. This is why the caller
    // scales the matrix before asking for a verdict.
    const double m = std::max({std::fabs(a[k * n + k]), std::fabs(s), 1.0});
    if (d < -tol * m) return static_cast<long>(k);
    // A pivot within the tolerance counts as zero. Its column of l stays zero and adds nothing to
    // later sums, which is valid only if what remains below the pivot vanishes too. The negated
    // comparison also refuses a NaN.
    if (d <= tol * m) {
      for (std::size_t r = k + 1; r < n; ++r) {
        const double t = dot(r, k);
        const double ark = a[r * n + k];
        if (!(std::fabs(ark - t) <= tol * std::max({std::fabs(ark), std::fabs(t), 1.0}))) return static_cast<long>(k);
      }
    } else {
      // dot(r, k) reads only columns before k, so those columns must be complete before this one
      // is filled.
      l[k * n + k] = std::sqrt(d);
      for (std::size_t r = k + 1; r < n; ++r) l[r * n + k] = (a[r * n + k] - dot(r, k)) / l[k * n + k];
    }
  }
  return -1;
}

TEST(DensePsdMetric, ThePivotVerdictsAreThoseOfTheRowByRowFactor) {
  std::uint64_t state = 12345;
  // A fixed seed makes each run see the same matrices. The top 53 bits of the state, less 2^52 and
  // scaled by 2^-52, give values in [-1, 1).
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(static_cast<std::int64_t>(state >> 11) - (std::int64_t{1} << 52)) * 0x1p-52;
  };
  int accepted = 0, refused = 0;
  for (const std::size_t n : {1, 2, 3, 7, 16, 33, 128}) {
    for (int trial = 0; trial < 12; ++trial) {
      // B Bᵀ of rank up to n, shifted down the diagonal by a little or a lot: semidefinite,
      // borderline and indefinite blocks; all-zero rows among them.
      const std::size_t rank = trial % 3 == 0 ? std::max<std::size_t>(1, n / 2) : n;
      std::vector<double> b(n * rank);
      for (double& v : b) v = next();
      if (n > 2 && trial % 4 == 1)
        for (std::size_t j = 0; j < rank; ++j) b[1 * rank + j] = 0.0;
      // Entries (i, j) and (j, i) add the same products in the same order, so the matrix is
      // exactly symmetric and only the pivots can decide the outcome.
      std::vector<double> g(n * n, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          double t = 0.0;
          for (std::size_t k = 0; k < rank; ++k) t += b[i * rank + k] * b[j * rank + k];
          g[i * n + j] = t;
        }
      // Even trials are not shifted. Odd ones subtract 2^-8, 2^-24, 1, 2^-16, 2^-32 and again 2^-8
      // in turn.
      const double shift = trial % 2 == 0 ? 0.0 : std::ldexp(1.0, -8 * (trial % 5));
      for (std::size_t i = 0; i < n; ++i) g[i * n + i] -= shift;
      double scale = 0.0;
      for (const double v : g) scale = std::max(scale, std::fabs(v));
      // An all-zero matrix is refused for having no scored direction, not for a pivot, and could
      // not be scaled either.
      if (scale == 0.0) continue;
      std::vector<double> scaled(g.size());
      for (std::size_t k = 0; k < g.size(); ++k) scaled[k] = g[k] / scale;
      const long expected = reference_pivot_verdict(n, scaled);
      auto m = DensePsdMetric::create(n, g);
      // create refuses a negative diagonal entry however small, while the reference forgives one
      // within its tolerance. Such trials therefore check only that the matrix is refused.
      bool negative_diagonal = false;
      for (std::size_t i = 0; i < n; ++i) negative_diagonal = negative_diagonal || g[i * n + i] < 0.0;
      if (negative_diagonal) {
        ASSERT_FALSE(m.has_value());
        continue;
      }
      if (expected < 0) {
        EXPECT_TRUE(m.has_value()) << n << " " << trial;
        ++accepted;
      } else {
        ASSERT_FALSE(m.has_value()) << n << " " << trial;
        EXPECT_EQ(m.error(), JointFitError::dense_not_psd(static_cast<std::size_t>(expected))) << n << " " << trial;
        ++refused;
      }
    }
  }
  EXPECT_GT(accepted, 10);
  EXPECT_GT(refused, 5);
}

TEST(ScalePrecision, RoundsThroughHalfOnlyForF16) {
  EXPECT_EQ(round_scale(0.1f, ScalePrecision::F32), 0.1f);
  EXPECT_EQ(round_scale(0.1f, ScalePrecision::F16), 0.0999755859375f);
  // The largest finite half is 65504, and the next step would be 65536. The midpoint 65520 rounds
  // to even and becomes infinite, while 65519 still rounds down.
  EXPECT_TRUE(std::isinf(round_scale(65520.0f, ScalePrecision::F16)));
  EXPECT_EQ(round_scale(65519.0f, ScalePrecision::F16), 65504.0f);
}

}  // namespace
}  // namespace quarvel
