#include "quantize/uniform_rate_planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/float_order.hpp"

namespace quarvel {
namespace {

using Error = UniformProfileAllocError;

bool valid_distortion(double x) { return std::isfinite(x) && !(x < 0.0); }

template <class T>
bool try_push_back(std::vector<T>& list, const T& value) {
  return try_allocate([&] { list.push_back(value); }).has_value();
}

}  // namespace

Result<PackedPlaneCounts, UniformProfileAllocError> uniform_all_one_floor(std::size_t groups, DravV2Profile profile) {
  auto floor = PackedPlaneCounts::all_one(groups);
  if (!floor) return unexpected(Error::from_physical(PhysicalAllocError::workspace_unavailable(profile)));
  return std::move(*floor);
}

Result<PackedUniformProfilePlanner, UniformProfileAllocError> PackedUniformProfilePlanner::create(
    const PackedPlaneCounts& floor, std::size_t groups, std::size_t budget, DravV2Profile profile) {
  if (groups == 0) return unexpected(Error::from_physical(PhysicalAllocError::no_groups()));
  if (groups > std::numeric_limits<std::uint32_t>::max()) return unexpected(Error::too_many_groups(groups));
  if (floor.groups() != groups) return unexpected(Error::floor_groups(groups, floor.groups()));
  return PackedUniformProfilePlanner(floor, groups, budget, profile);
}

Result<void, UniformProfileAllocError> PackedUniformProfilePlanner::push(const std::array<double, 3>& curve) {
  const std::size_t n = pushed_;
  if (n == declared_) return unexpected(Error::source_overrun(declared_));
  auto physical = [](PhysicalAllocError e) { return unexpected(Error::from_physical(e)); };
  const auto [l1, l2, l3] = curve;
  if (!valid_distortion(l1)) return physical(PhysicalAllocError::invalid_distortion(n, 1, l1));
  if (!valid_distortion(l2)) return physical(PhysicalAllocError::invalid_distortion(n, 2, l2));
  if (l2 > l1) return physical(PhysicalAllocError::increasing_distortion(n, 2));
  if (!valid_distortion(l3)) return physical(PhysicalAllocError::invalid_distortion(n, 3, l3));
  if (l3 > l2) return physical(PhysicalAllocError::increasing_distortion(n, 3));
  if (n >= floor_->groups()) return unexpected(Error::floor_groups(declared_, n));

  const std::uint8_t c = floor_->code(n);  // floor planes c + 1; a map never holds code 3
  // A planner that reported an error is discarded, so the sums may be updated in place.
  if (!floor_distortion_.checked_add_f64(curve[c])) return physical(PhysicalAllocError::ledger_overflow(profile_));
  const auto steps = checked_add(remaining_steps_, std::uint64_t{2} - c);
  if (!steps) return physical(PhysicalAllocError::ledger_overflow(profile_));

  const double d1 = positive_zero(l1), d2 = positive_zero(l2), d3 = positive_zero(l3);
  const auto group = static_cast<std::uint32_t>(n);
  bool grown = true;
  if (c == 0) {
    const ExactReduction first{d1, d2}, second{d2, d3};
    if (second.cmp(first) > 0) {
      grown = try_push_back(bundles_, CompactBundledUpgrade{{d1, d3}, first, group});
    } else {
      if (d1 != d2) grown = try_push_back(units_, CompactUnitUpgrade{first, group, 2});
      if (grown && d2 != d3) grown = try_push_back(units_, CompactUnitUpgrade{second, group, 3});
    }
  } else if (c == 1) {
    if (d2 != d3) grown = try_push_back(units_, CompactUnitUpgrade{{d2, d3}, group, 3});
  }
  if (!grown) return physical(PhysicalAllocError::workspace_unavailable(profile_));

  remaining_steps_ = *steps;
  pushed_ = n + 1;
  return {};
}

Result<UniformProfileSelection, UniformProfileAllocError> PackedUniformProfilePlanner::finish() && {
  if (pushed_ != declared_) return unexpected(Error::source_ended(declared_, pushed_));
  // Lambdas rather than function pointers, so the comparisons inline into the sort.
  std::sort(units_.begin(), units_.end(), [](const auto& a, const auto& b) { return unit_upgrade_before(a, b); });
  std::sort(bundles_.begin(), bundles_.end(), [](const auto& a, const auto& b) { return bundle_upgrade_before(a, b); });
  auto selection =
      finish_uniform_profile(*floor_, budget_, profile_, floor_distortion_, remaining_steps_, units_, bundles_);
  if (!selection) return unexpected(Error::from_physical(selection.error()));
  return std::move(*selection);
}

}  // namespace quarvel
