// What an open package's index says about one tensor, and how the package hands out a
// tensor's planes. The strict reader fills these; consumers such as the host linear read
// them without knowing how the reader is built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_layout.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The bytes one tensor occupies in the runtime's resident form.
struct DravV2IndexedRuntimeLedger {
  std::uint64_t payload_bytes = 0;
  std::uint64_t scale_bytes = 0;           // 2 per f16 scale
  std::uint64_t allocation_map_bytes = 0;  // floor(2·tiles / 8)
  std::uint64_t rank_prefix_bytes = 0;     // 4 · floor((tiles − 1) / 256)
  std::uint64_t allocation_map_bits = 0;   // 2 · tiles
  std::uint64_t terminal_map_bits = 0;     // (2 · tiles) mod 8
  std::uint64_t reserved = 0;
  std::uint64_t tiles = 0;
  std::uint64_t planes = 0;
  std::uint64_t resident_bytes = 0;  // rank prefixes + payload + map + scales

  // Field by field; package error 25 when any field overflows.
  static Result<DravV2IndexedRuntimeLedger, DravV2PackageError> checked_add(const DravV2IndexedRuntimeLedger& a,
                                                                           const DravV2IndexedRuntimeLedger& b);
  friend bool operator==(const DravV2IndexedRuntimeLedger&, const DravV2IndexedRuntimeLedger&) = default;
};

// The plain BLAKE3 digests of one tensor's payload range and of its scale range.
struct TensorSectionDigest {
  std::array<std::uint8_t, 32> payload{};
  std::array<std::uint8_t, 32> scales{};
  friend bool operator==(const TensorSectionDigest&, const TensorSectionDigest&) = default;
};

// One tensor of an open package's name-sorted index.
struct IndexedTensor {
  std::string name;
  DravV2Transform transform;
  std::vector<std::uint64_t> dims;
  std::uint64_t coefficients = 0;
  std::uint64_t scale_group_size = 0;  // 64 or 128
  std::uint64_t tiles = 0;
  DravV2IndexedRuntimeLedger ledger;
  std::uint64_t planes = 0;  // summed over the tiles
  std::uint64_t payload_length = 0;
  std::uint64_t scale_length = 0;
  std::array<std::uint8_t, 32> semantic_digest{};  // content only: no name
  std::uint8_t ragged = 0;         // 1 when the last tile is shorter than 256
  std::uint8_t ragged_planes = 0;  // that tile's plane count
  std::uint64_t record_offset = 0;
  std::uint64_t metadata_length = 0;  // record, name and dimensions
  std::uint64_t payload_offset = 0;
  std::uint64_t scale_offset = 0;
  std::uint64_t first_full_tile = 0;  // global number of its first full tile
  std::uint64_t full_tiles = 0;
  std::array<std::uint8_t, 32> metadata_digest{};
  TensorSectionDigest sections;
};

// One plane as a tensor visit delivers it: tiles ascending, planes in order within a tile.
struct DravV2PlaneView {
  std::uint64_t tile_index = 0;
  std::uint64_t plane_index = 0;       // within the tile
  std::uint64_t tile_plane_count = 0;  // 1 to 3
  std::uint64_t tile_len = 0;          // L, the tile's logical length
  std::span<const std::uint8_t> codec_bytes;  // the plane's bytes exactly as stored
  std::span<const Trit> trits;                // the L decoded trits
  std::span<const std::uint16_t> scales;      // ceil(L / g) f16 bit patterns
};

// Receives every plane of a visit. It cannot stop the visit: the package verifies the whole
// tensor whatever the visitor thinks, so a visitor keeps its own first failure.
class DravV2PlaneVisitor {
 public:
  virtual void visit_plane(const DravV2PlaneView& plane) = 0;

 protected:
  ~DravV2PlaneVisitor() = default;
};

// The queries of an open package that its consumers use.
class DravV2PackedTensorSource {
 public:
  virtual ~DravV2PackedTensorSource() = default;
  virtual DravV2Codec codec() const = 0;
  // Sorted by name bytes (shorter name first on a common prefix).
  virtual std::span<const IndexedTensor> indexed_tensors() const = 0;
  // Re-verifies and streams one tensor's planes; a failure is the package error's text.
  virtual Result<void, std::string> visit_packed_tensor(std::string_view name, DravV2PlaneVisitor& visitor) = 0;
};

}  // namespace quarvel
