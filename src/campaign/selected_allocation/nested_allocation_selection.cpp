/*
 * Turns the sealed masters and two byte ceilings into a plane count per tile for each profile,
 * then hands both maps to the binding. The rate model converts a ceiling into a budget of planes,
 * and one pass over the masters spools a loss curve per tile. The spool must be finished before it
 * is replayed, and it is replayed twice: the first planner has to finish before the second can be
 * created, because the second starts from its choice. The binding then reads the masters again for
 * its own checks. A separate entry point reuses a selection already on disk and plans only when
 * there is none.
 */
#include "campaign/selected_allocation/nested_allocation_selection.hpp"

#include <algorithm>
#include <optional>

#include "campaign/selected_allocation/hessian_curve_spool.hpp"
#include "campaign/selected_allocation/nested_allocation_binding.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;
using PE = Qwen36PhysicalAllocationError;

// The plane budget of one ceiling pair, when it holds at least one plane per tile.
std::optional<std::uint64_t> plane_budget(const DravV2UniformRateModel& model, PhysicalBytes ceiling) {
  // The model is linear: a package of d planes takes l + h * d serialized bytes and m + h * d
  // resident bytes.
  const std::uint64_t tiles = model.total_tiles();
  const std::uint64_t l = model.fixed_serialized_bytes();
  const std::uint64_t m = model.fixed_resident_bytes();
  const std::uint64_t h = model.bytes_per_plane();
  // Clearing the low three bits rounds down to a multiple of 8, so a ceiling of 1007 counts as
  // 1000.
  const std::uint64_t serialized = ceiling.serialized & ~std::uint64_t{7};
  // These tests must come before the division below: the unsigned subtractions would wrap if a
  // ceiling were under its fixed cost, and h is the divisor.
  if (serialized < l || ceiling.resident < m || h == 0) return std::nullopt;
  const auto all = checked_mul(tiles, std::uint64_t{3});
  if (!all) return std::nullopt;
  // The tightest of three limits wins. With 10 tiles, h = 100, m = 200, l = 300 and ceilings of
  // 2000 resident and 1800 serialized bytes, they are 18, 15 and 30, so d is 15. With 16 tiles the
  // same 15 would not give each tile one plane, and there is no budget.
  const std::uint64_t d = std::min({(ceiling.resident - m) / h, (serialized - l) / h, *all});
  if (d < tiles) return std::nullopt;
  return d;
}

// CeilingExceeded for `profile` with the bytes `planes` planes need.
PE exceeded(const DravV2UniformRateModel& model, DravV2Profile profile, std::uint64_t planes, PhysicalBytes ceiling) {
  // If the byte count itself cannot be formed, the caller gets a campaign overflow error in place
  // of CeilingExceeded.
  const auto required = model.physical_bytes(planes);
  if (!required) return PE(E::overflow("selected allocation required bytes"));
  return PE::ceiling_exceeded(profile, *required, ceiling);
}

}  // namespace

Result<std::uint64_t, Qwen36PhysicalAllocationError> maximum_present_planes(const DravV2UniformRateModel& model,
                                                                            PhysicalBytes ceiling) {
  if (const auto d = plane_budget(model, ceiling)) return *d;
  // The profile is fixed here, which is why the compact path calls plane_budget itself and reports
  // its own.
  return unexpected(exceeded(model, DravV2Profile::NearLosslessV1, model.total_tiles(), ceiling));
}

