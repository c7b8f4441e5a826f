/*
 * Checks that a recorded choice of planes per tile stays tied to the sealed campaign it was made
 * from. The fixture seals two small masters; bind then feeds counts and losses through the
 * hashers, stores both count maps and builds the receipt. Tests alter the receipt, slots, seal or
 * record files and look at the error from verify_map_records, while others rebuild the hashed
 * bytes by hand or read a master directly. Tiles are numbered across the masters in campaign
 * order: 0 and 1 in the first, 2 to 7 in the second.
 */
#include "campaign/selected_allocation/allocation_identity.hpp"

#include <bit>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "sealed_campaign_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::digest_of;
using testing::error_text;

using Counts = std::vector<std::uint8_t>;

// A sealed campaign of two masters (2 and 6 tiles of pmax 3; the second admits at most two
// planes anywhere) and a selection store beside it.
class AllocationIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    sealed_.emplace(dir_.file("work"),
                    std::vector<testing::CampaignTensor>{{"model.layers.0.mlp.down_proj.weight", {2, 256}},
                                                         {"model.layers.0.mlp.up_proj.weight", {3, 512}}},
                    recipe(), [](std::uint64_t master, std::uint64_t t) {
                      testing::TileChoice c;
                      c.admitted = master == 0 ? (t == 0 ? 3 : 1) : static_cast<std::uint8_t>(1 + t % 2);
                      // Seeding from master and tile gives a tile the same losses in whatever
                      // order tiles are asked for. The factor 100 keeps the seeds of the two
                      // masters apart, since neither has that many tiles.
                      std::mt19937 rng(static_cast<std::uint32_t>(100 * master + t));
                      double curvature = 100.0 + static_cast<double>(rng() % 1000);
                      for (int p = 0; p < 3; ++p) {
                        c.losses.push_back({curvature, curvature * 0.5 + 1.0});
                        // The factor lies between 0.25 and 0.745, so both loss values fall with
                        // each added plane and two plane counts of one tile never share a loss.
                        curvature *= 0.25 + 0.5 * static_cast<double>(rng() % 100) / 100.0;
                      }
                      return c;
                    });
    selection_.emplace(*TensorWorkStore::open(dir_.file("selection")));
    // Copies, so that a test can change slots or the completion without touching the sealed
    // campaign.
    masters_.assign(sealed_->masters().begin(), sealed_->masters().end());
    slots_.assign(sealed_->slots().begin(), sealed_->slots().end());
    parent_ = sealed_->completion();
  }
  static testing::SyntheticRecipe recipe() {
    testing::SyntheticRecipe r;
    // Matches the three losses that the chooser pushes for a tile.
    r.pmax = 3;
    return r;
  }
  const Qwen36AdditiveCampaignStore& campaign() const { return sealed_->campaign(); }

  // The admitted prefix of every tile, in campaign order: {3, 1, 1, 2, 1, 2, 1, 2}.
  Counts admitted() const {
    Counts out;
    for (const auto& t : sealed_->tiles) out.push_back(t.admitted);
    return out;
  }
  const DravV2PrefixLoss& loss(std::size_t tile, std::uint8_t planes) const {
    // Entry 0 belongs to one plane, so planes must be from 1 to 3; a count of 0 would index before
    // the start.
    return sealed_->tiles[tile].losses[planes - 1];
  }

  TensorRecordReceipt put_map(DravV2Profile profile, const Counts& counts, std::uint64_t tiles) {
    // The declared tile count comes from the caller, separately from the counts, and has to agree
    // with their number.
    const auto declared = allocation_map_record_spec_from_fields(
        parent_.completion_id.bytes(), parent_.base_workspace_id.bytes(), parent_.campaign_id.bytes(),
        parent_.master_set_id, parent_.source_model_id, spec_, profile, masters_.size(), tiles);
    EXPECT_TRUE(declared) << declared.error().message();
    const StagedPackedMap map = testing::staged_counts(*selection_, counts);
    auto receipt = put_staged_allocation_map(*selection_, *declared, map);
    EXPECT_TRUE(receipt) << receipt.error().message();
    return std::move(*receipt);
  }

  // What the binding would record for these counts: both maps stored and every identity
  // computed through the hashers.
  Qwen36SelectedAllocationReceipt bind(const Counts& compact, const Counts& near_lossless) {
    // Both lists must cover all tiles of all masters, because t below runs on from one master to
    // the next and indexes them unchecked.
    const std::uint64_t tiles = compact.size();
    auto compact_id = ProfileIdentityHasher::create(DravV2Profile::CompactV1, parent_, spec_, masters_.size(), tiles);
    auto near_id = ProfileIdentityHasher::create(DravV2Profile::NearLosslessV1, parent_, spec_, masters_.size(), tiles);
    auto compact_loss = ProfileLossHasher::create(DravV2Profile::CompactV1, parent_, spec_, tiles);
    auto near_loss = ProfileLossHasher::create(DravV2Profile::NearLosslessV1, parent_, spec_, tiles);
    auto pair = NestedPairIdentityHasher::create(parent_, spec_, masters_.size(), tiles);
    std::uint64_t qc = 0, qn = 0;
    std::size_t t = 0;
    for (std::size_t i = 0; i < masters_.size(); ++i) {
      // The five hashers move in step: a tensor is opened in each one before its tiles are pushed,
      // and the tiles follow in campaign order.
      compact_id.begin_tensor(i, masters_[i]);
      near_id.begin_tensor(i, masters_[i]);
      compact_loss.begin_tensor(i, masters_[i]);
      near_loss.begin_tensor(i, masters_[i]);
      pair.begin_tensor(i, masters_[i]);
      for (std::uint64_t k = 0; k < masters_[i].tile_count(); ++k, ++t) {
        compact_id.push_count(compact[t]);
        near_id.push_count(near_lossless[t]);
        // Losses are looked up by the chosen count without regard to the admitted prefix, so bind
        // can also build a consistent receipt for a selection that verification must refuse.
        compact_loss.push_loss(loss(t, compact[t]));
        near_loss.push_loss(loss(t, near_lossless[t]));
        pair.push_pair(compact[t], near_lossless[t]);
        qc += compact[t];
        qn += near_lossless[t];
      }
    }
    // The two maps are stored while these arguments are built, and the profile identities, losses
    // and pair identity are finished only after the last tile has been pushed.
    return testing::receipt_for(
        parent_, spec_, {put_map(DravV2Profile::CompactV1, compact, tiles), compact_id.finish(), qc, compact_loss.finish()},
        {put_map(DravV2Profile::NearLosslessV1, near_lossless, tiles), near_id.finish(), qn, near_loss.finish()},
        masters_.size(), tiles, pair.finish());
  }

  Result<void, Qwen36TensorWorkError> verify(const Qwen36SelectedAllocationReceipt& receipt,
                                             const Qwen36CompleteWorkspaceReceipt& completion) {
    return verify_map_records(campaign(), *selection_, masters_, slots_, receipt, completion);
  }
  Result<void, Qwen36TensorWorkError> verify(const Qwen36SelectedAllocationReceipt& receipt) {
    return verify(receipt, parent_);
  }

  // Declared first and so destroyed last: the campaign and the selection store that live in this
  // directory are gone before it is.
  testing::TempDir dir_;
  std::optional<testing::SealedCampaign> sealed_;
  std::optional<TensorWorkStore> selection_;
  std::vector<DravV2MasterTensorSpec> masters_;
  std::vector<Qwen36AdditiveMasterReceipt> slots_;
  Qwen36CompleteWorkspaceReceipt parent_;
  Qwen36SelectedAllocationSpec spec_ = testing::sample_spec();
};

