// The closed-form size of a package of whole-tile tensors as a function of its total
// plane count: everything but the planes is fixed by the geometry, and every plane of a
// full tile costs the same. Profile allocation searches plane budgets with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_writer.hpp"
#include "format/physical_bytes.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] DravV2UniformRateError {
  enum class Kind : std::uint8_t { Package, NotFullTiles };
  Kind kind;
  DravV2PackageError package = DravV2PackageError::length_overflow();
  std::string name;                // NotFullTiles
  std::uint64_t coefficients = 0;  // NotFullTiles

  static DravV2UniformRateError from_package(DravV2PackageError e) { return {Kind::Package, std::move(e), {}, 0}; }
  static DravV2UniformRateError not_full_tiles(std::string name, std::uint64_t coefficients) {
    return {Kind::NotFullTiles, DravV2PackageError::length_overflow(), std::move(name), coefficients};
  }
  std::string message() const;
  friend bool operator==(const DravV2UniformRateError&, const DravV2UniformRateError&) = default;
};

class DravV2UniformRateModel {
 public:
  // Requires 1 to 2^26 - 1 tensors, scale groups of 128, unique names and shapes of whole
  // 256-coefficient tiles, small enough that three planes per tile stay below 2^32 bytes.
  static Result<DravV2UniformRateModel, DravV2UniformRateError> create(DravV2Codec codec,
                                                                       std::span<const DravV2StreamTensorSpec> specs);

  // Sizes with `planes` planes in total; none outside T..=3T or on overflow.
  std::optional<PhysicalBytes> physical_bytes(std::uint64_t planes) const;

  std::uint64_t tensor_count() const { return tensor_count_; }
  std::uint64_t total_tiles() const { return total_tiles_; }
  std::uint64_t fixed_serialized_bytes() const { return fixed_serialized_; }
  std::uint64_t fixed_resident_bytes() const { return fixed_resident_; }
  std::uint64_t bytes_per_plane() const { return bytes_per_plane_; }
  DravV2Codec codec() const { return codec_; }

 private:
  std::uint64_t tensor_count_ = 0;
  std::uint64_t total_tiles_ = 0;
  std::uint64_t fixed_serialized_ = 0;
  std::uint64_t fixed_resident_ = 0;
  std::uint64_t bytes_per_plane_ = 0;
  DravV2Codec codec_ = DravV2Codec::D2;
};

}  // namespace quarvel
