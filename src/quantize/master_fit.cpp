/*
 * Plans one tensor's master, fits its tiles in batches and streams the finished frames to a
 * payload sink. The plan comes first because the frame writer is created from its spec, which also
 * supplies the coefficient count, tile count and pmax that bound the work. One callback fits a
 * single tile and can run on several threads; a second takes each finished batch, checks its tiles
 * and writes them through the one writer. Finishing the writer yields the digests and totals that
 * are returned beside the spec.
 */
#include "quantize/master_fit.hpp"

#include <algorithm>

#include "format/drav_v2_master_writer.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "quantize/master_plan.hpp"
#include "quantize/tile_fit.hpp"

namespace quarvel {
namespace {

// A tile starts at 256 times its index, so 2^56 is the first index whose start no longer fits in
// 64 bits; index 2^56 - 1 starts at 2^64 - 256.
constexpr std::uint64_t kTileIndexLimit = std::uint64_t{1} << 56;

// Scales compare as half-precision values: ±0 alike, NaN never equal to anything.
bool same_half(std::uint16_t a, std::uint16_t b) {
  const float x = f16_bits_to_f32(a);
  const float y = f16_bits_to_f32(b);
  return x == y;
}

bool same_plane(const DravV2Plane& a, const DravV2Plane& b) {
  // Group size is compared as well as the values, since equal scales over groups of another size
  // would describe another plane.
  if (a.scale_group_size() != b.scale_group_size() || !std::ranges::equal(a.trits(), b.trits())) return false;
  return std::ranges::equal(a.scales(), b.scales(), same_half);
}

}  // namespace

Result<void, DravV2Error> check_tile_prefix_family(std::uint64_t tensor, std::uint64_t tile, const TileFitWork& work,
                                                   std::size_t pmax) {
  const auto not_family = unexpected(DravV2Error::not_prefix_family(tensor, tile));
  // The admissible prefix is one byte.
  if (work.candidates.size() >= 256) return unexpected(DravV2Error::accounting_overflow());
  // These size checks also bound the indexing below: with at most pmax candidates, p never passes
  // the end of work.planes.
  if (work.planes.size() != pmax || work.prefix_losses.size() != pmax) return not_family;
  if (work.candidates.empty() || work.candidates.size() > pmax) return not_family;
  for (std::size_t k = 0; k < work.candidates.size(); ++k) {
    const TileFitCandidate& c = work.candidates[k];
    // With pmax 3 and two candidates, the first must hold plane 0 and the second planes 0 and 1;
    // plane 2 is still in work.planes but lies outside the admissible prefix.
    if (c.prefix != k + 1 || c.planes.size() != k + 1) return not_family;
    for (std::size_t p = 0; p <= k; ++p)
      if (!same_plane(c.planes[p], work.planes[p])) return not_family;
  }
  return {};
}

Result<DravV2TensorMasterFitResult, DravV2Error> fit_drav_v2_tensor_master_with_spec(
    const DravV2TensorFitInput& input, const Digest32& source_model_id, std::uint64_t tensor_ordinal,
    const Digest32& semantic_source_digest, const Digest32& activation_cache_digest,
    const Digest32& token_stream_digest, const TensorMasterFitConfig& config, TensorPayloadWriter& sink) {
  QV_ASSIGN_OR_RETURN(DravV2MasterTensorSpec spec,
                      plan_drav_v2_tensor_master_with_provenance(input, source_model_id, tensor_ordinal,
                                                                 semantic_source_digest, activation_cache_digest,
                                                                 token_stream_digest, config));
  auto created = DravV2MasterFrameWriter::create(spec);
  if (!created) return unexpected(DravV2Error::master(std::move(created).error()));
  DravV2MasterFrameWriter writer = std::move(*created);

  const std::uint64_t count = spec.coefficient_count();
  const std::uint64_t tiles = spec.tile_count();
  const std::size_t pmax = spec.pmax();

  auto fit_one = [&](std::size_t i) -> Result<TileFitWork, DravV2Error> {
    if (i > kTileIndexLimit - 1) return unexpected(DravV2Error::accounting_overflow());
    const std::uint64_t start = 256 * static_cast<std::uint64_t>(i);
    // The last tile may be short: for 1000 coefficients, tile 3 starts at 768 and ends at 768 +
    // min(256, 232) = 1000.
    return fit_tile_frontier(tensor_ordinal, i, start, start + std::min<std::uint64_t>(256, count - start), input,
                             config);
  };
  // A worker that runs out of memory reports it as the tile's error instead of ending the
  // process; nothing else in a tile fit throws.
  auto on_throw = [](std::string_view) { return DravV2Error::master(DravV2MasterError::allocation_failed()); };
  auto write_batch = [&](std::size_t first, std::span<TileFitWork> batch) -> Result<void, DravV2Error> {
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const std::uint64_t tile = first + k;
      TileFitWork& work = batch[k];
      // The check has to precede the move of work.planes below, which it reads. It also bounds the
      // candidate count to 1 through 255, so the cast to one byte loses nothing.
      QV_TRY(check_tile_prefix_family(tensor_ordinal, tile, work, pmax));
      const auto admissible = static_cast<std::uint8_t>(work.candidates.size());
      auto planes = DravV2Tile::create(std::move(work.planes));
      if (!planes) return unexpected(DravV2Error::package(std::move(planes).error()));
      QV_TRY_MAP(writer.write_tile(*planes, work.prefix_losses, admissible, sink), DravV2Error::master);
      work = TileFitWork{};  // the batch's memory goes as its frames go out
    }
    return {};
  };
  QV_TRY((parallel_map_batches<TileFitWork, DravV2Error>(static_cast<std::size_t>(tiles), kMasterFitBatchTiles,
                                                         fit_one, on_throw, write_batch)));

  auto written = std::move(writer).finish();
  if (!written) return unexpected(DravV2Error::master(std::move(written).error()));
  return DravV2TensorMasterFitResult{std::move(spec), written->identity, written->lineage, written->tiles,
                                     written->payload_bytes};
}

}  // namespace quarvel
