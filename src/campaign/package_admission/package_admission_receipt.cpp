/*
 * Encodes and decodes the package admission receipt, the record that ties two profile packages to
 * the selection they came from. Encoding builds the header and bound digests, appends the compact
 * block and then the near-lossless one, and closes with a checksum over all of it. Decoding runs
 * the other way: length and checksum come first, then a single cursor walks the body in that same
 * order. Both directions take their field order from shared pointer tables, so they cannot drift
 * apart. A decoded receipt is finally encoded again and must reproduce the input byte for byte.
 */
#include "campaign/package_admission/package_admission_receipt.hpp"

#include <algorithm>
#include <array>

#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

constexpr std::uint8_t kMagic[8] = {'Q', 'D', 'Q', '3', '6', 'P', 'K', 0};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kChecksumBytes = 32;
// The 8 magic bytes plus the 32-byte checksum. With at least this many bytes, splitting off the
// checksum cannot wrap below zero, and the body always has room for the magic; shorter bodies than
// a full receipt are left to the cursor.
constexpr std::size_t kMinimumBytes = 40;

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The eight bound digests in their encoded order (const or not, as the receipt is).
template <class R>
auto bound_digests(R& r) {
  // The array order is the file order. Eight digests of 32 bytes after the 12 header bytes put the
  // first profile block at offset 268. Pointers let the encoder read and the decoder fill the same
  // members.
  return std::array{&r.selection_id,  &r.completion_id,       &r.spec_id,
                    &r.pair_id,       &r.compact_map_id,      &r.compact_loss_digest,
                    &r.near_lossless_map_id, &r.near_lossless_loss_digest};
}

// The package ledger's u64 fields in their encoded order; the byte field sits after the fifth.
template <class L>
auto ledger_fields(L& l) {
  // Reordering or adding an entry changes the file format. Fifteen fields take 120 bytes; the byte
  // field and its seven zeros bring the block to 128.
  return std::array{&l.metadata_bytes, &l.layout_bytes,  &l.presence_map_bytes, &l.allocation_map_bits,
                    &l.outside_map_presence_bits, &l.ragged_presence_bits, &l.tiles, &l.tile_capacity,
                    &l.payload_bytes,  &l.scale_bytes,   &l.alignment_bytes,    &l.unpadded_bytes,
                    &l.total_bytes,    &l.padding_trits, &l.terminal_padding_bits};
}

template <class L>
auto runtime_fields(L& l) {
  // Ten u64 fields, 80 bytes, with no padding between them.
  return std::array{&l.payload_bytes, &l.scale_bytes, &l.allocation_map_bytes, &l.rank_prefix_bytes,
                    &l.allocation_map_bits, &l.terminal_map_bits, &l.reserved, &l.tiles, &l.planes,
                    &l.resident_bytes};
}

}  // namespace

void encode_package_ledger(std::vector<std::uint8_t>& out, const DravV2PackageLedger& ledger) {
  const auto fields = ledger_fields(ledger);
  for (std::size_t i = 0; i < 5; ++i) append_le<std::uint64_t>(out, *fields[i]);
  out.push_back(ledger.header_tail_bits);
  // Pads the single byte to eight, so the sixth u64 starts at offset 48 of the ledger: 5 * 8 + 1 +
  // 7.
  out.insert(out.end(), 7, 0);
  for (std::size_t i = 5; i < fields.size(); ++i) append_le<std::uint64_t>(out, *fields[i]);
}

void encode_runtime_ledger(std::vector<std::uint8_t>& out, const Qwen36PackageRuntimeLedger& ledger) {
  for (const std::uint64_t* field : runtime_fields(ledger)) append_le<std::uint64_t>(out, *field);
}

Result<void, Qwen36TensorWorkError> encode_profile(std::vector<std::uint8_t>& out,
                                                   const Qwen36PackageProfileReceipt& profile) {
  // The record is encoded and measured before anything is appended, so a record that fails to
  // encode or is too long leaves `out` as it was.
  auto record = profile.record.canonical_bytes();
  if (!record) return unexpected(E::store(std::move(record).error()));
  if (record->size() >= (std::uint64_t{1} << 32)) return unexpected(E::overflow("package record receipt"));
  auto appended = try_allocate([&] {
    put_bytes(out, profile.package_id.bytes());
    encode_package_ledger(out, profile.package_ledger);
    encode_runtime_ledger(out, profile.runtime_ledger);
    // The cast cannot truncate, as sizes of 2^32 and more were refused above. A block is 244 bytes
    // plus the record: 32 + 128 + 80 + 4.
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(record->size()));
    put_bytes(out, *record);
  });
  if (!appended) return unexpected(E::allocation());
  return {};
}

