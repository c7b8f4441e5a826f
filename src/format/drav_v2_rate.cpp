/*
 * Boils a list of whole-tile tensors down to a few totals, from which the size at a given plane
 * budget follows by simple arithmetic. The create step checks the specs, sums the costs that do
 * not depend on the plane count and makes sure that the largest budget still fits in 64 bits;
 * physical_bytes then prices a budget without looking at the tensors again.
 */
#include "format/drav_v2_rate.hpp"

#include <set>
#include <string_view>

#include "format/drav_v2_layout.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The largest whole-tile tensor the model admits: 715,827,882 tiles.
constexpr std::uint64_t kMaxCoefficients = 183'251'937'792;
constexpr std::uint64_t kThreePlaneLimit = std::uint64_t{1} << 32;

DravV2UniformRateError package(DravV2PackageError e) { return DravV2UniformRateError::from_package(std::move(e)); }

}  // namespace

std::string DravV2UniformRateError::message() const {
  if (kind == Kind::Package) return format_message("DRAV V2 uniform rate model: {}", package.message());
  return format_message("DRAV V2 tensor `{}` has {} coefficients, not full 256-coefficient allocation tiles", name,
                        coefficients);
}

Result<DravV2UniformRateModel, DravV2UniformRateError> DravV2UniformRateModel::create(
    DravV2Codec codec, std::span<const DravV2StreamTensorSpec> specs) {
  const std::uint64_t n = specs.size();
  if (n == 0) return unexpected(package(DravV2PackageError::no_tensors()));
  if (n >= kDravV2TensorCountLimit) return unexpected(package(DravV2PackageError::tensor_count(n)));
  // A pass of its own, so a wrong group in any spec is reported ahead of a duplicate name or bad
  // shape in an earlier one.
  for (const auto& spec : specs) {
    if (spec.scale_group != 128) return unexpected(package(DravV2PackageError::scale_group_size(spec.scale_group)));
  }
  const DravV2PlanePhysical plane = drav_v2_plane_physical(codec, kDravV2TileCoefficients, 128);
  DravV2UniformRateModel m;
  m.codec_ = codec;
  m.tensor_count_ = n;
  m.bytes_per_plane_ = plane.payload_bytes + plane.scale_bytes;
  m.fixed_serialized_ = kDravV2HeaderBytes;
  std::set<std::string_view> names;
  for (const auto& spec : specs) {
    if (!names.insert(spec.name).second) return unexpected(package(DravV2PackageError::duplicate_name(spec.name)));
    if (spec.shape.empty()) return unexpected(package(DravV2PackageError::empty_shape()));
    std::uint64_t c = 1;
    for (std::size_t i = 0; i < spec.shape.size(); ++i) {
      if (spec.shape[i] == 0) return unexpected(package(DravV2PackageError::zero_dimension(i)));
      if (!checked_mul_into(c, spec.shape[i])) {
        return unexpected(package(DravV2PackageError::dimension_product_overflow()));
      }
    }
    // Zero dimensions are already refused, so a product that passes is at least 256 and tiles at
    // least 1, which the subtraction below relies on. A 2 by 384 shape gives 768 coefficients, 3
    // tiles.
    if (c % kDravV2TileCoefficients != 0) return unexpected(DravV2UniformRateError::not_full_tiles(spec.name, c));
    const std::uint64_t tiles = c / kDravV2TileCoefficients;
    if (tiles * 3 * plane.payload_bytes >= kThreePlaneLimit || c > kMaxCoefficients) {
      return unexpected(package(DravV2PackageError::length_overflow()));
    }
    // The second term is zero up to 256 tiles; 257 tiles add 4 bytes and 513 add 8.
    const std::uint64_t resident = tiles / 4 + 4 * ((tiles - 1) / 256);
    if (!checked_add_into(m.total_tiles_, tiles) ||
        !checked_add_into(m.fixed_serialized_, kDravV2TensorRecordBytes + spec.name.size() + 8 * spec.shape.size()) ||
        !checked_add_into(m.fixed_resident_, resident)) {
      return unexpected(package(DravV2PackageError::length_overflow()));
    }
  }
  // Once three planes per tile fit, every smaller budget does too.
  const auto most = checked_mul(3 * m.total_tiles_, m.bytes_per_plane_);
  if (!checked_add_into(m.fixed_serialized_, m.total_tiles_ / 4) || !most ||
      !checked_add(m.fixed_serialized_, *most) || !checked_add(m.fixed_resident_, *most)) {
    return unexpected(package(DravV2PackageError::length_overflow()));
  }
  return m;
}

std::optional<PhysicalBytes> DravV2UniformRateModel::physical_bytes(std::uint64_t planes) const {
  const auto most = checked_mul(total_tiles_, 3u);
  // One to three planes per tile on average: 10 tiles accept 10 to 30 planes.
  if (!most || planes < total_tiles_ || planes > *most) return std::nullopt;
  const auto variable = checked_mul(planes, bytes_per_plane_);
  if (!variable) return std::nullopt;
  const auto serialized = checked_add(fixed_serialized_, *variable);
  const auto resident = checked_add(*variable, fixed_resident_);
  if (!serialized || *serialized > kU64Max - 7 || !resident) return std::nullopt;
  // Only the serialized size is rounded up to a multiple of 8, so 1001 becomes 1008 and 1008
  // stays; the check above keeps the added 7 from wrapping.
  return PhysicalBytes{(*serialized + 7) / 8 * 8, *resident};
}

}  // namespace quarvel
