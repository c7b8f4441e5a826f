/*
 * Pairs a source's coverage entries with its manifest tensors by position and turns them into
 * additive slots and preserved record declarations. from_proof only unpacks the proof; from_parts
 * does the counting, building and checking. The identities are set on the plan before the loop
 * because each preserved descriptor embeds some of them. A caller gets a plan only after the
 * counted totals match the pinned ones and both lists are in strict name order.
 */
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"

#include <algorithm>
#include <tuple>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

constexpr std::array<std::uint8_t, 8> kDescriptorMagic = {'Q', 'D', 'Q', '3', '6', 'P', 'B', 0};
constexpr std::uint8_t kDescriptorVersion = 1;
constexpr std::uint8_t kBf16Tag = 1;

// An enumerator of value 0 is stored as 1, so a zero byte never stands for a first enumerator. The
// value must stay below 255, which would wrap to 0.
std::uint8_t tag_of(auto value) { return static_cast<std::uint8_t>(static_cast<unsigned>(value) + 1); }

// `total += amount`, or Overflow `label`.
Result<void, E> add(std::uint64_t& total, std::uint64_t amount, std::string_view label) {
  if (!checked_add_into(total, amount)) return unexpected(E::overflow(label));
  return {};
}

// Strictly increasing by name bytes (std::string compares its bytes as unsigned).
template <class T, class Name>
bool strictly_increasing(std::span<const T> items, Name name) {
  // Finds the first neighbouring pair that does not increase, so a duplicate name fails just as a
  // swapped pair does. An empty or one-item list passes.
  return std::ranges::adjacent_find(items, [&](const T& a, const T& b) { return !(name(a) < name(b)); }) ==
         items.end();
}

// The seven totals a plan counts; deferred MTP tensors are never counted.
bool counted_totals_equal(const Qwen36TensorWorkSummary& a, const Qwen36TensorWorkSummary& b) {
  return a.active_tensors == b.active_tensors && a.additive_tensors == b.additive_tensors &&
         a.preserved_tensors == b.preserved_tensors && a.deferred_vision_tensors == b.deferred_vision_tensors &&
         a.active_coefficients == b.active_coefficients && a.preserved_coefficients == b.preserved_coefficients &&
         a.preserved_payload_bytes == b.preserved_payload_bytes;
}

}  // namespace

void append_work_summary(std::vector<std::uint8_t>& out, const Qwen36TensorWorkSummary& s) {
  // This order is the stored format: eight values of 8 bytes fill the 64 summary bytes of the
  // manifest, so reordering them changes what existing files mean.
  for (const std::uint64_t v : {s.active_tensors, s.additive_tensors, s.deferred_mtp_tensors, s.preserved_tensors,
                                s.deferred_vision_tensors, s.active_coefficients, s.preserved_coefficients,
                                s.preserved_payload_bytes}) {
    append_le<std::uint64_t>(out, v);
  }
}

Digest32 qwen36_preserved_kind_id() {
  return ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kQwen36PreservedRecordKind.data()),
                                       kQwen36PreservedRecordKind.size()))
      .bytes();
}

std::array<std::uint8_t, kQwen36PreservedDescriptorBytes> qwen36_preserved_descriptor(
    const ContentId& proof_id, const ContentId& manifest_id, const Digest32& policy_digest, Qwen35TensorScope scope,
    Qwen35TensorRole role, std::uint64_t coefficients) {
  std::array<std::uint8_t, kQwen36PreservedDescriptorBytes> out{};
  std::ranges::copy(kDescriptorMagic, out.begin());
  out[8] = kDescriptorVersion;
  // The identities are 32 bytes each, which gives the offsets: 9 + 32 = 41, 41 + 32 = 73 and 73 +
  // 32 = 105, where the four tag bytes begin.
  std::ranges::copy(proof_id.bytes(), out.begin() + 9);
  std::ranges::copy(manifest_id.bytes(), out.begin() + 41);
  std::ranges::copy(policy_digest, out.begin() + 73);
  out[105] = kBf16Tag;
  out[106] = tag_of(scope);
  out[107] = tag_of(role);
  out[108] = tag_of(Qwen35CoverageDisposition::PreserveSource);
  // The last field ends at 109 + 8 = 117, exactly the size of the array.
  store_le<std::uint64_t>(out.data() + 109, coefficients);
  return out;
}

Result<WorkspacePlan, Qwen36TensorWorkError> WorkspacePlan::from_proof(const Qwen36SourceProof& proof) {
  auto proof_id = proof.proof_id();
  if (!proof_id) return unexpected(E::source_proof(std::move(proof_id).error()));
  return from_parts(*proof_id, proof.manifest(), proof.coverage().entries(), proof.coverage().policy_digest(),
                    qwen36_work_totals(proof.pin().coverage.summary));
}

