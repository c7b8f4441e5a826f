// The selected allocation receipt, selected-allocation.qv36a in the selection store: the
// definition, the two profiles' allocation-map records with their identities, and the
// parent completion they were chosen for. Written once by the binding, read back strictly
// by every later stage.
//
// File (little-endian; S = 184, the definition's length):
//    0  magic "QDQ36AL\0"   8 u16 version 1   10 u16 reserved 0
//   12  completion id   44 base workspace id   76 campaign id   108 master set id
//  140  source model id   172 u8 status 1   173 7 reserved zero bytes   180 u32 S
//  184  definition (S)   184+S u64 tensor count   192+S u64 tile count   200+S pair id
//  232+S  compact profile receipt, then the near-lossless one
//  end-32 checksum: BLAKE3 derive-key under the selection-checksum context over the rest
// A profile receipt is its map id, loss digest, u64 selected planes, u32 R and the R bytes
// of its map record's receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36SelectionReceiptFile = "selected-allocation.qv36a";
inline constexpr std::uint64_t kQwen36SelectionReceiptLimit = 524'288;  // 512 KiB
inline constexpr std::string_view kQwen36SelectionReceiptLabel = "selected allocation manifest";

struct Qwen36SelectedProfileReceipt {
  TensorRecordReceipt record;     // the profile's allocation-map record
  Digest32 map_id{};              // identity of the map
  std::uint64_t selected_planes = 0;  // planes kept over all tiles
  Digest32 loss_digest{};         // digest of the selected prefix losses

  friend bool operator==(const Qwen36SelectedProfileReceipt&, const Qwen36SelectedProfileReceipt&) = default;
};

struct Qwen36SelectedAllocationReceipt {
  Qwen36SelectedAllocationSpec spec;
  Qwen36SelectedProfileReceipt compact;
  Qwen36SelectedProfileReceipt near_lossless;
  ContentId selection_id;  // of the canonical bytes, checksum included
  Digest32 completion_id{};
  Digest32 base_workspace_id{};
  Digest32 campaign_id{};
  Digest32 master_set_id{};
  Digest32 source_model_id{};
  std::uint64_t tensor_count = 0;
  std::uint64_t tile_count = 0;
  Digest32 pair_id{};

  const Qwen36SelectedProfileReceipt& profile(DravV2Profile p) const {
    return p == DravV2Profile::CompactV1 ? compact : near_lossless;
  }

  // The receipt of a selection bound to `parent`, with the selection id of its bytes.
  static Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> create(
      const Qwen36CompleteWorkspaceReceipt& parent, const Qwen36SelectedAllocationSpec& spec,
      Qwen36SelectedProfileReceipt compact, Qwen36SelectedProfileReceipt near_lossless, std::uint64_t tensor_count,
      std::uint64_t tile_count, const Digest32& pair_id);

  // The file bytes. A record receipt that cannot be encoded is Store.
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> canonical_bytes() const;

  friend bool operator==(const Qwen36SelectedAllocationReceipt&, const Qwen36SelectedAllocationReceipt&) = default;
};

// Appends one profile receipt to `out`.
Result<void, Qwen36TensorWorkError> encode_profile_receipt(const Qwen36SelectedProfileReceipt& receipt,
                                                           std::vector<std::uint8_t>& out);
// Reads one profile receipt at the cursor and moves it past; the record receipt is decoded
// strictly (its failure is Store).
Result<Qwen36SelectedProfileReceipt, Qwen36TensorWorkError> decode_profile_receipt(CanonicalCursor& cursor);

// The strict decoder of receipt file bytes: length, checksum, header, status and reserved
// bytes, the definition, counts and profiles, nothing trailing, and byte equality with
// the re-encoding. The result carries the selection id of `bytes`.
Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> decode_selection_receipt(
    std::span<const std::uint8_t> bytes);
// The receipt file at `path`, read whole (at most 512 KiB) and decoded strictly.
Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> read_selection_receipt(std::string_view path);

// Success only when the receipt's five parent identities are the parent's, its campaign is
// also `campaign_id`, both counts are nonzero and the compact profile keeps no more planes
// than the near-lossless one; otherwise Mismatch "selected allocation parent binding".
Result<void, Qwen36TensorWorkError> validate_receipt_binding(const Qwen36SelectedAllocationReceipt& receipt,
                                                             const Qwen36CompleteWorkspaceReceipt& parent,
                                                             const Digest32& campaign_id);

}  // namespace quarvel
