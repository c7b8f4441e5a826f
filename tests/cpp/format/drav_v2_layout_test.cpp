/*
 * Checks the fixed binary layout around the packed planes: header and count words, byte totals per
 * tensor, the map that records how many planes each tile has, and the 24-byte layout records.
 * Tiles hold 256 trits, the last one may be ragged, and each has one to three planes. Expected
 * bytes are written out by hand, so a change to the stored form shows up even when writer and
 * reader change together. The record tests use a cursor for reading and a temporary file for
 * writing, and the version passed to each call decides which scale groups are allowed.
 */
#include "format/drav_v2_layout.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Bytes = std::vector<std::uint8_t>;
using Counts = std::vector<std::uint8_t>;

TEST(DravV2Transform, DebugForms) {
  EXPECT_EQ(drav_v2_transform_debug(DravV2Transform::none()), "None");
  EXPECT_EQ(drav_v2_transform_debug(DravV2Transform::signed_rht(7, 18446744073709551615u)),
            "SignedRht { seed: 7, domain: 18446744073709551615 }");
}

TEST(LayoutConstants, HeaderRecordAndWordFields) {
  EXPECT_EQ(std::string(kDravV2Magic.begin(), kDravV2Magic.end()), "QDRV2PKG");
  EXPECT_EQ(kDravV2HeaderBytes, 24u);
  EXPECT_EQ(kDravV2TensorRecordBytes, kDravV2RecordFixedBytes + kDravV2LayoutRecordBytes);
  // The count word of one tensor whose single full tile has three planes.
  const std::uint32_t count_word = 1u | (std::uint32_t{0b11} << kDravV2MapTailShift);
  // The tensor count takes the low 26 bits and the map tail the six above it. Six are enough
  // because four tiles fill a map byte, so at most three tiles of two bits each are left over.
  EXPECT_EQ(count_word, 1u + (3u << 26));
  EXPECT_EQ(count_word & kDravV2TensorCountMask, 1u);
  // A tensor [300]: two tiles, the ragged one with two planes.
  const std::uint64_t tile_word = 2 | std::uint64_t{plane_count_map_value(2)} << kDravV2RaggedPresenceShift;
  // Two planes have map value 1, stored in the top two bits; the low 62 bits hold the tile count.
  EXPECT_EQ(tile_word, 2 + (std::uint64_t{1} << 62));
  EXPECT_EQ(tile_word & kDravV2TileCountMask, 2u);
}

TEST(LayoutConstants, WordsAndMapGeometry) {
  EXPECT_EQ(drav_v2_count_word(1, 0b11), 1u + (3u << 26));
  // With the count field full and a tail of 0xff, the result fills the word exactly: the two
  // highest tail bits are shifted out of the 32 bits.
  EXPECT_EQ(drav_v2_count_word(kDravV2TensorCountMask, 0xff), 0xffffffffu);
  EXPECT_EQ(drav_v2_tile_word(2, 2), 2 + (std::uint64_t{1} << 62));
  EXPECT_EQ(drav_v2_tile_word(2, 3), 2 + (std::uint64_t{3} << 62));
  // No ragged tile and a ragged tile with one plane give the same word, since the first plane is
  // implied and leaves no bit set.
  EXPECT_EQ(drav_v2_tile_word(1, 0), 1u);
  EXPECT_EQ(drav_v2_tile_word(1, 1), 1u);
  // Five full tiles: one map byte for tiles 0-3, tile 4 in two tail bits.
  EXPECT_EQ(drav_v2_map_bytes(5), 1u);
  EXPECT_EQ(drav_v2_map_tail_bits(5), 2u);
  EXPECT_EQ(drav_v2_map_bytes(1), 0u);
  EXPECT_EQ(drav_v2_map_tail_bits(1), 2u);
  EXPECT_EQ(drav_v2_map_tail_bits(8), 0u);
  // Padding runs up to the next multiple of 8: 165 + 3 = 168, and 168 itself needs none.
  EXPECT_EQ(drav_v2_alignment_bytes(165), 3u);
  EXPECT_EQ(drav_v2_alignment_bytes(168), 0u);
  EXPECT_EQ(*drav_v2_plane_count_from_bits(false, false, 0), 1);
  EXPECT_EQ(*drav_v2_plane_count_from_bits(true, false, 0), 2);
  EXPECT_EQ(*drav_v2_plane_count_from_bits(true, true, 0), 3);
  // The bits stand for planes two and three, so this pair of values has no meaning. The index is
  // passed in just to name the tile in the message.
  EXPECT_EQ(drav_v2_plane_count_from_bits(false, true, 7).error().message(), "tile 7 has plane three without plane two");
  const auto header = encode_drav_v2_header(2, DravV2Codec::S34, drav_v2_count_word(1, 0b11), 168);
  // After the eight magic bytes come version 2 and codec tag 3, then the count word 0x0c000001 and
  // the length 168, lowest byte first, for 24 bytes in all.
  const std::vector<std::uint8_t> want{'Q', 'D', 'R', 'V', '2', 'P', 'K', 'G', 2, 0, 3, 0, 1, 0, 0, 0x0c,
                                       168, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), want);
}