Result<WorkspacePlan, Qwen36TensorWorkError> WorkspacePlan::from_parts(const ContentId& proof_id,
                                                                       const SemanticModelManifest& manifest,
                                                                       std::span<const Qwen35CoverageEntry> coverage,
                                                                       const Digest32& policy_digest,
                                                                       const Qwen36TensorWorkSummary& pinned) {
  WorkspacePlan plan;
  plan.proof_id_ = proof_id;
  plan.manifest_id_ = ContentId::of_bytes(manifest.canonical_bytes());
  plan.model_id_ = manifest.model_id().bytes;
  plan.policy_digest_ = policy_digest;
  plan.pinned_ = pinned;

  const std::span<const SemanticTensor> tensors = manifest.tensors();
  // Without this check, empty input would yield an empty plan whenever the pinned totals were all
  // zero.
  if (coverage.empty() || tensors.empty()) return unexpected(E::mismatch("pinned language/MTP totals"));
  // How the entries split is not known yet, so each list reserves room for all of them. The later
  // push_back calls then never reallocate.
  QV_TRY_MAP(try_reserve_exact(plan.additive_slots_, coverage.size()), E::from_alloc);
  QV_TRY_MAP(try_reserve_exact(plan.preserved_, coverage.size()), E::from_alloc);
  const Digest32 kind_id = qwen36_preserved_kind_id();

  Qwen36TensorWorkSummary& s = plan.summary_;
  for (std::size_t i = 0; i < std::min(coverage.size(), tensors.size()); ++i) {
    const Qwen35CoverageEntry& entry = coverage[i];
    const SemanticTensor& tensor = tensors[i];
    // The slot and the record take the coefficients from the coverage entry but the digest from
    // the manifest tensor. Requiring equal name and shape ensures that both describe the same
    // tensor.
    if (entry.name != tensor.name() || !std::ranges::equal(entry.shape, tensor.shape())) {
      return unexpected(E::mismatch("proof coverage/manifest join"));
    }
    const std::uint64_t c = entry.coefficients;
    switch (entry.disposition) {
      case Qwen35CoverageDisposition::AdditiveTernary: {
        QV_TRY(add(s.active_tensors, 1, "active tensors"));
        QV_TRY(add(s.additive_tensors, 1, "additive required tensors"));
        QV_TRY(add(s.active_coefficients, c, "active coefficients"));
        // Within the reserved capacity: cannot allocate the vector, only the slot's copies.
        QV_TRY_MAP(try_allocate([&] {
                     plan.additive_slots_.push_back(Qwen36AdditiveWorkSlot{
                         entry.name, entry.shape, c, tensor.content_digest(), entry.scope, entry.role});
                   }),
                   E::from_alloc);
        break;
      }
      case Qwen35CoverageDisposition::PreserveSource: {
        QV_TRY(add(s.active_tensors, 1, "active tensors"));
        QV_TRY(add(s.preserved_tensors, 1, "preserved tensors"));
        QV_TRY(add(s.active_coefficients, c, "active coefficients"));
        QV_TRY(add(s.preserved_coefficients, c, "preserved coefficients"));
        // BF16 takes 2 bytes per coefficient: the pinned 2,671,616 coefficients give 5,343,232
        // bytes. A count of 2^63 or more overflows here.
        const auto payload = checked_mul(c, 2);
        if (!payload) return unexpected(E::overflow("preserved payload bytes"));
        QV_TRY(add(s.preserved_payload_bytes, *payload, "preserved payload bytes"));
        const auto descriptor =
            qwen36_preserved_descriptor(proof_id, plan.manifest_id_, policy_digest, entry.scope, entry.role, c);
        // These copies allocate, so they are made where a failure can be returned as an error;
        // afterwards they are only moved into the spec.
        auto parts = try_allocate([&] {
          return std::make_tuple(entry.name, entry.shape,
                                 std::vector<std::uint8_t>(descriptor.begin(), descriptor.end()));
        });
        if (!parts) return unexpected(E::allocation());
        auto& [name, shape, metadata] = *parts;
        // The order of the two identities matters: PreservedPlanEntry::semantic_digest() reads the
        // second one back, so the model identity has to come first.
        auto spec = TensorRecordSpec::create(kind_id, plan.model_id_, tensor.content_digest(), std::move(name),
                                             std::move(shape), std::move(metadata), *payload);
        if (!spec) return unexpected(E::store(std::move(spec).error()));
        plan.preserved_.push_back(PreservedPlanEntry{std::move(*spec)});  // within the reserved capacity
        break;
      }
      case Qwen35CoverageDisposition::ExcludedFutureVision:
        // Only the count rises: vision coefficients enter no total, though the name and shape were
        // still checked above.
        QV_TRY(add(s.deferred_vision_tensors, 1, "deferred vision tensors"));
        break;
    }
  }
  s.deferred_mtp_tensors = 0;

  if (!counted_totals_equal(s, pinned)) return unexpected(E::mismatch("pinned language/MTP totals"));
  // Nothing is sorted here, so the coverage must already arrive in name order. Each list is
  // checked alone: additive "a", preserved "b", additive "c" passes, while additive "c" before
  // additive "a" fails. Slot positions serve as tensor indices, so a changed order would point
  // existing records at other tensors.
  if (!strictly_increasing(std::span<const Qwen36AdditiveWorkSlot>(plan.additive_slots_),
                           [](const Qwen36AdditiveWorkSlot& slot) -> const std::string& { return slot.name; })) {
    return unexpected(E::mismatch("additive tensor order"));
  }
  // The manifest keeps its receipts in this order and matches them to entries by position.
  if (!strictly_increasing(std::span<const PreservedPlanEntry>(plan.preserved_),
                           [](const PreservedPlanEntry& entry) -> const std::string& { return entry.name(); })) {
    return unexpected(E::mismatch("preserved tensor order"));
  }
  return plan;
}

}  // namespace quarvel
