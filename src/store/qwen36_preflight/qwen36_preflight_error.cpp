/*
 * Renders a preflight error as one line by offering every argument to the row for its kind, which
 * prints just those it names.
 */
#include "store/qwen36_preflight/qwen36_preflight_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message, {1} the label, {2} {3} the numbers.
constexpr std::string_view kMessages[] = {
    "Qwen3.6 campaign revision is not pinned",
    "open Qwen3.6 source: {0}",
    "pin Qwen3.6 config: {0}",
    "cover Qwen3.6 source metadata: {0}",
    "verify Qwen3.6 source content: {0}",
    "Qwen3.6 preflight {1} mismatch: expected {2}, got {3}",
    "Qwen3.6 semantic tensor {2} has mismatched {1}",
};
static_assert(message_table_covers<Qwen36CampaignPreflightError::Kind>(kMessages));

}  // namespace

std::string Qwen36CampaignPreflightError::message() const {
  std::string inner;
  if (const auto* e = std::get_if<NnError>(&cause)) inner = e->message();
  if (const auto* e = std::get_if<Qwen35CoverageError>(&cause)) inner = e->message();
  // A tensor mismatch keeps its index in expected, so index 7 with label "shape" reads "Qwen3.6
  // semantic tensor 7 has mismatched shape".
  return message_text(kMessages, kind, inner, label, expected, got);
}

}  // namespace quarvel
