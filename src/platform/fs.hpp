// The durable-file layer: every file-system call of the program's own durable and
// verified-read code goes through here, so that no path follows a link it should not, no
// read is unbounded, nothing is published over an existing file, and tests can make a
// chosen call fail.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  std::int64_t ctime_sec = 0;  // status change: a rename, link or chmod moves it, a copy has its own
  std::int64_t ctime_nsec = 0;

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
  // The same file-system object, whatever its size or times say now.
  bool same_node(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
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
  // Gives up ownership of the descriptor without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Metadata of the path itself (a final symbolic link is not followed).
Result<FileIdentity, IoError> lstat_identity(std::string_view path);
// Metadata of the path's target (links followed).
Result<FileIdentity, IoError> stat_identity(std::string_view path);
Result<FileIdentity, IoError> fstat_identity(const File& file);

enum class Follow : std::uint8_t { Links, NoLinks };

// A second descriptor of the same open file, close-on-exec and numbered 3 or above, so it
// can never land on a standard stream (injected failures: FsOp::Open).
Result<File, IoError> duplicate_file(const File& file);

// Read-only open; with NoLinks a final symbolic link fails (ELOOP) instead of being followed.
Result<File, IoError> open_read(std::string_view path, Follow follow);
// Read-only open of a directory, for directory syncs and relative operations.
Result<File, IoError> open_directory(std::string_view path);
// Creates a new file for reading and writing; fails if anything exists at the path.
Result<File, IoError> create_new(std::string_view path, mode_t mode);
// Opens a lock file for reading and writing, creating it empty with `mode` (before the
// process mask) when it is missing. A final symbolic link fails (FilesystemLoop) instead of
// being followed, so a link planted at the path cannot move the lock onto another file, and
// the open never blocks on a FIFO. The caller still compares the descriptor's identity with
// the path's.
Result<File, IoError> open_lock_file(std::string_view path, mode_t mode);

// The reads and writes below fail at once with interrupted_error() when the call under way
// was asked to stop (platform/interrupt.hpp); an interrupted system call is retried.
//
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

// Flushes the file to stable storage (F_FULLFSYNC on macOS, fsync elsewhere), retrying
// while interrupted by a signal.
Result<void, IoError> full_sync(const File& file);
// Makes a directory's entries durable.
Result<void, IoError> sync_directory(std::string_view path);

// The system calls that tests can make fail (fs_testing below).
enum class FsOp : std::uint8_t { Open, Read, Write, Sync, Rename, Link, Seek, Remove, Mkdir, Stat, List, Lock, Resolve, Count };

// The entry names of one directory, in the order the system lists them; "." and ".." are
// not entries. A listing that fails part-way reports it instead of ending early, so a
// caller comparing the listing with what it expects never takes a cut list for a whole one.
class DirectoryReader {
 public:
  // Opens `path` as a directory without following a final symbolic link.
  static Result<DirectoryReader, IoError> open(std::string_view path);
  // Reads the entries of an open directory; `op` is the operation test failures target.
  static Result<DirectoryReader, IoError> adopt(File dir, FsOp op = FsOp::Read);
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  DirectoryReader(DirectoryReader&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)), op_(o.op_) {}
  DirectoryReader& operator=(DirectoryReader&& o) noexcept;
  ~DirectoryReader();

  // The next name, or nothing after the last one.
  Result<std::optional<std::string>, IoError> next();

 private:
  DirectoryReader(void* dir, FsOp op) : dir_(dir), op_(op) {}
  void* dir_ = nullptr;  // the system's DIR
  FsOp op_;
};

// Renames `from` onto `to` only if `to` does not exist (renameatx_np RENAME_EXCL on macOS,
// renameat2 RENAME_NOREPLACE on Linux); never replaces anything.
Result<void, IoError> rename_noreplace(std::string_view from, std::string_view to);
// Publishes a staged directory: renames `from` onto `to` only if nothing at all exists at
// `to` (a file, a directory, even an empty one, or a link fails with AlreadyExists). A
// system without the exclusive rename fails (Unsupported, or InvalidInput where the file
// system refuses the flag); there is no fallback to a rename that could replace `to`.
// Relative paths resolve against the working directory. Checks and syncs are the caller's.
Result<void, IoError> rename_directory_noreplace(std::string_view from, std::string_view to);
// The absolute form of an existing path with every symbolic link resolved (realpath).
Result<std::string, IoError> canonicalize(std::string_view path);
// Links `from` at `to`; fails with AlreadyExists if `to` exists.
Result<void, IoError> hard_link(std::string_view from, std::string_view to);
Result<void, IoError> remove_file(std::string_view path);
Result<void, IoError> make_directory(std::string_view path, mode_t mode);
Result<void, IoError> remove_directory(std::string_view path);
// Removes the directory at `path` with everything below it, but only while a look at the
// path without following links still shows the directory `expected` names (device and
// inode); anything else there is left alone and fails with InvalidData. Nothing is ever
// followed: a symbolic link inside is unlinked and its target stays, a subdirectory is
// entered only through a no-follow open that must show the directory the listing named.
// Stops at the first failure (what was removed stays removed). Nesting deeper than 64
// directories fails with FilesystemLoop.
Result<void, IoError> remove_tree_nofollow(std::string_view path, const FileIdentity& expected);

