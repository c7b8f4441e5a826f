// The fit of one 256-coefficient tile: three additive ternary planes per 128-coefficient
// scale group, ordered so that adding them one by one never raises the group's loss, then
// the tile's losses for every prefix length and the prefixes it admits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/drav_v2_master_frames.hpp"
#include "format/drav_v2_tile.hpp"
#include "quantize/joint_config.hpp"
#include "quantize/tensor_fit.hpp"
#include "quantize/tensor_fit_error.hpp"

namespace quarvel {

// One admissible prefix of a tile: its first `prefix` planes and their losses.
struct TileFitCandidate {
  std::vector<DravV2Plane> planes;
  std::uint64_t tensor = 0;
  std::uint64_t tile = 0;
  double curvature_loss = 0.0;
  double plain_loss = 0.0;
  std::uint8_t prefix = 0;
  friend bool operator==(const TileFitCandidate&, const TileFitCandidate&) = default;
};

struct TileFitWork {
  std::vector<DravV2Plane> planes;               // max_planes planes, valid as a tile
  std::vector<DravV2PrefixLoss> prefix_losses;   // entry P - 1: the first P planes
  std::vector<TileFitCandidate> candidates;      // P = 1, 2, ... in order
  std::uint64_t coefficients = 0;                // the tile length
  friend bool operator==(const TileFitWork&, const TileFitWork&) = default;
};

// The six orders in which three planes may be added, earliest preferred on a tie.
inline constexpr std::array<std::array<std::uint8_t, 3>, 6> kPlaneOrderings{{
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

// The order (an index into kPlaneOrderings) in which three planes of one group are added:
// among the orders whose second and third planes do not raise the objective beyond the
// tolerance, the smallest first, then second objective; the earliest on a tie. When none
// qualifies, "increased the curvature objective" names P = 3 if some order kept the second
// plane within the tolerance, else P = 2.
Result<std::size_t, DravV2Error> choose_plane_ordering(std::uint64_t tensor, std::uint64_t tile,
                                                       std::span<const float> weights, const JointTernaryMetric& metric,
                                                       std::span<const float> scales,
                                                       std::span<const std::vector<Trit>> trits);

// The metric of tensor-wide group g, borrowing from `geometry` or, for a Kronecker group
// whose block is not diagonal, from the dense metric built into `scratch`. Fails only for a
// Kronecker group whose dense metric cannot be built ("curvature geometry is incompatible").
Result<JointTernaryMetric, DravV2Error> tile_group_metric(std::uint64_t tensor, const DravV2TensorFitInput& input,
                                                          std::uint64_t group, std::optional<DensePsdMetric>& scratch);

// What the groups of a tile leave for the final assembly: the three plane slots and the
// tile's loss sums for P = 1, 2, 3.
struct TilePlaneSlots {
  std::array<std::vector<Trit>, 3> trits;
  std::array<std::vector<std::uint16_t>, 3> scales;  // f16 bits, one per group
  std::array<double, 3> curvature_sums{-0.0, -0.0, -0.0};
  std::array<double, 3> plain_sums{-0.0, -0.0, -0.0};
};

// Planes, prefix losses and candidates from the slots. Dense planes must never lose ground
// from one prefix to the next beyond the tolerance; an S34 family ends at the first prefix
// that does not strictly improve.
Result<TileFitWork, DravV2Error> finish_tile_fit_work(std::uint64_t tensor, std::uint64_t tile, TilePlaneSlots slots,
                                                      std::size_t max_planes, bool s34, std::uint64_t coefficients);

// Fits coefficients [start, end) of the flattened tensor (start a multiple of 256, 1 to 256
// of them). The input and configuration must have passed the master plan's checks.
Result<TileFitWork, DravV2Error> fit_tile_frontier(std::uint64_t tensor, std::uint64_t tile, std::uint64_t start,
                                                   std::uint64_t end, const DravV2TensorFitInput& input,
                                                   const TensorMasterFitConfig& config);

}  // namespace quarvel
