// Initial plane scales of the joint fit's starts: the deterministic restarts (a greedy
// weighted mean, jittered weighted quantiles, a spread pair) and the two relay starts.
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

// P scales from a short annealed fit of a smooth ternary staircase to each plane's
// normalised residual; the modulated relay also learns the threshold and a centre. The
// metric plays no part. Descending.
Result<std::vector<float>, JointFitError> basin_scales(std::span<const float> weights, std::size_t planes,
                                                       bool modulated, ScalePrecision scale_precision);

}  // namespace quarvel
