/*
 * Names inputs by a hash of their bytes and writes a target's seeds out under those names, so
 * identical seeds share one file and a second run rewrites the same ones.
 */
#include "driver/common.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quarvel::fuzz {

std::uint64_t input_hash(std::span<const std::uint8_t> input) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : input) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

void hex16(std::uint64_t v, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
  out[16] = '\0';
}

bool write_seeds(const Target& target, const std::string& dir) {
  std::error_code ec;
  // The error code is not read: a missing directory shows up below, when a seed cannot be written.
  std::filesystem::create_directories(dir, ec);
  for (const Bytes& seed : target.seeds()) {
    char name[17];
    hex16(input_hash(seed), name);
    const std::string path = dir + "/seed-" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace quarvel::fuzz
