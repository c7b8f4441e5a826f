/*
 * Encodes and decodes the slot receipt that ties a master to its stored record, and derives the
 * key and file name of its slot. Building a receipt from parts and parsing one from bytes both end
 * in the same encoder, and the receipt identity is hashed from that encoder's output, so one
 * receipt has one byte form and one identity. The private constructor leaves the identity unset,
 * so a receipt may leave this code only after one of the two factories has filled it in.
 */
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// The sum 8 + 2 + 2 + 32 + 8 + 32 + 4. With the 32 checksum bytes it makes the 120 of
// kQwen36MasterReceiptMinBytes, so a change of layout has to move both, and the cursor's start in
// the parser if the header changes.
constexpr std::uint64_t kFixedBytes = 88;  // everything before the record receipt
constexpr std::uint64_t kChecksumBytes = 32;
constexpr std::uint16_t kVersion = 1;

Digest32 checksum_of(std::span<const std::uint8_t> body) { return domain_hash(contexts::kQwen36MasterSlotReceipt, body); }

}  // namespace

Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> Qwen36AdditiveMasterReceipt::create(
    const ContentId& campaign_id, std::uint64_t ordinal, const Digest32& master_identity,
    TensorRecordReceipt record) {
  Qwen36AdditiveMasterReceipt receipt(std::move(record), campaign_id, ordinal, master_identity);
  // The encoding leaves receipt_id_ out, which is why it can be taken while the identity is still
  // unset.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, receipt.canonical_bytes());
  receipt.receipt_id_ = ContentId::of_bytes(bytes);
  return receipt;
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> Qwen36AdditiveMasterReceipt::canonical_bytes() const {
  auto record = record_.canonical_bytes();
  if (!record) return unexpected(E::store(std::move(record).error()));
  // Tested before the size is added to or cast to the 32-bit length field, so neither step can
  // lose bits.
  if (record->size() >= (std::uint64_t{1} << 32)) return unexpected(E::overflow("additive master receipt"));
  const std::uint64_t body = kFixedBytes + record->size();
  // Leaves room for the checksum: 524,288 - 32 - 88 lets a record receipt have at most 524,168
  // bytes. Without this the encoder could write a receipt that the parser refuses for its length.
  if (body > kQwen36MasterReceiptLimit - kChecksumBytes) {
    return unexpected(E::malformed("additive master receipt too large"));
  }
  std::vector<std::uint8_t> out;
  QV_TRY_MAP(try_reserve_exact(out, body + kChecksumBytes), E::from_alloc);
  out.insert(out.end(), kQwen36MasterReceiptMagic.begin(), kQwen36MasterReceiptMagic.end());
  append_le<std::uint16_t>(out, kVersion);
  append_le<std::uint16_t>(out, 0);
  out.insert(out.end(), campaign_id_.bytes().begin(), campaign_id_.bytes().end());
  append_le<std::uint64_t>(out, ordinal_);
  out.insert(out.end(), master_identity_.begin(), master_identity_.end());
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(record->size()));
  out.insert(out.end(), record->begin(), record->end());
  // Covers everything appended so far, so any new field must go in above this line.
  const Digest32 sum = checksum_of(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> Qwen36AdditiveMasterReceipt::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  // The lower bound also keeps the split into body and checksum and the fixed-offset header loads
  // below inside the input.
  if (bytes.size() < kQwen36MasterReceiptMinBytes || bytes.size() > kQwen36MasterReceiptLimit) {
    return unexpected(E::malformed("additive master receipt"));
  }
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  if (!std::ranges::equal(checksum_of(body), bytes.last(kChecksumBytes))) {
    return unexpected(E::malformed("additive master receipt checksum"));
  }
  if (!std::ranges::equal(bytes.first(8), kQwen36MasterReceiptMagic) || load_le<std::uint16_t>(bytes.data() + 8) != kVersion ||
      load_le<std::uint16_t>(bytes.data() + 10) != 0) {
    return unexpected(E::malformed("additive master receipt header"));
  }
  CanonicalCursor cursor(body, 12);
  QV_ASSIGN_OR_RETURN(const ContentId campaign_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(const std::uint64_t ordinal, cursor.u64());
  QV_ASSIGN_OR_RETURN(const Digest32 master_identity, cursor.digest());
  QV_ASSIGN_OR_RETURN(const std::uint32_t length, cursor.u32());
  // An input of exactly 120 bytes passes the size test above but has no room for a record, so its
  // length field can only be zero or too large.
  if (length == 0 || length > kQwen36MasterReceiptLimit) {
    return unexpected(E::malformed("additive master record receipt length"));
  }
  QV_ASSIGN_OR_RETURN(const auto record_bytes, cursor.take(length));
  auto record = TensorRecordReceipt::from_canonical_bytes(record_bytes);
  if (!record) return unexpected(E::store(std::move(record).error()));
  if (!cursor.at_end()) return unexpected(E::malformed("additive master receipt trailing bytes"));
  Qwen36AdditiveMasterReceipt receipt(std::move(*record), campaign_id, ordinal, master_identity);
  // Encoding the parsed fields again catches input that parses but is not what the encoder would
  // write, for instance a record receipt with a second accepted spelling.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> again, receipt.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(E::malformed("noncanonical additive master receipt"));
  receipt.receipt_id_ = ContentId::of_bytes(again);
  return receipt;
}

Digest32 qwen36_master_slot_key(std::uint64_t ordinal, std::string_view name) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kQwen36MasterSlotKey);
  std::uint8_t le[8];
  // The ordinal always takes eight bytes, so the name starts at a fixed place and needs no length
  // before it.
  store_le<std::uint64_t>(le, ordinal);
  h.update(le, sizeof le);
  h.update(name);
  return h.finalize();
}

std::string qwen36_master_slot_file_name(std::uint64_t ordinal, std::string_view name) {
  const Digest32 key = qwen36_master_slot_key(ordinal, name);
  return fmt::format("{:04}-{}{}", ordinal, hex_lower(key.data(), key.size()), kQwen36MasterSlotExtension);
}

}  // namespace quarvel
