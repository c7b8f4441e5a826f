// An allocation map as a tensor work record of the selection store: its payload is the
// packed map, its schema metadata a 188-byte descriptor (little-endian) that binds it to
// its profile, codec, parent campaign and definition:
//    0  magic "QDQ36MP\0"   8 u16 version 1   10 u8 profile (1 compact, 2 near-lossless)
//   11  u8 codec tag   12 completion id   44 base workspace id   76 campaign id
//  108  master set id   140 spec id   172 u64 tensor count   180 u64 tile count
// The record's kind is the content identity of its kind text, its provenance the parent's
// source model identity and then its master set identity, its shape the tile count.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

inline constexpr std::size_t kQwen36MapDescriptorBytes = 188;

// "drav-v2.compact-v1.allocation-map" or "drav-v2.near-lossless-v1.allocation-map".
std::string_view allocation_map_record_name(DravV2Profile profile);
// 1 for CompactV1, 2 for NearLosslessV1: how descriptors and identities name a profile.
constexpr std::uint8_t allocation_profile_code(DravV2Profile profile) {
  return profile == DravV2Profile::CompactV1 ? 1 : 2;
}

// The declaration of one profile's map record. A tile count of 0 is Malformed "selected
// allocation tile count", one of 2^64 - 3 or more Overflow "selected allocation map bytes";
// the store's refusal of the declaration is Store.
Result<TensorRecordSpec, Qwen36TensorWorkError> allocation_map_record_spec_from_fields(
    const Digest32& completion_id, const Digest32& base_workspace_id, const Digest32& campaign_id,
    const Digest32& master_set_id, const Digest32& source_model_id, const Qwen36SelectedAllocationSpec& spec,
    DravV2Profile profile, std::uint64_t tensor_count, std::uint64_t tile_count);

// Whether both profile receipts name records with exactly the declarations rebuilt from the
// receipt's own fields and the record length those imply; Mismatch "selected allocation map
// descriptor" otherwise.
Result<void, Qwen36TensorWorkError> validate_map_record_descriptors(const Qwen36SelectedAllocationReceipt& receipt);

// Writes the sealed staged map as the record `spec` declares and publishes it in `store`.
// Faults of the staged file (unsealed, another length, other bytes than were sealed, a
// failed read or buffer) are Io "write selected allocation map"; the store's are Store.
Result<TensorRecordReceipt, Qwen36TensorWorkError> put_staged_allocation_map(const TensorWorkStore& store,
                                                                            const TensorRecordSpec& spec,
                                                                            const StagedPackedMap& map);

// The map record `record` names, verified whole by the store while its payload is copied
// into a new staged map ("<prefix>.<unique suffix>" in the store's `.tmp`), sealed at the
// record's payload length.
Result<StagedPackedMap, Qwen36TensorWorkError> stage_verified_map(const TensorWorkStore& store,
                                                                  const TensorRecordReceipt& record,
                                                                  std::string_view prefix);

}  // namespace quarvel
