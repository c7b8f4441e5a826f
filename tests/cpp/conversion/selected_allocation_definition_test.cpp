/*
 * Exercises the selected-allocation definition from three sides: building it directly from
 * budgets, encoding and decoding it, and deriving it from master tensors through the uniform rate
 * model. Expected results are mostly exact texts, with "<ok>" standing for success, so a case pins
 * both that a check fires and which check fires first. The feasibility tests compute their byte
 * needs from the same rate model that the definition is checked against, then probe one byte
 * either side of the limit. The last test covers the error type that wraps campaign, metadata,
 * ceiling and solver failures.
 */
#include "campaign/selected_allocation/selected_allocation_definition.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::digest_of;
using testing::error_text;

// Keeps the case tables short. Two budgets built without explicit metadata share the default pair
// and have no delta, so they agree on metadata costs and the case turns on whatever else the row
// changes.
Qwen36ProfileBudget budget(PhysicalBytes ceiling, PhysicalBytes metadata = {4096, 2048},
                           std::optional<PhysicalBytes> delta = std::nullopt) {
  return {ceiling, metadata, delta};
}

// Pins the order of the checks in create: allocator and recipe digests must be nonzero, then both
// budgets must agree on metadata and delta, then the ceilings are compared. Rows that break
// several rules at once prove the order; the first zero-allocator row also has unequal metadata
// and a zero compact ceiling, yet reports provenance.
TEST(SelectedAllocationSpec, CreateChecksInOrder) {
  const Digest32 a = digest_of(1), r = digest_of(2), zero{};
  // Compact sits below near-lossless in both components, so a row can push one component over the
  // limit while the other stays legal.
  const PhysicalBytes c{1000, 2000}, n{3000, 4000};
  struct Case {
    const char* what;
    Digest32 allocator, recipe;
    Qwen36ProfileBudget compact, near_lossless;
    std::string expected;
  };
  // Serialized and resident are judged separately, and equality is allowed: {3001, 2000} against
  // {3000, 4000} fails on serialized alone, although resident has room. An absent delta is not the
  // same as a present {0, 0}, so having it on one side only counts as a metadata mismatch.
  const Case cases[] = {
      {"valid", a, r, budget(c), budget(n), "<ok>"},
      {"equal ceilings", a, r, budget(n), budget(n), "<ok>"},
      {"equal deltas", a, r, budget(c, {1, 2}, PhysicalBytes{3, 4}), budget(n, {1, 2}, PhysicalBytes{3, 4}), "<ok>"},
      {"zero allocator before all else", zero, r, budget({0, 0}, {1, 1}), budget(n), "malformed Qwen3.6 selected allocation provenance"},
      {"zero recipe", a, zero, budget(c), budget(n), "malformed Qwen3.6 selected allocation provenance"},
      {"metadata serialized", a, r, budget(c, {1, 2}), budget(n, {9, 2}), "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"metadata resident", a, r, budget(c, {1, 2}), budget(n, {1, 9}), "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"delta on one side", a, r, budget(c, {1, 2}, PhysicalBytes{0, 0}), budget(n, {1, 2}), "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"deltas differ", a, r, budget(c, {1, 2}, PhysicalBytes{3, 4}), budget(n, {1, 2}, PhysicalBytes{3, 5}), "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"metadata before ceilings", a, r, budget({0, 0}, {1, 2}), budget(n, {1, 3}), "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"zero compact serialized", a, r, budget({0, 2000}), budget(n), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
      {"zero compact resident", a, r, budget({1000, 0}), budget(n), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
      {"zero near serialized", a, r, budget(c), budget({0, 4000}), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
      {"zero near resident", a, r, budget(c), budget({3000, 0}), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
      {"compact serialized one above", a, r, budget({3001, 2000}), budget(n), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
      {"compact resident one above", a, r, budget({1000, 4001}), budget(n), "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_text(Qwen36SelectedAllocationSpec::create(DravV2Codec::D2, k.allocator, k.recipe, k.compact,
                                                              k.near_lossless)),
              k.expected)
        << k.what;
  }
}

// Fixes the 184-byte encoding: codec at 0, seven zero bytes, allocator digest at 8, recipe digest
// at 40, compact budget at 72 and near-lossless budget at 128. Each budget takes 56 bytes, so 72 +
// 2 * 56 = 184. Moving a field changes the bytes and with them every spec id.
TEST(SelectedAllocationSpec, CanonicalBytesFollowTheLayoutAndNameTheSpec) {
  // Both budgets carry the same metadata and delta because create refuses them otherwise. The two
  // digests and the ceilings all differ, so swapped fields would show up in the byte checks.
  const auto spec = *Qwen36SelectedAllocationSpec::create(
      DravV2Codec::S34, digest_of(0xa1), digest_of(0xa2), budget({1000, 2000}, {16, 32}, PhysicalBytes{5, 6}),
      budget({3000, 4000}, {16, 32}, PhysicalBytes{5, 6}));
  const auto bytes = spec.canonical_bytes();
  // Must be an ASSERT: the checks below index up to offset 183 and would read past the end of a
  // shorter buffer.
  ASSERT_EQ(bytes.size(), 184u);
  EXPECT_EQ(bytes[0], 3);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[8], 0xa1);
  EXPECT_EQ(bytes[39], 0xa1);
  EXPECT_EQ(bytes[40], 0xa2);
  EXPECT_EQ(bytes[71], 0xa2);
  const std::uint64_t compact[] = {1000, 2000, 16, 32};
  const std::uint64_t near_lossless[] = {3000, 4000, 16, 32};
  // Ceiling and metadata are four consecutive little-endian 64-bit values, serialized before
  // resident, filling the first 32 bytes of a budget.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + 72 + 8 * i), compact[i]);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + 128 + 8 * i), near_lossless[i]);
  }
  // The delta follows at +32: a presence byte of 1, then the pair at +40 and +48. The gap between
  // +33 and +39 is reserved and keeps the pair aligned to 8 bytes.
  for (const std::size_t at : {72u, 128u}) {
    EXPECT_EQ(bytes[at + 32], 1);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + at + 40), 5u);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + at + 48), 6u);
  }
  // The id is derived from the canonical bytes alone, so equal definitions share an id and a
  // single changed ceiling byte gives another one.
  EXPECT_EQ(spec.spec_id(), ContentId::of_bytes(bytes));

  const auto decoded = decode_allocation_spec(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, spec);
  // Any change of policy is another definition.
  const auto other = *Qwen36SelectedAllocationSpec::create(
      DravV2Codec::S34, digest_of(0xa1), digest_of(0xa2), budget({1000, 2000}, {16, 32}, PhysicalBytes{5, 6}),
      budget({3000, 4001}, {16, 32}, PhysicalBytes{5, 6}));
  EXPECT_NE(other.spec_id(), spec.spec_id());
  EXPECT_FALSE(other == spec);
}