Result<Qwen36PackageProfileReceipt, Qwen36TensorWorkError> decode_profile(CanonicalCursor& cursor) {
  Qwen36PackageProfileReceipt out;
  QV_ASSIGN_OR_RETURN(const Digest32 package_id, cursor.digest());
  out.package_id = PackageId(package_id);
  // These point into `out`, so each read below stores straight into the ledger being returned.
  const auto fields = ledger_fields(out.package_ledger);
  for (std::size_t i = 0; i < 5; ++i) {
    QV_ASSIGN_OR_RETURN(*fields[i], cursor.u64());
  }
  QV_ASSIGN_OR_RETURN(out.package_ledger.header_tail_bits, cursor.u8());
  QV_ASSIGN_OR_RETURN(const auto reserved, cursor.take(7));
  if (!std::ranges::all_of(reserved, [](std::uint8_t b) { return b == 0; })) {
    return unexpected(E::malformed("package ledger reserved bytes"));
  }
  for (std::size_t i = 5; i < fields.size(); ++i) {
    QV_ASSIGN_OR_RETURN(*fields[i], cursor.u64());
  }
  for (std::uint64_t* field : runtime_fields(out.runtime_ledger)) {
    QV_ASSIGN_OR_RETURN(*field, cursor.u64());
  }
  const Qwen36PackageRuntimeLedger& r = out.runtime_ledger;
  // The total is recomputed instead of taken from the file: payload 100, scales 20, map 8 and rank
  // prefixes 4 must come with a resident total of 132. The addition is checked, so a wrapped sum
  // cannot match by chance.
  std::uint64_t resident = r.payload_bytes;
  for (const std::uint64_t part : {r.scale_bytes, r.allocation_map_bytes, r.rank_prefix_bytes}) {
    if (!checked_add_into(resident, part)) return unexpected(E::overflow("package runtime ledger"));
  }
  if (r.reserved != 0 || resident != r.resident_bytes) return unexpected(E::malformed("package runtime ledger"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t length, cursor.u32());
  QV_ASSIGN_OR_RETURN(const auto record, cursor.take(length));
  auto decoded = TensorRecordReceipt::from_canonical_bytes(record);
  if (!decoded) return unexpected(E::store(std::move(decoded).error()));
  out.record = std::move(*decoded);
  return out;
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> Qwen36PackageAdmissionReceipt::canonical_bytes() const {
  std::vector<std::uint8_t> out;
  auto header = try_allocate([&] {
    put_bytes(out, kMagic);
    append_le<std::uint16_t>(out, kVersion);
    append_le<std::uint16_t>(out, 0);
    for (const Digest32* d : bound_digests(*this)) put_bytes(out, *d);
  });
  if (!header) return unexpected(E::allocation());
  QV_TRY(encode_profile(out, compact));
  QV_TRY(encode_profile(out, near_lossless));
  // Measured before the checksum is added, so the body may hold at most 524,288 - 32 = 524,256
  // bytes.
  if (out.size() > kQwen36AdmissionReceiptLimit - kChecksumBytes) {
    return unexpected(E::malformed("package admission size"));
  }
  // Hashed while `out` still ends at the second block; the checksum covers the magic and header
  // but not itself.
  const Digest32 sum = domain_hash(contexts::kQwen36PackageAdmissionChecksum, out);
  auto closed = try_allocate([&] { put_bytes(out, sum); });
  if (!closed) return unexpected(E::allocation());
  return out;
}

Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> decode_admission(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMinimumBytes || bytes.size() > kQwen36AdmissionReceiptLimit) {
    return unexpected(E::malformed("package admission length"));
  }
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  const Digest32 sum = domain_hash(contexts::kQwen36PackageAdmissionChecksum, body);
  if (!std::ranges::equal(sum, bytes.last(kChecksumBytes))) {
    return unexpected(E::malformed("package admission checksum"));
  }
  CanonicalCursor cursor(body);
  QV_ASSIGN_OR_RETURN(const auto magic, cursor.take(sizeof kMagic));
  if (!std::ranges::equal(magic, kMagic)) return unexpected(E::malformed("package admission header"));
  // Each header field is judged as soon as it is read, so a wrong version is a header fault
  // even when the body ends before the reserved field.
  QV_ASSIGN_OR_RETURN(const std::uint16_t version, cursor.u16());
  if (version != kVersion) return unexpected(E::malformed("package admission header"));
  QV_ASSIGN_OR_RETURN(const std::uint16_t reserved, cursor.u16());
  if (reserved != 0) return unexpected(E::malformed("package admission header"));

  Qwen36PackageAdmissionReceipt receipt;
  for (Digest32* d : bound_digests(receipt)) {
    QV_ASSIGN_OR_RETURN(*d, cursor.digest());
  }
  QV_ASSIGN_OR_RETURN(receipt.compact, decode_profile(cursor));
  QV_ASSIGN_OR_RETURN(receipt.near_lossless, decode_profile(cursor));
  if (!cursor.at_end()) return unexpected(E::malformed("package admission trailing bytes"));
  // Taken over the whole input, checksum included. It is not part of the encoding, so setting it
  // before the re-encoding below changes nothing there.
  receipt.admission_id = ContentId::of_bytes(bytes);
  // Catches any input that decodes to the right values but is not the one spelling the encoder
  // gives them, so equal receipts have equal bytes and one admission id.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> again, receipt.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(E::malformed("noncanonical package admission"));
  return receipt;
}

Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> read_admission(std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(path, kQwen36AdmissionReceiptLimit, kQwen36AdmissionReceiptLabel));
  return decode_admission(bytes);
}

}  // namespace quarvel
