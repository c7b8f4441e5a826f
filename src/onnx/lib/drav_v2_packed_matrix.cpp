#include "onnx/lib/drav_v2_packed_matrix.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "format/drav_v2_codec_tables.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_tile.hpp"
#include "nn/layers/host_drav_v2_kernel.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Error = OnnxTernaryError;

constexpr std::string_view kGroupSize = "unsupported scale-group size {}";
constexpr std::string_view kNotPositive = "rows and columns must be positive";
constexpr std::string_view kMetadata = "metadata lengths differ from geometry: map {}/{}, ranks {}/{}";
constexpr std::string_view kTerminalPadding = "terminal allocation-map padding is nonzero";
constexpr std::string_view kRankPrefix = "rank prefix before tile {} is {}, expected {}";
constexpr std::string_view kArenas = "arena lengths differ from geometry: payload {}/{}, scales {}/{}";
constexpr std::string_view kScaleSign = "scale {} must be finite with a clear sign bit";
constexpr std::string_view kTileIndex = "tile index exceeds matrix geometry";
constexpr std::string_view kTileCode = "tile {} encodes {} planes";
constexpr std::string_view kRankAbsent = "rank prefix is absent";
constexpr std::string_view kPayloadAbsent = "plane payload is absent";
constexpr std::string_view kScalesAbsent = "plane scales are absent";
constexpr std::string_view kScratch = "decode scratch allocation failed";
constexpr std::string_view kZeroScale = "tile {} plane {} group {} has zero scale with nonzero trits";
constexpr std::string_view kNonFinite = "contraction produced a non-finite value";

constexpr std::string_view kCoefficients = "DRAV V2 coefficient count";
constexpr std::string_view kTilePayload = "DRAV V2 tile payload bytes";
constexpr std::string_view kPayloadTotal = "DRAV V2 payload bytes";
constexpr std::string_view kTileScales = "DRAV V2 tile scales";
constexpr std::string_view kScaleTotal = "DRAV V2 scale count";
constexpr std::string_view kPlaneRank = "DRAV V2 plane rank";
constexpr std::string_view kPayloadOffset = "DRAV V2 payload offset";
constexpr std::string_view kScaleOffset = "DRAV V2 scale offset";
constexpr std::string_view kActivationElements = "DRAV V2 activation element count";
constexpr std::string_view kOutputElements = "DRAV V2 output element count";
constexpr std::string_view kTokenElements = "token element count";
constexpr std::string_view kEmbeddingElements = "DRAV V2 embedding output element count";
constexpr std::string_view kEmbeddingRow = "DRAV V2 embedding row offset";

constexpr std::uint16_t kLargestFiniteScale = 0x7BFF;

OnnxTernaryError operand(std::string text) { return OnnxTernaryError::drav_operand(std::move(text)); }

template <class... Args>
OnnxTernaryError operand(std::string_view pattern, const Args&... args) {
  return operand(format_message(pattern, args...));
}

// C, after rows and columns are known positive.
Result<std::uint64_t, OnnxTernaryError> coefficient_count(const DravV2PackedMatrix& m) {
  if (m.rows == 0 || m.columns == 0) return unexpected(operand(std::string(kNotPositive)));
  return Error::or_overflow(checked_mul(m.rows, m.columns), kCoefficients);
}

// The 2-bit code of tile t of a matrix with `map_tiles` tiles in its map bytes.
std::uint32_t raw_code(const DravV2PackedMatrix& m, std::uint64_t t) {
  const std::uint64_t map_tiles = 4 * static_cast<std::uint64_t>(m.allocation_map.size());
  if (t < map_tiles) return (m.allocation_map[t / 4] >> (2 * (t % 4))) & 3u;
  const std::uint64_t bit = 2 * (t - map_tiles);
  return bit < 32 ? (m.terminal_map_value >> bit) & 3u : 0u;
}

Result<std::uint64_t, OnnxTernaryError> count_of(const DravV2PackedMatrix& m, std::uint64_t t) {
  const std::uint32_t code = raw_code(m, t);
  if (code == 3) return unexpected(operand(kTileCode, t, 4));
  return code + 1;
}

std::uint64_t tile_len(std::uint64_t coefficients, std::uint64_t t) {
  return std::min(kDravV2TileLength, coefficients - t * kDravV2TileLength);
}

// A trit buffer for one tile plane, reserved without throwing.
Result<std::vector<Trit>, OnnxTernaryError> decode_scratch() {
  std::vector<Trit> scratch;
  if (!try_reserve_exact(scratch, kDravV2TileLength)) return unexpected(operand(std::string(kScratch)));
  return scratch;
}

// Decodes one tile plane of `len` coefficients into `scratch`, with room for S34's whole
// groups of four reserved first.
Result<void, OnnxTernaryError> decode_plane(DravV2Codec codec, std::span<const std::uint8_t> bytes, std::uint64_t len,
                                            std::vector<Trit>& scratch) {
  scratch.clear();
  const std::uint64_t room = codec == DravV2Codec::S34 ? 4 * ceil_div(len, std::uint64_t{4}) : len;
  if (!try_reserve_exact(scratch, room)) {
    return unexpected(operand(DravV2PackageError::allocation_failed().message()));
  }
  if (auto r = unpack_semantic_plane_into(codec, bytes, static_cast<std::size_t>(len), scratch); !r) {
    return unexpected(operand(r.error().message()));
  }
  return {};
}

bool finite(float v) { return std::isfinite(v); }

// ---- Structure ----
//
// Every total below is bounded by the tile count: at most 3 planes of at most 64 bytes and
// 4 scales per tile, and T ≤ 2^56, so 192 T and 12 T fit 64 bits; the overflow checks of the
// ordered walk can never fire, and the fast walk needs none.

struct ArenaTotals {
  std::uint64_t payload = 0;
  std::uint64_t scales = 0;
};

