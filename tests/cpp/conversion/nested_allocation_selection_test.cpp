// The nested selection: plane budgets from exact ceilings, the spool of Hessian curves, and
// the whole allocation over a sealed campaign, reopened on the next call.
#include "campaign/selected_allocation/nested_allocation_selection.hpp"

#include <bit>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/hessian_curve_spool.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "sealed_campaign_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::digest_of;
using testing::error_text;

// Three masters of 2, 6 and 1 tiles; tile t of the campaign admits admitted_[t] planes and
// loses 8 - 2.5k - t/16 (k planes) under the Hessian.
class NestedSelection : public ::testing::Test {
 protected:
  // The campaign is sealed before the rate model is built because the model is made from the
  // masters the campaign hands back. Each test gets its own freshly sealed campaign, so what one
  // test binds or plants cannot reach another.
  void SetUp() override {
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    sealed_.emplace(dir_.file("work"),
                    std::vector<testing::CampaignTensor>{{"model.layers.0.mlp.down_proj.weight", {2, 256}},
                                                         {"model.layers.0.mlp.gate_proj.weight", {3, 512}},
                                                         {"model.layers.0.mlp.up_proj.weight", {1, 256}}},
                    recipe, [this](std::uint64_t master, std::uint64_t t) {
                      // Turns a master and its local tile into the campaign-wide index used by
                      // admitted_ and by every expected value below. Tile 3 of the second master
                      // becomes 2 + 3 = 5; the third master has a single tile, so it is simply 8.
                      const std::uint64_t at = master == 0 ? t : master == 1 ? 2 + t : 8;
                      testing::TileChoice c;
                      c.admitted = admitted_[at];
                      // Losses are given for all three planes even where fewer are admitted, so
                      // the flat tails checked later have to come from the admitted count and not
                      // from these numbers. The smallest Hessian loss is tile 8 at three planes, 8
                      // - 7.5 - 0.5 = 0, so none is negative. All are multiples of 1/16, which a
                      // double holds exactly.
                      for (int k = 1; k <= 3; ++k) {
                        c.losses.push_back({8.0 - 2.5 * k - static_cast<double>(at) / 16, 3.0 - k});
                      }
                      return c;
                    });
    model_.emplace(*uniform_rate_model(DravV2Codec::B3, sealed_->masters()));
  }
  Qwen36AdditiveCampaignStore& campaign() { return sealed_->campaign(); }
  // Unwraps the model's answer without a check, so pass only plane counts the model accepts. The
  // tests use it to phrase a ceiling as "just enough for this many planes".
  PhysicalBytes bytes_of(std::uint64_t planes) const { return *model_->physical_bytes(planes); }
  PhysicalBytes metadata() const { return {model_->fixed_serialized_bytes(), model_->fixed_resident_bytes()}; }
  // Builds ceilings that pay for exactly the given numbers of planes. Leaving out metadata_cost
  // uses the model's own fixed bytes; passing one puts the same replacement into both profiles,
  // which is how a metadata mismatch is provoked.
  Qwen36SelectedAllocationSpec spec(std::uint64_t compact, std::uint64_t near_lossless,
                                    std::optional<PhysicalBytes> metadata_cost = std::nullopt) const {
    auto s = Qwen36SelectedAllocationSpec::create(DravV2Codec::B3, digest_of(0xa1), digest_of(0xa2),
                                                  {bytes_of(compact), metadata_cost.value_or(metadata()), std::nullopt},
                                                  {bytes_of(near_lossless), metadata_cost.value_or(metadata()), std::nullopt});
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Reads a bound profile's map back from the selection store and writes it as one digit per tile
  // in campaign order, so "111111111" means one plane on each of the nine tiles. Two maps can then
  // be compared as strings, and single digits compare as characters in numeric order.
  std::string counts(const Qwen36SelectedProfileReceipt& profile) {
    const auto selection = campaign().open_selection_store();
    auto map = stage_verified_map(selection->store, profile.record, "test.map");
    // The cursor yields an optional inside a result: the loop below unwraps the result and stops
    // at the empty optional that marks the end.
    auto cursor = map->cursor(9);
    std::string out;
    while (auto c = *cursor->next_count()) out += static_cast<char>('0' + *c);
    return out;
  }

  // The sum is 20. One plane a tile takes 9 of them, which leaves room for 11 more, so budgets up
  // to 20 planes can be filled completely. Tiles 1 and 2 can never go above one plane.
  const std::uint8_t admitted_[9] = {3, 1, 1, 2, 3, 2, 3, 2, 3};
  // Declared before the campaign so that it is destroyed after it: members go in reverse order,
  // and the campaign's files live in this directory.
  testing::TempDir dir_;
  std::optional<testing::SealedCampaign> sealed_;
  std::optional<DravV2UniformRateModel> model_;
};

TEST_F(NestedSelection, PlaneBudgetsFollowBothCeilings) {
  const std::uint64_t b = model_->total_tiles();
  ASSERT_EQ(b, 9u);
  // What one more plane costs. The case that adds h - 1 resident bytes relies on it, since 55
  // extra bytes must not buy another 56-byte plane.
  const std::uint64_t h = model_->bytes_per_plane();
  EXPECT_EQ(h, 56u);
  const PhysicalBytes exact = bytes_of(b);
  struct Case {
    const char* what;
    PhysicalBytes ceiling;
    std::optional<std::uint64_t> planes;
  };
  // The serialized and resident ceilings hold separately, so one missing byte in either is enough
  // for a refusal. A surplus too small for a whole plane is ignored, and a huge ceiling stops at
  // three planes a tile, 27 in all. An empty planes field means refusal.
  const Case cases[] = {
      {"exactly one plane a tile", exact, b},
      {"one plane more", bytes_of(b + 1), b + 1},
      {"far above three planes", {exact.serialized * 100, exact.resident * 100}, 3 * b},
      {"resident one short", {exact.serialized, exact.resident - 1}, std::nullopt},
      {"serialized one short", {exact.serialized - 1, exact.resident}, std::nullopt},
      {"serialized 7 above", {exact.serialized + 7, exact.resident + h - 1}, b},
      {"below the fixed bytes", {8, 8}, std::nullopt},
  };
  for (const Case& k : cases) {
    const auto d = maximum_present_planes(*model_, k.ceiling);
    if (k.planes) {
      EXPECT_EQ(error_text(d), "<ok>") << k.what;
      if (d) {
        EXPECT_EQ(*d, *k.planes) << k.what;
      }
    } else {
      // The refusal quotes the cost of one plane a tile, the least a package may hold, and not the
      // cost of some larger wish. That is why the required side is the same in all three refused
      // cases.
      EXPECT_EQ(error_text(d), fmt::format("NearLosslessV1 requires PhysicalBytes {{ serialized: {}, resident: {} }}, "
                                           "exceeding exact ceilings PhysicalBytes {{ serialized: {}, resident: {} }}",
                                           exact.serialized, exact.resident, k.ceiling.serialized, k.ceiling.resident))
          << k.what;
    }
  }
}

// Follows the spool through its life: created in the store's temporary directory, filled from the
// verified campaign, finished with the expected tile count, and deleted by its destructor. It is
// held in an optional so that the test can trigger that destructor itself.
TEST_F(NestedSelection, SpoolsOneFlatTailedCurvePerTile) {
  auto created = HessianCurveSpool::create(campaign().store().temporary());
  ASSERT_TRUE(created) << created.error().message();
  std::optional<HessianCurveSpool> spool(std::move(*created));
  ASSERT_EQ(error_text(campaign().spool_verified_hessian_curves(sealed_->slots(), *spool)), "<ok>");
  ASSERT_EQ(error_text(spool->finish(9)), "<ok>");
  EXPECT_EQ(fs::path(spool->path()).parent_path(), fs::path(campaign().store().temporary()));
  EXPECT_EQ(fs::path(spool->path()).filename().string().rfind(".selected-hessian-curves.", 0), 0u);
  const Bytes file = testing::read_file(spool->path());
  // A record is three little-endian doubles, 24 bytes, with no header or separator, so tile t
  // starts at 24 * t and the file has 216 bytes.
  ASSERT_EQ(file.size(), 9u * 24);
  for (std::size_t t = 0; t < 9; ++t) {
    for (int k = 1; k <= 3; ++k) {
      // Planes beyond the admitted count repeat the last admitted loss, so they offer no gain.
      // Tile 3 admits two planes: its curve is 5.3125, 2.8125, 2.8125, although the campaign also
      // recorded a lower loss for a third plane.
      const int used = std::min<int>(k, admitted_[t]);
      const double expected = 8.0 - 2.5 * used - static_cast<double>(t) / 16;
      EXPECT_EQ(std::bit_cast<double>(load_le<std::uint64_t>(file.data() + 24 * t + 8 * (k - 1))), expected)
          << t << " " << k;
    }
  }
  // The path is copied first because the spool is gone after the reset.
  const std::string path = spool->path();
  spool.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(NestedSelection, TheSpoolChecksItsFile) {
  // Gives an unfinished spool with three identical falling curves, 72 bytes once written. Each
  // block below damages its own copy at a different stage, before or after finish, to reach a
  // different check.
  const auto fresh = [&] {
    auto s = HessianCurveSpool::create(campaign().store().temporary());
    EXPECT_TRUE(s) << s.error().message();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s->append({3.0, 2.0, 1.0}));
    return std::move(*s);
  };
  auto planner_floor = *PackedPlaneCounts::all_one(3);
  auto planner = [&] { return *PackedUniformProfilePlanner::create(planner_floor, 3, 3, DravV2Profile::CompactV1); };
  {
    auto s = fresh();
    // finish compares the number of appended curves with the count the caller expects, so a tile
    // that was skipped is caught before any planning.
    EXPECT_EQ(error_text(s.finish(4)), "Qwen3.6 workspace mismatches selected Hessian curve spool coverage");
  }
  {
    auto s = fresh();
    // Bytes beyond what the spool writes from offset 0.
    std::ofstream(s.path(), std::ios::app) << std::string(100, 'x');
    // The 100 stray bytes outnumber the 72 the records need. Even if the records are written over
    // the start of them, the file stays too long; a stray run shorter than 72 could be overwritten
    // and go unnoticed.
    EXPECT_EQ(error_text(s.finish(3)), "Qwen3.6 workspace mismatches selected Hessian curve spool length");
  }
  {
    auto s = fresh();
    ASSERT_TRUE(s.finish(3));
    // This byte arrives after finish has already accepted the length, so replay has to look for
    // the end of the file again on its own.
    std::ofstream(s.path(), std::ios::app) << "x";
    auto p = planner();
    EXPECT_EQ(error_text(s.replay(p)),
              "physical allocation campaign failed: Qwen3.6 workspace mismatches selected Hessian curve spool "
              "trailing bytes");
  }
  {
    auto s = fresh();
    ASSERT_TRUE(s.finish(3));
    // Sixty bytes are two whole records and half of the third, so the read fails inside a record
    // and not at a boundary between records.
    fs::resize_file(s.path(), 60);
    auto p = planner();
    EXPECT_EQ(error_text(s.replay(p)),
              "physical allocation campaign failed: Qwen3.6 tensor work read selected Hessian curve spool failed: "
              "unexpected end of file");
  }
  {
    auto s = fresh();
    ASSERT_TRUE(s.finish(3));
    Bytes bytes = testing::read_file(s.path());
    // Offset 24 + 8 is the second value of the second record. Its curve becomes 3, 3.5, 1, which
    // the planner reports as group 1, P=2. The length is still right, so only the check on the
    // values can notice, and the error comes from the solver side.
    store_le<std::uint64_t>(bytes.data() + 24 + 8, std::bit_cast<std::uint64_t>(3.5));
    // The file is replaced under the same name. Replay opens the path anew, so it reads the
    // replacement.
    fs::remove(s.path());
    testing::write_file(s.path(), bytes);
    auto p = planner();
    EXPECT_EQ(error_text(s.replay(p)),
              "physical allocation solver failed: uniform allocation failed: group 1 P=2 increases cumulative "
              "distortion");
  }
}

// Past several write buffers and many read buffers, the replay feeds the planner exactly what
// pushing the curves directly feeds it.
TEST(HessianCurveSpoolReplay, MatchesDirectPushesAcrossBufferEdges) {
  testing::TempDir dir;
  // This is 8192 + 7 = 8199 records. A 64 KiB stretch holds 2730 records and 16 bytes, so some
  // records lie across a 64 KiB edge, and the last 7 fall past the third edge.
  constexpr std::size_t kGroups = 3 * 65536 / 24 + 7;
  auto spool = HessianCurveSpool::create(dir.path());
  ASSERT_TRUE(spool) << spool.error().message();
  std::vector<HessianCurve> curves;
  // A fixed seed makes each run use the same curves. It must not be zero, because this
  // shift-and-xor generator would then stay at zero.
  std::uint32_t x = 12345;
  for (std::size_t g = 0; g < kGroups; ++g) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const double a = static_cast<double>(x % 1000);
    // The factors are at most 6/8 and 4/5, so a curve never rises and passes the planner's check.
    // Zeros and equal neighbours do occur, which covers flat curves as well.
    const double b = a * static_cast<double>(x % 7) / 8;
    curves.push_back({a, b, b * static_cast<double>(x % 5) / 5});
    ASSERT_TRUE(spool->append(curves.back()));
  }
  ASSERT_EQ(error_text(spool->finish(kGroups)), "<ok>");
  EXPECT_EQ(fs::file_size(spool->path()), 24 * kGroups);
  const auto floor = *PackedPlaneCounts::all_one(kGroups);
  auto replayed = *PackedUniformProfilePlanner::create(floor, kGroups, kGroups / 3, DravV2Profile::CompactV1);
  auto direct = *PackedUniformProfilePlanner::create(floor, kGroups, kGroups / 3, DravV2Profile::CompactV1);
  ASSERT_EQ(error_text(spool->replay(replayed)), "<ok>");
  for (const auto& c : curves) ASSERT_TRUE(direct.push(c));
  // finish consumes its planner, hence the std::move and the new planner for the second replay.
  // The spool itself is not used up by a replay.
  const auto a = std::move(replayed).finish();
  const auto b = std::move(direct).finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->planes, b->planes);
  EXPECT_EQ(a->present_planes, b->present_planes);
  // Replaying twice reads the same file again.
  auto again = *PackedUniformProfilePlanner::create(floor, kGroups, kGroups / 3, DravV2Profile::CompactV1);
  ASSERT_EQ(error_text(spool->replay(again)), "<ok>");
  EXPECT_EQ(std::move(again).finish()->planes, a->planes);
}

