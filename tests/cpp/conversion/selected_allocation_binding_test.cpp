// Binding a nested selection into a sealed campaign's selection store, reopening and
// re-verifying it, and reclaiming what no receipt names.
#include "campaign/selected_allocation/nested_allocation_binding.hpp"

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/allocation_identity.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/package_admission/package_admission_receipt.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "format/contexts.hpp"
#include "sealed_campaign_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::digest_of;
using testing::error_text;
using Counts = std::vector<std::uint8_t>;

// Feeds pairs from two vectors, one per call, and returns nullopt once the compact counts run out.
// The second vector must be at least as long as the first. The position never goes back, so each
// binding or staging call needs a new object.
class VectorPairs final : public NestedPairSource {
 public:
  VectorPairs(Counts compact, Counts near_lossless) : c_(std::move(compact)), n_(std::move(near_lossless)) {}
  std::optional<NestedPair> next() override {
    if (at_ >= c_.size()) return std::nullopt;
    const NestedPair p{c_[at_], n_[at_]};
    ++at_;
    return p;
  }

 private:
  Counts c_, n_;
  std::size_t at_ = 0;
};

// Counts regular files at any depth, since records lie in prefix directories. A missing directory
// counts as zero, which lets a test ask before anything has been stored.
std::size_t records_in(const std::string& objects) {
  std::size_t n = 0;
  if (!fs::exists(objects)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(objects)) n += e.is_regular_file();
  return n;
}

// Two masters (2 and 6 tiles, pmax 3) admitting {3, 1 | 1, 2, 1, 2, 1, 2}.
class SelectionBinding : public ::testing::Test {
 protected:
  // The tests start from a campaign sealed with dense-fitted masters; the S34 test calls seal
  // again to replace it.
  void SetUp() override { seal(DravV2FitConstraint::Dense); }
  // Drops the old campaign first and gives each fit constraint its own directory, so the second
  // campaign does not meet the files of the first. pmax is 3 to match the chooser, which supplies
  // three losses per tile and admits up to three planes.
  void seal(DravV2FitConstraint constraint) {
    sealed_.reset();
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    recipe.constraint = constraint;
    sealed_.emplace(dir_.file(constraint == DravV2FitConstraint::S34 ? "s34" : "work"), testing::two_master_tensors(),
                    recipe, testing::two_master_chooser());
  }
  Qwen36AdditiveCampaignStore& campaign() { return sealed_->campaign(); }
  std::string selection_dir() { return campaign().campaign_dir() + "/selected-allocation"; }
  std::string receipt_path() { return selection_dir() + "/selected-allocation.qv36a"; }
  // Opens the selection store anew on each call, and opening sweeps its temporary directory. Avoid
  // calling this while a test still has staged maps in use.
  std::string record_file(const ContentId& id) { return campaign().open_selection_store()->store.record_path(id); }
  // The admitted prefixes in campaign order: 3, 1, 1, 2, 1, 2, 1, 2. They are also the largest
  // near-lossless counts a binding accepts, and add up to 13 planes.
  Counts admitted() const {
    Counts out;
    for (const auto& t : sealed_->tiles) out.push_back(t.admitted);
    return out;
  }
  // Builds a fresh pair source for each call, because a source can be read only once.
  Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> bind(const Counts& c, const Counts& n,
                                                                   const Qwen36SelectedAllocationSpec& spec) {
    VectorPairs pairs(c, n);
    return campaign().bind_selected_allocation(spec, pairs);
  }
  Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> bind(const Counts& c, const Counts& n) {
    return bind(c, n, spec_);
  }

  testing::TempDir dir_;
  std::optional<testing::SealedCampaign> sealed_;
  Qwen36SelectedAllocationSpec spec_ = testing::sample_spec();
};

// One compact count per tile, 10 planes in all. Each is at least 1 and no greater than the tile's
// admitted prefix, so it nests inside admitted() used as the near-lossless counts.
const Counts kCompact = {2, 1, 1, 1, 1, 2, 1, 1};

