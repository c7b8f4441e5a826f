// The error of every package rule: plane and tile validation, codec failures, the file's
// byte layout and the package writer's checks. The variant order is the error's index,
// which the streaming writer's error shares, so new kinds never go in the middle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/drav_v2_codec.hpp"

namespace quarvel {

// A flat record rather than a union: kind decides which members carry meaning, and the factories
// leave the others at fixed neutral values. Code that reads fields must look at kind first,
// because the same slot is a length in one kind and a group or tile index in another.
struct [[nodiscard]] DravV2PackageError {
  // Fields, in the order listed, are held in `fields` (and `trit`, `text`, `codec_error`
  // where named).
  enum class Kind : std::uint8_t {
    // The trit goes to the signed member trit, so the plane index is fields[0], not fields[1].
    NoncanonicalTrit,             //  0: trit, plane index
    PlaneLength,                  //  1: length
    ScaleCount,                   //  2: expected, got
    ScaleGroupSize,               //  3: size
    NonFiniteScale,               //  4: f16 bits, group
    NegativeScale,                //  5: f16 bits, group
    ZeroScaleForNonzeroGroup,     //  6: group
    TilePlaneCount,               //  7: count
    PlaneLengthDiffers,           //  8: plane, base length, length
    PlaneGroupDiffers,            //  9: plane, base size, size
    EmptyName,                    // 10
    NameLength,                   // 11: length
    EmptyShape,                   // 12
    ZeroDimension,                // 13: dimension index
    RankOverflow,                 // 14: rank
    DimensionProductOverflow,     // 15
    DimensionProductExceedsHost,  // 16: product
    TileCount,                    // 17: expected, got
    TileLength,                   // 18: tile, expected length, length
    NoTensors,                    // 19
    TensorCount,                  // 20: count
    DuplicateName,                // 21: text = name
    PrefixTensorCount,            // 22: source count, prefix count
    PrefixTileRequests,           // 23: tensor, expected, got
    PrefixPlaneRequest,           // 24: tensor, tile, requested, available
    LengthOverflow,               // 25
    AllocationFailed,             // 26
    // All four fields stay zero here; the details, including the codec's own fields, sit inside
    // codec_error.
    Codec,                        // 27: codec_error
    BadMagic,                     // 28
    UnsupportedVersion,           // 29: version
    NoncanonicalVersion,          // 30: declared, expected
    UnsupportedCodecTag,          // 31: tag
    UnsupportedTransformTag,      // 32: tag
    UnsupportedScaleGeometryTag,  // 33: tag
    NoncanonicalTransform,        // 34
    ReservedFlags,                // 35: byte
    DeclaredLength,               // 36: declared, actual
    Truncated,                    // 37: needed, remaining
    NameNotUtf8,                  // 38
    NoncanonicalDeclared,         // 39: text = what, value, canonical
    BelowGeometryMinimum,         // 40: text = what, value, minimum
    PlaneThreeWithoutTwo,         // 41: tile
    NonzeroMapPadding,            // 42
    S34GroupZeros,                // 43: group, logical trits, zero count
    S34ShapePadding,              // 44
    AlignmentLength,              // 45: remaining, canonical
    AlignmentNonzero,             // 46
  };
  // One more than the last enumerator's number, 46. It sizes the package message table, so
  // appending a kind means raising this count and adding a row at the table's end.
  static constexpr std::size_t kVariantCount = 47;

  // Has no default, so an error built by hand must name its kind; the members below have defaults.
  Kind kind;
  // Slots a kind does not list are zero. Four are enough for the widest kind, PrefixPlaneRequest.
  std::array<std::uint64_t, 4> fields{};
  std::int8_t trit = 0;
  std::string text;
  // The initializer is only a filler for kinds other than Codec and does not mean that a payload
  // length overflowed. It equals the filler used by of().
  DravV2CodecError codec_error{DravV2CodecError::Kind::PayloadLengthOverflow};

  // The variant's number, 0 to 46.
  std::size_t index() const { return static_cast<std::size_t>(kind); }
  std::string message() const;
  // Compares every member, including those the kind does not use. This works because the factories
  // give unused members identical values; a stray value in an unused slot would make two otherwise
  // equal errors differ.
  friend bool operator==(const DravV2PackageError&, const DravV2PackageError&) = default;

