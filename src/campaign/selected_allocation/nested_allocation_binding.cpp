// Binding a nested selection: staging both maps from the pairs while every sealed master is
// read, the two map records, the receipt written last, and the checks of the seal between.
#include "campaign/selected_allocation/nested_allocation_binding.hpp"

#include "campaign/selected_allocation/allocation_identity.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

}  // namespace

// Pulls one pair from the source for each tile the masters yield, so pair n belongs to the n-th
// tile of the campaign in catalog order. The slots must stand in that order too, because slots[i]
// names the record read for masters[i]. The two maps are sealed only after each count has matched,
// so on an error the caller must treat both as unfinished.
Result<Qwen36NestedAllocationStaging, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::stage_nested_allocation(
    const Qwen36CompleteWorkspaceReceipt& completion, std::span<const Qwen36AdditiveMasterReceipt> slots,
    const Qwen36SelectedAllocationSpec& selection_spec, NestedPairSource& pairs, StagedPackedMap& compact,
    StagedPackedMap& near_lossless) const {
  const auto masters = spec().masters();
  if (slots.size() != masters.size()) return unexpected(E::mismatch("selected allocation parent tensor count"));
  std::uint64_t tiles = 0;
  for (const DravV2MasterTensorSpec& master : masters) {
    // The total comes from the specs, before a record is opened. The hashers are created with it
    // and the tiles really read are compared with it at the end.
    if (!checked_add_into(tiles, master.tile_count())) return unexpected(E::overflow("selected allocation tile count"));
  }
  NestedAllocationHashers hashers = NestedAllocationHashers::create(completion, selection_spec, masters.size(), tiles);

  std::uint64_t counted = 0;
  std::uint64_t in_master = 0;
  auto take_tile = [&](const SealedTileLosses& tile) -> Result<void, E> {
    const std::optional<NestedPair> pair = pairs.next();
    // A source that runs out stops the walk at this tile, before the hashers or either map have
    // taken anything for it.
    if (!pair) return unexpected(E::mismatch("selected allocation source is short"));
    // The hashers see the pair first, together with the tile's losses, so a pair they refuse is
    // added to neither map.
    QV_TRY(hashers.push(pair->compact, pair->near_lossless, tile));
    QV_TRY(compact.push_count(pair->compact));
    QV_TRY(near_lossless.push_count(pair->near_lossless));
    ++in_master;
    ++counted;
    return {};
  };
  QV_TRY(walk_sealed_master_losses(
      store(), masters, [&](std::size_t i) -> const TensorRecordReceipt& { return slots[i].record(); },
      [&](std::size_t i) -> Result<void, E> {
        const DravV2MasterTensorSpec& master = masters[i];
        // Only an S34 selection restricts the fit; for another codec the master's constraint is
        // not looked at here. The check runs before the master's first tile takes a pair.
        if (selection_spec.codec() == DravV2Codec::S34 && master.constraint() != DravV2FitConstraint::S34) {
          return unexpected(E::mismatch("selected allocation codec and fit constraint"));
        }
        hashers.begin_tensor(i, master);
        in_master = 0;
        return {};
      },
      take_tile,
      [&](std::size_t i, const DravV2MasterDecoded&) -> Result<void, E> {
        // The total alone would miss tiles shifted between tensors. With masters of 3 and 5 tiles,
        // records yielding 4 and 4 still add up to 8, but the first fails here.
        if (in_master != masters[i].tile_count()) return unexpected(E::mismatch("selected allocation tensor tile count"));
        return {};
      }));
  // One more call after the last tile tells a source of the right length from a longer one, so a
  // source must answer with nothing when asked past its end.
  if (pairs.next()) return unexpected(E::mismatch("selected allocation source is long"));
  if (counted != tiles) return unexpected(E::mismatch("selected allocation tile count"));
  // Each map holds one count per tile, so both are sealed with the same byte length.
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, packed_map_bytes(tiles));
  QV_TRY(compact.seal(length));
  QV_TRY(near_lossless.seal(length));
  // Runs after the long read, so the ids and digests are handed back only if the completion still
  // verifies.
  QV_TRY(verify_completion_receipt(completion));
  return hashers.finish();
}

