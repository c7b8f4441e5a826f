// Plane codec kernels. Decoding is the hot path (the host runtime and the custom operators
// decode straight out of package payload), so every codec decodes whole bytes or whole
// 40-bit blocks through small tables and checks validity once per run; on a failure the
// slow path walks the slots in order, so the reported error is always the first one.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/alloc.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kPayloadByteLimit = std::uint64_t{1} << 61;  // 8 × bytes must fit 64 bits
constexpr std::uint64_t kS34GroupLimit = std::uint64_t{1} << 62;

constexpr std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// D2: the four trits of a byte, and whether any of its slots holds the invalid code 3.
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
constexpr D2Tables kD2 = make_d2_tables();

// B3: the five trits of each valid byte value.
constexpr std::array<std::array<Trit, 5>, 243> make_b3_table() {
  std::array<std::array<Trit, 5>, 243> t{};
  for (unsigned b = 0; b < 243; ++b) {
    unsigned v = b;
    for (unsigned j = 0; j < 5; ++j) {
      t[b][j] = static_cast<Trit>(static_cast<int>(v % 3) - 1);
      v /= 3;
    }
  }
  return t;
}
constexpr auto kB3 = make_b3_table();
constexpr std::uint8_t kB3MaxByte = 242;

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
constexpr auto kS34 = make_s34_table();

// S34 encoding by the base-3 index of a group's four codes: the group's zero count, and its
// 5-bit code when that count is 1. One lookup replaces a branch per trit, which random
// zero positions would mispredict.
struct S34Entry {
  std::uint8_t code = 0;
  std::uint8_t zeros = 0;
};
constexpr std::array<S34Entry, 256> make_s34_encode_table() {
  std::array<S34Entry, 256> t{};  // indices from 81 up only arise from invalid trits: no zero
  for (unsigned index = 0; index < 81; ++index) {
    unsigned v = index;
    unsigned zero = 0, signs = 0, k = 0, zeros = 0;
    for (unsigned pos = 0; pos < 4; ++pos, v /= 3) {
      const unsigned code = v % 3;  // t + 1
      if (code == 1) {
        zero = pos;
        ++zeros;
      } else {
        signs |= (code == 2 ? 1u : 0u) << k;
        ++k;
      }
    }
    t[index] = {static_cast<std::uint8_t>(zeros == 1 ? zero | (signs << 2) : 0), static_cast<std::uint8_t>(zeros)};
  }
  return t;
}
constexpr auto kS34Encode = make_s34_encode_table();

// The base-3 index of four trits: each byte becomes its code t + 1 without carrying into
// its neighbour, and one multiplication gathers c0 + 3 c1 + 9 c2 + 27 c3 into the top byte
// (no partial sum below it reaches 256, so nothing carries into it).
inline unsigned s34_index(const Trit* g) {
  std::uint32_t x;
  std::memcpy(&x, g, 4);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  const std::uint32_t codes = ((x & 0x7f7f7f7fu) + 0x01010101u) ^ (x & 0x80808080u);
  return (codes * 0x0103091bu) >> 24;
}

inline unsigned zero_count(const Trit* g, std::size_t len) {
  unsigned zeros = 0;
  for (std::size_t i = 0; i < len; ++i) zeros += g[i] == 0 ? 1u : 0u;
  return zeros;
}

DravV2PackageError wrap(DravV2CodecError e) { return DravV2PackageError::codec(e); }

// Sizes `out` to `n` trits without a reservation of its own: a reused buffer keeps its capacity.
// Every one of the n trits is overwritten, so a buffer that already holds n keeps them
// without a fill.
Result<Trit*, DravV2PackageError> size_output(std::vector<Trit>& out, std::size_t n) {
  if (out.size() != n && !try_resize(out, n)) return unexpected(DravV2PackageError::allocation_failed());
  return out.data();
}

// ---- D2 ----