// Starts from one valid encoding and damages it one fault at a time, so each message can be tied
// to a single cause. The sample has no deltas, which means both presence bytes and both delta
// pairs begin as zero.
TEST(SelectedAllocationSpec, DecoderRefusesEachFault) {
  const Bytes good = [] {
    const auto b = testing::sample_spec(DravV2Codec::D2).canonical_bytes();
    return Bytes(b.begin(), b.end());
  }();
  // Copies the good bytes before patching, so cases stay independent of each other.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0);
  Bytes zero_delta_present = with(72 + 32, 1);  // presence 1 over a zero pair: present, so the two budgets differ
  // Presence stays 0 while the first byte of the compact delta becomes 1. Accepting it would give
  // one absent delta several encodings, and so several ids for the same definition.
  Bytes absent_nonzero = with(72 + 40, 1);
  Bytes no_provenance = good;
  // Clears bytes 8 to 39, the whole allocator digest; a digest with even one nonzero byte left
  // would not count as zero.
  std::fill(no_provenance.begin() + 8, no_provenance.begin() + 40, 0);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  // The early rows are faults of the encoding itself. The last three decode as well-formed fields
  // but break the rules of a definition, and they report the same texts that create gives, so
  // bytes cannot carry in a definition that create would refuse.
  const Case cases[] = {
      {"good", good, "<ok>"},
      {"codec 0", with(0, 0), "malformed Qwen3.6 selected allocation codec"},
      {"codec 4", with(0, 4), "malformed Qwen3.6 selected allocation codec"},
      {"reserved byte 1", with(1, 1), "malformed Qwen3.6 selected allocation spec reserved bytes"},
      {"reserved byte 7", with(7, 0x80), "malformed Qwen3.6 selected allocation spec reserved bytes"},
      {"empty", Bytes{}, "malformed Qwen3.6 truncated additive campaign artifact"},
      {"one byte short", shorter, "malformed Qwen3.6 truncated additive campaign artifact"},
      {"one byte long", longer, "malformed Qwen3.6 selected allocation spec trailing bytes"},
      {"presence 2", with(128 + 32, 2), "malformed Qwen3.6 selected allocation byte delta"},
      {"absent with a nonzero delta", absent_nonzero, "malformed Qwen3.6 selected allocation byte delta"},
      {"delta reserved byte", with(128 + 39, 1), "malformed Qwen3.6 selected allocation byte delta reserved bytes"},
      {"one delta present", zero_delta_present, "Qwen3.6 workspace mismatches selected allocation metadata costs"},
      {"zero allocator", no_provenance, "malformed Qwen3.6 selected allocation provenance"},
      {"zero ceiling", [&] { Bytes b = good; std::fill(b.begin() + 72, b.begin() + 80, 0); return b; }(),
       "Qwen3.6 workspace mismatches selected allocation profile ceilings"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(decode_allocation_spec(k.bytes)), k.expected) << k.what;
}

// A budget reader has to start where the cursor stands and leave it just past the 56 bytes it
// consumed, since the two budgets of a spec are read back to back.
TEST(SelectedAllocationSpec, BudgetAndPairReadersMoveTheirPosition) {
  const auto encoded = encode_profile_budget(budget({10, 20}, {30, 40}, PhysicalBytes{50, 60}));
  // One unrelated leading byte makes the start offset nonzero; a reader that ignored the cursor
  // position would decode shifted values.
  Bytes bytes{9};
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  CanonicalCursor cursor(bytes, 1);
  const auto decoded = decode_profile_budget(cursor);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, budget({10, 20}, {30, 40}, PhysicalBytes{50, 60}));
  EXPECT_TRUE(cursor.at_end());
  // Leaves 15 bytes, one fewer than the 16 a serialized and resident pair needs.
  CanonicalCursor short_cursor(bytes, bytes.size() - 15);
  EXPECT_EQ(error_text(decode_physical_bytes(short_cursor)), "malformed Qwen3.6 truncated additive campaign artifact");
}

