/*
 * Exercises the planner that spends a budget of extra planes across groups, starting from a packed
 * floor of one to three planes each. A planner is created from a floor, takes one three-point
 * error curve per group through push, turns useful steps into unit or bundled upgrades, and in
 * finish sorts them by exact reduction and picks within the budget. The tests cover the packed
 * map, error texts and their precedence, upgrade records, hand-worked selections, and two lookup
 * indexes checked against plain scans. A last randomized test compares the planner's own sort with
 * an ordinary one.
 */
#include "quantize/uniform_rate_planner.hpp"

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/uniform_rate_selection.hpp"
#include "support/sanitizers.hpp"

namespace quarvel {
namespace {

using Curve = std::array<double, 3>;

// Each entry must lie in 1 to 3; set refuses anything else, which fails the running test. The
// result serves both as planner input and as the expected value when a test checks that the floor
// was not modified.
PackedPlaneCounts floor_of(const std::vector<int>& planes) {
  auto map = PackedPlaneCounts::all_one(planes.size());
  for (std::size_t g = 0; g < planes.size(); ++g) EXPECT_TRUE(map->set(g, static_cast<std::uint8_t>(planes[g])));
  return std::move(*map);
}

// Each group takes two bits, lowest bits first, four groups to a byte, and stores its plane count
// minus one. Six groups need two bytes, and a fresh map is all zero bytes because one plane is
// code 0. Setting group 1 to 3 planes writes code 2 at bits 2 and 3, and group 4 begins the second
// byte.
TEST(PackedPlaneCounts, LayoutSetAndPresentPlanes) {
  auto map = PackedPlaneCounts::all_one(6);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->bytes(), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(map->present_planes(), 6u);
  EXPECT_TRUE(map->set(1, 3));
  EXPECT_TRUE(map->set(4, 2));
  EXPECT_EQ(map->bytes(), (std::vector<std::uint8_t>{0b00001000, 0b00000001}));
  // Code 1 written over code 2 without clearing would give 3, which stands for no valid plane
  // count.
  EXPECT_TRUE(map->set(1, 2));  // clears the old code first
  EXPECT_EQ(map->bytes()[0], 0b00000100);
  EXPECT_EQ(map->planes(1), 2);
  EXPECT_EQ(map->present_planes(), 8u);
  EXPECT_FALSE(map->set(1, 0));
  EXPECT_FALSE(map->set(1, 4));
  EXPECT_FALSE(map->set(6, 1));
  // Refused calls leave the map as it was: the plane counts 1, 2, 1, 1, 2, 1 still add up to 8.
  EXPECT_EQ(map->present_planes(), 8u);
  EXPECT_EQ(PackedPlaneCounts::all_one(0)->bytes().size(), 0u);
  EXPECT_EQ(PackedPlaneCounts::all_one(0)->present_planes(), 0u);

  // 1001 groups fill 250 bytes and one quarter of another, so the count is checked across many
  // bytes and a partly used last one. The pattern cycles through 1, 2 and 3 planes.
  std::vector<int> many(1001);
  std::uint64_t sum = 0;
  for (std::size_t g = 0; g < many.size(); ++g) sum += many[g] = 1 + static_cast<int>(g * 7 % 3);
  EXPECT_EQ(floor_of(many).present_planes(), sum);
}

TEST(PackedPlaneCounts, AllOneFloorForAPlanner) {
  auto floor = uniform_all_one_floor(9, DravV2Profile::CompactV1);
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->bytes(), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(floor->present_planes(), 9u);
  // More bytes than any vector can hold: reported, not thrown.
  if (!testing::kHugeAllocationsThrow) return;
  // Reached only in builds where an oversized allocation throws; the test returns before this
  // point in the others, so a check that must run in each build belongs above that return.
  auto huge = uniform_all_one_floor(std::numeric_limits<std::size_t>::max(), DravV2Profile::NearLosslessV1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "uniform allocation failed: NearLosslessV1 exact allocation workspace is unavailable");
}

// The map has one accepted form for given contents: the byte count must match the group count,
// code 3 is refused, and unused bits in the last byte must be zero. Without the last rule, two
// maps with the same plane counts could differ in their bytes.
TEST(PackedPlaneCounts, FromBytesRefusesMalformedMaps) {
  EXPECT_TRUE(PackedPlaneCounts::from_bytes({0b00100110}, 4));
  EXPECT_TRUE(PackedPlaneCounts::from_bytes({0b00000110}, 2));
  EXPECT_FALSE(PackedPlaneCounts::from_bytes({0, 0}, 4));           // wrong length
  EXPECT_FALSE(PackedPlaneCounts::from_bytes({0b00001100}, 4));     // code 3
  EXPECT_FALSE(PackedPlaneCounts::from_bytes({0b00010000}, 2));     // bits past the last group
  // Read from the low bits, the byte holds codes 2, 1, 2 and 0, that is 3 + 2 + 3 + 1 = 9 planes:
  // one for each of the four groups plus the sum of the codes.
  EXPECT_EQ(PackedPlaneCounts::from_bytes({0b00100110}, 4)->present_planes(), 4u + 2 + 1 + 0 + 2);
}

// Pins the exact wording, including how special values are printed: NaN, -inf and -0.5. In
// candidate_ordinal the second argument is the ordinal received and the third the one expected.
TEST(PhysicalAllocError, Messages) {
  const PhysicalBytes needed{100, 200}, ceiling{64, 128};
  const std::vector<std::pair<PhysicalAllocError, std::string>> cases = {
      {PhysicalAllocError::no_groups(), "DRAV V2 allocation requires at least one group"},
      {PhysicalAllocError::candidate_count(4, 5), "group 4 supplied 5 candidates; DRAV V2 requires P=1..=3"},
      {PhysicalAllocError::candidate_ordinal(2, 3, 2), "group 2 candidate ordinal 3; expected consecutive P=2"},
      {PhysicalAllocError::invalid_distortion(7, 2, NAN), "group 7 P=2 has invalid distortion NaN"},
      {PhysicalAllocError::invalid_distortion(0, 3, -INFINITY), "group 0 P=3 has invalid distortion -inf"},
      {PhysicalAllocError::invalid_distortion(0, 1, -0.5), "group 0 P=1 has invalid distortion -0.5"},
      {PhysicalAllocError::increasing_distortion(9, 3), "group 9 P=3 increases cumulative distortion"},
      {PhysicalAllocError::mandatory_prefix_exceeded(DravV2Profile::NearLosslessV1, needed, ceiling),
       "NearLosslessV1 mandatory prefix needs PhysicalBytes { serialized: 100, resident: 200 }, above "
       "PhysicalBytes { serialized: 64, resident: 128 }"},
      {PhysicalAllocError::ledger_overflow(DravV2Profile::CompactV1),
       "CompactV1 physical-byte or distortion ledger overflowed"},
      {PhysicalAllocError::frontier_too_large(DravV2Profile::CompactV1, 123456789),
       "CompactV1 exact allocation frontier would require 123456789 states"},
      {PhysicalAllocError::workspace_unavailable(DravV2Profile::NearLosslessV1),
       "NearLosslessV1 exact allocation workspace is unavailable"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(UniformProfileAllocError, Messages) {
  // Wrapped allocation errors gain a prefix, while the planner's own errors below stand without
  // it. The push and finish tests rely on this when they compare whole messages.
  EXPECT_EQ(UniformProfileAllocError::from_physical(PhysicalAllocError::no_groups()).message(),
            "uniform allocation failed: DRAV V2 allocation requires at least one group");
  EXPECT_EQ(UniformProfileAllocError::floor_groups(10, 8).message(), "uniform floor has 8 groups, expected 10");
  EXPECT_EQ(UniformProfileAllocError::source_ended(10, 3).message(), "uniform curve source ended at 3, expected 10");
  EXPECT_EQ(UniformProfileAllocError::source_overrun(2).message(),
            "uniform curve source contains records after declared count 2");
  EXPECT_EQ(UniformProfileAllocError::too_many_groups(4294967296).message(),
            "uniform compact allocator cannot index 4294967296 groups");
}

// Zero groups is reported first, then a count too large to index, then a floor of the wrong size.
// The empty floor used with 2^32 groups breaks both later rules, so the answer shows which one is
// checked first.
TEST(UniformPlanner, CreationChecksInOrder) {
  auto empty = PackedPlaneCounts::all_one(0);
  auto e = PackedUniformProfilePlanner::create(*empty, 0, 5, DravV2Profile::CompactV1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "uniform allocation failed: DRAV V2 allocation requires at least one group");
  // The group-count limit is checked before the floor is compared.
  e = PackedUniformProfilePlanner::create(*empty, std::size_t{1} << 32, 5, DravV2Profile::CompactV1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), UniformProfileAllocError::too_many_groups(std::uint64_t{1} << 32));
  auto three = PackedPlaneCounts::all_one(3);
  e = PackedUniformProfilePlanner::create(*three, 4, 5, DravV2Profile::CompactV1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "uniform floor has 3 groups, expected 4");
  auto ok = PackedUniformProfilePlanner::create(*three, 3, 5, DravV2Profile::NearLosslessV1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pushed(), 0u);
  // Remaining steps are counted as curves arrive and not taken from the floor at creation, so a
  // new planner reports 0 even though its three groups could each gain two planes.
  EXPECT_EQ(ok->remaining_steps(), 0u);
  EXPECT_TRUE(ok->floor_distortion().is_zero());
}

// Points are checked from P=1 upwards, each first for being a valid number and then against the
// point before it. So {1, 2, NaN} reports the rise at P=2 before reaching the NaN, while {1, NaN,
// 0} reports the NaN itself. Unlike the prefix losses of a tile, -0.0 is accepted here, and a move
// between the two zeros is not a rise.
TEST(UniformPlanner, PushValidatesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Curve curve;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{nan, 2, 3}, "group 0 P=1 has invalid distortion NaN"},
      {{-1, nan, 3}, "group 0 P=1 has invalid distortion -1"},
      {{1, -1, 3}, "group 0 P=2 has invalid distortion -1"},
      {{1, 2, nan}, "group 0 P=2 increases cumulative distortion"},
      {{1, 1, INFINITY}, "group 0 P=3 has invalid distortion inf"},
      {{1, 0.5, 0.75}, "group 0 P=3 increases cumulative distortion"},
      {{1, nan, 0}, "group 0 P=2 has invalid distortion NaN"},
      {{-0.0, -0.0, -0.0}, ""},
      {{0.0, -0.0, 0.0}, ""},
  };
  for (const auto& c : cases) {
    auto floor = PackedPlaneCounts::all_one(1);
    auto planner = PackedUniformProfilePlanner::create(*floor, 1, 1, DravV2Profile::CompactV1);
    auto r = planner->push(c.curve);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      // A curve of zeros has nothing to remove, so it is accepted but leaves no upgrade behind.
      EXPECT_TRUE(planner->unit_upgrades().empty() && planner->bundle_upgrades().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "uniform allocation failed: " + c.message);
    }
  }
}

TEST(UniformPlanner, SourceCountErrors) {
  auto floor = PackedPlaneCounts::all_one(2);
  auto planner = PackedUniformProfilePlanner::create(*floor, 2, 1, DravV2Profile::CompactV1);
  ASSERT_TRUE(planner->push({3, 2, 1}));
  // finish consumes the planner, so a copy is finished early while the original goes on to take
  // its second curve and then one too many.
  auto early = PackedUniformProfilePlanner(*planner);
  auto ended = std::move(early).finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "uniform curve source ended at 1, expected 2");
  ASSERT_TRUE(planner->push({3, 2, 1}));
  auto over = planner->push({3, 2, 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "uniform curve source contains records after declared count 2");
}

// Steps that remove nothing leave no record. When the second step removes more than the first,
// both are stored as one bundle, because the better step cannot be taken before the weaker one.
TEST(UniformPlanner, UpgradeRecordsPerFloor) {
  struct Case {
    int floor;
    Curve curve;
    std::vector<CompactUnitUpgrade> units;
    std::vector<CompactBundledUpgrade> bundles;
    double floor_error;
    std::uint64_t steps;
  };
  // In {5, 5, 1} the steps remove 0 and 4, so a bundle records the full drop from 5 to 1 and its
  // first half from 5 to 5. In {5, 3, 2} they remove 2 and 1, giving two units tagged with the
  // plane count they lead to. The last column is 3 minus the floor, whether or not the steps are
  // useful, and the floor error is the curve's value at the floor.
  const std::vector<Case> cases = {
      {1, {5, 5, 5}, {}, {}, 5, 2},
      {1, {5, 5, 1}, {}, {{{5, 1}, {5, 5}, 0}}, 5, 2},
      {1, {5, 3, 2}, {{{5, 3}, 0, 2}, {{3, 2}, 0, 3}}, {}, 5, 2},
      {1, {5, 4, 3}, {{{5, 4}, 0, 2}, {{4, 3}, 0, 3}}, {}, 5, 2},  // equal steps are units
      {1, {7, 5, 5}, {{{7, 5}, 0, 2}}, {}, 7, 2},
      {2, {9, 5, 1}, {{{5, 1}, 0, 3}}, {}, 5, 1},
      {2, {9, 5, 5}, {}, {}, 5, 1},
      {3, {9, 5, 1}, {}, {}, 1, 0},
      {1, {-0.0, -0.0, -0.0}, {}, {}, 0, 2},
  };
  for (const auto& c : cases) {
    auto floor = floor_of({c.floor});
    auto planner = PackedUniformProfilePlanner::create(floor, 1, 3, DravV2Profile::CompactV1);
    ASSERT_TRUE(planner->push(c.curve));
    EXPECT_EQ(planner->unit_upgrades(), c.units) << c.curve[0] << " " << c.curve[1] << " " << c.curve[2];
    EXPECT_EQ(planner->bundle_upgrades(), c.bundles);
    EXPECT_EQ(planner->floor_distortion().to_f64(), c.floor_error);
    EXPECT_EQ(planner->remaining_steps(), c.steps);
  }
  // A zero stored in a record is +0.0 whatever sign the curve gave it.
  auto floor = floor_of({1});
  auto planner = PackedUniformProfilePlanner::create(floor, 1, 3, DravV2Profile::CompactV1);
  ASSERT_TRUE(planner->push({1, -0.0, -0.0}));
  ASSERT_EQ(planner->unit_upgrades().size(), 1u);
  // Signed zeros compare equal, so the sign bit has to be read directly to see that the stored
  // value is +0.0.
  EXPECT_FALSE(std::signbit(planner->unit_upgrades()[0].reduction.subtrahend));
}

TEST(UniformPlanner, BundleNeedsAnExactlyLargerSecondStep) {
  // Both curves have steps that round to the same double, 1 - 2^-52; only the exact values differ.
  const double d1 = 2.0 - 0x1p-52, d2 = 1.0;
  // The first step is exactly 1 - 2^-52. Ending at 2^-52 - 2^-60 makes the second step larger by
  // 2^-60, and ending at 2^-52 + 2^-60 makes it smaller by the same amount. Doubles just below 1
  // lie 2^-53 apart, so both differences round back to the first step.
  const double above = 0x1p-52 - 0x1p-60, below = 0x1p-52 + 0x1p-60;
  // These two checks guard the premise: if the rounded steps differed, the test would pass even
  // with a plain double comparison.
  ASSERT_EQ(d1 - d2, d2 - above);
  ASSERT_EQ(d1 - d2, d2 - below);
  auto floor = floor_of({1, 1});
  auto planner = PackedUniformProfilePlanner::create(floor, 2, 3, DravV2Profile::CompactV1);
  ASSERT_TRUE(planner->push({d1, d2, above}));  // second step exactly larger: a bundle
  ASSERT_TRUE(planner->push({d1, d2, below}));  // second step exactly smaller: two units
  ASSERT_EQ(planner->bundle_upgrades().size(), 1u);
  EXPECT_EQ(planner->bundle_upgrades()[0].group, 0u);
  ASSERT_EQ(planner->unit_upgrades().size(), 2u);
  EXPECT_EQ(planner->unit_upgrades()[0].group, 1u);
}

TEST(UniformPlanner, SortsByExactReductionNotGroupOnRoundedTies) {
  // Group 0 removes 1 + 2^-52 - 2^-54 exactly, group 1 removes 1 + 2^-52: both round to 1 + 2^-52.
  auto floor = floor_of({2, 2});
  auto planner = PackedUniformProfilePlanner::create(floor, 2, 1, DravV2Profile::CompactV1);
  ASSERT_TRUE(planner->push({9, 1.0 + 0x1p-52, 0x1p-54}));
  ASSERT_TRUE(planner->push({9, 1.0 + 0x1p-52, 0.0}));
  // The budget covers one plane. A comparison of rounded reductions would see a tie and favour
  // group 0, so an upgrade for group 1 shows that the exact values were compared.
  auto selection = std::move(*planner).finish();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->planes.planes(0), 2);
  EXPECT_EQ(selection->planes.planes(1), 3);
  EXPECT_EQ(selection->added_planes, 1u);
  EXPECT_EQ(selection->present_planes, 5u);
  // Group 0 stays at its floor error of 1 + 2^-52 and group 1 drops to 0.
  EXPECT_EQ(selection->distortion, 1.0 + 0x1p-52);
}