Result<void, DravV2CodecError> check_d2_length(std::span<const std::uint8_t> payload, std::size_t n) {
  const std::uint64_t bytes = div_ceil(n, 4);
  if (bytes >= kPayloadByteLimit) return unexpected(DravV2CodecError::payload_length_overflow(DravV2Codec::D2, n));
  if (payload.size() != bytes) {
    return unexpected(DravV2CodecError::wrong_payload_length(DravV2Codec::D2, bytes, payload.size()));
  }
  return {};
}

Result<void, DravV2CodecError> decode_d2(std::span<const std::uint8_t> payload, std::size_t n, Trit* out) {
  const std::uint8_t* p = payload.data();
  const std::size_t full = n / 4;
  std::uint8_t bad = 0;
  for (std::size_t k = 0; k < full; ++k) {
    const std::uint8_t b = p[k];
    bad |= kD2.has_code3[b];
    std::memcpy(out + 4 * k, kD2.trits[b].data(), 4);
  }
  if (bad != 0) {
    for (std::size_t s = 0; s < 4 * full; ++s) {
      const auto code = static_cast<std::uint8_t>((p[s / 4] >> (2 * (s % 4))) & 3u);
      if (code == 3) return unexpected(DravV2CodecError::invalid_d2_code(code, s));
    }
  }
  for (std::size_t s = 4 * full; s < 4 * payload.size(); ++s) {
    const auto code = static_cast<std::uint8_t>((p[s / 4] >> (2 * (s % 4))) & 3u);
    if (code == 3) return unexpected(DravV2CodecError::invalid_d2_code(code, s));
    if (s < n) {
      out[s] = static_cast<Trit>(code - 1);
    } else if (code != 1) {
      return unexpected(DravV2CodecError::noncanonical_padding(code, DravV2Codec::D2, s));
    }
  }
  return {};
}

std::vector<std::uint8_t> encode_d2(std::span<const Trit> trits) {
  const std::size_t n = trits.size();
  std::vector<std::uint8_t> out(div_ceil(n, 4), 0x55);
  const Trit* t = trits.data();
  const std::size_t full = n / 4;
  for (std::size_t k = 0; k < full; ++k) {
    const Trit* g = t + 4 * k;
    out[k] = static_cast<std::uint8_t>(((g[0] + 1) & 3) | (((g[1] + 1) & 3) << 2) | (((g[2] + 1) & 3) << 4) |
                                       (((g[3] + 1) & 3) << 6));
  }
  for (std::size_t i = 4 * full; i < n; ++i) {
    const unsigned shift = 2 * (i % 4);
    out[i / 4] = static_cast<std::uint8_t>((out[i / 4] & ~(3u << shift)) | (((t[i] + 1) & 3u) << shift));
  }
  return out;
}

// ---- B3 ----

Result<void, DravV2CodecError> check_b3_length(std::span<const std::uint8_t> payload, std::size_t n) {
  const std::uint64_t bytes = div_ceil(n, 5);
  if (bytes >= kPayloadByteLimit) return unexpected(DravV2CodecError::payload_length_overflow(DravV2Codec::B3, n));
  if (payload.size() != bytes) {
    return unexpected(DravV2CodecError::wrong_payload_length(DravV2Codec::B3, bytes, payload.size()));
  }
  return {};
}

Result<void, DravV2CodecError> decode_b3(std::span<const std::uint8_t> payload, std::size_t n, Trit* out) {
  const std::uint8_t* p = payload.data();
  const std::size_t full = n / 5;
  for (std::size_t k = 0; k < full; ++k) {
    const std::uint8_t b = p[k];
    if (b > kB3MaxByte) [[unlikely]] return unexpected(DravV2CodecError::invalid_b3_code(b, k));
    std::memcpy(out + 5 * k, kB3[b].data(), 5);
  }
  for (std::size_t k = full; k < payload.size(); ++k) {
    const std::uint8_t b = p[k];
    if (b > kB3MaxByte) return unexpected(DravV2CodecError::invalid_b3_code(b, k));
    for (std::size_t j = 0; j < 5; ++j) {
      const std::size_t slot = 5 * k + j;
      const auto digit = static_cast<std::uint8_t>(kB3[b][j] + 1);
      if (slot < n) {
        out[slot] = kB3[b][j];
      } else if (digit != 1) {
        return unexpected(DravV2CodecError::noncanonical_padding(digit, DravV2Codec::B3, slot));
      }
    }
  }
  return {};
}

