// The file policies built on the durable-file layer (platform/fs.hpp), each in one home: the
// parent of a path, and a staging directory that is created, published without replacing
// anything, or removed with everything in it. Each reports the file layer's IoError (or its
// own small set of outcomes); every module turns that into its own error once, through its
// message table.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The looks a verified open takes once the caller has inspected the path (and refused what
// it must): the file opened without following a final link (open_read), its descriptor's
// identity, then the path's identity again. The caller compares the three looks under its
// own rules; each failed step is named, with the file layer's error.
struct OpenedAndLooked {
  File file;
  FileIdentity opened;  // the descriptor's
  FileIdentity again;   // the path's, after the open
};
struct OpenLookFailure {
  enum class Step : std::uint8_t { Open, InspectOpened, Reinspect };
  Step step;
  IoError error;
};
Result<OpenedAndLooked, OpenLookFailure> open_and_look_again(std::string_view path);

// The read of a whole file whose length was inspected: fills `out` (that length) from the
// file's position, then, only if it filled, tries one probe byte, so a file that grew shows
// without reading more than `out` and one byte. Returns how many bytes came: out.size() for
// a file still of that length, more for one that grew, less for one that shrank. The caller
// compares the count and the file's identity afterwards, under its own messages.
Result<std::uint64_t, IoError> read_whole_with_probe(const File& file, std::span<std::uint8_t> out);

// The whole read of a file opened from `path` (read_whole_with_probe), then the looks after
// it: the path's identity again, then the descriptor's. The caller compares the count and
// the looks with what it saw before the read, under its own rules; each failed step is
// named, with the file layer's error.
struct ReadAndLooked {
  std::uint64_t got;        // bytes that came, as read_whole_with_probe counts them
  FileIdentity path_again;  // the path's, after the read
  FileIdentity file_again;  // the descriptor's, after the read
};
struct ReadLookFailure {
  enum class Step : std::uint8_t { Read, Reinspect, ReinspectOpened };
  Step step;
  IoError error;
};
Result<ReadAndLooked, ReadLookFailure> read_whole_and_look_again(std::string_view path, const File& file,
                                                                 std::span<std::uint8_t> out);

// What a caller names a failed step of a verified open or read by: its own three values
// (texts or error kinds), in the order of the steps.
template <class T, class Step>
constexpr const T& named_step(Step step, const std::array<T, 3>& names) {
  return names[static_cast<std::size_t>(step)];
}

// The directory part of `path`, by its text: `path` without its trailing separators, cut at
// its last separator, and that part without its trailing separators ("/" when nothing is
// left). The empty path and the root have none; a name without a separator has `bare_name`
// (nothing, or "" for callers that treat it as the working directory's entry).
std::optional<std::string_view> parent_of(std::string_view path, std::optional<std::string_view> bare_name);

// `path` made absolute against the working directory, by its text alone: links are not
// resolved and "." components stay. A ".." component anywhere is refused (the empty error);
// a working directory that cannot be read is the file layer's error.
Result<std::string, std::optional<IoError>> absolute_lexical_path(std::string_view path);

// Makes sure `path` and every ancestor are directories (a symbolic link is not one),
// creating the missing ones with mode 0777 and syncing each new one's parent. A failure
// names its step, and whether it was at an ancestor or at `path` itself.
struct DurableDirectoryFailure {
  enum class Step : std::uint8_t {
    Empty,           // `path` is empty
    NotADirectory,   // something else stands there, before or after the creation
    NoParent,        // missing, and no parent to create it in
    Inspect,         // the look before the creation failed (error)
    Create,          // the creation failed other than by a concurrent creator (error)
    InspectCreated,  // the look after the creation failed (error)
    SyncParent,      // the new directory's parent did not sync (error)
  };
  Step step;
  bool at_ancestor;
  IoError error;  // the file layer's, for the steps marked (error)
};
Result<void, DurableDirectoryFailure> make_durable_directories(std::string_view path);

