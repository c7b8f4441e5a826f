/*
 * Turns weight rows into ternary levels and computes the matching gradients. The two forward
 * passes scan their inputs for NaN and run through the table chosen by kernels::for_inputs, while
 * the gradients and the mean-magnitude scale are scalar loops here. Outputs start at zero, so a
 * skipped row or element needs no write.
 */
#include "train/ste.hpp"

#include <cmath>
#include <cstddef>

#include "train/kernels.hpp"

namespace quarvel::train::ste {
namespace {

// Clamping tests below, then above, so a NaN passes through unchanged.
inline float clamp_unit(float v) {
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// Nearest integer, ties away from zero (roundf is exact).
inline float nearest(float v) { return std::round(v); }

// 1.0 with the sign of v; NaN stays NaN so that a poisoned weight poisons its step gradient.
inline float sign_of(float v) { return std::isnan(v) ? v : std::copysign(1.0f, v); }

}  // namespace

std::vector<float> quantize_forward(std::span<const float> wf, std::span<const float> s_q,
                                    std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> out(wf.size(), 0.0f);
  const bool nan_input = kernels::any_nan(wf.data(), wf.size()) || kernels::any_nan(s_q.data(), s_q.size());
  kernels::for_inputs(nan_input).quantize_rows(wf.data(), s_q.data(), rows, cols, out.data());
  return out;
}

std::array<std::vector<float>, 2> quantize_vjp(std::span<const float> wf, std::span<const float> s_q,
                                               std::uint64_t rows, std::uint64_t cols,
                                               std::span<const float> grad) {
  std::vector<float> gw(wf.size(), 0.0f);
  std::vector<float> gs(rows, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float s = s_q[r];
    // A NaN scale is not caught here, but the comparison below then fails for the whole row, which
    // stays zero as well.
    if (s == 0.0f) continue;
    const float* w = wf.data() + r * cols;
    const float* g = grad.data() + r * cols;
    float* o = gw.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      // With s = 0.5, w = 0.3 gives 0.6 and passes 2·g, while w = 0.5 gives exactly 1 and passes
      // nothing.
      if (std::fabs(w[c] / s) < 1.0f) o[c] = g[c] / s;
    }
  }
  return {std::move(gw), std::move(gs)};
}

std::vector<float> absmean_scale(std::span<const float> wf, std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> out(rows, 0.0f);
  if (cols == 0) return out;
  const float n = static_cast<float>(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* w = wf.data() + r * cols;
    float sum = 0.0f;
    // One running sum in ascending c fixes the rounding; splitting it into partial sums could
    // change the last bits.
    for (std::size_t c = 0; c < cols; ++c) sum = std::fabs(w[c]) + sum;
    out[r] = sum / n;
  }
  return out;
}

std::vector<float> lsq_forward(std::span<const float> wf, std::span<const float> alpha,
                               std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> out(wf.size(), 0.0f);
  const bool nan_input = kernels::any_nan(wf.data(), wf.size()) || kernels::any_nan(alpha.data(), alpha.size());
  kernels::for_inputs(nan_input).lsq_rows(wf.data(), alpha.data(), rows, cols, out.data());
  return out;
}

std::array<std::vector<float>, 2> lsq_vjp(std::span<const float> wf, std::span<const float> alpha,
                                          std::uint64_t rows, std::uint64_t cols,
                                          std::span<const float> grad) {
  std::vector<float> gw(wf.size(), 0.0f);
  std::vector<float> ga(rows, 0.0f);
  // A row without columns has an empty sum; its step gradient is 0, not inf · 0.
  if (cols == 0) return {std::move(gw), std::move(ga)};
  const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    const float a = alpha[r];
    // A NaN step fails this test and goes on, so v is NaN and the row's step gradient becomes NaN
    // instead of 0.
    if (a <= 0.0f) continue;
    const float* w = wf.data() + r * cols;
    const float* g = grad.data() + r * cols;
    float* o = gw.data() + r * cols;
    float acc = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = w[c] / a;
      if (std::fabs(v) < 1.0f) {
        o[c] = g[c];
        // Inside the range the term is the rounding error: v = 0.75 rounds to 1 and adds 0.25·g.
        acc = g[c] * (nearest(v) - v) + acc;
      } else {
        // From |v| = 1 outward the term is g with the sign of v; a NaN v also lands here.
        acc = g[c] * sign_of(v) + acc;
      }
    }
    ga[r] = scale * acc;
  }
  return {std::move(gw), std::move(ga)};
}

}  // namespace quarvel::train::ste
