// RMS normalisation over the canonical sum of squares. Every normalisation of the host
// model takes its sum from `sum_squares_canonical`, so a row normalises to the same bits
// whichever layer, machine or vector width computes it.
#pragma once

#include <span>

#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel::ops {

// Squares added into 256 lanes (element k into lane k mod 256, in index order), then the
// lanes folded by halving (128, 64, ..., 1). An empty slice sums to +0.
float sum_squares_canonical(std::span<const float> values);

// output[i] = (input[i] × 1/sqrt(eps + ss/n)) × weight[i]; the weight is used as it is.
Result<void, NnError> rmsnorm(std::span<const float> input, std::span<const float> weight,
                              std::span<float> output, float eps);

}  // namespace quarvel::ops
