// The canonical encodings of the selected allocation: the definition, its budgets and
// the receipt file, with their strict readers.
#include <algorithm>

#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// The receipt starts with these 8 magic bytes, a u16 version and a reserved u16, which puts the
// five 32-byte identities at bytes 12 to 171. The status byte and its seven zeros follow at 172,
// the length of the definition at 180 and the definition itself at 184. encode_receipt and
// decode_selection_receipt must change together if any of this moves.
constexpr std::uint8_t kReceiptMagic[8] = {'Q', 'D', 'Q', '3', '6', 'A', 'L', 0};
constexpr std::uint16_t kReceiptVersion = 1;
constexpr std::size_t kChecksumBytes = 32;
// A floor, not the size of a real receipt: it lets decode_selection_receipt subtract the 32
// checksum bytes without wrapping and still have 8 bytes of body. Anything longer but still
// incomplete fails later, when the cursor runs out.
constexpr std::size_t kReceiptMinimumBytes = 40;

// True for an empty span as well; the readers here pass it exactly seven reserved bytes.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0; });
}

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  append_le<T>(out, v);
}
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends the fields in file order to one growing buffer and seals it with a checksum.
// selection_id is not written, because it is computed from these very bytes.
Result<std::vector<std::uint8_t>, E> encode_receipt(const Qwen36SelectedAllocationReceipt& r) {
  std::vector<std::uint8_t> out;
  auto body = try_allocate([&]() -> Result<void, E> {
    put_bytes(out, kReceiptMagic);
    put<std::uint16_t>(out, kReceiptVersion);
    put<std::uint16_t>(out, 0);
    // The order is part of the format: the decoder reads five bare digests and assigns them by
    // position, so swapping two here would exchange identities without any length changing.
    for (const Digest32* d : {&r.completion_id, &r.base_workspace_id, &r.campaign_id, &r.master_set_id,
                              &r.source_model_id}) {
      put_bytes(out, *d);
    }
    // The decoder accepts only 1 here, followed by seven zero bytes.
    put<std::uint8_t>(out, 1);
    out.insert(out.end(), 7, 0);
    const auto spec = r.spec.canonical_bytes();
    static_assert(spec.size() < (std::uint64_t{1} << 32));  // the "allocation spec" length always fits
    put<std::uint32_t>(out, static_cast<std::uint32_t>(spec.size()));
    put_bytes(out, spec);
    put<std::uint64_t>(out, r.tensor_count);
    put<std::uint64_t>(out, r.tile_count);
    put_bytes(out, r.pair_id);
    // Each profile carries its own record length, so the two can differ in size and the second
    // starts right where the first ends.
    QV_TRY(encode_profile_receipt(r.compact, out));
    QV_TRY(encode_profile_receipt(r.near_lossless, out));
    // Hashed before it is appended, so the checksum covers every earlier byte, magic included, and
    // not itself.
    const Digest32 sum = domain_hash(contexts::kQwen36SelectionChecksum, out);
    put_bytes(out, sum);
    return {};
  });
  // Two layers of failure: the outer result says whether memory ran out while the buffer grew, the
  // inner one carries an encoding error from a profile. Both have to be checked before the buffer
  // is handed out.
  if (!body) return unexpected(E::allocation());
  QV_TRY(*body);
  return out;
}

}  // namespace

Result<PhysicalBytes, Qwen36TensorWorkError> decode_physical_bytes(CanonicalCursor& reader) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t serialized, reader.u64());
  QV_ASSIGN_OR_RETURN(const std::uint64_t resident, reader.u64());
  return PhysicalBytes{serialized, resident};
}