TEST(TensorPhysical, ExpectedSizesSumPlanesPerTile) {
  struct Case {
    DravV2Codec codec;
    std::size_t c;
    Counts counts;
    std::size_t group;
    DravV2TensorPhysical want;
  };
  // The wanted values are payload bytes, scale bytes, padding trits and terminal bits. Each plane
  // has two scale bytes per started scale group. For S34 with 300 trits, the ragged tile has 44:
  // 11 groups, 55 bits, 7 bytes with 1 bit spare, times its three planes.
  const Case cases[] = {
      {DravV2Codec::D2, 256, {1}, 128, {64, 4, 0, 0}},
      {DravV2Codec::D2, 256, {3}, 64, {192, 24, 0, 0}},
      {DravV2Codec::B3, 300, {2, 2}, 128, {2 * 52 + 2 * 9, 2 * 4 + 2 * 2, 2 * 4 + 2 * 1, 0}},
      {DravV2Codec::S34, 300, {1, 3}, 128, {40 + 3 * 7, 4 + 3 * 2, 0, 3 * 1}},
      {DravV2Codec::S34, 1, {2}, 64, {2, 4, 6, 6}},
      {DravV2Codec::S34, 513, {1, 2, 3}, 64, {40 + 80 + 3, 8 + 16 + 6, 9, 9}},
  };
  for (const Case& c : cases) {
    auto r = expected_tensor_physical(c.codec, c.c, c.counts, c.group);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.codec.debug_name() << " " << c.c;
  }
}

TEST(TensorPhysical, ExpectedSizeErrors) {
  EXPECT_EQ(error_text(expected_tensor_physical(DravV2Codec::D2, 300, Counts{1}, 128)), "wrong tile count: expected 2, got 1");
  EXPECT_EQ(error_text(expected_tensor_physical(DravV2Codec::D2, 256, Counts{1, 1}, 128)), "wrong tile count: expected 1, got 2");
  // The tile count is right here, so the plane counts are checked in order and the 4 is reported
  // before the 0.
  EXPECT_EQ(error_text(expected_tensor_physical(DravV2Codec::D2, 600, Counts{1, 4, 0}, 128)),
            "tile plane count must be in 1..=3, got 4");
  EXPECT_EQ(error_text(expected_tensor_physical(DravV2Codec::D2, 600, Counts{1, 1, 0}, 128)),
            "tile plane count must be in 1..=3, got 0");
  EXPECT_EQ(error_text(expected_tensor_physical(DravV2Codec::D2, 0, Counts{}, 128)), "<ok>");
}

