#include "quantize/uniform_rate_planner.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/float_order.hpp"
#include "platform/memory_advice.hpp"
#include "platform/parallel.hpp"

namespace quarvel {
namespace {

using Error = UniformProfileAllocError;

std::atomic<int> g_wide_ids{0};

bool valid_distortion(double x) { return std::isfinite(x) && !(x < 0.0); }

// The possible upgrades of one group whose floor has code + 1 planes: one bundle, or units
// to 2 and to 3 planes, each only where it removes something.
struct GroupSteps {
  bool bundle = false;
  bool to2 = false;
  bool to3 = false;
};

GroupSteps steps_of(std::uint8_t code, const GroupCurve& d) {
  if (code == 0) {
    if (unit_reduction(d, 1).cmp(unit_reduction(d, 0)) > 0) return {true, false, false};
    return {false, d[0] != d[1], d[1] != d[2]};
  }
  if (code == 1) return {false, false, d[1] != d[2]};
  return {};  // a map never holds code 3, and code 2 has nowhere to go
}

// Calls unit(id) for every unit id and bundle(group) for every bundle, each in ascending order.
template <class Unit, class Bundle>
void for_each_step(std::span<const GroupCurve> curves, const PackedPlaneCounts& floor, Unit&& unit, Bundle&& bundle) {
  for (std::size_t g = 0; g < curves.size(); ++g) {
    const GroupSteps s = steps_of(floor.code(g), curves[g]);
    if (s.bundle) bundle(static_cast<std::uint32_t>(g));
    if (s.to2) unit(std::uint64_t{g} * 2);
    if (s.to3) unit(std::uint64_t{g} * 2 + 1);
  }
}

// The rounded reduction's bits, which order as the reductions do (every one is >= +0.0).
std::uint64_t rounded_bits(const ExactReduction& r) { return std::bit_cast<std::uint64_t>(r.minuend - r.subtrahend); }

// Buckets of the rounded reduction first, then each bucket by the exact order. Every record
// would have to be held to sort them in place; ids read their reductions from the table at
// random, which a sort pays for at every comparison, so the buckets are cut small enough for
// each one's table rows to stay in cache while it is sorted.
constexpr unsigned kBucketBits = 18;
constexpr std::size_t kSortTasks = 256;

// Fills `ids` with the `count` ids `generate` emits (in ascending order, each pass the
// same), sorted by `key` with ties in ascending id order.
template <class Id, class Key, class Generate>
Result<void, AllocFailure> bucket_sorted(std::vector<Id>& ids, std::uint64_t count, Key&& key, Generate&& generate) {
  QV_TRY(try_reserve_exact(ids, count));
  advise_huge_pages(ids.data(), count * sizeof(Id));  // the scatter writes at random
  ids.resize(count);  // within the capacity
  if (count == 0) return {};
  std::uint64_t lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
  generate([&](std::uint64_t id) {
    const std::uint64_t b = rounded_bits(key(id));
    lo = std::min(lo, b);
    hi = std::max(hi, b);
  });
  unsigned shift = 0;
  while (((hi - lo) >> shift) >> kBucketBits != 0) ++shift;
  const std::size_t buckets = static_cast<std::size_t>((hi - lo) >> shift) + 1;
  // Larger reductions first: bucket 0 holds the largest.
  const auto bucket_of = [&](std::uint64_t id) { return static_cast<std::size_t>((hi - rounded_bits(key(id))) >> shift); };
  std::vector<std::uint64_t> end;
  QV_TRY(try_resize(end, buckets + 1));
  generate([&](std::uint64_t id) { ++end[bucket_of(id) + 1]; });
  for (std::size_t b = 1; b <= buckets; ++b) end[b] += end[b - 1];
  // end[b] is bucket b's start until the scatter has passed; then it is bucket b - 1's end.
  generate([&](std::uint64_t id) { ids[end[bucket_of(id)]++] = static_cast<Id>(id); });
  std::rotate(end.begin(), end.end() - 1, end.end());
  end[0] = 0;  // end[b] .. end[b + 1] is bucket b

  // Contiguous runs of buckets of about equal size, sorted on the pool; the order is total,
  // so the result cannot depend on how the runs are cut.
  std::vector<std::size_t> cuts{0};
  QV_TRY(try_reserve_exact(cuts, kSortTasks + 2));
  const std::uint64_t per_task = count / kSortTasks + 1;
  for (std::size_t b = 1; b < buckets; ++b) {
    if (end[b] - end[cuts.back()] >= per_task && cuts.size() <= kSortTasks) cuts.push_back(b);
  }
  cuts.push_back(buckets);
  const auto before = [&](Id a, Id b) {
    const auto order = key(a).cmp(key(b));
    if (order != 0) return order > 0;
    return a < b;
  };
  const auto sorted = parallel_for_each<AllocFailure>(
      cuts.size() - 1,
      [&](std::size_t t) -> Result<void, AllocFailure> {
        for (std::size_t b = cuts[t]; b < cuts[t + 1]; ++b) {
          std::sort(ids.begin() + static_cast<std::ptrdiff_t>(end[b]),
                    ids.begin() + static_cast<std::ptrdiff_t>(end[b + 1]), before);
        }
        return {};
      },
      [](std::string_view) { return AllocFailure::AllocatorError; });
  return sorted;
}

}  // namespace

ScopedWideUpgradeIds::ScopedWideUpgradeIds() { g_wide_ids.fetch_add(1, std::memory_order_relaxed); }
ScopedWideUpgradeIds::~ScopedWideUpgradeIds() { g_wide_ids.fetch_sub(1, std::memory_order_relaxed); }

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
  // The table is sized once for every declared group, so it never moves while it grows.
  if (curves_.capacity() < declared_) {
    if (!try_reserve_exact(curves_, declared_)) return physical(PhysicalAllocError::workspace_unavailable(profile_));
    advise_huge_pages(curves_.data(), declared_ * sizeof(GroupCurve));
  }

