/*
 * Pins the rules for building planes and tiles and the exact text of the package errors. A plane
 * is made from trits, scales and a group size, and a tile from one to three planes that must agree
 * with the first. Since creation returns either the object or an error, most checks are tables
 * pairing an input with its message or "ok". Many rows break several rules at once, so they fix
 * the order of the checks as well as the checks themselves.
 */
#include "format/drav_v2_tile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_error.hpp"

namespace quarvel {
namespace {

using Trits = std::vector<Trit>;
using Scales = std::vector<std::uint16_t>;
// The f16 bit pattern of 1.0, used wherever a row needs a scale that passes all tests.
constexpr std::uint16_t kOne = 0x3c00;

// Folds both outcomes into one string, so that accepted and rejected inputs can share a table.
std::string plane_error(Trits trits, Scales scales, std::size_t group) {
  auto r = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), group);
  return r ? std::string("ok") : r.error().message();
}

// Makes a uniform plane with one scale of 1.0 per started group; 129 trits at group 64 would get
// 3. The result is dereferenced unchecked, so callers must pass a length of 1 to 256, a supported
// group size and a trit of -1, 0 or 1.
DravV2Plane plane(std::size_t n, std::size_t group = 128, Trit value = 1) {
  return *DravV2Plane::new_with_scale_group_size(Trits(n, value), Scales((n + group - 1) / group, kOne), group);
}

TEST(DravV2Plane, KeepsItsTritsScalesAndGroup) {
  Trits t(200, 0);
  t[3] = -1;
  t[150] = 1;
  // With group 128 the 200 trits split into 0 to 127 and 128 to 199, and each part holds one
  // nonzero trit. Both scales must therefore be nonzero; 0x0001, the smallest positive f16, is
  // enough.
  auto p = DravV2Plane::new_with_scale_group_size(t, Scales{0x3800, 0x0001}, 128);
  ASSERT_TRUE(p);
  EXPECT_EQ(Trits(p->trits().begin(), p->trits().end()), t);
  EXPECT_EQ(Scales(p->scales().begin(), p->scales().end()), (Scales{0x3800, 0x0001}));
  EXPECT_EQ(p->scale_group_size(), 128u);
  EXPECT_EQ(p->len(), 200u);
}