// An exclusive advisory lock taken without waiting; a busy lock fails at once (WouldBlock).
Result<void, IoError> lock_exclusive_nonblocking(const File& file);
// Releases a lock taken on this descriptor's open file. Every descriptor sharing that open
// file (a forked child's copy included) loses it, so only the process that took the lock
// may call this.
Result<void, IoError> unlock(const File& file);

// Which step of taking a lock file failed; `error` is the system call's failure where there
// was one (NotRegular and Replaced have none).
struct LockFileFailure {
  enum class Step : std::uint8_t { Inspect, NotRegular, Open, InspectOpened, Reinspect, Replaced, Lock };
  Step step = Step::Inspect;
  IoError error{};
};

// An exclusive flock held on an open lock file for the process that took it. Dropping it
// unlocks only in that process (a forked child's copy shares the open file, and unlocking
// there would free the parent's lock; a failed unlock is ignored) and closes the descriptor
// in every process.
class HeldFileLock {
 public:
  // Inspects `path` without following links (a missing file is fine; anything but a regular
  // file is NotRegular), opens or creates it with `mode` without following a link
  // (open_lock_file), requires the opened file and a second look at the path to be one
  // regular file by device and inode (else Replaced: the path moved between the looks), then
  // takes the lock without waiting (a busy lock is Lock with WouldBlock). The descriptor is
  // closed on every failure after the open.
  static Result<HeldFileLock, LockFileFailure> acquire(std::string_view path, mode_t mode);
  // Takes the lock of `file`'s open file without waiting, through a second descriptor that
  // holds it from then on, so `file` may be closed (a busy lock is WouldBlock).
  static Result<HeldFileLock, IoError> hold(const File& file);

  HeldFileLock(HeldFileLock&& o) noexcept : file_(std::move(o.file_)), owner_(o.owner_) {}
  HeldFileLock& operator=(HeldFileLock&& o) noexcept;
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  ~HeldFileLock() { release(); }

  const File& file() const { return file_; }
  std::uint64_t owner() const { return owner_; }

 private:
  HeldFileLock(File file, std::uint64_t owner) : file_(std::move(file)), owner_(owner) {}
  void release() noexcept;

  File file_;
  std::uint64_t owner_ = 0;
};

// --- Staging entries: owned through a lock, swept once their owner is gone ---
//
// A hidden staging entry (the temporary file a publisher fills before it links it under its
// final name, or a staging directory it renames onto one) belongs to the process that holds
// its lock: an exclusive flock on the temporary file itself, or on the staging directory's
// lock file beside it (its name and ".lock"), taken before the directory exists and let go
// only once the directory has been renamed or removed. The lock outlives a crash only as long
// as the crashed process does; `sweep_staging` removes only entries whose lock it can take.

// What the lock file of a staging directory adds to the directory's name.
inline constexpr std::string_view kStagingLockSuffix = ".lock";

// The names of one kind of staging entry, every number in canonical decimal (digits only, no
// leading zero, within its width): "<prefix>.<pid>.<nanoseconds>.<counter>" for a unique
// temporary file (64, 128 and 64 bits), "<prefix><pid>-<n>" for a staging directory, whose
// last number is a counter (64 bits) or, for a kind that names its directories by the wall
// clock, the nanoseconds since the epoch (`last_bits` 128).
struct StagingPattern {
  enum class Shape : std::uint8_t { TemporaryFile, Directory };
  Shape shape;
  std::string_view prefix;
  unsigned last_bits = 64;
  bool matches(std::string_view name) const;
};

// What owns a staging entry: its held lock, or nothing on a file system without flock
// (Unsupported), where no sweeper can take a lock either and so none removes the entry.
using StagingOwner = std::optional<HeldFileLock>;

// The lock of the file `file`, just created new. A sweeper that took it first, or has
// already removed its name, makes this fail with AlreadyExists: the name is lost to it, and
// the caller takes the next one.
Result<StagingOwner, IoError> own_new_temporary(const File& file);

// A staging file's name and its owner. Dropping it removes the name (ignoring a failure: it
// may be gone already, published or removed on purpose), then lets the lock go, so no sweep
// can take the name while its owner still counts on it.
class StagingFileGuard {
 public:
  StagingFileGuard() = default;
  StagingFileGuard(std::string path, StagingOwner owner) : path_(std::move(path)), owner_(std::move(owner)) {}
  StagingFileGuard(StagingFileGuard&& o) noexcept
      : path_(std::exchange(o.path_, {})), owner_(std::exchange(o.owner_, std::nullopt)) {}
  StagingFileGuard& operator=(StagingFileGuard&& o) noexcept;
  StagingFileGuard(const StagingFileGuard&) = delete;
  StagingFileGuard& operator=(const StagingFileGuard&) = delete;
  ~StagingFileGuard();