// Random damage never crashes the decoder; whatever it accepts is canonical.
TEST(SelectedAllocationSpec, DamageLoop) {
  const auto b = testing::sample_spec().canonical_bytes();
  const Bytes good(b.begin(), b.end());
  // A fixed seed makes the sequence repeat on each run, so the round number printed on failure is
  // enough to find the input again.
  std::mt19937 rng(7107);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng()); break;
        // The new size is strictly smaller than the old one and may be 0.
        case 2: damaged.resize(rng() % damaged.size()); break;
        default: damaged.push_back(static_cast<std::uint8_t>(rng())); break;
      }
      // The other edits take a remainder by the size, which would divide by zero on an empty
      // buffer. This break leaves the edit loop, unlike those inside the switch, and the empty
      // input still goes to the decoder.
      if (damaged.empty()) break;
    }
    const auto decoded = decode_allocation_spec(damaged);
    // Acceptance is legitimate here, for instance after a flipped bit inside a digest. What must
    // hold is that re-encoding gives back exactly the accepted bytes, so no two inputs decode to
    // the same definition.
    if (decoded) {
      EXPECT_TRUE(std::ranges::equal(decoded->canonical_bytes(), damaged)) << round;
    }
  }
}

// Whole-tile masters: B3 planes cost 56 bytes a tile (52 of trits, two f16 scales).
std::vector<DravV2MasterTensorSpec> two_masters(DravV2FitConstraint second = DravV2FitConstraint::Dense) {
  std::vector<DravV2MasterTensorSpec> out;
  // Shape {2, 256} holds 512 coefficients, or 2 tiles of 256; {3, 512} holds 1536, or 6 tiles.
  // Together they give the 8 tiles the feasibility test asserts.
  out.push_back(testing::make_master("a.weight", {2, 256}, 0));
  out.push_back(testing::make_master("b.weight", {3, 512}, 1, second));
  return out;
}

