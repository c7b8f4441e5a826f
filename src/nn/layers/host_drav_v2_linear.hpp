// The exact host product over one packaged ternary matrix. The matrix stays in the
// package's own indexed form (codec-encoded planes, f16 group scales, a 2-bit allocation
// map and u32 rank prefixes), exactly the bytes the package's runtime ledger counts; every
// product decodes the planes it needs and never builds f32 weights.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_index.hpp"
#include "nn/nn_error.hpp"
#include "platform/alloc.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace quarvel::host_kernel {
struct WholeTileJob;
}

namespace quarvel {

class HostDravV2Linear {
 public:
  // Streams tensor `name` out of an open package and checks every staged arena against the
  // package's validated ledger.
  static Result<HostDravV2Linear, NnError> from_reader(DravV2PackedTensorSource& reader, std::string_view name);

  // output[i][R] = Σ over the row's segments (one scale group of one tile each, ascending),
  // over the tile's planes in order, of scale × (± activations of the segment's columns,
  // ascending from +0.0). input is n × cols, output n × rows. Runs on the calling thread.
  Result<void, NnError> forward(std::span<const float> input, std::uint64_t n, std::span<float> output) const;

  // The exact f32 rows of `tokens`, n × cols values.
  Result<void, NnError> gather_rows(std::span<const std::uint32_t> tokens, std::span<float> output) const;

  // 1 to 3.
  Result<std::uint64_t, NnError> tile_plane_count(std::uint64_t tile) const;

  struct PlaneSlices {
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint16_t> scales;
  };
  // Plane k of tile t, a tile of `tile_len` coefficients.
  Result<PlaneSlices, NnError> plane(std::uint64_t tile, std::uint64_t k, std::uint64_t tile_len) const;

  std::span<const std::uint8_t> payload() const { return payload_; }
  std::span<const std::uint16_t> scales() const { return scales_; }
  std::span<const std::uint8_t> allocation_map() const { return allocation_map_; }
  std::span<const std::uint32_t> rank_prefixes() const { return rank_prefixes_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  std::uint64_t scale_group_size() const { return scale_group_size_; }
  std::uint64_t coefficients() const { return coefficients_; }
  std::uint64_t tiles() const { return tiles_; }
  std::uint64_t planes() const { return planes_; }
  std::uint32_t terminal_map_value() const { return terminal_map_value_; }
  DravV2Codec codec() const { return codec_; }

  // (rows, cols) of a tensor the host linear can hold, else InvalidArtifact.
  static Result<std::pair<std::uint64_t, std::uint64_t>, NnError> validate_geometry(std::string_view name,
                                                                                    const IndexedTensor& tensor);

  // An empty list whose capacity is exactly `count`, or ResourceExhausted naming `label`.
  template <class T>
  static Result<std::vector<T>, NnError> reserved_vec(std::uint64_t count, std::string_view label) {
    std::vector<T> v;
    if (!try_reserve_exact(v, count)) {
      return unexpected(NnError::resource_exhausted(format_message("allocate {} elements for host DRAV V2 {}", count, label)));
    }
    return v;
  }

  static NnError invalid(std::string_view name, std::string_view message);
  static NnError non_finite(std::uint64_t row, std::uint64_t column);

  // The walk exactly as the product is defined, one segment and one plane at a time. The
  // fast path must agree with it bit for bit; it also names the first failure in order.
  Result<void, NnError> forward_reference(std::span<const float> input, std::uint64_t n, std::span<float> output) const;
  // The fast path over whole-tile rows (cols a multiple of 256); false when it met anything
  // it does not handle (a bad code, a non-finite value), leaving the reference to report it.
  bool forward_whole_tile_rows(std::span<const float> input, std::uint64_t n, std::span<float> output,
                               bool allow_simd) const;
  // The same through one given kernel copy (host_kernel::available_whole_tile_rows()).
  bool forward_whole_tile_rows_with(std::span<const float> input, std::uint64_t n, std::span<float> output,
                                    bool (*kernel)(const host_kernel::WholeTileJob&)) const;

 private:
  friend class HostDravV2Stager;
  HostDravV2Linear() = default;

  std::vector<std::uint8_t> payload_;
  std::vector<std::uint16_t> scales_;
  std::vector<std::uint8_t> allocation_map_;
  std::vector<std::uint32_t> rank_prefixes_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  std::uint64_t scale_group_size_ = 0;
  std::uint64_t coefficients_ = 0;
  std::uint64_t tiles_ = 0;
  std::uint64_t planes_ = 0;
  std::uint32_t terminal_map_value_ = 0;
  DravV2Codec codec_ = DravV2Codec::D2;
};

}  // namespace quarvel
