/*
 * Turns a publication error into its message by picking the text for its kind and, where a system
 * call failed, filling in the name of the I/O kind.
 */
#include "publish/bundle_publication/directory_publication_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Rows stand in the order of the Kind enumerators: ParentsDiffer, value 4, has the fifth row.
constexpr std::string_view kDirectoryPublicationMessages[] = {
    "inspect staging directory failed: {}",
    "staging path must be an ordinary directory",
    "inspect staging parent failed: {}",
    "inspect target parent failed: {}",
    "staging and target directories must share one parent",
    "output directory already exists",
    "publish output directory failed: {}",
};
static_assert(message_table_covers<DirectoryPublicationError::Kind>(kDirectoryPublicationMessages));

}  // namespace

std::string DirectoryPublicationError::message() const {
  const std::string_view pattern = message_row(kDirectoryPublicationMessages, kind);
  switch (kind) {
    case Kind::InspectStaging:
    case Kind::InspectStagingParent:
    case Kind::InspectTargetParent:
    case Kind::Publish:
      // Kinds whose row holds "{}" must be listed above; through the default branch the braces
      // would be printed literally.
      return format_message(pattern, io_error_kind_name(io));
    default:
      return std::string(pattern);
  }
}

}  // namespace quarvel