TEST_F(SelectionBinding, BindsOnceThenReopensAndVerifies) {
  const auto bound = bind(kCompact, admitted());
  ASSERT_TRUE(bound) << bound.error().message();
  const Qwen36SelectedAllocationReceipt& receipt = bound->receipt();
  EXPECT_EQ(bound->completion(), sealed_->completion());
  // Compares addresses: the bound store refers to the open campaign itself and not to a copy.
  EXPECT_EQ(&bound->campaign(), &campaign());
  // 2+1+1+1+1+2+1+1 = 10 compact planes, and 3+1+1+2+1+2+1+2 = 13 near-lossless planes.
  EXPECT_EQ(receipt.compact.selected_planes, 10u);
  EXPECT_EQ(receipt.near_lossless.selected_planes, 13u);
  EXPECT_EQ(receipt.tensor_count, 2u);
  EXPECT_EQ(receipt.tile_count, 8u);
  EXPECT_EQ(receipt.completion_id, sealed_->completion().completion_id.bytes());

  // The receipt file is the receipt; the two map records and nothing else are stored, and
  // no staged file is left.
  const auto on_disk = read_selection_receipt(receipt_path());
  ASSERT_TRUE(on_disk) << on_disk.error().message();
  EXPECT_EQ(*on_disk, receipt);
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 2u);
  EXPECT_TRUE(fs::is_empty(selection_dir() + "/.tmp"));
  // The map payloads are the plain packing of the counts (b3sum over the record's last
  // payload bytes is the sealed digest the cursor checks; here the bytes themselves).
  const Bytes record = testing::read_file(record_file(receipt.compact.record.content_id));
  const Bytes packed = testing::pack_reference(kCompact);
  // The record ends with a 32-byte footer, so the payload is whatever lies just before it. Eight
  // counts pack into two bytes, which makes this the first two of the last 34 bytes.
  EXPECT_EQ(Bytes(record.end() - 32 - packed.size(), record.end() - 32), packed);

  EXPECT_EQ(error_text(campaign().verify_selected_allocation_receipt(receipt, sealed_->completion())), "<ok>");
  const auto reopened = campaign().reopen_selected_allocation();
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->receipt(), receipt);
  EXPECT_EQ(reopened->completion(), sealed_->completion());

  // A second binding of other pairs cannot replace the receipt.
  Counts other = kCompact;
  // Tile 7 admits two planes, so this selection is valid in itself. It is refused only because a
  // receipt with different contents is already in place.
  other[7] = 2;
  EXPECT_EQ(error_text(bind(other, admitted())), "existing Qwen3.6 selected allocation manifest changed or is corrupt");
  EXPECT_EQ(*read_selection_receipt(receipt_path()), receipt);
  // The same pairs again: the same bytes, accepted.
  const auto again = bind(kCompact, admitted());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->receipt(), receipt);
  // Still two records: the repeated maps have the same content IDs as the first ones, and nothing
  // from the refused binding is left by now.
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 2u);
}

// Checks refusals for what they leave behind as much as for their text: no receipt, no record, no
// staged file and no mutation still marked as running.
TEST_F(SelectionBinding, RefusesPairsTheTilesDoNotAdmitBeforeWritingAnything) {
  const std::string prefixes = "Qwen3.6 workspace mismatches selected nested admissible prefixes";
  Counts too_long = kCompact, too_long_n = admitted();
  too_long.push_back(1);
  too_long_n.push_back(1);
  // Held in a variable because admitted() returns a new vector on each call, and begin and end
  // must come from the same one.
  const Counts all = admitted();
  Counts too_short(kCompact.begin(), kCompact.end() - 1), too_short_n(all.begin(), all.end() - 1);
  struct Case {
    const char* what;
    Counts c, n;
    std::string expected;
  };
  // Each pair case breaks one link of 1 <= compact <= near-lossless <= admitted. (2, 1) on tile 0
  // is not nested, (1, 3) on tile 3 exceeds its prefix of 2, and (0, 1) selects no compact plane.
  // The last two cases give nine and seven pairs for eight tiles.
  const Case cases[] = {
      {"(2, 1)", {2, 1, 1, 1, 1, 2, 1, 1}, {1, 1, 1, 2, 1, 2, 1, 2}, prefixes},
      {"(1, 3) where two are admitted", kCompact, {3, 1, 1, 3, 1, 2, 1, 2}, prefixes},
      {"(0, 1)", {0, 1, 1, 1, 1, 2, 1, 1}, admitted(), prefixes},
      {"one pair too many", too_long, too_long_n, "Qwen3.6 workspace mismatches selected allocation source is long"},
      {"one pair too few", too_short, too_short_n, "Qwen3.6 workspace mismatches selected allocation source is short"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_text(bind(k.c, k.n)), k.expected) << k.what;
    EXPECT_FALSE(fs::exists(receipt_path())) << k.what;
    EXPECT_EQ(records_in(selection_dir() + "/objects"), 0u) << k.what;
    EXPECT_TRUE(fs::is_empty(selection_dir() + "/.tmp")) << k.what;
    EXPECT_FALSE(campaign().mutating()) << k.what;
  }
  // (2, 2) on a tile admitting two is fine.
  Counts c = kCompact, n = admitted();
  // Tile 3 becomes (2, 2) with a prefix of 2, so equality is allowed at both links. Success here
  // also shows that the five refusals left the campaign usable.
  c[3] = 2;
  EXPECT_EQ(error_text(bind(c, n)), "<ok>");
}

