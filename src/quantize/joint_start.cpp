#include "quantize/joint_start.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "quantize/assign_scan.hpp"
#include "quantize/metric_ops.hpp"
#include "quantize/metric_ops_kernels.hpp"
#include "quantize/scale_solve.hpp"

namespace quarvel {
namespace {

// reconstruct into `out`, which keeps its storage.
void reconstruct_into(std::vector<float>& out, std::span<const float> scales,
                      std::span<const std::vector<Trit>> trits, std::size_t n) {
  out.assign(n, 0.0f);
  const std::size_t planes = std::min(scales.size(), trits.size());
  for (std::size_t p = 0; p < planes; ++p) {
    const float s = scales[p];
    const Trit* t = trits[p].data();
    for (std::size_t i = 0; i < n; ++i) out[i] += s * static_cast<float>(t[i]);
  }
}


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

// What the dense sweeps start from for one assignment: the candidate values, the exact
// assignment's reconstruction, the combination each position holds, and w - r.
struct SweepStart {
  float values[metric_kernels::kMaxCandidates];
  std::size_t count = 0;
  std::vector<float> r;
  std::vector<std::uint8_t> held;
  std::vector<double> e;
};

void prepare_sweeps(std::span<const float> w, const Candidates& cand, std::span<const float> scales,
                    const std::vector<std::vector<Trit>>& trits, SweepStart& start) {
  const std::size_t n = w.size();
  std::fill(std::begin(start.values), std::end(start.values), std::numeric_limits<float>::quiet_NaN());
  std::copy_n(cand.value.begin(), cand.count, start.values);
  start.count = cand.count;
  reconstruct_into(start.r, scales, trits, n);
  // The combination each position holds; its candidate value is r[i] bit for bit (both are
  // the same sums of the same products).
  start.held.assign(n, 0);
  for (std::size_t p = 0, weight = 1; p < cand.planes; ++p, weight *= 3) {
    const Trit* t = trits[p].data();
    // Digit index of a trit in (0, -1, +1): 0 -> 0, -1 -> 1, +1 -> 2.
    for (std::size_t i = 0; i < n; ++i) {
      start.held[i] = static_cast<std::uint8_t>(start.held[i] + weight * ((t[i] < 0) + 2 * (t[i] > 0)));
    }
  }
  start.e.resize(n);
  for (std::size_t i = 0; i < n; ++i) start.e[i] = static_cast<double>(w[i]) - static_cast<double>(start.r[i]);
}

// The sweeps from h = M (w - r), writing the moved positions' digits.
void finish_sweeps(const DensePsdMetric& M, const Candidates& cand, SweepStart& start, double* h,
                   std::vector<std::vector<Trit>>& trits) {
  constexpr int kMaxSweeps = 8;
  const std::size_t n = start.r.size();
  thread_local std::vector<std::uint8_t> moved;
  moved.resize(n);
  metric_kernels::best().sweeps_from(M.row(0), M.dimension(), n, start.values, start.count, start.r.data(),
                                     start.held.data(), h, moved.data(), kMaxSweeps);
  for (std::size_t i = 0; i < n; ++i) {
    if (moved[i] != metric_kernels::kUnmoved) cand.write(moved[i], i, trits);
  }
}

void improve_for_dense(std::span<const float> w, const Candidates& cand, const DensePsdMetric& M,
                       std::span<const float> scales, std::vector<std::vector<Trit>>& trits) {
  thread_local SweepStart start;
  thread_local std::vector<double> h;
  prepare_sweeps(w, cand, scales, trits, start);
  h.resize(w.size());
  metric_kernels::best().symmetric_product(M.row(0), M.dimension(), w.size(), start.e.data(), w.size(), 0.0,
                                           h.data());
  finish_sweeps(M, cand, start, h.data(), trits);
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

namespace {

// exact_ternary_assignment into `out`, whose vectors keep their storage.
Result<void, JointFitError> exact_assignment_into(std::span<const float> weights, std::span<const float> scales,
                                                  std::vector<std::vector<Trit>>& out) {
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
  out.resize(scales.size());
  for (auto& plane : out) plane.assign(n, 0);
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
  return {};
}

// assignment_for_metric into `out`, whose vectors keep their storage.
Result<void, JointFitError> assignment_into(std::span<const float> weights, std::span<const float> scales,
                                            const JointTernaryMetric& metric, std::vector<std::vector<Trit>>& out) {
  QV_TRY(exact_assignment_into(weights, scales, out));
  if (const DensePsdMetric* dense = metric.dense_metric()) {
    if (dense->dimension() != weights.size()) {
      return unexpected(JointFitError::dense_dimension_mismatch(weights.size(), dense->dimension()));
    }
    improve_for_dense(weights, Candidates(scales), *dense, scales, out);
  }
  return {};
}

// assignment_into for several scale sets at once (set k into *outs[k], its failure into
// errors[k]); under a dense metric the products M (w - r) that start their sweeps are made
// in one pass over M.
void assign_all(std::span<const float> weights, const JointTernaryMetric& metric,
                std::span<const std::span<const float>> scales, std::span<std::vector<std::vector<Trit>>* const> outs,
                std::span<std::optional<JointFitError>> errors) {
  const std::size_t count = scales.size();
  const DensePsdMetric* dense = metric.dense_metric();
  const std::size_t n = weights.size();
  for (std::size_t k = 0; k < count; ++k) {
    errors[k].reset();
    if (auto made = exact_assignment_into(weights, scales[k], *outs[k]); !made) {
      errors[k] = made.error();
    } else if (dense != nullptr && dense->dimension() != n) {
      errors[k] = JointFitError::dense_dimension_mismatch(n, dense->dimension());
    }
  }
  if (dense == nullptr) return;
  thread_local std::vector<SweepStart> starts;
  thread_local std::vector<std::size_t> good;
  thread_local std::vector<double> e, h;
  if (starts.size() < count) starts.resize(count);
  good.clear();
  for (std::size_t k = 0; k < count; ++k) {
    if (errors[k]) continue;
    prepare_sweeps(weights, Candidates(scales[k]), scales[k], *outs[k], starts[good.size()]);
    good.push_back(k);
  }
  e.resize(good.size() * n);
  h.resize(good.size() * n);
  for (std::size_t g = 0; g < good.size(); ++g) std::copy_n(starts[g].e.data(), n, e.data() + g * n);
  if (!good.empty()) {
    metric_kernels::best().symmetric_products(dense->row(0), n, n, e.data(), good.size(), n, 0.0, h.data());
  }
  for (std::size_t g = 0; g < good.size(); ++g) {
    finish_sweeps(*dense, Candidates(scales[good[g]]), starts[g], h.data() + g * n, *outs[good[g]]);
  }
}

}  // namespace

Result<std::vector<std::vector<Trit>>, JointFitError> exact_ternary_assignment(std::span<const float> weights,
                                                                               std::span<const float> scales) {
  std::vector<std::vector<Trit>> out;
  QV_TRY(exact_assignment_into(weights, scales, out));
  return out;
}

Result<std::vector<std::vector<Trit>>, JointFitError> assignment_for_metric(std::span<const float> weights,
                                                                            std::span<const float> scales,
                                                                            const JointTernaryMetric& metric) {
  std::vector<std::vector<Trit>> out;
  QV_TRY(assignment_into(weights, scales, metric, out));
  return out;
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
            ok = acc.add((e * e) * damped_curvature(m.damping, m.output_curvature, m.diagonal[i]));
          }
        } else {
          // One accumulator over the n² terms, from +0.0. A non-finite term or partial sum
          // leaves every later sum non-finite (infinities and NaN persist), so checking the
          // final sum fails exactly when checking each step would.
          const std::span<const float> one[1] = {reconstruction.first(n)};
          dense_objectives(weights.first(n), one, *m.metric, std::span(&acc.sum, 1));
          ok = std::isfinite(acc.sum);
        }
      },
      metric.value);
  if (!ok) return unexpected(JointFitError::non_finite_objective());
  return acc.sum < 0.0 ? 0.0 : acc.sum;
}

