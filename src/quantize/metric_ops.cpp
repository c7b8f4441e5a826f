#include "quantize/metric_ops.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace quarvel {
namespace {

// Group metrics hold at most 128 coefficients; residuals of that size stay on the stack.
constexpr std::size_t kMaxDenseObjective = 256;

}  // namespace

std::vector<double> apply_metric(const JointTernaryMetric& metric, std::span<const double> v) {
  return std::visit(
      [&](const auto& m) -> std::vector<double> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
          return {v.begin(), v.end()};
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32> ||
                             std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
          const std::size_t len = std::min(m.values.size(), v.size());
          std::vector<double> out(len);
          for (std::size_t i = 0; i < len; ++i) out[i] = v[i] * static_cast<double>(m.values[i]);
          return out;
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
          const std::size_t len = std::min(m.diagonal.size(), v.size());
          std::vector<double> out(len);
          for (std::size_t i = 0; i < len; ++i) out[i] = v[i] * (m.damping + m.output_curvature * m.diagonal[i]);
          return out;
        } else {
          if (m.metric == nullptr) return {};
          const DensePsdMetric& M = *m.metric;
          const std::size_t n = M.dimension();
          const std::size_t len = std::min(n, v.size());
          std::vector<double> out(n);
          // Each row is its own sum in ascending j; four rows run side by side so that their
          // independent sums overlap.
          std::size_t k = 0;
          for (; k + 4 <= n; k += 4) {
            const double *r0 = M.row(k), *r1 = M.row(k + 1), *r2 = M.row(k + 2), *r3 = M.row(k + 3);
            double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
            for (std::size_t j = 0; j < len; ++j) {
              s0 += r0[j] * v[j];
              s1 += r1[j] * v[j];
              s2 += r2[j] * v[j];
              s3 += r3[j] * v[j];
            }
            out[k] = s0;
            out[k + 1] = s1;
            out[k + 2] = s2;
            out[k + 3] = s3;
          }
          for (; k < n; ++k) {
            const double* row = M.row(k);
            double s = -0.0;
            for (std::size_t j = 0; j < len; ++j) s += row[j] * v[j];
            out[k] = s;
          }
          return out;
        }
      },
      metric.value);
}

double reconstruction_objective(std::span<const float> weights, std::span<const float> reconstruction,
                                const JointTernaryMetric& metric) {
  const std::size_t count = std::min(weights.size(), reconstruction.size());
  auto residual = [&](std::size_t i) {
    return static_cast<double>(weights[i]) - static_cast<double>(reconstruction[i]);
  };
  return std::visit(
      [&](const auto& m) -> double {
        using M = std::decay_t<decltype(m)>;
        double sum = -0.0;
        if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
          for (std::size_t i = 0; i < count; ++i) {
            const double e = residual(i);
            sum += e * e;
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32> ||
                             std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
          const std::size_t len = std::min(count, m.values.size());
          for (std::size_t i = 0; i < len; ++i) {
            const double e = residual(i);
            sum += e * (e * static_cast<double>(m.values[i]));
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
          const std::size_t len = std::min(count, m.diagonal.size());
          for (std::size_t i = 0; i < len; ++i) {
            const double e = residual(i);
            sum += e * (e * (m.damping + m.output_curvature * m.diagonal[i]));
          }
        } else {
          if (m.metric == nullptr) return sum;
          const DensePsdMetric& D = *m.metric;
          const std::size_t n = std::min(D.dimension(), count);
          double e[kMaxDenseObjective];
          std::vector<double> heap;
          double* r = e;
          if (n > kMaxDenseObjective) {
            heap.resize(n);
            r = heap.data();
          }
          for (std::size_t i = 0; i < n; ++i) r[i] = residual(i);
          sum = 0.0;
          for (std::size_t k = 0; k < n; ++k) {
            const double* row = D.row(k);
            const double ek = r[k];
            for (std::size_t i = 0; i < n; ++i) sum += (ek * row[i]) * r[i];
          }
        }
        return sum;
      },
      metric.value);
}

}  // namespace quarvel
