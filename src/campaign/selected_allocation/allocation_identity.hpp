// The identities of a bound nested allocation, each BLAKE3 in derive-key mode under its own
// context, integers little-endian:
//   map identity (one per profile): profile code, completion, campaign, master set and spec
//     identities, tensor and tile counts; per master its index, name length, name, rank,
//     dimensions and tile count, then one byte per tile: the profile's plane count.
//   loss digest (one per profile): profile code, completion, master set and spec identities,
//     tile count; per master its index, name length and name, then per tile the prefix-loss
//     pair of the profile's plane count (both f64 as their 8 bytes).
//   pair identity: completion, master set and spec identities, tensor and tile counts; per
//     master its index, name length, name and tile count, then per tile the two counts.
// They bind the maps to the exact parent, definition and catalog, so a map can never be
// applied to another campaign, another definition or a reordered catalog.
#pragma once

#include <cstdint>
#include <span>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

class ProfileIdentityHasher {
 public:
  static ProfileIdentityHasher create(DravV2Profile profile, const Qwen36CompleteWorkspaceReceipt& completion,
                                      const Qwen36SelectedAllocationSpec& spec, std::uint64_t tensor_count,
                                      std::uint64_t tile_count);
  // The same start from the receipt's own parent fields and counts.
  static ProfileIdentityHasher from_receipt(DravV2Profile profile, const Qwen36SelectedAllocationReceipt& receipt);

  void begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master);
  void push_count(std::uint8_t planes) { hasher_.update(&planes, 1); }
  Digest32 finish() const { return hasher_.finalize(); }

 private:
  ProfileIdentityHasher(DravV2Profile profile, const Digest32& completion_id, const Digest32& campaign_id,
                        const Digest32& master_set_id, const Digest32& spec_id, std::uint64_t tensor_count,
                        std::uint64_t tile_count);
  Blake3Hasher hasher_;
};

class ProfileLossHasher {
 public:
  static ProfileLossHasher create(DravV2Profile profile, const Qwen36CompleteWorkspaceReceipt& completion,
                                  const Qwen36SelectedAllocationSpec& spec, std::uint64_t tile_count);

  void begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master);
  // The selected prefix's pair, curvature loss first.
  void push_loss(const DravV2PrefixLoss& loss);
  Digest32 finish() const { return hasher_.finalize(); }

 private:
  explicit ProfileLossHasher(Blake3Hasher hasher) : hasher_(std::move(hasher)) {}
  Blake3Hasher hasher_;
};

class NestedPairIdentityHasher {
 public:
  static NestedPairIdentityHasher create(const Qwen36CompleteWorkspaceReceipt& completion,
                                         const Qwen36SelectedAllocationSpec& spec, std::uint64_t tensor_count,
                                         std::uint64_t tile_count);

  void begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master);
  void push_pair(std::uint8_t compact, std::uint8_t near_lossless);
  Digest32 finish() const { return hasher_.finalize(); }

 private:
  explicit NestedPairIdentityHasher(Blake3Hasher hasher) : hasher_(std::move(hasher)) {}
  Blake3Hasher hasher_;
};

// The sums and identities of a nested selection, as the binding stages it and as the
// verification recomputes it.
struct Qwen36NestedAllocationStaging {
  Digest32 compact_map_id{};
  Digest32 near_lossless_map_id{};
  Digest32 compact_loss_digest{};
  Digest32 near_lossless_loss_digest{};
  Digest32 pair_id{};
  std::uint64_t tensor_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t compact_planes = 0;
  std::uint64_t near_lossless_planes = 0;

  friend bool operator==(const Qwen36NestedAllocationStaging&, const Qwen36NestedAllocationStaging&) = default;
};

// The five hashers and the two plane totals over one walk of a campaign's tiles: every tile's
// pair is checked against what its frame admits and fed to all of them in one step.
class NestedAllocationHashers {
 public:
  // Every identity started from the parent (the binding).
  static NestedAllocationHashers create(const Qwen36CompleteWorkspaceReceipt& completion,
                                        const Qwen36SelectedAllocationSpec& spec, std::uint64_t tensor_count,
                                        std::uint64_t tile_count);
  // The map identities from the receipt's own header, the rest from the parent (the
  // verification of a bound receipt).
  static NestedAllocationHashers for_receipt(const Qwen36SelectedAllocationReceipt& receipt,
                                             const Qwen36CompleteWorkspaceReceipt& completion);

  void begin_tensor(std::uint64_t index, const DravV2MasterTensorSpec& master);
  // Unless 1 <= compact <= near-lossless <= the tile's admitted prefix, with a loss pair for
  // each admitted prefix: Mismatch "selected nested admissible prefixes". A total that
  // overflows is Overflow "selected CompactV1 plane count" / "selected NearLosslessV1 plane
  // count".
  Result<void, Qwen36TensorWorkError> push(std::uint8_t compact, std::uint8_t near_lossless,
                                           const SealedTileLosses& tile);
  Qwen36NestedAllocationStaging finish() const;

 private:
  // What push takes from a tile: its admitted prefix and its prefix losses.
  Result<void, Qwen36TensorWorkError> push_losses(std::uint8_t compact, std::uint8_t near_lossless,
                                                  std::uint8_t admitted, std::span<const DravV2PrefixLoss> losses);
  NestedAllocationHashers(ProfileIdentityHasher compact_id, ProfileIdentityHasher near_id,
                          ProfileLossHasher compact_loss, ProfileLossHasher near_loss, NestedPairIdentityHasher pair,
                          std::uint64_t tensor_count, std::uint64_t tile_count)
      : compact_id_(std::move(compact_id)), near_id_(std::move(near_id)), compact_loss_(std::move(compact_loss)),
        near_loss_(std::move(near_loss)), pair_(std::move(pair)), tensor_count_(tensor_count), tile_count_(tile_count) {}

  ProfileIdentityHasher compact_id_;
  ProfileIdentityHasher near_id_;
  ProfileLossHasher compact_loss_;
  ProfileLossHasher near_loss_;
  NestedPairIdentityHasher pair_;
  std::uint64_t tensor_count_ = 0;
  std::uint64_t tile_count_ = 0;
  std::uint64_t compact_planes_ = 0;
  std::uint64_t near_planes_ = 0;
};

// Re-derives a bound allocation from disk: both map records staged from `selection_store`
// and read through cursors, every sealed master re-read from the campaign's store and
// decoded tile by tile, every tile's pair checked against the prefixes the master admits
// (1 <= compact <= near-lossless <= admitted), and the identities, loss digests and plane
// totals recomputed and compared with `receipt`; last, the campaign confirms that
// `completion` still describes its seal. Writes nothing.
Result<void, Qwen36TensorWorkError> verify_map_records(const Qwen36AdditiveCampaignStore& campaign,
                                                       const TensorWorkStore& selection_store,
                                                       std::span<const DravV2MasterTensorSpec> masters,
                                                       std::span<const Qwen36AdditiveMasterReceipt> slots,
                                                       const Qwen36SelectedAllocationReceipt& receipt,
                                                       const Qwen36CompleteWorkspaceReceipt& completion);

}  // namespace quarvel
