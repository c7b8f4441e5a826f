#include "quantize/joint_start.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "quantize/scale_solve.hpp"

namespace quarvel {
namespace {

constexpr Trit kDigits[3] = {0, -1, 1};
constexpr std::size_t kPow3[4] = {1, 3, 9, 27};

// The reconstruction of every digit combination, indexed by combination: plane p takes
// kDigits[(c / 3^p) mod 3]. It does not depend on the weight, so it is made once per call.
struct Candidates {
  std::size_t count = 0;
  std::size_t planes = 0;
  std::array<float, 27> value{};

  Candidates(std::span<const float> scales) : count(kPow3[scales.size()]), planes(scales.size()) {
    for (std::size_t c = 0; c < count; ++c) {
      float r = 0.0f;
      for (std::size_t p = 0; p < planes; ++p) r += scales[p] * static_cast<float>(digit(c, p));
      value[c] = r;
    }
  }
  static Trit digit(std::size_t c, std::size_t p) { return kDigits[(c / kPow3[p]) % 3]; }
  void write(std::size_t c, std::size_t i, std::vector<std::vector<Trit>>& out) const {
    for (std::size_t p = 0; p < planes; ++p) out[p][i] = digit(c, p);
  }
};

void improve_for_dense(std::span<const float> w, const Candidates& cand, const DensePsdMetric& M,
                       std::span<const float> scales, std::vector<std::vector<Trit>>& trits) {
  constexpr int kMaxSweeps = 8;
  const std::size_t n = w.size();
  std::vector<float> r = reconstruct(scales, trits, n);
  std::vector<double> e(n), h(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
  for (std::size_t k = 0; k < n; ++k) {
    const double* row = M.row(k);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += row[j] * e[j];
    h[k] = sum;
  }
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = r[i];
      const double hi = h[i];
      const double mii = M.row(i)[i];
      // The current digits change nothing (delta 0), so only a strict improvement moves.
      double best = 0.0;
      std::size_t best_c = 0;
      for (std::size_t c = 0; c < cand.count; ++c) {
        const double d = static_cast<double>(v - cand.value[c]);
        const double delta = (d + d) * hi + (d * d) * mii;
        if (delta < best) {
          best = delta;
          best_c = c;
        }
      }
      if (!(best < 0.0)) continue;
      const float u = cand.value[best_c];
      const double d = static_cast<double>(v - u);
      r[i] = u;
      e[i] = e[i] + d;
      // M is symmetric bit for bit, so its row i is its column i.
      const double* column = M.row(i);
      for (std::size_t k = 0; k < n; ++k) h[k] = h[k] + column[k] * d;
      cand.write(best_c, i, trits);
      changed = true;
    }
    if (!changed) break;
  }
}

struct ObjectiveSum {
  double sum = 0.0;
  // Each term, and the sum after it, must be finite.
  bool add(double term) {
    if (!std::isfinite(term)) return false;
    sum += term;
    return std::isfinite(sum);
  }
};

}  // namespace

std::vector<float> reconstruct(std::span<const float> scales, std::span<const std::vector<Trit>> trits,
                               std::size_t n) {
  std::vector<float> r(n, 0.0f);
  const std::size_t planes = std::min(scales.size(), trits.size());
  for (std::size_t p = 0; p < planes; ++p) {
    const float s = scales[p];
    const Trit* t = trits[p].data();
    for (std::size_t i = 0; i < n; ++i) r[i] += s * static_cast<float>(t[i]);
  }
  return r;
}

Result<std::vector<std::vector<Trit>>, JointFitError> exact_ternary_assignment(std::span<const float> weights,
                                                                               std::span<const float> scales) {
  if (weights.empty()) return unexpected(JointFitError::empty_weights());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!std::isfinite(weights[i])) return unexpected(JointFitError::non_finite_weight(i));
  }
  if (scales.empty() || scales.size() > 3) return unexpected(JointFitError::assignment_scale_count(scales.size()));
  for (std::size_t p = 0; p < scales.size(); ++p) {
    const float s = scales[p];
    if (!std::isfinite(s) || s < 0.0f) return unexpected(JointFitError::invalid_assignment_scale(p));
  }
  const Candidates cand(scales);
  std::vector<std::vector<Trit>> out(scales.size(), std::vector<Trit>(weights.size(), 0));
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double w = static_cast<double>(weights[i]);
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_c = 0;
    for (std::size_t c = 0; c < cand.count; ++c) {
      const double d = w - static_cast<double>(cand.value[c]);
      const double err = d * d;
      if (err < best) {
        best = err;
        best_c = c;
      }
    }
    cand.write(best_c, i, out);
  }
  return out;
}

