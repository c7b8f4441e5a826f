// The exact uniform-rate profile planner. Every plane of a full tile costs the same bytes,
// so a profile's byte ceilings become one budget of planes above a floor; the planner takes
// each group's cumulative error with 1, 2 and 3 planes, streamed in group order, keeps only
// the possible upgrades, and `finish` picks the map that removes the most error within the
// budget. All error sums are exact, so the choice never depends on addition order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"
#include "quantize/exact_distortion.hpp"
#include "quantize/plane_counts.hpp"
#include "quantize/uniform_rate_error.hpp"

namespace quarvel {

// One plane for one group: the step from planes - 1 to `planes` (2 or 3).
struct CompactUnitUpgrade {
  ExactReduction reduction;  // (error before the step, error after it)
  std::uint32_t group = 0;
  std::uint8_t planes = 0;
  friend bool operator==(const CompactUnitUpgrade&, const CompactUnitUpgrade&) = default;
};

// Two planes at once for a floor-1 group whose second step removes more than its first.
struct CompactBundledUpgrade {
  ExactReduction total;  // (error at 1 plane, error at 3 planes)
  ExactReduction first;  // (error at 1 plane, error at 2 planes)
  std::uint32_t group = 0;
  friend bool operator==(const CompactBundledUpgrade&, const CompactBundledUpgrade&) = default;
};

static_assert(sizeof(CompactUnitUpgrade) == 24 && sizeof(CompactBundledUpgrade) == 40,
              "upgrade records stay small: a planner holds one per possible step of up to 2^32 groups");

// Total orders of the two lists: the larger exact reduction first, then the lower group,
// then (units) the lower plane count. Equal reductions put a group's step to 2 before its
// step to 3, so every prefix that holds a step to 3 holds the step to 2 as well.
inline bool unit_upgrade_before(const CompactUnitUpgrade& a, const CompactUnitUpgrade& b) {
  const auto order = a.reduction.cmp(b.reduction);
  if (order != 0) return order > 0;
  if (a.group != b.group) return a.group < b.group;
  return a.planes < b.planes;
}
inline bool bundle_upgrade_before(const CompactBundledUpgrade& a, const CompactBundledUpgrade& b) {
  const auto order = a.total.cmp(b.total);
  if (order != 0) return order > 0;
  return a.group < b.group;
}

struct UniformProfileSelection {
  PackedPlaneCounts planes;     // a new map; the floor is left unchanged
  std::uint64_t added_planes = 0;
  double distortion = 0.0;      // exact floor distortion minus exact removed error, rounded once
  std::uint64_t present_planes = 0;
};

class PackedUniformProfilePlanner {
 public:
  // The floor is borrowed and must outlive the planner.
  static Result<PackedUniformProfilePlanner, UniformProfileAllocError> create(const PackedPlaneCounts& floor,
                                                                              std::size_t groups, std::size_t budget,
                                                                              DravV2Profile profile);

  // One group's cumulative error with 1, 2 and 3 planes, groups in order.
  Result<void, UniformProfileAllocError> push(const std::array<double, 3>& curve);

  // Sorts the upgrades and selects the map (consumes the planner).
  Result<UniformProfileSelection, UniformProfileAllocError> finish() &&;

  const std::vector<CompactUnitUpgrade>& unit_upgrades() const { return units_; }
  const std::vector<CompactBundledUpgrade>& bundle_upgrades() const { return bundles_; }
  const ExactDistortion& floor_distortion() const { return floor_distortion_; }
  std::uint64_t remaining_steps() const { return remaining_steps_; }
  std::size_t pushed() const { return pushed_; }
  std::size_t budget() const { return budget_; }
  DravV2Profile profile() const { return profile_; }

 private:
  PackedUniformProfilePlanner(const PackedPlaneCounts& floor, std::size_t groups, std::size_t budget,
                              DravV2Profile profile)
      : floor_(&floor), declared_(groups), budget_(budget), profile_(profile) {}

  std::vector<CompactUnitUpgrade> units_;
  std::vector<CompactBundledUpgrade> bundles_;
  const PackedPlaneCounts* floor_;
  std::size_t declared_;
  std::size_t budget_;
  std::size_t pushed_ = 0;
  ExactDistortion floor_distortion_;
  std::uint64_t remaining_steps_ = 0;
  DravV2Profile profile_;
};

// The all-one-plane floor of the first profile; a failed allocation of its bytes is
// reported as Physical(WorkspaceUnavailable) for that profile.
Result<PackedPlaneCounts, UniformProfileAllocError> uniform_all_one_floor(std::size_t groups, DravV2Profile profile);

// The selection over already sorted upgrade lists; `finish` wraps its errors as Physical.
Result<UniformProfileSelection, PhysicalAllocError> finish_uniform_profile(
    const PackedPlaneCounts& floor, std::size_t budget, DravV2Profile profile,
    const ExactDistortion& floor_distortion, std::uint64_t remaining_steps,
    std::span<const CompactUnitUpgrade> units, std::span<const CompactBundledUpgrade> bundles);

}  // namespace quarvel