// Staging on its own: the slot receipts must cover the catalog, and both maps come out
// sealed at the packed length of the campaign's tiles with the pairs in order.
TEST_F(SelectionBinding, StagingCoversTheCatalogAndSealsBothMaps) {
  const auto selection = campaign().open_selection_store();
  ASSERT_TRUE(selection) << selection.error().message();
  // Both maps are staged in the temporary directory of this one open store. Opening the selection
  // store again before they are finished would sweep them away.
  auto compact = *StagedPackedMap::create(selection->store, "compact.map");
  auto near = *StagedPackedMap::create(selection->store, "near.map");
  // Only the first of the two slot receipts is passed. The same staged maps then go into the good
  // call and come out with exactly the right bytes, so this refusal must come before any count is
  // written to them.
  VectorPairs short_slots(kCompact, admitted());
  EXPECT_EQ(error_text(campaign().stage_nested_allocation(sealed_->completion(), sealed_->slots().first(1), spec_,
                                                          short_slots, compact, near)),
            "Qwen3.6 workspace mismatches selected allocation parent tensor count");
  VectorPairs pairs(kCompact, admitted());
  const auto staged =
      campaign().stage_nested_allocation(sealed_->completion(), sealed_->slots(), spec_, pairs, compact, near);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->tensor_count, 2u);
  EXPECT_EQ(staged->tile_count, 8u);
  EXPECT_EQ(staged->compact_planes, 10u);
  EXPECT_EQ(staged->near_lossless_planes, 13u);
  // Eight tiles at four counts to the byte give a length of 2.
  EXPECT_EQ(compact.sealed_length(), 2u);
  EXPECT_EQ(testing::read_file(compact.path()), testing::pack_reference(kCompact));
  EXPECT_EQ(testing::read_file(near.path()), testing::pack_reference(admitted()));
  // The same pairs over another completion receipt are refused once the seal is re-checked.
  auto compact2 = *StagedPackedMap::create(selection->store, "compact.map");
  auto near2 = *StagedPackedMap::create(selection->store, "near.map");
  VectorPairs again(kCompact, admitted());
  // Changes one field of the completion receipt and leaves slots, pairs and spec valid, so only
  // the comparison with the campaign's actual seal can fail. New maps and a new source are used
  // because the first ones are spent.
  auto moved_on = sealed_->completion();
  moved_on.completion_bytes += 1;
  EXPECT_EQ(error_text(campaign().stage_nested_allocation(moved_on, sealed_->slots(), spec_, again, compact2, near2)),
            "Qwen3.6 workspace mismatches scale-only parent completion");
}

TEST_F(SelectionBinding, TheS34CodecNeedsMastersFittedForIt) {
  // The masters sealed in SetUp were fitted under the dense constraint, so asking for the S34
  // codec is refused even though the pairs are valid.
  EXPECT_EQ(error_text(bind(kCompact, admitted(), testing::sample_spec(DravV2Codec::S34))),
            "Qwen3.6 workspace mismatches selected allocation codec and fit constraint");
  seal(DravV2FitConstraint::S34);
  EXPECT_EQ(error_text(bind(kCompact, admitted(), testing::sample_spec(DravV2Codec::S34))), "<ok>");
}

