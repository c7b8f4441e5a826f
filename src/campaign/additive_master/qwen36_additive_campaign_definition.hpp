// What fixes an additive-master campaign before any master is written: the ordered master
// records the driver planned (one per converted tensor, ordinal 0 first, names strictly
// ascending, one shared recipe), their catalog "QDQ36SC" and its identity, and the campaign
// descriptor "QDQ36CP", the content of campaign.qv36p. The campaign's identity is the
// ContentId of its descriptor, which embeds the catalog identity and the base workspace's
// identities and totals: the same masters over the same base always name the same campaign
// directory, and any change in a master or in the base names another.
//
// Master catalog (little-endian): "QDQ36SC\0", u16 version 1, u16 reserved 0, u32 N, then N
// times a u32 length and that master's canonical record. No checksum of its own (each record
// carries one, the descriptor covers the whole); at most 32 MiB.
//
// Campaign descriptor (little-endian; at most 32 MiB), never decoded, only rebuilt and compared:
//   0   8  "QDQ36CP\0"            173 32  master codec identity
//   8   2  version 1              205 32  catalog identity
//   10  2  reserved 0             237  8  total coefficients of the campaign
//   12 160 base workspace id,     245 64  the base summary, eight u64 in their order
//          proof, manifest,       309  4  catalog length C
//          model, policy digest   313  C  the catalog
//   172 1  source identity status 1      32  BLAKE3 derive-key checksum of all preceding bytes
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/drav_v2_master.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen36MasterCatalogMagic = {'Q', 'D', 'Q', '3', '6', 'S', 'C', 0};
inline constexpr std::array<std::uint8_t, 8> kQwen36CampaignDescriptorMagic = {'Q', 'D', 'Q', '3', '6', 'C', 'P', 0};
inline constexpr std::uint16_t kQwen36CampaignRecordVersion = 1;
// The catalog and the descriptor are each at most this long.
inline constexpr std::uint64_t kQwen36CampaignRecordLimit = 33'554'432;
inline constexpr std::string_view kQwen36CampaignDescriptorFile = "campaign.qv36p";

// ContentId::of_bytes of the master codec tag: the codec of every master record, and the
// kind of every master's work record.
ContentId qwen36_master_codec_id();

class Qwen36AdditiveCampaignSpec {
 public:
  // 1 to the pinned active-tensor total masters, a first master of track 0 (else
  // RefinedCampaignUnverified before anything else), then validate_expected_master_track
  // with track 0; the catalog and its identity. On failure the masters are dropped.
  static Result<Qwen36AdditiveCampaignSpec, Qwen36TensorWorkError> create(std::vector<DravV2MasterTensorSpec> masters);
  // The definition of a sealed campaign, rebuilt from the master records its slot receipts
  // carry (in seal order). A refined master (track not 0, or a parent lineage digest) is
  // RefinedCampaignUnverified; metadata that is not a canonical master record is Master.
  static Result<Qwen36AdditiveCampaignSpec, Qwen36TensorWorkError> from_complete_manifest(
      std::span<const Qwen36AdditiveMasterReceipt> receipts);

  // Exactly sized, in campaign order.
  std::span<const DravV2MasterTensorSpec> masters() const { return masters_; }
  std::span<const std::uint8_t> catalog() const { return catalog_; }
  const ContentId& catalog_id() const { return catalog_id_; }

  friend bool operator==(const Qwen36AdditiveCampaignSpec&, const Qwen36AdditiveCampaignSpec&) = default;

 private:
  Qwen36AdditiveCampaignSpec(std::vector<DravV2MasterTensorSpec> masters, std::vector<std::uint8_t> catalog)
      : masters_(std::move(masters)), catalog_(std::move(catalog)), catalog_id_(ContentId::of_bytes(catalog_)) {}

  std::vector<DravV2MasterTensorSpec> masters_;
  std::vector<std::uint8_t> catalog_;
  ContentId catalog_id_;
};

// The catalog of `masters` in their order. A catalog that would pass 32 MiB is Malformed
// "master catalog too large", checked before each entry is appended.
Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> encode_master_catalog(
    std::span<const DravV2MasterTensorSpec> masters);

// The descriptor of `spec` over `base` with the campaign's total coefficient count (what
// validate_spec_against_base returned).
Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> campaign_descriptor_bytes(
    const Qwen36WorkspaceReceipt& base, const Qwen36AdditiveCampaignSpec& spec, std::uint64_t total_coefficients);

// Whether the masters are the workspace's additive slots, one for one in order (count and no
// deferred MTP tensors, else Mismatch "additive campaign tensor count"; ordinal, model
// identity, name, shape, semantic digest and coefficient count, else Mismatch "additive
// campaign source slot"); the campaign's total coefficient count.
Result<std::uint64_t, Qwen36TensorWorkError> validate_spec_against_base(
    std::span<const DravV2MasterTensorSpec> masters, std::span<const Qwen36AdditiveWorkSlot> slots,
    const Qwen36WorkspaceReceipt& base);

// The campaign-wide invariants: ordinals 0, 1, 2, … with names strictly ascending; every
// master on `expected_track` and sharing the first's model identity, recipe, solver, sixth
// digest, fit constraint and track count; no identity all zero; every record encodable.
Result<void, Qwen36TensorWorkError> validate_expected_master_track(std::span<const DravV2MasterTensorSpec> masters,
                                                                   std::uint8_t expected_track);

}  // namespace quarvel