// The arena lengths of a matrix of `planes` planes whose map holds no code 3: every tile but
// a short last one adds the full-tile bytes and scales per plane.
ArenaTotals arena_totals(const DravV2PackedMatrix& m, std::uint64_t c, std::uint64_t planes) {
  const std::uint64_t tiles = ceil_div(c, kDravV2TileLength), len = tile_len(c, tiles - 1);
  const std::uint64_t last = raw_code(m, tiles - 1) + 1;
  const std::uint64_t g = m.scale_group_size;
  const std::uint64_t full_payload = DravV2PackedMatrix::payload_bytes(m.codec, kDravV2TileLength);
  const std::uint64_t full_scales = ceil_div(kDravV2TileLength, g);
  return {(planes - last) * full_payload + last * DravV2PackedMatrix::payload_bytes(m.codec, len),
          (planes - last) * full_scales + last * ceil_div(len, g)};
}

// Each byte of a map word replaced by the sum of its four 2-bit codes (at most 12), in
// shifts and masks: the target's baseline has no population count instruction.
inline std::uint64_t byte_code_sums(std::uint64_t w) {
  constexpr std::uint64_t kPairs = 0x3333333333333333ull, kNibbles = 0x0F0F0F0F0F0F0F0Full;
  const std::uint64_t pairs = (w & kPairs) + ((w >> 2) & kPairs);
  return (pairs & kNibbles) + ((pairs >> 4) & kNibbles);
}

// The sum of the eight bytes of a word of byte sums (each at most 255).
inline std::uint64_t sum_of_bytes(std::uint64_t w) {
  constexpr std::uint64_t kEven = 0x00FF00FF00FF00FFull;
  const std::uint64_t halves = (w & kEven) + ((w >> 8) & kEven);
  return (halves * 0x0001000100010001ull) >> 48;
}

// The plane count of all tiles when no code is 3 and every rank prefix agrees, else nothing
// (the ordered walk then names the first fault). The map goes 64 bytes (256 tiles, the
// span of one rank prefix) at a time: the planes of a byte are 4 plus the sum of its four
// codes, summed per byte over the block's eight words (at most 96 each), and a code 3 shows
// in b & (b >> 1) & 0x55.
std::optional<std::uint64_t> planes_of_clean_map(const DravV2PackedMatrix& m, std::uint64_t tiles) {
  constexpr std::uint64_t kLow = 0x5555555555555555ull;
  const std::uint8_t* map = m.allocation_map.data();
  const std::uint64_t bytes = m.allocation_map.size();
  std::uint64_t rank = 0, bad = 0;
  const auto prefix_holds = [&](std::uint64_t tile) {
    return tile == 0 || tile % 256 != 0 || m.rank_prefixes[tile / 256 - 1] == rank;
  };
  std::uint64_t b = 0;
  for (; b + 64 <= bytes; b += 64) {
    if (!prefix_holds(4 * b)) return std::nullopt;
    std::uint64_t sums = 0;
    for (std::uint64_t i = 0; i < 64; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, map + b + i, sizeof w);
      bad |= w & (w >> 1) & kLow;
      sums += byte_code_sums(w);
    }
    rank += 256 + sum_of_bytes(sums);
  }
  if (b < bytes && !prefix_holds(4 * b)) return std::nullopt;
  for (; b < bytes; ++b) {
    const std::uint32_t v = map[b];
    bad |= v & (v >> 1) & 0x55u;
    rank += 4 + (v & 3u) + ((v >> 2) & 3u) + ((v >> 4) & 3u) + (v >> 6);
  }
  for (std::uint64_t t = 4 * bytes; t < tiles; ++t) {
    if (!prefix_holds(t)) return std::nullopt;
    const std::uint32_t code = raw_code(m, t);
    if (code == 3) return std::nullopt;
    rank += code + 1;
  }
  if (bad != 0) return std::nullopt;
  return rank;
}

// The tile walk of the structure check in its own order: at every 256th tile the rank
// prefix, then the tile's code, then what its planes add to the arenas.
Result<ArenaTotals, OnnxTernaryError> walk_tiles_in_order(const DravV2PackedMatrix& m, std::uint64_t c) {
  const std::uint64_t tiles = ceil_div(c, kDravV2TileLength);
  std::uint64_t rank = 0;
  ArenaTotals totals;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (t != 0 && t % 256 == 0 && m.rank_prefixes[t / 256 - 1] != rank) {
      return unexpected(operand(kRankPrefix, t, m.rank_prefixes[t / 256 - 1], rank));
    }
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, count_of(m, t));
    const std::uint64_t len = tile_len(c, t);
    const std::uint64_t plane_bytes = DravV2PackedMatrix::payload_bytes(m.codec, len);
    QV_ASSIGN_OR_RETURN(const std::uint64_t tile_payload, Error::or_overflow(checked_mul(count, plane_bytes), kTilePayload));
    QV_ASSIGN_OR_RETURN(totals.payload, Error::or_overflow(checked_add(totals.payload, tile_payload), kPayloadTotal));
    QV_ASSIGN_OR_RETURN(const std::uint64_t tile_scales,
                        Error::or_overflow(checked_mul(count, ceil_div(len, m.scale_group_size)), kTileScales));
    QV_ASSIGN_OR_RETURN(totals.scales, Error::or_overflow(checked_add(totals.scales, tile_scales), kScaleTotal));
    rank += count;
  }
  return totals;
}

// Whether every scale is +0, a positive subnormal or a positive normal (at most 0x7BFF). A
// pattern is outside exactly when its sign bit is set or adding 0x0400 carries it into the
// sign bit, so one OR of both over all scales decides, in wide registers.
bool scale_signs_clear(std::span<const std::uint16_t> scales) {
  std::uint16_t seen = 0;
  for (const std::uint16_t s : scales) seen |= static_cast<std::uint16_t>(s | static_cast<std::uint16_t>(s + 0x0400));
  return (seen & 0x8000u) == 0;
}

// ---- Planes ----

