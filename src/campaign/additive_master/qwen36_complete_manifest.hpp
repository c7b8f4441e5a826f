// The completion seal of a campaign, `workspace.complete.qv36c` ("QDQ36CM"): written once when
// every catalog entry has a verified master, it carries the base workspace's identities, the
// campaign identity, the identity of the ordered master set, the campaign's totals and every
// slot receipt in catalog order. The ContentId of its bytes is the campaign's completion
// identity, which every later stage binds to through Qwen36CompleteWorkspaceReceipt.
//
// Layout (little-endian; 345 bytes to 32 MiB):
//   0   8  "QDQ36CM\0"            173 32  campaign identity
//   8   2  version 1              205 32  ordered master set identity
//   10  2  reserved 0             237  8  additive coefficients
//   12 160 base workspace id,     245 64  the base summary, its third total the sealed
//          proof, manifest, model,          master count
//          policy digest          309  4  N, then N times a u32 length and a slot receipt
//   172 1  source identity status 1     32  BLAKE3 derive-key checksum of all preceding bytes
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen36CompletionMagic = {'Q', 'D', 'Q', '3', '6', 'C', 'M', 0};
inline constexpr std::string_view kQwen36CompletionFile = "workspace.complete.qv36c";
inline constexpr std::uint64_t kQwen36CompletionMinBytes = 345;
inline constexpr std::uint64_t kQwen36CompletionLimit = 33'554'432;

// What leaves a sealed campaign; every later record of the campaign embeds some of it.
struct Qwen36CompleteWorkspaceReceipt {
  Qwen36TensorWorkSummary summary;  // the third total is the sealed master count
  ContentId completion_id;          // of the exact seal bytes
  ContentId base_workspace_id;
  ContentId campaign_id;
  Digest32 master_set_id{};
  Digest32 source_model_id{};
  std::uint64_t additive_coefficients = 0;
  std::uint64_t completion_bytes = 0;

  friend bool operator==(const Qwen36CompleteWorkspaceReceipt&, const Qwen36CompleteWorkspaceReceipt&) = default;
};

// BLAKE3 derive-key under the master-set context over the receipt count (u64), then per
// receipt its ordinal (u64), its record's name length (u64) and name, and its master identity.
Digest32 derive_master_set_id(std::span<const Qwen36AdditiveMasterReceipt> receipts);

struct CompleteManifest {
  std::vector<Qwen36AdditiveMasterReceipt> receipts;  // catalog order
  ContentId workspace_id;
  ContentId proof_id;
  ContentId manifest_id;
  Digest32 model_id{};
  Digest32 policy_digest{};
  ContentId campaign_id;
  Digest32 master_set_id{};
  std::uint64_t additive_coefficients = 0;
  Qwen36TensorWorkSummary summary;

  // The seal of these receipts over `base`: more receipts than the base's additive tensors is
  // Mismatch "additive master count".
  static Result<CompleteManifest, Qwen36TensorWorkError> from_masters(const Qwen36WorkspaceReceipt& base,
                                                                      const ContentId& campaign_id,
                                                                      std::uint64_t additive_coefficients,
                                                                      std::vector<Qwen36AdditiveMasterReceipt> receipts);
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> canonical_bytes() const;
  // The strict reader: length, checksum, header, fields, nothing left over, and the same
  // bytes again when re-encoded.
  static Result<CompleteManifest, Qwen36TensorWorkError> from_canonical_bytes(std::span<const std::uint8_t> bytes);
  // Whether the five base digests are those of `base`.
  bool binds_base(const Qwen36WorkspaceReceipt& base) const {
    return workspace_id == base.workspace_id && proof_id == base.proof_id && manifest_id == base.manifest_id &&
           model_id == base.model_id && policy_digest == base.policy_digest;
  }
  // The receipt of this manifest read from (or written as) exactly `bytes`.
  Qwen36CompleteWorkspaceReceipt receipt(std::span<const std::uint8_t> bytes) const;

  friend bool operator==(const CompleteManifest&, const CompleteManifest&) = default;
};

}  // namespace quarvel
