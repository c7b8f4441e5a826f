// The workspace manifest ("QDQ36WS") under the pinned count bound: an accepted manifest
// re-encodes to itself, and every slot it holds keeps the slot rules (name, rank, no zero
// dimension, coefficients the product of the dimensions).
#include "format/contexts.hpp"
#include "qwen36_records.hpp"
#include "support/error_text.hpp"

namespace quarvel::fuzz {
namespace {

// Feeds bytes to the manifest decoder, turns a rejection into its error text, and holds an
// accepted manifest to the round trip and the slot rules. The seeds give it valid encodings to
// start from, and the target bundles these functions with the dictionary. Decoding and encoding
// share this one bound.
constexpr std::uint64_t kLimit = kQwen36PinnedWorkTotals.active_tensors;

std::string run(std::span<const std::uint8_t> input) {
  auto manifest = WorkspaceManifest::from_canonical_bytes(input, kLimit);
  // Rejection is an ordinary outcome; the requirements below apply to accepted input alone.
  if (!manifest) return testing::error_text(manifest);
  const auto again = manifest->canonical_bytes(kLimit);
  require(again && std::ranges::equal(*again, input), "an accepted manifest re-encodes to itself");
  for (const Qwen36AdditiveWorkSlot& slot : manifest->additive_slots) {
    // An empty product fails the requirement before it is dereferenced; a shape of {3, 5, 7} must
    // carry 105 coefficients.
    const auto product = checked_coefficients(slot.shape);
    require(!slot.name.empty() && !slot.shape.empty() && slot.shape.size() <= 32 && product &&
                *product == slot.coefficients,
            "every slot keeps the slot rules");
  }
  return "<ok>";
}

std::vector<Bytes> seeds() {
  WorkspaceManifest m;
  m.additive_slots = {
      {"a.weight", {4, 8}, 32, testing::named_digest("a"), Qwen35TensorScope::Language, Qwen35TensorRole::TokenEmbedding},
      {"b.weight", {3, 5, 7}, 105, testing::named_digest("b"), Qwen35TensorScope::MtpDrafter,
       Qwen35TensorRole::MlpProjection},
  };
  m.preserved_receipts = {synthetic_slot_receipt(0, "c.norm").record()};
  m.proof_id = ContentId(testing::named_digest("proof"));
  m.manifest_id = ContentId(testing::named_digest("manifest"));
  m.model_id = testing::named_digest("model");
  m.policy_digest = testing::named_digest("policy");
  m.summary = {3, 2, 0, 1, 1, 437, 300, 600};
  // Keeps the digests and summary of m while both lists become empty, so the seeds cover zero
  // slots too.
  WorkspaceManifest empty = m;
  empty.additive_slots.clear();
  empty.preserved_receipts.clear();
  return {*m.canonical_bytes(kLimit), *empty.canonical_bytes(kLimit)};
}

// Reseals the checksum over changed bytes, so that an edited input can get past it to the later
// checks.
void fix(Bytes& input) { reseal(input, contexts::kQwen36WorkspaceChecksum); }

constexpr std::string_view kDictionary[] = {"QDQ36WS", "QDTWREF", ".weight"};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "workspace_manifest", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
