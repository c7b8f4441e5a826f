// Finite scalar quantization of activations: each channel of x is rounded onto its own grid
// of L evenly spaced points in [-1, 1], with a hard, a soft-rounding or a stochastic
// straight-through estimator.
//
// x is channel-major: element i belongs to channel i / len. The callers check the
// configuration and the lengths before calling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace quarvel::train::fsq {

enum class FsqBound : std::uint8_t { Tanh, Clamp };

struct FsqConfig {
  std::vector<std::uint32_t> levels;  // L per channel, each >= 2
  std::uint64_t channels = 0;         // == levels.size()
  std::uint64_t len = 0;              // values per channel
  FsqBound bound = FsqBound::Tanh;
};

struct FsqSte {
  struct Hard {};
  struct Soft {
    float alpha;  // soft-rounding annealing coefficient
  };
  struct Stochastic {
    std::uint64_t seed;
  };
  std::variant<Hard, Soft, Stochastic> kind;
};

// y[i] on the grid of element i's channel.
std::vector<float> forward(std::span<const float> x, const FsqConfig& config, const FsqSte& ste);

// [gX] over min(x.size(), grad.size()) elements: the soft gradient for Soft, the hard one
// otherwise (the stochastic draw has no gradient of its own).
std::array<std::vector<float>, 1> vjp(std::span<const float> x, const FsqConfig& config, const FsqSte& ste,
                                      std::span<const float> grad);
std::array<std::vector<float>, 1> vjp_hard(std::span<const float> x, const FsqConfig& config,
                                           std::span<const float> grad);
std::array<std::vector<float>, 1> vjp_soft(std::span<const float> x, const FsqConfig& config,
                                           std::span<const float> grad, float alpha);

}  // namespace quarvel::train::fsq
