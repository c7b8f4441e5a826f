// The plan of a Qwen3.6 tensor workspace, derived from an admitted source's proof: which
// tensors become additive ternary masters (the additive slots, whose positions are the
// tensor indices of every campaign and evidence record), which stay BF16 and are stored as
// work-store records (the preserved entries), the four digests that bind the workspace to
// the source, and the totals that must equal the pinned checkpoint's.
//
// The plan is never stored on its own: every open derives it again from the proof, and the
// workspace manifest is checked against it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_source_admission/qwen36_source_proof.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel {

// The eight totals of a workspace, in their stored order.
struct Qwen36TensorWorkSummary {
  std::uint64_t active_tensors = 0;           // additive plus preserved
  std::uint64_t additive_tensors = 0;         // converted to additive ternary masters
  std::uint64_t deferred_mtp_tensors = 0;     // always 0: the MTP tensors are active
  std::uint64_t preserved_tensors = 0;        // kept as BF16 records
  std::uint64_t deferred_vision_tensors = 0;  // excluded from the conversion
  std::uint64_t active_coefficients = 0;      // of every additive and preserved tensor
  std::uint64_t preserved_coefficients = 0;
  std::uint64_t preserved_payload_bytes = 0;  // 2 per preserved coefficient

  friend bool operator==(const Qwen36TensorWorkSummary&, const Qwen36TensorWorkSummary&) = default;
};

// Appends the eight totals as u64 little-endian in their order, as every workspace and
// campaign record stores them.
void append_work_summary(std::vector<std::uint8_t>& out, const Qwen36TensorWorkSummary& summary);

// The totals of the pinned Qwen3.6-27B checkpoint. Every workspace the shipped path opens
// must count exactly these; the active-tensor total also bounds the slot and receipt counts
// of the workspace manifest and of the campaign records.
inline constexpr Qwen36TensorWorkSummary kQwen36PinnedWorkTotals = {
    .active_tensors = 866,
    .additive_tensors = 506,
    .deferred_mtp_tensors = 0,
    .preserved_tensors = 360,
    .deferred_vision_tensors = 333,
    .active_coefficients = 27'320'697'856,
    .preserved_coefficients = 2'671'616,
    .preserved_payload_bytes = 5'343'232,
};
// The totals a workspace of a checkpoint with this coverage summary counts.
constexpr Qwen36TensorWorkSummary qwen36_work_totals(const Qwen35CoverageSummary& coverage) {
  return {
      .active_tensors = coverage.included.tensors,
      .additive_tensors = coverage.additive_ternary.tensors,
      .deferred_mtp_tensors = 0,
      .preserved_tensors = coverage.preserve_source.tensors,
      .deferred_vision_tensors = coverage.excluded_future_vision.tensors,
      .active_coefficients = coverage.included.coefficients,
      .preserved_coefficients = coverage.preserve_source.coefficients,
      .preserved_payload_bytes = 2 * coverage.preserve_source.coefficients,
  };
}
static_assert(qwen36_work_totals(kQwen36FrozenSummary) == kQwen36PinnedWorkTotals);
static_assert(kQwen36PinnedWorkTotals.active_tensors == kQwen36FrozenSummary.included.tensors);
static_assert(kQwen36PinnedWorkTotals.additive_tensors == kQwen36FrozenSummary.additive_ternary.tensors);
static_assert(kQwen36PinnedWorkTotals.preserved_tensors == kQwen36FrozenSummary.preserve_source.tensors);
static_assert(kQwen36PinnedWorkTotals.deferred_vision_tensors == kQwen36FrozenSummary.excluded_future_vision.tensors);
static_assert(kQwen36PinnedWorkTotals.active_coefficients == kQwen36FrozenSummary.included.coefficients);
static_assert(kQwen36PinnedWorkTotals.preserved_coefficients == kQwen36FrozenSummary.preserve_source.coefficients);
static_assert(kQwen36PinnedWorkTotals.preserved_payload_bytes == 2 * kQwen36FrozenSummary.preserve_source.coefficients);

