#include "quantize/joint_start.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

// The first index, in order, of the least value below 0.0 (found = false when none is
// below). A scan keeping its best and replacing it only on a strictly smaller value gives
// this; here four interleaved scans (indices by residue mod 4) run side by side and merge,
// which selects the same index: the least value, and among equal ones the first.
bool first_negative_minimum(const double* values, std::size_t count, std::size_t& index) {
  double best[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t at[4] = {count, count, count, count};
  std::size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const double v = values[c + lane];
      const bool better = v < best[lane];
      best[lane] = better ? v : best[lane];
      at[lane] = better ? c + lane : at[lane];
    }
  }
  for (; c < count; ++c) {
    const std::size_t lane = c & 3;
    if (values[c] < best[lane]) {
      best[lane] = values[c];
      at[lane] = c;
    }
  }
  double least = 0.0;
  index = count;
  for (std::size_t lane = 0; lane < 4; ++lane) {
    if (at[lane] == count) continue;
    if (best[lane] < least || (best[lane] == least && at[lane] < index)) {
      least = best[lane];
      index = at[lane];
    }
  }
  return index != count;
}

void improve_for_dense(std::span<const float> w, const Candidates& cand, const DensePsdMetric& M,
                       std::span<const float> scales, std::vector<std::vector<Trit>>& trits) {
  constexpr int kMaxSweeps = 8;
  const std::size_t n = w.size();
  std::vector<float> r = reconstruct(scales, trits, n);
  std::vector<double> e(n), h(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
  // h = M e, each h_k its own sum in ascending j; four rows at a time so that their
  // independent sums overlap.
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const double *r0 = M.row(k), *r1 = M.row(k + 1), *r2 = M.row(k + 2), *r3 = M.row(k + 3);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s0 += r0[j] * e[j];
      s1 += r1[j] * e[j];
      s2 += r2[j] * e[j];
      s3 += r3[j] * e[j];
    }
    h[k] = s0;
    h[k + 1] = s1;
    h[k + 2] = s2;
    h[k + 3] = s3;
  }
  for (; k < n; ++k) {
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
      double delta[27];
      for (std::size_t c = 0; c < cand.count; ++c) {
        const double d = static_cast<double>(v - cand.value[c]);
        delta[c] = (d + d) * hi + (d * d) * mii;
      }
      // The current digits change nothing (delta 0), so only a strict improvement moves.
      std::size_t best_c;
      if (!first_negative_minimum(delta, cand.count, best_c)) continue;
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

// Two doubles as one value: element-wise arithmetic on the baseline vector registers of
// x86-64 and AArch64, with exactly the rounding of the scalar operations.
using V2d = double __attribute__((vector_size(16)));
using V2l = std::int64_t __attribute__((vector_size(16)));

inline V2d select(V2l mask, V2d yes, V2d no) {
  return reinterpret_cast<V2d>((mask & reinterpret_cast<V2l>(yes)) | (~mask & reinterpret_cast<V2l>(no)));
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
  const std::size_t n = weights.size();
  std::vector<std::vector<Trit>> out(scales.size(), std::vector<Trit>(n, 0));
  // Combinations outside, weights inside, two weights per vector: each weight's search is
  // still the strict first-best scan in combination order, element by element, but the
  // scans of neighbouring weights run side by side instead of one after another.
  constexpr std::size_t kBlock = 256;
  alignas(16) double wide[kBlock];
  alignas(16) double best[kBlock];
  alignas(16) double best_c[kBlock];  // a double, so every array has the same lane width
  for (std::size_t base = 0; base < n; base += kBlock) {
    const std::size_t len = std::min(kBlock, n - base);
    const std::size_t padded = (len + 1) & ~std::size_t{1};
    for (std::size_t k = 0; k < padded; ++k) {
      wide[k] = k < len ? static_cast<double>(weights[base + k]) : 0.0;
      best[k] = std::numeric_limits<double>::infinity();
      best_c[k] = 0.0;
    }
    for (std::size_t c = 0; c < cand.count; ++c) {
      const double r = static_cast<double>(cand.value[c]);
      const V2d index = {static_cast<double>(c), static_cast<double>(c)};
      for (std::size_t k = 0; k < padded; k += 2) {
        V2d* b = reinterpret_cast<V2d*>(best + k);
        V2d* i = reinterpret_cast<V2d*>(best_c + k);
        const V2d d = *reinterpret_cast<const V2d*>(wide + k) - r;
        const V2d err = d * d;
        const V2l better = err < *b;
        *b = select(better, err, *b);
        *i = select(better, index, *i);
      }
    }
    for (std::size_t k = 0; k < len; ++k) cand.write(static_cast<std::size_t>(best_c[k]), base + k, out);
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
    // Unchanged trits reproduce the current reconstruction and objective bit for bit, which
    // can never be a strict improvement; the evaluation is skipped, not the rule.
    if (assigned == state.trits) {
      if (!kept) break;
      continue;
    }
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
