/*
 * Carries out the steps that let callers read, create and publish files without trusting a path to
 * stay the same. The open and read helpers gather file identities in a fixed order and leave the
 * comparison to the caller. The directory and temporary-file helpers create what is missing and
 * treat a name already taken as a normal outcome. OwnedStagingDirectory ties a staging tree to an
 * object: its destructor removes the tree while `armed_` is set, and the flag is cleared once the
 * tree has been renamed away.
 */
#include "platform/file_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quarvel {
namespace {

// Stops at one character, so "/" and "///" both end as "/" while "a//" becomes "a"; the empty path
// stays empty.
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

Result<OpenedAndLooked, OpenLookFailure> open_and_look_again(std::string_view path) {
  using Step = OpenLookFailure::Step;
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(OpenLookFailure{Step::Open, file.error()});
  // The descriptor stays on the file that was opened whatever happens to the name, so a path
  // replaced after the open shows as a difference between this identity and the later one.
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(OpenLookFailure{Step::InspectOpened, opened.error()});
  auto again = lstat_identity(path);
  if (!again) return unexpected(OpenLookFailure{Step::Reinspect, again.error()});
  return OpenedAndLooked{std::move(*file), *opened, *again};
}

Result<std::uint64_t, IoError> read_whole_with_probe(const File& file, std::span<std::uint8_t> out) {
  QV_ASSIGN_OR_RETURN(const std::size_t got, read_up_to(file, out));
  // A short count means the end was already reached, so no probe is needed. An empty `out` does
  // not stop here: 0 equals its size, and the probe still tells an empty file from one that gained
  // bytes.
  if (got != out.size()) return got;
  std::uint8_t probe = 0;
  QV_ASSIGN_OR_RETURN(const std::size_t extra, read_up_to(file, std::span(&probe, 1)));
  // For a 100-byte `out` this gives 100 if the probe found the end and 101 if the file grew,
  // however much it grew.
  return static_cast<std::uint64_t>(got) + extra;
}

Result<ReadAndLooked, ReadLookFailure> read_whole_and_look_again(std::string_view path, const File& file,
                                                                 std::span<std::uint8_t> out) {
  using Step = ReadLookFailure::Step;
  auto got = read_whole_with_probe(file, out);
  if (!got) return unexpected(ReadLookFailure{Step::Read, got.error()});
  // Both looks come after the last byte is read, so that a change made during the read can still
  // show in them.
  auto path_again = lstat_identity(path);
  if (!path_again) return unexpected(ReadLookFailure{Step::Reinspect, path_again.error()});
  auto file_again = fstat_identity(file);
  if (!file_again) return unexpected(ReadLookFailure{Step::ReinspectOpened, file_again.error()});
  return ReadAndLooked{*got, *path_again, *file_again};
}

std::optional<std::string_view> parent_of(std::string_view path, std::optional<std::string_view> bare_name) {
  path = without_trailing_separators(path);
  if (path.empty() || path == "/") return std::nullopt;
  // For "a//b/" the trimmed path is "a//b", the last slash is at 2, and the cut "a/" is trimmed
  // again to "a". For "/a" the cut is empty, which stands for the root.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return bare_name;
  const std::string_view parent = without_trailing_separators(path.substr(0, slash));
  return parent.empty() ? std::string_view("/") : parent;
}

Result<std::string, std::optional<IoError>> absolute_lexical_path(std::string_view path) {
  // `<=` also visits the empty component after a final slash, and `end + 1` then passes the size
  // and ends the loop. Whole components are compared: "a/../b" is refused at the second one, while
  // "a..b" passes.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return unexpected(std::nullopt);
    start = end + 1;
  }
  if (path.starts_with('/')) return std::string(path);
  auto cwd = current_directory();
  if (!cwd) return unexpected(cwd.error());
  return join_path(*cwd, path);
}