// ---- S34 ----

// Decodes `groups` groups into 4 × groups trits; the payload length is already checked.
void decode_s34_groups(const std::uint8_t* p, std::size_t size, std::size_t groups, Trit* out) {
  // Eight groups fill exactly five bytes, so whole blocks need no window arithmetic.
  const std::size_t blocks = groups / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* q = p + 5 * b;
    const std::uint64_t v = std::uint64_t{q[0]} | std::uint64_t{q[1]} << 8 | std::uint64_t{q[2]} << 16 |
                            std::uint64_t{q[3]} << 24 | std::uint64_t{q[4]} << 32;
    Trit* o = out + 32 * b;
    for (unsigned i = 0; i < 8; ++i) std::memcpy(o + 4 * i, kS34[(v >> (5 * i)) & 31u].data(), 4);
  }
  for (std::size_t g = 8 * blocks; g < groups; ++g) {
    const std::size_t bit = 5 * g;
    const std::size_t at = bit / 8;
    const unsigned lo = p[at];
    const unsigned hi = at + 1 < size ? p[at + 1] : 0u;
    const unsigned code = ((lo | (hi << 8)) >> (bit % 8)) & 31u;
    std::memcpy(out + 4 * g, kS34[code].data(), 4);
  }
}

// ORs group g's code into zeroed bytes at bit 5g, spilling into the next byte past bit 3.
inline void put_s34_code(std::uint8_t* out, std::size_t g, std::uint32_t code) {
  const std::size_t bit = 5 * g;
  const unsigned shift = bit % 8;
  out[bit / 8] = static_cast<std::uint8_t>(out[bit / 8] | ((code << shift) & 0xffu));
  if (shift > 3) out[bit / 8 + 1] = static_cast<std::uint8_t>(out[bit / 8 + 1] | (code >> (8 - shift)));
}

// Writes whole groups into zeroed bytes; the first group without exactly one zero stops
// it and is returned with its zero count.
std::optional<std::pair<std::size_t, unsigned>> encode_s34_groups(const Trit* t, std::size_t groups, std::uint8_t* out) {
  const std::size_t blocks = groups / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t v = 0;
    unsigned bad = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const S34Entry e = kS34Encode[s34_index(t + 32 * b + 4 * i)];
      bad |= e.zeros ^ 1u;
      v |= std::uint64_t{e.code} << (5 * i);
    }
    if (bad != 0) {
      for (unsigned i = 0; i < 8; ++i) {
        const unsigned zeros = kS34Encode[s34_index(t + 32 * b + 4 * i)].zeros;
        if (zeros != 1) return std::pair{8 * b + i, zeros};
      }
    }
    std::uint8_t* q = out + 5 * b;
    for (unsigned i = 0; i < 5; ++i) q[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  for (std::size_t g = 8 * blocks; g < groups; ++g) {
    const S34Entry e = kS34Encode[s34_index(t + 4 * g)];
    if (e.zeros != 1) return std::pair{g, unsigned{e.zeros}};
    put_s34_code(out, g, e.code);
  }
  return std::nullopt;
}

}  // namespace

