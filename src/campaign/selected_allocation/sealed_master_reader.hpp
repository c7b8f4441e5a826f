// Reading one sealed master tile by tile: its record streamed from the campaign's store with
// the store's verified read (identity, length, prefix, payload digest, unchanged file), the
// payload cut into tile frames and decoded one at a time. Whatever walks the tiles of a
// sealed campaign (verification of a bound allocation, its staging, the curves the
// selection plans from) reads its masters this way; memory stays one frame and one chunk.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "platform/alloc.hpp"
#include "platform/parallel.hpp"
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

// One tile as the walks that plan and bind a selection see it: the admitted prefix and the
// prefix losses (prefix 1 first; a tile has at most kDravV2MaxTilePlanes of them).
struct SealedTileLosses {
  std::array<DravV2PrefixLoss, kDravV2MaxTilePlanes> losses{};
  std::uint8_t count = 0;
  std::uint8_t admissible_prefix = 0;
  std::span<const DravV2PrefixLoss> prefix_losses() const { return {losses.data(), count}; }
};

// What the read of one master left: the tiles it handed on before it stopped and how it
// ended (or the exception it threw, taken on the caller's thread).
struct SealedMasterLosses : PoolOutcome<Result<DravV2MasterDecoded, Qwen36TensorWorkError>> {
  std::vector<SealedTileLosses> tiles;
};

namespace sealed_master_detail {
// Masters [first, first + out.size()) read on the process-wide pool, each with its own
// verified read; a master after one known to fail may be left unread.
void read_losses_on_pool(const TensorWorkStore& store, std::span<const DravV2MasterTensorSpec> masters,
                         std::size_t first, const std::function<const TensorRecordReceipt&(std::size_t)>& record_of,
                         std::span<SealedMasterLosses> out);
// How many masters from `first` on are read together: enough tiles to keep every thread
// busy, few enough that their losses stay small beside the masters' own bytes.
std::size_t losses_window(std::span<const DravV2MasterTensorSpec> masters, std::size_t first);
}  // namespace sealed_master_detail

// Test hook: while it lives, walk_sealed_master_losses reads at most `masters` masters at a time.
class ScopedLossesWindow {
 public:
  explicit ScopedLossesWindow(std::size_t masters);
  ~ScopedLossesWindow();
  ScopedLossesWindow(const ScopedLossesWindow&) = delete;
  ScopedLossesWindow& operator=(const ScopedLossesWindow&) = delete;

 private:
  std::size_t previous_;
};

// The walk over every master of a sealed campaign in catalog order, as a loop of
// on_master(i), read_sealed_master_viewed(...) feeding on_tile(const SealedTileLosses&),
// on_decoded(i, decoded) would make it (each callback -> Result<void, Qwen36TensorWorkError>),
// with the reads done on the pool a window of masters at a time, the next window read while
// the callbacks of the one before run. The callbacks run one at a time in that loop's order
// (on a thread of the pool, not necessarily the caller's), and the loop's first failure is
// the one returned: on_master's, then an on_tile's at its tile, then the read's own (which the
// read met after the tiles it handed on), then on_decoded's. The reads share nothing and
// change nothing, so reading a master before the callbacks of the one before it have run
// changes no outcome.
template <class RecordOf, class OnMaster, class OnTile, class OnDecoded>
Result<void, Qwen36TensorWorkError> walk_sealed_master_losses(const TensorWorkStore& store,
                                                              std::span<const DravV2MasterTensorSpec> masters,
                                                              RecordOf&& record_of, OnMaster&& on_master,
                                                              OnTile&& on_tile, OnDecoded&& on_decoded) {
  using E = Qwen36TensorWorkError;
  const std::function<const TensorRecordReceipt&(std::size_t)> records = record_of;
  struct Window {
    std::size_t first = 0;
    std::vector<SealedMasterLosses> read;
  };
  // One window replayed while the next is read: twice a window's memory at most.
  constexpr std::size_t kInFlight = 2;
  std::array<Window, kInFlight> windows;
  std::size_t next_first = 0;
  std::optional<E> prepare_failure, failure;
  std::exception_ptr thrown;
  const auto replay = [&](Window& w) -> Result<void, E> {
    for (std::size_t k = 0; k < w.read.size(); ++k) {
      const std::size_t i = w.first + k;
      QV_TRY(on_master(i));
      SealedMasterLosses& read = w.read[k];
      for (const SealedTileLosses& tile : read.tiles) QV_TRY(on_tile(tile));
      QV_ASSIGN_OR_RETURN(const DravV2MasterDecoded decoded, read.take());
      QV_TRY(on_decoded(i, decoded));
      read.tiles = {};  // done with: the next window's memory
    }
    return {};
  };
  parallel_ordered_walk(
      masters.size(), kInFlight,
      [&](std::size_t k) noexcept {
        if (next_first == masters.size()) return false;
        Window& w = windows[k % kInFlight];
        w.first = next_first;
        const std::size_t count = sealed_master_detail::losses_window(masters, next_first);
        w.read.clear();
        if (auto sized = try_allocate([&] { w.read.resize(count); }); !sized) {
          prepare_failure.emplace(E::from_alloc(sized.error()));
          return false;
        }
        next_first += count;
        return true;
      },
      [&](std::size_t k) noexcept {
        Window& w = windows[k % kInFlight];
        sealed_master_detail::read_losses_on_pool(store, masters, w.first, records, w.read);
      },
      [&](std::size_t k) noexcept {
        try {
          if (auto r = replay(windows[k % kInFlight]); !r) {
            failure.emplace(std::move(r).error());
            return false;
          }
          return true;
        } catch (...) {
          thrown = std::current_exception();
          return false;
        }
      });
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return unexpected(std::move(*failure));
  if (prepare_failure) return unexpected(std::move(*prepare_failure));
  return {};
}

