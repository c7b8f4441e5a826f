/*
 * Writes whole buffers to a file descriptor with positioned pwrite calls, so the kernel's own file
 * offset plays no part. The position kept in the object feeds `write_all`, which hands it to
 * `write_all_from`, the one loop that deals with short writes, and advances it only after success;
 * `write_zeros` goes through `write_all` block by block. One object owns the descriptor at a time:
 * moves, `close` and `release` leave -1 behind, which the destructor skips.
 */
#include "platform/file_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/interrupt.hpp"

namespace quarvel {
namespace {

// Larger single writes gain nothing and some systems cap a write below 2 GiB anyway.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

ssize_t system_pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}

}  // namespace

FileWriter::FileWriter(int fd, WriteFn write_fn) noexcept
    : fd_(fd), write_fn_(write_fn != nullptr ? write_fn : &system_pwrite) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), position_(other.position_), write_fn_(other.write_fn_) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    write_fn_ = other.write_fn_;
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileWriter, IoError> FileWriter::create_new(std::string_view path, unsigned mode) {
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(IoError::of_kind(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  const std::string owned(path);
  for (;;) {
    const int fd = ::open(owned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return FileWriter(fd);
    if (errno != EINTR) return unexpected(IoError::from_errno(errno));
  }
}

Result<void, IoError> FileWriter::write_all(std::span<const std::uint8_t> bytes) {
  QV_TRY(write_all_from(position_, bytes));
  position_ += bytes.size();
  return {};
}

Result<void, IoError> FileWriter::write_all_from(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (interrupt_requested()) return unexpected(interrupted_error());
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  // The limit is tested by subtraction, since `offset + left` could wrap past 64 bits. With
  // `offset` at `kMaxOffset` - 10, 10 bytes pass and 11 fail with EFBIG before anything is
  // written.
  if (offset > kMaxOffset || left > kMaxOffset - offset) return unexpected(IoError::from_errno(EFBIG));
  while (left > 0) {
    const std::size_t chunk = std::min(left, kMaxWriteChunk);
    // A default-constructed writer has a null `write_fn_`, so the fallback is needed here as well
    // as in the constructor.
    const ssize_t wrote = (write_fn_ != nullptr ? write_fn_ : &system_pwrite)(fd_, data, chunk, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::from_errno(errno));
    }
    // A write that accepts nothing leaves `left` unchanged, so without this stop the loop could
    // run forever.
    if (wrote == 0) return unexpected(IoError::of_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    const auto n = static_cast<std::size_t>(wrote);
    data += n;
    left -= n;
    offset += n;
  }
  return {};
}

Result<void, IoError> FileWriter::write_zeros(std::uint64_t count) {
  static constexpr std::array<std::uint8_t, 65536> kZeros{};
  while (count > 0) {
    // For 150000 zeros the blocks are 65536, 65536 and 18928 bytes. Each is its own `write_all`,
    // so a stop request is noticed between blocks.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
    QV_TRY(write_all(std::span<const std::uint8_t>(kZeros.data(), chunk)));
    count -= chunk;
  }
  return {};
}

Result<std::uint64_t, IoError> FileWriter::end_offset() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> FileWriter::close() {
  // Cleared before the call, so the destructor does not close the number again after a failure; a
  // second `close` finds -1 and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return unexpected(IoError::from_errno(errno));
  return {};
}

int FileWriter::release() noexcept { return std::exchange(fd_, -1); }

}  // namespace quarvel