namespace {

// Recurses to the topmost ancestor first, so by the time a level is created its parent has been
// seen to be a directory. Calls for ancestors pass `at_ancestor` as true, which is how a failure
// tells the two cases apart.
Result<void, DurableDirectoryFailure> make_durable_directories(std::string_view path, bool at_ancestor) {
  using Step = DurableDirectoryFailure::Step;
  const auto fail = [at_ancestor](Step step, IoError error = {}) {
    return unexpected(DurableDirectoryFailure{step, at_ancestor, error});
  };
  if (path.empty()) return fail(Step::Empty);
  // Without its trailing separators: lstat of "dir/" would follow a link named "dir".
  const std::string_view self = without_trailing_separators(path);
  // The empty bare name ends the recursion for relative paths: "a/b" recurses into "a", whose
  // parent is "", and goes no further.
  const auto parent = parent_of(self, std::string_view());
  if (parent && !parent->empty()) QV_TRY(make_durable_directories(*parent, true));
  auto seen = lstat_identity(self);
  if (seen) {
    // A directory that already stands is accepted as it is, with no sync of its parent.
    if (seen->is_directory()) return {};
    return fail(Step::NotADirectory);
  }
  if (seen.error().kind != IoErrorKind::NotFound) return fail(Step::Inspect, seen.error());
  // Reached only when `self` is missing. A relative path's first component must therefore exist
  // already: a missing "a" is refused here, not created in the working directory.
  if (!parent || parent->empty()) return fail(Step::NoParent);
  // A concurrent creator may win; what counts is that a directory stands there after.
  if (auto made = make_directory(self, 0777); !made && made.error().kind != IoErrorKind::AlreadyExists) {
    return fail(Step::Create, made.error());
  }
  // Looks again even after a successful creation, because AlreadyExists may have come from a file
  // or a link and not from a concurrent directory.
  auto created = lstat_identity(self);
  if (!created) return fail(Step::InspectCreated, created.error());
  if (!created->is_directory()) return fail(Step::NotADirectory);
  // Also runs when another creator won, since that creator may not have synced the new entry yet.
  if (auto synced = sync_directory(*parent); !synced) return fail(Step::SyncParent, synced.error());
  return {};
}

}  // namespace

Result<void, DurableDirectoryFailure> make_durable_directories(std::string_view path) {
  return make_durable_directories(path, false);
}

Result<TemporaryFile, std::optional<IoError>> create_locked_temporary(std::string_view directory,
                                                                      std::string_view prefix,
                                                                      std::atomic<std::uint64_t>& counter,
                                                                      unsigned attempts) {
  const unsigned __int128 nanos = wall_clock_nanos();  // once per call: the counter tells attempts apart
  const std::uint64_t pid = process_id();
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    // Relaxed order is enough: the atomic increment alone gives each attempt its own number, and
    // no other data is published through the counter.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    std::string path = join_path(directory, fmt::format("{}.{}.{}.{}", prefix, pid, nanos, n));
    auto locked = create_new_locked(std::move(path), 0666);
    // Two layers of outcome: an error ends the search at once, while an empty value means the name
    // was lost and the next number is tried.
    if (!locked) return unexpected(locked.error());
    if (!*locked) continue;
    return TemporaryFile{std::move((*locked)->file), std::move((*locked)->guard)};
  }
  return unexpected(std::nullopt);
}

Result<void, IoError> sync_directory(std::string_view path, DirectoryClose close) {
  if (close == DirectoryClose::Report) return sync_directory(path);
  QV_ASSIGN_OR_RETURN(const File dir, open_directory(path));
  return full_sync(dir);  // the descriptor closes with `dir`, its result unread
}

Result<void, StagingPublishFailure> publish_staging_synced(std::string_view staging, std::string_view target,
                                                           std::string_view parent, DirectoryClose close) {
  using Step = StagingPublishFailure::Step;
  // Synced before the rename, so the entries are durable before the directory can be seen under
  // its final name.
  if (auto r = sync_directory(staging, close); !r) return unexpected(StagingPublishFailure{Step::SyncStaging, r.error()});
  if (auto r = rename_directory_noreplace(staging, target); !r) {
    return unexpected(StagingPublishFailure{Step::Rename, r.error()});
  }
  if (auto r = sync_directory(parent, close); !r) return unexpected(StagingPublishFailure{Step::SyncParent, r.error()});
  return {};
}

Result<OwnedStagingDirectory, std::optional<IoError>> OwnedStagingDirectory::create(std::string_view parent,
                                                                                    std::string_view prefix,
                                                                                    std::atomic<std::uint64_t>& counter,
                                                                                    unsigned attempts) {
  QV_ASSIGN_OR_RETURN(StagingDirectory made, make_staging_directory(parent, prefix, counter, attempts));
  return OwnedStagingDirectory(std::move(made));
}

OwnedStagingDirectory::~OwnedStagingDirectory() {
  // A moved-from or published object has `armed_` false and leaves the path alone. A destructor
  // has no way to return the result, so it is dropped.
  if (armed_) (void)remove_tree_nofollow(made_.path, made_.identity);
  // The lock file goes after the body, with `made_`.
}

Result<void, IoError> OwnedStagingDirectory::publish(std::string_view target) {
  // A failed rename returns before the flag is cleared, so the destructor still removes the tree.
  // After success `path()` keeps giving the old staging name.
  QV_TRY(rename_directory_noreplace(made_.path, target));
  armed_ = false;
  return {};
}

Result<void, StagingPublishFailure> OwnedStagingDirectory::publish_synced(std::string_view target,
                                                                         std::string_view parent,
                                                                         DirectoryClose close) {
  auto published = publish_staging_synced(made_.path, target, parent, close);
  // A SyncParent failure means the rename already went through, so it disarms like success;
  // SyncStaging and Rename failures leave the tree to the destructor.
  if (published || published.error().step == StagingPublishFailure::Step::SyncParent) armed_ = false;
  return published;
}

}  // namespace quarvel