// A slot receipt of the same campaign and ordinal naming another identity or record.
Qwen36AdditiveMasterReceipt rebound(const Qwen36AdditiveMasterReceipt& slot, const Digest32& identity,
                                    const TensorRecordReceipt& record) {
  // Campaign and ordinal are kept, so the result differs from the slot only in what the caller
  // replaces.
  auto r = Qwen36AdditiveMasterReceipt::create(slot.campaign_id(), slot.ordinal(), identity, record);
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// At no tile above the admitted counts {3, 1, 1, 2, 1, 2, 1, 2}, so the two form a valid nested
// pair.
const Counts kCompact = {2, 1, 1, 1, 1, 2, 1, 1};

TEST_F(AllocationIdentity, VerifiesABoundSelection) {
  const auto receipt = bind(kCompact, admitted());
  EXPECT_EQ(error_text(verify(receipt)), "<ok>");
  // 2+1+1+1+1+2+1+1 = 10 planes for the compact profile, and 3+1+1+2+1+2+1+2 = 13 for the admitted
  // prefixes.
  EXPECT_EQ(receipt.compact.selected_planes, 10u);
  EXPECT_EQ(receipt.near_lossless.selected_planes, 13u);
  // The staged copies are gone afterwards: only the maps staged to write the records remain
  // until their values go, and they went.
  EXPECT_TRUE(testing::files_under(selection_->temporary()).empty());
}

// Starts from a receipt that verifies and damages one thing per case. The expected text names the
// check that must refuse it, so the table also pins which check speaks first.
TEST_F(AllocationIdentity, VerificationRefusesEachFault) {
  const auto good = bind(kCompact, admitted());
  const std::string mismatch = "Qwen3.6 workspace mismatches ";
  struct Case {
    const char* what;
    std::function<void(Qwen36SelectedAllocationReceipt&, std::vector<Qwen36AdditiveMasterReceipt>&)> damage;
    std::string expected;
  };
  Counts too_many = admitted();
  too_many[1] = 2;  // tile 1 admits one plane
  Counts crossed = admitted();
  Counts crossed_compact = kCompact;
  // Tile 3 admits two planes, so both counts stay within the prefix and only the order between the
  // profiles is broken.
  crossed_compact[3] = 2;
  crossed[3] = 1;
  // These receipts are bound in full, with maps and identities that agree with each other, so only
  // the rule on prefixes can refuse them. The compact map stored for the good receipt is put a
  // second time here, which has to succeed.
  const auto over_admitted = bind(kCompact, too_many);
  const auto compact_above = bind(crossed_compact, crossed);
  Counts other = kCompact;
  // Tile 7 admits two planes, so this selection is valid in itself; it only disagrees with the
  // identities recorded for kCompact.
  other[7] = 2;
  const auto other_counts = bind(other, admitted());
  const Case cases[] = {
      {"one tile more", [](auto& r, auto&) { r.tile_count += 1; }, mismatch + "selected allocation governed coverage"},
      {"one tensor more", [](auto& r, auto&) { r.tensor_count += 1; }, mismatch + "selected allocation governed coverage"},
      {"a slot missing", [](auto&, auto& s) { s.pop_back(); }, mismatch + "selected allocation governed coverage"},
      {"a count above the admitted prefix", [&](auto& r, auto&) { r = over_admitted; },
       mismatch + "selected nested admissible prefixes"},
      {"compact above near-lossless", [&](auto& r, auto&) { r = compact_above; },
       mismatch + "selected nested admissible prefixes"},
      {"another map with the same descriptor", [&](auto& r, auto&) { r.compact.record = other_counts.compact.record; },
       mismatch + "selected allocation semantic receipt"},
      {"a plane total", [](auto& r, auto&) { r.near_lossless.selected_planes += 1; },
       mismatch + "selected allocation semantic receipt"},
      {"the pair identity", [](auto& r, auto&) { r.pair_id[0] ^= 1; }, mismatch + "selected allocation semantic receipt"},
      {"a loss digest", [](auto& r, auto&) { r.compact.loss_digest[5] ^= 1; },
       mismatch + "selected allocation semantic receipt"},
      {"another master identity", [&](auto&, auto& s) { s[1] = rebound(s[1], s[0].master_identity(), s[1].record()); },
       mismatch + "selected allocation parent tensor master"},
      {"another master record", [&](auto&, auto& s) { s[1] = rebound(s[1], s[1].master_identity(), s[0].record()); },
       mismatch + "selected nested admissible prefixes"},
  };
  for (const Case& k : cases) {
    // Fresh copies for each case keep one case's damage out of the next.
    auto receipt = good;
    auto slots = slots_;
    k.damage(receipt, slots);
    const auto r = verify_map_records(campaign(), *selection_, masters_, slots, receipt, parent_);
    // Only the start of the message is compared, so text after the expected part does not matter.
    EXPECT_EQ(error_text(r).substr(0, k.expected.size()), k.expected) << k.what << ": " << error_text(r);
  }
}

TEST_F(AllocationIdentity, TheCodecMustSuitEveryMaster) {
  // Set before bind, because the hashers and map records take in the definition. The receipt then
  // agrees with itself and only the codec is left to be refused.
  spec_ = testing::sample_spec(DravV2Codec::S34);
  const auto receipt = bind(kCompact, admitted());
  EXPECT_EQ(error_text(verify(receipt)),
            "Qwen3.6 workspace mismatches selected allocation codec and fit constraint");
}

TEST_F(AllocationIdentity, TheCompletionMustStillDescribeTheSeal) {
  const auto receipt = bind(kCompact, admitted());
  // A completion receipt the seal on disk does not yield, though every identity the maps
  // bind to is the same.
  auto resealed = parent_;
  // One byte more in the recorded size is enough, though none of the hashed identities changes.
  resealed.completion_bytes += 1;
  EXPECT_EQ(error_text(verify(receipt, resealed)), "Qwen3.6 workspace mismatches scale-only parent completion");
  // A seal that is gone.
  std::filesystem::remove(campaign().completion_path());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error_text(verify(receipt)).rfind("Qwen3.6 tensor work ", 0), 0u) << error_text(verify(receipt));
}

