// The selected allocation definition: under which codec, for which allocation request
// and within which byte ceilings the two nested profiles of a sealed campaign are chosen.
// Its 184 canonical bytes (little-endian) are what the selection receipt embeds and what
// its identity is computed over:
//   0  codec tag (1 D2, 2 B3, 3 S34)   1  7 reserved zero bytes
//   8  allocator id (32)              40  recipe id (32)
//  72  compact budget (56)           128  near-lossless budget (56)
// A budget is its ceiling pair, its metadata pair, the byte-delta presence byte, seven
// reserved zero bytes and the delta pair (zero when absent), every count a u64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/selected_allocation/physical_allocation_error.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_rate.hpp"
#include "format/identity.hpp"
#include "format/physical_bytes.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

inline constexpr std::size_t kQwen36ProfileBudgetBytes = 56;
inline constexpr std::size_t kQwen36AllocationSpecBytes = 184;

// One profile's byte budget.
struct Qwen36ProfileBudget {
  PhysicalBytes ceiling{};        // exact ceilings, both nonzero
  PhysicalBytes metadata_cost{};  // what the package costs whatever the plane choices
  std::optional<PhysicalBytes> byte_delta;  // never set by the package stage

  friend bool operator==(const Qwen36ProfileBudget&, const Qwen36ProfileBudget&) = default;
};

class Qwen36SelectedAllocationSpec {
 public:
  // Checks, in order: both provenance identities nonzero (Malformed "selected allocation
  // provenance"); equal metadata costs and byte deltas (Mismatch "selected allocation
  // metadata costs"); every ceiling nonzero and the compact one at most the near-lossless
  // one in both counts (Mismatch "selected allocation profile ceilings").
  static Result<Qwen36SelectedAllocationSpec, Qwen36TensorWorkError> create(DravV2Codec codec,
                                                                            const Digest32& allocator_id,
                                                                            const Digest32& recipe_id,
                                                                            Qwen36ProfileBudget compact,
                                                                            Qwen36ProfileBudget near_lossless);

  // The definition of whole-tile masters whose ceilings are known to hold at least one
  // plane per tile in both profiles: the metadata cost is the rate model's fixed pair, and
  // each profile's ceilings (serialized rounded down to a multiple of 8) must leave room for
  // every tile's first plane. Under S34 every master must have been fitted under S34. The
  // first profile that cannot hold one plane per tile is CeilingExceeded, with the bytes one
  // plane per tile needs and its ceilings as given.
  static Result<Qwen36SelectedAllocationSpec, Qwen36PhysicalAllocationError> for_uniform_full_tiles(
      DravV2Codec codec, const Digest32& allocator_id, const Digest32& recipe_id,
      std::span<const DravV2MasterTensorSpec> masters, PhysicalBytes compact_ceiling,
      PhysicalBytes near_lossless_ceiling);

  std::array<std::uint8_t, kQwen36AllocationSpecBytes> canonical_bytes() const;

  DravV2Codec codec() const { return codec_; }
  const Digest32& allocator_id() const { return allocator_id_; }
  const Digest32& recipe_id() const { return recipe_id_; }
  const Qwen36ProfileBudget& compact() const { return compact_; }
  const Qwen36ProfileBudget& near_lossless() const { return near_lossless_; }
  const Qwen36ProfileBudget& budget(DravV2Profile profile) const {
    return profile == DravV2Profile::CompactV1 ? compact_ : near_lossless_;
  }
  const ContentId& spec_id() const { return spec_id_; }

  friend bool operator==(const Qwen36SelectedAllocationSpec&, const Qwen36SelectedAllocationSpec&) = default;

 private:
  Qwen36SelectedAllocationSpec(DravV2Codec codec, const Digest32& allocator_id, const Digest32& recipe_id,
                               const Qwen36ProfileBudget& compact, const Qwen36ProfileBudget& near_lossless)
      : compact_(compact),
        near_lossless_(near_lossless),
        allocator_id_(allocator_id),
        recipe_id_(recipe_id),
        codec_(codec) {}

  Qwen36ProfileBudget compact_;
  Qwen36ProfileBudget near_lossless_;
  Digest32 allocator_id_{};
  Digest32 recipe_id_{};
  ContentId spec_id_;
  DravV2Codec codec_;
};

// The 56 bytes of one budget.
std::array<std::uint8_t, kQwen36ProfileBudgetBytes> encode_profile_budget(const Qwen36ProfileBudget& budget);

// Strict readers at the cursor, which they move past what they read. Running out of bytes is
// Malformed "truncated additive campaign artifact"; a position that would overflow is
// Overflow "additive campaign cursor".
Result<PhysicalBytes, Qwen36TensorWorkError> decode_physical_bytes(CanonicalCursor& cursor);
// A nonzero reserved byte is Malformed "selected allocation byte delta reserved bytes"; a
// presence byte other than 1, or 0 over a nonzero pair, Malformed "selected allocation byte
// delta".
Result<Qwen36ProfileBudget, Qwen36TensorWorkError> decode_profile_budget(CanonicalCursor& cursor);
// Exactly the bytes canonical_bytes writes, checked field by field (codec, reserved bytes,
// trailing bytes), then through `create`, then against their own re-encoding.
Result<Qwen36SelectedAllocationSpec, Qwen36TensorWorkError> decode_allocation_spec(
    std::span<const std::uint8_t> bytes);

// The uniform rate model of the masters under `codec`: one stream description per master
// (no layout transform, its name and dimensions, scale groups of 128).
Result<DravV2UniformRateModel, Qwen36PhysicalAllocationError> uniform_rate_model(
    DravV2Codec codec, std::span<const DravV2MasterTensorSpec> masters);

}  // namespace quarvel
