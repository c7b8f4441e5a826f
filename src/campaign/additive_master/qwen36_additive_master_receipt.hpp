// The slot receipt of one installed master ("QDQ36AR"): it binds the campaign identity, the
// master's ordinal and the master identity the validator derived to the receipt of the work
// record holding the master. It is the exact content of the master's slot file in
// `additive-slots`, the only thing that says which record is the master of which slot.
//
// Canonical bytes (little-endian; 120 + R bytes, at most 512 KiB):
//   0  8  "QDQ36AR\0"        52 32  master identity
//   8  2  version 1          84  4  R, the record receipt's length
//   10 2  reserved 0         88  R  the record receipt ("QDTWREF")
//   12 32 campaign identity      32 BLAKE3 derive-key checksum of all preceding bytes
//   44 8  ordinal
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen36MasterReceiptMagic = {'Q', 'D', 'Q', '3', '6', 'A', 'R', 0};
inline constexpr std::uint64_t kQwen36MasterReceiptMinBytes = 120;
inline constexpr std::uint64_t kQwen36MasterReceiptLimit = 524'288;  // 512 KiB
inline constexpr std::string_view kQwen36AdditiveSlotsDirectory = "additive-slots";
inline constexpr std::string_view kQwen36MasterSlotExtension = ".qv36mref";

class Qwen36AdditiveMasterReceipt {
 public:
  static Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> create(const ContentId& campaign_id,
                                                                          std::uint64_t ordinal,
                                                                          const Digest32& master_identity,
                                                                          TensorRecordReceipt record);
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> canonical_bytes() const;
  // Accepts exactly the bytes canonical_bytes writes: length, checksum, header, fields,
  // nothing left over, and the same bytes again when re-encoded.
  static Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> from_canonical_bytes(
      std::span<const std::uint8_t> bytes);

  const TensorRecordReceipt& record() const { return record_; }
  // ContentId of the canonical bytes.
  const ContentId& receipt_id() const { return receipt_id_; }
  const ContentId& campaign_id() const { return campaign_id_; }
  std::uint64_t ordinal() const { return ordinal_; }
  const Digest32& master_identity() const { return master_identity_; }

  // Same ordinal, receipt identity, campaign and master identity, and records of one
  // description; the receipt identity covers every other byte.
  friend bool operator==(const Qwen36AdditiveMasterReceipt& a, const Qwen36AdditiveMasterReceipt& b) {
    return a.ordinal_ == b.ordinal_ && a.receipt_id_ == b.receipt_id_ && a.campaign_id_ == b.campaign_id_ &&
           a.master_identity_ == b.master_identity_ && a.record_.info == b.record_.info;
  }

 private:
  Qwen36AdditiveMasterReceipt(TensorRecordReceipt record, const ContentId& campaign_id, std::uint64_t ordinal,
                              const Digest32& master_identity)
      : record_(std::move(record)), campaign_id_(campaign_id), ordinal_(ordinal), master_identity_(master_identity) {}

  TensorRecordReceipt record_;
  ContentId receipt_id_;
  ContentId campaign_id_;
  std::uint64_t ordinal_ = 0;
  Digest32 master_identity_{};
};

// BLAKE3 derive-key under the master slot key context over the ordinal (u64 LE) and the
// name's bytes, no length between them.
Digest32 qwen36_master_slot_key(std::uint64_t ordinal, std::string_view name);
// "<ordinal, at least 4 digits>-<slot key, 64 lowercase hex digits>.qv36mref"
std::string qwen36_master_slot_file_name(std::uint64_t ordinal, std::string_view name);

}  // namespace quarvel