TEST_F(SelectionBinding, ASecondMutationOnTheStoreIsRefused) {
  // The guard stays alive to the end of the test, so the binding finds a mutation already under
  // way.
  auto guard = campaign().begin_mutation();
  ASSERT_TRUE(guard);
  EXPECT_EQ(error_text(bind(kCompact, admitted())), "Qwen3.6 additive campaign is already locked or mutating");
  // The refused binding must not clear a mark that it did not set; the guard still owns it.
  EXPECT_TRUE(campaign().mutating());
}

TEST_F(SelectionBinding, ReopeningFindsEveryBrokenPart) {
  const auto bound = bind(kCompact, admitted());
  ASSERT_TRUE(bound) << bound.error().message();
  // Copied so that every case below starts from the same intact receipt.
  const Qwen36SelectedAllocationReceipt good = bound->receipt();
  const Bytes good_bytes = *good.canonical_bytes();
  // Another map record of the same declaration: stage other counts the way the binding does.
  const auto selection = campaign().open_selection_store();
  ASSERT_TRUE(selection) << selection.error().message();
  const auto& p = sealed_->completion();
  Counts other = kCompact;
  // Allowed, since tile 7 admits two planes. The map adds up to 11 planes where the bound one has
  // 10.
  other[7] = 2;
  // Uses the parent identities, profile, two tensors and eight tiles of the real binding. Records
  // made from it differ from the bound one in their counts alone, so reopening has to look inside
  // the map to tell them apart.
  const auto declared = *allocation_map_record_spec_from_fields(
      p.completion_id.bytes(), p.base_workspace_id.bytes(), p.campaign_id.bytes(), p.master_set_id, p.source_model_id,
      spec_, DravV2Profile::CompactV1, 2, 8);
  const TensorRecordReceipt other_record =
      *put_staged_allocation_map(selection->store, declared, testing::staged_counts(selection->store, other));
  Counts over = kCompact;
  over[1] = 2;  // tile 1 admits one plane
  const TensorRecordReceipt over_record =
      *put_staged_allocation_map(selection->store, declared, testing::staged_counts(selection->store, over));

  // Damages a copy of the good receipt and encodes it again. The file therefore remains a
  // well-formed receipt, and reopening has to find the contradiction with the campaign or the
  // maps.
  const auto rewrite = [&](auto damage) {
    Qwen36SelectedAllocationReceipt r = good;
    damage(r);
    fs::remove(receipt_path());
    testing::write_file(receipt_path(), *r.canonical_bytes());
  };
  struct Case {
    const char* what;
    std::function<void(Qwen36SelectedAllocationReceipt&)> damage;
    std::string expected;
  };
  // The first two cases point at intact, stored records that hold the wrong counts. The last two
  // alter the receipt itself: a completion ID the campaign does not have, and nine tiles where the
  // map record declares eight.
  const Case cases[] = {
      {"another map of the same declaration", [&](auto& r) { r.compact.record = other_record; },
       "Qwen3.6 workspace mismatches selected allocation semantic receipt"},
      {"a count above the admitted prefix", [&](auto& r) { r.compact.record = over_record; },
       "Qwen3.6 workspace mismatches selected nested admissible prefixes"},
      {"an older seal", [](auto& r) { r.completion_id[0] ^= 1; },
       "Qwen3.6 workspace mismatches selected allocation parent binding"},
      {"one tile more", [](auto& r) { r.tile_count += 1; },
       "Qwen3.6 workspace mismatches selected allocation map descriptor"},
  };
  for (const Case& k : cases) {
    rewrite(k.damage);
    EXPECT_EQ(error_text(campaign().reopen_selected_allocation()), k.expected) << k.what;
  }
  fs::remove(receipt_path());
  // Restores the original bytes and reopens once, so that the next failure can only come from the
  // damaged map.
  testing::write_file(receipt_path(), good_bytes);
  ASSERT_TRUE(campaign().reopen_selected_allocation());

  // A damaged map record fails both reopening and verification in the record's own checks.
  const std::string near_path = selection->store.record_path(good.near_lossless.record.content_id);
  Bytes near = testing::read_file(near_path);
  // Index size - 33 is the last payload byte, just ahead of the 32-byte footer. The header still
  // parses, and the contents no longer match their digest.
  near[near.size() - 33] ^= 0x40;
  fs::remove(near_path);
  testing::write_file(near_path, near);
  // rfind with position 0 tests for a leading match. Only the prefix is pinned, which marks the
  // error as one passed up from the record store.
  EXPECT_EQ(error_text(campaign().reopen_selected_allocation()).rfind("Qwen3.6 tensor store failed: ", 0), 0u);
  EXPECT_EQ(error_text(campaign().verify_selected_allocation_receipt(good, p)).rfind("Qwen3.6 tensor store failed: ", 0),
            0u);
}

