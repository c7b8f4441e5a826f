/*
 * Rounds each value to its channel's grid and supplies a substitute gradient for the rounding,
 * whose true derivative is zero almost everywhere. The forward pass bounds x to [-1, 1], maps it
 * to an index u in [0, L - 1], rounds that to a whole index q and maps q back to [-1, 1]. The
 * backward functions recompute what they need from x and keep nothing from the forward pass, so
 * both must be given the same config.
 */
#include "train/fsq.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quarvel::train::fsq {
namespace {

constexpr float kTwoPi = 6.2831855f;  // the f32 nearest to 2π

// A NaN fails both comparisons and is returned as it came.
inline float clamp(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// The top grid index of a channel: L - 1 in u32, then to f32.
inline float top_index(const FsqConfig& config, std::size_t i) {
  // L >= 2 keeps the result at 1 or more, so grid_value never divides by zero.
  return static_cast<float>(config.levels[i / config.len] - 1u);
}

inline float bounded(float x, FsqBound bound) {
  return bound == FsqBound::Tanh ? std::tanh(x) : clamp(x, -1.0f, 1.0f);
}

// The draw of element i: a generator seeded from the seed and the index alone, so every
// element is independent of the others and of the evaluation order.
inline float uniform_draw(std::uint64_t seed, std::uint64_t i) {
  // The low bit is forced on because the shifts below would map a zero state to zero.
  std::uint64_t state = (seed ^ (i * 0x9E3779B97F4A7C15ull)) | 1u;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  // The remainder is at most 999999, so the draw lies in [0, 1) in steps of 0.000001.
  return static_cast<float>(state % 1000000u) / 1000000.0f;
}

inline float grid_value(float q, float m) { return ((q / m) + (q / m)) - 1.0f; }

}  // namespace

std::vector<float> forward(std::span<const float> x, const FsqConfig& config, const FsqSte& ste) {
  std::vector<float> y(x.size());
  const auto* stochastic = std::get_if<FsqSte::Stochastic>(&ste.kind);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float m = top_index(config, i);
    const float z = bounded(x[i], config.bound);
    // With L = 5 and the Clamp bound, x = 0.3 gives u = 1.3 · 0.5 · 4 = 2.6; Hard and Soft round
    // it to q = 3, and y = 0.75 + 0.75 - 1 = 0.5.
    float u = ((z + 1.0f) * 0.5f) * m;
    float q;
    if (stochastic == nullptr) {
      // The ±0.5 is added in f32 first: 0.49999997 + 0.5 is 1.0, so it rounds up.
      q = u >= 0.0f ? std::floor(u + 0.5f) : std::ceil(u - 0.5f);
      q = clamp(q, 0.0f, m);
    } else {
      u = clamp(u, 0.0f, m);
      const float p = uniform_draw(stochastic->seed, i);
      const float fl = std::floor(u);
      // Rounds up with a probability close to the fraction of u: 2.6 becomes 3 for p = 0.4 and 2
      // for p = 0.7. A whole u stays put, since p < 0 never holds.
      q = p < u - fl ? fl + 1.0f : fl;
      q = clamp(q, 0.0f, m);
    }
    y[i] = grid_value(q, m);
  }
  return y;
}

std::array<std::vector<float>, 1> vjp(std::span<const float> x, const FsqConfig& config, const FsqSte& ste,
                                      std::span<const float> grad) {
  if (const auto* soft = std::get_if<FsqSte::Soft>(&ste.kind)) return vjp_soft(x, config, grad, soft->alpha);
  return vjp_hard(x, config, grad);
}

std::array<std::vector<float>, 1> vjp_hard(std::span<const float> x, const FsqConfig& config,
                                           std::span<const float> grad) {
  const std::size_t n = std::min(x.size(), grad.size());
  std::vector<float> gx(n);
  if (config.bound == FsqBound::Clamp) {
    for (std::size_t i = 0; i < n; ++i) {
      // The comparison is strict, so x = ±1 already gets no gradient.
      const float gate = std::fabs(x[i]) < 1.0f ? 1.0f : 0.0f;
      gx[i] = grad[i] * gate;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const float t = std::tanh(x[i]);
      gx[i] = grad[i] * (1.0f - t * t);
    }
  }
  return {std::move(gx)};
}

std::array<std::vector<float>, 1> vjp_soft(std::span<const float> x, const FsqConfig& config,
                                           std::span<const float> grad, float alpha) {
  const std::size_t n = std::min(x.size(), grad.size());
  std::vector<float> gx(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float m = top_index(config, i);
    if (config.bound == FsqBound::Clamp) {
      const float z = clamp(x[i], -1.0f, 1.0f);
      const float gate = std::fabs(x[i]) < 1.0f ? 1.0f : 0.0f;
      // theta is 2π·u, so the factor below is 1 - alpha on a grid point and 1 + alpha halfway
      // between two; alpha = 0 leaves the hard gradient. The scale m / 2 into index units cancels
      // against 2 / m on the way back, so neither appears.
      const float theta = (((z + 1.0f) * 0.5f) * m) * kTwoPi;
      gx[i] = gate * (grad[i] * (1.0f - alpha * std::cos(theta)));
    } else {
      const float t = std::tanh(x[i]);
      const float theta = (((t + 1.0f) * 0.5f) * m) * kTwoPi;
      gx[i] = (1.0f - t * t) * (grad[i] * (1.0f - alpha * std::cos(theta)));
    }
  }
  return {std::move(gx)};
}

}  // namespace quarvel::train::fsq