// Consumes a fixed 56 bytes on success: two pairs of 16, the presence byte with its seven zeros,
// and a last pair of 16.
Result<Qwen36ProfileBudget, Qwen36TensorWorkError> decode_profile_budget(CanonicalCursor& reader) {
  Qwen36ProfileBudget budget;
  QV_ASSIGN_OR_RETURN(budget.ceiling, decode_physical_bytes(reader));
  QV_ASSIGN_OR_RETURN(budget.metadata_cost, decode_physical_bytes(reader));
  QV_ASSIGN_OR_RETURN(const std::uint8_t presence, reader.u8());
  QV_ASSIGN_OR_RETURN(const auto reserved, reader.take(7));
  if (!all_zero(reserved)) return unexpected(E::malformed("selected allocation byte delta reserved bytes"));
  // Read even when the delta is absent, so that the cursor ends at the same place in both cases.
  QV_ASSIGN_OR_RETURN(const PhysicalBytes delta, decode_physical_bytes(reader));
  // Presence 1 over a zero pair gives a delta that is set and equal to zero, which is not the same
  // as no delta. Presence 0 over (0, 5) is refused, since dropping the 5 would let two byte
  // strings mean the same budget.
  if (presence == 1) {
    budget.byte_delta = delta;
  } else if (presence != 0 || delta != PhysicalBytes{}) {
    return unexpected(E::malformed("selected allocation byte delta"));
  }
  return budget;
}

Result<Qwen36SelectedAllocationSpec, Qwen36TensorWorkError> decode_allocation_spec(
    std::span<const std::uint8_t> bytes) {
  CanonicalCursor reader(bytes);
  QV_ASSIGN_OR_RETURN(const std::uint8_t tag, reader.u8());
  const auto codec = DravV2Codec::from_tag(tag);
  if (!codec) return unexpected(E::malformed("selected allocation codec"));
  QV_ASSIGN_OR_RETURN(const auto reserved, reader.take(7));
  if (!all_zero(reserved)) return unexpected(E::malformed("selected allocation spec reserved bytes"));
  QV_ASSIGN_OR_RETURN(const Digest32 allocator_id, reader.digest());
  QV_ASSIGN_OR_RETURN(const Digest32 recipe_id, reader.digest());
  QV_ASSIGN_OR_RETURN(Qwen36ProfileBudget compact, decode_profile_budget(reader));
  QV_ASSIGN_OR_RETURN(Qwen36ProfileBudget near_lossless, decode_profile_budget(reader));
  if (!reader.at_end()) return unexpected(E::malformed("selected allocation spec trailing bytes"));
  // Going through create applies the same rules to stored definitions as to new ones and computes
  // spec_id afresh, so no identity is taken from the input.
  QV_ASSIGN_OR_RETURN(Qwen36SelectedAllocationSpec spec,
                      Qwen36SelectedAllocationSpec::create(*codec, allocator_id, recipe_id, compact, near_lossless));
  // Last guard for a single spelling per definition. It also means the spec_id that create hashed
  // from its own encoding is the identity of the input bytes.
  if (!std::ranges::equal(spec.canonical_bytes(), bytes)) {
    return unexpected(E::malformed("noncanonical selected allocation spec"));
  }
  return spec;
}

// Writes 76 fixed bytes (two digests, the u64 plane count, the u32 length) and then the record.
// The record is encoded and measured before the buffer is touched, so those errors leave it
// unchanged; an allocation failure can leave part of the fields appended, and the caller must then
// drop the buffer, as encode_receipt does.
Result<void, Qwen36TensorWorkError> encode_profile_receipt(const Qwen36SelectedProfileReceipt& receipt,
                                                           std::vector<std::uint8_t>& out) {
  auto record = receipt.record.canonical_bytes();
  if (!record) return unexpected(E::store(std::move(record).error()));
  // The length is stored as a u32, so a larger size would be cut by the cast below and the reader
  // would split the file in the wrong place.
  if (record->size() >= (std::uint64_t{1} << 32)) return unexpected(E::overflow("allocation map receipt"));
  auto appended = try_allocate([&] {
    put_bytes(out, receipt.map_id);
    put_bytes(out, receipt.loss_digest);
    put<std::uint64_t>(out, receipt.selected_planes);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(record->size()));
    put_bytes(out, *record);
  });
  if (!appended) return unexpected(E::allocation());
  return {};
}

