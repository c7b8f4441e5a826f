// The byte layout of a package file: header, 64-byte tensor records with their 24-byte
// layout records, the presence map of optional planes and the alignment. Every length in
// a package follows from its geometry and plane counts; the functions here compute them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/file_writer.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Header: magic, u16 version, u8 codec tag, u8 reserved, u32 count word, u64 total bytes.
inline constexpr std::array<std::uint8_t, 8> kDravV2Magic{'Q', 'D', 'R', 'V', '2', 'P', 'K', 'G'};
inline constexpr std::size_t kDravV2HeaderBytes = 24;
inline constexpr std::size_t kDravV2HeaderVersionOffset = 8;
inline constexpr std::size_t kDravV2HeaderCodecOffset = 10;
inline constexpr std::size_t kDravV2HeaderReservedOffset = 11;
inline constexpr std::size_t kDravV2HeaderCountWordOffset = 12;
inline constexpr std::size_t kDravV2HeaderTotalOffset = 16;
inline constexpr std::uint16_t kDravV2Version1 = 1;  // every tensor uses scale groups of 128
inline constexpr std::uint16_t kDravV2Version2 = 2;  // some tensor uses scale groups of 64

// Count word: bits 0-25 the tensor count, bits 26-31 the presence-map bits past the map's
// whole bytes (the last (2F) mod 8 of them).
inline constexpr unsigned kDravV2TensorCountBits = 26;
inline constexpr std::uint32_t kDravV2TensorCountMask = (std::uint32_t{1} << kDravV2TensorCountBits) - 1;
inline constexpr unsigned kDravV2MapTailShift = 26;
inline constexpr std::uint8_t kDravV2MapTailMask = 0x3f;

// Tensor record: u32 name length, u32 rank, u64 coefficients, u64 tile word, u64 payload
// bytes, u64 scale bytes, then the layout record; name and dimensions follow it.
inline constexpr std::size_t kDravV2TensorRecordBytes = 64;
inline constexpr std::size_t kDravV2RecordFixedBytes = 40;  // the record without its layout record
inline constexpr std::size_t kDravV2LayoutRecordBytes = 24;

// Tile word: bits 0-61 the tile count, bits 62-63 the presence value of a ragged last tile.
inline constexpr unsigned kDravV2TileCountBits = 62;
inline constexpr std::uint64_t kDravV2TileCountMask = (std::uint64_t{1} << kDravV2TileCountBits) - 1;
inline constexpr unsigned kDravV2RaggedPresenceShift = 62;

// Layout record: u8 transform tag, u8 scale-geometry code, six zero bytes, u64 seed, u64 domain.
inline constexpr std::uint8_t kDravV2TransformNone = 0;
inline constexpr std::uint8_t kDravV2TransformSignedRht = 1;
inline constexpr std::uint8_t kDravV2Geometry128 = 0;
inline constexpr std::uint8_t kDravV2Geometry64 = 1;

// The presence map holds two bits per full tile; the file ends on a multiple of 8.
inline constexpr std::size_t kDravV2MapBitsPerTile = 2;
inline constexpr std::size_t kDravV2Alignment = 8;

// What a reader accepts (writers are bounded by the fields themselves).
inline constexpr std::uint64_t kDravV2ReaderMaxTensors = 1'000'000;
inline constexpr std::uint64_t kDravV2ReaderMaxRank = 4096;
inline constexpr std::uint64_t kDravV2ReaderMaxNameBytes = 100'000'000;
inline constexpr std::uint64_t kDravV2ReaderMaxDimensions = 16'000'000;
inline constexpr std::uint64_t kDravV2ReaderMaxMapBytes = 268'435'456;
// The total tile count of a package stays below this.
inline constexpr std::uint64_t kDravV2TileLimit = std::uint64_t{1} << 56;
// Writers refuse tensor counts from this on: they do not fit the count word.
inline constexpr std::uint64_t kDravV2TensorCountLimit = std::uint64_t{1} << kDravV2TensorCountBits;

