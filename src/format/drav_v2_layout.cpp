/*
 * Computes what planes and tensors cost in a package, addresses the bits of the presence map, and
 * encodes and decodes the header and layout records. Sizes build up from one plane:
 * drav_v2_plane_physical gives its cost, add_drav_v2_planes multiplies that into a running sum,
 * and the tensor functions do so once for full tiles and once for the ragged one. On the reading
 * side, DravV2Cursor carries the position and read_layout pulls a record through it. Writing goes
 * through encode_layout, which yields bytes only for combinations that read_layout accepts under
 * the same version.
 */
#include "format/drav_v2_layout.hpp"

#include <algorithm>

#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// False when either the product or the sum overflows; a failed product leaves the sum untouched.
bool add_to(std::uint64_t& sum, std::uint64_t each, std::uint64_t times) {
  const auto product = checked_mul(each, times);
  return product && checked_add_into(sum, *product);
}

bool valid_group(std::size_t g) { return g == 64 || g == 128; }

void put_u64(std::uint8_t* at, std::uint64_t v) { store_le(at, v); }

}  // namespace

std::string drav_v2_transform_debug(const DravV2Transform& t) {
  // Seed and domain are left out for None, even if set. The doubled braces below are format
  // escapes that print as single ones.
  if (t.kind == DravV2Transform::Kind::None) return "None";
  return format_message("SignedRht {{ seed: {}, domain: {} }}", t.seed, t.domain);
}

// A length of 0 costs nothing in any field, which lets callers pass the tail of a tensor that has
// no ragged tile.
DravV2PlanePhysical drav_v2_plane_physical(DravV2Codec codec, std::size_t length, std::size_t scale_group) {
  DravV2PlanePhysical p;
  p.scale_bytes = 2 * ceil_div(length, scale_group);
  switch (codec) {
    case DravV2Codec::D2:
      p.payload_bytes = ceil_div(length, 4);
      // The outer modulo turns a full group's 4 into 0: length 10 leaves 2 padding slots, length 8
      // none.
      p.padding_trits = (4 - length % 4) % 4;
      break;
    case DravV2Codec::B3:
      // Five trits share a byte, so a 256-trit tile takes 52 bytes and pads 4 trits.
      p.payload_bytes = ceil_div(length, 5);
      p.padding_trits = (5 - length % 5) % 5;
      break;
    case DravV2Codec::S34: {
      // Four trits take 5 bits, and the groups are packed without byte alignment. Length 10 makes
      // 3 groups: 15 bits in 2 bytes, with 2 padding trits and 1 unused bit at the end.
      const std::uint64_t groups = ceil_div(length, 4);
      p.payload_bytes = ceil_div(5 * groups, 8);
      p.padding_trits = 4 * groups - length;
      p.terminal_padding_bits = (8 - (5 * groups) % 8) % 8;
      break;
    }
  }
  return p;
}

// The additions stop at the first overflow, so after false the sum may hold some fields with this
// plane added and others without; discard it.
bool add_drav_v2_planes(DravV2TensorPhysical& sum, const DravV2PlanePhysical& plane, std::uint64_t planes) {
  return add_to(sum.payload_bytes, plane.payload_bytes, planes) && add_to(sum.scale_bytes, plane.scale_bytes, planes) &&
         add_to(sum.padding_trits, plane.padding_trits, planes) &&
         add_to(sum.terminal_padding_bits, plane.terminal_padding_bits, planes);
}

// The plane totals are taken as given and not compared with the tile count, so the caller must
// have checked them.
Result<DravV2TensorPhysical, DravV2PackageError> tensor_physical_of_totals(DravV2Codec codec, std::size_t coefficients,
                                                                           std::size_t scale_group,
                                                                           std::uint64_t full_planes,
                                                                           std::uint64_t tail_planes) {
  if (!valid_group(scale_group)) return unexpected(DravV2PackageError::scale_group_size(scale_group));
  const std::size_t tail = coefficients % kDravV2TileCoefficients;
  DravV2TensorPhysical sum;
  if (!add_drav_v2_planes(sum, drav_v2_plane_physical(codec, kDravV2TileCoefficients, scale_group), full_planes) ||
      !add_drav_v2_planes(sum, drav_v2_plane_physical(codec, tail, scale_group), tail_planes)) {
    return unexpected(DravV2PackageError::length_overflow());
  }
  return sum;
}

