/*
 * Builds the declaration of a profile's allocation map record from plain identities and counts,
 * and moves map bytes between staged files and store records. The same field-based builder serves
 * declaring and checking: a receipt is validated by rebuilding both declarations from its own
 * fields and comparing. Writing goes from a sealed staged map through a record writer to a commit,
 * with the bytes hashed again on the way. Reading goes the other way, from a verified record into
 * a fresh staged map that is then sealed.
 */
#include "campaign/selected_allocation/allocation_map_record.hpp"

#include <algorithm>
#include <vector>

#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// Eight bytes with the closing zero spelled out, so the magic ends exactly where the version field
// begins at offset 8.
constexpr std::uint8_t kDescriptorMagic[8] = {'Q', 'D', 'Q', '3', '6', 'M', 'P', 0};
constexpr std::string_view kMapWriteAction = "write selected allocation map";

// Hashes just the characters of the kind text: the length comes from the string view, so no
// terminator enters the identity.
ContentId map_kind_id() {
  const std::string_view kind = contexts::kQwen36AllocationMapKind;
  return ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()));
}

E map_write(IoErrorKind kind) { return E::io(kMapWriteAction, kind); }

// Lays the fields out at fixed offsets with no gaps: 12 bytes of header, five 32-byte identities,
// then two 8-byte counts, 12 + 160 + 16 = 188. The bytes become the record's metadata, so any
// change of order or width here gives a declaration that no longer matches records already
// written.
std::array<std::uint8_t, kQwen36MapDescriptorBytes> descriptor(const Digest32& completion_id,
                                                               const Digest32& base_workspace_id,
                                                               const Digest32& campaign_id,
                                                               const Digest32& master_set_id,
                                                               const Qwen36SelectedAllocationSpec& spec,
                                                               DravV2Profile profile, std::uint64_t tensor_count,
                                                               std::uint64_t tile_count) {
  std::array<std::uint8_t, kQwen36MapDescriptorBytes> out{};
  std::ranges::copy(kDescriptorMagic, out.begin());
  store_le<std::uint16_t>(out.data() + 8, 1);
  out[10] = allocation_profile_code(profile);
  out[11] = spec.codec().tag();
  std::size_t at = 12;
  // The order of this list is the layout: the offset starts at 12 and grows by 32, so the
  // identities land at 12, 44, 76, 108 and 140, and the loop ends at 172, where the tensor count
  // goes.
  for (const Digest32* d : {&completion_id, &base_workspace_id, &campaign_id, &master_set_id, &spec.spec_id().bytes()}) {
    std::ranges::copy(*d, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += 32;
  }
  store_le<std::uint64_t>(out.data() + 172, tensor_count);
  store_le<std::uint64_t>(out.data() + 180, tile_count);
  return out;
}

}  // namespace

std::string_view allocation_map_record_name(DravV2Profile profile) {
  return profile == DravV2Profile::CompactV1 ? "drav-v2.compact-v1.allocation-map"
                                             : "drav-v2.near-lossless-v1.allocation-map";
}

// The source model identity is not part of the descriptor; it reaches the record only through the
// provenance arguments of the declaration below.
Result<TensorRecordSpec, Qwen36TensorWorkError> allocation_map_record_spec_from_fields(
    const Digest32& completion_id, const Digest32& base_workspace_id, const Digest32& campaign_id,
    const Digest32& master_set_id, const Digest32& source_model_id, const Qwen36SelectedAllocationSpec& spec,
    DravV2Profile profile, std::uint64_t tensor_count, std::uint64_t tile_count) {
  if (tile_count == 0) return unexpected(E::malformed("selected allocation tile count"));
  const auto bytes = descriptor(completion_id, base_workspace_id, campaign_id, master_set_id, spec, profile,
                                tensor_count, tile_count);
  // Keeps the rounding up below from wrapping: the largest count let through is 2^64 - 4, and
  // adding 3 gives exactly 2^64 - 1.
  if (tile_count >= kU64Max - 2) return unexpected(E::overflow("selected allocation map bytes"));
  std::vector<std::uint8_t> metadata;
  std::vector<std::uint64_t> shape;
  std::string name;
  // The three allocations run inside one guarded call, so running out of memory in any of them
  // comes back as an Allocation error.
  auto built = try_allocate([&] {
    metadata.assign(bytes.begin(), bytes.end());
    shape.assign(1, tile_count);
    name.assign(allocation_map_record_name(profile));
  });
  if (!built) return unexpected(E::allocation());
  // The last argument is the payload length, four tiles to a byte rounded up: 5 tiles give (5 + 3)
  // / 4 = 2 bytes.
  auto record = TensorRecordSpec::create(map_kind_id().bytes(), source_model_id, master_set_id, std::move(name),
                                         std::move(shape), std::move(metadata), (tile_count + 3) / 4);
  if (!record) return unexpected(E::store(std::move(record).error()));
  return std::move(*record);
}