// The per-tensor transform a package records; the package never applies it.
struct DravV2Transform {
  enum class Kind : std::uint8_t { None, SignedRht };
  Kind kind = Kind::None;
  std::uint64_t seed = 0;
  std::uint64_t domain = 0;

  static constexpr DravV2Transform none() { return {}; }
  static constexpr DravV2Transform signed_rht(std::uint64_t seed, std::uint64_t domain) {
    return {Kind::SignedRht, seed, domain};
  }
  friend bool operator==(const DravV2Transform&, const DravV2Transform&) = default;
};

// "None" or "SignedRht { seed: 1, domain: 2 }".
std::string drav_v2_transform_debug(const DravV2Transform& transform);

struct DravV2TensorPhysical {
  std::uint64_t payload_bytes = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t padding_trits = 0;          // codec padding slots over all planes
  std::uint64_t terminal_padding_bits = 0;  // S34 only; at most 7 for minimum_tensor_physical
  friend bool operator==(const DravV2TensorPhysical&, const DravV2TensorPhysical&) = default;
};

// What one plane of a tile of `length` coefficients costs; the building block of the
// physical-size functions.
struct DravV2PlanePhysical {
  std::uint64_t payload_bytes = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t padding_trits = 0;
  std::uint64_t terminal_padding_bits = 0;
};
DravV2PlanePhysical drav_v2_plane_physical(DravV2Codec codec, std::size_t length, std::size_t scale_group);

// Adds `planes` × `plane` to `sum`; false on overflow.
bool add_drav_v2_planes(DravV2TensorPhysical& sum, const DravV2PlanePhysical& plane, std::uint64_t planes);

// Sizes of a tensor of C coefficients from one plane count per tile, in tile order.
template <std::ranges::sized_range PlaneCounts>
Result<DravV2TensorPhysical, DravV2PackageError> expected_tensor_physical(DravV2Codec codec, std::size_t coefficients,
                                                                          PlaneCounts&& plane_counts,
                                                                          std::size_t scale_group) {
  if (scale_group != 64 && scale_group != 128) return unexpected(DravV2PackageError::scale_group_size(scale_group));
  const std::uint64_t full = coefficients / kDravV2TileCoefficients;
  const std::size_t tail = coefficients % kDravV2TileCoefficients;
  const std::uint64_t tiles = full + (tail != 0 ? 1 : 0);
  const auto given = static_cast<std::uint64_t>(std::ranges::size(plane_counts));
  if (given != tiles) return unexpected(DravV2PackageError::tile_count(tiles, given));
  const DravV2PlanePhysical full_plane = drav_v2_plane_physical(codec, kDravV2TileCoefficients, scale_group);
  const DravV2PlanePhysical tail_plane = drav_v2_plane_physical(codec, tail, scale_group);
  DravV2TensorPhysical sum;
  std::uint64_t t = 0;
  for (auto&& count : plane_counts) {
    const auto planes = static_cast<std::uint64_t>(count);
    if (planes < 1 || planes > kDravV2MaxTilePlanes) return unexpected(DravV2PackageError::tile_plane_count(planes));
    if (!add_drav_v2_planes(sum, t < full ? full_plane : tail_plane, planes)) {
      return unexpected(DravV2PackageError::length_overflow());
    }
    ++t;
  }
  return sum;
}

// Sizes of a tensor of C coefficients from its plane totals: `full_planes` over its full
// tiles and `tail_planes` in its ragged tile. Every full tile's plane costs the same, as does
// the ragged tile's, so this is expected_tensor_physical's sum taken in two terms (the same
// value, so the same overflow).
Result<DravV2TensorPhysical, DravV2PackageError> tensor_physical_of_totals(DravV2Codec codec, std::size_t coefficients,
                                                                           std::size_t scale_group,
                                                                           std::uint64_t full_planes,
                                                                           std::uint64_t tail_planes);

// Sizes of a tensor of C coefficients whose every tile has one plane.
Result<DravV2TensorPhysical, DravV2PackageError> minimum_tensor_physical(DravV2Codec codec, std::size_t coefficients,
                                                                         std::size_t scale_group);