// Whether the full-tile planes [0, count) of a D2 payload hold no code 3.
bool d2_codes_valid(const std::uint8_t* p, std::uint64_t count) {
  constexpr std::uint64_t kLow = 0x5555555555555555ull;
  const std::uint64_t words = count * 64 / 8;
  std::uint64_t bad = 0;
  for (std::uint64_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, sizeof w);
    bad |= w & (w >> 1);
  }
  return (bad & kLow) == 0;
}

// The bytes that hold one trit and four padding digits 1 (trit 0), the last byte of a
// full-tile plane: the least and the greatest (120 and 122).
constexpr std::array<std::uint8_t, 2> kB3PaddedLastByte = [] {
  std::array<std::uint8_t, 2> bounds{drav_v2_tables::kB3MaxByte, 0};
  for (unsigned b = 0; b <= drav_v2_tables::kB3MaxByte; ++b) {
    const auto& trits = drav_v2_tables::kB3[b];
    if (trits[1] == 0 && trits[2] == 0 && trits[3] == 0 && trits[4] == 0) {
      bounds[0] = std::min(bounds[0], static_cast<std::uint8_t>(b));
      bounds[1] = std::max(bounds[1], static_cast<std::uint8_t>(b));
    }
  }
  return bounds;
}();

// Whether the full-tile planes [0, count) of a B3 payload decode: 51 bytes of five digits
// (at most kB3MaxByte) and a last byte holding trit 255 and four padding digits 1.
// Four planes are 208 bytes, thirteen registers of sixteen, so each register position has
// its fixed bounds and runs of four planes are tested in wide registers without branches.
bool b3_codes_valid(const std::uint8_t* p, std::uint64_t count) {
  typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
  constexpr std::size_t kPlane = 52, kRun = 4 * kPlane, kRegisters = kRun / 16;
  static constexpr auto kBounds = [] {
    std::array<std::array<std::uint8_t, kRun>, 2> b{};
    for (std::size_t i = 0; i < kRun; ++i) {
      const bool last = i % kPlane == kPlane - 1;
      b[0][i] = last ? kB3PaddedLastByte[0] : 0;
      b[1][i] = last ? kB3PaddedLastByte[1] : drav_v2_tables::kB3MaxByte;
    }
    return b;
  }();
  Bytes16 lo[kRegisters], hi[kRegisters];
  for (std::size_t r = 0; r < kRegisters; ++r) {
    std::memcpy(&lo[r], kBounds[0].data() + 16 * r, 16);
    std::memcpy(&hi[r], kBounds[1].data() + 16 * r, 16);
  }
  Bytes16 bad{};
  std::uint64_t i = 0;
  for (; i + 4 <= count; i += 4, p += kRun) {
    for (std::size_t r = 0; r < kRegisters; ++r) {
      Bytes16 v;
      std::memcpy(&v, p + 16 * r, 16);
      bad |= (v < lo[r]) | (v > hi[r]);
    }
  }
  std::uint8_t any = 0;
  for (int k = 0; k < 16; ++k) any |= bad[k];
  for (; i < count; ++i, p += kPlane) {
    for (std::size_t k = 0; k < kPlane; ++k) any |= static_cast<std::uint8_t>(p[k] < kBounds[0][k] || p[k] > kBounds[1][k]);
  }
  return any == 0;
}

// Whether one of 64 halves is zero: four to a word, a word holds a zero half exactly when
// (w - 0x0001…) & ~w & 0x8000… is nonzero.
bool has_zero_half(const std::uint16_t* halves) {
  constexpr std::uint64_t kOnes = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
  std::uint64_t seen = 0;
  for (int i = 0; i < 16; ++i) {
    std::uint64_t w;
    std::memcpy(&w, halves + 4 * i, sizeof w);
    seen |= (w - kOnes) & ~w & kHigh;
  }
  return seen != 0;
}

// Whether group `g` of a decoded plane holds only zero trits.
bool group_is_zero(std::span<const Trit> trits, std::uint64_t g, std::uint64_t group) {
  const std::uint64_t begin = g * group, end = std::min<std::uint64_t>(trits.size(), begin + group);
  return std::all_of(trits.begin() + begin, trits.begin() + end, [](Trit v) { return v == 0; });
}