// For example, 600 coefficients are 2 full tiles and a tail of 88, each with one plane; under D2
// the payload is 2 · 64 + 22 = 150 bytes.
Result<DravV2TensorPhysical, DravV2PackageError> minimum_tensor_physical(DravV2Codec codec, std::size_t coefficients,
                                                                         std::size_t scale_group) {
  return tensor_physical_of_totals(codec, coefficients, scale_group, coefficients / kDravV2TileCoefficients,
                                   coefficients % kDravV2TileCoefficients != 0 ? 1 : 0);
}

// Bits are only ever set, so map and tail must start zeroed. With 5 full tiles the map is 1 byte
// and stored_bits is 8: tile 4's bits 8 and 9 land in tail bits 0 and 1. Bits 8 or more past
// stored_bits are dropped.
void set_global_map_bit(std::span<std::uint8_t> map, std::uint8_t& tail, std::size_t stored_bits, std::size_t bit) {
  if (bit < stored_bits) {
    if (bit / 8 >= map.size()) return;  // stored_bits larger than the map: nothing to set
    map[bit / 8] = static_cast<std::uint8_t>(map[bit / 8] | (1u << (bit % 8)));
  } else if (bit - stored_bits < 8) {
    tail = static_cast<std::uint8_t>(tail | (1u << (bit - stored_bits)));
  }
}

// A bit outside both map and tail reads as 0, mirroring what the setter drops.
bool global_map_bit(std::span<const std::uint8_t> map, std::uint8_t tail, std::size_t stored_bits, std::size_t bit) {
  if (bit < stored_bits) return bit / 8 < map.size() && ((map[bit / 8] >> (bit % 8)) & 1u) != 0;
  return bit - stored_bits < 8 && ((tail >> (bit - stored_bits)) & 1u) != 0;
}

Result<std::uint8_t, DravV2PackageError> drav_v2_plane_count_from_bits(bool plane_two, bool plane_three,
                                                                       std::uint64_t tile) {
  // The first plane is implied and has no bit, so the bits give 1, 2 or 3 planes.
  if (plane_three && !plane_two) return unexpected(DravV2PackageError::plane_three_without_two(tile));
  return static_cast<std::uint8_t>(1 + (plane_two ? 1 : 0) + (plane_three ? 1 : 0));
}

// The count word must arrive already packed with its map tail; it is stored as is.
std::array<std::uint8_t, kDravV2HeaderBytes> encode_drav_v2_header(std::uint16_t version, DravV2Codec codec,
                                                                   std::uint32_t count_word, std::uint64_t total_bytes) {
  std::array<std::uint8_t, kDravV2HeaderBytes> out{};
  std::copy(kDravV2Magic.begin(), kDravV2Magic.end(), out.begin());
  out[kDravV2HeaderVersionOffset] = static_cast<std::uint8_t>(version);
  out[kDravV2HeaderVersionOffset + 1] = static_cast<std::uint8_t>(version >> 8);
  out[kDravV2HeaderCodecOffset] = codec.tag();
  out[kDravV2HeaderReservedOffset] = 0;
  store_le(out.data() + kDravV2HeaderCountWordOffset, count_word);
  put_u64(out.data() + kDravV2HeaderTotalOffset, total_bytes);
  return out;
}

