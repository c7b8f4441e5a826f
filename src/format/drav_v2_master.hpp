// The canonical metadata record of a tensor master: which tensor, fitted from what, under
// which constraint, and the derived sizes of the tile-frame payload that follows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/drav_v2_master_error.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::size_t kDravV2MasterRecordMaxBytes = 131072;
inline constexpr std::size_t kDravV2MasterMaxNameBytes = 65536;
inline constexpr std::size_t kDravV2MasterMaxRank = 32;
inline constexpr std::uint16_t kDravV2MasterVersion = 1;
inline constexpr char kDravV2MasterMagic[8] = {'Q', 'D', 'V', '2', 'M', 'T', 'R', '\0'};
// The record without name and dimensions: fixed fields and the checksum.
inline constexpr std::size_t kDravV2MasterFixedBytes = 378;

enum class DravV2FitConstraint : std::uint8_t { Dense = 0, S34 = 1 };

// "Dense" or "S34".
std::string_view drav_v2_fit_constraint_name(DravV2FitConstraint constraint);

struct DravV2MasterEvidence {
  Digest32 recipe_digest{};
  Digest32 reference_solver_id{};
  Digest32 activation_cache_digest{};
  Digest32 curvature_evidence_digest{};
  std::optional<Digest32> extra_evidence_digest;
  std::optional<Digest32> parent_lineage_digest;  // present exactly when track is not 0
  std::uint8_t track = 0;                         // 0 to 2

  friend bool operator==(const DravV2MasterEvidence&, const DravV2MasterEvidence&) = default;
};

// Byte 1 and the digest when present; byte 0 and 32 zero bytes when absent.
std::array<std::uint8_t, 33> encode_optional_digest(const std::optional<Digest32>& digest);

// The payload length of a master: the sum of its tile frame sizes.
Result<std::uint64_t, DravV2MasterError> payload_bytes(std::uint64_t coefficient_count, std::uint8_t pmax);

// The size of one tile frame of n coefficients: 1 + pmax × (16 + ceil(n/5) + 2·ceil(n/128)).
constexpr std::uint64_t master_frame_bytes(std::uint64_t n, std::uint64_t pmax) {
  return 1 + pmax * (16 + (n + 4) / 5 + 2 * ((n + 127) / 128));
}

class DravV2MasterTensorSpec {
 public:
  // Checks, in order: name length 1..=65536, rank 1..=32 with no zero dimension, pmax 2 or
  // 3, track and lineage digest paired, the dimension product and then the payload length
  // within u64. The derived sizes are computed here, never taken from the caller.
  static Result<DravV2MasterTensorSpec, DravV2MasterError> create(
      std::string name, std::vector<std::uint64_t> shape, const Digest32& source_model_id,
      const Digest32& semantic_source_digest, const Digest32& source_tensor_digest, std::uint64_t tensor_ordinal,
      DravV2MasterEvidence evidence, DravV2FitConstraint constraint, std::uint8_t pmax);

  // The strict decoder: anything but the exact bytes canonical_bytes would write fails.
  static Result<DravV2MasterTensorSpec, DravV2MasterError> from_canonical_bytes(std::span<const std::uint8_t> bytes);

  Result<std::vector<std::uint8_t>, DravV2MasterError> canonical_bytes() const;
  // The frame size of tile `tile_index`.
  Result<std::uint64_t, DravV2MasterError> tile_frame_bytes(std::uint64_t tile_index) const;
  // The coefficient count of tile `tile_index` (which must be below tile_count).
  std::uint64_t tile_length(std::uint64_t tile_index) const;

  std::uint64_t tensor_ordinal() const { return tensor_ordinal_; }
  const Digest32& source_model_id() const { return source_model_id_; }
  const Digest32& semantic_source_digest() const { return semantic_source_digest_; }
  const Digest32& source_tensor_digest() const { return source_tensor_digest_; }
  const DravV2MasterEvidence& evidence() const { return evidence_; }
  DravV2FitConstraint constraint() const { return constraint_; }
  std::uint8_t pmax() const { return pmax_; }
  const std::string& name() const { return name_; }
  std::span<const std::uint64_t> shape() const { return shape_; }
  std::uint64_t coefficient_count() const { return coefficient_count_; }
  std::uint64_t tile_count() const { return tile_count_; }
  std::uint64_t payload_length() const { return payload_length_; }

  friend bool operator==(const DravV2MasterTensorSpec&, const DravV2MasterTensorSpec&) = default;

 private:
  DravV2MasterTensorSpec() = default;

  std::uint64_t tensor_ordinal_ = 0;
  Digest32 source_model_id_{};
  Digest32 semantic_source_digest_{};
  Digest32 source_tensor_digest_{};
  DravV2MasterEvidence evidence_;
  DravV2FitConstraint constraint_ = DravV2FitConstraint::Dense;
  std::uint8_t pmax_ = 0;
  std::string name_;
  std::vector<std::uint64_t> shape_;
  std::uint64_t coefficient_count_ = 0;
  std::uint64_t tile_count_ = 0;
  std::uint64_t payload_length_ = 0;
};

// The bounded little-endian reader of master records; reading past the end is
// "truncated bytes".
class DravV2MasterCursor {
 public:
  explicit DravV2MasterCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  Result<std::span<const std::uint8_t>, DravV2MasterError> bytes(std::size_t n);
  Result<std::uint8_t, DravV2MasterError> u8();
  Result<std::uint16_t, DravV2MasterError> u16();
  Result<std::uint32_t, DravV2MasterError> u32();
  Result<std::uint64_t, DravV2MasterError> u64();
  Result<Digest32, DravV2MasterError> digest();
  // Tag 1 and any 32 bytes: present. Tag 0 and 32 zero bytes: absent. Else "optional digest".
  Result<std::optional<Digest32>, DravV2MasterError> optional_digest();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace quarvel
