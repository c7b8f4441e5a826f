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
#include "format/drav_v2_codec_kernels.hpp"
#include "format/drav_v2_codec_tables.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/cpu_features.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kPayloadByteLimit = std::uint64_t{1} << 61;  // 8 × bytes must fit 64 bits
constexpr std::uint64_t kS34GroupLimit = std::uint64_t{1} << 62;

// Little-endian loads assembled in registers: a narrow store followed by a wide reload
// of the same stack slot would stall on store forwarding.
inline std::uint32_t load_le4(const Trit* p) {
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;
}
inline std::uint64_t load_le5(const Trit* p) {
  return std::uint64_t{load_le4(p)} | std::uint64_t{static_cast<std::uint8_t>(p[4])} << 32;
}

using drav_v2_tables::kB3;
using drav_v2_tables::kB3MaxByte;
using drav_v2_tables::kD2;
using drav_v2_tables::kS34;

// The same trits padded to eight bytes, so whole bytes decode with one 8-byte store whose
// last three bytes the next byte overwrites.
constexpr std::array<std::array<Trit, 8>, drav_v2_tables::kB3ByteValues> make_b3_wide_table() {
  std::array<std::array<Trit, 8>, drav_v2_tables::kB3ByteValues> t{};
  for (unsigned b = 0; b < drav_v2_tables::kB3ByteValues; ++b) {
    for (unsigned j = 0; j < 5; ++j) t[b][j] = kB3[b][j];
  }
  return t;
}
constexpr auto kB3Wide = make_b3_wide_table();

// The eight trits of two neighbouring codes, the first in the low five bits of the index: a
// block of eight groups decodes in four lookups.
constexpr std::array<std::array<Trit, 8>, 1024> make_s34_pair_table() {
  std::array<std::array<Trit, 8>, 1024> t{};
  for (unsigned pair = 0; pair < 1024; ++pair) {
    for (unsigned j = 0; j < 4; ++j) {
      t[pair][j] = kS34[pair & 31u][j];
      t[pair][4 + j] = kS34[pair >> 5][j];
    }
  }
  return t;
}
constexpr auto kS34Pair = make_s34_pair_table();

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
  const std::uint32_t x = load_le4(g);
  const std::uint32_t codes = ((x & 0x7f7f7f7fu) + 0x01010101u) ^ (x & 0x80808080u);
  return (codes * 0x0103091bu) >> 24;
}

inline unsigned zero_count(const Trit* g, std::size_t len) {
  unsigned zeros = 0;
  for (std::size_t i = 0; i < len; ++i) zeros += g[i] == 0 ? 1u : 0u;
  return zeros;
}

DravV2PackageError wrap(DravV2CodecError e) { return DravV2PackageError::codec(e); }

// Sizes `out` to n trits without reserving beyond them: a reused buffer keeps its capacity,
// and one that already holds n trits is not refilled, since every trit is overwritten.
Result<Trit*, DravV2PackageError> size_output(std::vector<Trit>& out, std::size_t n) {
  if (out.size() != n && !try_resize(out, n)) return unexpected(DravV2PackageError::allocation_failed());
  return out.data();
}

// A D2 (four trits a byte) or B3 (five a byte) payload of n trits: ceil(n / per byte) bytes.
Result<void, DravV2CodecError> check_byte_payload_length(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                         std::size_t n) {
  const std::uint64_t bytes = ceil_div(n, codec == DravV2Codec::D2 ? 4 : 5);
  if (bytes >= kPayloadByteLimit) return unexpected(DravV2CodecError::payload_length_overflow(codec, n));
  if (payload.size() != bytes) return unexpected(DravV2CodecError::wrong_payload_length(codec, bytes, payload.size()));
  return {};
}

// ---- D2 ----

