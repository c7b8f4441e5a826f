// The exchange directory of a native test driver: params.txt ("key value" lines; floats as
// their 32-bit patterns in hex) and raw little-endian arrays, with outputs written beside them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"

namespace quarvel::testing {

class DriverDir {
 public:
  explicit DriverDir(std::string dir) : dir_(std::move(dir)) {
    std::ifstream in(dir_ + "/params.txt");
    std::string key, value;
    while (in >> key >> value) params_[key] = value;
  }
  const std::string& path() const { return dir_; }
  bool has(const std::string& key) const { return params_.contains(key); }
  // The path of `file` inside the exchange directory.
  std::string path(const std::string& file) const { return dir_ + "/" + file; }
  std::string text(const std::string& key) const { return params_.at(key); }
  std::uint64_t u64(const std::string& key) const { return std::stoull(params_.at(key)); }
  std::uint32_t u32(const std::string& key) const { return static_cast<std::uint32_t>(std::stoul(params_.at(key))); }
  float f32(const std::string& key) const {
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(params_.at(key), nullptr, 16)));
  }
  template <class T>
  std::vector<T> array(const std::string& file) const {
    const std::vector<std::uint8_t> bytes = testing::read_file(dir_ + "/" + file);
    std::vector<T> out(bytes.size() / sizeof(T));
    // An empty vector may hold a null pointer, which memcpy must not be given.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
  template <class T>
  void write(const std::string& file, std::span<const T> values) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
  void write_text(const std::string& file, const std::string& text) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out << text;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> params_;
};

}  // namespace quarvel::testing
