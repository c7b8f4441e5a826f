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
  for (std::size_t k = 0; k < expected; ++k) {
    if (!std::isfinite(values[k])) return unexpected(JointFitError::dense_non_finite(k / n, k % n));
  }
  double scale = 0.0;
  for (const double v : values) scale = std::max(scale, std::fabs(v));
  if (scale == 0.0) return unexpected(JointFitError::no_scored_direction());

  std::vector<double> copy(values.begin(), values.end());
  bool all_off_diagonal_zero = true;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double a = values[i * n + j];
      const double b = values[j * n + i];
      if (std::fabs(a / scale - b / scale) > 1e-10) return unexpected(JointFitError::dense_asymmetric(i, j));
      // An identical pair is kept as it is: the mean of two equal odd subnormals rounds away
      // from them, and an exactly symmetric metric must come back unchanged.
      const double stored = std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ? a : 0.5 * a + 0.5 * b;
      copy[i * n + j] = stored;
      copy[j * n + i] = stored;
      if (stored != 0.0) all_off_diagonal_zero = false;
    }
    if (copy[i * n + i] < 0.0) return unexpected(JointFitError::dense_not_psd(i));
  }

  // Cholesky with pivots that may vanish: a zero pivot is allowed only when its whole column
  // below agrees with the factor so far, so semidefinite matrices pass and indefinite fail.
  {
    std::vector<double> A(expected);
    for (std::size_t k = 0; k < expected; ++k) A[k] = copy[k] / scale;
    std::vector<double> L(expected, 0.0);
    const double tol = static_cast<double>(std::max<std::size_t>(n, 1)) * kEpsilon * 64.0;
    auto dot = [&](std::size_t r, std::size_t k) {
      double t = -0.0;
      const double* lr = &L[r * n];
      const double* lk = &L[k * n];
      for (std::size_t j = 0; j < k; ++j) t += lr[j] * lk[j];
      return t;
    };
    for (std::size_t k = 0; k < n; ++k) {
      const double s = dot(k, k);
      const double a = A[k * n + k];
      const double d = a - s;
      const double m = std::max({std::fabs(a), std::fabs(s), 1.0});
      if (d < -tol * m) return unexpected(JointFitError::dense_not_psd(k));
      if (d <= tol * m) {
        for (std::size_t r = k + 1; r < n; ++r) {
          const double t = dot(r, k);
          const double ark = A[r * n + k];
          if (!(std::fabs(ark - t) <= tol * std::max({std::fabs(ark), std::fabs(t), 1.0}))) {
            return unexpected(JointFitError::dense_not_psd(k));
          }
        }
      } else {
        const double lkk = std::sqrt(d);
        L[k * n + k] = lkk;
        for (std::size_t r = k + 1; r < n; ++r) L[r * n + k] = (A[r * n + k] - dot(r, k)) / lkk;
      }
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
  return metric;
}

}  // namespace quarvel