TEST_F(AllocationIdentity, SealedMastersAreReadTileByTile) {
  Counts seen;
  const auto decoded = read_sealed_master(campaign().store(), masters_[1], slots_[1].record(),
                                          [&](const DravV2MasterTile& tile) -> Result<void, Qwen36TensorWorkError> {
                                            // The second master's tiles begin at campaign index 2.
                                            // The tile is pushed after this check, so seen.size()
                                            // is still the current tile's index within the master.
                                            EXPECT_EQ(tile.prefix_losses, sealed_->tiles[2 + seen.size()].losses);
                                            seen.push_back(tile.admissible_prefix);
                                            return {};
                                          });
  ASSERT_TRUE(decoded) << decoded.error().message();
  const Counts all = admitted();
  // The first two admitted counts belong to the other master and are skipped.
  EXPECT_EQ(seen, Counts(all.begin() + 2, all.end()));
  EXPECT_EQ(decoded->tiles, 6u);
  EXPECT_EQ(decoded->identity, slots_[1].master_identity());
  // The tile's own failure ends the read as it is.
  int calls = 0;
  const auto stopped = read_sealed_master(campaign().store(), masters_[1], slots_[1].record(),
                                          [&](const DravV2MasterTile&) -> Result<void, Qwen36TensorWorkError> {
                                            // Fails on the third of six tiles; the call count
                                            // below shows that no further tile is delivered.
                                            if (++calls == 3) return unexpected(Qwen36TensorWorkError::mismatch("x"));
                                            return {};
                                          });
  EXPECT_EQ(error_text(stopped), "Qwen3.6 workspace mismatches x");
  EXPECT_EQ(calls, 3);
}