// Whether every plane decodes and every +0 scale lies over zero trits, without saying
// where a fault is (the ordered walk names it). Runs after the structure passed, so every
// plane lies where the layout puts it. With `codes_known` the decoding of full-tile planes
// is taken as shown: the product kernel decodes each of them and declines a bad one.
bool planes_hold(const DravV2PackedMatrix& m, bool codes_known) {
  const std::uint64_t c = m.rows * m.columns, tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t g = m.scale_group_size, per_tile = ceil_div(kDravV2TileLength, g);
  const std::uint64_t full = DravV2PackedMatrix::payload_bytes(m.codec, kDravV2TileLength);
  const std::uint64_t last = tiles - 1, len = tile_len(c, last), last_count = raw_code(m, last) + 1;
  const std::uint64_t last_bytes = DravV2PackedMatrix::payload_bytes(m.codec, len);
  // The planes of full tiles come first; a short last tile's follow them.
  const std::uint64_t short_planes = len == kDravV2TileLength ? 0 : last_count;
  const std::uint64_t full_planes = (m.payload.size() - short_planes * last_bytes) / full;
  if (!codes_known) {
    if (m.codec == DravV2Codec::D2 && !d2_codes_valid(m.payload.data(), full_planes)) return false;
    if (m.codec == DravV2Codec::B3 && !b3_codes_valid(m.payload.data(), full_planes)) return false;
    // Every 5-bit S34 code is a valid group, and 64 groups fill a full plane exactly.
  }
  std::vector<Trit> scratch;
  std::uint64_t decoded = std::numeric_limits<std::uint64_t>::max();  // the plane in scratch
  const auto zero_group_holds = [&](std::uint64_t plane, std::uint64_t group, std::uint64_t plane_len,
                                    std::uint64_t offset, std::uint64_t bytes) {
    const std::uint8_t* p = m.payload.data() + offset;
    if (m.codec == DravV2Codec::D2 && plane_len == kDravV2TileLength) {
      // Four zero trits are the byte 0x55; a group is g / 4 whole bytes.
      return std::all_of(p + group * g / 4, p + (group + 1) * g / 4, [](std::uint8_t b) { return b == 0x55; });
    }
    if (decoded != plane) {
      decoded = std::numeric_limits<std::uint64_t>::max();
      if (!decode_plane(m.codec, {p, bytes}, plane_len, scratch)) return false;
      decoded = plane;
    }
    return group_is_zero(scratch, group, g);
  };
  // Zero scales are rare: blocks of scales are tested at once and searched only when one
  // holds a zero.
  const std::uint64_t full_scales = full_planes * per_tile;
  constexpr std::uint64_t kBlock = 64;
  for (std::uint64_t b0 = 0; b0 < full_scales; b0 += kBlock) {
    const std::uint64_t b1 = std::min(full_scales, b0 + kBlock);
    if (b1 - b0 == kBlock && !has_zero_half(m.scales.data() + b0)) continue;
    for (std::uint64_t s = b0; s < b1; ++s) {
      if (m.scales[s] != 0) continue;
      const std::uint64_t plane = s / per_tile;
      if (!zero_group_holds(plane, s % per_tile, kDravV2TileLength, plane * full, full)) return false;
    }
  }
  // A short last tile, plane by plane through the decoder.
  const std::uint64_t groups = ceil_div(len, g);
  for (std::uint64_t i = 0; i < short_planes; ++i) {
    const std::uint64_t plane = full_planes + i, offset = full_planes * full + i * last_bytes;
    decoded = std::numeric_limits<std::uint64_t>::max();
    if (!decode_plane(m.codec, m.payload.subspan(offset, last_bytes), len, scratch)) return false;
    decoded = plane;
    for (std::uint64_t u = 0; u < groups; ++u) {
      if (m.scales[full_scales + i * groups + u] == 0 && !group_is_zero(scratch, u, g)) return false;
    }
  }
  return true;
}

// The structure check, its steps in order. With `fast`, the tile walk and the scale test
// take their wide forms first and fall back to the ordered loops only to name a fault.
Result<void, OnnxTernaryError> check_structure(const DravV2PackedMatrix& m, bool fast) {
  if (m.scale_group_size != 64 && m.scale_group_size != 128) return unexpected(operand(kGroupSize, m.scale_group_size));
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(m));
  const std::uint64_t tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t map_len = tiles / 4, ranks_len = (tiles - 1) / 256;
  if (m.allocation_map.size() != map_len || m.rank_prefixes.size() != ranks_len) {
    return unexpected(operand(kMetadata, m.allocation_map.size(), map_len, m.rank_prefixes.size(), ranks_len));
  }
  if ((m.terminal_map_value >> (2 * (tiles % 4))) != 0) return unexpected(operand(std::string(kTerminalPadding)));
  ArenaTotals totals;
  if (const auto planes = fast ? planes_of_clean_map(m, tiles) : std::nullopt) {
    totals = arena_totals(m, c, *planes);
  } else {
    QV_ASSIGN_OR_RETURN(totals, walk_tiles_in_order(m, c));
  }
  if (m.payload.size() != totals.payload || m.scales.size() != totals.scales) {
    return unexpected(operand(kArenas, m.payload.size(), totals.payload, m.scales.size(), totals.scales));
  }
  if (!fast || !scale_signs_clear(m.scales)) {
    for (std::size_t i = 0; i < m.scales.size(); ++i) {
      if (m.scales[i] > kLargestFiniteScale) return unexpected(operand(kScaleSign, i));
    }
  }
  return {};
}

// The planes in the full validation's own order: every tile, every plane of it, decoded,
// then its +0 groups tested. Runs after the structure passed.
Result<void, OnnxTernaryError> walk_planes_in_order(const DravV2PackedMatrix& m) {
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  const std::uint64_t c = m.rows * m.columns, tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t full = DravV2PackedMatrix::payload_bytes(m.codec, kDravV2TileLength);
  const std::uint64_t g = m.scale_group_size, groups_per_tile = ceil_div(kDravV2TileLength, g);
  // Planes are visited in rank order, so each one's place follows from the running rank;
  // the structure check has already tied every place to the arenas' lengths.
  std::uint64_t rank = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const std::uint64_t count = raw_code(m, t) + 1, len = tile_len(c, t);
    const std::uint64_t bytes = DravV2PackedMatrix::payload_bytes(m.codec, len), groups = ceil_div(len, g);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::span<const std::uint8_t> plane_bytes = m.payload.subspan(rank * full + i * bytes, bytes);
      const std::span<const std::uint16_t> plane_scales = m.scales.subspan(rank * groups_per_tile + i * groups, groups);
      QV_TRY(decode_plane(m.codec, plane_bytes, len, scratch));
      for (std::uint64_t u = 0; u < groups; ++u) {
        if (plane_scales[u] == 0 && !group_is_zero(scratch, u, g)) return unexpected(operand(kZeroScale, t, i, u));
      }
    }
    rank += count;
  }
  return {};
}

// The plane half of the full validation: the fast verdict, or the ordered walk that names
// the first fault.
Result<void, OnnxTernaryError> validate_planes(const DravV2PackedMatrix& m) {
  if (planes_hold(m, false)) return {};
  return walk_planes_in_order(m);
}

// Plane places along a walk of consecutive tiles: the rank of the current tile, found once
// from its rank prefix, then advanced by each tile's plane count. Its failures are those of
// DravV2PackedMatrix::plane for the same tile.
class TileCursor {
 public:
  explicit TileCursor(const DravV2PackedMatrix& m) : m_(m) {}

