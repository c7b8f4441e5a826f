// The tile frames that follow a tensor-master record: per tile, the whole prefix family of
// planes in B3 form with their scales and the losses of every prefix. Validated as it
// streams in, which also yields the master's identity and its parent lineage digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "format/drav_v2_master.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct DravV2PrefixLoss {
  double curvature_loss = 0;
  double plain_loss = 0;
  friend bool operator==(const DravV2PrefixLoss&, const DravV2PrefixLoss&) = default;
};

// A validated tile seen in place: its planes' trits and scales lie in the decoder's own
// buffers and are valid only for the call that hands the view out.
struct DravV2MasterTileView {
  std::span<const DravV2PrefixLoss> prefix_losses;  // pmax entries, prefix 1 first
  std::span<const Trit> trits[kDravV2MaxTilePlanes];
  std::span<const std::uint16_t> scales[kDravV2MaxTilePlanes];
  std::size_t planes = 0;
  std::size_t len = 0;
  std::uint8_t admissible_prefix = 0;

  // The planes as views, group size 128; the first `planes` entries are the tile's.
  std::array<DravV2PlaneSpan, kDravV2MaxTilePlanes> plane_views() const {
    std::array<DravV2PlaneSpan, kDravV2MaxTilePlanes> out{};
    for (std::size_t k = 0; k < planes && k < kDravV2MaxTilePlanes; ++k) out[k] = DravV2PlaneSpan(trits[k], scales[k], 128);
    return out;
  }
};

struct DravV2MasterTile {
  std::vector<DravV2PrefixLoss> prefix_losses;  // pmax entries, prefix 1 first
  DravV2Tile tile;                              // all pmax planes, group size 128
  std::uint8_t admissible_prefix = 0;           // 1 to pmax
  friend bool operator==(const DravV2MasterTile&, const DravV2MasterTile&) = default;
};

// Every loss finite with its sign bit clear; 1 <= A <= number of pairs; curvature losses of
// prefixes 1..A non-increasing within max(|x|·1e-12, 1e-12) of the previous one.
Result<void, DravV2MasterError> validate_prefix_curve(std::span<const DravV2PrefixLoss> losses,
                                                      std::uint8_t admissible_prefix);

// Strictly decodes the frame of tile `tile_index` of the master that `spec` describes.
Result<DravV2MasterTile, DravV2MasterError> decode_tile(const DravV2MasterTensorSpec& spec, std::uint64_t tile_index,
                                                        std::span<const std::uint8_t> frame);

// The identity hasher of the master `spec` describes, primed with the radix-3 tag and the
// record's u64 length and canonical bytes; the writer and the decoder feed it the frames.
Result<Blake3Hasher, DravV2MasterError> master_identity_hasher(const DravV2MasterTensorSpec& spec);

// The lineage of a master's planes: shape, group size, constraint, pmax and every plane's
// trits and scales, independent of losses, record digests and frame encoding.
class DravV2ParentTensorLineageHasher {
 public:
  static Result<DravV2ParentTensorLineageHasher, DravV2MasterError> create(std::span<const std::uint64_t> dims,
                                                                           std::uint64_t scale_group_size,
                                                                           DravV2FitConstraint constraint,
                                                                           std::uint8_t pmax);
  // The next tile; any failure poisons the hasher.
  Result<void, DravV2MasterError> push_tile(const DravV2Tile& tile);
  // As push_tile, for a tile seen in place: the same checks in the same order, the same bytes.
  Result<void, DravV2MasterError> push_view(const DravV2MasterTileView& tile);
  Result<Digest32, DravV2MasterError> finish() &&;

 private:
  // The checks every tile starts with; the length of the next tile's coefficients.
  Result<std::uint64_t, DravV2MasterError> next_tile_length();
  explicit DravV2ParentTensorLineageHasher(Blake3StagedHasher hasher) : hasher_(std::move(hasher)) {}
  void put_u64(std::uint64_t v);

  std::uint64_t coefficient_count_ = 0;
  std::uint64_t tile_count_ = 0;
  std::uint64_t scale_group_size_ = 0;
  std::uint64_t tiles_pushed_ = 0;
  Blake3StagedHasher hasher_;
  std::uint8_t pmax_ = 0;
  bool poisoned_ = false;
};

