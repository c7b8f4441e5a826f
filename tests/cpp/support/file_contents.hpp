// Whole files for tests: bytes put in place (a planted or damaged file) and read back for
// comparison, and the fixtures under the test data directory. A file that cannot be opened
// reads as empty, which no expected content equals, so the comparison that follows fails
// and shows it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file's contents by `bytes` (creating it).
inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Flips the low bit of the byte at `offset` where it stands: the inode, and so a reader's
// identity check, stays. False when the byte cannot be read or written.
inline bool flip_byte_in_place(const std::string& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  std::uint8_t b = 0;
  bool ok = ::pread(fd, &b, 1, static_cast<off_t>(offset)) == 1;
  b ^= 1;
  ok = ok && ::pwrite(fd, &b, 1, static_cast<off_t>(offset)) == 1;
  ::close(fd);
  return ok;
}

// The test executables are told where tests/data is; fuzz targets and tools are not.
#ifdef QUARVEL_TEST_DATA_DIR
// A fixture by its path under tests/data.
inline std::string test_data_text(std::string_view relative) {
  return read_text_file(std::string(QUARVEL_TEST_DATA_DIR) + "/" + std::string(relative));
}

// The fixture config.json with the public geometry of the pinned model.
inline std::string pinned_config_text() { return test_data_text("qwen36-27b/config.json"); }
#endif

}  // namespace quarvel::testing
