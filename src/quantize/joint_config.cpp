#include "quantize/joint_config.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"
#include "quantize/metric_ops_kernels.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kJointFitMessages[] = {
    "joint ternary fit requires at least one weight",
    "joint ternary plane count must be in 1..=3, got {}",
    "max_iterations must be greater than zero",
    "em_restarts must be greater than zero",
    "ridge must be finite and greater than zero",
    "ridge_condition_limit must be finite and greater than one",
    "weight at index {} is not finite",
    "metric length mismatch: expected {}, got {}",
    "diagonal metric at index {} is invalid",
    "metric must contain a positive scored direction",
    "exact assignment requires 1..=3 scales, got {}",
    "assignment scale at index {} is invalid",
    "dense metric dimension must be greater than zero",
    "dense metric length mismatch: expected {}, got {}",
    "dense metric entry ({}, {}) is not finite",
    "dense metric is asymmetric at ({}, {})",
    "dense metric is not positive semidefinite at pivot {}",
    "dense metric dimension mismatch: expected {}, got {}",
    "ridge scale solve failed",
    "reconstruction objective is not finite",
    "scale for plane {} is not deployment-representable",
};
static_assert(message_table_covers<JointFitError::Kind>(kJointFitMessages));

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

}  // namespace

std::string JointFitError::message() const {
  const auto pattern = kJointFitMessages[static_cast<std::size_t>(kind)];
  // fmt ignores arguments the pattern does not use.
  return format_message(pattern, a, b);
}

float round_scale(float scale, ScalePrecision precision) {
  return precision == ScalePrecision::F16 ? f32_round_through_f16(scale) : scale;
}