// Each failed system call of the spool names its step and the error's kind.
TEST(HessianCurveSpoolFaults, FailedCallsNameTheirStep) {
  testing::TempDir dir;
  // The records are appended before any fault is armed. Four of them are only 96 bytes, and the
  // write case depends on their still being buffered when finish runs.
  const auto spool_of = [&](std::size_t records) {
    auto s = HessianCurveSpool::create(dir.path());
    EXPECT_TRUE(s) << s.error().message();
    for (std::size_t i = 0; i < records; ++i) EXPECT_TRUE(s->append({2.0, 1.0, 0.5}));
    return std::move(*s);
  };
  const auto floor = *PackedPlaneCounts::all_one(4);
  const auto planner = [&] { return *PackedUniformProfilePlanner::create(floor, 4, 2, DravV2Profile::CompactV1); };
  struct Case {
    const char* what;
    FsOp op;
    unsigned skip;
    // skip is the number of calls of that kind that succeed before one fails with errnum. With
    // skip 2 the third call is the one that fails.
    int errnum;
    int step;  // 0 finish, 1 replay
    std::string expected;
  };
  const Case cases[] = {
      {"write", FsOp::Write, 0, ENOSPC, 0,
       "Qwen3.6 tensor work write selected Hessian curve spool failed: no storage space"},
      {"sync", FsOp::Sync, 0, EACCES, 0, "Qwen3.6 tensor work sync selected Hessian curve spool failed: permission denied"},
      {"inspect", FsOp::Stat, 0, EACCES, 0,
       "Qwen3.6 tensor work inspect selected Hessian curve spool failed: permission denied"},
      {"open", FsOp::Open, 0, EACCES, 1,
       "physical allocation campaign failed: Qwen3.6 tensor work open selected Hessian curve spool failed: "
       "permission denied"},
      {"read", FsOp::Read, 0, EACCES, 1,
       "physical allocation campaign failed: Qwen3.6 tensor work read selected Hessian curve spool failed: "
       "permission denied"},
      // The buffer's fill reads the file and then its end; the third read is the final check.
      {"final read", FsOp::Read, 2, EACCES, 1,
       "physical allocation campaign failed: Qwen3.6 tensor work check selected Hessian curve spool length failed: "
       "permission denied"},
  };
  for (const Case& k : cases) {
    auto s = spool_of(4);
    if (k.step == 0) {
      fs_testing::fail_after(k.op, k.skip, k.errnum);
      EXPECT_EQ(error_text(s.finish(4)), k.expected) << k.what;
    } else {
      // finish runs before the fault is armed; otherwise its own system calls could use up the
      // fault meant for replay.
      ASSERT_TRUE(s.finish(4));
      auto p = planner();
      fs_testing::fail_after(k.op, k.skip, k.errnum);
      EXPECT_EQ(error_text(s.replay(p)), k.expected) << k.what;
    }
    // Clears the fault before the spool is destroyed at the end of the round, so neither its
    // cleanup nor the next case meets a leftover failure.
    fs_testing::reset();
  }
}