  Result<void, OnnxTernaryError> seek(std::uint64_t tile) {
    const std::uint64_t block = tile / 256;
    rank_ = 0;
    if (block != 0) {
      if (block - 1 >= m_.rank_prefixes.size()) return unexpected(operand(std::string(kRankAbsent)));
      rank_ = m_.rank_prefixes[block - 1];
    }
    for (std::uint64_t t = 256 * block; t < tile; ++t) {
      QV_ASSIGN_OR_RETURN(const std::uint64_t count, m_.tile_plane_count(t));
      QV_ASSIGN_OR_RETURN(rank_, Error::or_overflow(checked_add(rank_, count), kPlaneRank));
    }
    tile_ = tile;
    return {};
  }

  // Past the current tile, which has `count` planes.
  Result<void, OnnxTernaryError> advance(std::uint64_t count) {
    ++tile_;
    if (tile_ % 256 == 0) return seek(tile_);  // the walk's own rank meets the stored prefix here
    QV_ASSIGN_OR_RETURN(rank_, Error::or_overflow(checked_add(rank_, count), kPlaneRank));
    return {};
  }

  // Plane `index` of the current tile, a tile of `len` coefficients.
  Result<DravV2PackedMatrix::Plane, OnnxTernaryError> plane(std::uint64_t index, std::uint64_t len) const {
    const std::uint64_t bytes = DravV2PackedMatrix::payload_bytes(m_.codec, len);
    const std::uint64_t groups = ceil_div(len, m_.scale_group_size);
    const auto payload_at = [&]() -> std::optional<std::uint64_t> {
      const auto a = checked_mul(rank_, DravV2PackedMatrix::payload_bytes(m_.codec, kDravV2TileLength));
      const auto b = checked_mul(index, bytes);
      return a && b ? checked_add(*a, *b) : std::nullopt;
    }();
    QV_ASSIGN_OR_RETURN(const std::uint64_t payload_offset, Error::or_overflow(payload_at, kPayloadOffset));
    const auto scale_at = [&]() -> std::optional<std::uint64_t> {
      const auto a = checked_mul(rank_, ceil_div(kDravV2TileLength, m_.scale_group_size));
      const auto b = checked_mul(index, groups);
      return a && b ? checked_add(*a, *b) : std::nullopt;
    }();
    QV_ASSIGN_OR_RETURN(const std::uint64_t scale_offset, Error::or_overflow(scale_at, kScaleOffset));
    if (payload_offset > m_.payload.size() || m_.payload.size() - payload_offset < bytes) {
      return unexpected(operand(std::string(kPayloadAbsent)));
    }
    if (scale_offset > m_.scales.size() || m_.scales.size() - scale_offset < groups) {
      return unexpected(operand(std::string(kScalesAbsent)));
    }
    return DravV2PackedMatrix::Plane{m_.payload.subspan(payload_offset, bytes), m_.scales.subspan(scale_offset, groups)};
  }

 private:
  const DravV2PackedMatrix& m_;
  std::uint64_t tile_ = 0;
  std::uint64_t rank_ = 0;
};

// out[i] = out[i] + scale × trits[i] for i < n, one rounding per operation, so any lane
// width gives the scalar bits.
void add_scaled_trits(const Trit* trits, float scale, float* out, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float term = scale * static_cast<float>(trits[i]);
    out[i] = out[i] + term;
  }
}

// Every activation value finite, in one pass without branches.
bool all_finite(std::span<const float> x) {
  std::uint32_t special = 0;
  for (const float v : x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    special |= static_cast<std::uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
  }
  return special == 0;
}

// The product over rows of whole tiles (every projection of the Qwen models) by the host
// linear's lane kernel, which forms the reference walk's sums in its order, when every
// check the walk makes before and during it passes: the activation, the +0 groups, and the
// plane codes and finite sums, which the kernel itself vouches for (it decodes every plane
// of every tile and declines a bad code or a non-finite sum). Nothing when any of them
// fails or the shape is not the kernel's; the caller then takes the ordered road.
std::optional<std::vector<float>> whole_tile_product(std::span<const float> activation, std::uint64_t m,
                                                     const DravV2PackedMatrix& matrix) {
  if (m == 0) return std::nullopt;
  const auto act_len = checked_mul(m, matrix.columns), out_len = checked_mul(m, matrix.rows);
  const auto lanes = checked_mul(m, std::uint64_t{host_kernel::kLanes});
  if (!act_len || !out_len || !lanes || activation.size() != *act_len || !all_finite(activation)) return std::nullopt;
  if (!planes_hold(matrix, true)) return std::nullopt;
  std::vector<float> out, accumulators, planes;
  if (!try_zeroed_into(out, *out_len) || !try_zeroed_into(accumulators, *lanes) ||
      !try_zeroed_into(planes, host_kernel::kPlaneScratch)) {
    return std::nullopt;
  }
  host_kernel::WholeTileJob job;
  job.payload = matrix.payload.data();
  job.payload_len = matrix.payload.size();
  job.scales = matrix.scales.data();
  job.scales_len = matrix.scales.size();
  job.allocation_map = matrix.allocation_map.data();
  job.map_bytes = matrix.allocation_map.size();
  job.terminal_map_value = matrix.terminal_map_value;
  job.codec = matrix.codec;
  job.group = matrix.scale_group_size;
  job.rows = matrix.rows;
  job.cols = matrix.columns;
  job.tiles = matrix.rows * matrix.columns / kDravV2TileLength;
  job.input = activation.data();
  job.n = m;
  job.output = out.data();
  job.accumulators = accumulators.data();
  job.planes = planes.data();
  if (!host_kernel::active_whole_tile_rows()(job)) return std::nullopt;
  return out;
}

// One segment of a tile: coefficients [begin, begin + len) of the tile, on output row `row`,
// in scale group `group`, reading the activation from `x_offset` on (within its row).
struct Segment {
  std::uint32_t begin, len, group;
  std::uint64_t row, x_offset;
};

// The most segments a tile can hold: each has at least one coefficient.
constexpr std::size_t kMaxSegments = kDravV2TileLength;