Result<Qwen36SelectedProfileReceipt, Qwen36TensorWorkError> decode_profile_receipt(CanonicalCursor& reader) {
  Qwen36SelectedProfileReceipt out;
  QV_ASSIGN_OR_RETURN(out.map_id, reader.digest());
  QV_ASSIGN_OR_RETURN(out.loss_digest, reader.digest());
  QV_ASSIGN_OR_RETURN(out.selected_planes, reader.u64());
  QV_ASSIGN_OR_RETURN(const std::uint32_t length, reader.u32());
  // The record parser is given exactly the announced bytes, so it cannot read into the next
  // profile; a length beyond the end of the body fails in the cursor first.
  QV_ASSIGN_OR_RETURN(const auto record, reader.take(length));
  auto decoded = TensorRecordReceipt::from_canonical_bytes(record);
  if (!decoded) return unexpected(E::store(std::move(decoded).error()));
  out.record = std::move(*decoded);
  return out;
}

// Copies the identities out of the parent and derives the selection identity. Nonzero counts and
// the order of the plane counts are not checked here but in validate_receipt_binding.
Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> Qwen36SelectedAllocationReceipt::create(
    const Qwen36CompleteWorkspaceReceipt& parent, const Qwen36SelectedAllocationSpec& spec, Qwen36SelectedProfileReceipt compact,
    Qwen36SelectedProfileReceipt near_lossless, std::uint64_t tensor_count, std::uint64_t tile_count,
    const Digest32& pair_id) {
  Qwen36SelectedAllocationReceipt receipt{
      .spec = spec,
      .compact = std::move(compact),
      .near_lossless = std::move(near_lossless),
      .selection_id = {},
      .completion_id = parent.completion_id.bytes(),
      .base_workspace_id = parent.base_workspace_id.bytes(),
      .campaign_id = parent.campaign_id.bytes(),
      .master_set_id = parent.master_set_id,
      .source_model_id = parent.source_model_id,
      .tensor_count = tensor_count,
      .tile_count = tile_count,
      .pair_id = pair_id,
  };
  // selection_id is still empty at this point, which does no harm because the encoding leaves it
  // out. The hash runs over the whole file image, checksum included, just as
  // decode_selection_receipt computes it.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, receipt.canonical_bytes());
  receipt.selection_id = ContentId::of_bytes(bytes);
  return receipt;
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> Qwen36SelectedAllocationReceipt::canonical_bytes() const {
  return encode_receipt(*this);
}

// Works from the outside in: size, checksum, header, fields, and finally a comparison with the
// receipt's own encoding. No field is interpreted until the checksum over the body matches.
Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> decode_selection_receipt(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kReceiptMinimumBytes || bytes.size() > kQwen36SelectionReceiptLimit) {
    return unexpected(E::malformed("selected allocation manifest length"));
  }
  // A 40-byte input leaves a body of 8 bytes: the magic can still be read, and the version is then
  // reported as truncated.
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  const Digest32 sum = domain_hash(contexts::kQwen36SelectionChecksum, body);
  if (!std::ranges::equal(sum, bytes.last(kChecksumBytes))) {
    return unexpected(E::malformed("selected allocation checksum"));
  }
  CanonicalCursor reader(body);
  QV_ASSIGN_OR_RETURN(const auto magic, reader.take(8));
  if (!std::ranges::equal(magic, kReceiptMagic)) return unexpected(E::malformed("selected allocation header"));
  QV_ASSIGN_OR_RETURN(const std::uint16_t version, reader.u16());
  if (version != kReceiptVersion) return unexpected(E::malformed("selected allocation header"));
  QV_ASSIGN_OR_RETURN(const std::uint16_t reserved, reader.u16());
  if (reserved != 0) return unexpected(E::malformed("selected allocation header"));

  // Filled in the order encode_receipt writes them: completion, base workspace, campaign, master
  // set, source model.
  Digest32 parent[5];
  for (Digest32& d : parent) {
    QV_ASSIGN_OR_RETURN(d, reader.digest());
  }
  QV_ASSIGN_OR_RETURN(const std::uint8_t status, reader.u8());
  if (status != 1) return unexpected(E::malformed("source identity status"));
  QV_ASSIGN_OR_RETURN(const auto zeros, reader.take(7));
  if (!all_zero(zeros)) return unexpected(E::malformed("selected allocation reserved bytes"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t spec_length, reader.u32());
  QV_ASSIGN_OR_RETURN(const auto spec_bytes, reader.take(spec_length));
  // Only a length of 184 can succeed: a shorter slice runs out of bytes and a longer one is
  // refused for its trailing bytes.
  QV_ASSIGN_OR_RETURN(Qwen36SelectedAllocationSpec spec, decode_allocation_spec(spec_bytes));
  QV_ASSIGN_OR_RETURN(const std::uint64_t tensor_count, reader.u64());
  QV_ASSIGN_OR_RETURN(const std::uint64_t tile_count, reader.u64());
  QV_ASSIGN_OR_RETURN(const Digest32 pair_id, reader.digest());
  QV_ASSIGN_OR_RETURN(Qwen36SelectedProfileReceipt compact, decode_profile_receipt(reader));
  QV_ASSIGN_OR_RETURN(Qwen36SelectedProfileReceipt near_lossless, decode_profile_receipt(reader));
  if (!reader.at_end()) return unexpected(E::malformed("selected allocation trailing bytes"));

  Qwen36SelectedAllocationReceipt receipt{
      .spec = std::move(spec),
      .compact = std::move(compact),
      .near_lossless = std::move(near_lossless),
      .selection_id = ContentId::of_bytes(bytes),
      .completion_id = parent[0],
      .base_workspace_id = parent[1],
      .campaign_id = parent[2],
      .master_set_id = parent[3],
      .source_model_id = parent[4],
      .tensor_count = tensor_count,
      .tile_count = tile_count,
      .pair_id = pair_id,
  };
  // Encoding again also recomputes the checksum, so equality covers the entire input and any
  // difference the field checks let through is refused.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> again, receipt.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(E::malformed("noncanonical selected allocation"));
  return receipt;
}

// The size limit already applies while the file is read, so an oversized file is not loaded whole
// before it is refused.
Result<Qwen36SelectedAllocationReceipt, Qwen36TensorWorkError> read_selection_receipt(std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(path, kQwen36SelectionReceiptLimit, kQwen36SelectionReceiptLabel));
  return decode_selection_receipt(bytes);
}

Result<void, Qwen36TensorWorkError> validate_receipt_binding(const Qwen36SelectedAllocationReceipt& receipt,
                                                             const Qwen36CompleteWorkspaceReceipt& parent,
                                                             const Digest32& campaign_id) {
  // The campaign identity must match both the parent and the one the caller expects. Plane counts
  // must be nested: compact 5 with near-lossless 5 passes, 6 with 5 does not. Every failed
  // condition gives the same mismatch error.
  const bool bound = receipt.completion_id == parent.completion_id.bytes() &&
                     receipt.base_workspace_id == parent.base_workspace_id.bytes() &&
                     receipt.campaign_id == parent.campaign_id.bytes() && receipt.master_set_id == parent.master_set_id &&
                     receipt.source_model_id == parent.source_model_id && receipt.campaign_id == campaign_id &&
                     receipt.tensor_count != 0 && receipt.tile_count != 0 &&
                     receipt.compact.selected_planes <= receipt.near_lossless.selected_planes;
  if (!bound) return unexpected(E::mismatch("selected allocation parent binding"));
  return {};
}

}  // namespace quarvel
