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
            const double v = damped_curvature(m.damping, m.output_curvature, m.diagonal[i]);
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

namespace {

// The starts of one plane count: their initial scales in start order, up to the first that
// failed.
struct Level {
  std::vector<JointFitStart> starts;
  std::vector<std::vector<float>> initial;
  std::optional<JointFitError> initial_error;
  std::size_t first = 0;  // of its starts among all levels' starts
};

Level make_level(std::span<const float> weights, std::span<const double> g, const JointTernaryConfig& config) {
  const std::size_t P = config.planes;
  Level level;
  auto add_start = [&](Result<std::vector<float>, JointFitError> scales, JointFitStart start) {
    if (level.initial_error) return;
    if (!scales) {
      level.initial_error = scales.error();
      return;
    }
    level.starts.push_back(start);
    level.initial.push_back(std::move(*scales));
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
  return level;
}

// The fit of `planes` planes from its level's finished starts and, for two planes or more,
// the fit of one plane fewer: the first failure in the order the fit meets them, else the
// winner.
Result<JointTernaryFit, JointFitError> assemble(std::span<const float> weights, std::size_t top, std::size_t planes,
                                               std::vector<Level>& levels,
                                               std::vector<Result<FitState, JointFitError>>& results) {
  Level& level = levels[top - planes];
  std::vector<FitState> states;
  states.reserve(level.starts.size() + 1);
  for (std::size_t k = 0; k < level.starts.size(); ++k) {
    auto& result = results[level.first + k];
    if (!result) return unexpected(result.error());
    states.push_back(std::move(*result));
  }
  if (level.initial_error) return unexpected(*level.initial_error);
  if (planes >= 2) {
    QV_ASSIGN_OR_RETURN(auto inner, assemble(weights, top, planes - 1, levels, results));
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

}  // namespace

Result<JointTernaryFit, JointFitError> fit_joint_ternary(std::span<const float> weights,
                                                         const JointTernaryMetric& metric,
                                                         const JointTernaryConfig& config) {
  QV_TRY(validate(weights, config));
  QV_ASSIGN_OR_RETURN(const auto g, metric_weights(metric, weights.size()));
  const std::size_t P = config.planes;

  // A P-plane fit runs its starts, then the (P-1)-plane fit whose winner becomes its nested
  // start, and so on down to one plane. The nested fits see the same weights, metric and
  // configuration but for the plane count, so their checks pass when these did. Every start
  // of every level is independent of the others: all of them are optimised side by side,
  // and failures are then taken in the order the fit one level after another would meet
  // them (a level's starts in order, then its failed initial scales, then the next level).
  // Every start keeps a state and a receipt until the winners are chosen, so room for all
  // of them is taken before any work: a restart count no memory can hold fails at once (the
  // allocation's own error) instead of after filling memory one start at a time.
  const std::size_t extra = std::size_t{config.softened_relay} + config.modulated_relay;
  const std::size_t per_level = checked_add<std::size_t>(config.em_restarts, extra).value_or(~std::size_t{0});
  std::vector<JointFitStart> starts;
  starts.reserve(checked_mul<std::size_t>(per_level, P).value_or(~std::size_t{0}));
  std::vector<std::vector<float>> initial;
  initial.reserve(starts.capacity());
  std::vector<Level> levels;
  levels.reserve(P);
  for (std::size_t planes = P; planes >= 1; --planes) {
    JointTernaryConfig level_config = config;
    level_config.planes = planes;
    Level level = make_level(weights, g, level_config);
    level.first = starts.size();
    for (std::size_t k = 0; k < level.starts.size(); ++k) {
      starts.push_back(level.starts[k]);
      initial.push_back(std::move(level.initial[k]));
    }
    const bool stop = level.initial_error.has_value();
    levels.push_back(std::move(level));
    // Nothing below a level whose initial scales fail is ever looked at.
    if (stop) break;
  }
  auto results = optimize_starts(weights, metric, config, std::move(initial), starts);
  return assemble(weights, P, P, levels, results);
}

}  // namespace quarvel
