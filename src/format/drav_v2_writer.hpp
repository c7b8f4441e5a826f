// The streaming package writer. A plan computes the whole byte layout from the tensor
// definitions and every tile's plane count; the writer then lays down all metadata
// at once (so the file has its final length before the first plane) and accepts planes
// tile by tile, in package order, writing each at its planned offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_layout.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/file_writer.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct DravV2StreamTensorSpec {
  DravV2Transform transform;
  std::string name;
  std::vector<std::uint64_t> shape;
  std::size_t scale_group = 128;  // 64 makes the package version 2

  // Checks, in order: empty name, name length ≥ 2^32, empty shape, rank ≥ 2^32, then each
  // dimension for zero and the running product for overflow. The group is 128.
  static Result<DravV2StreamTensorSpec, DravV2PackageError> new_with_layout(std::string_view name,
                                                                            std::vector<std::uint64_t> shape,
                                                                            DravV2Transform transform);
};

struct PlannedTensor {
  DravV2StreamTensorSpec spec;
  std::uint64_t coefficients = 0;
  std::uint64_t tiles = 0;
  std::uint64_t full_tiles = 0;
  std::uint64_t first_full_tile = 0;  // global index: full tiles of all earlier tensors
  std::uint64_t first_tile = 0;       // package index of its first tile: tiles of all earlier tensors
  std::uint64_t record_offset = 0;
  std::uint64_t payload_offset = 0;
  std::uint64_t payload_length = 0;
  std::uint64_t scale_offset = 0;
  std::uint64_t scale_length = 0;
  std::uint8_t ragged = 0;         // 1 when C mod 256 is nonzero
  std::uint8_t ragged_planes = 0;  // the plane count of that last tile
};

// The byte accounting of a package: what a plan promises and what the strict reader
// measures again from the file.
struct DravV2PackageLedger {
  static constexpr std::size_t kEncodedBytes = 121;

  std::uint64_t metadata_bytes = 0;  // header, fixed record fields, names, shapes
  std::uint64_t layout_bytes = 0;    // 24 per tensor
  std::uint64_t presence_map_bytes = 0;
  std::uint64_t allocation_map_bits = 0;  // 2 per tile, ragged ones included
  std::uint64_t outside_map_presence_bits = 0;
  std::uint64_t ragged_presence_bits = 0;
  std::uint64_t tiles = 0;
  std::uint64_t tile_capacity = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t alignment_bytes = 0;
  std::uint64_t unpadded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t padding_trits = 0;
  std::uint64_t terminal_padding_bits = 0;
  std::uint8_t header_tail_bits = 0;

  // The fields in order, little-endian: fifteen u64 and one byte.
  std::array<std::uint8_t, kEncodedBytes> to_bytes() const;
  friend bool operator==(const DravV2PackageLedger&, const DravV2PackageLedger&) = default;
};

// A borrowed source of per-tile plane counts: each call yields the next count, or nothing
// at the end. Wraps any callable without copying or allocating.
class DravV2PlaneCountSource {
 public:
  template <class F>
    requires std::is_invocable_r_v<std::optional<std::uint8_t>, F&>
  DravV2PlaneCountSource(F& f)  // NOLINT: adapts callables at the call site
      : object_(&f), call_([](void* o) -> std::optional<std::uint8_t> { return (*static_cast<F*>(o))(); }) {}
  std::optional<std::uint8_t> next() { return call_(object_); }

 private:
  void* object_;
  std::optional<std::uint8_t> (*call_)(void*);
};

// Counts from a span, one per tile in package order.
struct DravV2SpanPlaneCounts {
  std::span<const std::uint8_t> counts;
  std::size_t next = 0;
  std::optional<std::uint8_t> operator()() {
    if (next == counts.size()) return std::nullopt;
    return counts[next++];
  }
};