namespace {

// Objectives of several reconstructions at once. Each is exactly metric_objective's value:
// under a dense metric the n² terms of every reconstruction are added in their own order,
// the sums running side by side in vector lanes; the final sum is checked as
// metric_objective checks it.
void score_all(std::span<const float> weights, std::span<const std::vector<float>* const> reconstructions,
               const JointTernaryMetric& metric, std::span<Result<double, JointFitError>> out) {
  const DensePsdMetric* dense = metric.dense_metric();
  if (dense == nullptr) {
    for (std::size_t k = 0; k < reconstructions.size(); ++k) {
      out[k] = metric_objective(weights, *reconstructions[k], metric);
    }
    return;
  }
  thread_local std::vector<std::span<const float>> spans;
  thread_local std::vector<double> sums;
  spans.clear();
  for (const auto* r : reconstructions) spans.emplace_back(*r);
  sums.resize(spans.size());
  dense_objectives(weights, spans, *dense, sums);
  for (std::size_t k = 0; k < sums.size(); ++k) {
    if (!std::isfinite(sums[k])) {
      out[k] = unexpected(JointFitError::non_finite_objective());
    } else {
      out[k] = sums[k] < 0.0 ? 0.0 : sums[k];
    }
  }
}

// One start as a sequence of steps, each ending where it needs a scale solve or the
// objective of a reconstruction; the steps and their order are those of optimize_start.
//
// solve_scales is a pure function of the trits and the assignment one of the scales, and
// the objective one of their reconstruction. A start meets the same input again when a step
// was kept and the next was not (a converging start's last iteration repeats its previous
// solve and its previous assignment); it then takes the result and the objective found
// before instead of computing them again. Inputs compare bit for bit.
//
// The assignment that follows a solve is made with the solved scales if the solve is
// kept, else with the current ones, whose assignment is already known. So the one for the
// solved scales is made ahead, its objective measured with the solve's: an iteration needs
// one measurement instead of two. What is made ahead counts only where the start gets to it,
// failures included.
class StartRun {
 public:
  StartRun(std::span<const float> weights, const JointTernaryMetric& metric, const JointTernaryConfig& config,
           std::vector<float> initial, JointFitStart start)
      : weights_(weights), metric_(metric), config_(config) {
    state_.receipt.start = start;
    initial_entry_ = claim_entry(initial);
    state_.scales = std::move(initial);
    stage_ = Stage::NeedAssignment;
    filling_ = Filling::Initial;
  }

