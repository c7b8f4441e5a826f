// The scale step of one start: the least-squares plane scales for fixed trits under the
// fit's metric, with a ridge that bounds the conditioning of the normal equations.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

struct ScaleSolution {
  std::vector<float> scales;              // descending, at deployment precision
  std::vector<std::vector<Trit>> trits;   // the input planes, sign-normalised, in scale order
  double condition_before = 0.0;          // of the Gram matrix before the ridge
  double condition_after = 0.0;           // with the ridge used
  double ridge = 0.0;                     // the ridge added to the diagonal
  bool ridge_raised = false;              // ridge > the configured one
};

// `trits` holds 1..=3 planes of weights.size() trits each; they are read, not modified.
// A dense metric must have the weights' dimension.
Result<ScaleSolution, JointFitError> solve_scales(std::span<const float> weights,
                                                  std::span<const std::vector<Trit>> trits,
                                                  const JointTernaryMetric& metric, double ridge,
                                                  double ridge_condition_limit,
                                                  ScalePrecision scale_precision);

// solve_scales into `out`, whose vectors keep their storage from call to call; on failure
// `out` holds nothing of use.
Result<void, JointFitError> solve_scales_into(std::span<const float> weights, std::span<const std::vector<Trit>> trits,
                                             const JointTernaryMetric& metric, double ridge,
                                             double ridge_condition_limit, ScalePrecision scale_precision,
                                             ScaleSolution& out);

// solve_scales_into for several trit sets at once: set k into *outs[k], its failure (if
// any) into errors[k]. Under a dense metric the normal-equation sums of every set run side
// by side.
void solve_scales_batch(std::span<const float> weights, std::span<const std::span<const std::vector<Trit>>> sets,
                        const JointTernaryMetric& metric, double ridge, double ridge_condition_limit,
                        ScalePrecision scale_precision, std::span<ScaleSolution* const> outs,
                        std::span<std::optional<JointFitError>> errors);

}  // namespace quarvel
