// Planning a tensor master: the checks of a fit configuration and of a tensor's fit input,
// the master's canonical record, and the digests that name the solver, the recipe, the source
// tensor and the curvature evidence bound to it.
#pragma once

#include <cstdint>

#include "format/drav_v2_master.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "quantize/tensor_fit.hpp"
#include "quantize/tensor_fit_error.hpp"

namespace quarvel {

// The configuration checks, the provenance checks and the input checks, in that order, then
// the canonical record of the master.
Result<DravV2MasterTensorSpec, DravV2Error> plan_drav_v2_tensor_master_with_provenance(
    const DravV2TensorFitInput& input, const Digest32& source_model_id, std::uint64_t tensor_ordinal,
    const Digest32& semantic_source_digest, const Digest32& activation_cache_digest,
    const Digest32& token_stream_digest, const TensorMasterFitConfig& config);

// Name, shape, weights, provenance and curvature kind of one fit input, then its geometry.
Result<void, DravV2Error> validate_tensor_input(std::uint64_t tensor_ordinal, const DravV2TensorFitInput& input,
                                                DravV2Curvature expected_curvature, const Digest32& source_model_id,
                                                const Digest32& activation_cache_digest,
                                                const Digest32& token_stream_digest);

// The geometry fits the tensor's shape and holds only usable values.
Result<void, DravV2Error> validate_curvature_geometry(std::uint64_t tensor_ordinal, const DravV2TensorFitInput& input);

Digest32 reference_solver_id();
// Every field that changes what the fit computes; the rate target and byte ceilings are not.
Digest32 master_recipe_digest(const TensorMasterFitConfig& config);
// The search settings of the recipe, after its shape fields.
void hash_search_recipe_tail(Blake3Hasher& recipe, const TensorMasterFitConfig& config);
// Name, shape and every weight of the fitted f32 tensor.
Digest32 source_tensor_digest(const DravV2TensorFitInput& input);

struct DravV2CurvatureProvenance {
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
};

// Binds a curvature evidence artifact to where it was measured and to its geometry; the
// result is a fit input's curvature_digest.
Digest32 bound_curvature_digest(DravV2Curvature curvature, const DravV2CurvatureProvenance& provenance,
                                const Digest32& upstream_evidence_digest, const DravV2CurvatureGeometry& geometry);

}  // namespace quarvel