  // Waiting for the assignment of assignment_input() into assignment_output().
  bool needs_assignment() const { return stage_ == Stage::NeedAssignment; }
  std::span<const float> assignment_input() const { return assigned_memo_[filling_entry()]->input; }
  std::vector<std::vector<Trit>>* assignment_output() { return &assigned_memo_[filling_entry()]->trits; }

  // That assignment is made, or failed.
  void take_assignment(const std::optional<JointFitError>& error) {
    assigned_memo_[filling_entry()]->error = error;
    if (filling_ == Filling::Initial) return begin();
    scales_ready();
  }

  // The reconstructions whose objectives the start waits for: out[0..count).
  std::size_t requests(const std::vector<float>** out) const {
    std::size_t count = 0;
    if (main_needed_) out[count++] = &pending_;
    if (ahead_needed_) out[count++] = &ahead_;
    return count;
  }

  // Their objectives, in the order of requests().
  void deliver(std::span<Result<double, JointFitError>> objectives) {
    std::size_t k = 0;
    std::optional<Result<double, JointFitError>> main;
    if (main_needed_) main = std::move(objectives[k++]);
    if (ahead_needed_) assigned_memo_[ahead_entry_]->objective = std::move(objectives[k++]);
    main_needed_ = ahead_needed_ = false;
    switch (stage_) {
      case Stage::Initial: return initial_scored(std::move(*main));
      case Stage::Scales: return solve_scored(main ? std::move(*main) : Result<double, JointFitError>(*solve_memo_->objective));
      case Stage::Assignment: return assignment_scored(std::move(*main));
      case Stage::NeedSolve:
      case Stage::NeedAssignment:
      case Stage::Done: return;
    }
  }