  // For value 2 at index 7 this stores trit = 2 and fields = {7, 0, 0, 0}, and the message reads
  // "noncanonical trit 2 at plane index 7".
  static DravV2PackageError noncanonical_trit(std::int8_t value, std::uint64_t index) {
    DravV2PackageError e = of(Kind::NoncanonicalTrit, {index});
    e.trit = value;
    return e;
  }
  static DravV2PackageError plane_length(std::uint64_t length) { return of(Kind::PlaneLength, {length}); }
  static DravV2PackageError scale_count(std::uint64_t expected, std::uint64_t got) {
    return of(Kind::ScaleCount, {expected, got});
  }
  static DravV2PackageError scale_group_size(std::uint64_t size) { return of(Kind::ScaleGroupSize, {size}); }
  // Keeps the raw half-precision bits instead of a float. Two errors about the same NaN then still
  // compare equal, which NaN values would not, and the message can show the exact pattern, such as
  // 0x7c00 for infinity.
  static DravV2PackageError non_finite_scale(std::uint16_t bits, std::uint64_t group) {
    return of(Kind::NonFiniteScale, {bits, group});
  }
  static DravV2PackageError negative_scale(std::uint16_t bits, std::uint64_t group) {
    return of(Kind::NegativeScale, {bits, group});
  }
  static DravV2PackageError zero_scale_for_nonzero_group(std::uint64_t group) {
    return of(Kind::ZeroScaleForNonzeroGroup, {group});
  }
  static DravV2PackageError tile_plane_count(std::uint64_t count) { return of(Kind::TilePlaneCount, {count}); }
  // The base length comes before the plane's own length, while the message prints them the other
  // way round: (1, 256, 128) reads "plane 1 length 128 differs from base length 256". Swapping the
  // arguments compiles without complaint, since all three have the same type.
  static DravV2PackageError plane_length_differs(std::uint64_t plane, std::uint64_t base_length, std::uint64_t length) {
    return of(Kind::PlaneLengthDiffers, {plane, base_length, length});
  }
  static DravV2PackageError plane_group_differs(std::uint64_t plane, std::uint64_t base_size, std::uint64_t size) {
    return of(Kind::PlaneGroupDiffers, {plane, base_size, size});
  }
  static DravV2PackageError empty_name() { return of(Kind::EmptyName, {}); }
  static DravV2PackageError name_length(std::uint64_t length) { return of(Kind::NameLength, {length}); }
  static DravV2PackageError empty_shape() { return of(Kind::EmptyShape, {}); }
  static DravV2PackageError zero_dimension(std::uint64_t index) { return of(Kind::ZeroDimension, {index}); }
  static DravV2PackageError rank_overflow(std::uint64_t rank) { return of(Kind::RankOverflow, {rank}); }
  // Carries no number, because the product does not fit the 64-bit field that would hold it.
  static DravV2PackageError dimension_product_overflow() { return of(Kind::DimensionProductOverflow, {}); }
  // Unlike the overflow above, this product fits 64 bits and can be reported.
  static DravV2PackageError dimension_product_exceeds_host(std::uint64_t product) {
    return of(Kind::DimensionProductExceedsHost, {product});
  }
  static DravV2PackageError tile_count(std::uint64_t expected, std::uint64_t got) {
    return of(Kind::TileCount, {expected, got});
  }
  static DravV2PackageError tile_length(std::uint64_t tile, std::uint64_t expected, std::uint64_t length) {
    return of(Kind::TileLength, {tile, expected, length});
  }
  static DravV2PackageError no_tensors() { return of(Kind::NoTensors, {}); }
  // The largest count a 26-bit field can hold is 67108863, so 67108864 is the first that exceeds
  // it.
  static DravV2PackageError tensor_count(std::uint64_t count) { return of(Kind::TensorCount, {count}); }
  // Takes the name by value and moves it in, so the error owns its text and does not depend on the
  // tensor it came from.
  static DravV2PackageError duplicate_name(std::string name) {
    DravV2PackageError e = of(Kind::DuplicateName, {});
    e.text = std::move(name);
    return e;
  }
  // The source's count is the expected value and comes first, although the message names the
  // prefix count first.
  static DravV2PackageError prefix_tensor_count(std::uint64_t source_count, std::uint64_t prefix_count) {
    return of(Kind::PrefixTensorCount, {source_count, prefix_count});
  }
  static DravV2PackageError prefix_tile_requests(std::uint64_t tensor, std::uint64_t expected, std::uint64_t got) {
    return of(Kind::PrefixTileRequests, {tensor, expected, got});
  }
  // The only factory that fills all four slots; a kind with a fifth number would need a larger
  // array here and another argument in message().
  static DravV2PackageError prefix_plane_request(std::uint64_t tensor, std::uint64_t tile, std::uint64_t requested,
                                                 std::uint64_t available) {
    return of(Kind::PrefixPlaneRequest, {tensor, tile, requested, available});
  }
  static DravV2PackageError length_overflow() { return of(Kind::LengthOverflow, {}); }
  // Leaves text empty, so reporting a failed allocation does not itself need memory for a string.
  static DravV2PackageError allocation_failed() { return of(Kind::AllocationFailed, {}); }
  // Copies the codec error whole, so callers can still inspect its kind, code and fields. An
  // invalid B3 byte 250 at index 12 reads "DRAV V2 codec error: invalid B3 code 250 at byte 12".
  static DravV2PackageError codec(DravV2CodecError error) {
    DravV2PackageError e = of(Kind::Codec, {});
    e.codec_error = error;
    return e;
  }
  static DravV2PackageError bad_magic() { return of(Kind::BadMagic, {}); }
  static DravV2PackageError unsupported_version(std::uint16_t version) { return of(Kind::UnsupportedVersion, {version}); }
  static DravV2PackageError noncanonical_version(std::uint16_t declared, std::uint16_t expected) {
    return of(Kind::NoncanonicalVersion, {declared, expected});
  }
  // Holds the raw header byte, since a rejected tag has no DravV2Codec value: from_tag accepts 1
  // to 3 and returns nothing for 0 or 4.
  static DravV2PackageError unsupported_codec_tag(std::uint8_t tag) { return of(Kind::UnsupportedCodecTag, {tag}); }
  static DravV2PackageError unsupported_transform_tag(std::uint8_t tag) {
    return of(Kind::UnsupportedTransformTag, {tag});
  }
  static DravV2PackageError unsupported_scale_geometry_tag(std::uint8_t tag) {
    return of(Kind::UnsupportedScaleGeometryTag, {tag});
  }
  static DravV2PackageError noncanonical_transform() { return of(Kind::NoncanonicalTransform, {}); }
  static DravV2PackageError reserved_flags(std::uint8_t byte) { return of(Kind::ReservedFlags, {byte}); }
  static DravV2PackageError declared_length(std::uint64_t declared, std::uint64_t actual) {
    return of(Kind::DeclaredLength, {declared, actual});
  }
  static DravV2PackageError truncated(std::uint64_t needed, std::uint64_t remaining) {
    return of(Kind::Truncated, {needed, remaining});
  }
  static DravV2PackageError name_not_utf8() { return of(Kind::NameNotUtf8, {}); }
  // `what` is one of the kDravV2Declared* texts below.
  static DravV2PackageError noncanonical_declared(std::string_view what, std::uint64_t value, std::uint64_t canonical) {
    DravV2PackageError e = of(Kind::NoncanonicalDeclared, {value, canonical});
    // Copies the view into an owned string, so the error stays valid whatever storage the caller's
    // text had.
    e.text = std::string(what);
    return e;
  }
  // Fills the same slots as noncanonical_declared, but the second number is a lower bound instead
  // of the one accepted value.
  static DravV2PackageError below_geometry_minimum(std::string_view what, std::uint64_t value, std::uint64_t minimum) {
    DravV2PackageError e = of(Kind::BelowGeometryMinimum, {value, minimum});
    e.text = std::string(what);
    return e;
  }
  static DravV2PackageError plane_three_without_two(std::uint64_t tile) {
    return of(Kind::PlaneThreeWithoutTwo, {tile});
  }
  static DravV2PackageError nonzero_map_padding() { return of(Kind::NonzeroMapPadding, {}); }
  // The zero count is the last argument but is printed second: (5, 4, 2) reads "S34 group 5 has 2
  // zeros in 4 logical trits".
  static DravV2PackageError s34_group_zeros(std::uint64_t group, std::uint64_t logical_trits, std::uint64_t zero_count) {
    return of(Kind::S34GroupZeros, {group, logical_trits, zero_count});
  }
  static DravV2PackageError s34_shape_padding() { return of(Kind::S34ShapePadding, {}); }
  static DravV2PackageError alignment_length(std::uint64_t remaining, std::uint64_t canonical) {
    return of(Kind::AlignmentLength, {remaining, canonical});
  }
  static DravV2PackageError alignment_nonzero() { return of(Kind::AlignmentNonzero, {}); }

