/*
 * Builds the message of a TensorWorkError from one table of format strings, which stand in the
 * order of the Kind enumerators. The kind picks the string, and the error's text, I/O description
 * and two numbers go to the slots it uses, so a new kind needs its string at the matching place.
 */
#include "store/tensor_work_store/tensor_work_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the fixed text, {1} the I/O description, {2} {3} the numbers (expected, got).
constexpr std::string_view kMessages[] = {
    "{0} failed: {1}",
    "invalid tensor work {0}",
    "invalid tensor record {0}",
    "tensor record length overflow",
    "tensor work allocation failed",
    "tensor payload length mismatch: expected {2}, got {3}",
    "tensor payload exceeded declared {2} bytes",
    "tensor record length mismatch: expected {2}, got {3}",
    "invalid tensor record magic",
    "unsupported tensor record version {2}",
    "nonzero tensor record reserved bits",
    "truncated tensor record",
    "tensor payload digest mismatch",
    "tensor record content ID mismatch",
    "tensor record receipt mismatch",
    "invalid tensor receipt {0}",
};
static_assert(message_table_covers<TensorWorkError::Kind>(kMessages));

}  // namespace

std::string TensorWorkError::message() const {
  // Other kinds leave `io_kind` at its default, so it is described only for Io, whose string is
  // the one using {1}.
  const std::string_view description = kind == Kind::Io ? io_error_kind_description(io_kind) : std::string_view();
  return message_text(kMessages, kind, text, description, expected, got);
}

}  // namespace quarvel