Result<DravV2CodecLedger, DravV2CodecError> DravV2Codec::ledger(std::uint64_t n) const {
  DravV2CodecLedger l;
  l.logical_trits = n;
  l.codec = *this;
  switch (value_) {
    case D2:
    case B3: {
      const std::uint64_t per_byte = value_ == D2 ? 4 : 5;
      l.payload_bytes = div_ceil(n, per_byte);
      if (l.payload_bytes >= kPayloadByteLimit) return unexpected(DravV2CodecError::payload_length_overflow(*this, n));
      l.code_bits = 8 * l.payload_bytes;
      l.padding_trits = (per_byte - n % per_byte) % per_byte;
      return l;
    }
    case S34: {
      if (n % 4 != 0) return unexpected(DravV2CodecError::s34_length(n));
      if (__builtin_mul_overflow(n / 4, std::uint64_t{5}, &l.code_bits)) {
        return unexpected(DravV2CodecError::payload_length_overflow(*this, n));
      }
      l.payload_bytes = div_ceil(l.code_bits, 8);
      l.terminal_padding_bits = static_cast<std::uint8_t>((8 - l.code_bits % 8) % 8);
      return l;
    }
  }
  return l;
}

std::vector<std::uint8_t> pack_b3(std::span<const Trit> trits) {
  const std::size_t n = trits.size();
  std::vector<std::uint8_t> out(div_ceil(n, 5));
  const Trit* t = trits.data();
  const std::size_t full = n / 5;
  for (std::size_t k = 0; k < full; ++k) {
    const Trit* g = t + 5 * k;
    out[k] = static_cast<std::uint8_t>((g[0] + 1) + 3 * (g[1] + 1) + 9 * (g[2] + 1) + 27 * (g[3] + 1) + 81 * (g[4] + 1));
  }
  if (full < out.size()) {
    unsigned value = 0;
    unsigned weight = 1;
    for (std::size_t j = 0; j < 5; ++j) {
      const std::size_t i = 5 * full + j;
      value += weight * static_cast<unsigned>(i < n ? t[i] + 1 : 1);
      weight *= 3;
    }
    out[full] = static_cast<std::uint8_t>(value);
  }
  return out;
}

Result<void, DravV2CodecError> unpack_b3_into(std::span<const std::uint8_t> payload, std::size_t n,
                                              std::vector<Trit>& out) {
  QV_TRY(check_b3_length(payload, n));
  const std::size_t start = out.size();
  out.resize(start + n);
  return decode_b3(payload, n, out.data() + start);
}

Result<std::vector<std::uint8_t>, DravV2CodecError> pack_s34(std::span<const Trit> trits) {
  if (trits.size() % 4 != 0) return unexpected(DravV2CodecError::s34_length(trits.size()));
  const std::size_t groups = trits.size() / 4;
  std::vector<std::uint8_t> out(div_ceil(5 * static_cast<std::uint64_t>(groups), 8), 0);
  if (auto bad = encode_s34_groups(trits.data(), groups, out.data())) {
    return unexpected(DravV2CodecError::s34_group(bad->first, bad->second));
  }
  return out;
}

Result<std::vector<std::uint8_t>, DravV2PackageError> pack_drav_v2_plane(DravV2Codec codec,
                                                                         std::span<const Trit> trits) {
  const std::size_t n = trits.size();
  switch (codec) {
    case DravV2Codec::D2:
      if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) - 3) {
        return unexpected(wrap(DravV2CodecError::payload_length_overflow(DravV2Codec::D2, n)));
      }
      return encode_d2(trits);
    case DravV2Codec::B3:
      return pack_b3(trits);
    case DravV2Codec::S34: {
      const std::size_t whole = n / 4;
      const std::size_t e = n % 4;
      std::vector<std::uint8_t> out(div_ceil(5 * static_cast<std::uint64_t>(whole + (e != 0 ? 1 : 0)), 8), 0);
      if (auto bad = encode_s34_groups(trits.data(), whole, out.data())) {
        return unexpected(DravV2PackageError::s34_group_zeros(bad->first, 4, bad->second));
      }
      if (e != 0) {
        const unsigned zeros = zero_count(trits.data() + 4 * whole, e);
        if (zeros > 1) return unexpected(DravV2PackageError::s34_group_zeros(whole, e, zeros));
        // A short tail is completed canonically: its zero first when it has none, then -1s.
        std::array<Trit, 4> last{-1, -1, -1, -1};
        std::copy(trits.begin() + 4 * whole, trits.end(), last.begin());
        if (zeros == 0) last[e] = 0;
        put_s34_code(out.data(), whole, kS34Encode[s34_index(last.data())].code);
      }
      return out;
    }
  }
  return std::vector<std::uint8_t>{};
}