// The distortion is the total over the groups after the upgrades, and present counts the floor
// planes together with the added ones.
struct Planned {
  std::vector<int> planes;
  std::uint64_t added;
  double distortion;
  std::uint64_t present;
};

// Runs a whole planning pass with one curve per floor entry, in group order. The counts must
// match, since finish reports an error when curves are missing.
Planned plan(const std::vector<int>& floors, const std::vector<Curve>& curves, std::size_t budget) {
  auto floor = floor_of(floors);
  auto planner = PackedUniformProfilePlanner::create(floor, floors.size(), budget, DravV2Profile::CompactV1);
  for (const auto& c : curves) EXPECT_TRUE(planner->push(c));
  auto s = std::move(*planner).finish();
  EXPECT_TRUE(s);
  Planned out{{}, s->added_planes, s->distortion, s->present_planes};
  for (std::size_t g = 0; g < floors.size(); ++g) out.planes.push_back(s->planes.planes(g));
  EXPECT_EQ(floor, floor_of(floors));  // the floor is left unchanged
  return out;
}

TEST(UniformSelection, EdgeCases) {
  // A budget of 0 returns the floor itself: errors 9 + 3 = 12 and 1 + 2 = 3 planes.
  auto p = plan({1, 2}, {{9, 5, 1}, {4, 3, 0}}, 0);
  EXPECT_EQ(p.planes, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.added, 0u);
  EXPECT_EQ(p.distortion, 12.0);
  EXPECT_EQ(p.present, 3u);

  p = plan({1, 1}, {{7, 5, 5}, {6, 5, 1}}, 100);  // more than remaining_steps: every useful upgrade
  // Group 0 stops at two planes because its third removes nothing, so only 3 of the 4 possible
  // steps are spent. What is left is 5 + 1 = 6.
  EXPECT_EQ(p.planes, (std::vector<int>{2, 3}));
  EXPECT_EQ(p.added, 3u);
  EXPECT_EQ(p.distortion, 6.0);

  p = plan({1, 1}, {{5, 3, 3}, {5, 3, 3}}, 1);  // equal units: the lower group
  EXPECT_EQ(p.planes, (std::vector<int>{2, 1}));

  p = plan({1, 1}, {{4, 3, 2}, {4, 4, 2}}, 2);  // same removal and planes: more planes at group 0
  EXPECT_EQ(p.planes, (std::vector<int>{3, 1}));

  p = plan({1}, {{10, 10, 0}}, 1);
  // The first plane of this bundle removes nothing and the budget does not reach the second, so
  // the plane stays unspent.
  EXPECT_EQ(p.planes, std::vector<int>{1});
  EXPECT_EQ(p.added, 0u);

  p = plan({1}, {{10, 9, 0}}, 1);
  // One plane is too few for the bundle, yet its first half still lowers the error from 10 to 9
  // and is taken on its own.
  EXPECT_EQ(p.planes, std::vector<int>{2});
  EXPECT_EQ(p.added, 1u);
  EXPECT_EQ(p.distortion, 9.0);

  p = plan({1, 2}, {{10, 9, 0}, {5, 5, 1}}, 3);
  // The bundle takes two planes and removes 10, and the last plane takes group 1 from 5 to 1,
  // leaving 0 + 1.
  EXPECT_EQ(p.planes, (std::vector<int>{3, 3}));
  EXPECT_EQ(p.distortion, 1.0);

  // A partial bundle that lies after the full-bundle prefix.
  p = plan({1, 1, 1}, {{20, 20, 0}, {10, 4, 0}, {3, 3, 3}}, 3);
  // Group 0 removes 20 with two planes, and the one left goes to group 1, whose first step removes
  // 6. Group 2 has nothing to gain and keeps its error of 3.
  EXPECT_EQ(p.planes, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(p.distortion, 4.0 + 3.0);
}

// The pushes succeed because the floor total is kept in an exact form; the error appears in
// finish, where the result has to be a double. Both floors are already at three planes, so no
// upgrade can bring the total down.
TEST(UniformSelection, DistortionOverflowIsReported) {
  // Two maximal errors at the floor sum past the largest double; nothing upgrades.
  const double max = std::numeric_limits<double>::max();
  auto floor = floor_of({3, 3});
  auto planner = PackedUniformProfilePlanner::create(floor, 2, 1, DravV2Profile::NearLosslessV1);
  ASSERT_TRUE(planner->push({max, max, max}));
  ASSERT_TRUE(planner->push({max, max, max}));
  auto s = std::move(*planner).finish();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "uniform allocation failed: NearLosslessV1 physical-byte or distortion ledger overflowed");
}