// Appends one curve per tile in catalog order, the same order in which the binding later asks for
// pairs. The caller still has to finish the spool with the expected total.
Result<void, Qwen36PhysicalAllocationError> Qwen36AdditiveCampaignStore::spool_verified_hessian_curves(
    std::span<const Qwen36AdditiveMasterReceipt> slots, HessianCurveSpool& spool) const {
  const auto masters = spec().masters();
  if (slots.size() != masters.size()) return unexpected(PE(E::mismatch("physical allocation parent tensor count")));
  // A curve the planner would refuse stops the read with a stand-in; the real error waits here.
  std::optional<PE> curve_failure;
  std::uint64_t tiles = 0;
  auto on_tile = [&](const SealedTileLosses& tile) -> Result<void, E> {
    const std::uint8_t p = tile.admissible_prefix;
    const auto losses = tile.prefix_losses();
    // Guards the indexing below, which reads up to losses[p - 1] and would wrap at p = 0.
    if (p < 1 || p > 3 || losses.size() < p) return unexpected(E::mismatch("physical allocation admitted prefix"));
    // Past the admitted prefix the curve is flat, so no profile gives the tile more planes.
    HessianCurve curve;
    // With p = 2 and curvature losses 9 and 4 the curve becomes 9, 4, 4, so a third plane gains
    // nothing.
    for (std::uint8_t k = 1; k <= 3; ++k) curve[k - 1] = losses[std::min(k, p) - 1].curvature_loss;
    // Checked before the append, so a refused curve does not enter the spool.
    if (auto r = check_hessian_curve(spool.records(), curve); !r) {
      curve_failure.emplace(PE::solver(std::move(r).error()));
      return unexpected(E::mismatch("selected Hessian curve"));
    }
    if (!checked_add_into(tiles, 1)) return unexpected(E::overflow("physical allocation tensor tiles"));
    return spool.append(curve);
  };
  auto walked = walk_sealed_master_losses(
      store(), masters, [&](std::size_t j) -> const TensorRecordReceipt& { return slots[j].record(); },
      [&](std::size_t) -> Result<void, E> {
        tiles = 0;
        return {};
      },
      on_tile,
      [&](std::size_t j, const DravV2MasterDecoded&) -> Result<void, E> {
        if (tiles != masters[j].tile_count()) return unexpected(E::mismatch("physical allocation tensor tile count"));
        return {};
      });
  if (curve_failure) return unexpected(std::move(*curve_failure));
  if (!walked) return unexpected(PE(std::move(walked).error()));
  return {};
}

