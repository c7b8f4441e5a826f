/*
 * Pins how planes are shared out among groups under a bit budget: the order and wording of errors,
 * the slack allowed on the budget, the greedy choice and the average bits per weight. The
 * allocation tests pass groups with a lowest plane count, a highest one and a budget, then compare
 * messages or plane counts exactly. The last two tests check plain helper functions and need no
 * allocation.
 */
#include "quantize/curve_allocator.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/drav_profile.hpp"

namespace quarvel {
namespace {

// Owns the curves that the entries of groups view, so it must outlive every call that uses groups.
// A copy's groups would still view the curves of the object it was copied from.
struct Groups {
  std::vector<std::vector<double>> curves;
  std::vector<GroupCurve> groups;
  Groups(std::vector<std::vector<double>> c, std::vector<std::size_t> sizes, std::vector<double> sens)
      : curves(std::move(c)) {
    for (std::size_t i = 0; i < curves.size(); ++i) groups.push_back({curves[i], sizes[i], sens[i]});
  }
};

TEST(CurveAllocator, ErrorsInCheckOrderWithTheirMessages) {
  Groups g({{1, 0}, {1, 0}}, {1, 1}, {1.0, NAN});
  // Group 1's NaN is already present here, so this message shows that the plane range is checked
  // before any sensitivity.
  auto e = allocate_with_curves(g.groups, {3, 2, 100.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "t_min (3) exceeds t_max (2)");

  e = allocate_with_curves(g.groups, {0, 2, 100.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "group 1 has invalid sensitivity NaN (want finite, ≥ 0)");

  for (auto [value, text] : std::vector<std::pair<double, const char*>>{
           {-INFINITY, "-inf"}, {INFINITY, "inf"}, {-0.5, "-0.5"}}) {
    Groups bad({{1, 0}}, {1}, {value});
    e = allocate_with_curves(bad.groups, {0, 1, 10.0});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, AllocError::Kind::InvalidSensitivity);
    EXPECT_EQ(e.error().group, 0u);
    EXPECT_EQ(e.error().message(), std::string("group 0 has invalid sensitivity ") + text + " (want finite, ≥ 0)");
  }

  Groups ok({{1, 0}}, {1}, {-0.0});
  // -0.0 passes as a sensitivity, so the call gets as far as the budget check: one weight at one
  // plane needs 1.6 bits.
  e = allocate_with_curves(ok.groups, {1, 1, 1.0});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "base allocation needs 1.6 bits but budget is 1.0");
  EXPECT_EQ(e.error().base_bits, kBitsPerPlane);
}

TEST(CurveAllocator, OverBudgetToleranceScalesWithTheBase) {
  Groups g({{5, 1}}, {1000}, {1.0});
  const double base = 1000 * kBitsPerPlane;
  // The base is 1000 * 1.6 = 1600 bits, so the slack is about 1.6e-6 bits, and the two budgets
  // fall just inside and just outside it.
  EXPECT_TRUE(allocate_with_curves(g.groups, {1, 1, base - base * 0.9e-9}));
  EXPECT_FALSE(allocate_with_curves(g.groups, {1, 1, base - base * 1.1e-9}));
  // Below one bit the tolerance is 1e-9 absolute.
  Groups tiny({{5, 1}}, {0}, {1.0});
  EXPECT_TRUE(allocate_with_curves(tiny.groups, {1, 1, -0.9e-9}));
  EXPECT_FALSE(allocate_with_curves(tiny.groups, {1, 1, -1.1e-9}));
}

TEST(CurveAllocator, GreedyTakesBestGainPerBitAndSkipsWhatDoesNotFit) {
  // Order by gain per bit: group 0's first plane, group 1's first, group 0's second (does not fit,
  // dropped for good), group 1's second (fits exactly). Group 2's flat first step never enters.
  Groups g({{10, 2, 0}, {3, 2.5, 2.4}, {1, 1, 0}}, {64, 8, 8}, {1.0, 1.0, 1.0});
  // This is 80 * 1.6 = 128 bits. The first two upgrades cost 102.4 and 12.8, which leaves 12.8:
  // too little for group 0's second plane at 102.4, exactly enough for group 1's.
  const double budget = (64 + 8) * kBitsPerPlane + 8 * kBitsPerPlane;
  auto a = allocate_with_curves(g.groups, {0, 2, budget});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->planes, (std::vector<std::size_t>{1, 2, 0}));
}

TEST(CurveAllocator, EmptyCurveGetsNoUpgradeInsteadOfFaulting) {
  std::vector<GroupCurve> groups{{std::span<const double>{}, 4, 1.0}};
  auto a = allocate_with_curves(groups, {0, 3, 1000.0});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->planes, std::vector<std::size_t>{0});
}

TEST(CurveAllocator, AvgBpw) {
  // With no sizes, or sizes that sum to zero, the result is 0.0 instead of a division by zero.
  EXPECT_EQ(avg_bpw({{1, 2}}, {}), 0.0);
  const std::vector<std::size_t> zero{0, 0};
  EXPECT_EQ(avg_bpw({{1, 2}}, zero), 0.0);
  const std::vector<std::size_t> sizes{2, 6};
  EXPECT_EQ(avg_bpw({{2, 2}}, sizes), (2 * kBitsPerPlane * 2 + 6 * kBitsPerPlane * 2) / 8);
  // Only the groups present in both count; the divisor is every size.
  EXPECT_EQ(avg_bpw({{3}}, sizes), 2 * kBitsPerPlane * 3 / 8);
}

TEST(DravV2Profile, Names) {
  EXPECT_EQ(drav_v2_profile_debug(DravV2Profile::CompactV1), "CompactV1");
  EXPECT_EQ(drav_v2_profile_debug(DravV2Profile::NearLosslessV1), "NearLosslessV1");
  EXPECT_EQ(drav_v2_profile_text(DravV2Profile::CompactV1), "compact-v1");
  EXPECT_EQ(drav_v2_profile_text(DravV2Profile::NearLosslessV1), "near-lossless-v1");
}

}  // namespace
}  // namespace quarvel
