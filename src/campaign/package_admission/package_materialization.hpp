// Writing the two profile packages of a bound selection and admitting them. Both DRAV V2
// packages are laid out in full from the campaign's tensors and the two staged allocation
// maps before any file exists or any master is read; then one sequential pass over the
// sealed masters decodes every tile once and pushes its leading planes to both stream
// writers, each writing straight to its staged file. Admission turns the staged files into
// package records and the admission receipt; a later run finds the receipt and reopens the
// admitted pair from the durable records alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/package_admission/admission_verification.hpp"
#include "campaign/package_admission/package_admission_error.hpp"
#include "campaign/package_admission/staged_package.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_writer.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

// Staged-file prefixes in the selection store's `.tmp`.
inline constexpr std::string_view kCompactMaterializeMapPrefix = "compact.materialize.map";
inline constexpr std::string_view kNearMaterializeMapPrefix = "near.materialize.map";
inline constexpr std::string_view kCompactMaterializedPackagePrefix = "compact.materialized.package";
inline constexpr std::string_view kNearMaterializedPackagePrefix = "near.materialized.package";

// One package tensor per campaign master, in campaign order: its name and shape, no layout
// transform, scale groups of 128. A definition the format refuses is CompactV1's stream
// failure; a list that cannot be allocated is Allocation.
Result<std::vector<DravV2StreamTensorSpec>, Qwen36PackageAdmissionError> package_tensor_specs(
    std::span<const DravV2MasterTensorSpec> masters);

// The stream plan of one profile's package, its per-tile plane counts read from `map`
// (sealed, for `total_tiles` tiles) as the plan reaches each tile. A failure of the map's
// cursor comes back as it is (it outranks the tile-count failure the plan reports when the
// counts stop early); every other planning failure is this profile's stream failure.
Result<DravV2PackageStreamPlan, Qwen36PackageAdmissionError> streamed_profile_plan(
    DravV2Codec codec, std::vector<DravV2StreamTensorSpec> specs, const StagedPackedMap& map,
    std::uint64_t total_tiles, DravV2Profile profile);

// One master of the pass: decoded once through the campaign store's verified read, each
// tile's counts taken from both maps' counts read ahead (CompactV1 first; a map that ended
// early is "<profile> materialization map is short"), checked nested within the tile's
// admitted and decoded planes ("materialized selected plane prefix"), and that many leading
// planes pushed to each profile's writer of this master's tensor. The tile count and the
// decoded master identity must then be the definition's and the slot receipt's
// ("materialized package parent master"). Masters share nothing here: the pass runs them on
// the pool and hands each tensor's writers to the package writers in campaign order.
Result<void, Qwen36PackageAdmissionError> materialize_master_tiles(
    const TensorWorkStore& campaign_store, const DravV2MasterTensorSpec& master,
    const Qwen36AdditiveMasterReceipt& slot, const ProfileCountsAhead& maps, DravV2PackageTensorWriter& compact,
    DravV2PackageTensorWriter& near_lossless);

// The reopen of an admitted pair once `selection_store` is open: the admission receipt read
// and bound, both records verified in full, the store's directory pins re-checked, and the
// records pinned. `reopen_package_admission` opens the store and runs this.
Result<Qwen36PackageAdmittedCampaignStore, Qwen36PackageAdmissionError> reopen_admitted_pair(
    const Qwen36AllocatedCampaignStore& selection, Qwen36SelectionStore selection_store);

}  // namespace quarvel
