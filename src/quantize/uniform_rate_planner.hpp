// The exact uniform-rate profile planner. Every plane of a full tile costs the same bytes,
// so a profile's byte ceilings become one budget of planes above a floor; the planner takes
// each group's cumulative error with 1, 2 and 3 planes, streamed in group order, into one
// table, and `finish` sorts the possible upgrades (ids into that table) and picks the map
// that removes the most error within the budget. All error sums are exact, so the choice
// never depends on addition order.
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

// Every group's cumulative error with 1, 2 and 3 planes (zeros made +0.0), in group order:
// the one copy of the values each possible step's reduction is read from. A step is held
// as an id into it, 4 bytes where a record would take 24 or 40, so the lists of a
// campaign's every possible step fit beside the table.
using GroupCurve = std::array<double, 3>;

// From a group's row: the reduction of unit id (group * 2 + planes - 2), and a bundle's
// total (1 to 3 planes) and first step (1 to 2 planes).
inline ExactReduction unit_reduction(const GroupCurve& c, std::uint64_t id) {
  return (id & 1) ? ExactReduction{c[1], c[2]} : ExactReduction{c[0], c[1]};
}
inline ExactReduction bundle_total(const GroupCurve& c) { return {c[0], c[2]}; }
inline ExactReduction bundle_first(const GroupCurve& c) { return {c[0], c[1]}; }

// A list of upgrade records, read through the curve table. Unit ids are group * 2 +
// (planes - 2), in 32 bits while every id fits there and in 64 bits past that; bundle ids
// are groups. The order of ids for equal reductions is the lists' tie order.
class UpgradeList {
 public:
  UpgradeList() = default;
  static UpgradeList units(std::span<const GroupCurve> curves, std::span<const std::uint32_t> ids) {
    return UpgradeList(curves, ids.data(), nullptr, ids.size(), true);
  }
  static UpgradeList units(std::span<const GroupCurve> curves, std::span<const std::uint64_t> ids) {
    return UpgradeList(curves, nullptr, ids.data(), ids.size(), true);
  }
  static UpgradeList bundles(std::span<const GroupCurve> curves, std::span<const std::uint32_t> groups) {
    return UpgradeList(curves, groups.data(), nullptr, groups.size(), false);
  }

  std::size_t size() const { return size_; }
  std::uint64_t id(std::size_t i) const { return narrow_ ? narrow_[i] : wide_[i]; }
  std::uint32_t group(std::size_t i) const { return static_cast<std::uint32_t>(units_ ? id(i) >> 1 : id(i)); }
  // The reduction the list is sorted by: a unit's, or a bundle's total.
  ExactReduction key(std::size_t i) const {
    const std::uint64_t v = id(i);
    return units_ ? unit_reduction(curves_[v >> 1], v) : bundle_total(curves_[v]);
  }
  // Walks over a list read rows at random; asking for the row a few positions ahead lets
  // those reads overlap.
  void prefetch(std::size_t i) const {
    if (i < size_) __builtin_prefetch(curves_ + (units_ ? id(i) >> 1 : id(i)));
  }
  CompactUnitUpgrade unit(std::size_t i) const {
    return {key(i), group(i), static_cast<std::uint8_t>(2 + (id(i) & 1))};
  }
  CompactBundledUpgrade bundle(std::size_t i) const {
    const GroupCurve& c = curves_[id(i)];
    return {bundle_total(c), bundle_first(c), static_cast<std::uint32_t>(id(i))};
  }

 private:
  UpgradeList(std::span<const GroupCurve> curves, const std::uint32_t* narrow, const std::uint64_t* wide,
              std::size_t size, bool units)
      : curves_(curves.data()), narrow_(narrow), wide_(wide), size_(size), units_(units) {}
  const GroupCurve* curves_ = nullptr;
  const std::uint32_t* narrow_ = nullptr;
  const std::uint64_t* wide_ = nullptr;
  std::size_t size_ = 0;
  bool units_ = true;
};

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

  // Sorts the upgrades and selects the map (consumes the planner and frees what it held).
  Result<UniformProfileSelection, UniformProfileAllocError> finish() &&;

  // The possible upgrades of the groups pushed so far, in group order (for inspection).
  std::vector<CompactUnitUpgrade> unit_upgrades() const;
  std::vector<CompactBundledUpgrade> bundle_upgrades() const;
  // The bytes the planner holds for its curve table.
  std::size_t held_bytes() const { return curves_.capacity() * sizeof(GroupCurve); }
  const ExactDistortion& floor_distortion() const { return floor_distortion_; }
  std::uint64_t remaining_steps() const { return remaining_steps_; }
  std::size_t pushed() const { return pushed_; }
  std::size_t budget() const { return budget_; }
  DravV2Profile profile() const { return profile_; }

 private:
  PackedUniformProfilePlanner(const PackedPlaneCounts& floor, std::size_t groups, std::size_t budget,
                              DravV2Profile profile)
      : floor_(&floor), declared_(groups), budget_(budget), profile_(profile) {}

  std::vector<GroupCurve> curves_;
  const PackedPlaneCounts* floor_;
  std::size_t declared_;
  std::size_t budget_;
  std::size_t pushed_ = 0;
  std::uint64_t unit_count_ = 0;
  std::uint64_t bundle_count_ = 0;
  ExactDistortion floor_distortion_;
  std::uint64_t remaining_steps_ = 0;
  DravV2Profile profile_;
};

// Test hook: while it lives, planners hold every unit id in 64 bits, the form past 2^31
// groups, so both forms can be compared on small inputs.
class ScopedWideUpgradeIds {
 public:
  ScopedWideUpgradeIds();
  ~ScopedWideUpgradeIds();
  ScopedWideUpgradeIds(const ScopedWideUpgradeIds&) = delete;
  ScopedWideUpgradeIds& operator=(const ScopedWideUpgradeIds&) = delete;
};

// The all-one-plane floor of the first profile; a failed allocation of its bytes is
// reported as Physical(WorkspaceUnavailable) for that profile.
Result<PackedPlaneCounts, UniformProfileAllocError> uniform_all_one_floor(std::size_t groups, DravV2Profile profile);

// The selection over already sorted upgrade lists; `finish` wraps its errors as Physical.
Result<UniformProfileSelection, PhysicalAllocError> finish_uniform_profile(
    const PackedPlaneCounts& floor, std::size_t budget, DravV2Profile profile,
    const ExactDistortion& floor_distortion, std::uint64_t remaining_steps,
    const UpgradeList& units, const UpgradeList& bundles);

}  // namespace quarvel
