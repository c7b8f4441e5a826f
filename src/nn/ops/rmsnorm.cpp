/*
 * Sums squares in one fixed order of additions and scales a row by the reciprocal root of its mean
 * square. The normalising function checks both lengths, takes the sum, then applies one common
 * factor and the per-element weight.
 */
#include "nn/ops/rmsnorm.hpp"

#include <cmath>
#include <cstddef>

namespace quarvel::ops {

namespace {

// Lanes are independent, so the compiler may vectorise across them at any width and
// still keep each lane's own order of additions.
void accumulate_square_lanes(const float* values, std::size_t blocks, float* lanes) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* block = values + b * 256;
    for (std::size_t j = 0; j < 256; ++j) {
      const float square = block[j] * block[j];
      lanes[j] = lanes[j] + square;
    }
  }
}

}  // namespace

float sum_squares_canonical(std::span<const float> values) {
  alignas(64) float lanes[256] = {};
  const std::size_t blocks = values.size() / 256;
  accumulate_square_lanes(values.data(), blocks, lanes);
  // The tail begins at a multiple of 256, so it starts again at lane 0: 300 values give one block,
  // then 44 more additions into lanes 0 to 43.
  const float* tail = values.data() + blocks * 256;
  for (std::size_t j = 0; j < values.size() % 256; ++j) {
    const float square = tail[j] * tail[j];
    lanes[j] = lanes[j] + square;
  }
  // Lane i absorbs lane i + w; after w = 1 the halving gives 0 and ends the loop.
  for (std::size_t w = 128; w >= 1; w /= 2) {
    for (std::size_t i = 0; i < w; ++i) lanes[i] = lanes[i] + lanes[i + w];
  }
  return lanes[0];
}

Result<void, NnError> rmsnorm(std::span<const float> input, std::span<const float> weight,
                              std::span<float> output, float eps) {
  const std::size_t n = input.size();
  if (weight.size() != n) return unexpected(NnError::shape_mismatch(n, weight.size()));
  if (output.size() != n) return unexpected(NnError::shape_mismatch(n, output.size()));
  // Returning here avoids dividing by zero below.
  if (n == 0) return {};
  const float mean = sum_squares_canonical(input) / static_cast<float>(n);
  const float inv = 1.0f / std::sqrt(eps + mean);
  for (std::size_t i = 0; i < n; ++i) output[i] = (input[i] * inv) * weight[i];
  return {};
}

}  // namespace quarvel::ops
