// Little-endian integer fields inside byte buffers, for tests and fuzz targets that edit or
// frame the bytes of a format by hand. Reads and writes past the end throw (vector::at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel::testing {

inline std::uint64_t get_le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

inline void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void append_le(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quarvel::testing