TEST(HessianCurveCheck, IsStrictInItsOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    HessianCurve curve;
    std::string expected;
  };
  // Equal neighbours and negative zero pass, but a rise of 1e-15 is already refused, so there is
  // no tolerance. A value is checked for validity before it is compared with its predecessor:
  // infinity after 0.5 is also a rise, yet it is reported as invalid. The first offending plane is
  // the one named.
  const Case cases[] = {
      {{1.0, 1.0, 1.0}, "<ok>"},
      {{-0.0, -0.0, 0.0}, "<ok>"},
      {{-1.0, 0.0, 0.0}, "uniform allocation failed: group 7 P=1 has invalid distortion -1"},
      {{1.0, nan, 0.0}, "uniform allocation failed: group 7 P=2 has invalid distortion NaN"},
      {{1.0, 1.0 + 1e-15, 0.0}, "uniform allocation failed: group 7 P=2 increases cumulative distortion"},
      {{1.0, 0.5, std::numeric_limits<double>::infinity()}, "uniform allocation failed: group 7 P=3 has invalid distortion inf"},
      {{1.0, 0.5, 0.75}, "uniform allocation failed: group 7 P=3 increases cumulative distortion"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(check_hessian_curve(7, k.curve)), k.expected);
}

TEST_F(NestedSelection, AllocatesBindsAndReopens) {
  // Budgets: compact 9 + 4 planes, near-lossless 9 + 8.
  const auto chosen = campaign().reopen_or_allocate_selected_allocation(spec(13, 17));
  ASSERT_TRUE(chosen) << chosen.error().message();
  const auto& r = chosen->receipt();
  EXPECT_EQ(r.compact.selected_planes, 13u);
  EXPECT_EQ(r.near_lossless.selected_planes, 17u);
  const std::string c = counts(r.compact), n = counts(r.near_lossless);
  // Nesting is checked tile by tile and not just in the totals: a tile never has fewer planes in
  // the near-lossless map than in the compact one, and never more than it admits.
  for (std::size_t t = 0; t < 9; ++t) {
    EXPECT_LE(c[t], n[t]) << t;
    EXPECT_LE(n[t] - '0', admitted_[t]) << t;
  }
  const std::string selection_receipt = campaign().campaign_dir() + "/selected-allocation/selected-allocation.qv36a";
  // The unchanged write time shows that the second call reopened the bound receipt. An equal
  // receipt alone would not, since a repeated allocation could give the same result.
  const auto before = fs::last_write_time(selection_receipt);
  const auto again = campaign().reopen_or_allocate_selected_allocation(spec(13, 17));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->receipt(), r);
  EXPECT_EQ(fs::last_write_time(selection_receipt), before);
  // One plane more in the near-lossless ceiling makes a different policy. The bound selection is
  // neither replaced nor returned for it; the call is refused.
  EXPECT_EQ(error_text(campaign().reopen_or_allocate_selected_allocation(spec(13, 18))),
            "physical allocation campaign failed: Qwen3.6 workspace mismatches selected allocation policy");
  EXPECT_TRUE(fs::is_empty(campaign().store().temporary()));
}

