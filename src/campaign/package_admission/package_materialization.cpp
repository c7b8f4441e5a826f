/*
 * Builds the two profile packages from the sealed masters of a selected campaign, admits them, and
 * on later runs reopens what was admitted. The receipt file decides which path is taken: if it is
 * present the pair is reopened, if it is absent the pair is materialised. Materialising reads
 * every master once and feeds each tile's leading planes to both packages, with the two staged
 * allocation maps saying how many planes each one gets. The staged files are then validated as a
 * pair, published as records and named in a receipt that is written last. Both paths end in the
 * same verification and pinning, so a fresh admission and a reopened one meet the same checks.
 */
#include "campaign/package_admission/package_materialization.hpp"

#include <optional>
#include <string>
#include <utility>

#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/package_admission/package_pair.hpp"
#include "campaign/package_admission/package_record.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "platform/alloc.hpp"
#include "platform/fs.hpp"

namespace quarvel {
namespace {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;
using enum DravV2Profile;

E stream_failure(DravV2Profile profile, DravV2PackageStreamError e) { return E::stream(profile, std::move(e)); }
// Failures in planning share the Stream kind with failures in writing, so a caller sees one kind
// for both and tells them apart by the cause.
E plan_failure(DravV2Profile profile, DravV2PackageError e) {
  return E::stream(profile, DravV2PackageStreamError::from_package(std::move(e)));
}

// What one master's visit carries besides the decoder (which the sealed-master reader
// owns): both maps' counts of its tiles, both writers of its tensor, and the tiles seen.
struct MaterializationVisitor {
  const ProfileCountsAhead& maps;
  DravV2PackageTensorWriter& compact;
  DravV2PackageTensorWriter& near_lossless;
  // Also the index of the next tile in `maps`, counted from zero for each master.
  std::uint64_t tiles = 0;
  // A writer's failure is not the workspace's; it waits here while the read is stopped.
  std::optional<E> stream_error;

  // Called once per decoded tile, in tile order. The planes are views for the length of the call,
  // and both writers take a prefix of the same span, so the compact package's planes are always
  // the first of the near-lossless ones.
  Result<void, W> on_tile(const DravV2MasterTileView& tile) {
    QV_ASSIGN_OR_RETURN(const ProfileCountsAhead::Pair k,
                        maps.at(tiles, "CompactV1 materialization map is short",
                                "NearLosslessV1 materialization map is short"));
    const auto views = tile.plane_views();
    const auto planes = std::span<const DravV2PlaneSpan>(views).first(tile.planes);
    // The counts must nest: compact, then near-lossless, then the tile's admissible prefix. With 5
    // planes and an admissible prefix of 4, counts 2 and 3 pass and send planes 0-1 and 0-2;
    // counts 2 and 5 fail. The last test keeps both `first` calls within the span.
    if (k.compact > k.near_lossless || k.near_lossless > tile.admissible_prefix || k.near_lossless > planes.size()) {
      return unexpected(W::mismatch("materialized selected plane prefix"));
    }
    if (auto pushed = compact.push_planes(planes.first(k.compact)); !pushed) {
      return stop(stream_failure(CompactV1, std::move(pushed).error()));
    }
    if (auto pushed = near_lossless.push_planes(planes.first(k.near_lossless)); !pushed) {
      return stop(stream_failure(NearLosslessV1, std::move(pushed).error()));
    }
    // Counted only after both writers took the tile, so the total compared with the master's tile
    // count stands for tiles written to both packages.
    ++tiles;
    return {};
  }

