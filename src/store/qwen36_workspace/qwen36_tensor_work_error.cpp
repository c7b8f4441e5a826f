/*
 * Builds the workspace errors that carry more than a label, and the text of every kind. The
 * factories start from a default error and set only the fields their kind uses; message then
 * passes all fields to the table, where the row chosen by the kind picks the ones it shows. Rows
 * must stay in the enumerator order of Kind.
 */
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message, {1} the label or action, {2} the I/O kind's description,
// {3} the tensor name, {4} {5} the expected and present counts.
constexpr std::string_view kMessages[] = {
    "Qwen3.6 source proof failed: {0}",
    "Qwen3.6 tensor store failed: {0}",
    "Qwen3.6 tensor master failed: {0}",
    "Qwen3.6 source stream failed: {0}",
    "Qwen3.6 tensor work {1} failed: {2}",
    "invalid Qwen3.6 {1}",
    "Qwen3.6 {1} overflow",
    "Qwen3.6 tensor work allocation failed",
    "malformed Qwen3.6 {1}",
    "Qwen3.6 workspace mismatches {1}",
    "existing Qwen3.6 {1} changed or is corrupt",
    "Qwen3.6 additive campaign is already locked or mutating",
    "Qwen3.6 refined campaign requires parent-bound fixed-trit verification",
    "Qwen3.6 additive master is missing for {3}",
    "Qwen3.6 workspace lacks additive master artifacts: expected {4}, present {5}",
};
static_assert(message_table_covers<Qwen36TensorWorkError::Kind>(kMessages));

}  // namespace

// Keeps the action as a view, so it must be a fixed text that outlives the error.
Qwen36TensorWorkError Qwen36TensorWorkError::io(std::string_view action, IoErrorKind kind) {
  Qwen36TensorWorkError e = labelled(Kind::Io, action);
  e.io_kind = kind;
  return e;
}

// The name is owned, unlike the labels, because tensor names come from run-time data.
Qwen36TensorWorkError Qwen36TensorWorkError::missing_master(std::string tensor_name) {
  Qwen36TensorWorkError e = of(Kind::MissingMaster);
  e.name = std::move(tensor_name);
  return e;
}

Qwen36TensorWorkError Qwen36TensorWorkError::missing_masters(std::uint64_t expected, std::uint64_t present) {
  Qwen36TensorWorkError e = of(Kind::MissingMasters);
  e.expected = expected;
  e.present = present;
  return e;
}

std::string Qwen36TensorWorkError::message() const {
  const std::string inner = cause_message(cause);
  // io_kind holds Other by default, so its description is looked up for Io errors only; other
  // kinds pass an empty text.
  const std::string_view description = kind == Kind::Io ? io_error_kind_description(io_kind) : std::string_view();
  // Argument positions match the placeholders {0} to {5}: missing_masters(5, 3) ends in "expected
  // 5, present 3".
  return message_text(kMessages, kind, inner, text, description, name, expected, present);
}

}  // namespace quarvel
