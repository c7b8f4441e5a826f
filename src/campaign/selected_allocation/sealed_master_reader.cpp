/*
 * Sizes the windows in which sealed masters are read and fills one window on the thread pool,
 * copying each tile's losses into the slot of its master. Two process-wide limits steer this
 * reader and the catalog walk; scoped objects replace them for a time and put the old value back.
 */
#include "campaign/selected_allocation/sealed_master_reader.hpp"

#include <algorithm>
#include <atomic>

#include "platform/parallel.hpp"

namespace quarvel::sealed_master_detail {
namespace {

// About 2 Mi tiles: 112 MiB of losses at 56 bytes a tile, two windows held at once.
constexpr std::uint64_t kWindowTiles = std::uint64_t{1} << 21;
std::atomic<std::size_t> g_window_masters{64};
// Zero: a few per thread of the pool.
std::atomic<std::size_t> g_walk_in_flight{0};

}  // namespace

std::size_t losses_window(std::span<const DravV2MasterTensorSpec> masters, std::size_t first) {
  std::size_t count = 0;
  std::uint64_t tiles = 0;
  // At least one master, even if the hook set zero: an empty window would leave the walk at the
  // same master for ever.
  const std::size_t most = std::max<std::size_t>(1, g_window_masters.load(std::memory_order_relaxed));
  while (first + count < masters.size() && count < most) {
    const std::uint64_t next = masters[first + count].tile_count();
    // Masters of 1500000, 500000 and 200000 tiles give a window of two, as the third would pass
    // 2097152. The first master is exempt, so one larger than the limit is still read, alone.
    if (count > 0 && tiles + next > kWindowTiles) break;
    tiles += next;
    ++count;
  }
  return count;
}

void read_losses_on_pool(const TensorWorkStore& store, std::span<const DravV2MasterTensorSpec> masters,
                         std::size_t first, const std::function<const TensorRecordReceipt&(std::size_t)>& record_of,
                         std::span<SealedMasterLosses> out) {
  using E = Qwen36TensorWorkError;
  parallel_outcomes_until_failure(out, [&](std::size_t k) -> Result<DravV2MasterDecoded, E> {
    SealedMasterLosses& slot = out[k];
    const DravV2MasterTensorSpec& master = masters[first + k];
    // Reserves by the spec's tile count. A record that yields more tiles can still make the vector
    // grow, so the push below handles allocation failure too.
    QV_TRY_MAP(try_reserve_exact(slot.tiles, master.tile_count()), E::from_alloc);
    return read_sealed_master_viewed(store, master, record_of(first + k),
                                     [&](const DravV2MasterTileView& tile) -> Result<void, E> {
                                       SealedTileLosses t;
                                       // The decoder hands on at most kDravV2MaxTilePlanes losses a tile.
                                       t.count = static_cast<std::uint8_t>(
                                           std::min(tile.prefix_losses.size(), t.losses.size()));
                                       // The view is valid only during this call, so the losses
                                       // are copied out.
                                       std::copy_n(tile.prefix_losses.begin(), t.count, t.losses.begin());
                                       t.admissible_prefix = tile.admissible_prefix;
                                       QV_TRY_MAP(try_allocate([&] { slot.tiles.push_back(t); }), E::from_alloc);
                                       return {};
                                     });
  });
}

}  // namespace quarvel::sealed_master_detail

namespace quarvel {

std::size_t catalog_walk_in_flight() {
  const std::size_t fixed = sealed_master_detail::g_walk_in_flight.load(std::memory_order_relaxed);
  // With 8 threads and no override this allows 32 tensors.
  return fixed != 0 ? fixed : 4 * parallel_concurrency();
}

// The exchange keeps the value that was in force, so nested scopes restore correctly if they end
// in reverse order. Passing zero selects the default rule.
ScopedCatalogWalkInFlight::ScopedCatalogWalkInFlight(std::size_t tensors)
    : previous_(sealed_master_detail::g_walk_in_flight.exchange(tensors, std::memory_order_relaxed)) {}
ScopedCatalogWalkInFlight::~ScopedCatalogWalkInFlight() {
  sealed_master_detail::g_walk_in_flight.store(previous_, std::memory_order_relaxed);
}

ScopedLossesWindow::ScopedLossesWindow(std::size_t masters)
    : previous_(sealed_master_detail::g_window_masters.exchange(masters, std::memory_order_relaxed)) {}
ScopedLossesWindow::~ScopedLossesWindow() {
  sealed_master_detail::g_window_masters.store(previous_, std::memory_order_relaxed);
}

}  // namespace quarvel
