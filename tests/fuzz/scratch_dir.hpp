// Fuzz inputs for readers that take a path: one scratch directory per process, under
// /dev/shm where the machine has it (a file written for every input should not reach a
// disk), removed when the process ends normally. A file is written new for each input, so
// a reader that checks the path's identity sees a plain regular file every time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "target.hpp"

namespace quarvel::fuzz {

class ScratchDir {
 public:
  // The process's scratch directory, made on first use.
  static const ScratchDir& get() {
    static const ScratchDir dir;
    return dir;
  }

  const std::string& path() const { return tmp_.path(); }
  std::string file(std::string_view name) const { return tmp_.file(name); }

  // `name` inside the directory holding exactly `bytes`; returns its path.
  std::string write(std::string_view name, std::span<const std::uint8_t> bytes) const {
    const std::string p = file(name);
    remove(name);
    auto out = create_new(p, 0600);
    require(out.has_value(), "create a scratch file");
    require(write_all(*out, bytes).has_value(), "write a scratch file");
    return p;
  }
  std::string write(std::string_view name, std::string_view text) const {
    return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Removes `name` if it is there.
  void remove(std::string_view name) const {
    const auto gone = remove_file(file(name));
    require(gone.has_value() || gone.error().kind == IoErrorKind::NotFound, "remove a scratch file");
  }

 private:
  ScratchDir() : tmp_(base()) {}
  static std::string base() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::string("/dev/shm") : std::string();
  }
  testing::TempDir tmp_;
};

}  // namespace quarvel::fuzz