Result<void, DravV2PackageError> unpack_semantic_plane_into(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                            std::size_t n, std::vector<Trit>& out) {
  switch (codec) {
    case DravV2Codec::D2: {
      QV_TRY_MAP(check_d2_length(payload, n), wrap);
      QV_ASSIGN_OR_RETURN(Trit* dst, size_output(out, n));
      QV_TRY_MAP(decode_d2(payload, n, dst), wrap);
      return {};
    }
    case DravV2Codec::B3: {
      QV_TRY_MAP(check_b3_length(payload, n), wrap);
      QV_ASSIGN_OR_RETURN(Trit* dst, size_output(out, n));
      QV_TRY_MAP(decode_b3(payload, n, dst), wrap);
      return {};
    }
    case DravV2Codec::S34: {
      const std::uint64_t groups = div_ceil(n, 4);
      if (groups >= kS34GroupLimit) return unexpected(DravV2PackageError::length_overflow());
      std::uint64_t bits = 0;
      if (__builtin_mul_overflow(groups, std::uint64_t{5}, &bits)) {
        return unexpected(wrap(DravV2CodecError::payload_length_overflow(DravV2Codec::S34, 4 * groups)));
      }
      const std::uint64_t bytes = div_ceil(bits, 8);
      if (payload.size() != bytes) {
        return unexpected(wrap(DravV2CodecError::wrong_payload_length(DravV2Codec::S34, bytes, payload.size())));
      }
      if (const unsigned used = bits % 8; used != 0) {
        const auto high = static_cast<std::uint8_t>(payload[bytes - 1] & ~((1u << used) - 1u));
        if (high != 0) {
          return unexpected(wrap(DravV2CodecError::noncanonical_terminal_bits(high, DravV2Codec::S34, bytes - 1)));
        }
      }
      QV_ASSIGN_OR_RETURN(Trit* dst, size_output(out, 4 * groups));
      decode_s34_groups(payload.data(), payload.size(), groups, dst);
      if (const std::size_t e = n % 4; e != 0) {
        const std::size_t base = n - e;
        const unsigned zeros = zero_count(dst + base, e);
        if (zeros > 1) return unexpected(DravV2PackageError::s34_group_zeros(n / 4, e, zeros));
        std::size_t pad = n;
        if (zeros == 0) {
          if (dst[pad] != 0) return unexpected(DravV2PackageError::s34_shape_padding());
          ++pad;
        }
        for (; pad < base + 4; ++pad) {
          if (dst[pad] != -1) return unexpected(DravV2PackageError::s34_shape_padding());
        }
        out.resize(n);
      }
      return {};
    }
  }
  return {};
}

Result<void, DravV2PackageError> unpack_drav_v2_plane_into(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                           std::size_t n, std::vector<Trit>& out) {
  if (n < 1 || n > kDravV2TileCoefficients) return unexpected(DravV2PackageError::plane_length(n));
  out.clear();
  const std::size_t physical = codec == DravV2Codec::S34 ? 4 * div_ceil(n, 4) : n;
  if (!try_reserve(out, physical)) return unexpected(DravV2PackageError::allocation_failed());
  return unpack_semantic_plane_into(codec, payload, n, out);
}

Result<std::vector<Trit>, DravV2PackageError> unpack_drav_v2_plane(DravV2Codec codec,
                                                                   std::span<const std::uint8_t> payload,
                                                                   std::size_t n) {
  std::vector<Trit> out;
  QV_TRY(unpack_drav_v2_plane_into(codec, payload, n, out));
  return out;
}

}  // namespace quarvel
