// The package admission receipt, package-admission.qv36p in the selection store: both
// profiles' package records with their package identities and byte ledgers, bound to the
// selection they were materialised from by eight digests. Written once by the admission,
// read back strictly by every later stage and by the selection store's reclamation, which
// keeps the two package records it names.
//
// File (little-endian; 40 bytes to 512 KiB):
//    0  magic "QDQ36PK\0"   8 u16 version 1   10 u16 reserved 0
//   12  selection id, completion id, spec id, pair id, CompactV1 map id and loss digest,
//       NearLosslessV1 map id and loss digest (32 bytes each)
//  268  the CompactV1 profile block, then the NearLosslessV1 one
//  end-32 checksum: BLAKE3 derive-key under the admission-checksum context over the rest
// A profile block is the package id (32), the package ledger (128: five u64, the one-byte
// field, seven zero bytes, ten u64), the runtime ledger (ten u64), a u32 length R and the R
// bytes of the package record's receipt.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/drav_v2_index.hpp"
#include "format/drav_v2_writer.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct Qwen36SelectedAllocationReceipt;

inline constexpr std::string_view kQwen36AdmissionReceiptFile = "package-admission.qv36p";
inline constexpr std::uint64_t kQwen36AdmissionReceiptLimit = 524'288;  // 512 KiB
inline constexpr std::string_view kQwen36AdmissionReceiptLabel = "selected package admission";
inline constexpr std::size_t kQwen36PackageLedgerBytes = 128;
inline constexpr std::size_t kQwen36RuntimeLedgerBytes = 80;

// The sum over a package's tensors of what the strict reader measures of each one's resident
// form: the same ten fields in the same order.
using Qwen36PackageRuntimeLedger = DravV2IndexedRuntimeLedger;

struct Qwen36PackageProfileReceipt {
  TensorRecordReceipt record;  // the published package record
  PackageId package_id;        // of the package bytes
  DravV2PackageLedger package_ledger;
  Qwen36PackageRuntimeLedger runtime_ledger;

  friend bool operator==(const Qwen36PackageProfileReceipt&, const Qwen36PackageProfileReceipt&) = default;
};

struct Qwen36PackageAdmissionReceipt {
  Qwen36PackageProfileReceipt compact;
  Qwen36PackageProfileReceipt near_lossless;
  ContentId admission_id;  // of the canonical bytes, checksum included; not encoded
  // The eight bound digests, in their encoded order.
  Digest32 selection_id{};
  Digest32 completion_id{};
  Digest32 spec_id{};
  Digest32 pair_id{};
  Digest32 compact_map_id{};
  Digest32 compact_loss_digest{};
  Digest32 near_lossless_map_id{};
  Digest32 near_lossless_loss_digest{};

  // The receipt of two published profiles bound to `selection`: its eight digests copied from
  // the selection, its admission id that of its own bytes (package_record.cpp).
  static Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> from_selection(
      const Qwen36SelectedAllocationReceipt& selection, Qwen36PackageProfileReceipt compact,
      Qwen36PackageProfileReceipt near_lossless);

  // The file bytes; more than 512 KiB with the checksum is Malformed "package admission size".
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> canonical_bytes() const;

  friend bool operator==(const Qwen36PackageAdmissionReceipt&, const Qwen36PackageAdmissionReceipt&) = default;
};

// Append the 128-byte and the 80-byte encodings.
void encode_package_ledger(std::vector<std::uint8_t>& out, const DravV2PackageLedger& ledger);
void encode_runtime_ledger(std::vector<std::uint8_t>& out, const Qwen36PackageRuntimeLedger& ledger);

// Appends one profile block; a record receipt that does not encode is Store, one of 2^32
// bytes or more Overflow "package record receipt".
Result<void, Qwen36TensorWorkError> encode_profile(std::vector<std::uint8_t>& out,
                                                   const Qwen36PackageProfileReceipt& profile);
// One profile block at the cursor: a nonzero byte among the seven after the ledger's byte
// field is Malformed "package ledger reserved bytes"; a runtime ledger whose reserved field
// is not zero or whose resident total is not the sum of its four byte fields is Malformed
// "package runtime ledger" (Overflow when that sum overflows); the record receipt's own
// failure is Store.
Result<Qwen36PackageProfileReceipt, Qwen36TensorWorkError> decode_profile(CanonicalCursor& cursor);

// The strict reader over file bytes: length (Malformed "package admission length"),
// checksum, header, the eight digests, both blocks, nothing before the checksum and byte
// equality with the re-encoding. The result carries the admission id of `bytes`.
Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> decode_admission(std::span<const std::uint8_t> bytes);
// The receipt file at `path`: a regular file (not followed) of at most 512 KiB, else Invalid
// "selected package admission", read whole and decoded strictly.
Result<Qwen36PackageAdmissionReceipt, Qwen36TensorWorkError> read_admission(std::string_view path);

}  // namespace quarvel
