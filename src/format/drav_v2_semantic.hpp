// The codec-independent content digest of a packaged ternary tensor: decoded trits and raw
// scale bits, tile by tile, so D2, B3 and S34 packages of one tensor share one digest.
// The name is never hashed; it travels beside the digest in SemanticTensor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/trit.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_layout.hpp"
#include "format/drav_v2_tile.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/endian.hpp"
#include "platform/result.hpp"

namespace quarvel {

class DravV2SemanticTensorHasher {
 public:
  // The named form: keeps name and shape for the SemanticTensor it finishes into. Checks
  // nothing; its callers have validated the layout.
  static DravV2SemanticTensorHasher create(std::string name, std::vector<std::uint64_t> dims,
                                           std::uint64_t coefficient_count, const DravV2Transform& transform,
                                           std::uint64_t scale_group_size, std::uint64_t tile_count);
  // Keeps nothing beside the hash state and finishes into the bare digest.
  static DravV2SemanticTensorHasher new_content_only(std::span<const std::uint64_t> dims,
                                                     std::uint64_t coefficient_count,
                                                     const DravV2Transform& transform,
                                                     std::uint64_t scale_group_size, std::uint64_t tile_count);

  // Before the first plane of every tile: its index, its length and its plane count.
  void write_tile_header(std::uint64_t tile_index, std::uint64_t tile_length, std::uint64_t plane_count);
  // One plane of at most 256 trits; no allocation.
  void update_plane(std::uint64_t plane_index, std::span<const Trit> trits, std::span<const std::uint16_t> scales);

  // The same records into any sink with update(const void*, std::size_t): a piece of the
  // stream hashed on another thread writes exactly what the two calls above hash.
  template <class Sink>
  static void put_tile_header(Sink& sink, std::uint64_t tile_index, std::uint64_t tile_length,
                              std::uint64_t plane_count);
  template <class Sink>
  static void put_plane(Sink& sink, std::uint64_t plane_index, std::span<const Trit> trits,
                        std::span<const std::uint16_t> scales);
  // The bytes a tile header and a plane record of `trits` trits and `scales` scales take.
  static constexpr std::uint64_t kTileHeaderBytes = 24;
  static constexpr std::uint64_t plane_record_bytes(std::uint64_t trits, std::uint64_t scales) {
    return 8 + 8 + trits + 8 + 2 * scales;
  }

  // The stream's bytes so far; a piece of the stream starting `offset` bytes in, under its
  // key; and the append of such a piece once the stream has reached its offset (false,
  // changing nothing, otherwise).
  std::uint64_t length() const { return hasher_.length(); }
  Blake3Piece piece(std::uint64_t offset) const { return hasher_.piece(offset); }
  // The same piece of any content-only stream, made without one at hand.
  static Blake3Piece content_piece(std::uint64_t offset) { return semantic_content_hasher().piece(offset); }
  bool append(const Blake3Piece& piece) { return hasher_.append(piece); }

  // Gathers up to `bytes` of the stream before hashing it, so a large tensor's stream is hashed
  // on the thread pool; the digest is the same. Before the first plane. Without the memory for
  // the stage it hashes as it goes.
  void stage(std::size_t bytes) noexcept;

  // Named form only.
  SemanticTensor finalize() &&;
  Digest32 finalize_content_digest() &&;

 private:
  DravV2SemanticTensorHasher(std::string name, std::vector<std::uint64_t> shape);
  // The preamble both forms share: schema tag, transform, scale group, rank, dimensions,
  // coefficient count and tile count.
  void with_inner(std::span<const std::uint64_t> dims, std::uint64_t coefficient_count,
                  const DravV2Transform& transform, std::uint64_t scale_group_size, std::uint64_t tile_count);
  void put_u64(std::uint64_t v);
  [[noreturn]] static void plane_longer_than_a_tile();

