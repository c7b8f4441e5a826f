/*
 * Builds planes and tiles only from input that passes their checks, returning the first error
 * found otherwise. The plane factory tests sizes before values, and each later loop relies on what
 * the earlier tests proved. The tile factory then only compares its planes with plane 0, since the
 * planes have already passed their own checks.
 */
#include "format/drav_v2_tile.hpp"

#include "platform/checked.hpp"

namespace quarvel {
namespace {

// With all five f16 exponent bits set, a value is an infinity or a NaN, so one masked compare
// rejects both.
constexpr std::uint16_t kF16ExponentMask = 0x7c00;
constexpr std::uint16_t kF16SignBit = 0x8000;

}  // namespace

Result<DravV2Plane, DravV2PackageError> DravV2Plane::new_with_scale_group_size(std::vector<Trit> trits,
                                                                               std::vector<std::uint16_t> scales,
                                                                               std::size_t scale_group_size) {
  if (scale_group_size != 64 && scale_group_size != 128) {
    return unexpected(DravV2PackageError::scale_group_size(scale_group_size));
  }
  const std::size_t count = trits.size();
  if (count == 0 || count > kDravV2TileCoefficients) return unexpected(DravV2PackageError::plane_length(count));
  // The plane keeps the caller's buffer itself, so there is no copy that could fail. One
  // branch-free pass (t + 1 is 0, 1 or 2 exactly for a trit) answers for every value; only a
  // plane that fails it is walked again to name its first offender.
  std::uint8_t outside = 0;
  // The unsigned cast folds both bounds into one compare: -2 + 1 becomes 255 and 2 + 1 gives 3,
  // both above 2.
  for (std::size_t i = 0; i < count; ++i) outside |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(trits[i] + 1) > 2);
  if (outside != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (trits[i] < -1 || trits[i] > 1) return unexpected(DravV2PackageError::noncanonical_trit(trits[i], i));
    }
  }
  // A short last group has its own scale: 130 trits give 3 groups of 64, or 2 of 128.
  const std::size_t groups = ceil_div(count, scale_group_size);
  if (scales.size() != groups) return unexpected(DravV2PackageError::scale_count(groups, scales.size()));
  for (std::size_t j = 0; j < groups; ++j) {
    const std::uint16_t bits = scales[j];
    if ((bits & kF16ExponentMask) == kF16ExponentMask) return unexpected(DravV2PackageError::non_finite_scale(bits, j));
    // Negative zero, 0x8000, stops here, so the test below has a single zero pattern to match.
    if ((bits & kF16SignBit) != 0) return unexpected(DravV2PackageError::negative_scale(bits, j));
    if (bits == 0) {
      const std::size_t begin = j * scale_group_size;
      // The last group may be cut short: with 130 trits in groups of 64, j = 2 covers only trits
      // 128 and 129.
      const std::size_t end = std::min(count, begin + scale_group_size);
      for (std::size_t i = begin; i < end; ++i) {
        if (trits[i] != 0) return unexpected(DravV2PackageError::zero_scale_for_nonzero_group(j));
      }
    }
  }
  return DravV2Plane(std::move(trits), std::move(scales), scale_group_size);
}

Result<DravV2Tile, DravV2PackageError> DravV2Tile::create(std::vector<DravV2Plane> planes) {
  if (planes.empty() || planes.size() > kDravV2MaxTilePlanes) {
    return unexpected(DravV2PackageError::tile_plane_count(planes.size()));
  }
  const std::size_t base_len = planes[0].len();
  for (std::size_t p = 1; p < planes.size(); ++p) {
    if (planes[p].len() != base_len) {
      return unexpected(DravV2PackageError::plane_length_differs(p, base_len, planes[p].len()));
    }
  }
  const std::size_t base_group = planes[0].scale_group_size();
  for (std::size_t p = 0; p < planes.size(); ++p) {
    if (planes[p].scale_group_size() != base_group) {
      return unexpected(DravV2PackageError::plane_group_differs(p, base_group, planes[p].scale_group_size()));
    }
  }
  return DravV2Tile(std::move(planes));
}

}  // namespace quarvel
