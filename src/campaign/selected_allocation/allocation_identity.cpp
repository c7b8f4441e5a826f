/*
 * Turns one walk over a campaign's masters and tiles into five BLAKE3 digests and two plane
 * totals, and repeats that walk from stored records to check a receipt. Each hasher takes its
 * header when it is built, then a master's fields, then that master's tiles, so the order of calls
 * is part of the digest. NestedAllocationHashers keeps the five in step. verify_map_records feeds
 * it from two map cursors while the sealed masters are decoded, and compares the results only
 * after both maps are read to their end.
 */
#include "campaign/selected_allocation/allocation_identity.hpp"

#include <bit>

#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// Eight bytes for any value, low byte first on every host, so that adjacent integers cannot run
// together: 258 goes in as 02 01 00 00 00 00 00 00.
void put_u64(Blake3Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  store_le<std::uint64_t>(b, v);
  h.update(b, sizeof b);
}

void put_byte(Blake3Hasher& h, std::uint8_t v) { h.update(&v, 1); }

// The length goes before the name so that the end of the name is fixed whatever bytes follow it.
// All three begin_tensor methods start here, so a change to these fields changes all five digests.
void put_name(Blake3Hasher& h, std::uint64_t index, const DravV2MasterTensorSpec& master) {
  put_u64(h, index);
  put_u64(h, master.name().size());
  h.update(master.name());
}

}  // namespace

// Both factories end in this constructor, which gives the binding and the verification the same
// field order. The digests have a fixed size and need no length. The counts go in ahead of any
// tile, so a caller must know them before the walk starts.
ProfileIdentityHasher::ProfileIdentityHasher(DravV2Profile profile, const Digest32& completion_id,
                                             const Digest32& campaign_id, const Digest32& master_set_id,
                                             const Digest32& spec_id, std::uint64_t tensor_count,
                                             std::uint64_t tile_count)
    : hasher_(Blake3Hasher::derive_key(contexts::kQwen36SelectedAllocationMap)) {
  // Keeps the two profiles apart: even if both chose the same count for every tile, their map
  // identities would differ.
  put_byte(hasher_, allocation_profile_code(profile));
  hasher_.update(completion_id).update(campaign_id).update(master_set_id).update(spec_id);
  put_u64(hasher_, tensor_count);
  put_u64(hasher_, tile_count);
}

ProfileIdentityHasher ProfileIdentityHasher::create(DravV2Profile profile, const Qwen36CompleteWorkspaceReceipt& completion,
                                                    const Qwen36SelectedAllocationSpec& spec,
                                                    std::uint64_t tensor_count, std::uint64_t tile_count) {
  return ProfileIdentityHasher(profile, completion.completion_id.bytes(), completion.campaign_id.bytes(),
                               completion.master_set_id, spec.spec_id().bytes(), tensor_count, tile_count);
}

// Hashes what the receipt says of its own parent, so a recomputed map identity shows whether the
// receipt's header fields and its stored map identity belong together.
ProfileIdentityHasher ProfileIdentityHasher::from_receipt(DravV2Profile profile,
                                                          const Qwen36SelectedAllocationReceipt& receipt) {
  return ProfileIdentityHasher(profile, receipt.completion_id, receipt.campaign_id, receipt.master_set_id,
                               receipt.spec.spec_id().bytes(), receipt.tensor_count, receipt.tile_count);
}

// The rank tells the dimensions from the tile count after them: shape [2, 3] with 4 tiles goes in
// as 2, 2, 3, 4. The tile count in turn fixes how many one-byte counts belong to this master.
void ProfileIdentityHasher::begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master) {
  put_name(hasher_, index, master);
  put_u64(hasher_, master.shape().size());
  for (const std::uint64_t d : master.shape()) put_u64(hasher_, d);
  put_u64(hasher_, master.tile_count());
}

