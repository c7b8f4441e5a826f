// A scratch directory for one test: a fresh mkdtemp directory under the system temporary
// directory, removed with everything in it when the object goes. Removal goes through
// std::filesystem rather than a shell, so a path never reaches a command line.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/file_contents.hpp"

namespace quarvel::testing {

class TempDir {
 public:
  // A directory that cannot be made fails the test that asked for it (GoogleTest reports
  // the exception) rather than sending its files into the working directory.
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // The same under `base` (an empty path means the system temporary directory).
  explicit TempDir(const std::filesystem::path& base) {
    const auto under = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string pattern = (under / "quarvel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = std::move(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `bytes` to `name` (parent directories made as needed); returns the file's path.
  std::string write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    const std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::string write(std::string_view name, std::string_view bytes) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void mkdir(std::string_view name) const { std::filesystem::create_directories(file(name)); }

  // The bytes of `name` as they are now (none when it cannot be read).
  std::vector<std::uint8_t> read(std::string_view name) const { return read_file(file(name)); }

  // Removes everything inside the directory and keeps the directory, for a table of cases
  // that each start from an empty one. False when something could not be removed.
  bool clear() const {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      if (!ec) std::filesystem::remove_all(entry, ec);
    }
    return !ec && std::filesystem::is_empty(path_, ec) && !ec;
  }

 private:
  std::string path_;
};

// A scratch file with no name, open for reading and writing, gone when its descriptor is
// closed; -1 when none could be made.
inline int unlinked_temp_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-file-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace quarvel::testing
