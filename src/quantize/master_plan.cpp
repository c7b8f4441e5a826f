/*
 * Checks a tensor's fit request and turns it into a master spec whose digests identify the recipe,
 * solver, source tensor and curvature evidence. Planning checks the configuration first, then the
 * semantic source digest, the tensor input with its geometry, and the name's encoding; the weights
 * are hashed only once all of these pass. The digest functions each start a BLAKE3 hasher from
 * their own context constant and feed it fields in a fixed order. Counts go ahead of
 * variable-length data and tag bytes ahead of alternatives, so a change of order, width or tag
 * changes the resulting identity.
 */
#include "quantize/master_plan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"
#include "quantize/curvature_accumulator.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kGroup = kMasterScaleGroup;

// NaN and infinity fail the first test; -0.0 passes the second, because it compares equal to zero.
bool finite_not_negative(double x) { return std::isfinite(x) && x >= 0.0; }

void put_bytes_u64(Blake3Hasher& h, std::uint64_t v) { update_le(h, v); }

// A count widened to 16 little-endian bytes.
void put_u128(Blake3Hasher& h, std::uint64_t v) {
  // The low half goes first, so a count of 5 becomes the byte 5 followed by fifteen zero bytes.
  put_bytes_u64(h, v);
  put_bytes_u64(h, 0);
}

void put_u8(Blake3Hasher& h, std::uint8_t v) { h.update(&v, 1); }

// The bit pattern is hashed, not the numeric value, so +0.0 and -0.0 give different digests.
void put_f64(Blake3Hasher& h, double v) { put_bytes_u64(h, std::bit_cast<std::uint64_t>(v)); }

void put_f64s(Blake3Hasher& h, std::span<const double> values) {
  // On a little-endian host the memory already has the byte order that the loop would produce, so
  // one update covers the whole span. Both branches must feed the same bytes or digests would
  // differ between platforms. No length is written here; callers hash the count or shape first.
  if constexpr (std::endian::native == std::endian::little) {
    h.update(values.data(), values.size_bytes());
  } else {
    for (const double v : values) put_f64(h, v);
  }
}

void put_f32s(Blake3Hasher& h, std::span<const float> values) {
  if constexpr (std::endian::native == std::endian::little) {
    h.update(values.data(), values.size_bytes());
  } else {
    for (const float v : values) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      // Least significant byte first: 1.0f has the bits 0x3F800000 and is hashed as 00 00 80 3F.
      const std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                 static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
      h.update(b, 4);
    }
  }
}

void put_metric(Blake3Hasher& h, const DensePsdMetric& m) {
  // The dimension comes before the values so that consecutive metrics of different sizes stay
  // distinguishable in the hash.
  put_u128(h, m.dimension());
  put_f64s(h, m.values());
}

// Out of line: inlining the error's construction into every branch below makes GCC 12 see
// an uninitialised optional inside the error's variant (a false positive).
[[gnu::noinline]] Result<void, DravV2Error> refuse(DravV2Error error) { return unexpected(std::move(error)); }