TEST_F(SelectionBinding, VerificationComparesTheSealBeforeReadingTheReceipt) {
  const auto bound = bind(kCompact, admitted());
  ASSERT_TRUE(bound) << bound.error().message();
  auto moved_on = sealed_->completion();
  moved_on.completion_bytes += 1;
  // With the receipt file gone, an attempt to read it would give a different error. Getting the
  // completion mismatch proves that the seal is compared first.
  fs::remove(receipt_path());
  EXPECT_EQ(error_text(campaign().verify_selected_allocation_receipt(bound->receipt(), moved_on)),
            "Qwen3.6 workspace mismatches selected allocation parent completion");
  testing::write_file(receipt_path(), *bound->receipt().canonical_bytes());
  auto other = bound->receipt();
  // The seal is right this time and the file is back, so verification reaches the comparison
  // between the given receipt and the one on disk.
  other.pair_id[0] ^= 1;
  EXPECT_EQ(error_text(campaign().verify_selected_allocation_receipt(other, sealed_->completion())),
            "Qwen3.6 workspace mismatches selected allocation receipt");
}

TEST_F(SelectionBinding, OpeningTheStoreSweepsItsTemporariesAndPinsItsDirectories) {
  ASSERT_TRUE(campaign().open_selection_store());
  // A leftover in the temporary directory, as an interrupted write could leave it. The first open
  // above has already created the directory.
  testing::write_file(selection_dir() + "/.tmp/record.tmp.1.2.3", Bytes{1, 2, 3});
  const auto opened = campaign().open_selection_store();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(fs::is_empty(selection_dir() + "/.tmp"));
  // The pins have a fixed order: the selection directory, its objects directory, then its
  // temporary directory.
  ASSERT_EQ(opened->pins.size(), 3u);
  EXPECT_EQ(opened->pins[0].path(), selection_dir());
  EXPECT_EQ(opened->pins[1].path(), opened->store.objects());
  EXPECT_EQ(opened->pins[2].path(), opened->store.temporary());
  // Moves the pinned tree aside and builds empty directories under the same names. Every path
  // still resolves, so validation has to recognise that these are not the directories it pinned.
  fs::rename(selection_dir(), selection_dir() + ".old");
  fs::create_directories(selection_dir() + "/objects");
  fs::create_directories(selection_dir() + "/.tmp");
  EXPECT_EQ(error_text(validate_directories(opened->pins)), "invalid Qwen3.6 replaced additive campaign directory");
}

// --- reclamation ------------------------------------------------------------------------

class SelectionReclamation : public SelectionBinding {
 protected:
  // A record of no selection, put straight into the selection store.
  TensorRecordReceipt stray(std::uint32_t seed) {
    const auto selection = campaign().open_selection_store();
    EXPECT_TRUE(selection) << selection.error().message();
    // The seed sets both the length and the contents, so different seeds give different records,
    // while repeating a seed stores the same one again.
    return testing::put(selection->store, testing::record_spec(64 + seed), testing::pattern(64 + seed, seed)).value();
  }
  // Opens the store and runs the orphan removal by itself, without a binding. When the flag is
  // set, the current seal and campaign ID are passed along, and a selection receipt has to match
  // them.
  Result<void, Qwen36TensorWorkError> reclaim(bool bound_to_seal = true) {
    const auto selection = campaign().open_selection_store();
    if (!selection) return unexpected(selection.error());
    std::optional<SelectionParentBinding> parent;
    if (bound_to_seal) parent = SelectionParentBinding{sealed_->completion(), campaign().campaign_id()};
    return reclaim_selection_orphans(selection->root, selection->store, parent);
  }
  // Fills in just the two record receipts and leaves the other fields at their defaults. They are
  // what makes the named records count as live.
  void write_admission(const TensorRecordReceipt& compact, const TensorRecordReceipt& near_lossless) {
    Qwen36PackageAdmissionReceipt a;
    a.compact.record = compact;
    a.near_lossless.record = near_lossless;
    testing::write_file(selection_dir() + "/package-admission.qv36p", *a.canonical_bytes());
  }
};

