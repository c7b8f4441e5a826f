/*
 * Wraps POSIX file calls in functions that return a Result, and builds file locks, tree removal
 * that follows no links, and staging entries on top of them. A typical call rejects NUL bytes
 * through `c_path`, asks `injected` whether a test armed a failure, and then enters the kernel.
 * Staging entries are owned through a flock lock where the file system has one: the creator locks
 * the fresh file, its guard removes the name before the lock goes, and `sweep_staging` deletes an
 * entry only after winning that lock itself. Faults, hooks and the pinned clock are process-wide
 * atomics set from `fs_testing`.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <stdlib.h>  // realpath

#if defined(__APPLE__)
#include <stdio.h>  // renameatx_np
#else
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/alloc.hpp"
#include "platform/interrupt.hpp"

namespace quarvel {
namespace {

// Upper bound of one read or write call. An armed Read or Write fault is counted per such call, so
// a test can fail a transfer part-way: with one call skipped, a 150000-byte read fails after its
// first 65536 bytes.
constexpr std::size_t kChunk = 65536;

struct Fault {
  std::atomic<int> errnum{0};
  std::atomic<long> remaining{-1};
};
constinit Fault g_faults[static_cast<std::size_t>(FsOp::Count)];

// A callback that fires once: `run` swaps the pointer out before calling it, so a hook that itself
// opens or reads a file does not enter itself again.
struct Hook {
  std::atomic<void (*)(void*)> fn{nullptr};
  std::atomic<void*> context{nullptr};

  void arm(void (*hook)(void*), void* ctx) {
    context.store(ctx);
    fn.store(hook);
  }
  void run() {
    if (auto hook = fn.exchange(nullptr, std::memory_order_relaxed)) hook(context.load());
  }
};
constinit std::atomic<std::uint64_t> g_full_syncs{0};
constinit Hook g_read_hook;
constinit Hook g_open_hook;
constinit Hook g_link_hook;

constinit std::atomic<bool> g_clock_pinned{false};
constinit std::atomic<std::uint64_t> g_clock_high{0};
constinit std::atomic<std::uint64_t> g_clock_low{0};

// Returns the injected errno for this call of `op`, or 0.
int injected(FsOp op) {
  auto& f = g_faults[static_cast<std::size_t>(op)];
  if (f.errnum.load(std::memory_order_relaxed) == 0) return 0;
  // Armed with 2 calls to skip, the counter reads 2, 1 and 0 on three calls: two pass, the third
  // takes the errno and swaps in 0, which disarms the fault so that the fourth passes again.
  long left = f.remaining.fetch_sub(1, std::memory_order_relaxed);
  if (left == 0) {
    return f.errnum.exchange(0, std::memory_order_relaxed);
  }
  return 0;
}

// The NUL check comes before any system call: a truncated path would name another file.
Result<std::string, IoError> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return unexpected(IoError::nul_in_path());
  return std::string(path);
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.type = st.st_mode & S_IFMT;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  id.mtime_sec = st.st_mtimespec.tv_sec;
  id.mtime_nsec = st.st_mtimespec.tv_nsec;
  id.ctime_sec = st.st_ctimespec.tv_sec;
  id.ctime_nsec = st.st_ctimespec.tv_nsec;
#else
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
#endif
  return id;
}

Result<void, IoError> check(int rc) {
  if (rc != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

bool FileIdentity::is_regular() const { return type == S_IFREG; }
bool FileIdentity::is_directory() const { return type == S_IFDIR; }
bool FileIdentity::is_symlink() const { return type == S_IFLNK; }

// Size and modification time stand in for the content: a rewrite in place keeps the inode but
// normally changes one of them. The change time is left out of the comparison; adding a hard link
// alters it without touching the data. Two directories or two links never compare equal here.
bool same_regular_file(const FileIdentity& a, const FileIdentity& b) {
  return a.is_regular() && b.is_regular() && a.same_node(b) && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> File::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // A failed close still releases the descriptor; retrying could close a reused number.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(IoError::from_errno(errno));
  return {};
}

Result<FileIdentity, IoError> lstat_identity(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Stat)) return unexpected(IoError::from_errno(e));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
  return identity_of(st);
}

Result<FileIdentity, IoError> stat_identity(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Stat)) return unexpected(IoError::from_errno(e));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
  return identity_of(st);
}

Result<FileIdentity, IoError> fstat_identity(const File& file) {
  if (int e = injected(FsOp::Stat)) return unexpected(IoError::from_errno(e));
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return unexpected(IoError::from_errno(errno));
  return identity_of(st);
}

// The copy shares the open file description, so both files have one offset and one flock lock.
// Asking for a number of at least 3 keeps the copy off the standard streams even when one of them
// is closed.
Result<File, IoError> duplicate_file(const File& file) {
  if (int e = injected(FsOp::Open)) return unexpected(IoError::from_errno(e));
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  return File(fd);
}

Result<File, IoError> open_read(std::string_view path, Follow follow) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  g_open_hook.run();
  if (int e = injected(FsOp::Open)) return unexpected(IoError::from_errno(e));
  // Non-blocking, so a FIFO or device planted where a file belongs cannot hang the open;
  // callers check the type, and blocking reads are restored right away.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == Follow::NoLinks ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  File file(fd);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return unexpected(IoError::from_errno(errno));
  return file;
}

Result<File, IoError> open_directory(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  g_open_hook.run();
  if (int e = injected(FsOp::Open)) return unexpected(IoError::from_errno(e));
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  return File(fd);
}

namespace {
// An open that may create the file: the open hook, the injected failure, then the call.
Result<File, IoError> open_creating(std::string_view path, int flags, mode_t mode) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  g_open_hook.run();
  if (int e = injected(FsOp::Open)) return unexpected(IoError::from_errno(e));
  int fd;
  do {
    fd = ::open(p.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  return File(fd);
}
}  // namespace

Result<File, IoError> create_new(std::string_view path, mode_t mode) {
  return open_creating(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

// Without O_EXCL an existing lock file is opened and an absent one created. O_NONBLOCK is not
// taken off again, which makes no difference to a regular file.
Result<File, IoError> open_lock_file(std::string_view path, mode_t mode) {
  return open_creating(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
}


// Reads from the file's own offset until `out` is full or the file ends, so a smaller result means
// end of file, not a short read. After an error the offset may have moved by an amount that is not
// reported. A stop request is looked for once, before the loop.
Result<std::size_t, IoError> read_up_to(const File& file, std::span<std::uint8_t> out) {
  g_read_hook.run();
  if (interrupt_requested()) return unexpected(interrupted_error());
  std::size_t done = 0;
  while (done < out.size()) {
    if (int e = injected(FsOp::Read)) return unexpected(IoError::from_errno(e));
    const std::size_t want = std::min(kChunk, out.size() - done);
    const ssize_t got = ::read(file.fd(), out.data() + done, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Uses pread, so the file's offset is neither consulted nor moved. End of file before `out` is
// full is an error, where `read_up_to` would return the shorter count.
Result<void, IoError> read_exact_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (interrupt_requested()) return unexpected(interrupted_error());
  std::size_t done = 0;
  while (done < out.size()) {
    if (int e = injected(FsOp::Read)) return unexpected(IoError::from_errno(e));
    const std::size_t want = std::min(kChunk, out.size() - done);
    const ssize_t got = ::pread(file.fd(), out.data() + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(got);
  }
  return {};
}

namespace {
Result<std::uint64_t, IoError> seek(const File& file, off_t offset, int whence) {
  if (int e = injected(FsOp::Seek)) return unexpected(IoError::from_errno(e));
  const off_t at = ::lseek(file.fd(), offset, whence);
  if (at < 0) return unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(at);
}
}  // namespace

Result<std::uint64_t, IoError> seek_to(const File& file, std::uint64_t offset) {
  // off_t is signed: a larger value would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(IoError::from_errno(EINVAL));
  return seek(file, static_cast<off_t>(offset), SEEK_SET);
}

// Returns the file's length, and also leaves the offset there, so a later `read_up_to` starts at
// the end unless `seek_to` comes first.
Result<std::uint64_t, IoError> seek_end(const File& file) { return seek(file, 0, SEEK_END); }

Result<void, IoError> write_all(const File& file, std::span<const std::uint8_t> bytes) {
  if (interrupt_requested()) return unexpected(interrupted_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (int e = injected(FsOp::Write)) return unexpected(IoError::from_errno(e));
    const std::size_t want = std::min(kChunk, bytes.size() - done);
    const ssize_t put = ::write(file.fd(), bytes.data() + done, want);
    if (put < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    if (put == 0) return unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(put);
  }
  return {};
}

namespace {
// One sync call, or the failure a test injected in its place; an injected EINTR is retried
// like a real one.
int sync_call(int (*call)(int), int fd) {
  if (int e = injected(FsOp::Sync)) {
    // errno is set by hand because `full_sync` decides by it whether to retry, fall back or fail.
    errno = e;
    return -1;
  }
  // Counts the calls really made: a retry after EINTR and the macOS fallback add one each, an
  // injected failure adds none.
  g_full_syncs.fetch_add(1, std::memory_order_relaxed);
  return call(fd);
}
#if defined(__APPLE__)
int fullfsync_call(int fd) { return ::fcntl(fd, F_FULLFSYNC); }
#endif
int fsync_call(int fd) { return ::fsync(fd); }
}  // namespace

Result<void, IoError> full_sync(const File& file) {
  int rc;
#if defined(__APPLE__)
  // fsync on macOS stops at the drive's cache; only F_FULLFSYNC reaches stable storage.
  // File systems without it (some network and FUSE mounts) refuse it, and get fsync.
  do {
    rc = sync_call(fullfsync_call, file.fd());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != ENOTSUP && errno != EINVAL) return unexpected(IoError::from_errno(errno));
#endif
  do {
    rc = sync_call(fsync_call, file.fd());
  } while (rc != 0 && errno == EINTR);
  return check(rc);
}

// Syncing a file covers its content; syncing the directory is what makes a created or renamed
// entry in it durable. The explicit close lets its failure reach the caller.
Result<void, IoError> sync_directory(std::string_view path) {
  QV_ASSIGN_OR_RETURN(File dir, open_directory(path));
  QV_TRY(full_sync(dir));
  return dir.close();
}

Result<DirectoryReader, IoError> DirectoryReader::open(std::string_view path) {
  QV_ASSIGN_OR_RETURN(File dir, open_directory(path));
  return adopt(std::move(dir));
}

// Takes over `dir` in both outcomes: if no stream can be made, the `File` closes the descriptor;
// otherwise `closedir` does, and a second close by the `File` could hit a reused number. `op`
// names the fault that `next` asks for.
Result<DirectoryReader, IoError> DirectoryReader::adopt(File dir, FsOp op) {
  DIR* stream = ::fdopendir(dir.fd());
  if (stream == nullptr) return unexpected(IoError::from_errno(errno));
  dir.release();  // the stream owns the descriptor now
  return DirectoryReader(stream, op);
}

DirectoryReader& DirectoryReader::operator=(DirectoryReader&& o) noexcept {
  if (this != &o) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(o.dir_, nullptr);
    op_ = o.op_;
  }
  return *this;
}

DirectoryReader::~DirectoryReader() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// An empty optional marks the end. A fault is asked for once per call, so skipped dot entries do
// not count. The name is copied because the next readdir may overwrite the buffer behind `d_name`.
Result<std::optional<std::string>, IoError> DirectoryReader::next() {
  if (int e = injected(op_)) return unexpected(IoError::from_errno(e));
  while (true) {
    // readdir reports an error only through errno, and leaves it alone at the end.
    errno = 0;
    const struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0) return unexpected(IoError::from_errno(errno));
      return std::optional<std::string>();
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return std::optional<std::string>(std::string(name));
  }
}

// The test for an existing `to` and the rename are one atomic step in the kernel; a separate test
// would leave a gap in which another process could create the name. An existing target gives
// EEXIST, and `from` stays where it was.
Result<void, IoError> rename_noreplace(std::string_view from, std::string_view to) {
  QV_ASSIGN_OR_RETURN(auto a, c_path(from));
  QV_ASSIGN_OR_RETURN(auto b, c_path(to));
  if (int e = injected(FsOp::Rename)) return unexpected(IoError::from_errno(e));
#if defined(__APPLE__)
  return check(::renameatx_np(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCL));
#else
  return check(static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE)));
#endif
}

// Plain rename would replace an empty directory at `to`; here even an empty one blocks the move.
Result<void, IoError> rename_directory_noreplace(std::string_view from, std::string_view to) {
  return rename_noreplace(from, to);
}

Result<std::string, IoError> canonicalize(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Resolve)) return unexpected(IoError::from_errno(e));
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return unexpected(IoError::from_errno(errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// With flags 0 a symbolic link at `from` is not followed, and an existing `to` is an error. The
// hook runs only after a successful link, so a test can act while both names exist.
Result<void, IoError> hard_link(std::string_view from, std::string_view to) {
  QV_ASSIGN_OR_RETURN(auto a, c_path(from));
  QV_ASSIGN_OR_RETURN(auto b, c_path(to));
  if (int e = injected(FsOp::Link)) return unexpected(IoError::from_errno(e));
  QV_TRY(check(::linkat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0)));
  g_link_hook.run();
  return {};
}

Result<void, IoError> remove_file(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Remove)) return unexpected(IoError::from_errno(e));
  return check(::unlink(p.c_str()));
}

Result<void, IoError> make_directory(std::string_view path, mode_t mode) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Mkdir)) return unexpected(IoError::from_errno(e));
  return check(::mkdir(p.c_str(), mode));
}

Result<void, IoError> remove_directory(std::string_view path) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  if (int e = injected(FsOp::Remove)) return unexpected(IoError::from_errno(e));
  return check(::rmdir(p.c_str()));
}

namespace {

// The top directory counts as depth 0, so one at depth 64 is still emptied and one at 65 gives
// FilesystemLoop. Each level holds two descriptors while its children are removed, so the limit
// also bounds the open files, at about 130.
constexpr int kMaxTreeDepth = 64;

// Size and times are not compared: emptying the directory changes them.
bool same_directory(const struct stat& st, const FileIdentity& expected) {
  return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == expected.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected.inode;
}

// Empties the open directory `fd` (owned here), entries addressed relative to it.
Result<void, IoError> empty_directory_at(File dir, int depth) {
  if (depth > kMaxTreeDepth) return unexpected(IoError::of_kind(IoErrorKind::FilesystemLoop));
  const int fd = dir.fd();
  int listed;
  do {
    // Opens a second description of the same directory: the reader takes this one over and closes
    // it, while `fd` stays for the lookups and removals relative to it.
    listed = ::openat(fd, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (listed < 0 && errno == EINTR);
  if (listed < 0) return unexpected(IoError::from_errno(errno));
  QV_ASSIGN_OR_RETURN(auto reader, DirectoryReader::adopt(File(listed), FsOp::List));
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto name, reader.next());
    if (!name) return {};
    struct stat st;
    if (int e = injected(FsOp::Stat)) return unexpected(IoError::from_errno(e));
    // A link is seen as a link, so it goes to the unlink branch and its target is left alone.
    if (::fstatat(fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(IoError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      int child;
      do {
        child = ::openat(fd, name->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
      } while (child < 0 && errno == EINTR);
      if (child < 0) return unexpected(IoError::from_errno(errno));
      File sub(child);
      struct stat opened;
      if (::fstat(child, &opened) != 0) return unexpected(IoError::from_errno(errno));
      // Between fstatat and openat the name may have passed to another directory; comparing device
      // and inode stops before anything in that one is deleted.
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return unexpected(IoError::of_kind(IoErrorKind::InvalidData, "directory changed while it was removed"));
      }
      QV_TRY(empty_directory_at(std::move(sub), depth + 1));
      if (int e = injected(FsOp::Remove)) return unexpected(IoError::from_errno(e));
      if (::unlinkat(fd, name->c_str(), AT_REMOVEDIR) != 0) return unexpected(IoError::from_errno(errno));
    } else {
      if (int e = injected(FsOp::Remove)) return unexpected(IoError::from_errno(e));
      if (::unlinkat(fd, name->c_str(), 0) != 0) return unexpected(IoError::from_errno(errno));
    }
  }
}

}  // namespace

// Removes the directory only while it is the one recorded in `expected`. lstat checks the name,
// fstat the descriptor actually opened, and the emptying then works from that descriptor, so a
// later swap of the path cannot redirect it. A failure on the way can leave the tree partly
// emptied; a new call with the same identity goes on from there.
Result<void, IoError> remove_tree_nofollow(std::string_view path, const FileIdentity& expected) {
  QV_ASSIGN_OR_RETURN(auto p, c_path(path));
  const IoError replaced = IoError::of_kind(IoErrorKind::InvalidData, "directory is not the one expected");
  struct stat st;
  if (int e = injected(FsOp::Stat)) return unexpected(IoError::from_errno(e));
  if (::lstat(p.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!same_directory(st, expected)) return unexpected(replaced);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  File dir(fd);
  if (::fstat(fd, &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!same_directory(st, expected)) return unexpected(replaced);
  QV_TRY(empty_directory_at(std::move(dir), 0));
  // The last look before the name goes: a directory swapped in meanwhile stays.
  if (::lstat(p.c_str(), &st) != 0) return unexpected(IoError::from_errno(errno));
  if (!same_directory(st, expected)) return unexpected(replaced);
  if (int e = injected(FsOp::Remove)) return unexpected(IoError::from_errno(e));
  return check(::rmdir(p.c_str()));
}

// A flock lock belongs to the open file description: separate opens conflict even within one
// process, while duplicates share it. A lock held elsewhere fails at once instead of waiting,
// which the staging code recognises as WouldBlock.
Result<void, IoError> lock_exclusive_nonblocking(const File& file) {
  if (int e = injected(FsOp::Lock)) return unexpected(IoError::from_errno(e));
  int rc;
  do {
    rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return check(rc);
}

Result<void, IoError> unlock(const File& file) {
  if (int e = injected(FsOp::Lock)) return unexpected(IoError::from_errno(e));
  int rc;
  do {
    rc = ::flock(file.fd(), LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  return check(rc);
}

HeldFileLock& HeldFileLock::operator=(HeldFileLock&& o) noexcept {
  if (this != &o) {
    release();
    file_ = std::move(o.file_);
    owner_ = o.owner_;
  }
  return *this;
}

void HeldFileLock::release() noexcept {
  // After a fork the child has a descriptor for the same open file description, and an explicit
  // unlock there would end the parent's lock. In a process other than `owner_` the descriptor is
  // therefore only closed, which leaves the lock with the remaining holder.
  if (file_.is_open() && process_id() == owner_) (void)unlock(file_);
  (void)file_.close();
}

Result<HeldFileLock, LockFileFailure> HeldFileLock::acquire(std::string_view path, mode_t mode) {
  using Step = LockFileFailure::Step;
  const auto fail = [](Step step, IoError error = {}) { return unexpected(LockFileFailure{step, error}); };
  // A missing file is no failure, since the open below creates it; something other than a regular
  // file is refused before it is opened.
  if (auto seen = lstat_identity(path); seen) {
    if (!seen->is_regular()) return fail(Step::NotRegular);
  } else if (seen.error().kind != IoErrorKind::NotFound) {
    return fail(Step::Inspect, seen.error());
  }
  auto file = open_lock_file(path, mode);
  if (!file) return fail(Step::Open, file.error());
  // The path may have been swapped since it was inspected: lock only the file that is there.
  auto opened = fstat_identity(*file);
  if (!opened) return fail(Step::InspectOpened, opened.error());
  auto again = lstat_identity(path);
  if (!again) return fail(Step::Reinspect, again.error());
  if (!opened->is_regular() || !again->is_regular() || opened->device != again->device ||
      opened->inode != again->inode) {
    return fail(Step::Replaced);
  }
  if (auto locked = lock_exclusive_nonblocking(*file); !locked) return fail(Step::Lock, locked.error());
  return HeldFileLock(std::move(*file), process_id());
}

// Locks a duplicate, so the lock outlives the caller's `file`: it lasts until `release` unlocks it
// or the last descriptor of the description is closed. If locking fails, the duplicate closes and
// `file` stays open.
Result<HeldFileLock, IoError> HeldFileLock::hold(const File& file) {
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  File second(fd);
  QV_TRY(lock_exclusive_nonblocking(second));
  return HeldFileLock(std::move(second), process_id());
}

namespace {

// Takes one canonical decimal number of at most `bits` bits off the front of `s`.
bool take_decimal(std::string_view& s, unsigned bits) {
  const unsigned __int128 max = bits == 128 ? ~static_cast<unsigned __int128>(0) : UINT64_MAX;
  std::size_t n = 0;
  unsigned __int128 value = 0;
  for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
    const unsigned digit = static_cast<unsigned>(s[n] - '0');
    // Tests `value * 10 + digit <= max` without overflowing. For 64 bits, after
    // 1844674407370955161 a 5 is accepted, as the bound is then that same number, and a 6 refused,
    // as the bound drops to 1844674407370955160.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Canonical means one spelling per number: `0` passes, `07` and an empty run do not. `s` is
  // shortened only on success.
  if (n == 0 || (n > 1 && s.front() == '0')) return false;
  s.remove_prefix(n);
  return true;
}

bool take_text(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

// The kind matters: `create_new_locked` treats AlreadyExists like a taken name and yields nothing,
// which sends `make_staging_directory` on to its next number.
IoError staging_name_lost() { return IoError::of_kind(IoErrorKind::AlreadyExists, "staging entry taken by a sweep"); }

// Whether the open file still has a name: one that a sweeper removed before its lock could
// be taken has none. An internal look, outside the failure seam: it answers no caller.
bool still_linked(const File& file) {
  struct stat st;
  return ::fstat(file.fd(), &st) == 0 && st.st_nlink > 0;
}

// The owner of a new entry from the lock on `file`, or the lost name.
Result<StagingOwner, IoError> take_staging_lock(const File& file) {
  auto lock = HeldFileLock::hold(file);
  if (!lock) {
    // Where the file system has no locks, the entry gets an owner without one rather than an
    // error.
    if (lock.error().kind == IoErrorKind::Unsupported) return StagingOwner();
    if (lock.error().kind == IoErrorKind::WouldBlock) return unexpected(staging_name_lost());
    return unexpected(lock.error());
  }
  if (!still_linked(file)) return unexpected(staging_name_lost());
  return StagingOwner(std::move(*lock));
}

// The regular file at `path` (seen as `seen`) once its lock is taken, open and locked, or
// nothing: held by a live owner, or no longer that file. The lock is kept until the caller
// is done, so the owner cannot come back to it meanwhile.
std::optional<File> take_abandoned(const std::string& path, const FileIdentity& seen) {
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return std::nullopt;
  const auto opened = fstat_identity(*file);
  if (!opened || !opened->is_regular() || !opened->same_node(seen)) return std::nullopt;
  // The kernel drops a flock lock when its last descriptor closes, so a process that died no
  // longer holds one. Failure to get the lock, for whatever reason, leaves the entry alone.
  if (!lock_exclusive_nonblocking(*file)) return std::nullopt;
  // Its owner may have published it and removed the name while this waited for the lock.
  const auto again = lstat_identity(path);
  if (!again || !again->same_node(*opened)) return std::nullopt;
  return std::move(*file);
}

// The staging directory `dir` of an abandoned lock file, if there is one, then the lock file.
bool remove_abandoned_directory(const std::string& dir, const std::string& lock_path) {
  // The directory goes before its lock file. In the other order a failure half-way would hide the
  // directory from later sweeps, which start from lock files. A missing directory is normal: its
  // owner may have stopped between creating the two.
  if (auto seen = lstat_identity(dir); seen) {
    if (!seen->is_directory()) return false;  // not a directory of ours: left, and its lock file with it
    if (!remove_tree_nofollow(dir, *seen)) return false;  // the lock file stays: the next sweep goes on
  } else if (seen.error().kind != IoErrorKind::NotFound) {
    return false;
  }
  return remove_file(lock_path).has_value();
}

}  // namespace

// Each step takes its part off the local copy of `name`, and nothing may remain. With prefix `s-`
// and the directory shape, `s-41-7` matches, while `s-041-7` fails on the leading zero and
// `s-41-7x` on the leftover. The other shape wants three numbers, as in `s-.41.900.7`, the middle
// one up to 128 bits wide.
bool StagingPattern::matches(std::string_view name) const {
  if (!take_text(name, prefix)) return false;
  if (shape == Shape::Directory) {
    return take_decimal(name, 64) && take_text(name, "-") && take_decimal(name, last_bits) && name.empty();
  }
  return take_text(name, ".") && take_decimal(name, 64) && take_text(name, ".") && take_decimal(name, 128) &&
         take_text(name, ".") && take_decimal(name, 64) && name.empty();
}

Result<StagingOwner, IoError> own_new_temporary(const File& file) { return take_staging_lock(file); }

// Yields an empty optional when the name is taken or lost to a sweep, so the caller can try
// another. After any other locking failure the file just created is removed again, so no entry
// without an owner stays behind.
Result<std::optional<LockedNewFile>, IoError> create_new_locked(std::string path, mode_t mode) {
  auto file = create_new(path, mode);
  if (!file) {
    if (file.error().kind == IoErrorKind::AlreadyExists) return std::optional<LockedNewFile>();
    return unexpected(file.error());
  }
  auto owner = own_new_temporary(*file);
  if (!owner) {
    if (owner.error().kind == IoErrorKind::AlreadyExists) return std::optional<LockedNewFile>();  // a sweep holds it and removes it
    (void)remove_file(path);
    return unexpected(owner.error());
  }
  return std::optional<LockedNewFile>(LockedNewFile{std::move(*file), StagingFileGuard(std::move(path), std::move(*owner))});
}

StagingFileGuard& StagingFileGuard::operator=(StagingFileGuard&& o) noexcept {
  if (this != &o) {
    // Drops what this guard held, name before lock. `o` is left with an empty path and no owner,
    // so its destructor removes nothing.
    if (!path_.empty()) (void)remove_file(path_);
    path_ = std::exchange(o.path_, {});
    owner_ = std::exchange(o.owner_, std::nullopt);
  }
  return *this;
}

StagingFileGuard::~StagingFileGuard() {
  if (!path_.empty()) (void)remove_file(path_);
  // The owner goes after the body: the name is gone before the lock is let go.
}

// In process 412, with the counter at 7 and prefix `s-`, the directory is `s-412-7`, and its lock
// file has the same name plus `kStagingLockSuffix`. A failure holding no error means that every
// attempt met a taken name, or that `attempts` was 0. Leftovers of earlier owners are swept first;
// the outcome of that sweep does not matter here.
Result<StagingDirectory, std::optional<IoError>> make_staging_directory(std::string_view parent,
                                                                        std::string_view prefix,
                                                                        std::atomic<std::uint64_t>& counter,
                                                                        unsigned attempts) {
  const auto failed = [](const IoError& e) { return unexpected(std::optional<IoError>(e)); };
  (void)sweep_staging(parent, StagingPattern{StagingPattern::Shape::Directory, prefix});
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    // Only uniqueness matters; the exclusive creations settle any remaining collision.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    std::string path = join_path(parent, std::string(prefix) + std::to_string(process_id()) + "-" + std::to_string(n));
    std::string lock_path = path + std::string(kStagingLockSuffix);
    // The lock first: from before the directory exists until after it is gone, some live
    // process owns it or its lock file is free for a sweep.
    auto locked = create_new_locked(std::move(lock_path), 0666);
    if (!locked) return failed(locked.error());
    if (!*locked) continue;
    StagingFileGuard lock = std::move((*locked)->guard);
    if (auto made = make_directory(path, 0777); !made) {
      if (made.error().kind == IoErrorKind::AlreadyExists) continue;  // not ours; our lock file goes
      return failed(made.error());
    }
    // A removal later must only ever take this very directory.
    auto seen = lstat_identity(path);
    // Without a recorded identity `remove_tree_nofollow` could not take the directory later, so it
    // goes now, ahead of the lock file that `lock` deletes on return.
    if (!seen) {
      (void)remove_directory(path);
      return failed(seen.error());
    }
    return StagingDirectory{std::move(path), *seen, std::move(lock)};
  }
  return unexpected(std::optional<IoError>());
}

// Best effort: a directory that cannot be listed gives 0, and an entry that is in use, replaced or
// not removable is passed over. The result counts a staging directory and its lock file as one.
std::uint64_t sweep_staging(std::string_view dir, const StagingPattern& pattern) {
  auto names = list_directory(dir);
  if (!names) return 0;
  const bool directories = pattern.shape == StagingPattern::Shape::Directory;
  std::uint64_t removed = 0;
  for (std::string_view name : *names) {
    // A staging directory is reached through its lock file; one without stays.
    if (directories && !name.ends_with(kStagingLockSuffix)) continue;
    const std::string_view entry = directories ? name.substr(0, name.size() - kStagingLockSuffix.size()) : name;
    if (!pattern.matches(entry)) continue;
    const std::string path = join_path(dir, name);
    const auto seen = lstat_identity(path);
    if (!seen || !seen->is_regular()) continue;
    // Kept open to the end of this round, so the lock covers the removal below and ends when the
    // file closes.
    const std::optional<File> abandoned = take_abandoned(path, *seen);
    if (!abandoned) continue;
    const bool gone = directories ? remove_abandoned_directory(join_path(dir, entry), path) : remove_file(path).has_value();
    removed += gone ? 1 : 0;
  }
  return removed;
}

// The flag in the error tells whether opening (false) or reading an entry (true) failed. Both ask
// for the List fault: armed with 0 calls to skip, the open fails; with 1, the first entry. An
// error discards the names gathered so far, and the order is readdir's own, unsorted.
Result<std::vector<std::string>, DirectoryListError> list_directory(std::string_view path) {
  const auto at_open = [](IoError e) { return DirectoryListError{e, false}; };
  const auto at_entry = [](IoError e) { return DirectoryListError{e, true}; };
  auto p = c_path(path);
  if (!p) return unexpected(at_open(p.error()));
  if (int e = injected(FsOp::List)) return unexpected(at_open(IoError::from_errno(e)));
  int fd;
  do {
    fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(at_open(IoError::from_errno(errno)));
  auto reader = DirectoryReader::adopt(File(fd), FsOp::List);
  if (!reader) return unexpected(at_open(reader.error()));
  std::vector<std::string> names;
  for (;;) {
    auto next = reader->next();
    if (!next) return unexpected(at_entry(next.error()));
    if (!*next) return names;
    if (!try_allocate([&] { names.push_back(std::move(**next)); })) {
      return unexpected(at_entry(IoError::of_kind(IoErrorKind::OutOfMemory)));
    }
  }
}

Result<std::string, IoError> current_directory() {
  std::string buf;
  // Doubles the buffer while getcwd answers ERANGE. The cap is tested after the call, so ERANGE at
  // 2^24 bytes still leads to one last attempt with 2^25, whose error is returned.
  for (std::size_t size = 256;; size *= 2) {
    if (!try_resize(buf, size)) return unexpected(IoError::of_kind(IoErrorKind::OutOfMemory));
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE || size > (std::size_t{1} << 24)) return unexpected(IoError::from_errno(errno));
  }
}

// Nanoseconds since 1970; a failed clock call or an earlier time gives 0. Seconds are widened
// before the multiplication, whose product could exceed 64 bits. 3 seconds and 5 nanoseconds give
// 3000000005.
unsigned __int128 wall_clock_nanos() {
  if (g_clock_pinned.load()) {
    return (static_cast<unsigned __int128>(g_clock_high.load()) << 64) | g_clock_low.load();
  }
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// Adds a slash only where one is missing: `a` and `a/` with `b` both give `a/b`, and an empty
// `dir` gives `b`. A `name` that starts with a slash is appended as it stands.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace fs_testing {
// Arms one failure of `op` after `skip` calls that pass; arming again replaces the earlier
// setting.
void fail_after(FsOp op, unsigned skip, int errnum) {
  auto& f = g_faults[static_cast<std::size_t>(op)];
  f.remaining.store(static_cast<long>(skip), std::memory_order_relaxed);
  f.errnum.store(errnum, std::memory_order_relaxed);
}
void before_next_read(void (*hook)(void*), void* context) { g_read_hook.arm(hook, context); }
void before_next_open(void (*hook)(void*), void* context) { g_open_hook.arm(hook, context); }
void after_next_link(void (*hook)(void*), void* context) { g_link_hook.arm(hook, context); }
void pin_wall_clock(unsigned __int128 nanos) {
  // Both halves are stored before the flag, so a reader that sees the first pin does not find them
  // still unset.
  g_clock_high.store(static_cast<std::uint64_t>(nanos >> 64));
  g_clock_low.store(static_cast<std::uint64_t>(nanos));
  g_clock_pinned.store(true);
}
std::uint64_t full_sync_count() { return g_full_syncs.load(std::memory_order_relaxed); }
// `g_full_syncs` keeps its value, so a test needs the difference between two counts.
void reset() {
  g_read_hook.fn.store(nullptr);
  g_open_hook.fn.store(nullptr);
  g_link_hook.fn.store(nullptr);
  g_clock_pinned.store(false);
  for (auto& f : g_faults) {
    f.errnum.store(0, std::memory_order_relaxed);
    f.remaining.store(-1, std::memory_order_relaxed);
  }
}
}  // namespace fs_testing

}  // namespace quarvel