// A definition made for full tiles must afford at least one plane for each tile in both profiles.
// The limit is metadata plus 8 * 56 = 448 plane bytes, and the cases sit exactly on it or one byte
// below.
TEST(SelectedAllocationSpec, UniformFullTilesFeasibility) {
  const auto masters = two_masters();
  const auto model = *uniform_rate_model(DravV2Codec::B3, masters);
  const std::uint64_t l = model.fixed_serialized_bytes(), m = model.fixed_resident_bytes();
  const std::uint64_t h = model.bytes_per_plane(), tiles = model.total_tiles();
  ASSERT_EQ(tiles, 8u);
  ASSERT_EQ(h, 56u);
  const std::uint64_t need = l + tiles * h;
  // Rounds up to a multiple of 8: a need of 1001 becomes 1008, while 1008 stays as it is. The
  // resident side is not rounded.
  const std::uint64_t need8 = (need + 7) / 8 * 8;
  // Every refusal quotes this same full requirement, however far short the ceiling falls, even
  // when it does not cover the metadata.
  const std::string required =
      "PhysicalBytes { serialized: " + std::to_string(need8) + ", resident: " + std::to_string(m + tiles * h) + " }";
  auto run = [&](PhysicalBytes compact, PhysicalBytes near_lossless) {
    return Qwen36SelectedAllocationSpec::for_uniform_full_tiles(DravV2Codec::B3, digest_of(1), digest_of(2), masters,
                                                                compact, near_lossless);
  };
  const PhysicalBytes exact{need8, m + tiles * h};
  const PhysicalBytes roomy{1 << 20, 1 << 20};
  auto ceiling = [](PhysicalBytes p) {
    return "PhysicalBytes { serialized: " + std::to_string(p.serialized) + ", resident: " + std::to_string(p.resident) +
           " }";
  };
  struct Case {
    const char* what;
    PhysicalBytes compact, near_lossless;
    std::string expected;
  };
  // One byte under the rounded need is rounded down by a further 7, which lands below the
  // unrounded need, so it fails even when the metadata alone would leave slack.
  const PhysicalBytes short_serialized{need8 - 1, exact.resident};
  const PhysicalBytes short_resident{exact.serialized, exact.resident - 1};
  // In the last row both profiles are too small, yet only CompactV1 is named, because compact is
  // checked first. Its ceilings are still in order, {8, 8} under {16, 8}, so the failure is
  // feasibility and not the ceiling rule.
  const Case cases[] = {
      {"exactly one plane a tile", exact, exact, "<ok>"},
      {"roomy", exact, roomy, "<ok>"},
      {"serialized one short of the rounded need", short_serialized, roomy,
       "CompactV1 requires " + required + ", exceeding exact ceilings " + ceiling(short_serialized)},
      {"resident one short", short_resident, roomy,
       "CompactV1 requires " + required + ", exceeding exact ceilings " + ceiling(short_resident)},
      {"below the metadata", PhysicalBytes{l / 2, exact.resident}, roomy,
       "CompactV1 requires " + required + ", exceeding exact ceilings " + ceiling({l / 2, exact.resident})},
      {"the near-lossless profile too", PhysicalBytes{8, 8}, PhysicalBytes{16, 8},
       "CompactV1 requires " + required + ", exceeding exact ceilings " + ceiling({8, 8})},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(run(k.compact, k.near_lossless)), k.expected) << k.what;

  const auto spec = run(exact, roomy);
  ASSERT_TRUE(spec);
  // The caller passes ceilings only; the metadata cost comes from the model's fixed bytes and is
  // the same in both profiles, as create demands.
  EXPECT_EQ(spec->compact().metadata_cost, (PhysicalBytes{l, m}));
  EXPECT_EQ(spec->near_lossless().metadata_cost, (PhysicalBytes{l, m}));
  EXPECT_FALSE(spec->compact().byte_delta);
  EXPECT_EQ(spec->near_lossless().ceiling, roomy);
  // Ceilings out of order are the definition's own failure, seen before feasibility.
  EXPECT_EQ(error_text(run(roomy, exact)),
            "physical allocation campaign failed: Qwen3.6 workspace mismatches selected allocation profile ceilings");
}

