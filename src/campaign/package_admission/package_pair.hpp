// Whether two strictly reopened packages are exactly the CompactV1 and NearLosslessV1
// packages a bound selection describes: one codec, within both ceilings, the campaign's
// tensors in catalog order with its geometry, and tile by tile the leading planes of each
// sealed master, as many as each profile's map selects. Packages are compared by their
// semantic digests, so neither the codec nor the byte layout of a package matters; every
// master is read once and feeds both profiles.
#pragma once

#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/package_admission/package_admission_error.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_semantic.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The whole check, first failure first: codec, present planes, budgets (equality passes),
// the seal re-verified, tensor order as encoded, both maps staged from `selection_store`,
// every tensor against its master, map coverage and the seal once more. It writes nothing
// durable; the staged maps go with the call.
Result<void, Qwen36PackageAdmissionError> validate_package_pair(const Qwen36AllocatedCampaignStore& selection,
                                                                const TensorWorkStore& selection_store,
                                                                const DravV2PackageReader& compact,
                                                                const DravV2PackageReader& near_lossless);

// The package tensor named like the catalog entry (Mismatch "selected package tensor name"),
// with its dimensions, coefficient and tile counts and no layout transform (else Mismatch
// "<profile> package tensor geometry").
Result<const IndexedTensor*, Qwen36PackageAdmissionError> validate_tensor_metadata(const DravV2PackageReader& reader,
                                                                                   const DravV2MasterTensorSpec& entry,
                                                                                   DravV2Profile profile);

// One tensor: its sealed master read once from the campaign store, and for every tile its
// counts from both maps (read ahead from the cursors), which each package's plane-count
// iterator must repeat, nested (CompactV1 <= NearLosslessV1 <= the master's planes), and that
// many leading master planes pushed into each profile's semantic stream. The iterators and
// streams advance by the tensor's tiles.
Result<void, Qwen36PackageAdmissionError> validate_parent_tensor_prefixes(
    const Qwen36AdditiveCampaignStore& campaign, const DravV2MasterTensorSpec& entry,
    const Qwen36AdditiveMasterReceipt& master, const ProfileCountsAhead& maps, TensorPlaneCounts& compact_counts,
    TensorPlaneCounts& near_lossless_counts, DravV2SemanticTensorStream& compact_stream,
    DravV2SemanticTensorStream& near_lossless_stream);

// Every check of one catalog entry against both packages, in the order of the pair's loop:
// both packages' metadata, the tensors and their plane counts, the parent prefixes, the
// tile coverage and the semantic digests re-derived from the master.
Result<void, Qwen36PackageAdmissionError> validate_catalog_tensor(const Qwen36AdditiveCampaignStore& campaign,
                                                                  const DravV2MasterTensorSpec& entry,
                                                                  const Qwen36AdditiveMasterReceipt& master,
                                                                  const ProfileCountsAhead& maps,
                                                                  const DravV2PackageReader& compact,
                                                                  const DravV2PackageReader& near_lossless);

}  // namespace quarvel