  // Waiting for the solution of solve_input().
  bool needs_solve() const { return stage_ == Stage::NeedSolve; }
  std::span<const std::vector<Trit>> solve_input() const { return state_.trits; }

  // A solve of trits met before takes that solution and moves on (true); false when the
  // solve has to be computed.
  bool solve_from_memo() {
    if (!solve_memo_ || solve_memo_->input != state_.trits) return false;
    solved_ = solve_memo_->solution;
    enter_scales();
    return true;
  }

  // Where the driver solves into.
  ScaleSolution* solution_buffer() { return &solved_; }

  // The solve of solve_input() is in the buffer, or failed.
  void take_solution(const std::optional<JointFitError>& error) {
    if (error) return fail(*error);
    // Assigned in place: the vectors keep their storage from solve to solve.
    if (!solve_memo_) solve_memo_.emplace();
    solve_memo_->input = state_.trits;
    solve_memo_->solution = solved_;
    solve_memo_->objective.reset();
    enter_scales();
  }

  Result<FitState, JointFitError> take() {
    if (error_) return unexpected(*error_);
    return std::move(state_);
  }

 private:
  enum class Stage { Initial, Scales, Assignment, NeedSolve, NeedAssignment, Done };
  // Which assignment the driver is making: the initial scales' or the solved scales' ahead.
  enum class Filling { Initial, Ahead };

  std::size_t filling_entry() const { return filling_ == Filling::Initial ? initial_entry_ : ahead_entry_; }

  void begin() {
    const AssignMemo& entry = *assigned_memo_[initial_entry_];
    if (!entry.ok()) return fail(*entry.error);
    state_.trits = entry.trits;
    reconstruct_into(pending_, state_.scales, state_.trits, weights_.size());
    stage_ = Stage::Initial;
    main_needed_ = true;
  }

  // An assignment of some scales (or its failure) with, once measured, the objective of
  // its reconstruction.
  struct AssignMemo {
    std::vector<float> input;
    std::vector<std::vector<Trit>> trits;
    std::optional<JointFitError> error;
    std::optional<Result<double, JointFitError>> objective;
    bool ok() const { return !error.has_value(); }
  };

  // Only a dense objective is worth measuring ahead: it is a long chain of dependent sums
  // that waits on the one before it, while the diagonal ones are short.
  bool ahead_enabled() const { return metric_.dense_metric() != nullptr; }

  static bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
  }

  // The entry of these scales, if there is one.
  std::optional<std::size_t> find_entry(std::span<const float> scales) const {
    for (std::size_t k = 0; k < assigned_memo_.size(); ++k) {
      if (assigned_memo_[k] && same_bits(assigned_memo_[k]->input, scales)) return k;
    }
    return std::nullopt;
  }

  // A new entry for these scales, its assignment still to be made; the older entry (never
  // the current scales') goes, its storage reused.
  std::size_t claim_entry(std::span<const float> scales) {
    // The current scales' entry stays: a solve that is not kept comes back to it.
    std::size_t k = oldest_;
    if (assigned_memo_[k] && same_bits(assigned_memo_[k]->input, state_.scales)) k = 1 - k;
    oldest_ = 1 - k;
    if (!assigned_memo_[k]) assigned_memo_[k].emplace();
    AssignMemo& entry = *assigned_memo_[k];
    entry.input.assign(scales.begin(), scales.end());
    entry.objective.reset();
    entry.error.reset();
    return k;
  }

  // The entry of these scales, made at once when there is none.
  std::size_t entry_for(std::span<const float> scales) {
    if (const auto found = find_entry(scales)) return *found;
    const std::size_t k = claim_entry(scales);
    AssignMemo& entry = *assigned_memo_[k];
    if (auto made = assignment_into(weights_, scales, metric_, entry.trits); !made) entry.error = made.error();
    return k;
  }