// Checks the smallest (group, position) pair in a half-open range against a plain scan, also with
// one or two positions left out. Equal groups are settled by the lower position. The sizes sit on
// either side of the 64-entry block limit, where a query has to join partial blocks.
TEST(LexGroupIndex, RangeMinimaMatchAScan) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 200u, 300u, 700u, 1000u, 1500u}) {  // 1 to 24 blocks
    std::vector<CompactUnitUpgrade> units(n);
    std::vector<std::uint32_t> ids(n);
    const std::vector<GroupCurve> table(50, GroupCurve{3, 2, 1});
    for (std::size_t i = 0; i < n; ++i) {
      units[i].group = static_cast<std::uint32_t>(rng() % 50);
      // A unit's id is twice its group plus one bit for the plane step. The random low bit must
      // not affect the answer, since the expected keys hold only the group and the position.
      ids[i] = units[i].group * 2 + static_cast<std::uint32_t>(rng() % 2);
    }
    auto index = LexGroupIndex::build(UpgradeList::units(table, std::span<const std::uint32_t>(ids)));
    ASSERT_TRUE(index);
    // The reference answer: an empty range, or one whose entries are all excluded, gives no key.
    // An absent exclusion never equals a position, so one scan serves the three kinds of query.
    auto scan = [&](std::size_t lo, std::size_t hi, std::optional<std::size_t> x1, std::optional<std::size_t> x2) {
      std::optional<LexGroupIndex::Key> best;
      for (std::size_t i = lo; i < hi; ++i) {
        if (x1 == i || x2 == i) continue;
        const LexGroupIndex::Key k{units[i].group, i};
        if (!best || k < *best) best = k;
      }
      return best;
    };
    // The test on n also protects the remainders by n below, which would divide by zero for the
    // empty list.
    for (int t = 0; t < 300 && n > 0; ++t) {
      // Drawing from n + 1 values lets either end equal n and makes empty ranges possible.
      std::size_t lo = rng() % (n + 1), hi = rng() % (n + 1);
      if (lo > hi) std::swap(lo, hi);
      EXPECT_EQ(index->range_min(lo, hi), scan(lo, hi, std::nullopt, std::nullopt));
      // The excluded positions may coincide or fall outside the range, and neither case may change
      // the result beyond leaving out those entries.
      const std::size_t x1 = rng() % n, x2 = rng() % n;
      EXPECT_EQ(index->range_min_excluding(lo, hi, {x1, x2}), scan(lo, hi, x1, x2));
      EXPECT_EQ(index->range_min_excluding(lo, hi, {x1, std::nullopt}), scan(lo, hi, x1, std::nullopt));
    }
  }
}

