/*
 * Turns a source proof error value into readable text on demand. The error's kind selects one row
 * of a single table, and that row draws on the wrapped cause, the label and the two numbers as its
 * placeholders ask. Rows follow the enumerator order of Kind, so a kind added in the middle needs
 * its text at the same position.
 */
#include "store/qwen36_source_admission/qwen36_source_proof_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message, {1} the label, {2} {3} the numbers.
constexpr std::string_view kMessages[] = {
    "Qwen3.6 source proof exceeds 64 MiB",
    "Qwen3.6 source proof {1} exceeds its bound",
    "Qwen3.6 source proof {1} length overflows",
    "malformed Qwen3.6 source proof {1}",
    "unsupported Qwen3.6 source proof version {2}",
    "Qwen3.6 source proof checksum mismatch",
    "Qwen3.6 source proof repository is not pinned",
    "Qwen3.6 source proof revision is not pinned",
    "unsupported Qwen3.6 source identity status {2}",
    "invalid semantic manifest: {0}",
    "invalid coverage policy: {0}",
    "encode pinned Qwen3.6 configuration: {0}",
    "Qwen3.6 typed config is not the pinned campaign config",
    "Qwen3.6 semantic manifest architecture is not pinned",
    "Qwen3.6 typed config does not match semantic manifest",
    "Qwen3.6 manifest tensor count mismatch: expected {2}, got {3}",
    "Qwen3.6 manifest tensor {2} mismatches {1}",
    "Qwen3.6 source proof {1} mismatch: expected {2}, got {3}",
    "Qwen3.6 source proof is not canonically encoded",
};
static_assert(message_table_covers<Qwen36SourceProofError::Kind>(kMessages));

}  // namespace

std::string Qwen36SourceProofError::message() const {
  const std::string inner = cause_message(cause);
  // The argument order fixes the placeholder numbers: count_mismatch("tensors", 5, 4) has a = 5
  // and b = 4 and reads "Qwen3.6 source proof tensors mismatch: expected 5, got 4".
  return message_text(kMessages, kind, inner, label, a, b);
}

}  // namespace quarvel
