#include "format/drav_v2_rate.hpp"

#include <set>
#include <string_view>

#include "format/drav_v2_layout.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The largest whole-tile tensor the model admits: 715,827,882 tiles.
constexpr std::uint64_t kMaxCoefficients = 183'251'937'792;
constexpr std::uint64_t kThreePlaneLimit = std::uint64_t{1} << 32;

DravV2UniformRateError package(DravV2PackageError e) { return DravV2UniformRateError::from_package(std::move(e)); }

bool add(std::uint64_t& sum, std::uint64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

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
      if (__builtin_mul_overflow(c, spec.shape[i], &c)) {
        return unexpected(package(DravV2PackageError::dimension_product_overflow()));
      }
    }
    if (c % kDravV2TileCoefficients != 0) return unexpected(DravV2UniformRateError::not_full_tiles(spec.name, c));
    const std::uint64_t tiles = c / kDravV2TileCoefficients;
    if (tiles * 3 * plane.payload_bytes >= kThreePlaneLimit || c > kMaxCoefficients) {
      return unexpected(package(DravV2PackageError::length_overflow()));
    }
    const std::uint64_t resident = tiles / 4 + 4 * ((tiles - 1) / 256);
    if (!add(m.total_tiles_, tiles) ||
        !add(m.fixed_serialized_, kDravV2TensorRecordBytes + spec.name.size() + 8 * spec.shape.size()) ||
        !add(m.fixed_resident_, resident)) {
      return unexpected(package(DravV2PackageError::length_overflow()));
    }
  }
  std::uint64_t most = 0;
  std::uint64_t check = 0;
  if (!add(m.fixed_serialized_, m.total_tiles_ / 4) ||
      __builtin_mul_overflow(3 * m.total_tiles_, m.bytes_per_plane_, &most) ||
      __builtin_add_overflow(m.fixed_serialized_, most, &check) || __builtin_add_overflow(m.fixed_resident_, most, &check)) {
    return unexpected(package(DravV2PackageError::length_overflow()));
  }
  return m;
}

std::optional<PhysicalBytes> DravV2UniformRateModel::physical_bytes(std::uint64_t planes) const {
  std::uint64_t most = 0;
  if (__builtin_mul_overflow(total_tiles_, std::uint64_t{3}, &most) || planes < total_tiles_ || planes > most) {
    return std::nullopt;
  }
  std::uint64_t variable = 0, serialized = 0, resident = 0;
  if (__builtin_mul_overflow(planes, bytes_per_plane_, &variable) ||
      __builtin_add_overflow(fixed_serialized_, variable, &serialized) || serialized > UINT64_MAX - 7 ||
      __builtin_add_overflow(variable, fixed_resident_, &resident)) {
    return std::nullopt;
  }
  return PhysicalBytes{(serialized + 7) / 8 * 8, resident};
}

}  // namespace quarvel
