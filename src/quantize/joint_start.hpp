// One start of the joint ternary fit: from initial scales, alternate a scale solve and a
// re-assignment of the trits, keeping a step only when it strictly lowers the objective.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

enum class JointFitStep : std::uint8_t { Scales = 0, Assignment = 1 };

struct JointFitUpdateReceipt {
  std::size_t iteration = 0;
  double objective_before = 0.0;
  double objective_after = 0.0;
  JointFitStep step = JointFitStep::Scales;
  friend bool operator==(const JointFitUpdateReceipt&, const JointFitUpdateReceipt&) = default;
};

struct ScaleSolveReceipt {
  std::size_t iteration = 0;
  double condition_before = 0.0;
  double condition_after = 0.0;
  double ridge = 0.0;
  bool ridge_raised = false;
  bool accepted = false;  // the solved scales lowered the objective and were kept
  friend bool operator==(const ScaleSolveReceipt&, const ScaleSolveReceipt&) = default;
};

struct JointFitRestartReceipt {
  JointFitStart start;
  std::vector<JointFitUpdateReceipt> updates;  // one per kept step
  std::vector<ScaleSolveReceipt> scale_solves;  // one per iteration
  double initial_objective = 0.0;
  double final_objective = 0.0;
  friend bool operator==(const JointFitRestartReceipt&, const JointFitRestartReceipt&) = default;
};

struct FitState {
  JointFitRestartReceipt receipt;
  std::vector<float> scales;
  std::vector<std::vector<Trit>> trits;
  std::vector<float> reconstruction;
  std::vector<double> objective_trace;  // the first objective, then one per kept step
  double objective = 0.0;
};

// sum over planes p < min(scales, planes) of scale_p × trit_p[i], in f32 from +0.0 in plane
// order. Every plane must hold at least n trits.
std::vector<float> reconstruct(std::span<const float> scales, std::span<const std::vector<Trit>> trits,
                               std::size_t n);

// Per weight, the digits whose reconstruction is nearest to it (first best in combination
// order); the metric is not consulted.
Result<std::vector<std::vector<Trit>>, JointFitError> exact_ternary_assignment(std::span<const float> weights,
                                                                               std::span<const float> scales);

// The exact assignment, improved under a dense metric by coordinate sweeps that account for
// the coupling between weights.
Result<std::vector<std::vector<Trit>>, JointFitError> assignment_for_metric(std::span<const float> weights,
                                                                            std::span<const float> scales,
                                                                            const JointTernaryMetric& metric);

// (w - r)ᵀ M (w - r) in f64, in the metric's term order, clamped below at +0.0.
Result<double, JointFitError> metric_objective(std::span<const float> weights,
                                               std::span<const float> reconstruction,
                                               const JointTernaryMetric& metric);

Result<FitState, JointFitError> optimize_start(std::span<const float> weights, const JointTernaryMetric& metric,
                                               const JointTernaryConfig& config, std::vector<float> initial_scales,
                                               JointFitStart start);

// Several independent starts run side by side (their scale solves and objective sums
// overlap); result k is exactly optimize_start(weights, metric, config, initial_scales[k],
// starts[k]). A start's plane count is that of its initial scales (config.planes is not
// read), so starts of different plane counts may share one call.
std::vector<Result<FitState, JointFitError>> optimize_starts(std::span<const float> weights,
                                                             const JointTernaryMetric& metric,
                                                             const JointTernaryConfig& config,
                                                             std::vector<std::vector<float>> initial_scales,
                                                             std::span<const JointFitStart> starts);

}  // namespace quarvel