Result<void, DravV2Error> validate_config(const TensorMasterFitConfig& c) {
  if (c.group_size != kGroup) return refuse(DravV2Error::group_size(c.group_size));
  if (c.min_planes != 1) return refuse(DravV2Error::min_planes(c.min_planes));
  // The limit of three planes also makes the later cast of max_planes to one byte lossless.
  if (c.max_planes != 2 && c.max_planes != 3) return refuse(DravV2Error::max_planes(c.max_planes));
  if (c.em_restarts == 0) return refuse(DravV2Error::em_restarts());
  if (c.coordinate_sweeps == 0) return refuse(DravV2Error::coordinate_sweeps());
  // The condition is written as a negation so that NaN is refused too; a limit of exactly 1.0 is
  // refused as well.
  if (!(std::isfinite(c.ridge_condition_limit) && c.ridge_condition_limit > 1.0))
    return refuse(DravV2Error::ridge_condition_limit());
  // An absent rate target passes, because an empty optional does not equal one that holds zero;
  // only a target present and equal to zero is refused.
  if (c.package_ceiling == 0 || c.resident_ceiling == 0 || c.rate_target == std::optional<std::uint64_t>(0))
    return refuse(DravV2Error::physical_rate_target());

  using R = RefinementSchedule;
  const bool schedule_ok = std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::None>) {
          return true;
        } else if constexpr (std::is_same_v<T, R::ScaleOnly>) {
          return r.steps != 0;
        } else {
          // The hard tail is at least a fifth of the whole schedule.
          const unsigned __int128 tail = r.hard_tail;
          // With a hard tail of 2, up to 8 steps are accepted: 5 · 2 = 10 against 8 + 2 = 10,
          // while 9 steps would need 11. The 128-bit arithmetic keeps the product and the sum from
          // wrapping for large counts.
          return r.steps != 0 && r.hard_tail != 0 && 5 * tail >= static_cast<unsigned __int128>(r.steps) + tail;
        }
      },
      c.refinement.value);
  // This comes before the refusals of whole stages, so a malformed schedule is reported as a
  // schedule error and not as an unsupported stage.
  if (!schedule_ok) return refuse(DravV2Error::refinement_schedule());

  // A valid production schedule is still refused: the reference planner fits without them.
  if (c.signed_rht) return refuse(DravV2Error::production_stage(DravV2ExternalStage::SignedRht));
  if (std::holds_alternative<R::PvKl>(c.refinement.value))
    return refuse(DravV2Error::production_stage(DravV2ExternalStage::PvKlRefinement));
  if (std::holds_alternative<R::ScaleOnly>(c.refinement.value))
    return refuse(DravV2Error::production_stage(DravV2ExternalStage::ScaleOnlyRefinement));
  return {};
}

}  // namespace

Result<void, DravV2Error> validate_curvature_geometry(std::uint64_t t, const DravV2TensorFitInput& input) {
  const auto incompatible = unexpected(DravV2Error::curvature_geometry(t));
  // The shape is multiplied with an overflow check because this function can be called on its own,
  // without validate_tensor_input having run.
  const auto product = checked_mul(input.rows, input.columns);
  if (!product) return incompatible;
  const std::uint64_t count = *product;
  if (const auto* d = std::get_if<DravV2CurvatureGeometry::Diagonal>(&input.geometry.value)) {
    if (d->diagonal.size() != count) return incompatible;
    for (const float v : d->diagonal)
      if (!finite_not_negative(v)) return incompatible;
    return {};
  }
  if (const auto* d = std::get_if<DravV2CurvatureGeometry::DenseGroups>(&input.geometry.value)) {
    // Groups run through the flattened tensor, and the last metric shrinks to what remains. If the
    // group were 128, 300 coefficients would need three metrics of dimension 128, 128 and 44.
    const std::uint64_t groups = ceil_div(count, kGroup);
    if (d->metrics.size() != groups) return incompatible;
    for (std::size_t i = 0; i < d->metrics.size(); ++i)
      if (d->metrics[i].dimension() != std::min<std::uint64_t>(kGroup, count - kGroup * i)) return incompatible;
    return {};
  }
  const auto& k = std::get<DravV2CurvatureGeometry::Kronecker>(input.geometry.value);
  // The column factor is split into whole groups, with no short last block. A group of 128 and 256
  // columns would need two blocks whatever the number of rows; the rows are covered by one output
  // curvature each.
  if (input.columns < kGroup || input.columns % kGroup != 0) return incompatible;
  if (k.blocks.size() != input.columns / kGroup) return incompatible;
  for (const DensePsdMetric& b : k.blocks)
    if (b.dimension() != kGroup) return incompatible;
  if (k.output_curvature.size() != input.rows) return incompatible;
  for (const double v : k.output_curvature)
    if (!finite_not_negative(v)) return incompatible;
  if (!finite_not_negative(k.damping)) return incompatible;
  // Without damping a zero output curvature would leave its whole row unweighted.
  if (!(k.damping > 0.0))
    for (const double v : k.output_curvature)
      if (!(v > 0.0)) return incompatible;
  return {};
}

