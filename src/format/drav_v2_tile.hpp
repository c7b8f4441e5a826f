// The tile model: a tensor is cut into tiles of at most 256 coefficients, each the sum of
// one to three ternary planes with one f16 scale per group of 64 or 128 coefficients.
// Planes and tiles exist only in validated form; their codec bytes are made and read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::size_t kDravV2TileCoefficients = 256;
inline constexpr std::size_t kDravV2MaxTilePlanes = 3;

class DravV2Plane {
 public:
  // Checks, in order: the group size (64 or 128), the trit count (1..=256), every trit,
  // the scale count (one per group), then each scale in turn: finite, sign bit clear, and
  // +0.0 only over a group whose trits are all zero.
  static Result<DravV2Plane, DravV2PackageError> new_with_scale_group_size(std::vector<Trit> trits,
                                                                           std::vector<std::uint16_t> scales,
                                                                           std::size_t scale_group_size);

  std::span<const Trit> trits() const { return trits_; }
  // f16 bit patterns; scale j covers trits [j·G, min(len, (j+1)·G)).
  std::span<const std::uint16_t> scales() const { return scales_; }
  std::size_t scale_group_size() const { return scale_group_size_; }
  std::size_t len() const { return trits_.size(); }

  friend bool operator==(const DravV2Plane&, const DravV2Plane&) = default;

 private:
  DravV2Plane(std::vector<Trit> trits, std::vector<std::uint16_t> scales, std::size_t group)
      : trits_(std::move(trits)), scales_(std::move(scales)), scale_group_size_(group) {}

  std::vector<Trit> trits_;
  std::vector<std::uint16_t> scales_;
  std::size_t scale_group_size_ = 128;
};

// A validated plane's trits and scales held elsewhere (a decoder's scratch), read through
// the same accessors as DravV2Plane by code that only reads a plane.
class DravV2PlaneSpan {
 public:
  DravV2PlaneSpan() = default;
  DravV2PlaneSpan(std::span<const Trit> trits, std::span<const std::uint16_t> scales, std::size_t group)
      : trits_(trits), scales_(scales), scale_group_size_(group) {}
  explicit DravV2PlaneSpan(const DravV2Plane& p) : DravV2PlaneSpan(p.trits(), p.scales(), p.scale_group_size()) {}

  std::span<const Trit> trits() const { return trits_; }
  std::span<const std::uint16_t> scales() const { return scales_; }
  std::size_t scale_group_size() const { return scale_group_size_; }
  std::size_t len() const { return trits_.size(); }

 private:
  std::span<const Trit> trits_;
  std::span<const std::uint16_t> scales_;
  std::size_t scale_group_size_ = 128;
};

class DravV2Tile {
 public:
  // Checks the plane count (1..=3), the lengths of planes 1 and 2 against plane 0, then
  // every plane's group size against plane 0's.
  static Result<DravV2Tile, DravV2PackageError> create(std::vector<DravV2Plane> planes);

  std::span<const DravV2Plane> planes() const { return planes_; }
  // The tile's logical length, shared by all of its planes.
  std::size_t len() const { return planes_.front().len(); }
  std::size_t scale_group_size() const { return planes_.front().scale_group_size(); }

  friend bool operator==(const DravV2Tile&, const DravV2Tile&) = default;

 private:
  explicit DravV2Tile(std::vector<DravV2Plane> planes) : planes_(std::move(planes)) {}
  std::vector<DravV2Plane> planes_;
};

// The two presence bits of a tile with `planes` planes: 1 -> 0b00, 2 -> 0b01, 3 -> 0b11.
// Counts are validated before they get here; anything above 3 maps as 3.
constexpr std::uint8_t plane_count_map_value(std::size_t planes) {
  return planes <= 1 ? 0b00 : planes == 2 ? 0b01 : 0b11;
}

// Packs trits that come from a validated plane. S34 first completes a short last group
// (with its zero when it has none, then -1s); groups without exactly one zero fail.
Result<std::vector<std::uint8_t>, DravV2PackageError> pack_drav_v2_plane(DravV2Codec codec,
                                                                         std::span<const Trit> trits);

// As pack_drav_v2_plane, appending the bytes to `out` (which keeps its old contents on
// failure), so a caller that gathers many planes allocates nothing per plane.
Result<void, DravV2PackageError> pack_drav_v2_plane_append(DravV2Codec codec, std::span<const Trit> trits,
                                                           std::vector<std::uint8_t>& out);

// Decodes one plane of n (1..=256) trits into a new vector.
Result<std::vector<Trit>, DravV2PackageError> unpack_drav_v2_plane(DravV2Codec codec,
                                                                   std::span<const std::uint8_t> payload,
                                                                   std::size_t n);
// As unpack_drav_v2_plane, replacing the contents of `out`.
Result<void, DravV2PackageError> unpack_drav_v2_plane_into(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                           std::size_t n, std::vector<Trit>& out);

// The decoder itself, for payload slices of any length: no 1..=256 bound and no capacity
// reserved up front, so callers that reuse `out` pay for no allocation. `out` is cleared
// and receives exactly n trits on success; on failure its contents are unspecified.
Result<void, DravV2PackageError> unpack_semantic_plane_into(DravV2Codec codec, std::span<const std::uint8_t> payload,
                                                            std::size_t n, std::vector<Trit>& out);

}  // namespace quarvel