TEST(TensorPhysical, MinimumIsOnePlanePerTile) {
  for (DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (std::size_t c : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{4096 + 7}}) {
      for (std::size_t g : {std::size_t{64}, std::size_t{128}}) {
        const std::size_t tiles = (c + 255) / 256;
        auto expected = expected_tensor_physical(codec, c, Counts(tiles, 1), g);
        auto minimum = minimum_tensor_physical(codec, c, g);
        ASSERT_TRUE(expected && minimum);
        EXPECT_EQ(*minimum, *expected) << codec.debug_name() << " " << c << " " << g;
      }
    }
  }
  EXPECT_EQ(*minimum_tensor_physical(DravV2Codec::B3, 512, 128), (DravV2TensorPhysical{104, 8, 8, 0}));
  // The second tile has 2 trits, completed to one group: 40 + 1 payload bytes, 4 + 2 scale bytes,
  // 2 padding trits and 3 terminal bits.
  EXPECT_EQ(*minimum_tensor_physical(DravV2Codec::S34, 258, 128), (DravV2TensorPhysical{41, 6, 2, 3}));
  EXPECT_EQ(error_text(minimum_tensor_physical(DravV2Codec::D2, 256, 32)), "unsupported DRAV V2 scale-group size 32");
}

TEST(PresenceMap, BitsPastTheMapBytesLandInTheTail) {
  // Five full tiles: 10 map bits, one map byte, tile 4's bits in tail bits 0-1.
  std::array<std::uint8_t, 1> map{};
  std::uint8_t tail = 0;
  // Bit indices below this number go to the map bytes and the rest to the tail, counted from zero
  // again. Tile 4 uses bits 8 and 9, which become tail bits 0 and 1.
  const std::size_t stored = 8 * map.size();
  const std::uint8_t counts[] = {2, 1, 3, 1, 3};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint8_t v = plane_count_map_value(counts[i]);
    if (v & 1) set_global_map_bit(map, tail, stored, 2 * i);
    if (v >= 2) set_global_map_bit(map, tail, stored, 2 * i + 1);
  }
  // Tile 0 with two planes sets bit 0, tile 2 with three planes sets bits 4 and 5, and one-plane
  // tiles set nothing.
  EXPECT_EQ(map[0], 0b00110001);
  EXPECT_EQ(tail, 0b11);
  for (std::size_t i = 0; i < 5; ++i) {
    const unsigned planes = 1 + global_map_bit(map, tail, stored, 2 * i) + global_map_bit(map, tail, stored, 2 * i + 1);
    EXPECT_EQ(planes, counts[i]);
  }
  std::uint8_t only_tail = 0;
  // With an empty map and zero stored bits, every index falls in the tail.
  set_global_map_bit({}, only_tail, 0, 1);
  EXPECT_EQ(only_tail, 0b10);
}

