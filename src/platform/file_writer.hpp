// The output side of a package or record file: positioned writes of whole buffers over a
// POSIX descriptor. Writing is all it does; syncing and publishing are separate steps of
// the durable-files layer, so a writer never decides when bytes become durable.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class FileWriter {
 public:
  // The pwrite(2) signature; tests substitute a function that fails or writes short.
  using WriteFn = ssize_t (*)(int fd, const void* buf, std::size_t count, off_t offset);

  FileWriter() = default;
  // Takes ownership of an open, writable descriptor; the position starts at 0.
  explicit FileWriter(int fd, WriteFn write_fn = nullptr) noexcept;
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Creates `path` as a new file (never opening an existing one or following a link) with
  // the given mode. A path holding a NUL byte is refused before any system call.
  static Result<FileWriter, IoError> create_new(std::string_view path, unsigned mode = 0644);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t position() const { return position_; }
  // Moves the position; nothing is written until the next write.
  void seek(std::uint64_t offset) { position_ = offset; }

  // Writes all of `bytes` at the position and advances it. Interrupted writes are retried,
  // short writes continue where they stopped, and a write that accepts nothing is the
  // WriteZero failure. A call asked to stop fails at once (interrupted_error(),
  // platform/interrupt.hpp). On failure the position is unspecified.
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  Result<void, IoError> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    seek(offset);
    return write_all(bytes);
  }
  // Writes all of `bytes` at `offset`, as write_all does, without touching the position:
  // writers of disjoint ranges may call it from several threads at once.
  Result<void, IoError> write_all_from(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  // Writes `count` zero bytes at the position.
  Result<void, IoError> write_zeros(std::uint64_t count);

  // The file's current length (its end offset).
  Result<std::uint64_t, IoError> end_offset() const;

  // Closes the descriptor, reporting a failure of close(2); the writer is then closed.
  Result<void, IoError> close();
  // Gives up ownership of the descriptor without closing it.
  int release() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t position_ = 0;
  WriteFn write_fn_ = nullptr;
};

}  // namespace quarvel
