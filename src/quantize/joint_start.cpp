#include "quantize/joint_start.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "quantize/assign_scan.hpp"
#include "quantize/scale_solve.hpp"

namespace quarvel {
namespace {

constexpr Trit kDigits[3] = {0, -1, 1};
constexpr std::size_t kPow3[4] = {1, 3, 9, 27};

// digits[c][p] = the digit of plane p in combination c, so writing a choice needs no division.
struct DigitTable {
  Trit digits[27][3];
  constexpr DigitTable() : digits{} {
    for (std::size_t c = 0; c < 27; ++c)
      for (std::size_t p = 0; p < 3; ++p) digits[c][p] = kDigits[(c / kPow3[p]) % 3];
  }
};
constexpr DigitTable kTable{};

// The reconstruction of every digit combination, indexed by combination. It does not
// depend on the weight, so it is made once per call.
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
  static Trit digit(std::size_t c, std::size_t p) { return kTable.digits[c][p]; }
  void write(std::size_t c, std::size_t i, std::vector<std::vector<Trit>>& out) const {
    for (std::size_t p = 0; p < planes; ++p) out[p][i] = kTable.digits[c][p];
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
  // Combinations outside, weights inside: each weight's search is still the strict
  // first-best scan in combination order, but the scans of neighbouring weights run side
  // by side in vector lanes instead of one after another.
  using assign_scan::kScanBlock;
  using assign_scan::kScanPad;
  const auto scan = assign_scan::best_scan();
  double values[27];
  for (std::size_t c = 0; c < cand.count; ++c) values[c] = static_cast<double>(cand.value[c]);
  alignas(32) double wide[kScanBlock];
  alignas(32) double best_c[kScanBlock];
  for (std::size_t base = 0; base < n; base += kScanBlock) {
    const std::size_t len = std::min(kScanBlock, n - base);
    const std::size_t padded = (len + kScanPad - 1) / kScanPad * kScanPad;
    for (std::size_t k = 0; k < padded; ++k) wide[k] = k < len ? static_cast<double>(weights[base + k]) : 0.0;
    scan(wide, padded, values, cand.count, best_c);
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

namespace {

// Objectives of several reconstructions at once. Each is exactly metric_objective's value:
// under a dense metric the n² terms of up to four reconstructions are added in their own
// order into four accumulators that run side by side. A non-finite term or partial sum
// leaves the final sum non-finite (infinities and NaN persist), so checking the final sum
// fails exactly when metric_objective's step-by-step checks do.
void score_all(std::span<const float> weights, std::span<const std::vector<float>* const> reconstructions,
               const JointTernaryMetric& metric, std::span<Result<double, JointFitError>> out) {
  const DensePsdMetric* dense = metric.dense_metric();
  if (dense == nullptr) {
    for (std::size_t k = 0; k < reconstructions.size(); ++k) {
      out[k] = metric_objective(weights, *reconstructions[k], metric);
    }
    return;
  }
  constexpr std::size_t kLanes = 4;
  const std::size_t dim = dense->dimension();
  std::vector<double> e(kLanes * dim);
  for (std::size_t base = 0; base < reconstructions.size(); base += kLanes) {
    const std::size_t lanes = std::min(kLanes, reconstructions.size() - base);
    std::size_t len = std::min(weights.size(), dim);
    for (std::size_t k = 0; k < lanes; ++k) len = std::min(len, reconstructions[base + k]->size());
    std::fill(e.begin(), e.end(), 0.0);
    for (std::size_t k = 0; k < lanes; ++k) {
      const std::vector<float>& r = *reconstructions[base + k];
      for (std::size_t i = 0; i < len; ++i) {
        e[k * dim + i] = static_cast<double>(weights[i]) - static_cast<double>(r[i]);
      }
    }
    const double *e0 = e.data(), *e1 = e0 + dim, *e2 = e1 + dim, *e3 = e2 + dim;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      const double* row = dense->row(i);
      const double a0 = e0[i], a1 = e1[i], a2 = e2[i], a3 = e3[i];
      for (std::size_t j = 0; j < len; ++j) {
        s0 += (a0 * row[j]) * e0[j];
        s1 += (a1 * row[j]) * e1[j];
        s2 += (a2 * row[j]) * e2[j];
        s3 += (a3 * row[j]) * e3[j];
      }
    }
    const double sums[kLanes] = {s0, s1, s2, s3};
    for (std::size_t k = 0; k < lanes; ++k) {
      if (!std::isfinite(sums[k])) {
        out[base + k] = unexpected(JointFitError::non_finite_objective());
      } else {
        out[base + k] = sums[k] < 0.0 ? 0.0 : sums[k];
      }
    }
  }
}

// One start as a sequence of steps, each ending where it needs the objective of a
// reconstruction; the steps and their order are those of optimize_start.
class StartRun {
 public:
  StartRun(std::span<const float> weights, const JointTernaryMetric& metric, const JointTernaryConfig& config,
           std::vector<float> initial, JointFitStart start)
      : weights_(weights), metric_(metric), config_(config) {
    state_.receipt.start = start;
    auto trits = assignment_for_metric(weights_, initial, metric_);
    if (!trits) {
      fail(trits.error());
      return;
    }
    state_.trits = std::move(*trits);
    state_.scales = std::move(initial);
    pending_ = reconstruct(state_.scales, state_.trits, weights_.size());
    stage_ = Stage::Initial;
  }

  bool waiting() const { return stage_ != Stage::Done; }
  const std::vector<float>* pending() const { return &pending_; }

  void score(Result<double, JointFitError> objective) {
    if (!objective) return fail(objective.error());
    const double o = *objective;
    switch (stage_) {
      case Stage::Initial:
        state_.reconstruction = std::move(pending_);
        state_.objective = o;
        state_.receipt.initial_objective = o;
        state_.objective_trace.push_back(o);
        if (config_.max_iterations == 0) return finish();
        return solve();
      case Stage::Scales: {
        const bool accepted = o < state_.objective;
        state_.receipt.scale_solves.push_back({iteration_, solved_.condition_before, solved_.condition_after,
                                               solved_.ridge, solved_.ridge_raised, accepted});
        if (accepted) {
          state_.receipt.updates.push_back({iteration_, state_.objective, o, JointFitStep::Scales});
          state_.scales = std::move(solved_.scales);
          state_.trits = std::move(solved_.trits);
          state_.reconstruction = std::move(pending_);
          state_.objective_trace.push_back(o);
          state_.objective = o;
          kept_ = true;
        }
        return assign();
      }
      case Stage::Assignment:
        if (o < state_.objective) {
          state_.receipt.updates.push_back({iteration_, state_.objective, o, JointFitStep::Assignment});
          state_.trits = std::move(assigned_);
          state_.reconstruction = std::move(pending_);
          state_.objective_trace.push_back(o);
          state_.objective = o;
          kept_ = true;
        }
        return end_iteration();
      case Stage::Done:
        return;
    }
  }

  Result<FitState, JointFitError> take() {
    if (error_) return unexpected(*error_);
    return std::move(state_);
  }

 private:
  enum class Stage { Initial, Scales, Assignment, Done };

  void solve() {
    kept_ = false;
    auto solved = solve_scales(weights_, state_.trits, metric_, config_.ridge, config_.ridge_condition_limit,
                               config_.scale_precision);
    if (!solved) return fail(solved.error());
    solved_ = std::move(*solved);
    pending_ = reconstruct(solved_.scales, solved_.trits, weights_.size());
    stage_ = Stage::Scales;
  }

  void assign() {
    auto assigned = assignment_for_metric(weights_, state_.scales, metric_);
    if (!assigned) return fail(assigned.error());
    // Unchanged trits reproduce the current reconstruction and objective bit for bit, which
    // can never be a strict improvement; the evaluation is skipped, not the rule.
    if (*assigned == state_.trits) return end_iteration();
    assigned_ = std::move(*assigned);
    pending_ = reconstruct(state_.scales, assigned_, weights_.size());
    stage_ = Stage::Assignment;
  }

  void end_iteration() {
    if (!kept_ || iteration_ + 1 == config_.max_iterations) return finish();
    ++iteration_;
    solve();
  }

  void finish() {
    state_.receipt.final_objective = state_.objective;
    stage_ = Stage::Done;
  }

  void fail(const JointFitError& error) {
    error_ = error;
    stage_ = Stage::Done;
  }

  std::span<const float> weights_;
  const JointTernaryMetric& metric_;
  const JointTernaryConfig& config_;
  FitState state_;
  Stage stage_ = Stage::Done;
  std::size_t iteration_ = 0;
  bool kept_ = false;
  ScaleSolution solved_;
  std::vector<std::vector<Trit>> assigned_;
  std::vector<float> pending_;
  std::optional<JointFitError> error_;
};

}  // namespace

std::vector<Result<FitState, JointFitError>> optimize_starts(std::span<const float> weights,
                                                             const JointTernaryMetric& metric,
                                                             const JointTernaryConfig& config,
                                                             std::vector<std::vector<float>> initial_scales,
                                                             std::span<const JointFitStart> starts) {
  std::vector<StartRun> runs;
  runs.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    runs.emplace_back(weights, metric, config, std::move(initial_scales[k]), starts[k]);
  }
  std::vector<StartRun*> waiting;
  std::vector<const std::vector<float>*> pending;
  std::vector<Result<double, JointFitError>> objectives;
  for (;;) {
    waiting.clear();
    pending.clear();
    for (auto& run : runs) {
      if (!run.waiting()) continue;
      waiting.push_back(&run);
      pending.push_back(run.pending());
    }
    if (waiting.empty()) break;
    objectives.assign(waiting.size(), 0.0);
    score_all(weights, pending, metric, objectives);
    for (std::size_t k = 0; k < waiting.size(); ++k) waiting[k]->score(std::move(objectives[k]));
  }
  std::vector<Result<FitState, JointFitError>> out;
  out.reserve(runs.size());
  for (auto& run : runs) out.push_back(run.take());
  return out;
}

Result<FitState, JointFitError> optimize_start(std::span<const float> weights, const JointTernaryMetric& metric,
                                               const JointTernaryConfig& config, std::vector<float> initial_scales,
                                               JointFitStart start) {
  std::vector<std::vector<float>> initial;
  initial.push_back(std::move(initial_scales));
  return std::move(optimize_starts(weights, metric, config, std::move(initial), std::span(&start, 1))[0]);
}

}  // namespace quarvel
