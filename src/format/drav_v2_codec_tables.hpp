// The plane codecs' decode tables, the one statement of how each code byte maps to trits:
// the codecs build their decoders from them (format/drav_v2_codec.cpp) and the host linear's
// whole-tile-row kernels the float forms they multiply by (nn/layers/host_drav_v2_kernel.inc).
// Evaluated at compile time; nothing here runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/trit.hpp"

namespace quarvel::drav_v2_tables {

// D2: the four trits of a byte (code c of slot j in bits 2j, 2j + 1 is the trit c - 1), and
// whether any of its slots holds the invalid code 3.
struct D2Tables {
  std::array<std::array<Trit, 4>, 256> trits{};
  std::array<std::uint8_t, 256> has_code3{};
};
constexpr D2Tables make_d2_tables() {
  D2Tables t;
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned code = (b >> (2 * j)) & 3u;
      t.trits[b][j] = static_cast<Trit>(static_cast<int>(code) - 1);
      if (code == 3) t.has_code3[b] = 1;
    }
  }
  return t;
}
inline constexpr D2Tables kD2 = make_d2_tables();

// B3: the five trits of each valid byte value, its base-3 digits minus one, lowest first
// (bytes above kB3MaxByte, 3^5 - 1, are invalid).
inline constexpr std::uint8_t kB3MaxByte = 242;
inline constexpr std::size_t kB3ByteValues = std::size_t{kB3MaxByte} + 1;
constexpr std::array<std::array<Trit, 5>, kB3ByteValues> make_b3_table() {
  std::array<std::array<Trit, 5>, kB3ByteValues> t{};
  for (unsigned b = 0; b < kB3ByteValues; ++b) {
    unsigned v = b;
    for (unsigned j = 0; j < 5; ++j) {
      t[b][j] = static_cast<Trit>(static_cast<int>(v % 3) - 1);
      v /= 3;
    }
  }
  return t;
}
inline constexpr auto kB3 = make_b3_table();

// S34: the four trits of each 5-bit code. Position (code & 3) is the zero (z = 3 puts it
// last), the other positions take the signs in bits 2, 3, 4 in order.
constexpr std::array<std::array<Trit, 4>, 32> make_s34_table() {
  std::array<std::array<Trit, 4>, 32> t{};
  for (unsigned code = 0; code < 32; ++code) {
    const unsigned z = code & 3u;
    unsigned k = 0;
    for (unsigned pos = 0; pos < 4; ++pos) {
      if (pos == z) {
        t[code][pos] = 0;
      } else {
        t[code][pos] = ((code >> (2 + k)) & 1u) != 0 ? Trit{1} : Trit{-1};
        ++k;
      }
    }
  }
  return t;
}
inline constexpr auto kS34 = make_s34_table();

}  // namespace quarvel::drav_v2_tables
