/*
 * Turns a curvature error into its text: the kind picks a template from a fixed table, and the
 * error's label and two numbers fill the placeholders.
 */
#include "quantize/curvature_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} is the label, {1} and {2} the numbers.
constexpr std::string_view kMessages[] = {
    "curvature source-model digest must be present",
    "curvature activation-cache digest must be present",
    "curvature token-stream digest must be present",
    "curvature dimension must be greater than zero",
    "curvature batch must contain at least one sample",
    "curvature dimensions overflow addressable storage",
    "{0} shape mismatch: expected {1} values, got {2}",
    "token-weight length mismatch: expected {1}, got {2}",
    "token-mask length mismatch: expected {1}, got {2}",
    "token weight at sample {1} is invalid",
    "activation at sample {1}, feature {2} is not finite",
    "gradient at sample {1}, output row {2} is not finite",
    "curvature accumulation overflowed",
    "curvature evidence has zero total weight",
    "curvature sample ordinal overflowed",
    "curvature sample ranges overlap or repeat evidence",
    "curvature sample coverage expected ordinal {1}, got {2}",
    "curvature reduction node [{1}, {2}) is not canonically aligned",
    "output row {1} is outside 0..{2}",
};
// The entries are bare text that names no kind, so this cannot notice two of them swapped; a new
// kind must take the same position in the enum and here.
static_assert(message_table_covers<CurvatureError::Kind>(kMessages));

}  // namespace

std::string CurvatureError::message() const {
  // MisalignedNode with a = 4 and b = 12 reads "curvature reduction node [4, 12) is not
  // canonically aligned"; only the ShapeMismatch text uses the label.
  return message_text(kMessages, kind, label, a, b);
}

}  // namespace quarvel