  const std::string& path() const { return path_; }
  // Gives the name up without removing it: for a caller that removes it itself and reports
  // how that went. The lock stays with the guard until it goes.
  std::string release() noexcept { return std::exchange(path_, {}); }

 private:
  std::string path_;
  StagingOwner owner_;
};

// A new file at `path` (created new with `mode`) with its staging lock taken before anything
// is written to it. Empty when the name is taken: the file exists, or a sweep holds the lock
// of the one just made (and removes it). A lock that fails otherwise removes the file first.
struct LockedNewFile {
  File file;
  StagingFileGuard guard;
};
Result<std::optional<LockedNewFile>, IoError> create_new_locked(std::string path, mode_t mode);

// A staging directory of this process, made by make_staging_directory: its path, its
// identity as made (what a removal must still find there) and its lock file, which goes
// with `lock` after the directory was renamed or removed.
struct StagingDirectory {
  std::string path;
  FileIdentity identity;
  StagingFileGuard lock;
};
// Sweeps `parent` for abandoned staging directories of `prefix`, then makes a new one,
// "<prefix><pid>-<counter>" (mode 0777 before the process mask), its lock file created new
// and locked first. Each of at most `attempts` attempts takes the next value of `counter`;
// a name whose directory or lock file exists, or that a sweep took meanwhile, moves to the
// next. A failure of the creation is its error; after `attempts` taken names the error is
// empty.
Result<StagingDirectory, std::optional<IoError>> make_staging_directory(std::string_view parent,
                                                                        std::string_view prefix,
                                                                        std::atomic<std::uint64_t>& counter,
                                                                        unsigned attempts);
// Removes the entries of `dir` that `pattern` names and no live process holds: a temporary
// file whose lock is free; a staging directory's lock file whose lock is free, with the
// directory beside it (all it holds, through remove_tree_nofollow) first. A staging
// directory without a lock file is never taken, nothing is followed, any other entry is left
// alone, and a failure skips its entry: the sweep is best-effort and never fails its caller.
// Returns how many entries (a directory and its lock file counting once) went.
std::uint64_t sweep_staging(std::string_view dir, const StagingPattern& pattern);

// Why a listing failed: the directory itself could not be opened (`at_entry` false), or
// reading its entries failed part way (`at_entry` true).
struct DirectoryListError {
  IoError error;
  bool at_entry = false;
};

// The names of a directory's entries ("." and ".." left out) in the order the system
// returns them. A final symbolic link is refused (FilesystemLoop) rather than listed, so a
// directory swapped for a link after it was inspected is not followed.
Result<std::vector<std::string>, DirectoryListError> list_directory(std::string_view path);

// The current working directory.
Result<std::string, IoError> current_directory();

// Nanoseconds since the Unix epoch on the wall clock; 0 while the clock stands before the
// epoch. 128 bits, so no date overflows it.
unsigned __int128 wall_clock_nanos();
// This process's id.
std::uint64_t process_id();

// Joins a directory and a name with one separator.
std::string join_path(std::string_view dir, std::string_view name);

// Test seam: the next calls of `op` succeed `skip` times, then fail once with `errnum`.
// Open: open_read, open_directory, create_new, open_lock_file; Stat: lstat, stat, fstat;
// Remove: remove_file, remove_directory; Mkdir: make_directory; List: the open of a listing,
// then each entry read (and each entry of a DirectoryReader adopted with List); Lock:
// lock_exclusive_nonblocking, unlock. Resolve: canonicalize. Sync: one call of full_sync, where an injected EINTR
// is retried as a real interruption is, so it fails only with another number.
namespace fs_testing {
void fail_after(FsOp op, unsigned skip, int errnum);
// Runs `hook(context)` once, just before the next read call: a change made there races the
// reader exactly where a concurrent writer would.
void before_next_read(void (*hook)(void*), void* context);
// Runs `hook(context)` once, just before the next open of a path (open_read,
// open_directory, create_new, open_lock_file): what it swaps in is what the open finds.
void before_next_open(void (*hook)(void*), void* context);
// Runs `hook(context)` once, just after the next successful hard_link: what it swaps in is
// what the publisher's checks that follow the link find.
void after_next_link(void (*hook)(void*), void* context);
// wall_clock_nanos() answers `nanos` until reset().
void pin_wall_clock(unsigned __int128 nanos);
// Clears every injected failure, pending hook and pinned clock.
void reset();
// How many full syncs (files and directories) the process has issued, for tests and
// benchmarks that count the durability work of an operation. Never reset.
std::uint64_t full_sync_count();
}  // namespace fs_testing

}  // namespace quarvel