struct DravV2MasterDecoded {
  Digest32 identity{};
  Digest32 parent_lineage{};
  std::uint64_t payload_length = 0;
  std::uint64_t tiles = 0;
  friend bool operator==(const DravV2MasterDecoded&, const DravV2MasterDecoded&) = default;
};

// Validates a master payload in one pass, in chunks of any size, keeping at most one frame.
// The record is borrowed and must outlive the decoder.
class DravV2MasterTensorDecoder {
 public:
  static Result<DravV2MasterTensorDecoder, DravV2MasterError> create(const DravV2MasterTensorSpec& spec);

  // Hands every completed and validated tile, in order, to `action`, which returns
  // Result<void, DravV2MasterError>. Any failure, the action's included, poisons the decoder.
  template <class Action>
  Result<void, DravV2MasterError> push_bytes(std::span<const std::uint8_t> chunk, Action&& action) {
    using Callable = std::remove_reference_t<Action>;
    auto thunk = [](void* ctx, DravV2MasterTile&& tile) -> Result<void, DravV2MasterError> {
      return (*static_cast<Callable*>(ctx))(std::move(tile));
    };
    return push_bytes_impl(chunk, thunk, const_cast<void*>(static_cast<const void*>(&action)));
  }
  // As above, for a caller that only validates.
  Result<void, DravV2MasterError> push_bytes(std::span<const std::uint8_t> chunk);
  // As push_bytes with an action, handing each validated tile to `action` as a view
  // (Result<void, DravV2MasterError> action(const DravV2MasterTileView&)). A frame is decoded
  // into buffers the decoder reuses, so a whole payload costs no allocation per tile; a frame
  // that fails any check is decoded again by decode_tile, whose error is the one reported.
  template <class Action>
  Result<void, DravV2MasterError> push_bytes_viewed(std::span<const std::uint8_t> chunk, Action&& action) {
    using Callable = std::remove_reference_t<Action>;
    auto thunk = [](void* ctx, const DravV2MasterTileView& tile) -> Result<void, DravV2MasterError> {
      return (*static_cast<Callable*>(ctx))(tile);
    };
    return push_bytes_impl(chunk, nullptr, thunk, const_cast<void*>(static_cast<const void*>(&action)));
  }

  Result<DravV2MasterDecoded, DravV2MasterError> finish() &&;

 private:
  using Thunk = Result<void, DravV2MasterError> (*)(void*, DravV2MasterTile&&);
  using ViewThunk = Result<void, DravV2MasterError> (*)(void*, const DravV2MasterTileView&);
  DravV2MasterTensorDecoder(const DravV2MasterTensorSpec& spec, Blake3Hasher identity,
                            DravV2ParentTensorLineageHasher lineage)
      : spec_(&spec),
        identity_(staged_for_stream(std::move(identity), spec.payload_length())),
        lineage_(std::move(lineage)) {}
  Result<void, DravV2MasterError> push_bytes_impl(std::span<const std::uint8_t> chunk, Thunk thunk, void* ctx) {
    return push_bytes_impl(chunk, thunk, nullptr, ctx);
  }
  Result<void, DravV2MasterError> push_bytes_impl(std::span<const std::uint8_t> chunk, Thunk thunk, ViewThunk view,
                                                  void* ctx);
  Result<void, DravV2MasterError> complete_frame(std::span<const std::uint8_t> frame, Thunk thunk, ViewThunk view,
                                                 void* ctx);
  // Decodes frame `tile_index_` into the scratch buffers when every check passes; false
  // (nothing reported) on any failure, which decode_tile then names.
  bool decode_in_place(std::span<const std::uint8_t> frame, DravV2MasterTileView& view);

  const DravV2MasterTensorSpec* spec_;
  std::vector<std::uint8_t> frame_;
  // Scratch of decode_in_place: the losses, every plane's trits one after another, their
  // scales, and the S34 check's packed bytes.
  std::vector<DravV2PrefixLoss> losses_;
  std::vector<Trit> trits_;
  std::vector<std::uint16_t> scales_;
  std::vector<std::uint8_t> packed_;
  Blake3StagedHasher identity_;
  DravV2ParentTensorLineageHasher lineage_;
  std::uint64_t tile_index_ = 0;
  std::uint64_t accepted_ = 0;
  bool poisoned_ = false;
};

}  // namespace quarvel