  // The reader's callback can only return a workspace error, so the real one is parked and a
  // placeholder returned to end the read. materialize_master_tiles puts the parked error back in
  // its place.
  Result<void, W> stop(E e) {
    stream_error.emplace(std::move(e));
    return unexpected(W::invalid("package materialization stream"));
  }
};

// The package pair as staged files, everything between the check of the seal and its last
// re-check: the staged maps, cursors and writers go when this returns, the two packages stay
// with the caller.
struct StagedPair {
  StagedPackage compact;
  StagedPackage near_lossless;
};

// Plans both packages from the staged maps, creates their files, then streams the masters through
// both at once. `slots` must hold one receipt per master in campaign order, since masters, slots
// and tensor writers are all addressed by the same index; the caller checks the length.
Result<StagedPair, E> stage_package_pair(const Qwen36AllocatedCampaignStore& selection,
                                         const Qwen36SelectionStore& selection_store,
                                         std::span<const Qwen36AdditiveMasterReceipt> slots) {
  const Qwen36SelectedAllocationReceipt& receipt = selection.receipt();
  const Qwen36AdditiveCampaignStore& campaign = selection.campaign();
  const std::span<const DravV2MasterTensorSpec> masters = campaign.spec().masters();
  const DravV2Codec codec = receipt.spec.codec();
  const TensorWorkStore& store = selection_store.store;

  QV_ASSIGN_OR_RETURN(std::vector<DravV2StreamTensorSpec> specs, package_tensor_specs(masters));
  QV_ASSIGN_OR_RETURN(const StagedPackedMap compact_map,
                      stage_verified_map(store, receipt.compact.record, kCompactMaterializeMapPrefix));
  QV_ASSIGN_OR_RETURN(const StagedPackedMap near_map,
                      stage_verified_map(store, receipt.near_lossless.record, kNearMaterializeMapPrefix));

  std::vector<DravV2StreamTensorSpec> compact_specs;
  // The first plan consumes a copy of the specs and the second takes the original, so both
  // packages list the same tensors in the same order.
  QV_TRY_MAP(try_reserve_exact(compact_specs, specs.size()), W::from_alloc);
  compact_specs.assign(specs.begin(), specs.end());
  QV_ASSIGN_OR_RETURN(DravV2PackageStreamPlan compact_plan,
                      streamed_profile_plan(codec, std::move(compact_specs), compact_map, receipt.tile_count, CompactV1));
  QV_ASSIGN_OR_RETURN(DravV2PackageStreamPlan near_plan,
                      streamed_profile_plan(codec, std::move(specs), near_map, receipt.tile_count, NearLosslessV1));
  // Only the serialized length is known before the file exists; admission checks both
  // ceilings of each profile again against what was published.
  if (compact_plan.ledger().total_bytes > receipt.spec.compact().ceiling.serialized ||
      near_plan.ledger().total_bytes > receipt.spec.near_lossless().ceiling.serialized) {
    return unexpected(E::mismatch("materialized package serialized ceiling"));
  }

  QV_ASSIGN_OR_RETURN(StagedPackage compact,
                      StagedPackage::empty(store.temporary(), kCompactMaterializedPackagePrefix, CompactV1));
  QV_ASSIGN_OR_RETURN(StagedPackage near_lossless,
                      StagedPackage::empty(store.temporary(), kNearMaterializedPackagePrefix, NearLosslessV1));
  // The writers get clones, so the staged packages keep their own descriptors for the sync.
  QV_ASSIGN_OR_RETURN(File compact_clone, compact.clone_file());
  QV_ASSIGN_OR_RETURN(File near_clone, near_lossless.clone_file());
  // The plan is moved into its writer here, which is why the ceiling check had to read its ledger
  // earlier.
  auto compact_writer = DravV2PackageStreamWriter::create(FileWriter(compact_clone.release()), std::move(compact_plan));
  if (!compact_writer) return unexpected(stream_failure(CompactV1, std::move(compact_writer).error()));
  auto near_writer = DravV2PackageStreamWriter::create(FileWriter(near_clone.release()), std::move(near_plan));
  if (!near_writer) return unexpected(stream_failure(NearLosslessV1, std::move(near_writer).error()));

  // Planning read each map to its end with a cursor of its own. Writing needs the same counts
  // again, so it starts two new cursors at the first tile.
  QV_ASSIGN_OR_RETURN(PackedMapCursor compact_cursor, compact_map.cursor(receipt.tile_count));
  QV_ASSIGN_OR_RETURN(PackedMapCursor near_cursor, near_map.cursor(receipt.tile_count));
  // Each master's tensor is written apart on the pool; the package writers take the tensors
  // back in campaign order, as if every tile had been pushed to them in turn.
  std::vector<std::optional<std::pair<DravV2PackageTensorWriter, DravV2PackageTensorWriter>>> written;
  // Sized in full before the walk: tasks on the pool each fill their own element, and growing the
  // vector meanwhile would move elements under them.
  QV_TRY_MAP(try_allocate([&] { written.resize(masters.size()); }), W::from_alloc);
  // Runs on the pool, so it touches nothing of `written` but element `i`. The element is filled
  // only after the whole master has been decoded and checked; a failed tensor leaves it empty.
  const auto write_tensor = [&](std::size_t i, const ProfileCountsAhead& maps) -> Result<void, E> {
    DravV2PackageTensorWriter compact_tensor = compact_writer->tensor_writer(i);
    DravV2PackageTensorWriter near_tensor = near_writer->tensor_writer(i);
    QV_TRY(materialize_master_tiles(campaign.store(), masters[i], slots[i], maps, compact_tensor, near_tensor));
    written[i].emplace(std::move(compact_tensor), std::move(near_tensor));
    return {};
  };
  // A tensor writer that has every tile of its tensor is always the next one taken here.
  const auto take_tensor = [&](std::size_t i) -> Result<void, E> {
    // Needs write_tensor to have succeeded for this index, as the optional is dereferenced without
    // a test.
    if (auto taken = compact_writer->accept(written[i]->first); !taken) {
      return unexpected(stream_failure(CompactV1, std::move(taken).error()));
    }
    if (auto taken = near_writer->accept(written[i]->second); !taken) {
      return unexpected(stream_failure(NearLosslessV1, std::move(taken).error()));
    }
    // Frees the tensor's writers as soon as both packages have taken them, so finished tensors do
    // not pile up until the end of the walk.
    written[i].reset();
    return {};
  };
  QV_TRY(walk_catalog_tensors<E>(masters, compact_cursor, near_cursor, write_tensor, take_tensor));

  // The masters must use up both maps exactly. If they hold 7 tiles in all, the eighth read has to
  // report the end; a further count would mean a map describes tiles that no master has.
  QV_ASSIGN_OR_RETURN(const std::optional<std::uint8_t> compact_more, compact_cursor.next_count());
  if (compact_more) return unexpected(E::mismatch("materialized package map coverage"));
  QV_ASSIGN_OR_RETURN(const std::optional<std::uint8_t> near_more, near_cursor.next_count());
  if (near_more) return unexpected(E::mismatch("materialized package map coverage"));
  QV_TRY(compact_cursor.finish());
  QV_TRY(near_cursor.finish());

  // Finishing proves every planned tile arrived and the file has the planned length; the
  // clones close here, the staged packages' own descriptors make the files durable.
  auto compact_done = std::move(*compact_writer).finish();
  if (!compact_done) return unexpected(stream_failure(CompactV1, std::move(compact_done).error()));
  auto near_done = std::move(*near_writer).finish();
  if (!near_done) return unexpected(stream_failure(NearLosslessV1, std::move(near_done).error()));
  const std::uint64_t compact_length = compact_done->first.total_bytes;
  const std::uint64_t near_length = near_done->first.total_bytes;
  compact_done->second = FileWriter();
  near_done->second = FileWriter();

  // The length comes from the finished writer's ledger, and each staged package must be told it
  // before its own finish is asked to confirm it.
  compact.set_byte_count(compact_length);
  QV_TRY(compact.finish(compact_length));
  near_lossless.set_byte_count(near_length);
  QV_TRY(near_lossless.finish(near_length));
  return StagedPair{std::move(compact), std::move(near_lossless)};
}

// Admission and reopen end alike: the records verified in full against the receipt as read
// from disk, the directory pins re-checked, the records pinned.
Result<Qwen36PackageAdmittedCampaignStore, E> admitted_store(const Qwen36AllocatedCampaignStore& selection,
                                                             Qwen36SelectionStore selection_store,
                                                             Qwen36PackageAdmissionReceipt receipt) {
  QV_TRY(verify_admission_records(selection, selection_store.store, receipt));
  QV_TRY(validate_directories(selection_store.pins));
  QV_ASSIGN_OR_RETURN(auto pins, pin_package_records(selection_store.store, receipt));
  return Qwen36PackageAdmittedCampaignStore(std::move(receipt), std::move(selection_store), std::move(pins.first),
                                            std::move(pins.second), selection);
}

}  // namespace

// One spec per master, in the order given, with the master's name and shape and no transform. That
// order is what lets stage_package_pair use a master's index for its tensor writer.
Result<std::vector<DravV2StreamTensorSpec>, E> package_tensor_specs(std::span<const DravV2MasterTensorSpec> masters) {
  std::vector<DravV2StreamTensorSpec> specs;
  QV_TRY_MAP(try_reserve_exact(specs, masters.size()), W::from_alloc);
  for (const DravV2MasterTensorSpec& master : masters) {
    auto spec = DravV2StreamTensorSpec::new_with_layout(
        master.name(), std::vector<std::uint64_t>(master.shape().begin(), master.shape().end()), DravV2Transform::none());
    // The specs serve both profiles, so a failure here belongs to neither; it is reported under
    // CompactV1 because the error has to carry some profile.
    if (!spec) return unexpected(plan_failure(CompactV1, std::move(spec).error()));
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// Pulls one plane count per tile out of the map while the plan is being laid out, so the counts
// are never gathered in a list here. Cursor errors come back as workspace failures, plan errors as
// Stream failures of `profile`.
Result<DravV2PackageStreamPlan, E> streamed_profile_plan(DravV2Codec codec, std::vector<DravV2StreamTensorSpec> specs,
                                                         const StagedPackedMap& map, std::uint64_t total_tiles,
                                                         DravV2Profile profile) {
  QV_ASSIGN_OR_RETURN(PackedMapCursor cursor, map.cursor(total_tiles));
  // The plan sees a count or the end; a cursor failure ends the counts and is kept here, to
  // be returned in place of the tile-count failure the plan then reports.
  std::optional<W> cursor_error;
  auto counts = [&cursor, &cursor_error]() -> std::optional<std::uint8_t> {
    // Once the cursor has failed it is not read again; further calls keep reporting the end.
    if (cursor_error) return std::nullopt;
    auto next = cursor.next_count();
    if (!next) {
      cursor_error.emplace(std::move(next).error());
      return std::nullopt;
    }
    return *next;
  };
  auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  // Tested before the plan's own result: a broken cursor looks to the plan like a short map, and
  // its tile-count error would hide the cause.
  if (cursor_error) return unexpected(E(std::move(*cursor_error)));
  if (!plan) return unexpected(plan_failure(profile, std::move(plan).error()));
  QV_TRY(cursor.finish());
  return std::move(*plan);
}

// Decodes one sealed master and writes its tiles to both tensor writers. The visitor only borrows
// the maps and writers, so they must stay alive until the read returns; the caller keeps the
// writers and hands them on only on success.
Result<void, E> materialize_master_tiles(const TensorWorkStore& campaign_store, const DravV2MasterTensorSpec& master,
                                         const Qwen36AdditiveMasterReceipt& slot, const ProfileCountsAhead& maps,
                                         DravV2PackageTensorWriter& compact, DravV2PackageTensorWriter& near_lossless) {
  MaterializationVisitor visitor{maps, compact, near_lossless};
  auto decoded = read_sealed_master_viewed(campaign_store, master, slot.record(),
                                           [&visitor](const DravV2MasterTileView& tile) { return visitor.on_tile(tile); });
  // Comes before the look at `decoded`, which in this case holds only the placeholder from `stop`.
  if (visitor.stream_error) return unexpected(std::move(*visitor.stream_error));
  if (!decoded) return unexpected(E(std::move(decoded).error()));
  // A read without errors is not enough: the visitor must have seen every tile the campaign's spec
  // gives this master, and the decoded identity must be the one in its receipt. For a master of 12
  // tiles, 11 visited is a mismatch.
  if (visitor.tiles != master.tile_count() || decoded->identity != slot.master_identity()) {
    return unexpected(E::mismatch("materialized package parent master"));
  }
  return {};
}

// The presence of the receipt file is the whole decision. A regular file is reopened and never
// rebuilt, even if reading it then fails.
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::reopen_or_materialize_packages() const {
  const std::string path =
      join_path(join_path(campaign().campaign_dir(), kQwen36SelectionDirectory), kQwen36AdmissionReceiptFile);
  auto seen = lstat_identity(path);
  // The path is inspected without following links, so a symbolic link or a directory of this name
  // is refused as Invalid, not opened and not replaced.
  if (seen) {
    if (seen->is_regular()) return reopen_package_admission();
    return unexpected(E(W::invalid("package admission manifest")));
  }
  // Only a missing file leads to building. Any other error, such as denied access, leaves open
  // whether a receipt exists, so it is returned.
  if (seen.error().kind == IoErrorKind::NotFound) return materialize_and_admit_packages();
  return unexpected(E(W::work_io("inspect package admission manifest", seen.error())));
}

// Full build path: check the selection, clear orphans, verify the sealed masters, stage, check the
// completion again, admit. The guard comes first, so all of this happens inside one mutation.
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::materialize_and_admit_packages() const {
  Qwen36AdditiveCampaignStore& campaign = this->campaign();
  // Held until admission has returned; a second mutation of this store meanwhile is refused.
  QV_ASSIGN_OR_RETURN(const Qwen36AdditiveCampaignStore::MutationGuard guard, campaign.begin_mutation());
  QV_TRY(campaign.verify_selected_allocation_receipt(receipt(), completion()));
  QV_ASSIGN_OR_RETURN(Qwen36SelectionStore selection_store, campaign.open_selection_store());
  // Done before this call stages anything, so its own files cannot be among the orphans.
  QV_TRY(reclaim_selection_orphans(selection_store.root, selection_store.store,
                                   SelectionParentBinding{completion(), campaign.campaign_id()}));
  QV_ASSIGN_OR_RETURN(const VerifiedCompletion sealed, campaign.require_complete_verified(FixedCampaignMode::computed()));
  // The count has to match because staging looks up a receipt for every master by index without a
  // bounds check.
  if (sealed.receipt != completion() || sealed.manifest.receipts.size() != campaign.spec().masters().size()) {
    return unexpected(E::mismatch("package materialization parent"));
  }
  QV_ASSIGN_OR_RETURN(StagedPair staged, stage_package_pair(*this, selection_store, sealed.manifest.receipts));
  // Staging reads all the masters and may take long, so the completion is verified once more
  // before anything built from it is published.
  QV_TRY(campaign.verify_completion_receipt(sealed.receipt));
  return admit_staged_packages(std::move(selection_store), std::move(staged.compact), std::move(staged.near_lossless));
}

// Takes ownership of both staged files and checks them as a pair before publishing either, so a
// bad near-lossless package also keeps the compact one from being published. The receipt is
// written only after both records are in the store and verified.
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::admit_staged_packages(
    Qwen36SelectionStore selection_store, StagedPackage compact, StagedPackage near_lossless) const {
  const TensorWorkStore& store = selection_store.store;
  // Each profile's staged file and reader go as soon as it is published; whatever is left
  // goes with the call.
  std::optional<StagedPackage> compact_staged(std::move(compact));
  std::optional<StagedPackage> near_staged(std::move(near_lossless));
  std::optional<DravV2PackageReader> compact_reader;
  std::optional<DravV2PackageReader> near_reader;
  {
    QV_ASSIGN_OR_RETURN(DravV2PackageReader reader, compact_staged->strict_reader());
    compact_reader.emplace(std::move(reader));
  }
  {
    QV_ASSIGN_OR_RETURN(DravV2PackageReader reader, near_staged->strict_reader());
    near_reader.emplace(std::move(reader));
  }
  QV_TRY(validate_package_pair(*this, store, *compact_reader, *near_reader));
  // Validation read the files through these readers; this confirms that what is about to be
  // published is still what was validated.
  if (auto same = compact_reader->verify_unchanged(); !same) {
    return unexpected(E::read(CompactV1, std::move(same).error()));
  }
  if (auto same = near_reader->verify_unchanged(); !same) {
    return unexpected(E::read(NearLosslessV1, std::move(same).error()));
  }

  QV_ASSIGN_OR_RETURN(const Qwen36PackageProfileReceipt compact_receipt,
                      publish_staged_profile(store, receipt(), CompactV1, *compact_staged, *compact_reader));
  // The reader goes before the staged file it was opened from.
  compact_reader.reset();
  compact_staged.reset();
  QV_ASSIGN_OR_RETURN(const Qwen36PackageProfileReceipt near_receipt,
                      publish_staged_profile(store, receipt(), NearLosslessV1, *near_staged, *near_reader));
  near_reader.reset();
  near_staged.reset();

  QV_ASSIGN_OR_RETURN(const Qwen36PackageAdmissionReceipt admission,
                      Qwen36PackageAdmissionReceipt::from_selection(receipt(), compact_receipt, near_receipt));
  QV_TRY(validate_admission_binding(admission, receipt()));
  // The published records are checked before a receipt names them. admitted_store repeats this
  // against the receipt read back from disk.
  QV_TRY(verify_admission_records(*this, store, admission));
  QV_TRY(campaign().verify_selected_allocation_receipt(receipt(), completion()));

  // Written last and exactly once: its presence is what sends later runs to the reopen.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, admission.canonical_bytes());
  QV_TRY(W::persist_exact(selection_store.admission_path(), bytes, "selected package admission"));
  // Goes through the strict decoder, so the file just written is held to the same rules as on a
  // later reopen. The comparison covers every field, the admission id included.
  QV_ASSIGN_OR_RETURN(Qwen36PackageAdmissionReceipt read_back, read_admission(selection_store.admission_path()));
  if (read_back != admission) return unexpected(E::mismatch("package admission receipt"));
  return admitted_store(*this, std::move(selection_store), std::move(read_back));
}

// Checks that the selection still stands before opening its store; nothing is staged or published
// on this path.
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::reopen_package_admission() const {
  QV_TRY(campaign().verify_selected_allocation_receipt(receipt(), completion()));
  QV_ASSIGN_OR_RETURN(Qwen36SelectionStore selection_store, campaign().open_selection_store());
  return reopen_admitted_pair(*this, std::move(selection_store));
}

// Works on a selection store that is already open. The receipt must decode strictly and be bound
// to this very selection before its records are verified and pinned.
Result<Qwen36PackageAdmittedCampaignStore, E> reopen_admitted_pair(const Qwen36AllocatedCampaignStore& selection,
                                                                   Qwen36SelectionStore selection_store) {
  QV_ASSIGN_OR_RETURN(Qwen36PackageAdmissionReceipt receipt, read_admission(selection_store.admission_path()));
  QV_TRY(validate_admission_binding(receipt, selection.receipt()));
  return admitted_store(selection, std::move(selection_store), std::move(receipt));
}

}  // namespace quarvel