TEST(DravV2Plane, ChecksInOrder) {
  struct Case {
    Trits trits;
    Scales scales;
    std::size_t group;
    const char* text;
  };
  // Two bad trits show that the lowest index is reported. The row that uses them passes no scales,
  // which also puts the trit check ahead of the scale count.
  Trits with_bad(256, 0);
  with_bad[17] = 2;
  with_bad[30] = -5;
  // Index 200 lies in group 1, as 200 / 128 = 1. Group 0 is all zero and may have a zero scale, so
  // the error must name group 1.
  Trits second_group_nonzero(256, 0);
  second_group_nonzero[200] = -1;
  // For each scale, non-finite is tested first, then negative, then zero against the group's
  // trits. So 0xfe00, a NaN with the sign bit set, counts as non-finite, and 0x8000, negative
  // zero, counts as negative although its group is nonzero. An all-zero group accepts a zero scale
  // as well as a nonzero one.
  const Case cases[] = {
      // The group size comes before everything, the length before the trits.
      {Trits{}, Scales{}, 32, "unsupported DRAV V2 scale-group size 32"},
      {Trits{}, Scales{}, 64, "plane length must be in 1..=256, got 0"},
      {Trits(257, 5), Scales{}, 128, "plane length must be in 1..=256, got 257"},
      {with_bad, Scales{}, 128, "noncanonical trit 2 at plane index 17"},
      {Trits{1, -128}, Scales{kOne}, 128, "noncanonical trit -128 at plane index 1"},
      {Trits(256, 1), Scales{kOne}, 128, "wrong scale count: expected 2, got 1"},
      {Trits(129, 1), Scales{kOne, kOne}, 64, "wrong scale count: expected 3, got 2"},
      {Trits(256, 1), Scales{0x8000, kOne}, 128, "negative f16 scale 0x8000 in group 0"},
      {Trits(256, 1), Scales{kOne, 0x7c00}, 128, "non-finite f16 scale 0x7c00 in group 1"},
      {Trits(256, 1), Scales{kOne, 0xfe00}, 128, "non-finite f16 scale 0xfe00 in group 1"},
      {Trits(256, 1), Scales{kOne, 0xbc00}, 128, "negative f16 scale 0xbc00 in group 1"},
      {Trits(64, 1), Scales{0x0000}, 64, "zero scale for nonzero group 0"},
      {second_group_nonzero, Scales{0x0000, 0x0000}, 128, "zero scale for nonzero group 1"},
      // Each scale passes all three tests before the next is examined.
      {Trits(256, 1), Scales{0x0000, 0x7c00}, 128, "zero scale for nonzero group 0"},
      {Trits(256, 0), Scales{0x0000, 0x7c00}, 128, "non-finite f16 scale 0x7c00 in group 1"},
      {Trits(256, 0), Scales{0x0000, 0x3c00}, 128, "ok"},
      {Trits(256, 0), Scales{0x3c00, 0x3c00}, 128, "ok"},
      {Trits(1, 1), Scales{0x0001}, 64, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(plane_error(c.trits, c.scales, c.group), c.text);
  // Errors also compare as values. The scale error carries the raw bits and then the group; the
  // trit error carries the value and then the index.
  EXPECT_EQ(DravV2Plane::new_with_scale_group_size(Trits(256, 1), Scales{0x8000, kOne}, 128).error(),
            DravV2PackageError::negative_scale(0x8000, 0));
  EXPECT_EQ(DravV2Plane::new_with_scale_group_size(with_bad, {}, 128).error(), DravV2PackageError::noncanonical_trit(2, 17));
}

// The plane count is checked first, then the lengths of planes 1 and 2 against plane 0, and after
// that their group sizes. Messages number planes from zero, so "plane 1" is the second one.
TEST(DravV2Tile, PlaneCountLengthsThenGroups) {
  struct Case {
    std::vector<DravV2Plane> planes;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "tile plane count must be in 1..=3, got 0"});
  cases.push_back({{plane(256), plane(256), plane(256), plane(256)}, "tile plane count must be in 1..=3, got 4"});
  cases.push_back({{plane(256), plane(128)}, "plane 1 length 128 differs from base length 256"});
  cases.push_back({{plane(44), plane(44), plane(45)}, "plane 2 length 45 differs from base length 44"});
  // Lengths of both optional planes come before any group size.
  cases.push_back({{plane(44), plane(44, 64), plane(45)}, "plane 2 length 45 differs from base length 44"});
  cases.push_back({{plane(44), plane(44, 64), plane(44)}, "plane 1 scale-group size 64 differs from base size 128"});
  cases.push_back({{plane(256, 64), plane(256, 64), plane(256, 128)}, "plane 2 scale-group size 128 differs from base size 64"});
  cases.push_back({{plane(1)}, "ok"});
  // Planes may differ freely in their trits; an all-zero plane is accepted too.
  cases.push_back({{plane(256, 64), plane(256, 64, -1), plane(256, 64, 0)}, "ok"});
  // Taken by mutable reference because create() is given the planes by move; a case cannot be used
  // again after its turn.
  for (Case& c : cases) {
    auto r = DravV2Tile::create(std::move(c.planes));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.text);
  }
  // The factory takes the plane index, the base length and then the differing length, while the
  // message prints the differing length first.
  EXPECT_EQ(DravV2Tile::create({plane(256), plane(128)}).error(), DravV2PackageError::plane_length_differs(1, 256, 128));
  auto tile = DravV2Tile::create({plane(100, 64), plane(100, 64, -1)});
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->planes().size(), 2u);
  // The length is that of one plane, shared by both, and not the sum of 200.
  EXPECT_EQ(tile->len(), 100u);
  EXPECT_EQ(tile->scale_group_size(), 64u);
}