  void initial_scored(Result<double, JointFitError> objective) {
    if (!objective) return fail(objective.error());
    const double o = *objective;
    if (assigned_memo_[initial_entry_] && same_bits(assigned_memo_[initial_entry_]->input, state_.scales)) {
      assigned_memo_[initial_entry_]->objective = o;
    }
    state_.reconstruction.swap(pending_);
    state_.objective = o;
    state_.receipt.initial_objective = o;
    state_.objective_trace.push_back(o);
    if (config_.max_iterations == 0) return finish();
    solve();
  }

  void solve() {
    kept_ = false;
    stage_ = Stage::NeedSolve;
  }

  // With solved_ in hand: its objective (unless known) and the assignment of its scales
  // made ahead, with that objective (unless known, or the same reconstruction).
  void enter_scales() {
    if (ahead_enabled()) {
      if (const auto found = find_entry(solved_.scales)) {
        ahead_entry_ = *found;
      } else {
        // The driver makes it, with those of the other starts.
        ahead_entry_ = claim_entry(solved_.scales);
        stage_ = Stage::NeedAssignment;
        filling_ = Filling::Ahead;
        return;
      }
    }
    scales_ready();
  }

  void scales_ready() {
    stage_ = Stage::Scales;
    reconstruct_into(pending_, solved_.scales, solved_.trits, weights_.size());
    main_needed_ = !solve_memo_->objective.has_value();
    ahead_needed_ = false;
    if (ahead_enabled()) {
      const AssignMemo& ahead = *assigned_memo_[ahead_entry_];
      ahead_needed_ = ahead.ok() && !ahead.objective && ahead.trits != solved_.trits;
      if (ahead_needed_) reconstruct_into(ahead_, solved_.scales, ahead.trits, weights_.size());
    }
    if (!main_needed_ && !ahead_needed_) solve_scored(*solve_memo_->objective);
  }

  void solve_scored(Result<double, JointFitError> objective) {
    if (!objective) return fail(objective.error());
    const double o = *objective;
    solve_memo_->objective = o;
    if (ahead_enabled()) {
      AssignMemo& ahead = *assigned_memo_[ahead_entry_];
      if (ahead.ok() && !ahead.objective && ahead.trits == solved_.trits) ahead.objective = o;
    }
    const bool accepted = o < state_.objective;
    state_.receipt.scale_solves.push_back({iteration_, solved_.condition_before, solved_.condition_after, solved_.ridge,
                                           solved_.ridge_raised, accepted});
    if (accepted) {
      state_.receipt.updates.push_back({iteration_, state_.objective, o, JointFitStep::Scales});
      // Swapped, not moved: the working copies keep storage for the next time.
      state_.scales.swap(solved_.scales);
      state_.trits.swap(solved_.trits);
      state_.reconstruction.swap(pending_);
      state_.objective_trace.push_back(o);
      state_.objective = o;
      kept_ = true;
    }
    assign();
  }

  void assign() {
    entry_ = entry_for(state_.scales);
    AssignMemo& entry = *assigned_memo_[entry_];
    if (!entry.ok()) return fail(*entry.error);
    // Unchanged trits reproduce the current reconstruction and objective bit for bit, which
    // can never be a strict improvement; the evaluation is skipped, not the rule.
    if (entry.trits == state_.trits) return end_iteration();
    assigned_ = entry.trits;
    reconstruct_into(pending_, state_.scales, assigned_, weights_.size());
    stage_ = Stage::Assignment;
    if (entry.objective) return assignment_scored(*entry.objective);
    main_needed_ = true;
  }

  void assignment_scored(Result<double, JointFitError> objective) {
    assigned_memo_[entry_]->objective = objective;
    if (!objective) return fail(objective.error());
    const double o = *objective;
    if (o < state_.objective) {
      state_.receipt.updates.push_back({iteration_, state_.objective, o, JointFitStep::Assignment});
      state_.trits.swap(assigned_);
      state_.reconstruction.swap(pending_);
      state_.objective_trace.push_back(o);
      state_.objective = o;
      kept_ = true;
    }
    end_iteration();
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
    main_needed_ = ahead_needed_ = false;
  }