// The segments of a tile of `len` coefficients whose first coefficient is column `phase` of
// its row, cut at row ends and scale-group ends, in coefficient order; rows are counted
// from the tile's first.
std::size_t tile_segments(std::uint64_t phase, std::uint64_t len, std::uint64_t cols, std::uint64_t g, Segment* out) {
  std::uint64_t row = 0, col = phase, group = 0, group_end = g;
  std::size_t n = 0;
  for (std::uint64_t b = 0; b < len;) {
    const std::uint64_t e = std::min({b + (cols - col), len, group_end});
    out[n++] = Segment{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b), static_cast<std::uint32_t>(group),
                       row, col};
    col += e - b;
    if (col == cols) {
      col = 0;
      ++row;
    }
    if (e == group_end) {
      ++group;
      group_end += g;
    }
    b = e;
  }
  return n;
}

// The trits of every D2 byte as four f32 values, code 3 (invalid) as 0.
struct D2Floats {
  float v[256][4];
};
constexpr D2Floats make_d2_floats() {
  D2Floats t{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned code = (b >> (2 * j)) & 3u;
      t.v[b][j] = code == 3 ? 0.0f : static_cast<float>(static_cast<int>(code) - 1);
    }
  }
  return t;
}
constexpr D2Floats kD2Floats = make_d2_floats();

typedef float F32x4 __attribute__((vector_size(16)));

inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A decoded plane's trits widened to f32 (exactly -1, 0 or +1), coefficient c at w[c].
struct FloatTrits {
  const float* w;
  F32x4 four(std::uint32_t c) const { return load4(w + c); }
  float one(std::uint32_t c) const { return w[c]; }
};

// A full-tile D2 plane read through the table of its bytes: coefficient c is lane c mod 4 of
// byte c / 4's entry, so four() takes c a multiple of 4. The plane's codes are checked apart.
struct D2Trits {
  const std::uint8_t* bytes;
  F32x4 four(std::uint32_t c) const { return load4(kD2Floats.v[bytes[c / 4]]); }
  float one(std::uint32_t c) const { return kD2Floats.v[bytes[c / 4]][c % 4]; }
};

// Four dots at once, lane j the dot of segment j (its activation from x[j], its trits from
// coefficient begin[j] of the plane): the terms of four coefficients of each segment are
// transposed so that one vector addition continues every lane by its next term. Each term
// is x × trit, one rounded product, and each lane adds its terms in ascending order from
// +0.0: exactly the scalar chain, whatever the lane width.
template <class W>
struct FourDots {
  W w;
  const float* x[4];
  std::uint32_t begin[4], len[4];
  F32x4 acc{};

  F32x4 terms(std::size_t j, std::uint32_t q) const { return load4(x[j] + q) * w.four(begin[j] + q); }
  // Terms q .. q + 3 of every lane.
  void step(std::uint32_t q) {
    const F32x4 a = terms(0, q), b = terms(1, q), c = terms(2, q), d = terms(3, q);
    const F32x4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5), ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const F32x4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5), cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    acc = acc + __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
    acc = acc + __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
    acc = acc + __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
    acc = acc + __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
  }
  // Each of the first `lanes` lanes' terms from `done` on, one at a time.
  void finish(std::size_t lanes, std::uint32_t done, float* dots) const {
    for (std::size_t j = 0; j < lanes; ++j) {
      float sum = acc[j];
      for (std::uint32_t q = done; q < len[j]; ++q) {
        const float term = x[j][q] * w.one(begin[j] + q);
        sum = sum + term;
      }
      dots[j] = sum;
    }
  }
};

// dots[j] = Σ over segment j's coefficients in ascending order of x × trit, from +0.0, for
// each of `n` segments of one plane: every dot is its own chain of additions in its own
// order, four chains to a vector and two vectors side by side.
template <class W>
void segment_dots(const float* x, W w, const Segment* segments, std::size_t n, float* dots) {
  for (std::size_t j0 = 0; j0 < n; j0 += 8) {
    const std::size_t batch = std::min<std::size_t>(8, n - j0);
    FourDots<W> lo{w}, hi{w};
    std::uint32_t common = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t j = 0; j < 8; ++j) {
      // Lanes past the batch repeat its first segment; their dots are never stored.
      const Segment& seg = segments[j0 + (j < batch ? j : 0)];
      FourDots<W>& f = j < 4 ? lo : hi;
      f.x[j % 4] = x + seg.x_offset;
      f.begin[j % 4] = seg.begin;
      f.len[j % 4] = seg.len;
      common = std::min(common, seg.len);
    }
    std::uint32_t q = 0;
    if (batch > 4) {
      for (; q + 4 <= common; q += 4) {
        lo.step(q);
        hi.step(q);
      }
      hi.finish(batch - 4, q, dots + j0 + 4);
    } else {
      for (; q + 4 <= common; q += 4) lo.step(q);
    }
    lo.finish(std::min<std::size_t>(batch, 4), q, dots + j0);
  }
}