Result<DensePsdMetric, JointFitError> DensePsdMetric::create(std::size_t n, std::span<const double> values) {
  if (n == 0) return unexpected(JointFitError::dense_dimension_zero());
  const std::size_t expected = checked_mul<std::size_t>(n, n).value_or(std::numeric_limits<std::size_t>::max());
  if (values.size() != expected) return unexpected(JointFitError::dense_length(expected, values.size()));
  // v - v is +0.0 for a finite v and NaN otherwise: eight sums tell whether to look for the first.
  double sinks[8] = {};
  std::size_t e = 0;
  for (; e + 8 <= expected; e += 8)
    for (std::size_t u = 0; u < 8; ++u) sinks[u] += values[e + u] - values[e + u];
  for (; e < expected; ++e) sinks[0] += values[e] - values[e];
  double sink = 0.0;
  for (const double v : sinks) sink += v;
  if (sink != 0.0 || sink != sink) {
    for (std::size_t k = 0; k < expected; ++k) {
      if (!std::isfinite(values[k])) return unexpected(JointFitError::dense_non_finite(k / n, k % n));
    }
  }
  // The largest magnitude; max of finite non-negative values is the same in any order.
  double lanes[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= expected; k += 8)
    for (std::size_t u = 0; u < 8; ++u) lanes[u] = std::max(lanes[u], std::fabs(values[k + u]));
  for (; k < expected; ++k) lanes[0] = std::max(lanes[0], std::fabs(values[k]));
  double scale = 0.0;
  for (const double v : lanes) scale = std::max(scale, v);
  if (scale == 0.0) return unexpected(JointFitError::no_scored_direction());

  // The entries over the scale, as the symmetry check and the factor read them; then the
  // factor by columns, lc[j * ld + r] = L(r, j), columns padded with zeros to whole blocks of
  // eight rows, and the dot products t. Reused by the thread's next metric.
  const std::size_t ld = (n + 7) / 8 * 8;
  thread_local std::vector<double> A, lc, t, v;
  A.resize(expected);
  lc.assign(n * ld, 0.0);
  t.resize(ld);
  v.resize(n);
  std::vector<double> copy(values.begin(), values.end());
  // An exactly symmetric block (as every finished Gram is) has no pair to check or to
  // average; only its diagonal can fail, at its first negative entry.
  bool exact = true;
  for (std::size_t i0 = 0; i0 < n && exact; i0 += 8)
    for (std::size_t j0 = i0; j0 < n && exact; j0 += 8)
      for (std::size_t i = i0; i < std::min(n, i0 + 8); ++i)
        for (std::size_t j = std::max(j0, i + 1); j < std::min(n, j0 + 8); ++j)
          exact = exact && std::bit_cast<std::uint64_t>(values[i * n + j]) ==
                               std::bit_cast<std::uint64_t>(values[j * n + i]);
  // The factor reads the diagonal and the upper triangle, which is all of an exact block.
  bool all_off_diagonal_zero = true;
  if (exact) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) A[i * n + j] = values[i * n + j] / scale;
      for (std::size_t j = i + 1; j < n; ++j) all_off_diagonal_zero = all_off_diagonal_zero && values[i * n + j] == 0.0;
    }
  } else {
    for (std::size_t q = 0; q < expected; ++q) A[q] = values[q] / scale;
  }
  for (std::size_t i = 0; i < n && !exact; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double a = values[i * n + j];
      const double b = values[j * n + i];
      if (std::fabs(A[i * n + j] - A[j * n + i]) > 1e-10) return unexpected(JointFitError::dense_asymmetric(i, j));
      // An identical pair is kept as it is: the mean of two equal odd subnormals rounds away
      // from them, and an exactly symmetric metric must come back unchanged.
      const bool identical = std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
      const double stored = identical ? a : 0.5 * a + 0.5 * b;
      copy[i * n + j] = stored;
      copy[j * n + i] = stored;
      if (!identical) {
        A[i * n + j] = stored / scale;
        A[j * n + i] = stored / scale;
      }
      if (stored != 0.0) all_off_diagonal_zero = false;
    }
    if (copy[i * n + i] < 0.0) return unexpected(JointFitError::dense_not_psd(i));
  }
  for (std::size_t i = 0; i < n && exact; ++i)
    if (copy[i * n + i] < 0.0) return unexpected(JointFitError::dense_not_psd(i));

  // Cholesky with pivots that may vanish: a zero pivot is allowed only when its whole column
  // below agrees with the factor so far, so semidefinite matrices pass and indefinite fail.
  // For pivot p, t[r] = sum over j < p of L(r, j) × L(p, j), summed from -0.0 in order of j,
  // for the rows r from p on (t[p] is the pivot's own sum of squares): eight rows at a time
  // side by side, each summed in its own order.
  const double tol = static_cast<double>(std::max<std::size_t>(n, 1)) * kEpsilon * 64.0;
  const metric_kernels::Kernels& kernels = metric_kernels::best();
  for (std::size_t p = 0; p < n; ++p) {
    // The kernel sums t[r] = -0.0 + lc[0 * ld + r]·v[0] + ... over rows r from p & ~7 on,
    // v[j] = L(p, j).
    for (std::size_t j = 0; j < p; ++j) v[j] = lc[j * ld + p];
    const std::size_t r0 = p & ~std::size_t{7};
    kernels.symmetric_product(lc.data() + r0, ld, ld - r0, v.data(), p, -0.0, t.data() + r0);
    const double s = t[p];
    const double a = A[p * n + p];
    const double d = a - s;
    const double m = std::max({std::fabs(a), std::fabs(s), 1.0});
    if (d < -tol * m) return unexpected(JointFitError::dense_not_psd(p));
    // A is exactly symmetric: row p holds column p.
    if (d <= tol * m) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double aqp = A[p * n + q];
        if (!(std::fabs(aqp - t[q]) <= tol * std::max({std::fabs(aqp), std::fabs(t[q]), 1.0}))) {
          return unexpected(JointFitError::dense_not_psd(p));
        }
      }
    } else {
      const double lpp = std::sqrt(d);
      lc[p * ld + p] = lpp;
      for (std::size_t q = p + 1; q < n; ++q) lc[p * ld + q] = (A[p * n + q] - t[q]) / lpp;
    }
  }

  DensePsdMetric metric;
  if (all_off_diagonal_zero) {
    std::vector<double> diagonal(n);
    for (std::size_t i = 0; i < n; ++i) diagonal[i] = copy[i * n + i];
    metric.diagonal_ = std::move(diagonal);
  }
  metric.values_ = std::move(copy);
  metric.dimension_ = n;
  metric.unchanged_ = exact;
  return metric;
}

}  // namespace quarvel