  std::span<const float> weights_;
  const JointTernaryMetric& metric_;
  const JointTernaryConfig& config_;
  FitState state_;
  Stage stage_ = Stage::Done;
  std::size_t iteration_ = 0;
  bool kept_ = false;
  bool main_needed_ = false;
  bool ahead_needed_ = false;
  ScaleSolution solved_;
  std::vector<std::vector<Trit>> assigned_;
  std::vector<float> pending_;
  std::vector<float> ahead_;
  std::optional<JointFitError> error_;
  struct SolveMemo {
    std::vector<std::vector<Trit>> input;
    ScaleSolution solution;
    std::optional<double> objective;
  };
  std::optional<SolveMemo> solve_memo_;
  std::array<std::optional<AssignMemo>, 2> assigned_memo_;
  std::size_t oldest_ = 0;
  std::size_t initial_entry_ = 0;
  std::size_t ahead_entry_ = 0;
  Filling filling_ = Filling::Initial;
  std::size_t entry_ = 0;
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
  std::vector<StartRun*> solving;
  std::vector<std::span<const std::vector<Trit>>> inputs;
  std::vector<ScaleSolution*> buffers;
  std::vector<std::optional<JointFitError>> errors;
  std::vector<const std::vector<float>*> pending;
  std::vector<std::pair<StartRun*, std::size_t>> asking;  // a start and how many it asks
  std::vector<Result<double, JointFitError>> objectives;
  // Every step of a start is one of its own; only the order in which different starts take
  // their steps changes: all pending solves first, made together (a start may move on to
  // another solve at once), then all pending objectives, measured together.
  std::vector<StartRun*> assigning;
  std::vector<std::span<const float>> assign_inputs;
  std::vector<std::vector<std::vector<Trit>>*> assign_outputs;
  std::vector<std::optional<JointFitError>> assign_errors;
  for (;;) {
    for (;;) {
      // Assignments the starts wait for, made together.
      assigning.clear();
      assign_inputs.clear();
      assign_outputs.clear();
      for (auto& run : runs) {
        if (!run.needs_assignment()) continue;
        assigning.push_back(&run);
        assign_inputs.push_back(run.assignment_input());
        assign_outputs.push_back(run.assignment_output());
      }
      if (!assigning.empty()) {
        assign_errors.resize(assigning.size());
        assign_all(weights, metric, assign_inputs, assign_outputs, assign_errors);
        for (std::size_t k = 0; k < assigning.size(); ++k) assigning[k]->take_assignment(assign_errors[k]);
      }
      solving.clear();
      inputs.clear();
      buffers.clear();
      for (auto& run : runs) {
        while (run.needs_solve() && run.solve_from_memo()) {
        }
        if (!run.needs_solve()) continue;
        solving.push_back(&run);
        inputs.push_back(run.solve_input());
        buffers.push_back(run.solution_buffer());
      }
      if (solving.empty()) {
        if (assigning.empty()) break;
        continue;
      }
      errors.resize(solving.size());
      solve_scales_batch(weights, inputs, metric, config.ridge, config.ridge_condition_limit, config.scale_precision,
                         buffers, errors);
      for (std::size_t k = 0; k < solving.size(); ++k) solving[k]->take_solution(errors[k]);
    }
    pending.clear();
    asking.clear();
    for (auto& run : runs) {
      const std::vector<float>* asked[2];
      const std::size_t count = run.requests(asked);
      if (count == 0) continue;
      asking.emplace_back(&run, count);
      pending.insert(pending.end(), asked, asked + count);
    }
    if (asking.empty()) break;
    objectives.assign(pending.size(), 0.0);
    score_all(weights, pending, metric, objectives);
    std::size_t at = 0;
    for (auto& [run, count] : asking) {
      run->deliver(std::span(objectives).subspan(at, count));
      at += count;
    }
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
