/*
 * Turns a builder error into readable text by picking a format string by the error's kind and
 * filling it with a label and two numbers. The strings stand in the order of the kinds, so a new
 * kind needs its string at the same position.
 */
#include "quantize/kronecker_builder_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} is the label or the wrapped error's text, {1} and {2} the numbers.
constexpr std::string_view kMessages[] = {
    "Kronecker curvature failed: {0}",
    "malformed Kronecker builder {0}",
    "input-Hessian builder rejects output factors",
    "Fisher/KL builder requires output factors",
    "Kronecker builder output-factor encoding does not match append operation",
    "Kronecker builder {0} length mismatch: expected {1}, got {2}",
    "Kronecker evidence requires {1} bytes, limit is {2}",
    "Kronecker reduction would retain {1} segments, limit is {2}",
    "Kronecker builder sample selection mismatch",
    "Kronecker evidence failed: {0}",
    "Kronecker builder allocation failed",
};
static_assert(message_table_covers<DravV2KroneckerEvidenceBuildError::Kind>(kMessages));

}  // namespace

std::string DravV2KroneckerEvidenceBuildError::message() const {
  std::string first(label);
  // A wrapped error's own message takes the label's place, so a Curvature or Evidence failure
  // reads as its prefix followed by the inner text.
  if (const auto* c = std::get_if<CurvatureError>(&wrapped)) first = c->message();
  if (const auto* e = std::get_if<DravV2KroneckerEvidenceError>(&wrapped)) first = e->message();
  return message_text(kMessages, kind, first, a, b);
}

}  // namespace quarvel