Result<std::span<const std::uint8_t>, DravV2PackageError> DravV2Cursor::take(std::size_t count) {
  // Comparing with remaining() avoids the overflow that pos_ + count could have. A failed take
  // leaves the position unchanged, and a successful one returns a view into the caller's bytes,
  // not a copy.
  if (count > remaining()) return unexpected(DravV2PackageError::truncated(count, remaining()));
  const auto out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

Result<std::uint8_t, DravV2PackageError> DravV2Cursor::u8() {
  QV_ASSIGN_OR_RETURN(auto b, take(1));
  return b[0];
}

Result<std::uint16_t, DravV2PackageError> DravV2Cursor::u16() {
  QV_ASSIGN_OR_RETURN(auto b, take(2));
  return load_le<std::uint16_t>(b.data());
}

Result<std::uint32_t, DravV2PackageError> DravV2Cursor::u32() {
  QV_ASSIGN_OR_RETURN(auto b, take(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t, DravV2PackageError> DravV2Cursor::u64() {
  QV_ASSIGN_OR_RETURN(auto b, take(8));
  return load_le<std::uint64_t>(b.data());
}

// Taking all 24 bytes before judging any makes a short record report truncation rather than a
// content error, and leaves the cursor past the record even when its content is refused.
Result<DravV2Layout, DravV2PackageError> read_layout(DravV2Cursor& cursor, std::uint16_t version) {
  QV_ASSIGN_OR_RETURN(const std::uint8_t tag, cursor.u8());
  QV_ASSIGN_OR_RETURN(const std::uint8_t geometry, cursor.u8());
  QV_ASSIGN_OR_RETURN(const auto zeros, cursor.take(6));
  QV_ASSIGN_OR_RETURN(const std::uint64_t seed, cursor.u64());
  QV_ASSIGN_OR_RETURN(const std::uint64_t domain, cursor.u64());
  if (std::any_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b != 0; })) {
    return unexpected(DravV2PackageError::noncanonical_transform());
  }
  DravV2Layout layout;
  // Version 1 treats any other geometry code as noncanonical; every other version value takes the
  // later branches, so the caller must have vetted the version. Code 0 keeps the default group of
  // 128.
  if (version == kDravV2Version1) {
    if (geometry != kDravV2Geometry128) return unexpected(DravV2PackageError::noncanonical_transform());
  } else if (geometry == kDravV2Geometry64) {
    layout.scale_group = 64;
  } else if (geometry != kDravV2Geometry128) {
    return unexpected(DravV2PackageError::unsupported_scale_geometry_tag(geometry));
  }
  if (tag == kDravV2TransformNone) {
    // None has a single valid encoding, so stray seed or domain values are refused rather than
    // ignored.
    if (seed != 0 || domain != 0) return unexpected(DravV2PackageError::noncanonical_transform());
  } else if (tag == kDravV2TransformSignedRht) {
    layout.transform = DravV2Transform::signed_rht(seed, domain);
  } else {
    return unexpected(DravV2PackageError::unsupported_transform_tag(tag));
  }
  return layout;
}

std::optional<std::array<std::uint8_t, kDravV2LayoutRecordBytes>> encode_layout(std::uint16_t version,
                                                                                const DravV2Transform& transform,
                                                                                std::size_t scale_group) {
  if ((version != kDravV2Version1 && version != kDravV2Version2) || !valid_group(scale_group) ||
      (version == kDravV2Version1 && scale_group == 64)) {
    return std::nullopt;
  }
  // Zero initialisation supplies the six zero bytes at offsets 2 to 7 that read_layout insists on.
  std::array<std::uint8_t, kDravV2LayoutRecordBytes> out{};
  const bool rht = transform.kind == DravV2Transform::Kind::SignedRht;
  out[0] = rht ? kDravV2TransformSignedRht : kDravV2TransformNone;
  out[1] = scale_group == 64 ? kDravV2Geometry64 : kDravV2Geometry128;
  // A None transform is written with zeros whatever its fields hold, since read_layout would
  // refuse anything else.
  put_u64(out.data() + 8, rht ? transform.seed : 0);
  put_u64(out.data() + 16, rht ? transform.domain : 0);
  return out;
}

Result<void, IoError> write_layout(FileWriter& file, std::uint16_t version, const DravV2Transform& transform,
                                   std::size_t scale_group) {
  const auto bytes = encode_layout(version, transform, scale_group);
  if (!bytes) {
    return unexpected(IoError::of_kind(IoErrorKind::InvalidInput, "layout record outside the package format"));
  }
  return file.write_all(*bytes);
}

}  // namespace quarvel
