#include "quantize/kronecker_evidence_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} is the label or action, {1} and {2} the numbers, {3} the I/O kind's name.
constexpr std::string_view kMessages[] = {
    "malformed Kronecker evidence: {0}",
    "Kronecker evidence needs {1} source weights, received {2}",
    "Kronecker evidence exceeds the {1}-byte input limit",
    "Kronecker evidence allocation failed",
    "Kronecker evidence {0} failed: {3}",
};
static_assert(message_table_covers<DravV2KroneckerEvidenceError::Kind>(kMessages));

}  // namespace

std::string DravV2KroneckerEvidenceError::message() const {
  return message_text(kMessages, kind, label, expected, received,
                        io_error_kind_name(io_kind));
}

}  // namespace quarvel