TEST(ExactPrefixIndex, CursorsAndCheckpointsGiveTheSameSums) {
  std::mt19937_64 rng(5);
  std::vector<CompactUnitUpgrade> units(700);
  std::vector<GroupCurve> table;
  std::vector<std::uint64_t> ids;
  for (auto& u : units) {
    // Magnitudes over 2^-150 .. 2^50, so the checkpoints' windows start and end at many limbs.
    const double a = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
    // The second value is at most 0.999 times the first, so no reduction is negative.
    u.reduction = {a, a * static_cast<double>(rng() % 1000) / 1000.0};
    // The id is taken before the row is added, so it is twice the index of the new row: its step
    // from one plane to two, which runs from the first to the second stored error.
    ids.push_back(table.size() * 2);
    table.push_back({u.reduction.minuend, u.reduction.subtrahend, 0.0});
  }
  auto index = ExactPrefixIndex::build(UpgradeList::units(table, std::span<const std::uint64_t>(ids)),
                                       DravV2Profile::CompactV1);
  ASSERT_TRUE(index);
  // Entry i holds the exact sum of the first i reductions, so there is one entry more than there
  // are units and entry 0 is zero.
  std::vector<ExactDistortion> naive(units.size() + 1);
  for (std::size_t i = 0; i < units.size(); ++i) {
    naive[i + 1] = naive[i];
    ASSERT_TRUE(naive[i + 1].checked_add(units[i].reduction.exact()));
  }
  std::size_t c = 0;
  // The calls share one index, so a result that wrongly depended on where the previous call ended
  // would show. Small moves shift c by -4 to +2 and wrap around: from 0, the largest step back
  // lands on 697 of 701 positions. Adding the size first keeps the unsigned arithmetic from going
  // below zero.
  for (int t = 0; t < 3000; ++t) {
    // Mostly small steps in both directions, sometimes far jumps.
    c = (t % 7 == 0) ? rng() % (units.size() + 1) : std::min(units.size(), (c + units.size() + 3 - rng() % 7) % (units.size() + 1));
    auto sum = index->prefix_sum(c);
    ASSERT_TRUE(sum);
    ASSERT_EQ(*sum, naive[c]) << c;
  }
}