// The model, the ceilings and the tile count are checked before the spool is created, so a
// definition that cannot work fails without the pass over the masters.
Result<Qwen36AllocatedCampaignStore, Qwen36PhysicalAllocationError>
Qwen36AdditiveCampaignStore::allocate_selected_allocation(const Qwen36SelectedAllocationSpec& selection_spec) {
  QV_ASSIGN_OR_RETURN(const VerifiedCompletion sealed, require_complete_verified(FixedCampaignMode::computed()));
  QV_ASSIGN_OR_RETURN(const DravV2UniformRateModel model, uniform_rate_model(selection_spec.codec(), spec().masters()));
  const std::uint64_t tiles = model.total_tiles();

  const Qwen36ProfileBudget& compact = selection_spec.compact();
  const PhysicalBytes metadata{model.fixed_serialized_bytes(), model.fixed_resident_bytes()};
  // A byte_delta, when present, takes the place of metadata_cost. Both byte counts must then equal
  // the model's exactly; a smaller cost is refused as well.
  const PhysicalBytes expected = compact.byte_delta.value_or(compact.metadata_cost);
  if (metadata != expected) return unexpected(PE::metadata_mismatch(metadata, expected));

  const auto compact_budget = plane_budget(model, compact.ceiling);
  if (!compact_budget) return unexpected(exceeded(model, DravV2Profile::CompactV1, tiles, compact.ceiling));
  // An empty campaign gets past the test above: with zero tiles the budget is a present value of
  // 0, not a missing one.
  if (tiles == 0) {
    return unexpected(PE::solver(UniformProfileAllocError::from_physical(PhysicalAllocError::no_groups())));
  }
  auto floor = uniform_all_one_floor(tiles, DravV2Profile::CompactV1);
  if (!floor) return unexpected(PE::solver(std::move(floor).error()));
  // The largest count accepted is 4294967295, one below 2^32.
  if (tiles >= (std::uint64_t{1} << 32)) return unexpected(PE::solver(UniformProfileAllocError::too_many_groups(tiles)));
  // The floor already spends one plane per tile, so the planner gets only the rest: 10 tiles and a
  // budget of 15 leave 5. The subtraction cannot wrap, because plane_budget yields nothing below
  // one plane per tile.
  auto compact_planner = PackedUniformProfilePlanner::create(*floor, tiles, *compact_budget - tiles,
                                                             DravV2Profile::CompactV1);
  if (!compact_planner) return unexpected(PE::solver(std::move(compact_planner).error()));

  // In the campaign store's .tmp: every opening sweeps it under the lock, so a crash leaves
  // no spool behind past the next run, and nothing else empties it while this one runs.
  QV_ASSIGN_OR_RETURN(HessianCurveSpool spool, HessianCurveSpool::create(store().temporary()));
  QV_TRY(spool_verified_hessian_curves(sealed.manifest.receipts, spool));
  QV_TRY(spool.finish(tiles));
  QV_TRY(spool.replay(*compact_planner));
  auto compact_choice = std::move(*compact_planner).finish();
  if (!compact_choice) return unexpected(PE::solver(std::move(compact_choice).error()));
  const std::uint64_t compact_planes = compact_choice->present_planes;

  const PhysicalBytes& near_ceiling = selection_spec.near_lossless().ceiling;
  QV_ASSIGN_OR_RETURN(const std::uint64_t near_budget, maximum_present_planes(model, near_ceiling));
  // Nested ceilings make this unreachable (Dn >= Dc >= Qc); kept as the check it states.
  if (near_budget < compact_planes) {
    return unexpected(exceeded(model, DravV2Profile::NearLosslessV1, compact_planes, near_ceiling));
  }
  if (compact_choice->planes.groups() != tiles) {
    // The message names B first, then the compact map's group count.
    return unexpected(PE::solver(UniformProfileAllocError::floor_groups(compact_choice->planes.groups(), tiles)));
  }
  // Only the planes beyond the compact choice are left to hand out: with 14 already present and a
  // budget of 24 the planner gets 10. The check above keeps this subtraction from wrapping.
  auto near_planner = PackedUniformProfilePlanner::create(compact_choice->planes, tiles, near_budget - compact_planes,
                                                          DravV2Profile::NearLosslessV1);
  if (!near_planner) return unexpected(PE::solver(std::move(near_planner).error()));
  // The second planner gets the same curves from the spool, which spares another pass over the
  // masters.
  QV_TRY(spool.replay(*near_planner));
  auto near_choice = std::move(*near_planner).finish();
  if (!near_choice) return unexpected(PE::solver(std::move(near_choice).error()));

  // Borrows both maps, so the two choices must stay alive and unmoved until the binding has
  // returned.
  PackedPlaneCountPairs pairs(compact_choice->planes, near_choice->planes);
  auto bound = bind_selected_allocation(selection_spec, pairs);
  if (!bound) return unexpected(PE(std::move(bound).error()));
  return std::move(*bound);
}

// Only a missing receipt starts a new allocation. Another I/O error is returned, so a receipt that
// cannot be inspected is not mistaken for one that was never written.
Result<Qwen36AllocatedCampaignStore, Qwen36PhysicalAllocationError>
Qwen36AdditiveCampaignStore::reopen_or_allocate_selected_allocation(const Qwen36SelectedAllocationSpec& selection_spec) {
  const std::string path = join_path(join_path(campaign_dir(), kQwen36SelectionDirectory), kQwen36SelectionReceiptFile);
  const auto seen = lstat_identity(path);
  if (!seen) {
    if (seen.error().kind == IoErrorKind::NotFound) return allocate_selected_allocation(selection_spec);
    return unexpected(PE(E::work_io("inspect selected allocation manifest", seen.error())));
  }
  // lstat does not follow links, so a symbolic link at this path is refused just like a directory.
  if (!seen->is_regular()) return unexpected(PE(E::invalid("selected allocation manifest")));
  auto reopened = reopen_selected_allocation();
  if (!reopened) return unexpected(PE(std::move(reopened).error()));
  // A selection bound under another spec is reported as a mismatch; it is neither replaced nor
  // planned again.
  if (reopened->receipt().spec != selection_spec) return unexpected(PE(E::mismatch("selected allocation policy")));
  return std::move(*reopened);
}

}  // namespace quarvel