void flip_last_payload_byte(const std::string& path) {
  Bytes bytes = testing::read_file(path);
  // Steps over the final 32 bytes and flips one bit in the byte before them, leaving the end of
  // the file as it was. The file must hold at least 33 bytes.
  bytes[bytes.size() - 33] ^= 0x40;
  testing::write_file(path, bytes);
}

TEST_F(AllocationIdentity, ADamagedMapRecordFailsItsVerifiedRead) {
  const auto receipt = bind(kCompact, admitted());
  // The damage comes after bind, so the receipt still names the record by its undamaged content.
  flip_last_payload_byte(selection_->record_path(receipt.near_lossless.record.content_id));
  EXPECT_EQ(error_text(verify(receipt)).rfind("Qwen3.6 tensor store failed: ", 0), 0u) << error_text(verify(receipt));
}

TEST_F(AllocationIdentity, ADamagedMasterRecordFailsItsVerifiedRead) {
  const auto receipt = bind(kCompact, admitted());
  // The footer's payload digest: every tile decodes, the record's own check refuses it.
  const std::string path = campaign().store().record_path(slots_[1].record().content_id);
  Bytes bytes = testing::read_file(path);
  // Changes a single bit in the last byte and leaves the rest of the record alone.
  bytes.back() ^= 1;
  std::filesystem::remove(path);
  testing::write_file(path, bytes);
  EXPECT_EQ(error_text(verify(receipt)).rfind("Qwen3.6 tensor store failed: ", 0), 0u) << error_text(verify(receipt));
}