// The binding and the verification both start their loss digests here, so they agree on the header
// by construction. Reordering a field would make receipts already stored fail verification.
ProfileLossHasher ProfileLossHasher::create(DravV2Profile profile, const Qwen36CompleteWorkspaceReceipt& completion,
                                            const Qwen36SelectedAllocationSpec& spec, std::uint64_t tile_count) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kQwen36SelectedPrefixLoss);
  put_byte(h, allocation_profile_code(profile));
  h.update(completion.completion_id.bytes()).update(completion.master_set_id).update(spec.spec_id().bytes());
  put_u64(h, tile_count);
  return ProfileLossHasher(std::move(h));
}

void ProfileLossHasher::begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master) {
  put_name(hasher_, index, master);
}

// Sixteen bytes per tile with no separator. Hashing bits rather than comparing numbers also lets a
// NaN match itself when its bits are the same.
void ProfileLossHasher::push_loss(const DravV2PrefixLoss& loss) {
  // The values' own bits, sign included: the digest tells -0.0 from +0.0.
  put_u64(hasher_, std::bit_cast<std::uint64_t>(loss.curvature_loss));
  put_u64(hasher_, std::bit_cast<std::uint64_t>(loss.plain_loss));
}

// Takes no profile code, because this one digest covers both profiles.
NestedPairIdentityHasher NestedPairIdentityHasher::create(const Qwen36CompleteWorkspaceReceipt& completion,
                                                          const Qwen36SelectedAllocationSpec& spec,
                                                          std::uint64_t tensor_count, std::uint64_t tile_count) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kQwen36NestedAllocationPair);
  h.update(completion.completion_id.bytes()).update(completion.master_set_id).update(spec.spec_id().bytes());
  put_u64(h, tensor_count);
  put_u64(h, tile_count);
  return NestedPairIdentityHasher(std::move(h));
}

void NestedPairIdentityHasher::begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master) {
  put_name(hasher_, index, master);
  put_u64(hasher_, master.tile_count());
}

// The two counts of a tile sit side by side, compact first, so the digest fixes which choices were
// made together: the pair (1, 3) goes in as 01 03.
void NestedPairIdentityHasher::push_pair(std::uint8_t compact, std::uint8_t near_lossless) {
  const std::uint8_t pair[2] = {compact, near_lossless};
  hasher_.update(pair, sizeof pair);
}

// The two map hashers share a type, as do the two loss hashers and the two counts, so the compiler
// will not notice swapped arguments. Keep compact before near-lossless and tensors before tiles.
NestedAllocationHashers NestedAllocationHashers::create(const Qwen36CompleteWorkspaceReceipt& completion,
                                                        const Qwen36SelectedAllocationSpec& spec,
                                                        std::uint64_t tensor_count, std::uint64_t tile_count) {
  return NestedAllocationHashers(
      ProfileIdentityHasher::create(DravV2Profile::CompactV1, completion, spec, tensor_count, tile_count),
      ProfileIdentityHasher::create(DravV2Profile::NearLosslessV1, completion, spec, tensor_count, tile_count),
      ProfileLossHasher::create(DravV2Profile::CompactV1, completion, spec, tile_count),
      ProfileLossHasher::create(DravV2Profile::NearLosslessV1, completion, spec, tile_count),
      NestedPairIdentityHasher::create(completion, spec, tensor_count, tile_count), tensor_count, tile_count);
}

// The loss and pair hashers take their parent identities from `completion`, not from the receipt.
// A receipt bound to another completion therefore yields different loss and pair digests here,
// even when its own header is consistent.
NestedAllocationHashers NestedAllocationHashers::for_receipt(const Qwen36SelectedAllocationReceipt& receipt,
                                                             const Qwen36CompleteWorkspaceReceipt& completion) {
  const std::uint64_t tensors = receipt.tensor_count;
  const std::uint64_t tiles = receipt.tile_count;
  return NestedAllocationHashers(
      ProfileIdentityHasher::from_receipt(DravV2Profile::CompactV1, receipt),
      ProfileIdentityHasher::from_receipt(DravV2Profile::NearLosslessV1, receipt),
      ProfileLossHasher::create(DravV2Profile::CompactV1, completion, receipt.spec, tiles),
      ProfileLossHasher::create(DravV2Profile::NearLosslessV1, completion, receipt.spec, tiles),
      NestedPairIdentityHasher::create(completion, receipt.spec, tensors, tiles), tensors, tiles);
}

