// The tensor-master fit driver: plans the master, fits its tiles on the process-wide pool in
// batches, and writes one frame per tile, in tile order, to the record's payload sink.
#pragma once

#include <cstdint>

#include "format/drav_v2_master.hpp"
#include "format/identity.hpp"
#include "format/tensor_payload.hpp"
#include "quantize/tensor_fit.hpp"
#include "quantize/tensor_fit_error.hpp"
#include "quantize/tile_fit.hpp"

namespace quarvel {

// Tiles fitted before any of their frames is written: about a million coefficients.
inline constexpr std::uint64_t kMasterFitBatchTiles = 4096;

struct DravV2TensorMasterFitResult {
  DravV2MasterTensorSpec spec;
  Digest32 identity{};  // over the canonical record and the payload written
  Digest32 lineage{};   // over the planes and scales of every tile
  std::uint64_t tiles = 0;
  std::uint64_t payload_bytes = 0;
};

// A tile's result is one Pmax prefix family: pmax planes and losses, and 1 to pmax
// candidates, candidate k with prefix k + 1 holding the first k + 1 planes (scales compared
// as half-precision values).
Result<void, DravV2Error> check_tile_prefix_family(std::uint64_t tensor, std::uint64_t tile, const TileFitWork& work,
                                                   std::size_t pmax);

// The same input and configuration give the same spec, frames and digests whatever the
// number of threads; when several tiles fail, which error is returned may vary. On failure
// the frames of earlier batches are already in `sink`: the caller discards the record.
Result<DravV2TensorMasterFitResult, DravV2Error> fit_drav_v2_tensor_master_with_spec(
    const DravV2TensorFitInput& input, const Digest32& source_model_id, std::uint64_t tensor_ordinal,
    const Digest32& semantic_source_digest, const Digest32& activation_cache_digest,
    const Digest32& token_stream_digest, const TensorMasterFitConfig& config, TensorPayloadWriter& sink);

}  // namespace quarvel