  const GroupCurve d{positive_zero(l1), positive_zero(l2), positive_zero(l3)};
  const GroupSteps s = steps_of(c, d);
  curves_.push_back(d);  // within the capacity reserved above
  unit_count_ += (s.to2 ? 1 : 0) + (s.to3 ? 1 : 0);
  bundle_count_ += s.bundle ? 1 : 0;
  remaining_steps_ = *steps;
  pushed_ = n + 1;
  return {};
}

std::vector<CompactUnitUpgrade> PackedUniformProfilePlanner::unit_upgrades() const {
  std::vector<CompactUnitUpgrade> out;
  for_each_step(
      curves_, *floor_,
      [&](std::uint64_t id) {
        out.push_back({unit_reduction(curves_[id / 2], id), static_cast<std::uint32_t>(id / 2),
                       static_cast<std::uint8_t>(2 + (id & 1))});
      },
      [](std::uint32_t) {});
  return out;
}

std::vector<CompactBundledUpgrade> PackedUniformProfilePlanner::bundle_upgrades() const {
  std::vector<CompactBundledUpgrade> out;
  for_each_step(
      curves_, *floor_, [](std::uint64_t) {},
      [&](std::uint32_t g) { out.push_back({bundle_total(curves_[g]), bundle_first(curves_[g]), g}); });
  return out;
}

Result<UniformProfileSelection, UniformProfileAllocError> PackedUniformProfilePlanner::finish() && {
  if (pushed_ != declared_) return unexpected(Error::source_ended(declared_, pushed_));
  // Everything the planner held is freed when the selection returns.
  const std::vector<GroupCurve> curves = std::move(curves_);
  const std::span<const GroupCurve> table(curves);
  auto unavailable = [&] { return unexpected(Error::from_physical(PhysicalAllocError::workspace_unavailable(profile_))); };

  const auto unit_key = [&](std::uint64_t id) { return unit_reduction(table[id >> 1], id); };
  const auto bundle_key = [&](std::uint64_t g) { return bundle_total(table[g]); };
  const auto units_of = [&](auto&& emit) { for_each_step(table, *floor_, emit, [](std::uint32_t) {}); };
  const auto bundles_of = [&](auto&& emit) { for_each_step(table, *floor_, [](std::uint64_t) {}, emit); };

  std::vector<std::uint32_t> narrow_units;
  std::vector<std::uint64_t> wide_units;
  std::vector<std::uint32_t> bundle_groups;
  const bool wide = declared_ > (std::size_t{1} << 31) || g_wide_ids.load(std::memory_order_relaxed) > 0;
  if (wide ? !bucket_sorted(wide_units, unit_count_, unit_key, units_of)
           : !bucket_sorted(narrow_units, unit_count_, unit_key, units_of)) {
    return unavailable();
  }
  if (!bucket_sorted(bundle_groups, bundle_count_, bundle_key, bundles_of)) return unavailable();
  const UpgradeList units = wide ? UpgradeList::units(table, std::span<const std::uint64_t>(wide_units))
                                 : UpgradeList::units(table, std::span<const std::uint32_t>(narrow_units));
  const UpgradeList bundles = UpgradeList::bundles(table, bundle_groups);
  auto selection = finish_uniform_profile(*floor_, budget_, profile_, floor_distortion_, remaining_steps_, units, bundles);
  if (!selection) return unexpected(Error::from_physical(selection.error()));
  return std::move(*selection);
}

}  // namespace quarvel
