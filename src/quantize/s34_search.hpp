// The three S34 planes of one scale group: planes in which every complete quad of four
// trits holds exactly one zero. Each plane is fitted greedily against the residual of the
// ones before it, alternating its half-precision scale and its per-quad patterns from
// several restarts; then the three are refined together without letting any prefix of the
// family lose ground.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

// The smallest positive half (0x0001) and the largest finite one (0x7BFF).
inline constexpr float kS34ScaleFloor = 5.9604644775390625e-8f;
inline constexpr float kS34ScaleCeiling = 65504.0f;

struct S34SearchSettings {
  std::size_t em_restarts = 0;        // E, at least 1
  std::size_t coordinate_sweeps = 0;  // at least 1
  double ridge_condition_limit = 0.0;
  bool softened_relay = false;
  bool modulated_relay = false;
};

struct S34Plane {
  std::vector<Trit> trits;  // one per coefficient of the group
  float scale = 0.0f;       // holds a half-precision value, always positive
  friend bool operator==(const S34Plane&, const S34Plane&) = default;
};

// The digit vectors of length n that an S34 quad may hold: for n = 4 exactly one zero (the
// 32 codes of the codec), for n < 4 at most one, for n > 4 none; in lexicographic order.
std::vector<std::vector<Trit>> s34_patterns(std::size_t n);

// The objective of scale × trits against target, clamped at +0.0.
Result<double, JointFitError> score_s34_plane(std::span<const float> target, const JointTernaryMetric& metric,
                                              std::span<const Trit> trits, float scale);

// The best half-precision scale for fixed trits: the least-squares quotient, rounded to a
// half, and its two neighbours scored exactly; on equal scores the smaller scale wins. Zero
// is never a candidate (an S34 plane always has nonzero trits), so the result is at least
// the smallest positive half.
Result<float, JointFitError> optimal_s34_scale(std::span<const float> target, std::span<const Trit> trits,
                                               const JointTernaryMetric& metric);

// The start patterns of restart j at scale s: every quad takes the pattern of rank
// min(j, count - 1) by its separable cost, cheapest first.
std::vector<Trit> initial_s34_assignment(std::span<const float> target, const JointTernaryMetric& metric, float scale,
                                         std::size_t restart);

// One Gauss-Seidel pass over the quads at the fixed scale: each quad takes the pattern that
// lowers the objective most (ties to the smaller trit vector).
Result<std::vector<Trit>, JointFitError> coordinate_s34_assignment(std::span<const float> target,
                                                                   const JointTernaryMetric& metric,
                                                                   std::span<const Trit> trits, float scale);

// The objective after each plane is added, in plane order, each clamped at +0.0.
Result<std::vector<double>, JointFitError> s34_prefix_objectives(std::span<const float> weights,
                                                                 const JointTernaryMetric& metric,
                                                                 std::span<const float> scales,
                                                                 std::span<const std::vector<Trit>> planes);

// The joint refinement that ends the search: up to `coordinate_sweeps` sweeps over planes
// 0, 1, 2, each trying one scale step and one trit step of a plane against the residual of
// the other two, and keeping the change only when the prefix curve stays non-increasing,
// no point from that plane on gets worse and one of them clearly improves (beyond the fit
// tolerance). A sweep that keeps nothing ends the refinement.
Result<std::array<S34Plane, 3>, JointFitError> refine_s34_group(std::span<const float> weights,
                                                                const JointTernaryMetric& metric,
                                                                std::array<S34Plane, 3> planes,
                                                                std::size_t coordinate_sweeps);

// The three planes of one group (1 to 128 weights) in slot order: three greedy slots, each
// falling back to the floor plane when its best plane would raise the loss, then the joint
// refinement.
Result<std::array<S34Plane, 3>, JointFitError> fit_s34_group(std::span<const float> weights,
                                                             const JointTernaryMetric& metric,
                                                             const S34SearchSettings& settings);

}  // namespace quarvel
