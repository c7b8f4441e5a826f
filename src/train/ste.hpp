// Weight quantizers of the training operators: straight-through ternary quantization with a
// fixed row scale, its AbsMean scale, and LSQ with a learned row step.
//
// Weights are [rows, cols] row-major f32. The callers (the Python operators) check every
// length before calling; the kernels trust them: wf.size() == rows·cols, per-row vectors hold
// `rows` values and grad has the shape of wf.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarvel::train::ste {

// Trits as f32 (-1, 0, +1): nearest(wf / s) clamped to [-1, 1]; a zero scale leaves its row 0.
std::vector<float> quantize_forward(std::span<const float> wf, std::span<const float> s_q,
                                    std::uint64_t rows, std::uint64_t cols);

// [gWf, gs]: grad / s where |wf / s| < 1, else 0; the scale gets no gradient (gs is zeros).
std::array<std::vector<float>, 2> quantize_vjp(std::span<const float> wf, std::span<const float> s_q,
                                               std::uint64_t rows, std::uint64_t cols,
                                               std::span<const float> grad);

// s[r] = (sum over ascending c of |wf[r, c]|) / cols, with no epsilon; 0 when cols is 0.
std::vector<float> absmean_scale(std::span<const float> wf, std::uint64_t rows, std::uint64_t cols);

// q = a · clamp(nearest(wf / a), -1, 1) per row step a; a row whose step is <= 0 stays 0.
std::vector<float> lsq_forward(std::span<const float> wf, std::span<const float> alpha,
                               std::uint64_t rows, std::uint64_t cols);

// [gWf, gAlpha]: the straight-through weight gradient (not divided by a) and the LSQ step
// estimator scaled by 1/sqrt(cols).
std::array<std::vector<float>, 2> lsq_vjp(std::span<const float> wf, std::span<const float> alpha,
                                          std::uint64_t rows, std::uint64_t cols,
                                          std::span<const float> grad);

}  // namespace quarvel::train::ste