// Call once per master, before its first push, so that all five digests see the same index at the
// same point.
void NestedAllocationHashers::begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master) {
  compact_id_.begin_tensor(index, master);
  near_id_.begin_tensor(index, master);
  compact_loss_.begin_tensor(index, master);
  near_loss_.begin_tensor(index, master);
  pair_.begin_tensor(index, master);
}

Result<void, Qwen36TensorWorkError> NestedAllocationHashers::push(std::uint8_t c, std::uint8_t n,
                                                                  const SealedTileLosses& tile) {
  return push_losses(c, n, tile.admissible_prefix, tile.prefix_losses());
}

// The pair is checked before any hasher is touched, so a refused tile leaves the digests as they
// were. An overflow is found only after the tile has been hashed, so the object must be dropped
// after an error.
Result<void, Qwen36TensorWorkError> NestedAllocationHashers::push_losses(std::uint8_t c, std::uint8_t n,
                                                                         std::uint8_t admitted,
                                                                         std::span<const DravV2PrefixLoss> losses) {
  // With 2 admitted planes, (1, 2) and (2, 2) pass, while (2, 1), (0, 1) and (1, 3) fail. The same
  // test keeps both loss indices below in range.
  if (!(1 <= c && c <= n && n <= admitted) || losses.size() < admitted) {
    return unexpected(E::mismatch("selected nested admissible prefixes"));
  }
  compact_id_.push_count(c);
  near_id_.push_count(n);
  // Entry k - 1 holds the losses of keeping k planes, so a count of 3 reads index 2.
  compact_loss_.push_loss(losses[c - 1]);
  near_loss_.push_loss(losses[n - 1]);
  pair_.push_pair(c, n);
  if (!checked_add_into(compact_planes_, c)) return unexpected(E::overflow("selected CompactV1 plane count"));
  if (!checked_add_into(near_planes_, n)) return unexpected(E::overflow("selected NearLosslessV1 plane count"));
  return {};
}

// The two counts are the ones given at construction, not a tally of what was pushed; a caller has
// to check coverage itself.
Qwen36NestedAllocationStaging NestedAllocationHashers::finish() const {
  return {
      .compact_map_id = compact_id_.finish(),
      .near_lossless_map_id = near_id_.finish(),
      .compact_loss_digest = compact_loss_.finish(),
      .near_lossless_loss_digest = near_loss_.finish(),
      .pair_id = pair_.finish(),
      .tensor_count = tensor_count_,
      .tile_count = tile_count_,
      .compact_planes = compact_planes_,
      .near_lossless_planes = near_planes_,
  };
}

