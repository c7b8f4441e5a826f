// The workspace manifest `workspace.qv36w`: the plan's additive slots, the receipts of the
// stored preserved records in plan order, the four source digests and the summary, under a
// checksum. It is written once and never replaced; every later step reads it back strictly
// and checks it against the plan derived again from the proof.
//
// Encoding (little-endian; at most 32 MiB):
//   0   8  "QDQ36WS\0"          137  1  source identity status 1
//   8   1  version 1            138 64  the summary, eight u64 in their order
//   9  32  proof id             202  4  A, then A additive slot records
//   41 32  manifest id                  4  P, then P times: u32 L (1..20 MiB), L receipt bytes
//   73 32  model id                    32  BLAKE3 derive-key checksum of all preceding bytes
//  105 32  policy digest
// Additive slot record (52 + n + 8r bytes): u32 n (1..65536), name, u8 dtype 1 (BF16),
// u8 scope + 1, u8 role + 1, u8 state 0, u64 coefficients, 32-byte semantic digest,
// u32 rank r (1..32), r u64 dimensions outermost first.
// A and P are at most the pinned active-tensor total, which the caller passes in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen36WorkspaceMagic = {'Q', 'D', 'Q', '3', '6', 'W', 'S', 0};
inline constexpr std::uint8_t kQwen36WorkspaceVersion = 1;
inline constexpr std::string_view kQwen36WorkspaceManifestFile = "workspace.qv36w";
inline constexpr std::uint64_t kQwen36WorkspaceManifestLimit = 33'554'432;  // 32 MiB
// A tensor record receipt inside the manifest, and a preserved slot receipt file.
inline constexpr std::uint64_t kQwen36WorkspaceReceiptLimit = 20'971'520;  // 20 MiB

// What a verified reopening of the workspace yields, and what campaigns bind to.
struct Qwen36WorkspaceReceipt {
  Qwen36TensorWorkSummary summary;
  ContentId workspace_id;  // of the exact bytes of workspace.qv36w
  ContentId proof_id;
  ContentId manifest_id;
  Digest32 model_id{};
  Digest32 policy_digest{};
  std::uint64_t manifest_bytes = 0;  // the length of workspace.qv36w

  friend bool operator==(const Qwen36WorkspaceReceipt&, const Qwen36WorkspaceReceipt&) = default;
};

// The role of a stored tag (role index + 1, 1 to 15), or Malformed "additive tensor role".
Result<Qwen35TensorRole, Qwen36TensorWorkError> role_from_tag(std::uint8_t tag);
// The product of the dimensions, or Overflow "additive tensor coefficients".
Result<std::uint64_t, Qwen36TensorWorkError> checked_coefficients(std::span<const std::uint64_t> shape);

// Appends one additive slot record. A name of 0 or more than 65536 bytes or not UTF-8 is
// Malformed "additive tensor name"; a rank outside 1 to 32, a zero dimension or a product
// other than `coefficients` is Malformed "additive tensor shape".
Result<void, Qwen36TensorWorkError> append_additive_slot(std::vector<std::uint8_t>& out,
                                                         const Qwen36AdditiveWorkSlot& slot);
// Reads one additive slot record, checking every field in record order.
Result<Qwen36AdditiveWorkSlot, Qwen36TensorWorkError> decode_additive_slot(WorkspaceCursor& cursor);

struct WorkspaceManifest {
  std::vector<Qwen36AdditiveWorkSlot> additive_slots;
  std::vector<TensorRecordReceipt> preserved_receipts;  // in the order of the plan's preserved entries
  ContentId proof_id;
  ContentId manifest_id;
  Digest32 model_id{};
  Digest32 policy_digest{};
  Qwen36TensorWorkSummary summary;

  // The manifest built from the plan and the receipts of its preserved records.
  static Result<WorkspaceManifest, Qwen36TensorWorkError> of_plan(const WorkspacePlan& plan,
                                                                  std::vector<TensorRecordReceipt> receipts);

  // The encoded bytes, with at most `count_limit` slots and receipts (the pinned
  // active-tensor total); a result beyond 32 MiB is Malformed "workspace too large".
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> canonical_bytes(std::uint64_t count_limit) const;
  // The strict reader: length, checksum, magic, then every field in order, nothing left
  // before the checksum, and bytes that re-encode exactly.
  static Result<WorkspaceManifest, Qwen36TensorWorkError> from_canonical_bytes(std::span<const std::uint8_t> bytes,
                                                                               std::uint64_t count_limit);
  // Whether the manifest is the plan's: digests, summary, slots and receipt count (else
  // Mismatch "workspace source or policy binding"), then each receipt against its entry's
  // spec (else Mismatch "workspace preserved tensor").
  Result<void, Qwen36TensorWorkError> validate(const WorkspacePlan& plan) const;

  friend bool operator==(const WorkspaceManifest&, const WorkspaceManifest&) = default;
};

}  // namespace quarvel