Result<void, DravV2Error> validate_tensor_input(std::uint64_t t, const DravV2TensorFitInput& input,
                                                DravV2Curvature expected_curvature, const Digest32& source_model_id,
                                                const Digest32& activation_cache_digest,
                                                const Digest32& token_stream_digest) {
  if (input.name.empty()) return unexpected(DravV2Error::empty_name(t));
  const auto product = checked_mul(input.rows, input.columns);
  // Zero dimensions need their own test, since their product is a valid 0 and does not overflow.
  if (input.rows == 0 || input.columns == 0 || !product) return unexpected(DravV2Error::invalid_shape(t));
  const std::uint64_t count = *product;
  if (input.weights.size() != count) return unexpected(DravV2Error::weight_count(t, count, input.weights.size()));
  // The first non-finite weight is located, not merely detected, so that the error can carry its
  // index.
  const auto bad = std::find_if(input.weights.begin(), input.weights.end(), [](float w) { return !std::isfinite(w); });
  if (bad != input.weights.end())
    return unexpected(DravV2Error::non_finite_weight(t, static_cast<std::uint64_t>(bad - input.weights.begin())));
  // The three digests tie the curvature to the model, activations and tokens of this plan;
  // evidence measured on another source is refused even when its shape fits.
  if (input.source_model_digest != source_model_id) return unexpected(DravV2Error::curvature_source_model(t));
  if (input.activation_cache_digest != activation_cache_digest)
    return unexpected(DravV2Error::curvature_activation_cache(t));
  if (input.token_stream_digest != token_stream_digest) return unexpected(DravV2Error::curvature_token_stream(t));
  if (input.curvature != expected_curvature)
    return unexpected(DravV2Error::curvature_kind(t, expected_curvature, input.curvature));
  return validate_curvature_geometry(t, input);
}

Result<DravV2MasterTensorSpec, DravV2Error> plan_drav_v2_tensor_master_with_provenance(
    const DravV2TensorFitInput& input, const Digest32& source_model_id, std::uint64_t tensor_ordinal,
    const Digest32& semantic_source_digest, const Digest32& activation_cache_digest,
    const Digest32& token_stream_digest, const TensorMasterFitConfig& config) {
  // Configuration errors are returned before the tensor is looked at, so they take precedence when
  // both are invalid.
  QV_TRY(validate_config(config));
  if (digest_is_zero(semantic_source_digest)) return unexpected(DravV2Error::missing_semantic_source_digest(tensor_ordinal));
  QV_TRY(validate_tensor_input(tensor_ordinal, input, config.curvature, source_model_id, activation_cache_digest,
                               token_stream_digest));
  // The record's decoder accepts only UTF-8 names; refuse here the name it would refuse.
  if (!is_valid_utf8(input.name)) return unexpected(DravV2Error::master(DravV2MasterError::invalid_name()));
  DravV2MasterEvidence evidence;
  evidence.recipe_digest = master_recipe_digest(config);
  evidence.reference_solver_id = reference_solver_id();
  evidence.activation_cache_digest = activation_cache_digest;
  evidence.curvature_evidence_digest = input.curvature_digest;
  // Every codec other than S34 maps to Dense, the same split that master_recipe_digest makes with
  // its codec byte.
  const auto constraint = config.codec == DravV2Codec::S34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense;
  auto spec = DravV2MasterTensorSpec::create(std::string(input.name), {input.rows, input.columns}, source_model_id,
                                             semantic_source_digest, source_tensor_digest(input), tensor_ordinal,
                                             std::move(evidence), constraint,
                                             static_cast<std::uint8_t>(config.max_planes));
  if (!spec) return unexpected(DravV2Error::master(std::move(spec).error()));
  return std::move(*spec);
}

Digest32 reference_solver_id() {
  // The identity depends on nothing but the context and this fixed string. It goes into the
  // evidence of every planned master, so editing the string gives all of them a new solver
  // identity.
  return Blake3Hasher::derive_key(contexts::kReferenceSolverIdentity)
      .update(std::string_view("quarvel-drav-v2-reference-model-fit-v2"))
      .finalize();
}