Result<std::vector<std::vector<Trit>>, JointFitError> assignment_for_metric(std::span<const float> weights,
                                                                            std::span<const float> scales,
                                                                            const JointTernaryMetric& metric) {
  QV_ASSIGN_OR_RETURN(auto trits, exact_ternary_assignment(weights, scales));
  if (const DensePsdMetric* dense = metric.dense_metric()) {
    if (dense->dimension() != weights.size()) {
      return unexpected(JointFitError::dense_dimension_mismatch(weights.size(), dense->dimension()));
    }
    improve_for_dense(weights, Candidates(scales), *dense, scales, trits);
  }
  return trits;
}

Result<double, JointFitError> metric_objective(std::span<const float> weights, std::span<const float> reconstruction,
                                               const JointTernaryMetric& metric) {
  const std::size_t n = std::min(weights.size(), reconstruction.size());
  auto residual = [&](std::size_t i) {
    return static_cast<double>(weights[i]) - static_cast<double>(reconstruction[i]);
  };
  ObjectiveSum acc;
  bool ok = true;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
          for (std::size_t i = 0; i < n && ok; ++i) {
            const double e = residual(i);
            ok = acc.add(e * e);
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32>) {
          const std::size_t len = std::min(n, m.values.size());
          for (std::size_t i = 0; i < len && ok; ++i) {
            const double e = residual(i);
            ok = acc.add((e * e) * static_cast<double>(m.values[i]));
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
          const std::size_t len = std::min(n, m.values.size());
          for (std::size_t i = 0; i < len && ok; ++i) {
            const double e = residual(i);
            ok = acc.add((e * e) * m.values[i]);
          }
        } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
          const std::size_t len = std::min(n, m.diagonal.size());
          for (std::size_t i = 0; i < len && ok; ++i) {
            const double e = residual(i);
            ok = acc.add((e * e) * (m.damping + m.output_curvature * m.diagonal[i]));
          }
        } else {
          const DensePsdMetric& M = *m.metric;
          const std::size_t len = std::min(n, M.dimension());
          std::vector<double> e(len);
          for (std::size_t i = 0; i < len; ++i) e[i] = residual(i);
          for (std::size_t i = 0; i < len && ok; ++i) {
            const double* row = M.row(i);
            const double ei = e[i];
            for (std::size_t j = 0; j < len && ok; ++j) ok = acc.add((ei * row[j]) * e[j]);
          }
        }
      },
      metric.value);
  if (!ok) return unexpected(JointFitError::non_finite_objective());
  return acc.sum < 0.0 ? 0.0 : acc.sum;
}

Result<FitState, JointFitError> optimize_start(std::span<const float> weights, const JointTernaryMetric& metric,
                                               const JointTernaryConfig& config, std::vector<float> initial_scales,
                                               JointFitStart start) {
  const std::size_t n = weights.size();
  FitState state;
  QV_ASSIGN_OR_RETURN(state.trits, assignment_for_metric(weights, initial_scales, metric));
  state.scales = std::move(initial_scales);
  state.reconstruction = reconstruct(state.scales, state.trits, n);
  QV_ASSIGN_OR_RETURN(state.objective, metric_objective(weights, state.reconstruction, metric));
  state.receipt.start = start;
  state.receipt.initial_objective = state.objective;
  state.receipt.final_objective = state.objective;
  state.objective_trace.push_back(state.objective);

  for (std::size_t t = 0; t < config.max_iterations; ++t) {
    bool kept = false;

    QV_ASSIGN_OR_RETURN(auto solved, solve_scales(weights, state.trits, metric, config.ridge,
                                                  config.ridge_condition_limit, config.scale_precision));
    auto solved_reconstruction = reconstruct(solved.scales, solved.trits, n);
    QV_ASSIGN_OR_RETURN(const double o_s, metric_objective(weights, solved_reconstruction, metric));
    const bool accepted = o_s < state.objective;
    state.receipt.scale_solves.push_back(
        {t, solved.condition_before, solved.condition_after, solved.ridge, solved.ridge_raised, accepted});
    if (accepted) {
      state.receipt.updates.push_back({t, state.objective, o_s, JointFitStep::Scales});
      state.scales = std::move(solved.scales);
      state.trits = std::move(solved.trits);
      state.reconstruction = std::move(solved_reconstruction);
      state.objective_trace.push_back(o_s);
      state.objective = o_s;
      kept = true;
    }

    QV_ASSIGN_OR_RETURN(auto assigned, assignment_for_metric(weights, state.scales, metric));
    auto assigned_reconstruction = reconstruct(state.scales, assigned, n);
    QV_ASSIGN_OR_RETURN(const double o_a, metric_objective(weights, assigned_reconstruction, metric));
    if (o_a < state.objective) {
      state.receipt.updates.push_back({t, state.objective, o_a, JointFitStep::Assignment});
      state.trits = std::move(assigned);
      state.reconstruction = std::move(assigned_reconstruction);
      state.objective_trace.push_back(o_a);
      state.objective = o_a;
      kept = true;
    }

    if (!kept) break;
  }
  state.receipt.final_objective = state.objective;
  return state;
}

}  // namespace quarvel