// The planner's bucketed sort against a plain sort of the same records by the lists' total
// orders, both id widths, over curves with many exact and rounded ties.
TEST(UniformPlanner, BucketedOrderEqualsTheRecordOrderInBothIdWidths) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 24; ++round) {
    const std::size_t n = 1 + rng() % 3000;
    std::vector<int> floors(n);
    std::vector<Curve> curves(n);
    for (std::size_t g = 0; g < n; ++g) {
      // In every third round each floor is one plane, so the curves can yield bundles; the other
      // rounds mix floors of one to three.
      floors[g] = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 1 : 3));
      // Few distinct values (ties everywhere), wide ranges, or one binade with an outlier
      // far below it (so that many different reductions share a bucket).
      auto value = [&] {
        if (round % 4 == 0) return static_cast<double>(rng() % 6);
        if (round % 4 == 1) return 1.0 + std::ldexp(static_cast<double>(rng() >> 11), -53);
        return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
      };
      std::array<double, 3> v{value(), value(), value()};
      // push refuses rising curves, so the values are put in falling order first. The adjustments
      // after this keep that order and keep the last value from going below zero.
      std::sort(v.begin(), v.end(), std::greater<>());
      if (rng() % 5 == 0) v[2] = v[1] - std::ldexp(v[1], -53);  // a step that rounds like another
      curves[g] = {v[0], v[1], std::max(0.0, v[2])};
    }
    // An outlier near 2^-1000 stretches the range of reductions while the remaining curves stay
    // between 1 and 2.
    if (round % 4 == 1) curves[0] = {0x1p-1000, 0x1p-1001, 0.0};
    const auto floor = floor_of(floors);
    // The budget runs from 0 to 2n + 1, one more than the two steps per group that could ever be
    // used.
    const std::size_t budget = rng() % (2 * n + 2);
    auto planner = PackedUniformProfilePlanner::create(floor, n, budget, DravV2Profile::CompactV1);
    for (const auto& c : curves) ASSERT_TRUE(planner->push(c));

    // These are copies, so sorting them leaves the planner's own records in the order in which
    // they were pushed.
    auto units = planner->unit_upgrades();
    auto bundles = planner->bundle_upgrades();
    std::sort(units.begin(), units.end(), unit_upgrade_before);
    std::sort(bundles.begin(), bundles.end(), bundle_upgrade_before);
    std::vector<GroupCurve> table;
    // Negative zeros become +0.0, matching the rule for stored records, so the table and the
    // records describe the same reductions.
    for (const auto& c : curves) table.push_back({c[0] == 0 ? 0.0 : c[0], c[1] == 0 ? 0.0 : c[1], c[2] == 0 ? 0.0 : c[2]});
    std::vector<std::uint32_t> unit_ids, bundle_ids;
    // A unit id packs the group and the step: group 7 going to three planes gives 7 * 2 + 1 = 15.
    // A bundle id is the group alone, as a bundle always starts from one plane.
    for (const auto& u : units) unit_ids.push_back(u.group * 2 + (u.planes - 2u));
    for (const auto& b : bundles) bundle_ids.push_back(b.group);
    // Selection runs directly on the sorted lists, with the floor error and step count taken from
    // the same planner. A difference from the planner's own result therefore points to its sorting
    // or its ids.
    auto expected = finish_uniform_profile(floor, budget, DravV2Profile::CompactV1, planner->floor_distortion(),
                                           planner->remaining_steps(), UpgradeList::units(table, unit_ids),
                                           UpgradeList::bundles(table, bundle_ids));
    ASSERT_TRUE(expected);

    for (const bool wide : {false, true}) {
      // The optional keeps the switch to wide ids alive until the end of this pass, so it covers
      // finish and is gone before any later use.
      std::optional<ScopedWideUpgradeIds> hook;
      if (wide) hook.emplace();
      // finish consumes its planner, so each id width gets a fresh copy.
      auto got = PackedUniformProfilePlanner(*planner).finish();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->planes, expected->planes) << round << (wide ? " wide" : " narrow");
      EXPECT_EQ(got->added_planes, expected->added_planes);
      EXPECT_EQ(got->present_planes, expected->present_planes);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got->distortion), std::bit_cast<std::uint64_t>(expected->distortion));
    }
  }
}

}  // namespace
}  // namespace quarvel