  std::string name_;
  std::vector<std::uint64_t> shape_;
  Blake3StagedHasher hasher_;
};

template <class Sink>
void DravV2SemanticTensorHasher::put_tile_header(Sink& sink, std::uint64_t tile_index, std::uint64_t tile_length,
                                                 std::uint64_t plane_count) {
  sink.emit(kTileHeaderBytes, [&](std::uint8_t* out) {
    store_le(out, tile_index);
    store_le(out + 8, tile_length);
    store_le(out + 16, plane_count);
  });
}

template <class Sink>
void DravV2SemanticTensorHasher::put_plane(Sink& sink, std::uint64_t plane_index, std::span<const Trit> trits,
                                           std::span<const std::uint16_t> scales) {
  if (trits.size() > kDravV2TileCoefficients) plane_longer_than_a_tile();
  // The plane's whole record: plane index, trit count, the trits as t + 1 (-1, 0, +1 -> 0, 1,
  // 2), scale count, scales; laid out straight into the sink's buffer where it has room.
  const std::size_t n = trits.size();
  const auto head = [&](std::uint8_t* out) {
    store_le(out, plane_index);
    store_le(out + 8, std::uint64_t{n});
    for (std::size_t i = 0; i < n; ++i) out[16 + i] = static_cast<std::uint8_t>(trits[i] + 1);
    store_le(out + 16 + n, std::uint64_t{scales.size()});
  };
  const auto put_scales = [&](std::uint8_t* out, std::span<const std::uint16_t> some) {
    for (std::size_t j = 0; j < some.size(); ++j) {
      out[2 * j] = static_cast<std::uint8_t>(some[j]);
      out[2 * j + 1] = static_cast<std::uint8_t>(some[j] >> 8);
    }
  };
  // A valid plane has at most four scales; more go to the sink in runs of their own.
  constexpr std::size_t kRecordScales = kDravV2TileCoefficients / 64;
  const std::size_t first = std::min(scales.size(), kRecordScales);
  sink.emit(plane_record_bytes(n, first), [&](std::uint8_t* out) {
    head(out);
    put_scales(out + 24 + n, scales.first(first));
  });
  for (std::size_t at = first; at < scales.size(); at += kRecordScales) {
    const auto run = scales.subspan(at, std::min(kRecordScales, scales.size() - at));
    sink.emit(2 * run.size(), [&](std::uint8_t* out) { put_scales(out, run); });
  }
}

// Validates a tensor's name and shape, then takes its group-128 tiles one at a time with
// the checks a producer of tiles must pass.
class DravV2SemanticTensorStream {
 public:
  static Result<DravV2SemanticTensorStream, DravV2PackageError> new_with_layout(std::string name,
                                                                                std::vector<std::uint64_t> shape,
                                                                                const DravV2Transform& transform);
  // A rejected tile hashes nothing and leaves the stream as it was.
  Result<void, DravV2PackageError> push_tile(std::span<const DravV2Plane> planes);
  // The same for planes held elsewhere.
  Result<void, DravV2PackageError> push_tile(std::span<const DravV2PlaneSpan> planes);
  Result<SemanticTensor, DravV2PackageError> finish() &&;

  std::uint64_t coefficient_count() const { return coefficient_count_; }
  std::uint64_t tile_count() const { return tile_count_; }
  std::uint64_t tiles_pushed() const { return tiles_pushed_; }

 private:
  template <class Plane>
  Result<void, DravV2PackageError> push_tile_of(std::span<const Plane> planes);
  DravV2SemanticTensorStream(DravV2SemanticTensorHasher hasher, std::uint64_t coefficients, std::uint64_t tiles)
      : hasher_(std::move(hasher)), coefficient_count_(coefficients), tile_count_(tiles) {}

  DravV2SemanticTensorHasher hasher_;
  std::uint64_t coefficient_count_;
  std::uint64_t tile_count_;
  std::uint64_t tiles_pushed_ = 0;
  std::uint64_t scale_group_size_ = 128;
};

}  // namespace quarvel