// Consumes the pairs in a single pass, so a caller that retries after a failure needs a fresh
// source.
Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::bind_selected_allocation(
    const Qwen36SelectedAllocationSpec& selection_spec, NestedPairSource& pairs) {
  // Held until the function returns, so that the staging, the record writes, the receipt and the
  // closing checks all fall within one mutation.
  QV_ASSIGN_OR_RETURN(const MutationGuard guard, begin_mutation());
  QV_ASSIGN_OR_RETURN(const VerifiedCompletion sealed, require_complete_verified(FixedCampaignMode::computed()));
  const Qwen36CompleteWorkspaceReceipt& parent = sealed.receipt;
  QV_ASSIGN_OR_RETURN(const Qwen36SelectionStore selection, open_selection_store());
  // Comes before this call stages anything, so the maps and records made below cannot be among
  // what it reclaims.
  QV_TRY(reclaim_selection_orphans(selection.root, selection.store, SelectionParentBinding{parent, campaign_id()}));

  QV_ASSIGN_OR_RETURN(StagedPackedMap compact_map, StagedPackedMap::create(selection.store, "compact.map"));
  QV_ASSIGN_OR_RETURN(StagedPackedMap near_map, StagedPackedMap::create(selection.store, "near.map"));
  QV_ASSIGN_OR_RETURN(const Qwen36NestedAllocationStaging staged,
                      stage_nested_allocation(parent, sealed.manifest.receipts, selection_spec, pairs, compact_map,
                                              near_map));

  // The two records share the parent ids, the selection spec and the counts; only the profile and
  // the staged map differ.
  const auto record_of = [&](DravV2Profile profile, const StagedPackedMap& map) -> Result<TensorRecordReceipt, E> {
    QV_ASSIGN_OR_RETURN(const TensorRecordSpec declared,
                        allocation_map_record_spec_from_fields(
                            parent.completion_id.bytes(), parent.base_workspace_id.bytes(), parent.campaign_id.bytes(),
                            parent.master_set_id, parent.source_model_id, selection_spec, profile,
                            staged.tensor_count, staged.tile_count));
    return put_staged_allocation_map(selection.store, declared, map);
  };
  QV_ASSIGN_OR_RETURN(TensorRecordReceipt compact_record, record_of(DravV2Profile::CompactV1, compact_map));
  QV_ASSIGN_OR_RETURN(TensorRecordReceipt near_record, record_of(DravV2Profile::NearLosslessV1, near_map));

  // The seal must be the one every master was read under, before and after the receipt is
  // built and verified.
  const auto same_parent = [&]() -> Result<void, E> {
    QV_ASSIGN_OR_RETURN(const VerifiedCompletion again, require_complete_verified(FixedCampaignMode::disabled()));
    if (again.receipt != parent) return unexpected(E::mismatch("selected allocation terminal parent"));
    return {};
  };
  QV_TRY(same_parent());

  // The two records are moved into the receipt, so the checks that follow must reach them through
  // it and not through the local variables.
  QV_ASSIGN_OR_RETURN(
      Qwen36SelectedAllocationReceipt receipt,
      Qwen36SelectedAllocationReceipt::create(
          parent, selection_spec,
          {std::move(compact_record), staged.compact_map_id, staged.compact_planes, staged.compact_loss_digest},
          {std::move(near_record), staged.near_lossless_map_id, staged.near_lossless_planes,
           staged.near_lossless_loss_digest},
          staged.tensor_count, staged.tile_count, staged.pair_id));
  // These are the bytes persisted below, so the receipt must not change between here and that
  // write.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, receipt.canonical_bytes());
  QV_TRY(validate_receipt_binding(receipt, parent, campaign_id().bytes()));
  QV_TRY(validate_map_record_descriptors(receipt));
  // Works from the records in the store and the sealed masters, not from the staged maps, so what
  // is checked is what a later reader will find.
  QV_TRY(verify_map_records(*this, selection.store, spec().masters(), sealed.manifest.receipts, receipt, parent));
  QV_TRY(same_parent());

  // The only write that makes the selection live, and the last one.
  QV_TRY(E::persist_exact(selection.receipt_path(), bytes, kQwen36SelectionReceiptLabel));

  // An error from here on does not take the receipt back: the file has been written and nothing in
  // this function removes it.
  QV_TRY(verify_completion_receipt(parent));
  QV_TRY(validate_directories(selection.pins));
  QV_TRY(verify_selected_allocation_receipt(receipt, parent));
  return Qwen36AllocatedCampaignStore(std::move(receipt), *this, parent);
}

}  // namespace quarvel