// The feeds, written out byte by byte beside the hashers: the map identity of one master
// with two tiles, its loss digest and the pair identity.
TEST_F(AllocationIdentity, HashersFeedTheirFieldsInOrder) {
  const DravV2MasterTensorSpec& m = masters_[0];
  // Numbers enter the feeds as 64-bit little-endian words, while plane counts and the profile
  // marker are single bytes.
  auto le = [](Bytes& out, std::uint64_t v) { append_le<std::uint64_t>(out, v); };
  auto cat = [](Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  const Bytes name(m.name().begin(), m.name().end());

  // The leading byte is 1 for CompactV1, and the loss feed below starts with 2 for NearLosslessV1.
  // The identities that follow tie the map to one completion, campaign, master set and definition.
  Bytes map_feed{1};
  cat(map_feed, parent_.completion_id.bytes());
  cat(map_feed, parent_.campaign_id.bytes());
  cat(map_feed, parent_.master_set_id);
  cat(map_feed, spec_.spec_id().bytes());
  // One tensor and two tiles in all, as passed to create, then ordinal 0 opens the first tensor.
  // The name's length goes before its bytes, so the end of the name is never in doubt.
  le(map_feed, 1);
  le(map_feed, 2);
  le(map_feed, 0);
  le(map_feed, name.size());
  cat(map_feed, name);
  le(map_feed, 2);
  le(map_feed, 2);
  le(map_feed, 256);
  le(map_feed, 2);
  // The two plane counts, in the order they are pushed below.
  map_feed.push_back(3);
  map_feed.push_back(1);
  auto map_id = ProfileIdentityHasher::create(DravV2Profile::CompactV1, parent_, spec_, 1, 2);
  map_id.begin_tensor(0, m);
  map_id.push_count(3);
  map_id.push_count(1);
  EXPECT_EQ(map_id.finish(), domain_hash(contexts::kQwen36SelectedAllocationMap, map_feed));

  // Shorter than the map feed: the campaign identity, the tensor count and the shape are absent,
  // and the header's only number is the tile count.
  Bytes loss_feed{2};
  cat(loss_feed, parent_.completion_id.bytes());
  cat(loss_feed, parent_.master_set_id);
  cat(loss_feed, spec_.spec_id().bytes());
  le(loss_feed, 2);
  le(loss_feed, 0);
  le(loss_feed, name.size());
  cat(loss_feed, name);
  const DravV2PrefixLoss negative_zero{-0.0, 1.5};
  // A loss enters as its exact bits, first value before second, so -0 and 0 give different digests
  // although they compare equal.
  le(loss_feed, std::bit_cast<std::uint64_t>(-0.0));
  le(loss_feed, std::bit_cast<std::uint64_t>(1.5));
  auto loss_digest = ProfileLossHasher::create(DravV2Profile::NearLosslessV1, parent_, spec_, 2);
  loss_digest.begin_tensor(0, m);
  // Two tiles are declared but only one loss is pushed, and the feed above likewise holds only
  // one.
  loss_digest.push_loss(negative_zero);
  EXPECT_EQ(loss_digest.finish(), domain_hash(contexts::kQwen36SelectedPrefixLoss, loss_feed));
  auto positive = ProfileLossHasher::create(DravV2Profile::NearLosslessV1, parent_, spec_, 2);
  positive.begin_tensor(0, m);
  positive.push_loss({0.0, 1.5});
  EXPECT_NE(positive.finish(), loss_digest.finish());

  // The pair identity covers both profiles at once and therefore has no profile byte in front.
  Bytes pair_feed;
  cat(pair_feed, parent_.completion_id.bytes());
  cat(pair_feed, parent_.master_set_id);
  cat(pair_feed, spec_.spec_id().bytes());
  le(pair_feed, 1);
  le(pair_feed, 2);
  le(pair_feed, 0);
  le(pair_feed, name.size());
  cat(pair_feed, name);
  le(pair_feed, 2);
  // Tile by tile, compact before near-lossless: (1, 3) and then (1, 1).
  pair_feed.insert(pair_feed.end(), {1, 3, 1, 1});
  auto pair = NestedPairIdentityHasher::create(parent_, spec_, 1, 2);
  pair.begin_tensor(0, m);
  pair.push_pair(1, 3);
  pair.push_pair(1, 1);
  EXPECT_EQ(pair.finish(), domain_hash(contexts::kQwen36NestedAllocationPair, pair_feed));
}

TEST_F(AllocationIdentity, IdentitiesFollowCountsOrderNamesAndShapes) {
  auto map_id = [&](const std::vector<DravV2MasterTensorSpec>& masters, const Counts& counts) {
    auto h = ProfileIdentityHasher::create(DravV2Profile::CompactV1, parent_, spec_, masters.size(), counts.size());
    // Counts are consumed in one run across the masters, so the masters' tile counts must add up
    // to the length of the list.
    std::size_t t = 0;
    for (std::size_t i = 0; i < masters.size(); ++i) {
      h.begin_tensor(i, masters[i]);
      for (std::uint64_t k = 0; k < masters[i].tile_count(); ++k) h.push_count(counts[t++]);
    }
    return h.finish();
  };
  const Digest32 base = map_id(masters_, kCompact);
  Counts one_more = kCompact;
  one_more[4] = 2;
  EXPECT_NE(map_id(masters_, one_more), base);
  // The counts keep their order and still cover eight tiles; only the order of the masters
  // changes.
  const std::vector<DravV2MasterTensorSpec> swapped = {masters_[1], masters_[0]};
  EXPECT_NE(map_id(swapped, kCompact), base);
  const std::vector<DravV2MasterTensorSpec> renamed = {testing::make_master("a.weighs", {2, 256}, 0), masters_[1]};
  EXPECT_NE(map_id(renamed, kCompact), base);
  const std::vector<DravV2MasterTensorSpec> reshaped = {testing::make_master("a.weight", {256, 2}, 0), masters_[1]};
  EXPECT_NE(map_id(reshaped, kCompact), base);
  // Hashing the unchanged input again must give the same identity, so the differences above come
  // from the changed inputs.
  EXPECT_EQ(map_id(masters_, kCompact), base);

  // The receipt's own header gives the same start as the parent's.
  const auto receipt = bind(kCompact, admitted());
  // Needs only the receipt and not the parent completion; fed the same tensors and counts, it must
  // arrive at the recorded map identity.
  auto from_receipt = ProfileIdentityHasher::from_receipt(DravV2Profile::CompactV1, receipt);
  std::size_t t = 0;
  for (std::size_t i = 0; i < masters_.size(); ++i) {
    from_receipt.begin_tensor(i, masters_[i]);
    for (std::uint64_t k = 0; k < masters_[i].tile_count(); ++k) from_receipt.push_count(kCompact[t++]);
  }
  EXPECT_EQ(from_receipt.finish(), receipt.compact.map_id);
  // One plane more in one tile changes the loss digest.
  Counts near_one_less = admitted();
  // Tile 0 goes from three planes to two, which still reaches the compact count of 2 there, so the
  // pair stays nested while the loss taken for that tile changes.
  near_one_less[0] = 2;
  EXPECT_NE(bind(kCompact, near_one_less).near_lossless.loss_digest, receipt.near_lossless.loss_digest);
}

}  // namespace
}  // namespace quarvel
