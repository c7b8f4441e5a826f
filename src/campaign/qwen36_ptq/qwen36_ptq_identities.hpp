// The two identities a package stage binds into its selected allocation: which allocation
// algorithm chose the plane counts, and what it answered to (the sealed campaign, the
// codec and the four byte ceilings).
#pragma once

#include <cstdint>

#include "store/content_id/content_id.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/identity.hpp"
#include "format/physical_bytes.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36PhysicalAllocatorText =
    "exact full-tile nested Hessian prefix allocator; stable tensor/tile/plane ties; v1";

// BLAKE3 derive-key of the allocator text.
Digest32 physical_allocator_id();

// BLAKE3 derive-key over the completion identity, the master set digest, the codec's tag
// (codec + 1), then compact serialized, compact resident, near-lossless serialized and
// near-lossless resident as u64 LE.
Digest32 physical_allocation_recipe_id(DravV2Codec codec, const PhysicalBytes& compact,
                                       const PhysicalBytes& near_lossless, const ContentId& completion_id,
                                       const Digest32& master_set_id);

}  // namespace quarvel
