// The durable-file layer: every file-system call of the program's own durable and
// verified-read code goes through here, so that no path follows a link it should not, no
// read is unbounded, nothing is published over an existing file, and tests can make a
// chosen call fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// What the change checks compare: a file swapped, replaced or resized between two looks
// differs in at least one of these.
struct FileIdentity {
  mode_t type = 0;  // the S_IFMT bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Both looks show one regular file, unchanged: same device, inode, size and modification time.
bool same_regular_file(const FileIdentity& a, const FileIdentity& b);

// An owned descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now and reports the close's error (a deferred write error surfaces here).
  Result<void, IoError> close();

 private:
  int fd_ = -1;
};

// Metadata of the path itself (a final symbolic link is not followed).
Result<FileIdentity, IoError> lstat_identity(std::string_view path);
// Metadata of the path's target (links followed).
Result<FileIdentity, IoError> stat_identity(std::string_view path);
Result<FileIdentity, IoError> fstat_identity(const File& file);

enum class Follow : std::uint8_t { Links, NoLinks };

// Read-only open; with NoLinks a final symbolic link fails (ELOOP) instead of being followed.
Result<File, IoError> open_read(std::string_view path, Follow follow);
// Read-only open of a directory, for directory syncs and relative operations.
Result<File, IoError> open_directory(std::string_view path);
// Creates a new file for reading and writing; fails if anything exists at the path.
Result<File, IoError> create_new(std::string_view path, mode_t mode);

// Reads until `out` is full or the file ends, in chunks of at most 64 KiB, retrying
// interrupted reads. Returns the number of bytes read.
Result<std::size_t, IoError> read_up_to(const File& file, std::span<std::uint8_t> out);
// Reads exactly out.size() bytes from `offset`, or UnexpectedEof.
Result<void, IoError> read_exact_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out);
// Moves the file position to `offset` and returns the position the system reports.
Result<std::uint64_t, IoError> seek_to(const File& file, std::uint64_t offset);
// Moves the file position to the end and returns it: the file's current length.
Result<std::uint64_t, IoError> seek_end(const File& file);
// Writes all bytes, retrying interrupted and short writes; a write of nothing is WriteZero.
Result<void, IoError> write_all(const File& file, std::span<const std::uint8_t> bytes);

// Flushes the file to stable storage (F_FULLFSYNC on macOS, fsync elsewhere).
Result<void, IoError> full_sync(const File& file);
// Makes a directory's entries durable.
Result<void, IoError> sync_directory(std::string_view path);

// Renames `from` onto `to` only if `to` does not exist (renameatx_np RENAME_EXCL on macOS,
// renameat2 RENAME_NOREPLACE on Linux); never replaces anything.
Result<void, IoError> rename_noreplace(std::string_view from, std::string_view to);
// The absolute form of an existing path with every symbolic link resolved (realpath).
Result<std::string, IoError> canonicalize(std::string_view path);
// Links `from` at `to`; fails with AlreadyExists if `to` exists.
Result<void, IoError> hard_link(std::string_view from, std::string_view to);
Result<void, IoError> remove_file(std::string_view path);
Result<void, IoError> make_directory(std::string_view path, mode_t mode);
Result<void, IoError> remove_directory(std::string_view path);

// An exclusive advisory lock taken without waiting; a busy lock fails at once (WouldBlock).
Result<void, IoError> lock_exclusive_nonblocking(const File& file);

// Joins a directory and a name with one separator.
std::string join_path(std::string_view dir, std::string_view name);

// Test seam: the next calls of `op` succeed `skip` times, then fail once with `errnum`.
enum class FsOp : std::uint8_t { Open, Read, Write, Sync, Rename, Link, Seek, Count };
namespace fs_testing {
void fail_after(FsOp op, unsigned skip, int errnum);
// Runs `hook(context)` once, just before the next read call: a change made there races the
// reader exactly where a concurrent writer would.
void before_next_read(void (*hook)(void*), void* context);
void reset();
}  // namespace fs_testing

}  // namespace quarvel
