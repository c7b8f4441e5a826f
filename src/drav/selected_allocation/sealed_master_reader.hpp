// Reading one sealed master tile by tile: its record streamed from the campaign's store with
// the store's verified read (identity, length, prefix, payload digest, unchanged file), the
// payload cut into tile frames and decoded one at a time. Whatever walks the tiles of a
// sealed campaign (verification of a bound allocation, its staging, the curves the
// selection plans from) reads its masters this way; memory stays one frame and one chunk.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "drav/qwen36_tensor_work/qwen36_tensor_work_error.hpp"
#include "drav/tensor_work_store/tensor_record.hpp"
#include "drav/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Hands every decoded tile of the master that `record` holds, in order, to `on_tile`
// (const DravV2MasterTile& -> Result<void, Qwen36TensorWorkError>), whose failure stops the
// read and comes back as it is. Decoder failures are Master, the store's Store. Returns what
// the finished decoder derived: the master identity, the lineage, the payload length and
// the tile count, which the caller compares with what it expects.
namespace sealed_master_detail {
// One walk for both readers: `viewed` picks the decoder's in-place view over a tile object.
template <bool viewed, class OnTile>
Result<DravV2MasterDecoded, Qwen36TensorWorkError> read(const TensorWorkStore& store,
                                                        const DravV2MasterTensorSpec& master,
                                                        const TensorRecordReceipt& record, OnTile&& on_tile) {
  using E = Qwen36TensorWorkError;
  auto decoder = DravV2MasterTensorDecoder::create(master);
  if (!decoder) return unexpected(E::master(std::move(decoder).error()));
  // A failing tile stops the decoder with a stand-in error; the real one waits here.
  std::optional<E> tile_failure;
  auto tile = [&](auto&& decoded) -> Result<void, DravV2MasterError> {
    if (auto r = on_tile(std::as_const(decoded)); !r) {
      tile_failure.emplace(std::move(r).error());
      return unexpected(DravV2MasterError::stream_poisoned());
    }
    return {};
  };
  QV_TRY(store.try_visit_verified(record, [&](std::span<const std::uint8_t> chunk) -> Result<void, E> {
    auto r = [&] {
      if constexpr (viewed) return decoder->push_bytes_viewed(chunk, tile);
      else return decoder->push_bytes(chunk, tile);
    }();
    if (!r) {
      if (tile_failure) return unexpected(std::move(*tile_failure));
      return unexpected(E::master(std::move(r).error()));
    }
    return {};
  }));
  auto decoded = std::move(*decoder).finish();
  if (!decoded) return unexpected(E::master(std::move(decoded).error()));
  return *decoded;
}
}  // namespace sealed_master_detail

template <class OnTile>
Result<DravV2MasterDecoded, Qwen36TensorWorkError> read_sealed_master(const TensorWorkStore& store,
                                                                      const DravV2MasterTensorSpec& master,
                                                                      const TensorRecordReceipt& record,
                                                                      OnTile&& on_tile) {
  return sealed_master_detail::read<false>(store, master, record, std::forward<OnTile>(on_tile));
}

// As read_sealed_master for a walk that needs no tile object: `on_tile` gets each validated
// tile as the decoder's view (const DravV2MasterTileView&, valid only for the call), so a
// frame costs no allocation. The checks, their order and every failure are the same.
template <class OnTile>
Result<DravV2MasterDecoded, Qwen36TensorWorkError> read_sealed_master_viewed(const TensorWorkStore& store,
                                                                             const DravV2MasterTensorSpec& master,
                                                                             const TensorRecordReceipt& record,
                                                                             OnTile&& on_tile) {
  return sealed_master_detail::read<true>(store, master, record, std::forward<OnTile>(on_tile));
}

}  // namespace quarvel