// The serialized ceiling is rounded down to a multiple of 8 before planes are counted. A
// ceiling of the unrounded need + 7 rounds down to the rounded need and fits; ceilings in
// [need, rounded need) fail although the unrounded need would fit.
TEST(SelectedAllocationSpec, UniformFullTilesRoundsTheSerializedCeilingDown) {
  std::vector<DravV2MasterTensorSpec> masters;
  std::uint64_t need = 0;
  // Lengthens the tensor name until the unrounded need is not a multiple of 8, since an aligned
  // need could not tell rounding from no rounding. The 2 * 56 is one plane for each of the two
  // tiles in {2, 256}.
  for (std::string name = "a.weight"; name.size() < 20; name += "x") {
    masters.clear();
    masters.push_back(testing::make_master(name, {2, 256}, 0));
    need = uniform_rate_model(DravV2Codec::B3, masters)->fixed_serialized_bytes() + 2 * 56;
    if (need % 8 != 0) break;
  }
  // Stops the test if no name gave an unaligned need, rather than letting it pass without testing
  // the rounding.
  ASSERT_NE(need % 8, 0u);
  const auto model = *uniform_rate_model(DravV2Codec::B3, masters);
  const PhysicalBytes exact = *model.physical_bytes(model.total_tiles());
  ASSERT_EQ(exact.serialized, (need + 7) / 8 * 8);
  auto run = [&](std::uint64_t serialized) {
    const PhysicalBytes c{serialized, exact.resident};
    return Qwen36SelectedAllocationSpec::for_uniform_full_tiles(DravV2Codec::B3, digest_of(1), digest_of(2), masters,
                                                                c, c);
  };
  // With a need of 1001, a ceiling of 1008 passes. With 1006, a ceiling of 1013 rounds down to
  // 1008 and passes as well.
  EXPECT_EQ(error_text(run(need + 7)), "<ok>");
  EXPECT_EQ(error_text(run(exact.serialized)), "<ok>");
  // With a need of 1001 the ceiling rounds down to 1000 and is refused. The error keeps the
  // caller's own unrounded ceiling beside the rounded requirement.
  const auto refused = run(need);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Qwen36PhysicalAllocationError::ceiling_exceeded(DravV2Profile::CompactV1, exact,
                                                                            PhysicalBytes{need, exact.resident}));
}