class DravV2PackageStreamPlan {
 public:
  // Checks, in order: the tensor count, duplicate names, then each declaration's name, group and
  // shape with the running sums, the allocations, the total tile count, the plane counts
  // tile by tile, and that the counts end with the last tile.
  static Result<DravV2PackageStreamPlan, DravV2PackageError> create(DravV2Codec codec,
                                                                    std::vector<DravV2StreamTensorSpec> specs,
                                                                    DravV2PlaneCountSource plane_counts);
  static Result<DravV2PackageStreamPlan, DravV2PackageError> create(DravV2Codec codec,
                                                                    std::vector<DravV2StreamTensorSpec> specs,
                                                                    std::span<const std::uint8_t> plane_counts) {
    DravV2SpanPlaneCounts source{plane_counts};
    return create(codec, std::move(specs), source);
  }

  // The plane count (1..3) of global full tile i, from the map and its tail bits.
  std::uint8_t full_plane_count(std::uint64_t i) const;

  std::span<const PlannedTensor> tensors() const { return tensors_; }
  std::span<const std::uint8_t> presence_map() const { return map_; }
  std::uint64_t map_offset() const { return map_offset_; }
  const DravV2PackageLedger& ledger() const { return ledger_; }
  std::uint64_t total_tiles() const { return total_tiles_; }
  std::uint32_t count_word() const { return count_word_; }
  std::uint16_t version() const { return version_; }
  DravV2Codec codec() const { return codec_; }
  std::uint8_t tail() const { return tail_; }

 private:
  DravV2PackageStreamPlan() = default;

  std::vector<PlannedTensor> tensors_;
  std::vector<std::uint8_t> map_;
  std::uint64_t map_offset_ = 0;
  DravV2PackageLedger ledger_;
  std::uint64_t total_tiles_ = 0;
  std::uint32_t count_word_ = 0;
  std::uint16_t version_ = kDravV2Version1;
  DravV2Codec codec_ = DravV2Codec::D2;
  std::uint8_t tail_ = 0;
};

struct [[nodiscard]] DravV2PackageStreamError {
  // Package shares the package error's indices 0-46; the others follow from 47.
  enum class Kind : std::uint8_t { Package, Io, OutputNotEmpty, ExtraTiles, TileCount, PlaneCount };
  Kind kind;
  DravV2PackageError package = DravV2PackageError::length_overflow();
  IoError io;
  std::array<std::uint64_t, 3> fields{};  // OutputNotEmpty: length; TileCount: expected, written;
                                          // PlaneCount: tile, required, supplied

  static DravV2PackageStreamError from_package(DravV2PackageError e) { return {Kind::Package, std::move(e), {}, {}}; }
  static DravV2PackageStreamError from_io(IoError e) { return {Kind::Io, DravV2PackageError::length_overflow(), e, {}}; }
  static DravV2PackageStreamError output_not_empty(std::uint64_t length) {
    return {Kind::OutputNotEmpty, DravV2PackageError::length_overflow(), {}, {length, 0, 0}};
  }
  static DravV2PackageStreamError extra_tiles() { return {Kind::ExtraTiles, DravV2PackageError::length_overflow(), {}, {}}; }
  static DravV2PackageStreamError tile_count(std::uint64_t expected, std::uint64_t written) {
    return {Kind::TileCount, DravV2PackageError::length_overflow(), {}, {expected, written, 0}};
  }
  static DravV2PackageStreamError plane_count(std::uint64_t tile, std::uint64_t required, std::uint64_t supplied) {
    return {Kind::PlaneCount, DravV2PackageError::length_overflow(), {}, {tile, required, supplied}};
  }

  // 0-46 for a package error, then 47 (I/O) to 51 (plane count).
  std::size_t index() const;
  std::string message() const;
  friend bool operator==(const DravV2PackageStreamError&, const DravV2PackageStreamError&) = default;
};

// The I/O variant carrying the failure's kind.
inline DravV2PackageStreamError stream_io(IoError error) { return DravV2PackageStreamError::from_io(error); }

class DravV2PackageStreamWriter;