// Works from the receipt alone and reads no record. CompactV1 is checked first, so its fault is
// the one reported when both profiles disagree. A field that cannot form a declaration, such as a
// tile count of 0, returns the builder's own error before any comparison.
Result<void, Qwen36TensorWorkError> validate_map_record_descriptors(const Qwen36SelectedAllocationReceipt& receipt) {
  for (const DravV2Profile profile : {DravV2Profile::CompactV1, DravV2Profile::NearLosslessV1}) {
    QV_ASSIGN_OR_RETURN(const TensorRecordSpec declared,
                        allocation_map_record_spec_from_fields(
                            receipt.completion_id, receipt.base_workspace_id, receipt.campaign_id,
                            receipt.master_set_id, receipt.source_model_id, receipt.spec, profile,
                            receipt.tensor_count, receipt.tile_count));
    if (!receipt.profile(profile).record.matches_spec(declared)) {
      return unexpected(E::mismatch("selected allocation map descriptor"));
    }
  }
  return {};
}

// Nothing is committed until the whole copy has been checked. The copy's result is held back while
// the writer's state is examined, because a failed record write makes the copy return success
// early.
Result<TensorRecordReceipt, Qwen36TensorWorkError> put_staged_allocation_map(const TensorWorkStore& store,
                                                                            const TensorRecordSpec& spec,
                                                                            const StagedPackedMap& map) {
  auto writer = TensorRecordWriter::begin(store, spec);
  if (!writer) return unexpected(E::store(std::move(writer).error()));

  // The staged file is copied exactly as it was sealed, or not at all.
  auto copy = [&]() -> Result<void, E> {
    if (!map.sealed()) return unexpected(map_write(IoErrorKind::InvalidData));
    const File& file = map.file();
    auto before = fstat_identity(file);
    if (!before) return unexpected(map_write(before.error().kind));
    // Checked before copying, since the loop below reads just the sealed length and would not
    // notice bytes beyond it.
    if (before->size != map.sealed_length()) return unexpected(map_write(IoErrorKind::InvalidData));
    // The handle is the one the staged map holds, so its position may be anywhere, such as at the
    // end after writing.
    if (auto at = seek_to(file, 0); !at) return unexpected(map_write(at.error().kind));
    std::vector<std::uint8_t> buffer;
    if (!try_zeroed_into(buffer, kPackedMapBufferBytes)) return unexpected(map_write(IoErrorKind::Other));
    Blake3Hasher hasher;
    // Reads in pieces of at most 65536 bytes; a sealed length of 65537 takes one full piece and
    // then one of a single byte. A short read is treated as the end of the file, not retried.
    for (std::uint64_t remaining = map.sealed_length(); remaining > 0;) {
      const auto piece =
          std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPackedMapBufferBytes)));
      auto got = read_up_to(file, piece);
      if (!got) return unexpected(map_write(got.error().kind));
      if (*got != piece.size()) return unexpected(map_write(IoErrorKind::UnexpectedEof));
      // A failed record write is the writer's to report (writer_state, below).
      if (auto written = writer->payload().write_all(piece); !written) return {};
      hasher.update(piece);
      remaining -= piece.size();
    }
    auto after = fstat_identity(file);
    if (!after) return unexpected(map_write(after.error().kind));
    // The bytes have already gone to the writer by now, so this comparison has to come before the
    // record is finished. The length catches a file that grew or shrank during the copy, the
    // digest one whose content differs at the same length.
    if (after->size != map.sealed_length() || hasher.finalize() != map.sealed_digest()) {
      return unexpected(map_write(IoErrorKind::InvalidData));
    }
    return {};
  };
  auto copied = copy();
  // Asked before the copy's result is looked at: a store failure takes precedence, and it is the
  // sole sign that the copy stopped at a failed write.
  if (auto state = writer->writer_state(); !state) return unexpected(E::store(std::move(state).error()));
  if (!copied) return unexpected(std::move(copied).error());
  auto staged = writer->finish();
  if (!staged) return unexpected(E::store(std::move(staged).error()));
  auto receipt = store.commit_staged(writer->guard(), std::move(*staged));
  if (!receipt) return unexpected(E::store(std::move(receipt).error()));
  return std::move(*receipt);
}

// The pieces are appended as the store hands them over, so the map is sealed only after the visit
// has succeeded as a whole. On any earlier return the local map goes out of scope and takes its
// temporary file with it. Tile codes are not examined here; a code of 3 shows up when a cursor
// reads the map.
Result<StagedPackedMap, Qwen36TensorWorkError> stage_verified_map(const TensorWorkStore& store,
                                                                  const TensorRecordReceipt& record,
                                                                  std::string_view prefix) {
  QV_ASSIGN_OR_RETURN(StagedPackedMap map, StagedPackedMap::create(store, prefix));
  QV_TRY(store.try_visit_verified(record, [&map](std::span<const std::uint8_t> piece) -> Result<void, E> {
    return map.append_bytes(piece);
  }));
  QV_TRY(map.seal(record.info.payload_length));
  return map;
}

}  // namespace quarvel
