// Fuzz inputs for readers that take an open file: the bytes in an anonymous memory file,
// which behaves as a regular file (seek, positioned reads, fstat) and never touches a disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "platform/fs.hpp"
#include "target.hpp"

namespace quarvel::fuzz {

inline File memory_file(std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create("quarvel-fuzz-input", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    require(n > 0, "write to the memory file");
    done += static_cast<std::size_t>(n);
  }
  require(::lseek(fd, 0, SEEK_SET) == 0, "rewind the memory file");
  return File(fd);
}

}  // namespace quarvel::fuzz
