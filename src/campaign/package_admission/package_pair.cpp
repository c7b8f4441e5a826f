/*
 * Decides whether two opened packages match a selection receipt, working from ledger comparisons
 * up to a full read of the sealed masters. The pair check settles codec, plane totals, budgets and
 * tensor names first, then opens one cursor per staged map and walks the catalog with them. For
 * each catalog entry it opens fresh plane-count iterators and semantic streams, while the two map
 * cursors run on from tensor to tensor. Within a tensor, map counts, package counts and master
 * tiles must advance in step, so the order of calls matters and the first failure ends the check.
 */
#include "campaign/package_admission/package_pair.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "campaign/additive_master/canonical_master_validator.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"

namespace quarvel {
namespace {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;
using enum DravV2Profile;

std::string_view geometry_subject(DravV2Profile profile) {
  return profile == CompactV1 ? "CompactV1 package tensor geometry" : "NearLosslessV1 package tensor geometry";
}

// Both limits are inclusive. With ceilings of 1000 resident and 800 serialized bytes, a package of
// 1000 and 800 passes, while 1000 and 801 fails. Resident bytes come from the runtime ledger,
// serialized bytes from the reader's own package ledger.
bool within(const DravV2IndexedRuntimeLedger& runtime, const DravV2PackageReader& reader,
            const Qwen36ProfileBudget& budget) {
  return runtime.resident_bytes <= budget.ceiling.resident &&
         reader.package_ledger().total_bytes <= budget.ceiling.serialized;
}

// One profile's view of a tensor: its semantic tensor, plane counts and the stream that
// re-derives the semantic tensor from the master's leading planes.
struct ProfileTensor {
  // What the package itself states; it is compared with the result of `stream` once the master has
  // been read.
  SemanticTensor semantic;
  // Consumed one count per master tile, so it can be walked once and must be empty afterwards.
  TensorPlaneCounts counts;
  // Fed with planes of the master, not of the package; that is what makes equality with `semantic`
  // tie the package to its parent.
  DravV2SemanticTensorStream stream;
};

Result<ProfileTensor, E> open_profile_tensor(const DravV2PackageReader& reader, const DravV2MasterTensorSpec& entry,
                                             DravV2Profile profile) {
  // A missing tensor is reported as a mismatch under the profile's name, whereas a failure to get
  // the plane counts below keeps the reader's own error.
  auto semantic = reader.semantic_tensor(entry.name());
  if (!semantic) return unexpected(E::mismatch(profile == CompactV1 ? "CompactV1 package tensor" : "NearLosslessV1 package tensor"));
  auto counts = reader.tensor_plane_counts(entry.name());
  if (!counts) return unexpected(E::read(profile, std::move(counts).error()));
  // Name, shape and the absence of a transform are taken from the catalog entry, so the re-derived
  // tensor does not depend on what the package says about itself.
  auto stream = DravV2SemanticTensorStream::new_with_layout(
      entry.name(), std::vector<std::uint64_t>(entry.shape().begin(), entry.shape().end()), DravV2Transform::none());
  if (!stream) return unexpected(E::read(profile, DravV2PackageReadError::from_package(std::move(stream).error())));
  return ProfileTensor{std::move(*semantic), std::move(*counts), std::move(*stream)};
}

}  // namespace

Result<const IndexedTensor*, E> validate_tensor_metadata(const DravV2PackageReader& reader,
                                                         const DravV2MasterTensorSpec& entry, DravV2Profile profile) {
  const IndexedTensor* tensor = reader.find_tensor(entry.name());
  if (tensor == nullptr) return unexpected(E::mismatch("selected package tensor name"));
  // Dimensions are compared in order and number, not just by their product: {4, 8} against {8, 4}
  // fails although both hold 32 coefficients.
  if (!std::ranges::equal(tensor->dims, entry.shape()) || tensor->coefficients != entry.coefficient_count() ||
      tensor->tiles != entry.tile_count() || tensor->transform != DravV2Transform::none()) {
    return unexpected(E::mismatch(geometry_subject(profile)));
  }
  return tensor;
}

Result<void, E> validate_parent_tensor_prefixes(const Qwen36AdditiveCampaignStore& campaign,
                                                const DravV2MasterTensorSpec& entry,
                                                const Qwen36AdditiveMasterReceipt& master,
                                                const ProfileCountsAhead& maps, TensorPlaneCounts& compact_counts,
                                                TensorPlaneCounts& near_lossless_counts,
                                                DravV2SemanticTensorStream& compact_stream,
                                                DravV2SemanticTensorStream& near_lossless_stream) {
  // Counts from zero for this tensor, so `maps` must be indexed from the tensor's first tile and
  // not from the start of the catalog.
  std::uint64_t tile_index = 0;
  auto on_tile = [&](const DravV2MasterTileView& tile) -> Result<void, W> {
    QV_ASSIGN_OR_RETURN(const ProfileCountsAhead::Pair k,
                        maps.at(tile_index++, "CompactV1 allocation map is short", "NearLosslessV1 allocation map is short"));
    // `planes` is a span into `views`, so the views need a name that lives to the end of the
    // callback. The cut to `tile.planes` leaves out entries beyond the planes this tile has.
    const auto views = tile.plane_views();
    const auto planes = std::span<const DravV2PlaneSpan>(views).first(tile.planes);
    // For a tile of 6 planes, counts of 3 and 5 pass if the packages repeat them; 5 and 3 break
    // the nesting and 3 and 7 exceed the tile. The last two comparisons also keep the `first`
    // calls below within the span. If the compact count differs, the other iterator is not
    // advanced, which does not matter because the failure ends this tensor.
    if (compact_counts.next() != k.compact || near_lossless_counts.next() != k.near_lossless ||
        k.compact > k.near_lossless || k.near_lossless > planes.size()) {
      return unexpected(W::mismatch("selected package plane counts"));
    }
    // With counts 3 and 5, planes 0 to 2 go to both streams and planes 3 and 4 to the
    // NearLosslessV1 stream alone.
    if (!compact_stream.push_tile(planes.first(k.compact))) {
      return unexpected(W::mismatch("CompactV1 parent semantic stream"));
    }
    if (!near_lossless_stream.push_tile(planes.first(k.near_lossless))) {
      return unexpected(W::mismatch("NearLosslessV1 parent semantic stream"));
    }
    return {};
  };
  QV_ASSIGN_OR_RETURN(const DravV2MasterDecoded decoded,
                      read_sealed_master_viewed(campaign.store(), entry, master.record(), on_tile));
  // Tile total and identity are known only when the read ends, after the planes have been pushed.
  // Until this passes, the streams' contents are not tied to the master receipt, so the caller
  // must not finish them earlier.
  if (decoded.tiles != entry.tile_count() || decoded.identity != master.master_identity()) {
    return unexpected(E::mismatch("selected package parent master"));
  }
  return {};
}

Result<void, E> validate_catalog_tensor(const Qwen36AdditiveCampaignStore& campaign, const DravV2MasterTensorSpec& entry,
                                        const Qwen36AdditiveMasterReceipt& master, const ProfileCountsAhead& maps,
                                        const DravV2PackageReader& compact, const DravV2PackageReader& near_lossless) {
  // Both geometries are checked before the master is read, so a wrong shape is found without
  // decoding a tile.
  QV_TRY(validate_tensor_metadata(compact, entry, CompactV1));
  QV_TRY(validate_tensor_metadata(near_lossless, entry, NearLosslessV1));
  QV_ASSIGN_OR_RETURN(ProfileTensor c, open_profile_tensor(compact, entry, CompactV1));
  QV_ASSIGN_OR_RETURN(ProfileTensor n, open_profile_tensor(near_lossless, entry, NearLosslessV1));
  QV_TRY(validate_parent_tensor_prefixes(campaign, entry, master, maps, c.counts, n.counts, c.stream, n.stream));
  // The pass took one count per master tile. A count still left here means the package has more
  // tiles than its master; since `next` consumes, this has to come after the pass.
  if (c.counts.next() || n.counts.next()) return unexpected(E::mismatch("selected package tensor tile coverage"));
  // `finish` is called on the moved stream, so `c.stream` must not be used after this line.
  auto c_semantic = std::move(c.stream).finish();
  if (!c_semantic) return unexpected(E::read(CompactV1, DravV2PackageReadError::from_package(std::move(c_semantic).error())));
  auto n_semantic = std::move(n.stream).finish();
  if (!n_semantic) return unexpected(E::read(NearLosslessV1, DravV2PackageReadError::from_package(std::move(n_semantic).error())));
  // Plane counts alone cannot tell apart two packages that keep equally many planes with different
  // contents; this comparison does.
  if (*c_semantic != c.semantic || *n_semantic != n.semantic) {
    return unexpected(E::mismatch("selected package parent prefix semantics"));
  }
  return {};
}

Result<void, E> validate_package_pair(const Qwen36AllocatedCampaignStore& selection,
                                      const TensorWorkStore& selection_store, const DravV2PackageReader& compact,
                                      const DravV2PackageReader& near_lossless) {
  const Qwen36SelectedAllocationReceipt& receipt = selection.receipt();
  const Qwen36AdditiveCampaignStore& campaign = selection.campaign();
  if (compact.codec() != receipt.spec.codec() || near_lossless.codec() != receipt.spec.codec()) {
    return unexpected(E::mismatch("selected package codec"));
  }
  auto compact_runtime = compact.indexed_runtime_ledger();
  if (!compact_runtime) return unexpected(E::read(CompactV1, std::move(compact_runtime).error()));
  auto near_runtime = near_lossless.indexed_runtime_ledger();
  if (!near_runtime) return unexpected(E::read(NearLosslessV1, std::move(near_runtime).error()));
  // Plane totals must be equal, not merely within a limit: a selection of 1000 planes refuses a
  // package of 999. The totals do not show which tile differs; the tile walk finds that.
  if (compact_runtime->planes != receipt.compact.selected_planes ||
      near_runtime->planes != receipt.near_lossless.selected_planes) {
    return unexpected(E::mismatch("selected package present-plane ledger"));
  }
  if (!within(*compact_runtime, compact, receipt.spec.compact()) ||
      !within(*near_runtime, near_lossless, receipt.spec.near_lossless())) {
    return unexpected(E::mismatch("selected package budget ledger"));
  }

  // `masters` below refers into this object's manifest, so it has to stay alive until the walk is
  // over. Comparing its receipt with the selection's completion refuses a campaign that was sealed
  // differently from the one selected from.
  QV_ASSIGN_OR_RETURN(const VerifiedCompletion verified,
                      campaign.require_complete_verified(FixedCampaignMode::computed()));
  if (verified.receipt != selection.completion()) return unexpected(E::mismatch("package parent completion"));
  const auto catalog = campaign.spec().masters();
  const auto& masters = verified.manifest.receipts;
  // The size comparisons are what allow the walk to use one index for both `catalog` and
  // `masters`. Names are compared by position, so the right tensors in another order still fail.
  if (compact.tensor_count() != catalog.size() || near_lossless.tensor_count() != catalog.size() ||
      masters.size() != catalog.size() ||
      !std::ranges::equal(compact.tensor_names_encoded_order(), catalog,
                          [](std::string_view a, const DravV2MasterTensorSpec& m) { return a == m.name(); }) ||
      !std::ranges::equal(near_lossless.tensor_names_encoded_order(), catalog,
                          [](std::string_view a, const DravV2MasterTensorSpec& m) { return a == m.name(); })) {
    return unexpected(E::mismatch("selected package tensor order"));
  }

  // Both maps are declared before their cursors and are therefore destroyed after them.
  QV_ASSIGN_OR_RETURN(const StagedPackedMap compact_map,
                      stage_verified_map(selection_store, receipt.compact.record, "compact.package.map"));
  QV_ASSIGN_OR_RETURN(const StagedPackedMap near_map,
                      stage_verified_map(selection_store, receipt.near_lossless.record, "near.package.map"));
  QV_ASSIGN_OR_RETURN(PackedMapCursor compact_cursor, compact_map.cursor(receipt.tile_count));
  QV_ASSIGN_OR_RETURN(PackedMapCursor near_cursor, near_map.cursor(receipt.tile_count));

  QV_TRY(walk_catalog_tensors<E>(catalog, compact_cursor, near_cursor,
                              [&](std::size_t i, const ProfileCountsAhead& maps) {
                                return validate_catalog_tensor(campaign, catalog[i], masters[i], maps, compact,
                                                               near_lossless);
                              }));

  // The walk consumed the catalog's tiles, so one more request must find nothing. For a catalog of
  // 10 tiles, a map with an eleventh count is caught here.
  QV_ASSIGN_OR_RETURN(const auto compact_more, compact_cursor.next_count());
  if (compact_more) return unexpected(E::mismatch("selected package map coverage"));
  QV_ASSIGN_OR_RETURN(const auto near_more, near_cursor.next_count());
  if (near_more) return unexpected(E::mismatch("selected package map coverage"));
  QV_TRY(compact_cursor.finish());
  QV_TRY(near_cursor.finish());
  // Placed last so that it covers the whole time the masters were being read: a completion that no
  // longer verifies turns the result into a failure.
  QV_TRY(campaign.verify_completion_receipt(selection.completion()));
  return {};
}

}  // namespace quarvel
