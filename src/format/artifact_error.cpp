/*
 * Renders an ArtifactError as text, using its kind to choose a template and its other fields to
 * fill the placeholders.
 */
#include "format/artifact_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the tensor name, {1} the dimension index, {2} the version byte.
constexpr std::string_view kArtifactMessages[] = {
    "semantic manifest architecture is empty",
    "semantic tensor name is empty",
    "semantic tensor `{0}` has no dimensions",
    "semantic tensor `{0}` has zero-sized dimension {1}",
    "duplicate semantic tensor name `{0}`",
    "semantic manifest field exceeds u32 capacity",
    "semantic manifest has bad magic",
    "unsupported semantic manifest version {2}",
    "semantic manifest is truncated",
    "semantic manifest contains invalid UTF-8",
    "semantic manifest is not canonically encoded",
};
// The templates stand in the order of the Kind enumerators, so a new kind needs its text at the
// same position.
static_assert(message_table_covers<ArtifactError::Kind>(kArtifactMessages));

}  // namespace

std::string ArtifactError::message() const {
  // The cast hands the version byte over as a plain integer instead of a character type.
  return message_text(kArtifactMessages, kind, tensor, dimension,
                        static_cast<unsigned>(version));
}

}  // namespace quarvel