TEST_F(SelectionReclamation, WithoutAnyReceiptEveryRecordGoes) {
  stray(1);
  stray(2);
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 2u);
  EXPECT_EQ(error_text(reclaim()), "<ok>");
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 0u);
}

TEST_F(SelectionReclamation, AnAdmissionWithoutItsSelectionStopsIt) {
  const auto a = stray(1);
  const auto b = stray(2);
  write_admission(a, b);
  // The admission names both records but there is no selection receipt beside it. Reclaiming stops
  // on that state, and does not treat the records as orphans.
  EXPECT_EQ(error_text(reclaim()), "existing Qwen3.6 selected allocation manifest changed or is corrupt");
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 2u);
  // Binding reclaims first, so it stops there too.
  EXPECT_EQ(error_text(bind(kCompact, admitted())), "existing Qwen3.6 selected allocation manifest changed or is corrupt");
}

TEST_F(SelectionReclamation, KeepsWhatTheReceiptsNameAndChecksItFirst) {
  const auto bound = bind(kCompact, admitted());
  ASSERT_TRUE(bound) << bound.error().message();
  const auto p1 = stray(1);
  const auto p2 = stray(2);
  stray(3);
  // Two bound maps and three strays.
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 5u);
  write_admission(p1, p2);
  EXPECT_EQ(error_text(reclaim()), "<ok>");
  // The admission keeps p1 and p2 alive, so only the stray with seed 3 is removed: 5 - 1 = 4.
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 4u);
  // Without the admission its records are orphans too.
  fs::remove(selection_dir() + "/package-admission.qv36p");
  // Puts back the record that was just removed. With the admission gone, it and the two records
  // the admission named are all orphans, which leaves only the two bound maps.
  stray(3);
  EXPECT_EQ(error_text(reclaim()), "<ok>");
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 2u);

  // An admission that is not a regular file.
  fs::create_directory(selection_dir() + "/package-admission.qv36p");
  // Gives the following failures something to delete: the count stays at 3, two maps and this
  // stray, for as long as reclaiming stops early.
  stray(4);
  EXPECT_EQ(error_text(reclaim()), "invalid Qwen3.6 selected package admission");
  fs::remove(selection_dir() + "/package-admission.qv36p");

  // A receipt bound to another seal is refused before any record is opened; without a
  // parent to bind to the same receipt is only read.
  Qwen36SelectedAllocationReceipt older = bound->receipt();
  // A well-formed receipt that names a different completion. Its maps are still on disk, but it
  // does not belong to the current seal, so it cannot decide which records are live.
  older.completion_id[0] ^= 1;
  fs::remove(receipt_path());
  testing::write_file(receipt_path(), *older.canonical_bytes());
  EXPECT_EQ(error_text(reclaim()), "Qwen3.6 workspace mismatches selected allocation parent binding");
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 3u);
  fs::remove(receipt_path());
  testing::write_file(receipt_path(), *bound->receipt().canonical_bytes());

  // A damaged live record: Store, nothing removed.
  const std::string map_path = record_file(bound->receipt().compact.record.content_id);
  Bytes map = testing::read_file(map_path);
  // Flips a bit in the last payload byte of a map that the receipt names. Live records are
  // verified before any orphan is deleted, so the stray survives as well.
  map[map.size() - 33] ^= 1;
  fs::remove(map_path);
  testing::write_file(map_path, map);
  EXPECT_EQ(error_text(reclaim()).rfind("Qwen3.6 tensor store failed: ", 0), 0u) << error_text(reclaim());
  EXPECT_EQ(records_in(selection_dir() + "/objects"), 3u);
}

}  // namespace
}  // namespace quarvel
