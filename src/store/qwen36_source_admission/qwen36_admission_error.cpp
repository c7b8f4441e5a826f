/*
 * Converts work-directory failures into admission errors, and renders admission errors from the
 * row for their kind.
 */
#include "store/qwen36_source_admission/qwen36_admission_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message, {1} the action or label, {2} the I/O kind's description.
constexpr std::string_view kMessages[] = {
    "Qwen3.6 preflight failed: {0}",
    "Qwen3.6 source proof failed: {0}",
    "Qwen3.6 admission {1} failed: {2}",
    "Qwen3.6 admission has invalid {1}",
    "Qwen3.6 source proof is already being admitted",
    "existing Qwen3.6 source proof changed or is corrupt",
};
static_assert(message_table_covers<Qwen36AdmissionError::Kind>(kMessages));

}  // namespace

Qwen36AdmissionError Qwen36AdmissionError::from_directory_service(const TensorWorkError& error) {
  // An I/O failure keeps its action and kind; every other kind collapses into the one "work
  // directory" label, so its own detail is dropped.
  if (error.kind == TensorWorkError::Kind::Io) return admission_io(error.text, error.io_kind);
  return invalid("work directory");
}

std::string Qwen36AdmissionError::message() const {
  // Stays empty when cause holds neither wrapped error; the rows without {0} do not print it.
  std::string inner;
  if (const auto* e = std::get_if<Qwen36CampaignPreflightError>(&cause)) inner = e->message();
  if (const auto* e = std::get_if<Qwen36SourceProofError>(&cause)) inner = e->message();
  // io_kind is consulted for Io errors alone, so other kinds pass an empty description.
  const std::string_view description = kind == Kind::Io ? io_error_kind_description(io_kind) : std::string_view();
  return message_text(kMessages, kind, inner, text, description);
}

}  // namespace quarvel