// The product over any shape, tile by tile: each tile's planes are decoded once for every
// activation row, the dots of all its segments (cut at row and scale-group ends) are formed
// per plane, and each segment then adds, per plane in order, f32(scale) × dot to its own
// row's sum. Every sum thus receives the reference walk's additions in its order, each dot
// formed in its order; only the decoding is shared and independent dots interleaved.
// Nothing when a check the walk makes before or during it fails (the walk decodes every
// plane through the format's decoder and tests the final sums).
std::optional<std::vector<float>> tile_walk_product(std::span<const float> activation, std::uint64_t m,
                                                    const DravV2PackedMatrix& matrix) {
  if (m == 0) return std::nullopt;
  const std::uint64_t rows = matrix.rows, cols = matrix.columns, g = matrix.scale_group_size;
  const auto act_len = checked_mul(m, cols), out_len = checked_mul(m, rows);
  if (!act_len || !out_len || activation.size() != *act_len || !all_finite(activation)) return std::nullopt;
  if (!planes_hold(matrix, true)) return std::nullopt;
  std::vector<float> out;
  if (!try_zeroed_into(out, *out_len)) return std::nullopt;
  std::vector<Trit> decoded;
  Segment segments[kMaxSegments];
  float dots[kDravV2MaxTilePlanes][kMaxSegments];
  alignas(64) float widened[kDravV2MaxTilePlanes][kDravV2TileLength];
  const std::uint64_t c = rows * cols, tiles = ceil_div(c, kDravV2TileLength);
  const std::uint64_t full = DravV2PackedMatrix::payload_bytes(matrix.codec, kDravV2TileLength);
  const std::uint64_t per_tile = ceil_div(kDravV2TileLength, g);
  // Where each tile starts: its first row and the column it starts at (the phase). Tiles of
  // one phase and length are cut alike, so their segments are found once.
  const std::uint64_t rows_per_tile = kDravV2TileLength / cols, phase_step = kDravV2TileLength % cols;
  std::uint64_t first_row = 0, phase = 0, cut_phase = 0, cut_len = 0, rank = 0;
  std::size_t n = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const std::uint64_t count = raw_code(matrix, t) + 1, len = tile_len(c, t);
    const std::uint64_t bytes = DravV2PackedMatrix::payload_bytes(matrix.codec, len), groups = ceil_div(len, g);
    float scales[kDravV2MaxTilePlanes][kDravV2TileLength / 64];
    // A full D2 tile whose segments all start at a multiple of four is read through the
    // byte table; any other tile is decoded by the format's decoder and widened.
    const bool by_table = matrix.codec == DravV2Codec::D2 && len == kDravV2TileLength && cols % 4 == 0 && phase % 4 == 0;
    const std::uint8_t* planes[kDravV2MaxTilePlanes];
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::span<const std::uint8_t> plane = matrix.payload.subspan(rank * full + k * bytes, bytes);
      planes[k] = plane.data();
      if (by_table) {
        if (!d2_codes_valid(plane.data(), 1)) return std::nullopt;
      } else {
        if (!decode_plane(matrix.codec, plane, len, decoded)) return std::nullopt;
        for (std::uint64_t q = 0; q < len; ++q) widened[k][q] = static_cast<float>(decoded[q]);
      }
      const std::uint16_t* plane_scales = matrix.scales.data() + rank * per_tile + k * groups;
      for (std::uint64_t u = 0; u < groups; ++u) scales[k][u] = f16_bits_to_f32(plane_scales[u]);
    }
    if (t == 0 || phase != cut_phase || len != cut_len) {
      n = tile_segments(phase, len, cols, g, segments);
      cut_phase = phase;
      cut_len = len;
    }
    for (std::uint64_t i = 0; i < m; ++i) {
      const float* x = activation.data() + i * cols;
      float* sums = out.data() + i * rows + first_row;
      for (std::uint64_t k = 0; k < count; ++k) {
        if (by_table) {
          segment_dots(x, D2Trits{planes[k]}, segments, n, dots[k]);
        } else {
          segment_dots(x, FloatTrits{widened[k]}, segments, n, dots[k]);
        }
      }
      for (std::size_t j = 0; j < n; ++j) {
        const Segment& seg = segments[j];
        for (std::uint64_t k = 0; k < count; ++k) {
          const float scaled = scales[k][seg.group] * dots[k][j];
          sums[seg.row] = sums[seg.row] + scaled;
        }
      }
    }
    rank += count;
    first_row += rows_per_tile;
    phase += phase_step;
    if (phase >= cols) {
      phase -= cols;
      ++first_row;
    }
  }
  if (!all_finite(out)) return std::nullopt;
  return out;
}

// The product's steps after the validation: the activation's length and values, the output
// size, then the reference walk.
Result<std::vector<float>, OnnxTernaryError> checked_reference_product(std::span<const float> activation,
                                                                       std::uint64_t m, const DravV2PackedMatrix& matrix) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t act_len,
                      Error::or_overflow(checked_mul(m, matrix.columns), kActivationElements));
  if (activation.size() != act_len) {
    return unexpected(OnnxTernaryError::activation_length(activation.size(), act_len));
  }
  for (std::size_t i = 0; i < activation.size(); ++i) {
    if (!finite(activation[i])) return unexpected(OnnxTernaryError::drav_activation(i));
  }
  QV_TRY(Error::or_overflow(checked_mul(m, matrix.rows), kOutputElements));
  if (m == 0) return std::vector<float>{};
  return drav_v2_mpgemm_reference(activation, m, matrix);
}

}  // namespace

DravV2PackedMatrix drav_v2_packed_matrix_of(const HostDravV2Linear& linear) {
  return DravV2PackedMatrix{linear.payload(), linear.scales(), linear.allocation_map(), linear.rank_prefixes(),
                            linear.rows(),    linear.cols(),   linear.codec(),          linear.scale_group_size(),
                            linear.terminal_map_value()};
}

std::uint64_t DravV2PackedMatrix::payload_bytes(DravV2Codec codec, std::uint64_t n) {
  switch (codec) {
    case DravV2Codec::D2: return ceil_div(n, std::uint64_t{4});
    case DravV2Codec::B3: return ceil_div(n, std::uint64_t{5});
    case DravV2Codec::S34: {
      // 5 bits per group of four; computed wide so that no n overflows.
      const unsigned __int128 bits = static_cast<unsigned __int128>(ceil_div(n, std::uint64_t{4})) * 5;
      return static_cast<std::uint64_t>((bits + 7) / 8);
    }
  }
  return 0;
}

Result<std::uint64_t, OnnxTernaryError> DravV2PackedMatrix::tile_plane_count(std::uint64_t tile) const {
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(*this));
  if (tile >= ceil_div(c, kDravV2TileLength)) return unexpected(operand(std::string(kTileIndex)));
  return count_of(*this, tile);
}

Result<void, OnnxTernaryError> DravV2PackedMatrix::validate_structure() const { return check_structure(*this, true); }

Result<DravV2PackedMatrix::Plane, OnnxTernaryError> DravV2PackedMatrix::plane(std::uint64_t tile, std::uint64_t index,
                                                                              std::uint64_t len) const {
  TileCursor cursor(*this);
  QV_TRY(cursor.seek(tile));
  return cursor.plane(index, len);
}

