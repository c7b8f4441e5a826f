#include "quantize/joint_fit.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/checked.hpp"
#include "platform/float_order.hpp"
#include "quantize/relay.hpp"
#include "quantize/start_scales.hpp"

namespace quarvel {
namespace {

Result<void, JointFitError> validate(std::span<const float> weights, const JointTernaryConfig& c) {
  if (c.planes - 1 >= 3) return unexpected(JointFitError::plane_count(c.planes));
  if (weights.empty()) return unexpected(JointFitError::empty_weights());
  if (c.max_iterations == 0) return unexpected(JointFitError::max_iterations());
  if (c.em_restarts == 0) return unexpected(JointFitError::em_restarts());
  if (!std::isfinite(c.ridge) || !(c.ridge > 0.0)) return unexpected(JointFitError::ridge());
  if (!std::isfinite(c.ridge_condition_limit) || !(c.ridge_condition_limit > 1.0)) {
    return unexpected(JointFitError::ridge_condition_limit());
  }
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights[i])) return unexpected(JointFitError::non_finite_weight(i));
  }
  return {};
}

template <class Span>
Result<std::vector<double>, JointFitError> diagonal_weights(Span values, std::size_t n) {
  if (values.size() != n) return unexpected(JointFitError::metric_length(n, values.size()));
  std::vector<double> g(n);
  bool positive = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(values[i]);
    if (!std::isfinite(v) || v < 0.0) return unexpected(JointFitError::invalid_diagonal(i));
    positive = positive || v > 0.0;
    g[i] = v;
  }
  if (!positive) return unexpected(JointFitError::no_scored_direction());
  return g;
}

// One non-negative weight per coefficient, for the deterministic start scales.
Result<std::vector<double>, JointFitError> metric_weights(const JointTernaryMetric& metric, std::size_t n) {
  std::vector<double> g;
  QV_TRY(std::visit(
      [&](const auto& m) -> Result<void, JointFitError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
          g.assign(n, 1.0);
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32> ||
                             std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
          QV_ASSIGN_OR_RETURN(g, diagonal_weights(m.values, n));
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
          auto usable = [](double v) { return std::isfinite(v) && !(v < 0.0); };
          if (!usable(m.output_curvature) || !usable(m.damping)) return unexpected(JointFitError::invalid_diagonal(0));
          if (m.diagonal.size() != n) return unexpected(JointFitError::metric_length(n, m.diagonal.size()));
          g.resize(n);
          bool positive = false;
          for (std::size_t i = 0; i < n; ++i) {
            const double v = m.damping + m.output_curvature * m.diagonal[i];
            if (!usable(v)) return unexpected(JointFitError::invalid_diagonal(i));
            positive = positive || v > 0.0;
            g[i] = v;
          }
          if (!positive) return unexpected(JointFitError::no_scored_direction());
        } else {
          const DensePsdMetric& M = *m.metric;
          if (M.dimension() != n) return unexpected(JointFitError::dense_dimension_mismatch(n, M.dimension()));
          g.resize(n);
          for (std::size_t i = 0; i < n; ++i) {
            const double v = M.row(i)[i];
            g[i] = v > 0.0 ? v : 0.0;
          }
        }
        return {};
      },
      metric.value));
  double sum = -0.0;
  for (const double v : g) sum += v;
  if (!(sum > 0.0)) return unexpected(JointFitError::no_scored_direction());
  if (!std::isfinite(sum)) return unexpected(JointFitError::ridge_scale_solve());
  return g;
}

}  // namespace

Result<JointTernaryFit, JointFitError> fit_joint_ternary(std::span<const float> weights,
                                                         const JointTernaryMetric& metric,
                                                         const JointTernaryConfig& config) {
  QV_TRY(validate(weights, config));
  QV_ASSIGN_OR_RETURN(const auto g, metric_weights(metric, weights.size()));
  const std::size_t P = config.planes;

  // The deterministic and relay starts are independent: their initial scales are made in
  // start order, and they are optimised side by side. The first failure in start order (of
  // initial scales or of a start) is the fit's error, as if they had run one by one.
  // Every start keeps a state and a receipt until the winner is chosen, so room for all of
  // them is taken before any work: a restart count no memory can hold fails at once (the
  // allocation's own error) instead of after filling memory one start at a time.
  const std::size_t extra = std::size_t{config.softened_relay} + config.modulated_relay + (P >= 2);
  const std::size_t start_count = checked_add<std::size_t>(config.em_restarts, extra).value_or(~std::size_t{0});
  std::vector<FitState> states;
  states.reserve(start_count);
  std::vector<JointFitStart> starts;
  starts.reserve(start_count);
  std::vector<std::vector<float>> initial;
  initial.reserve(start_count);
  std::optional<JointFitError> initial_error;
  auto add_start = [&](Result<std::vector<float>, JointFitError> scales, JointFitStart start) {
    if (initial_error) return;
    if (!scales) {
      initial_error = scales.error();
      return;
    }
    starts.push_back(start);
    initial.push_back(std::move(*scales));
  };
  for (std::size_t j = 0; j < config.em_restarts; ++j) {
    add_start(deterministic_initial_scales(weights, g, config, j), JointFitStart::deterministic(j));
  }
  if (config.softened_relay) {
    add_start(basin_scales(weights, P, false, config.scale_precision), JointFitStart::softened_relay());
  }
  if (config.modulated_relay) {
    add_start(basin_scales(weights, P, true, config.scale_precision), JointFitStart::modulated_relay());
  }
  for (auto& result : optimize_starts(weights, metric, config, std::move(initial), starts)) {
    if (!result) return unexpected(result.error());
    states.push_back(std::move(*result));
  }
  if (initial_error) return unexpected(*initial_error);
  if (P >= 2) {
    JointTernaryConfig fewer = config;
    fewer.planes = P - 1;
    QV_ASSIGN_OR_RETURN(auto inner, fit_joint_ternary(weights, metric, fewer));
    FitState nested;
    nested.receipt = std::move(inner.restarts[inner.winner]);
    nested.receipt.start = JointFitStart::nested();
    nested.scales = std::move(inner.scales);
    nested.scales.push_back(0.0f);
    nested.trits = std::move(inner.trits);
    nested.trits.emplace_back(weights.size(), Trit{0});
    nested.reconstruction = std::move(inner.reconstruction);
    nested.objective_trace = std::move(inner.objective_trace);
    nested.objective = inner.objective;
    states.push_back(std::move(nested));
  }

  std::size_t best = 0;
  for (std::size_t k = 1; k < states.size(); ++k) {
    if (f64_total_less(states[k].objective, states[best].objective)) best = k;
  }
  JointTernaryFit fit;
  fit.restarts.reserve(states.size());
  for (auto& s : states) fit.restarts.push_back(std::move(s.receipt));
  FitState& w = states[best];
  fit.scales = std::move(w.scales);
  fit.trits = std::move(w.trits);
  fit.reconstruction = std::move(w.reconstruction);
  fit.objective_trace = std::move(w.objective_trace);
  fit.objective = w.objective;
  fit.winner = best;
  return fit;
}

}  // namespace quarvel