// A new, empty file open for reading and writing, removed when `guard` goes, which also holds
// the file's staging lock until then.
struct TemporaryFile {
  File file;
  StagingFileGuard guard;
};
// A new temporary "<prefix>.<pid>.<wall-clock ns>.<counter>" in `directory` (created new,
// mode 0666), its staging lock taken before anything is written. Each of at most `attempts`
// attempts takes the next value of `counter`; a name that exists, or whose lock a sweep took
// meanwhile, moves to the next. A failure is the file layer's error (a file made whose lock
// failed is removed first); after `attempts` taken names the error is empty.
Result<TemporaryFile, std::optional<IoError>> create_locked_temporary(std::string_view directory,
                                                                      std::string_view prefix,
                                                                      std::atomic<std::uint64_t>& counter,
                                                                      unsigned attempts);

// Whether a directory sync also reports the close of the directory's descriptor after the
// sync went through (sync_directory), or only the open and the sync.
enum class DirectoryClose : std::uint8_t { Report, Ignore };
// Makes a directory's entries durable: opens it and syncs it, then closes it under `close`.
Result<void, IoError> sync_directory(std::string_view path, DirectoryClose close);

// A staging directory published with the syncs that make it durable: `staging` synced,
// renamed onto `target` only if nothing at all is there (rename_directory_noreplace), then
// `parent` (the target's) synced, each sync under `close`. A failure of the last sync comes
// after the rename: the directory is published by then. Each failed step is named.
struct StagingPublishFailure {
  enum class Step : std::uint8_t { SyncStaging, Rename, SyncParent };
  Step step;
  IoError error;
};
Result<void, StagingPublishFailure> publish_staging_synced(std::string_view staging, std::string_view target,
                                                           std::string_view parent, DirectoryClose close);

// A staging directory of this process (make_staging_directory), removed when it goes
// unpublished: everything in it, then the directory itself, and only while the path still
// shows the directory that was made (remove_tree_nofollow); its lock file goes after that.
// A failed removal is ignored: the lock file is left free, and the next sweep of the kind
// takes what is left.
class OwnedStagingDirectory {
 public:
  // Sweeps `parent` for the kind's dead entries, then makes "<prefix><pid>-<counter>" there
  // (make_staging_directory: its error, or an empty one after `attempts` taken names).
  static Result<OwnedStagingDirectory, std::optional<IoError>> create(std::string_view parent,
                                                                      std::string_view prefix,
                                                                      std::atomic<std::uint64_t>& counter,
                                                                      unsigned attempts);
  explicit OwnedStagingDirectory(StagingDirectory made) : made_(std::move(made)) {}
  OwnedStagingDirectory(OwnedStagingDirectory&& o) noexcept
      : made_(std::move(o.made_)), armed_(std::exchange(o.armed_, false)) {}
  OwnedStagingDirectory& operator=(OwnedStagingDirectory&&) = delete;
  OwnedStagingDirectory(const OwnedStagingDirectory&) = delete;
  OwnedStagingDirectory& operator=(const OwnedStagingDirectory&) = delete;
  ~OwnedStagingDirectory();

  const std::string& path() const { return made_.path; }
  std::string file(std::string_view name) const { return join_path(made_.path, name); }
  // Renames the directory onto `target` only if nothing at all is there
  // (rename_directory_noreplace); once renamed it is never removed. Syncs are the caller's.
  Result<void, IoError> publish(std::string_view target);
  // publish_staging_synced of this directory; once renamed it is never removed, even when
  // the parent's sync then fails.
  Result<void, StagingPublishFailure> publish_synced(std::string_view target, std::string_view parent,
                                                     DirectoryClose close);
  // For a caller whose own steps renamed the directory: nothing is left to remove.
  void published() { armed_ = false; }

 private:
  StagingDirectory made_;
  bool armed_ = true;
};

}  // namespace quarvel