Result<void, OnnxTernaryError> DravV2PackedMatrix::validate() const {
  QV_TRY(validate_structure());
  return validate_planes(*this);
}

Result<void, OnnxTernaryError> DravV2PackedMatrix::validate_in_order() const {
  QV_TRY(check_structure(*this, false));
  return walk_planes_in_order(*this);
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_reference(std::span<const float> activation,
                                                                      std::uint64_t m, const DravV2PackedMatrix& matrix) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(matrix));
  const std::uint64_t cols = matrix.columns, rows = matrix.rows, g = matrix.scale_group_size;
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, Error::or_overflow(checked_mul(m, rows), kOutputElements));
  std::vector<float> out;
  if (!try_zeroed_into(out, out_len)) return unexpected(OnnxTernaryError::overflow(kOutputElements));
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* x = activation.data() + i * cols;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t row_start = r * cols, row_end = row_start + cols;
      float sum = 0.0f;
      for (std::uint64_t p = row_start; p < row_end;) {
        const std::uint64_t t = p / kDravV2TileLength, tile_start = t * kDravV2TileLength, len = tile_len(c, t);
        const std::uint64_t group = (p - tile_start) / g;
        const std::uint64_t end = std::min({row_end, tile_start + len, tile_start + (group + 1) * g});
        QV_ASSIGN_OR_RETURN(const std::uint64_t count, matrix.tile_plane_count(t));
        for (std::uint64_t k = 0; k < count; ++k) {
          QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix::Plane plane, matrix.plane(t, k, len));
          QV_TRY(decode_plane(matrix.codec, plane.payload, len, scratch));
          float dot = 0.0f;
          for (std::uint64_t q = p; q < end; ++q) {
            const float term = x[q - row_start] * static_cast<float>(scratch[q - tile_start]);
            dot = dot + term;
          }
          const float scaled = f16_bits_to_f32(plane.scales[group]) * dot;
          sum = sum + scaled;
          if (!finite(sum)) return unexpected(operand(std::string(kNonFinite)));
        }
        p = end;
      }
      out[i * rows + r] = sum;
    }
  }
  return out;
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_kernel(std::span<const float> activation, std::uint64_t m,
                                                                   const DravV2PackedMatrix& matrix) {
  QV_TRY(matrix.validate_structure());
  if (auto out = matrix.columns % kDravV2TileLength == 0 ? whole_tile_product(activation, m, matrix)
                                                          : tile_walk_product(activation, m, matrix)) {
    return std::move(*out);
  }
  // Everything the fast product did not finish takes the checks in their order, so a fault
  // is reported as that order finds it: the planes, then the activation, then the sums.
  QV_TRY(validate_planes(matrix));
  return checked_reference_product(activation, m, matrix);
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_mpgemm_in_order(std::span<const float> activation,
                                                                     std::uint64_t m, const DravV2PackedMatrix& matrix) {
  QV_TRY(matrix.validate_in_order());
  return checked_reference_product(activation, m, matrix);
}

Result<std::vector<float>, OnnxTernaryError> drav_v2_embedding_kernel(std::span<const std::int64_t> tokens,
                                                                      std::span<const std::uint64_t> token_dims,
                                                                      const DravV2PackedMatrix& matrix) {
  const auto count = checked_product(token_dims);
  if (!count) return unexpected(OnnxTernaryError::overflow(kTokenElements));
  if (tokens.size() != *count) return unexpected(OnnxTernaryError::token_shape(*count, tokens.size()));
  const std::uint64_t cols = matrix.columns, rows = matrix.rows;
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, Error::or_overflow(checked_mul(*count, cols), kEmbeddingElements));
  std::vector<float> out;
  if (!try_zeroed_into(out, out_len)) return unexpected(OnnxTernaryError::overflow(kEmbeddingElements));
  QV_ASSIGN_OR_RETURN(const std::uint64_t c, coefficient_count(matrix));
  QV_ASSIGN_OR_RETURN(std::vector<Trit> scratch, decode_scratch());
  const std::uint64_t g = matrix.scale_group_size;
  for (std::uint64_t q = 0; q < tokens.size(); ++q) {
    const std::int64_t v = tokens[q];
    if (v < 0 || static_cast<std::uint64_t>(v) >= rows) return unexpected(OnnxTernaryError::token_out_of_range(v, q, rows));
    QV_ASSIGN_OR_RETURN(const std::uint64_t row_start,
                        Error::or_overflow(checked_mul(static_cast<std::uint64_t>(v), cols), kEmbeddingRow));
    const std::uint64_t row_end = row_start + cols;
    float* o = out.data() + q * cols;
    // The row's tiles in order, each plane found from a running rank: plane() would walk
    // back to the last rank prefix for every one of them.
    TileCursor cursor(matrix);
    QV_TRY(cursor.seek(row_start / kDravV2TileLength));
    for (std::uint64_t p = row_start; p < row_end;) {
      const std::uint64_t t = p / kDravV2TileLength, tile_start = t * kDravV2TileLength, len = tile_len(c, t);
      const std::uint64_t end = std::min(row_end, tile_start + len);
      QV_ASSIGN_OR_RETURN(const std::uint64_t planes, matrix.tile_plane_count(t));
      for (std::uint64_t k = 0; k < planes; ++k) {
        QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix::Plane plane, cursor.plane(k, len));
        QV_TRY(decode_plane(matrix.codec, plane.payload, len, scratch));
        // Group by group, so each coefficient adds its group's scale × trit in place.
        for (std::uint64_t x = p; x < end;) {
          const std::uint64_t at = x - tile_start, group_end = std::min(end, tile_start + (at / g + 1) * g);
          add_scaled_trits(scratch.data() + at, f16_bits_to_f32(plane.scales[at / g]), o + (x - row_start),
                           group_end - x);
          x = group_end;
        }
      }
      QV_TRY(cursor.advance(planes));
      p = end;
    }
  }
  return out;
}

}  // namespace quarvel