// One tensor that becomes an additive ternary master.
struct Qwen36AdditiveWorkSlot {
  std::string name;                   // UTF-8, 1 to 65536 bytes
  std::vector<std::uint64_t> shape;   // rank 1 to 32, no dimension 0
  std::uint64_t coefficients = 0;     // the product of the dimensions
  Digest32 semantic_digest{};         // from the source's semantic model manifest
  Qwen35TensorScope scope = Qwen35TensorScope::Language;
  Qwen35TensorRole role = Qwen35TensorRole::TokenEmbedding;

  friend bool operator==(const Qwen36AdditiveWorkSlot&, const Qwen36AdditiveWorkSlot&) = default;
};

// The kind of every preserved record, and its kind identity (ContentId::of_bytes of the text).
inline constexpr std::string_view kQwen36PreservedRecordKind = "quarvel qwen3.6 preserved bf16 tensor record v1";
Digest32 qwen36_preserved_kind_id();

// The preserved descriptor "QDQ36PB", a preserved record's schema metadata (117 bytes):
//   0 magic "QDQ36PB\0"   8 u8 version 1   9 proof id   41 manifest id   73 policy digest
//   105 u8 dtype 1 (BF16)   106 u8 scope + 1   107 u8 role + 1   108 u8 disposition + 1 (2)
//   109 u64 coefficients
// It has no checksum and is never decoded: a record's description is compared byte for byte
// with the declaration. The model identity is the record's first provenance identity instead.
inline constexpr std::size_t kQwen36PreservedDescriptorBytes = 117;
std::array<std::uint8_t, kQwen36PreservedDescriptorBytes> qwen36_preserved_descriptor(
    const ContentId& proof_id, const ContentId& manifest_id, const Digest32& policy_digest, Qwen35TensorScope scope,
    Qwen35TensorRole role, std::uint64_t coefficients);

// One preserved tensor of the plan: the declaration of its record (kind identity, the model
// identity and the tensor's semantic digest as provenance, name, shape, descriptor, and
// 2 bytes per coefficient of payload).
struct PreservedPlanEntry {
  TensorRecordSpec spec;

  const std::string& name() const { return spec.info().name; }
  std::span<const std::uint64_t> shape() const { return spec.info().shape; }
  // The source tensor's semantic digest: the record's second provenance identity.
  const Digest32& semantic_digest() const { return spec.info().provenance_ids[1]; }
  std::uint64_t payload_length() const { return spec.info().payload_length; }
};

class WorkspacePlan {
 public:
  // The plan of an admitted source's proof, checked against the totals of its pin
  // (kQwen36PinnedWorkTotals on the shipped path).
  static Result<WorkspacePlan, Qwen36TensorWorkError> from_proof(const Qwen36SourceProof& proof);
  // The plan of these parts, checked against `pinned`: coverage entries and manifest
  // tensors are paired by position, counted, and turned into slots and preserved entries.
  // from_proof is this with the proof's parts and the totals of its pin.
  static Result<WorkspacePlan, Qwen36TensorWorkError> from_parts(const ContentId& proof_id,
                                                                 const SemanticModelManifest& manifest,
                                                                 std::span<const Qwen35CoverageEntry> coverage,
                                                                 const Digest32& policy_digest,
                                                                 const Qwen36TensorWorkSummary& pinned);

  // Strictly increasing by name bytes.
  std::span<const Qwen36AdditiveWorkSlot> additive_slots() const { return additive_slots_; }
  std::span<const PreservedPlanEntry> preserved() const { return preserved_; }
  const ContentId& proof_id() const { return proof_id_; }
  // ContentId of the semantic model manifest's canonical bytes.
  const ContentId& manifest_id() const { return manifest_id_; }
  const Digest32& model_id() const { return model_id_; }
  const Digest32& policy_digest() const { return policy_digest_; }
  const Qwen36TensorWorkSummary& summary() const { return summary_; }
  // The totals the plan was checked against (kQwen36PinnedWorkTotals on the shipped path).
  const Qwen36TensorWorkSummary& pinned() const { return pinned_; }

 private:
  WorkspacePlan() = default;

  std::vector<Qwen36AdditiveWorkSlot> additive_slots_;
  std::vector<PreservedPlanEntry> preserved_;
  ContentId proof_id_;
  ContentId manifest_id_;
  Digest32 model_id_{};
  Digest32 policy_digest_{};
  Qwen36TensorWorkSummary summary_;
  Qwen36TensorWorkSummary pinned_;
};

}  // namespace quarvel
