// Per-row absmax int8 quantisation of activations, the input step of the quantised
// projections.
#pragma once

#include <cstdint>
#include <span>

#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel::ops {

// output holds integers in -128..127 as f32, scales one value per row; row value ≈ q × scale.
// A row whose absmax is 0 (or that has no columns) gets scale 0 and zero outputs.
Result<void, NnError> quantize_activation_int8(std::span<const float> input, std::uint64_t rows, std::uint64_t cols,
                                               std::span<float> output, std::span<float> scales);

}  // namespace quarvel::ops