// Nine planes for nine tiles leave nothing to distribute, so the losses cannot matter and both
// maps must be all ones.
TEST_F(NestedSelection, ExactlyOnePlaneATileAndEqualCeilings) {
  const auto ones = campaign().allocate_selected_allocation(spec(9, 9));
  ASSERT_TRUE(ones) << ones.error().message();
  EXPECT_EQ(counts(ones->receipt().compact), "111111111");
  EXPECT_EQ(counts(ones->receipt().near_lossless), "111111111");
}

TEST_F(NestedSelection, EqualCeilingsLeaveTheNearLosslessPlannerWhatCompactLeft) {
  const auto equal = campaign().allocate_selected_allocation(spec(11, 11));
  ASSERT_TRUE(equal) << equal.error().message();
  // Both budgets are 11 planes and the near-lossless map may not go below the compact one on any
  // tile. With equal totals this leaves only the identical map.
  EXPECT_EQ(counts(equal->receipt().compact), counts(equal->receipt().near_lossless));
}

TEST_F(NestedSelection, RefusesWhatTheModelDoesNotAllow) {
  // Eight serialized bytes away from the model's fixed bytes. The resident part still agrees, so a
  // difference in one of the two is enough. The message gives the model's figures first and the
  // spec's second.
  const PhysicalBytes other{metadata().serialized + 8, metadata().resident};
  EXPECT_EQ(error_text(campaign().allocate_selected_allocation(spec(13, 17, other))),
            fmt::format("allocation metadata PhysicalBytes {{ serialized: {}, resident: {} }} differs from canonical "
                        "package/runtime metadata PhysicalBytes {{ serialized: {}, resident: {} }}",
                        metadata().serialized, metadata().resident, other.serialized, other.resident));
  // A compact ceiling below one plane a tile.
  auto tight = Qwen36SelectedAllocationSpec::create(
      DravV2Codec::B3, digest_of(0xa1), digest_of(0xa2),
      {{bytes_of(9).serialized, bytes_of(9).resident - 1}, metadata(), std::nullopt}, {bytes_of(17), metadata(), std::nullopt});
  // The spec itself can be created with a ceiling this low; the shortage only shows when the
  // allocation compares it with the model. The near-lossless ceiling is ample, so the message has
  // to name CompactV1.
  ASSERT_TRUE(tight) << tight.error().message();
  EXPECT_EQ(error_text(campaign().allocate_selected_allocation(*tight)),
            fmt::format("CompactV1 requires PhysicalBytes {{ serialized: {}, resident: {} }}, exceeding exact ceilings "
                        "PhysicalBytes {{ serialized: {}, resident: {} }}",
                        bytes_of(9).serialized, bytes_of(9).resident, bytes_of(9).serialized, bytes_of(9).resident - 1));
  // Nothing was bound, and no spool is left.
  EXPECT_FALSE(fs::exists(campaign().campaign_dir() + "/selected-allocation/selected-allocation.qv36a"));
  EXPECT_TRUE(fs::is_empty(campaign().store().temporary()));
  // A directory where the receipt belongs.
  fs::create_directories(campaign().campaign_dir() + "/selected-allocation/selected-allocation.qv36a");
  // Something that is not a readable receipt at this path does not count as "nothing bound yet".
  // The call fails instead of allocating afresh.
  EXPECT_EQ(error_text(campaign().reopen_or_allocate_selected_allocation(spec(13, 17))),
            "physical allocation campaign failed: invalid Qwen3.6 selected allocation manifest");
}

