/*
 * Puts a finished staging directory under its final name with one rename that never overwrites.
 * Two lexical helpers split a path into components without touching the file system, one giving
 * the parent and the other the last name. The publishing call uses the parents to show that both
 * paths lie in one directory before it renames.
 */
#include "publish/bundle_publication/directory_publication.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace quarvel {

namespace {

// The components of `path` as path parsing yields them: empty ones (repeated and trailing
// separators) dropped, and "." dropped except as the first component of a relative path
// ("./x" lies in ".").
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    // `at` is 0 for the first part only, so "./x/./y/" gives ".", "x" and "y", while "/./x" gives
    // just "x". The parts are views into `path` and must not outlive it.
    if (!part.empty() && (part != "." || at == 0)) parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

}  // namespace

std::string staging_parent_of(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return ".";
  // What remains may be nothing: "/a" then gives "/", and "a" gives the empty string. Separators
  // go only between parts, so "/a/b" gives "/a".
  parts.pop_back();
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::optional<std::string_view> new_entry_name_of(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  return parts.back();
}

Result<void, DirectoryPublicationError> publish_staged_directory(std::string_view source, std::string_view target) {
  using Kind = DirectoryPublicationError::Kind;
  const auto io = [](Kind kind, const IoError& e) { return unexpected(DirectoryPublicationError::io_failure(kind, e)); };
  auto seen = lstat_identity(source);
  if (!seen) return io(Kind::InspectStaging, seen.error());
  if (!seen->is_directory()) return unexpected(DirectoryPublicationError::of(Kind::StagingNotDirectory));
  auto source_parent = canonicalize(staging_parent_of(source));
  if (!source_parent) return io(Kind::InspectStagingParent, source_parent.error());
  auto target_parent = canonicalize(staging_parent_of(target));
  if (!target_parent) return io(Kind::InspectTargetParent, target_parent.error());
  // Canonical forms are absolute with every link and dot resolved: equal directories have
  // equal bytes.
  if (*source_parent != *target_parent) return unexpected(DirectoryPublicationError::of(Kind::ParentsDiffer));
  // The rename itself detects an entry already at the target, so no earlier look is needed that
  // another process could invalidate.
  if (auto r = rename_directory_noreplace(source, target); !r) {
    if (r.error().kind == IoErrorKind::AlreadyExists) return unexpected(DirectoryPublicationError::of(Kind::TargetExists));
    return io(Kind::Publish, r.error());
  }
  return {};
}

}  // namespace quarvel