// masters[i] and slots[i] are paired by position and must describe the same tensor. The count
// checks come first, so a receipt of the wrong size fails before any map or master is read.
Result<void, Qwen36TensorWorkError> verify_map_records(const Qwen36AdditiveCampaignStore& campaign,
                                                       const TensorWorkStore& selection_store,
                                                       std::span<const DravV2MasterTensorSpec> masters,
                                                       std::span<const Qwen36AdditiveMasterReceipt> slots,
                                                       const Qwen36SelectedAllocationReceipt& receipt,
                                                       const Qwen36CompleteWorkspaceReceipt& completion) {
  const std::uint64_t tensors = masters.size();
  std::uint64_t tiles = 0;
  for (const DravV2MasterTensorSpec& master : masters) {
    if (!checked_add_into(tiles, master.tile_count())) return unexpected(E::overflow("selected allocation tile count"));
  }
  // Keeps slots[i] in range for every master below, and ties the counts that for_receipt hashes to
  // those of the catalog.
  if (slots.size() != tensors || receipt.tensor_count != tensors || receipt.tile_count != tiles) {
    return unexpected(E::mismatch("selected allocation governed coverage"));
  }

  // The cursors refer back to these staged maps, which must stay in place until both cursors are
  // finished.
  QV_ASSIGN_OR_RETURN(StagedPackedMap compact_map,
                      stage_verified_map(selection_store, receipt.compact.record, "compact.verify"));
  QV_ASSIGN_OR_RETURN(StagedPackedMap near_map,
                      stage_verified_map(selection_store, receipt.near_lossless.record, "near.verify"));
  // A map whose length does not fit the catalog's tile total is refused here, before the walk
  // begins.
  QV_ASSIGN_OR_RETURN(PackedMapCursor compact_cursor, compact_map.cursor(tiles));
  QV_ASSIGN_OR_RETURN(PackedMapCursor near_cursor, near_map.cursor(tiles));

  const Qwen36SelectedAllocationSpec& spec = receipt.spec;
  NestedAllocationHashers hashers = NestedAllocationHashers::for_receipt(receipt, completion);

  // One tile of the master being read: its pair from both maps, checked and fed.
  auto take_tile = [&](const SealedTileLosses& tile) -> Result<void, E> {
    QV_ASSIGN_OR_RETURN(const auto c, compact_cursor.next_count());
    // An empty result means the cursor has already given its full number of tiles, so the walk has
    // produced more tiles than the catalog adds up to.
    if (!c) return unexpected(E::mismatch("selected CompactV1 map is short"));
    QV_ASSIGN_OR_RETURN(const auto n, near_cursor.next_count());
    if (!n) return unexpected(E::mismatch("selected NearLosslessV1 map is short"));
    return hashers.push(*c, *n, tile);
  };

  QV_TRY(walk_sealed_master_losses(
      campaign.store(), masters, [&](std::size_t i) -> const TensorRecordReceipt& { return slots[i].record(); },
      [&](std::size_t i) -> Result<void, E> {
        const DravV2MasterTensorSpec& master = masters[i];
        // An S34 selection accepts only masters fitted under the S34 constraint; other codecs pass
        // with any constraint.
        if (spec.codec() == DravV2Codec::S34 && master.constraint() != DravV2FitConstraint::S34) {
          return unexpected(E::mismatch("selected allocation codec and fit constraint"));
        }
        hashers.begin_tensor(i, master);
        return {};
      },
      take_tile,
      [&](std::size_t i, const DravV2MasterDecoded& decoded) -> Result<void, E> {
        // Compares what was decoded with the catalog and the slot's receipt. This master's tiles
        // are already hashed by now, but an error ends the verification and the digests are
        // discarded.
        if (decoded.tiles != masters[i].tile_count() || decoded.identity != slots[i].master_identity()) {
          return unexpected(E::mismatch("selected allocation parent tensor master"));
        }
        return {};
      }));

  // Each cursor must now be at its end. A count still left means the walk gave fewer tiles than
  // the maps cover.
  QV_ASSIGN_OR_RETURN(const auto compact_more, compact_cursor.next_count());
  if (compact_more) return unexpected(E::mismatch("selected allocation map coverage"));
  QV_ASSIGN_OR_RETURN(const auto near_more, near_cursor.next_count());
  if (near_more) return unexpected(E::mismatch("selected allocation map coverage"));
  // Checks padding and the staged file's digest, which is possible only once every count has been
  // taken.
  QV_TRY(compact_cursor.finish());
  QV_TRY(near_cursor.finish());

  const Qwen36NestedAllocationStaging got = hashers.finish();
  // The tensor and tile counts are missing from this comparison because `got` merely repeats the
  // receipt's, which were matched against the catalog at the start.
  if (got.compact_map_id != receipt.compact.map_id || got.near_lossless_map_id != receipt.near_lossless.map_id ||
      got.compact_loss_digest != receipt.compact.loss_digest ||
      got.near_lossless_loss_digest != receipt.near_lossless.loss_digest || got.pair_id != receipt.pair_id ||
      got.compact_planes != receipt.compact.selected_planes ||
      got.near_lossless_planes != receipt.near_lossless.selected_planes) {
    return unexpected(E::mismatch("selected allocation semantic receipt"));
  }
  // Asked last, so that the answer dates from after the masters were read.
  return campaign.verify_completion_receipt(completion);
}

}  // namespace quarvel
