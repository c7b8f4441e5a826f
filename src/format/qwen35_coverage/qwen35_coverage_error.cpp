/*
 * Turns a coverage error into its sentence. `message` picks the template by the error's kind and
 * fills the numbered slots from its text, its two numbers, its layer kind and, for a metadata
 * mismatch, its two digests. The templates stand in the order of the `Kind` enumerators, so a new
 * kind needs its sentence at the same position.
 */
#include "format/qwen35_coverage/qwen35_coverage_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the tensor name, label or revision; {1} {2} the numbers; {3} the layer kind; {4} {5}
// the frozen and the computed metadata digest as byte lists.
constexpr std::string_view kMessages[] = {
    "revision is not pinned Qwen3.6-27B revision {0}",
    "tensor metadata exceeds maximum count {1}",
    "tensor name is empty",
    "{0} exceeds maximum length {1}",
    "tensor `{0}` does not use exact BF16 source dtype; pre-quantized exports are not admissible",
    "tensor `{0}` is not in the pinned checkpoint contract",
    "tensor `{0}` conflicts with layer {1} kind {3}",
    "tensor `{0}` has rank {1}, expected rank {2}",
    "tensor `{0}` has zero-sized dimension {1}",
    "tensor `{0}` coefficient count overflows u64",
    "tensor `{0}` shape differs from pinned metadata",
    "tensor `{0}` appears more than once",
    "incomplete tensor metadata: expected {1}, got {2}",
    "canonical metadata identity mismatch: expected {1} bytes and digest {4}, got {2} bytes and digest {5}",
    "coverage totals differ from frozen Qwen3.6-27B policy",
    "unsupported canonical Qwen3.6 coverage policy version {1}",
    "malformed canonical Qwen3.6 coverage policy {0}",
    "Qwen3.6 coverage policy is not canonically encoded",
    "coverage aggregate overflows u64",
    "bounded metadata allocation failed",
};
static_assert(message_table_covers<Qwen35CoverageError::Kind>(kMessages));

}  // namespace

// Both names are literals, so the returned view never expires.
std::string_view qwen35_layer_kind_name(Qwen35LanguageLayerKind kind) {
  return kind == Qwen35LanguageLayerKind::DeltaNet ? "DeltaNet" : "FullAttention";
}

// A `Count` error with a = 1199 and b = 1198 reads "incomplete tensor metadata: expected 1199, got
// 1198".
std::string Qwen35CoverageError::message() const {
  // Only the `MetadataIdentity` sentence has slots {4} and {5}, so other kinds pass empty strings
  // instead of formatting 64 bytes for nothing.
  const bool digests = kind == Kind::MetadataIdentity;
  return message_text(kMessages, kind, text, a, b, qwen35_layer_kind_name(layer_kind),
                        digests ? hex_byte_list(expected_digest.data(), expected_digest.size()) : std::string(),
                        digests ? hex_byte_list(got_digest.data(), got_digest.size()) : std::string());
}

}  // namespace quarvel
