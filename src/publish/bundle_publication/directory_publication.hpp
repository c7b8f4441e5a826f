// Publishing a directory that a caller staged itself: the directory appears under its final
// name in one step and never replaces anything. Only what is needed to keep the rename
// inside one parent directory is checked; durability is the caller's (sync the staged
// files and directory before, the parent after).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "publish/bundle_publication/directory_publication_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The path without its last component, "." when it has none at all (the empty path, or
// the root). A bare relative name has an empty parent, which no canonicalisation accepts.
// Not parent_of: this one splits by components, so "a/b/." has "a" and "a//b" has "a".
std::string staging_parent_of(std::string_view path);
// The last component of `path`, the name a new entry there gets; nothing when the path has
// none that could be one (empty, ".", a root, or ending in "..").
std::optional<std::string_view> new_entry_name_of(std::string_view path);

// Inspects `source` without following a link (it must be a directory itself), requires the
// canonical parents of `source` and `target` to be one directory, then renames `source`
// onto `target` exactly as given, never replacing what exists there. Nothing changes on
// any failure.
Result<void, DirectoryPublicationError> publish_staged_directory(std::string_view source, std::string_view target);

}  // namespace quarvel