void hash_search_recipe_tail(Blake3Hasher& h, const TensorMasterFitConfig& c) {
  // The presence byte keeps an absent value apart from a present zero: the first hashes a single
  // 0, the second a 1 followed by eight zero bytes.
  if (c.signed_rht) {
    put_u8(h, 1);
    put_bytes_u64(h, *c.signed_rht);
  } else {
    put_u8(h, 0);
  }
  put_u128(h, c.em_restarts);
  put_u8(h, c.softened_relay ? 1 : 0);
  put_u8(h, c.modulated_relay ? 1 : 0);
  put_u128(h, c.coordinate_sweeps);
  put_f64(h, c.ridge_condition_limit);
  using R = RefinementSchedule;
  // The tag is written before the alternative's own fields, so ScaleOnly and PvKl with equal step
  // counts still hash differently. A new alternative needs a tag of its own; the final branch
  // would otherwise take it for PvKl.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::None>) {
          put_u8(h, 0);
        } else if constexpr (std::is_same_v<T, R::ScaleOnly>) {
          put_u8(h, 1);
          put_bytes_u64(h, r.steps);
        } else {
          put_u8(h, 2);
          put_bytes_u64(h, r.steps);
          put_bytes_u64(h, r.hard_tail);
        }
      },
      c.refinement.value);
}

Digest32 master_recipe_digest(const TensorMasterFitConfig& c) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kTensorMasterFitRecipe);
  h.update(std::string_view("master-v2"));
  put_u128(h, c.group_size);
  put_u128(h, c.min_planes);
  put_u128(h, c.max_planes);
  put_u8(h, c.codec == DravV2Codec::S34 ? 2 : 1);
  // The enumerator's numeric value enters the digest, so renumbering DravV2Curvature would change
  // recipe identities. The same holds for the curvature byte in bound_curvature_digest.
  put_u8(h, static_cast<std::uint8_t>(static_cast<std::uint8_t>(c.curvature) + 1));
  hash_search_recipe_tail(h, c);
  return h.finalize();
}

Digest32 source_tensor_digest(const DravV2TensorFitInput& input) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kMasterSourceTensor);
  // The name's length marks where the name ends and the shape begins. The shape is hashed too, so
  // a 2 × 6 and a 3 × 4 tensor with the same twelve weights get different digests.
  put_u128(h, input.name.size());
  h.update(input.name);
  put_u128(h, input.rows);
  put_u128(h, input.columns);
  put_f32s(h, input.weights);
  return h.finalize();
}

Digest32 bound_curvature_digest(DravV2Curvature curvature, const DravV2CurvatureProvenance& provenance,
                                const Digest32& upstream_evidence_digest, const DravV2CurvatureGeometry& geometry) {
  // The three provenance digests are first folded into one source id, which is then hashed with
  // the upstream evidence. A change to any of them therefore changes the bound digest, even if the
  // geometry is identical.
  const Digest32 source_id = CurvatureSourceId::digest_of(
      provenance.source_model_digest, provenance.activation_cache_digest, provenance.token_stream_digest);
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kBoundCurvatureArtifact);
  put_u8(h, static_cast<std::uint8_t>(static_cast<std::uint8_t>(curvature) + 1));
  h.update(source_id);
  h.update(upstream_evidence_digest);
  // Each geometry has its own tag and element count. For Kronecker the output curvature has a
  // second count after the blocks, and the damping comes last as a single value.
  if (const auto* d = std::get_if<DravV2CurvatureGeometry::Diagonal>(&geometry.value)) {
    put_u8(h, 1);
    put_u128(h, d->diagonal.size());
    put_f32s(h, d->diagonal);
  } else if (const auto* d = std::get_if<DravV2CurvatureGeometry::DenseGroups>(&geometry.value)) {
    put_u8(h, 2);
    put_u128(h, d->metrics.size());
    for (const DensePsdMetric& m : d->metrics) put_metric(h, m);
  } else {
    const auto& k = std::get<DravV2CurvatureGeometry::Kronecker>(geometry.value);
    put_u8(h, 3);
    put_u128(h, k.blocks.size());
    for (const DensePsdMetric& m : k.blocks) put_metric(h, m);
    put_u128(h, k.output_curvature.size());
    put_f64s(h, k.output_curvature);
    put_f64(h, k.damping);
  }
  return h.finalize();
}

}  // namespace quarvel
