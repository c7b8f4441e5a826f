// Little-endian integers in byte buffers: every binary format of quarvel is little-endian
// and its fields sit at any offset, so they are moved byte by byte, never through a cast.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quarvel {

// The sizeof(T) bytes of v at p, least significant first. On a little-endian host that is one
// plain store: the byte loop can come out as shifts gathered on the stack and reloaded, which
// stalls hot writers such as the semantic records.
template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      std::memcpy(p, &v, sizeof(T));
      return;
    }
  }
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The T whose bytes, least significant first, start at p; one plain load on a little-endian
// host, as store_le is one plain store.
template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!std::is_constant_evaluated()) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      return v;
    }
  }
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

// Appends the sizeof(T) bytes of v, least significant first. Grows `out` like push_back.
template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Gives the sizeof(T) bytes of v, least significant first, to `sink.update(data, length)`:
// a field of a hashed encoding.
template <std::unsigned_integral T, class Sink>
void update_le(Sink& sink, T v) {
  std::uint8_t b[sizeof(T)];
  store_le(b, v);
  sink.update(b, sizeof(T));
}

}  // namespace quarvel