TEST(SelectedAllocationSpec, UniformFullTilesChecksTheS34ConstraintBeforeTheRateModel) {
  // The second master is not whole tiles either: the rate model would refuse it, but the
  // constraint check comes first.
  std::vector<DravV2MasterTensorSpec> masters;
  masters.push_back(testing::make_master("a.weight", {2, 256}, 0, DravV2FitConstraint::S34));
  // Wrong in two ways for S34: its constraint is Dense, and its 300 coefficients are not a
  // multiple of 256.
  masters.push_back(testing::make_master("b.weight", {3, 100}, 1, DravV2FitConstraint::Dense));
  const PhysicalBytes big{1 << 20, 1 << 20};
  EXPECT_EQ(error_text(Qwen36SelectedAllocationSpec::for_uniform_full_tiles(DravV2Codec::S34, digest_of(1),
                                                                            digest_of(2), masters, big, big)),
            "physical allocation campaign failed: Qwen3.6 workspace mismatches selected allocation codec and fit "
            "constraint");
  // The same masters under B3 get past the constraint check, although the first one is marked S34,
  // and reach the rate model's whole-tile refusal.
  EXPECT_EQ(error_text(Qwen36SelectedAllocationSpec::for_uniform_full_tiles(DravV2Codec::B3, digest_of(1),
                                                                            digest_of(2), masters, big, big)),
            "physical allocation rate model failed: DRAV V2 tensor `b.weight` has 300 coefficients, not full "
            "256-coefficient allocation tiles");
  EXPECT_EQ(error_text(uniform_rate_model(DravV2Codec::D2, {})),
            "physical allocation rate model failed: DRAV V2 uniform rate model: " +
                DravV2PackageError::no_tensors().message());
  // Swaps the faulty master for one that is both S34 and whole tiles, showing that the codec is
  // accepted once each master matches it.
  masters.pop_back();
  masters.push_back(testing::make_master("b.weight", {3, 512}, 1, DravV2FitConstraint::S34));
  const auto s34 = Qwen36SelectedAllocationSpec::for_uniform_full_tiles(DravV2Codec::S34, digest_of(1), digest_of(2),
                                                                        masters, big, big);
  ASSERT_TRUE(s34) << s34.error().message();
  EXPECT_EQ(s34->codec(), DravV2Codec::S34);
}

// Each variant puts its own prefix before the text of the error it wraps, so the solver message
// nests three levels. Pairs have a fixed order: allocation before canonical for metadata, required
// before ceiling for an exceeded limit.
TEST(Qwen36PhysicalAllocationError, MessagesOfEveryVariant) {
  using PE = Qwen36PhysicalAllocationError;
  const PE campaign = Qwen36TensorWorkError::mismatch("selected Hessian curve spool coverage");
  EXPECT_EQ(campaign.message(),
            "physical allocation campaign failed: Qwen3.6 workspace mismatches selected Hessian curve spool coverage");
  EXPECT_EQ(PE::metadata_mismatch({1, 2}, {3, 4}).message(),
            "allocation metadata PhysicalBytes { serialized: 1, resident: 2 } differs from canonical package/runtime "
            "metadata PhysicalBytes { serialized: 3, resident: 4 }");
  EXPECT_EQ(PE::ceiling_exceeded(DravV2Profile::NearLosslessV1, {10, 20}, {5, 6}).message(),
            "NearLosslessV1 requires PhysicalBytes { serialized: 10, resident: 20 }, exceeding exact ceilings "
            "PhysicalBytes { serialized: 5, resident: 6 }");
  EXPECT_EQ(PE::solver(UniformProfileAllocError::from_physical(PhysicalAllocError::no_groups())).message(),
            "physical allocation solver failed: uniform allocation failed: DRAV V2 allocation requires at least one "
            "group");
  const PE& ref = campaign;
  EXPECT_EQ(fmt::format("{}", ref), campaign.message());
  // The accessor yields a pointer, so it is checked before the next line reads through it.
  ASSERT_NE(campaign.campaign(), nullptr);
  EXPECT_EQ(campaign.campaign()->text, "selected Hessian curve spool coverage");
}

}  // namespace
}  // namespace quarvel
