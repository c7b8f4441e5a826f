// The joint ternary fit of one weight group: P = 1..3 additive ternary planes with one
// scale each, fitted under a metric from several deterministic starts, keeping the best.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"
#include "quantize/joint_config.hpp"
#include "quantize/joint_start.hpp"

namespace quarvel {

struct JointTernaryFit {
  std::vector<float> scales;              // the winner's, in its order
  std::vector<std::vector<Trit>> trits;   // plane p is trits[p]
  std::vector<float> reconstruction;      // sum over planes of scale × trit, f32
  std::vector<double> objective_trace;    // the winner's
  std::vector<JointFitRestartReceipt> restarts;  // one per start, in start order
  double objective = 0.0;
  std::size_t winner = 0;                 // index of the winning start in `restarts`
};

// Starts, in order: Deterministic(0 .. em_restarts - 1), then SoftenedRelay and
// ModulatedRelay when enabled, then for P >= 2 the (P-1)-plane fit extended by an empty
// plane (Nested). The first start with the least objective (IEEE total order) wins.
Result<JointTernaryFit, JointFitError> fit_joint_ternary(std::span<const float> weights,
                                                         const JointTernaryMetric& metric,
                                                         const JointTernaryConfig& config);

}  // namespace quarvel