 private:
  // Every factory builds through here, which keeps unused members uniform for operator==. The
  // braces initialize by position, so they must follow the member declarations above; a shorter
  // list passed as fields is filled up with zeros.
  static DravV2PackageError of(Kind kind, std::array<std::uint64_t, 4> fields) {
    return DravV2PackageError{kind, fields, 0, {}, DravV2CodecError{DravV2CodecError::Kind::PayloadLengthOverflow}};
  }
};

// The "what" texts of NoncanonicalDeclared and BelowGeometryMinimum.
inline constexpr std::string_view kDravV2DeclaredCoefficientCount = "logical coefficient count";
// These texts follow the word "declared" in the messages, so they are lower-case noun phrases:
// with 3 and 2 this one reads "declared allocation tile count is 3, canonical value is 2".
inline constexpr std::string_view kDravV2DeclaredTileCount = "allocation tile count";
inline constexpr std::string_view kDravV2DeclaredPayloadBytes = "payload bytes";
inline constexpr std::string_view kDravV2DeclaredScaleBytes = "scale bytes";
inline constexpr std::string_view kDravV2DeclaredMapBytes = "presence map bytes";
inline constexpr std::string_view kDravV2DeclaredTotalBytes = "total package bytes";
// Worded apart from the plain total, so the message and operator== both tell the two apart even
// when kind and numbers agree.
inline constexpr std::string_view kDravV2DeclaredStreamedTotalBytes = "streamed package total bytes";

}  // namespace quarvel