// The first plane is implied, so the value has two bits: the low one is set when a second plane is
// present, the high one when a third is. The value 0b10 does not occur here, as it would mean
// plane three without plane two, which has its own error.
TEST(DravV2Tile, PresenceMapValues) {
  EXPECT_EQ(plane_count_map_value(1), 0b00);
  EXPECT_EQ(plane_count_map_value(2), 0b01);
  EXPECT_EQ(plane_count_map_value(3), 0b11);
}

TEST(DravV2PackageError, EveryMessageInIndexOrder) {
  // The position of each entry must equal its index(), so a new variant goes in at its own place,
  // here and in the texts below. Where a factory takes an expected and an actual number, the
  // expected one generally comes first, as in tile_length(7, 44, 256) for "has length 256,
  // expected 44". Some values are the first past a limit: 4294967296 is 2^32, and 67108864 is
  // 2^26.
  const DravV2PackageError errors[] = {
      DravV2PackageError::noncanonical_trit(-3, 9),
      DravV2PackageError::plane_length(300),
      DravV2PackageError::scale_count(2, 3),
      DravV2PackageError::scale_group_size(96),
      DravV2PackageError::non_finite_scale(0x7e00, 1),
      DravV2PackageError::negative_scale(0x8001, 0),
      DravV2PackageError::zero_scale_for_nonzero_group(3),
      DravV2PackageError::tile_plane_count(4),
      DravV2PackageError::plane_length_differs(1, 256, 128),
      DravV2PackageError::plane_group_differs(2, 128, 64),
      DravV2PackageError::empty_name(),
      DravV2PackageError::name_length(4294967296),
      DravV2PackageError::empty_shape(),
      DravV2PackageError::zero_dimension(2),
      DravV2PackageError::rank_overflow(4294967296),
      DravV2PackageError::dimension_product_overflow(),
      DravV2PackageError::dimension_product_exceeds_host(4294967296),
      DravV2PackageError::tile_count(5, 4),
      DravV2PackageError::tile_length(7, 44, 256),
      DravV2PackageError::no_tensors(),
      DravV2PackageError::tensor_count(67108864),
      DravV2PackageError::duplicate_name("model.embed"),
      DravV2PackageError::prefix_tensor_count(10, 9),
      DravV2PackageError::prefix_tile_requests(3, 12, 11),
      DravV2PackageError::prefix_plane_request(3, 5, 3, 2),
      DravV2PackageError::length_overflow(),
      DravV2PackageError::allocation_failed(),
      DravV2PackageError::codec(DravV2CodecError::invalid_b3_code(250, 4)),
      DravV2PackageError::bad_magic(),
      DravV2PackageError::unsupported_version(3),
      DravV2PackageError::noncanonical_version(2, 1),
      DravV2PackageError::unsupported_codec_tag(4),
      DravV2PackageError::unsupported_transform_tag(2),
      DravV2PackageError::unsupported_scale_geometry_tag(2),
      DravV2PackageError::noncanonical_transform(),
      DravV2PackageError::reserved_flags(0x0a),
      DravV2PackageError::declared_length(168, 160),
      DravV2PackageError::truncated(8, 3),
      DravV2PackageError::name_not_utf8(),
      DravV2PackageError::noncanonical_declared(kDravV2DeclaredPayloadBytes, 65, 64),
      DravV2PackageError::below_geometry_minimum(kDravV2DeclaredScaleBytes, 2, 4),
      DravV2PackageError::plane_three_without_two(1),
      DravV2PackageError::nonzero_map_padding(),
      DravV2PackageError::s34_group_zeros(1, 2, 2),
      DravV2PackageError::s34_shape_padding(),
      DravV2PackageError::alignment_length(5, 3),
      DravV2PackageError::alignment_nonzero(),
  };
  // Matched to the errors by position, so the two lists have to be edited in step.
  const char* texts[] = {
      "noncanonical trit -3 at plane index 9",
      "plane length must be in 1..=256, got 300",
      "wrong scale count: expected 2, got 3",
      "unsupported DRAV V2 scale-group size 96",
      "non-finite f16 scale 0x7e00 in group 1",
      "negative f16 scale 0x8001 in group 0",
      "zero scale for nonzero group 3",
      "tile plane count must be in 1..=3, got 4",
      "plane 1 length 128 differs from base length 256",
      "plane 2 scale-group size 64 differs from base size 128",
      "tensor name is empty",
      "tensor name length 4294967296 exceeds u32",
      "tensor shape is empty",
      "tensor dimension 2 is zero",
      "tensor rank 4294967296 exceeds u32",
      "tensor dimension product overflows u64",
      "tensor dimension product 4294967296 exceeds host usize",
      "wrong tile count: expected 5, got 4",
      "tile 7 has length 256, expected 44",
      "DRAV V2 package contains no tensors",
      "tensor count 67108864 exceeds the 26-bit package field",
      "duplicate tensor name `model.embed`",
      "prefix tensor count is 9, source package requires 10",
      "prefix tensor 3 has 11 tile requests, expected 12",
      "prefix tensor 3 tile 5 requests 3 of 2 planes",
      "DRAV V2 package length arithmetic overflow",
      "DRAV V2 package allocation failed",
      "DRAV V2 codec error: invalid B3 code 250 at byte 4",
      "DRAV V2 package has bad magic",
      "unsupported DRAV V2 package version 3",
      "DRAV V2 package version 2 is noncanonical; expected 1",
      "unsupported DRAV V2 codec tag 4",
      "unsupported DRAV V2 transform tag 2",
      "unsupported DRAV V2 scale-geometry tag 2",
      "DRAV V2 transform metadata is not canonical",
      "DRAV V2 package reserved flags are 0x0a",
      "DRAV V2 package declares 168 bytes but received 160",
      "truncated DRAV V2 package: need 8 bytes, 3 remain",
      "DRAV V2 tensor name is not UTF-8",
      "declared payload bytes is 65, canonical value is 64",
      "declared scale bytes is 2, below geometry minimum 4",
      "tile 1 has plane three without plane two",
      "optional-plane map has nonzero padding bits",
      "S34 group 1 has 2 zeros in 2 logical trits",
      "S34 shape padding is not canonical",
      "5 bytes remain where 3 alignment bytes are canonical",
      "DRAV V2 package alignment padding is not zero",
  };
  // Stops the build when a variant is added or removed without updating both tables, before the
  // loop could pair the wrong rows or read past an end.
  static_assert(std::size(errors) == DravV2PackageError::kVariantCount);
  static_assert(std::size(texts) == DravV2PackageError::kVariantCount);
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    // Fixes the numbering as well as the wording: reordering the variants fails here even if the
    // messages stay the same.
    EXPECT_EQ(errors[i].index(), i);
    EXPECT_EQ(errors[i].message(), texts[i]) << "variant " << i;
  }
  // Edge values for number formatting: the version prints in decimal, the flags as two hex digits
  // and scales as four. 0x7c01 is a NaN, and it gets the same non-finite wording as infinity.
  EXPECT_EQ(DravV2PackageError::unsupported_version(0xffff).message(), "unsupported DRAV V2 package version 65535");
  EXPECT_EQ(DravV2PackageError::reserved_flags(0xff).message(), "DRAV V2 package reserved flags are 0xff");
  EXPECT_EQ(DravV2PackageError::non_finite_scale(0x7c01, 0).message(), "non-finite f16 scale 0x7c01 in group 0");
  EXPECT_EQ(DravV2PackageError::noncanonical_trit(127, 0).message(), "noncanonical trit 127 at plane index 0");
}

}  // namespace
}  // namespace quarvel