// The planes of one planned tensor, checked, packed and written at that tensor's planned
// offsets: what the stream writer does for the tensor it has reached, for any one tensor.
// Writers of different tensors of one package may run on different threads at once, each
// writing only its own tensor's payload and scale regions with positioned writes. Borrows the
// stream writer, which must outlive it.
class DravV2PackageTensorWriter {
 public:
  // The next tile's planes, every plane checked before a byte is buffered; the tensor's last
  // tile writes out what is buffered and proves both regions exactly full. The errors name
  // the tile by its package index, as the stream writer's do.
  Result<void, DravV2PackageStreamError> push_planes(std::span<const DravV2Plane> planes);
  Result<void, DravV2PackageStreamError> push_planes(std::span<const DravV2PlaneSpan> planes);

  std::size_t tensor() const { return tensor_; }
  std::uint64_t tiles_written() const { return tile_; }
  bool complete() const;

 private:
  friend class DravV2PackageStreamWriter;
  // Bytes bound for one region of the file, flushed at their planned offset.
  struct Pending {
    std::uint64_t offset = 0;  // file offset of bytes[0]
    std::vector<std::uint8_t> bytes;
  };
  DravV2PackageTensorWriter(const DravV2PackageStreamPlan& plan, const FileWriter& file, std::size_t tensor);
  template <class Plane>
  Result<void, DravV2PackageStreamError> push_planes_of(std::span<const Plane> planes);
  Result<void, DravV2PackageStreamError> flush(Pending& region);

  const DravV2PackageStreamPlan* plan_;
  const FileWriter* file_;
  std::size_t tensor_;
  std::uint64_t tile_ = 0;  // within the tensor
  std::uint64_t payload_cursor_ = 0;
  std::uint64_t scale_cursor_ = 0;
  Pending payload_;
  Pending scales_;
};

class DravV2PackageStreamWriter {
 public:
  // Requires an empty file, then writes the header, every record with its name and shape,
  // the presence map and the alignment; the payload and scale regions are left for planes.
  static Result<DravV2PackageStreamWriter, DravV2PackageStreamError> create(FileWriter file,
                                                                            DravV2PackageStreamPlan plan);

  // The planes of the next tile in package order. All planes are checked before a byte
  // is written.
  Result<void, DravV2PackageStreamError> push_planes(std::span<const DravV2Plane> planes);
  // The same for planes held elsewhere.
  Result<void, DravV2PackageStreamError> push_planes(std::span<const DravV2PlaneSpan> planes);

  // A writer of tensor k's planes (k below the plan's tensor count), for a caller that writes
  // tensors apart, on other threads say. Such a tensor counts once `accept` took its writer.
  DravV2PackageTensorWriter tensor_writer(std::size_t k) const;
  // Takes the writer of the tensor this writer has reached, holding every tile of it, as if
  // its tiles had been pushed here; any other is the tile-count failure.
  Result<void, DravV2PackageStreamError> accept(const DravV2PackageTensorWriter& done);

  // Proves that every planned tile arrived and the file has the planned length, and hands
  // back the plan's ledger with the file (not synced: durability is the caller's step).
  // On failure the file is closed.
  Result<std::pair<DravV2PackageLedger, FileWriter>, DravV2PackageStreamError> finish() &&;

  const DravV2PackageStreamPlan& plan() const { return plan_; }

 private:
  template <class Plane>
  Result<void, DravV2PackageStreamError> push_planes_of(std::span<const Plane> planes);
  DravV2PackageStreamWriter(FileWriter file, DravV2PackageStreamPlan plan);

  DravV2PackageStreamPlan plan_;
  std::size_t tensor_ = 0;     // the tensor the pushed tiles go to
  std::uint64_t written_ = 0;  // tiles of the package so far
  FileWriter file_;
  std::optional<DravV2PackageTensorWriter> current_;  // the writer of tensor_, once it has a tile
};

}  // namespace quarvel
