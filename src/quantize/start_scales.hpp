// Initial plane scales of the joint fit's deterministic restarts: a greedy weighted mean,
// jittered weighted quantiles, and for two planes a spread pair. The relay starts take
// theirs from relay.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

// P = config.planes scales for deterministic restart `restart`, descending. The inputs are
// those the fit has validated: finite weights, finite non-negative metric weights with a
// positive finite sum.
Result<std::vector<float>, JointFitError> deterministic_initial_scales(std::span<const float> weights,
                                                                       std::span<const double> metric_weights,
                                                                       const JointTernaryConfig& config,
                                                                       std::size_t restart);

// The smallest |w_i| at which the metric weight of the magnitudes up to it reaches `level`
// of the total (magnitudes in ascending order, ties by index); the largest if none does.
float weighted_abs_quantile(std::span<const float> weights, std::span<const double> metric_weights, double level);

// Appends a start scale at deployment precision, or reports its plane when it is not finite
// there. Shared by every family of start scales.
Result<void, JointFitError> append_start_scale(std::vector<float>& scales, float scale, ScalePrecision precision);

// Descending under the IEEE total order; equal scales keep their order.
void sort_scales_descending(std::vector<float>& scales);

}  // namespace quarvel