// How many catalog tensors walk_catalog_tensors holds between their counts and their
// verdict: a few per thread, so that a large tensor ahead does not idle the others.
std::size_t catalog_walk_in_flight();

// Test hook: while it lives, walk_catalog_tensors holds at most `tensors` tensors at a time.
class ScopedCatalogWalkInFlight {
 public:
  explicit ScopedCatalogWalkInFlight(std::size_t tensors);
  ~ScopedCatalogWalkInFlight();
  ScopedCatalogWalkInFlight(const ScopedCatalogWalkInFlight&) = delete;
  ScopedCatalogWalkInFlight& operator=(const ScopedCatalogWalkInFlight&) = delete;

 private:
  std::size_t previous_;
};

// The loop over a campaign's catalog in order that, for each tensor i, reads the tensor's
// counts from both map cursors (ProfileCountsAhead: compact, then near-lossless, tile by tile)
// and then runs check(i, counts) -> Result<void, E>, E constructible from a
// Qwen36TensorWorkError. The counts are read on one thread at a time in catalog order, and the
// walk reads no further once a map stopped; the checks, which must share nothing, run on the
// pool. After a check passed, take(i) -> Result<void, E> runs in catalog order, one at a time,
// with what the check left. The first failure returned is the loop's: a check's or a take's,
// or a failed allocation of the counts (Allocation) at that tensor. An exception a check
// throws is rethrown on the caller's thread in its turn.
template <class E, class Check, class Take>
Result<void, E> walk_catalog_tensors(std::span<const DravV2MasterTensorSpec> catalog, PackedMapCursor& compact,
                                     PackedMapCursor& near_lossless, Check&& check, Take&& take) {
  struct Item {
    std::optional<ProfileCountsAhead> maps;
    std::optional<Result<void, E>> verdict;
    std::exception_ptr thrown;
  };
  std::vector<Item> items;
  QV_TRY_MAP(try_allocate([&] { items.resize(catalog.size()); }),
             [](AllocFailure) { return E(Qwen36TensorWorkError::allocation()); });
  bool map_stopped = false;
  std::optional<E> failure;
  std::exception_ptr thrown;
  parallel_ordered_walk(
      catalog.size(), catalog_walk_in_flight(),
      [&](std::size_t i) noexcept {
        if (map_stopped) return false;
        auto read = ProfileCountsAhead::read(compact, near_lossless, catalog[i].tile_count());
        if (!read) {
          items[i].verdict.emplace(unexpected(E(std::move(read).error())));
          return true;
        }
        map_stopped = read->stopped();
        items[i].maps.emplace(std::move(*read));
        return true;
      },
      [&](std::size_t i) noexcept {
        Item& item = items[i];
        if (!item.maps) return;
        try {
          item.verdict.emplace(check(i, std::as_const(*item.maps)));
        } catch (...) {
          item.thrown = std::current_exception();
        }
      },
      [&](std::size_t i) noexcept {
        Item& item = items[i];
        item.maps.reset();
        if (item.thrown) {
          thrown = item.thrown;
          return false;
        }
        if (!*item.verdict) {
          failure.emplace(std::move(*item.verdict).error());
          return false;
        }
        if (auto taken = take(i); !taken) {
          failure.emplace(std::move(taken).error());
          return false;
        }
        return true;
      });
  if (thrown) std::rethrow_exception(thrown);
  if (failure) return unexpected(std::move(*failure));
  return {};
}

template <class E, class Check>
Result<void, E> walk_catalog_tensors(std::span<const DravV2MasterTensorSpec> catalog, PackedMapCursor& compact,
                                     PackedMapCursor& near_lossless, Check&& check) {
  return walk_catalog_tensors<E>(catalog, compact, near_lossless, std::forward<Check>(check),
                                 [](std::size_t) { return Result<void, E>(); });
}

}  // namespace quarvel
