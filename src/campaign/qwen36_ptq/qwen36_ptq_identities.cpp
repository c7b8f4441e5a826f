/*
 * Derives two BLAKE3 digests, each under its own context string. The allocator id depends on a
 * fixed text alone, while the recipe id hashes a packed 97-byte input whose order and widths are
 * part of the identity.
 */
#include "campaign/qwen36_ptq/qwen36_ptq_identities.hpp"

#include <array>

#include "format/contexts.hpp"
#include "platform/blake3.hpp"
#include "platform/endian.hpp"

namespace quarvel {

Digest32 physical_allocator_id() {
  return Blake3Hasher::derive_key(contexts::kQwen36PhysicalAllocator).update(kQwen36PhysicalAllocatorText).finalize();
}

Digest32 physical_allocation_recipe_id(DravV2Codec codec, const PhysicalBytes& compact,
                                       const PhysicalBytes& near_lossless, const ContentId& completion_id,
                                       const Digest32& master_set_id) {
  std::array<std::uint8_t, 32 + 32 + 1 + 4 * 8> input{};
  std::uint8_t* p = input.data();
  std::copy(completion_id.bytes().begin(), completion_id.bytes().end(), p);
  std::copy(master_set_id.begin(), master_set_id.end(), p + 32);
  p[64] = codec.tag();
  const std::uint64_t ceilings[] = {compact.serialized, compact.resident, near_lossless.serialized,
                                    near_lossless.resident};
  // The ceilings follow the one-byte tag without padding, at offsets 65, 73, 81 and 89, and end
  // exactly at byte 97.
  for (std::size_t i = 0; i < 4; ++i) store_le(p + 65 + 8 * i, ceilings[i]);
  return Blake3Hasher::derive_key(contexts::kQwen36PhysicalAllocationRecipe).update(input).finalize();
}

}  // namespace quarvel
