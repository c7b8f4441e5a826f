/*
 * Applies a metric to a vector and measures the weighted squared error of a reconstruction. Both
 * operations visit the metric's variant: identity, diagonal and KFac forms run in scalar loops
 * here, while a dense metric goes to the kernel chosen at run time. A single dense objective is
 * passed on as a batch of one, and a batch with shared weights becomes one with a target per
 * reconstruction, so all dense objectives end in the same packing loop. Its buffers are
 * thread-local and keep their capacity between calls.
 */
#include "quantize/metric_ops.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "quantize/metric_ops_kernels.hpp"

namespace quarvel {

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
          // The diagonal entry is combined with the damping and output curvature for each
          // coefficient, so no damped copy of the diagonal is stored.
          for (std::size_t i = 0; i < len; ++i) out[i] = v[i] * damped_curvature(m.damping, m.output_curvature, m.diagonal[i]);
          return out;
        } else {
          // A null dense metric yields an empty vector, whereas the objective below returns its
          // starting -0.0.
          if (m.metric == nullptr) return {};
          const DensePsdMetric& M = *m.metric;
          const std::size_t n = M.dimension();
          std::vector<double> out(n);
          // Each row is its own sum in ascending j, in its own lane; M is symmetric bit for
          // bit (every DensePsdMetric is), so its rows serve as its columns.
          metric_kernels::best().symmetric_product(M.row(0), n, n, v.data(), std::min(n, v.size()), -0.0, out.data());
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
        // Negative zero is the neutral start for addition: -0.0 + x keeps the sign of x even when
        // x is -0.0. It is also the result when a separable metric has no coefficients to sum.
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
            // The grouping matters: (e · e) · m can round differently from e · (e · m), and the
            // result is specified to the bit.
            sum += e * (e * static_cast<double>(m.values[i]));
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
          const std::size_t len = std::min(count, m.diagonal.size());
          for (std::size_t i = 0; i < len; ++i) {
            const double e = residual(i);
            sum += e * (e * damped_curvature(m.damping, m.output_curvature, m.diagonal[i]));
          }
        } else {
          if (m.metric == nullptr) return sum;
          const std::span<const float> one[1] = {reconstruction};
          // The batch call overwrites sum, so the dense result starts from +0.0 and not from the
          // -0.0 above.
          dense_objectives(weights, one, *m.metric, std::span(&sum, 1));
        }
        return sum;
      },
      metric.value);
}

void dense_objectives(std::span<const float> weights, std::span<const std::span<const float>> reconstructions,
                      const DensePsdMetric& metric, std::span<double> out) {
  thread_local std::vector<std::span<const float>> targets;
  // Each entry is a view of the same weights, so the weights themselves are not copied.
  targets.assign(reconstructions.size(), weights);
  dense_objectives(std::span<const std::span<const float>>(targets), reconstructions, metric, out);
}

void dense_objectives(std::span<const std::span<const float>> targets,
                      std::span<const std::span<const float>> reconstructions, const DensePsdMetric& metric,
                      std::span<double> out) {
  using metric_kernels::kLanePad;
  const std::size_t dim = metric.dimension();
  const std::size_t count = reconstructions.size();
  // Residuals lane-major, one lane per reconstruction: the worker's buffer, reused.
  thread_local std::vector<double> lanes;
  thread_local std::vector<double> sums;
  auto length = [&](std::size_t k) { return std::min({dim, targets[k].size(), reconstructions[k].size()}); };
  std::size_t k = 0;
  while (k < count) {
    // Lanes of one call share their coefficient count.
    const std::size_t n = length(k);
    // Only neighbours of equal length share a call, which keeps each output in its place. Lengths
    // 128, 128, 64 take two calls, but 128, 64, 128 take three.
    std::size_t end = k + 1;
    while (end < count && length(end) == n) ++end;
    const std::size_t used = end - k;
    // The lane count is rounded up to a multiple of kLanePad, which is 4: three residuals use a
    // stride of 4, five a stride of 8.
    const std::size_t stride = (used + kLanePad - 1) / kLanePad * kLanePad;
    // Assigning zeros also clears what an earlier batch left in the buffer, so the padding lanes
    // hold zeros as the kernel expects.
    lanes.assign(n * stride, 0.0);
    for (std::size_t l = 0; l < used; ++l) {
      const float* w = targets[k + l].data();
      const float* r = reconstructions[k + l].data();
      for (std::size_t i = 0; i < n; ++i) {
        // Both values are widened before subtracting, so the difference is taken in f64. With a
        // stride of 4, coefficient 2 of lane 1 lands at index 9.
        lanes[i * stride + l] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
      }
    }
    sums.assign(stride, 0.0);
    // Rows are dim apart even when only the first n coefficients take part. When n is 0 the kernel
    // is skipped and the objectives stay +0.0.
    if (n > 0) metric_kernels::best().forms(metric.row(0), dim, n, lanes.data(), stride, sums.data());
    // Only the used lanes are copied out; the sums of the padding lanes are dropped.
    std::copy_n(sums.begin(), used, out.begin() + static_cast<std::ptrdiff_t>(k));
    k = end;
  }
}

}  // namespace quarvel
