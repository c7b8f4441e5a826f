// Initial plane scales of the joint fit's two relay starts: per plane, a short annealed
// gradient fit of a smooth ternary staircase to the normalised residual.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

// P scales from a short annealed fit of a smooth ternary staircase to each plane's
// normalised residual; the modulated relay also learns the threshold and a centre. The
// metric plays no part. Descending.
Result<std::vector<float>, JointFitError> basin_scales(std::span<const float> weights, std::size_t planes,
                                                       bool modulated, ScalePrecision scale_precision);

}  // namespace quarvel