Result<void, DravV2CodecError> decode_d2(std::span<const std::uint8_t> payload, std::size_t n, Trit* out) {
  const std::uint8_t* p = payload.data();
  const std::size_t full = n / 4;
  bool bad = false;
  const std::size_t done = detail::PlaneDecodeFamily::active().d2(p, full, out, bad);
  detail::decode_d2_bytes_scalar(p + done, full - done, out + 4 * done, bad);
  if (bad) {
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

// Per-byte codes t + 1 of packed trits, without carries between bytes: -1 (0xff) -> 0,
// 0 -> 1, +1 -> 2. Other byte values are the caller's fault and stay within their byte.
constexpr std::uint64_t trit_codes(std::uint64_t x) {
  return ((x & 0x7f7f7f7f7f7f7f7full) + 0x0101010101010101ull) ^ (x & 0x8080808080808080ull);
}

// Writes ceil(n / 4) bytes. Four codes become c0 + 4 c1 + 16 c2 + 64 c3 in the top byte of
// one multiplication; no partial sum below it reaches 256.
void encode_d2(std::span<const Trit> trits, std::uint8_t* out) {
  const std::size_t n = trits.size();
  const Trit* t = trits.data();
  const std::size_t full = n / 4;
  for (std::size_t k = 0; k < full; ++k) {
    const auto codes = static_cast<std::uint32_t>(trit_codes(load_le4(t + 4 * k)) & 0x03030303u);
    out[k] = static_cast<std::uint8_t>((codes * 0x01041040u) >> 24);
  }
  if (full * 4 < n) {
    unsigned byte = 0x55;  // padding slots hold code 1
    for (std::size_t i = 4 * full; i < n; ++i) {
      const unsigned shift = 2 * (i % 4);
      byte = (byte & ~(3u << shift)) | (((t[i] + 1) & 3u) << shift);
    }
    out[full] = static_cast<std::uint8_t>(byte);
  }
}

// Writes ceil(n / 5) bytes. Five codes become c0 + 3 c1 + 9 c2 + 27 c3 + 81 c4 in bits
// 32-39 of one multiplication; no partial sum below them reaches 256.
void encode_b3(std::span<const Trit> trits, std::uint8_t* out) {
  const std::size_t n = trits.size();
  const Trit* t = trits.data();
  const std::size_t full = n / 5;
  constexpr std::uint64_t kWeights = 81 | 27ull << 8 | 9ull << 16 | 3ull << 24 | 1ull << 32;
  for (std::size_t k = 0; k < full; ++k) {
    const std::uint64_t codes = trit_codes(load_le5(t + 5 * k)) & 0x0303030303ull;
    out[k] = static_cast<std::uint8_t>((codes * kWeights) >> 32);
  }
  if (full * 5 < n) {
    unsigned value = 0;
    unsigned weight = 1;
    for (std::size_t j = 0; j < 5; ++j) {
      const std::size_t i = 5 * full + j;
      value += weight * static_cast<unsigned>(i < n ? ((t[i] + 1) & 3) : 1);
      weight *= 3;
    }
    out[full] = static_cast<std::uint8_t>(value);
  }
}

// ---- B3 ----

Result<void, DravV2CodecError> decode_b3(std::span<const std::uint8_t> payload, std::size_t n, Trit* out) {
  const std::uint8_t* p = payload.data();
  const std::size_t full = n / 5;
  const std::size_t wide = n >= 8 ? std::min(full, (n - 8) / 5 + 1) : 0;  // bytes k with 5k + 8 <= n
  std::size_t k = 0;
  if (const auto kernel = detail::PlaneDecodeFamily::active().b3) {
    bool invalid = false;
    k = kernel(p, full, out, invalid);
    if (invalid) k = 0;  // the walk below reports the first invalid byte
  }
  for (; k < wide; ++k) {
    const std::uint8_t b = p[k];
    if (b > kB3MaxByte) [[unlikely]] return unexpected(DravV2CodecError::invalid_b3_code(b, k));
    std::memcpy(out + 5 * k, kB3Wide[b].data(), 8);
  }
  for (; k < full; ++k) {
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
    for (unsigned i = 0; i < 4; ++i) std::memcpy(o + 8 * i, kS34Pair[(v >> (10 * i)) & 1023u].data(), 8);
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

namespace detail {

std::size_t decode_d2_bytes_scalar(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3) {
  std::uint8_t seen = 0;
  for (std::size_t k = 0; k < bytes; ++k) {
    const std::uint8_t b = payload[k];
    seen |= kD2.has_code3[b];
    std::memcpy(out + 4 * k, kD2.trits[b].data(), 4);
  }
  if (seen != 0) code3 = true;
  return bytes;
}

#if !defined(__x86_64__) || defined(QUARVEL_PORTABLE_KERNELS)
std::size_t decode_d2_bytes_avx2(const std::uint8_t*, std::size_t, Trit*, bool&) { return 0; }
std::size_t decode_b3_bytes_avx2(const std::uint8_t*, std::size_t, Trit*, bool&) { return 0; }
#endif
#if !defined(__aarch64__) || !defined(__ARM_NEON) || defined(QUARVEL_PORTABLE_KERNELS)
std::size_t decode_d2_bytes_neon(const std::uint8_t*, std::size_t, Trit*, bool&) { return 0; }
#endif

namespace {
constexpr PlaneDecodeKernels kPortable{"portable", &decode_d2_bytes_scalar, nullptr};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr PlaneDecodeKernels kAvx2{"avx2", &decode_d2_bytes_avx2, &decode_b3_bytes_avx2};
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr PlaneDecodeKernels kNeon{"neon", &decode_d2_bytes_neon, nullptr};
#endif
}  // namespace

KernelList<PlaneDecodeKernels> detect_plane_decoders() {
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

}  // namespace detail

Result<DravV2CodecLedger, DravV2CodecError> DravV2Codec::ledger(std::uint64_t n) const {
  DravV2CodecLedger l;
  l.logical_trits = n;
  l.codec = *this;
  switch (value_) {
    case D2:
    case B3: {
      const std::uint64_t per_byte = value_ == D2 ? 4 : 5;
      l.payload_bytes = ceil_div(n, per_byte);
      if (l.payload_bytes >= kPayloadByteLimit) return unexpected(DravV2CodecError::payload_length_overflow(*this, n));
      l.code_bits = 8 * l.payload_bytes;
      l.padding_trits = (per_byte - n % per_byte) % per_byte;
      return l;
    }
    case S34: {
      if (n % 4 != 0) return unexpected(DravV2CodecError::s34_length(n));
      const auto code_bits = checked_mul(n / 4, 5u);
      if (!code_bits) return unexpected(DravV2CodecError::payload_length_overflow(*this, n));
      l.code_bits = *code_bits;
      l.payload_bytes = ceil_div(l.code_bits, 8);
      l.terminal_padding_bits = static_cast<std::uint8_t>((8 - l.code_bits % 8) % 8);
      return l;
    }
  }
  return l;
}

std::vector<std::uint8_t> pack_b3(std::span<const Trit> trits) {
  std::vector<std::uint8_t> out(ceil_div(trits.size(), 5));
  encode_b3(trits, out.data());
  return out;
}

Result<void, DravV2CodecError> unpack_b3_into(std::span<const std::uint8_t> payload, std::size_t n,
                                              std::vector<Trit>& out) {
  QV_TRY(check_byte_payload_length(DravV2Codec::B3, payload, n));
  const std::size_t start = out.size();
  out.resize(start + n);
  return decode_b3(payload, n, out.data() + start);
}

Result<std::vector<std::uint8_t>, DravV2CodecError> pack_s34(std::span<const Trit> trits) {
  if (trits.size() % 4 != 0) return unexpected(DravV2CodecError::s34_length(trits.size()));
  const std::size_t groups = trits.size() / 4;
  std::vector<std::uint8_t> out(ceil_div(5 * static_cast<std::uint64_t>(groups), 8), 0);
  if (auto bad = encode_s34_groups(trits.data(), groups, out.data())) {
    return unexpected(DravV2CodecError::s34_group(bad->first, bad->second));
  }
  return out;
}

Result<void, DravV2PackageError> pack_drav_v2_plane_append(DravV2Codec codec, std::span<const Trit> trits,
                                                           std::vector<std::uint8_t>& out) {
  const std::size_t n = trits.size();
  const std::size_t start = out.size();
  switch (codec) {
    case DravV2Codec::D2:
      if (n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) - 3) {
        return unexpected(wrap(DravV2CodecError::payload_length_overflow(DravV2Codec::D2, n)));
      }
      out.resize(start + ceil_div(n, 4));
      encode_d2(trits, out.data() + start);
      return {};
    case DravV2Codec::B3:
      out.resize(start + ceil_div(n, 5));
      encode_b3(trits, out.data() + start);
      return {};
    case DravV2Codec::S34: {
      const std::size_t whole = n / 4;
      const std::size_t e = n % 4;
      out.resize(start + ceil_div(5 * static_cast<std::uint64_t>(whole + (e != 0 ? 1 : 0)), 8), 0);
      std::uint8_t* dst = out.data() + start;
      if (auto bad = encode_s34_groups(trits.data(), whole, dst)) {
        out.resize(start);
        return unexpected(DravV2PackageError::s34_group_zeros(bad->first, 4, bad->second));
      }
      if (e != 0) {
        const unsigned zeros = zero_count(trits.data() + 4 * whole, e);
        if (zeros > 1) {
          out.resize(start);
          return unexpected(DravV2PackageError::s34_group_zeros(whole, e, zeros));
        }
        // A short tail is completed canonically: its zero first when it has none, then -1s.
        std::array<Trit, 4> last{-1, -1, -1, -1};
        std::copy(trits.begin() + 4 * whole, trits.end(), last.begin());
        if (zeros == 0) last[e] = 0;
        put_s34_code(dst, whole, kS34Encode[s34_index(last.data())].code);
      }
      return {};
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>, DravV2PackageError> pack_drav_v2_plane(DravV2Codec codec,
                                                                         std::span<const Trit> trits) {
  std::vector<std::uint8_t> out;
  QV_TRY(pack_drav_v2_plane_append(codec, trits, out));
  return out;
}

Result<void, DravV2PackageError> unpack_semantic_plane_into(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                            std::size_t n, std::vector<Trit>& out) {
  switch (codec) {
    case DravV2Codec::D2: {
      QV_TRY_MAP(check_byte_payload_length(DravV2Codec::D2, payload, n), wrap);
      QV_ASSIGN_OR_RETURN(Trit* dst, size_output(out, n));
      QV_TRY_MAP(decode_d2(payload, n, dst), wrap);
      return {};
    }
    case DravV2Codec::B3: {
      QV_TRY_MAP(check_byte_payload_length(DravV2Codec::B3, payload, n), wrap);
      QV_ASSIGN_OR_RETURN(Trit* dst, size_output(out, n));
      QV_TRY_MAP(decode_b3(payload, n, dst), wrap);
      return {};
    }
    case DravV2Codec::S34: {
      const std::uint64_t groups = ceil_div(n, 4);
      if (groups >= kS34GroupLimit) return unexpected(DravV2PackageError::length_overflow());
      const auto checked_bits = checked_mul(groups, 5u);
      if (!checked_bits) {
        return unexpected(wrap(DravV2CodecError::payload_length_overflow(DravV2Codec::S34, 4 * groups)));
      }
      const std::uint64_t bits = *checked_bits;
      const std::uint64_t bytes = ceil_div(bits, 8);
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
  const std::size_t physical = codec == DravV2Codec::S34 ? 4 * ceil_div(n, 4) : n;
  if (!try_reserve_exact(out, physical)) return unexpected(DravV2PackageError::allocation_failed());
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