TEST(Layout, ReadsBothVersionsAndTransforms) {
  struct Case {
    Bytes bytes;
    std::uint16_t version;
    std::string want;  // "group transform" or the error
  };
  // Byte 0 is the transform tag and byte 1 the geometry; bytes 2 to 7 must be zero. Seed and
  // domain follow at 8 and 16, lowest byte first.
  auto record = [](std::uint8_t tag, std::uint8_t geometry, std::uint64_t seed, std::uint64_t domain) {
    Bytes b(24, 0);
    b[0] = tag;
    b[1] = geometry;
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(seed >> (8 * i));
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(domain >> (8 * i));
    return b;
  };
  Bytes dirty = record(0, 0, 0, 0);
  dirty[5] = 1;
  Bytes dirty_bad_tags = record(9, 9, 0, 0);
  dirty_bad_tags[7] = 1;
  // Version 1 treats a nonzero geometry byte as noncanonical, while version 2 reads 1 as 64 and
  // rejects others by tag. Without a transform, seed and domain must be zero. The short inputs
  // show the read sizes: 23 bytes run out in the domain, 5 in the zero bytes and 1 at the
  // geometry.
  const Case cases[] = {
      {record(0, 0, 0, 0), 1, "128 None"},
      {record(0, 0, 0, 0), 2, "128 None"},
      {record(0, 1, 0, 0), 2, "64 None"},
      {record(1, 1, 5, 0x0102030405060708), 2, "64 SignedRht { seed: 5, domain: 72623859790382856 }"},
      {record(1, 0, 0, 0), 1, "128 SignedRht { seed: 0, domain: 0 }"},
      {record(0, 1, 0, 0), 1, "DRAV V2 transform metadata is not canonical"},
      {record(0, 2, 0, 0), 1, "DRAV V2 transform metadata is not canonical"},
      {record(0, 2, 0, 0), 2, "unsupported DRAV V2 scale-geometry tag 2"},
      {record(0, 0, 1, 0), 1, "DRAV V2 transform metadata is not canonical"},
      {record(0, 0, 0, 1), 2, "DRAV V2 transform metadata is not canonical"},
      {record(2, 0, 0, 0), 1, "unsupported DRAV V2 transform tag 2"},
      // Zero bytes come first, then geometry, then the tag.
      {dirty, 1, "DRAV V2 transform metadata is not canonical"},
      {dirty_bad_tags, 2, "DRAV V2 transform metadata is not canonical"},
      {record(9, 9, 0, 0), 2, "unsupported DRAV V2 scale-geometry tag 9"},
      {record(9, 1, 0, 0), 2, "unsupported DRAV V2 transform tag 9"},
      {Bytes(23, 0), 1, "truncated DRAV V2 package: need 8 bytes, 7 remain"},
      {Bytes(5, 0), 1, "truncated DRAV V2 package: need 6 bytes, 3 remain"},
      {Bytes(1, 0), 1, "truncated DRAV V2 package: need 1 bytes, 0 remain"},
  };
  for (const Case& c : cases) {
    DravV2Cursor cursor(c.bytes);
    auto r = read_layout(cursor, c.version);
    const std::string got = r ? std::to_string(r->scale_group) + " " + drav_v2_transform_debug(r->transform) : r.error().message();
    EXPECT_EQ(got, c.want);
    // The position is checked after success alone, when the whole record must have been consumed
    // so that the next one starts in the right place.
    if (r) {
      EXPECT_EQ(cursor.position(), 24u);
    }
  }
}

TEST(Layout, WrittenRecordsReadBack) {
  const int fd = testing::unlinked_temp_file();
  ASSERT_GE(fd, 0);
  FileWriter file(fd);
  const DravV2Transform rht = DravV2Transform::signed_rht(0x1122334455667788, 42);
  ASSERT_TRUE(write_layout(file, 1, DravV2Transform::none(), 128));
  ASSERT_TRUE(write_layout(file, 2, rht, 64));
  ASSERT_TRUE(write_layout(file, 2, DravV2Transform{DravV2Transform::Kind::None, 5, 6}, 128));
  EXPECT_EQ(file.position(), 72u);
  // Combinations outside the format write nothing.
  for (auto [version, group] : {std::pair{1, 64}, std::pair{3, 128}, std::pair{2, 32}}) {
    // The three pairs fail for different reasons: version 1 with group 64, an unknown version, and
    // a group size with no tag. The file end checked below must stay at three records, 72 bytes.
    auto r = write_layout(file, static_cast<std::uint16_t>(version), rht, group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(*file.end_offset(), 72u);
  Bytes bytes(72);
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), 72);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), Bytes(24, 0));
  const Bytes second{1, 1, 0, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 42, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 48), second);
  EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.end()), Bytes(24, 0));  // None writes a zero seed and domain
  DravV2Cursor cursor(bytes);
  // Records do not store their version, so each read must pass the one used for writing. The third
  // comes back equal to a plain none() because its seed 5 and domain 6 were written as zeros.
  EXPECT_EQ(*read_layout(cursor, 1), (DravV2Layout{DravV2Transform::none(), 128}));
  EXPECT_EQ(*read_layout(cursor, 2), (DravV2Layout{rht, 64}));
  EXPECT_EQ(*read_layout(cursor, 2), (DravV2Layout{DravV2Transform::none(), 128}));
}

}  // namespace
}  // namespace quarvel