// A failure after both plans (here the binding's reclamation refusing an orphaned package
// admission) still removes the spool and binds nothing.
TEST_F(NestedSelection, TheSpoolGoesWhenTheBindingFails) {
  const std::string selection = campaign().campaign_dir() + "/selected-allocation";
  fs::create_directories(selection);
  // Planted before the allocation starts, so the plans are complete by the time the binding finds
  // an admission without the selection it belongs to.
  testing::write_file(selection + "/package-admission.qv36p", Bytes(64, 0));
  EXPECT_EQ(error_text(campaign().allocate_selected_allocation(spec(13, 17))),
            "physical allocation campaign failed: existing Qwen3.6 selected allocation manifest changed or is corrupt");
  EXPECT_TRUE(fs::is_empty(campaign().store().temporary()));
  EXPECT_FALSE(fs::exists(selection + "/selected-allocation.qv36a"));
  // The failed call must also end the campaign's mutating state, not just clean up its files.
  EXPECT_FALSE(campaign().mutating());
}

TEST(NestedSelectionSpool, ALeftoverSpoolIsGoneAfterTheNextOpening) {
  testing::TempDir dir;
  testing::SyntheticRecipe recipe;
  std::string planted;
  {
    testing::SealedCampaign sealed(dir.file("work"), {{"model.layers.0.mlp.up_proj.weight", {1, 256}}}, recipe,
                                   testing::default_tile_chooser(2));
    // Planted while the campaign is open, because opening is what clears such files. The name
    // carries the same prefix as a real spool. The path is kept outside the block, since the
    // campaign is closed before the file is looked for again.
    planted = sealed.campaign().store().temporary() + "/.selected-hessian-curves.1.2.3";
    testing::write_file(planted, Bytes(48, 1));
  }
  ASSERT_TRUE(fs::exists(planted));
  // Same directory, tensors and recipe as before, so this opens the existing campaign again.
  testing::SealedCampaign reopened(dir.file("work"), {{"model.layers.0.mlp.up_proj.weight", {1, 256}}}, recipe,
                                   testing::default_tile_chooser(2));
  EXPECT_FALSE(fs::exists(planted));
}

}  // namespace
}  // namespace quarvel