// Sets presence-map bit `bit`. `stored_bits` is 8 × map.size(); bits from there on live in
// the low bits of `tail`, the count word's bits 26-31.
void set_global_map_bit(std::span<std::uint8_t> map, std::uint8_t& tail, std::size_t stored_bits, std::size_t bit);
// Reads presence-map bit `bit` under the same numbering.
bool global_map_bit(std::span<const std::uint8_t> map, std::uint8_t tail, std::size_t stored_bits, std::size_t bit);

// Presence-map geometry of F full tiles: floor(2F / 8) whole map bytes, and the (2F) mod 8
// bits that live in the count word's tail instead.
constexpr std::uint64_t drav_v2_map_bytes(std::uint64_t full_tiles) { return full_tiles / 4; }
constexpr unsigned drav_v2_map_tail_bits(std::uint64_t full_tiles) { return static_cast<unsigned>(2 * (full_tiles % 4)); }

// The plane count of a tile from its two presence bits (bit 2i, bit 2i + 1); the high bit
// without the low one is invalid and names the tile.
Result<std::uint8_t, DravV2PackageError> drav_v2_plane_count_from_bits(bool plane_two, bool plane_three,
                                                                       std::uint64_t tile);

// Count word: N in bits 0-25, the map tail in bits 26-31.
constexpr std::uint32_t drav_v2_count_word(std::uint32_t tensors, std::uint8_t tail) {
  return tensors | (static_cast<std::uint32_t>(tail & kDravV2MapTailMask) << kDravV2MapTailShift);
}
// Tile word: the tile count, with the presence value of a ragged last tile in bits 62-63
// (`ragged_planes` is 0 for a tensor without one).
constexpr std::uint64_t drav_v2_tile_word(std::uint64_t tiles, std::size_t ragged_planes) {
  return ragged_planes == 0 ? tiles
                            : tiles | std::uint64_t{plane_count_map_value(ragged_planes)} << kDravV2RaggedPresenceShift;
}
// Zero bytes that bring an unpadded file length to the next multiple of 8.
constexpr std::uint64_t drav_v2_alignment_bytes(std::uint64_t unpadded) { return (0 - unpadded) % kDravV2Alignment; }

// The 24 header bytes.
std::array<std::uint8_t, kDravV2HeaderBytes> encode_drav_v2_header(std::uint16_t version, DravV2Codec codec,
                                                                   std::uint32_t count_word, std::uint64_t total_bytes);

// A bounded little-endian reader over package bytes; running short is the Truncated error.
class DravV2Cursor {
 public:
  explicit DravV2Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  Result<std::span<const std::uint8_t>, DravV2PackageError> take(std::size_t count);
  Result<std::uint8_t, DravV2PackageError> u8();
  Result<std::uint16_t, DravV2PackageError> u16();
  Result<std::uint32_t, DravV2PackageError> u32();
  Result<std::uint64_t, DravV2PackageError> u64();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct DravV2Layout {
  DravV2Transform transform;
  std::size_t scale_group = 128;
  friend bool operator==(const DravV2Layout&, const DravV2Layout&) = default;
};

// Reads a 24-byte layout record: all fields first, then the zero bytes, the geometry code
// under `version`, and the transform tag with its seed and domain.
Result<DravV2Layout, DravV2PackageError> read_layout(DravV2Cursor& cursor, std::uint16_t version);

// Writes a 24-byte layout record at the file's position. The combination must come from
// a validated plan; any other is refused as an InvalidInput failure before a byte is written.
Result<void, IoError> write_layout(FileWriter& file, std::uint16_t version, const DravV2Transform& transform,
                                   std::size_t scale_group);

// The layout record's bytes, as write_layout writes them; none for a combination outside
// the format (version not 1 or 2, group not 64 or 128, group 64 in version 1).
std::optional<std::array<std::uint8_t, kDravV2LayoutRecordBytes>> encode_layout(std::uint16_t version,
                                                                 const DravV2Transform& transform,
                                                                 std::size_t scale_group);

}  // namespace quarvel
