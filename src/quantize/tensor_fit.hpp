// What the tile fits, the tensor-master plan and its callers share: the configuration of a
// master fit, the fit input of one tensor with its curvature geometry, and the tolerance and
// orderings by which tile fits compare losses and trit vectors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/trit.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/identity.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel {

// Production stages outside the reference fit; a configuration that asks for one is refused.
enum class DravV2ExternalStage : std::uint8_t {
  SignedRht = 0,
  BlockOutputReconstruction = 1,
  ScaleOnlyRefinement = 2,
  PvKlRefinement = 3,
};
// "SignedRht", "BlockOutputReconstruction", "ScaleOnlyRefinement", "PvKlRefinement".
std::string_view drav_v2_external_stage_name(DravV2ExternalStage stage);

// The kind of curvature evidence a fit input carries; the value is its byte.
enum class DravV2Curvature : std::uint8_t {
  DiagonalFisher = 0,
  InputHessian = 1,
  GuidedFisher = 2,
  ForwardKlKronecker = 3,
};
// The last kind: a new one goes after it and takes its place here.
inline constexpr DravV2Curvature kDravV2LastCurvature = DravV2Curvature::ForwardKlKronecker;
inline constexpr std::size_t kDravV2CurvatureKinds = static_cast<std::size_t>(kDravV2LastCurvature) + 1;
// "DiagonalFisher", "InputHessian", "GuidedFisher", "ForwardKlKronecker".
std::string_view drav_v2_curvature_name(DravV2Curvature curvature);
// The kind a stored byte names, if any.
constexpr std::optional<DravV2Curvature> drav_v2_curvature_from_byte(std::uint8_t value) {
  if (value > static_cast<std::uint8_t>(kDravV2LastCurvature)) return std::nullopt;
  return static_cast<DravV2Curvature>(value);
}
// The kind a curvature evidence record's byte names: every kind but DiagonalFisher, which
// the fit derives without a record.
constexpr std::optional<DravV2Curvature> drav_v2_evidence_curvature_from_byte(std::uint8_t value) {
  const auto kind = drav_v2_curvature_from_byte(value);
  if (kind == DravV2Curvature::DiagonalFisher) return std::nullopt;
  return kind;
}

struct RefinementSchedule {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct ScaleOnly {
    std::uint64_t steps = 0;
    friend bool operator==(const ScaleOnly&, const ScaleOnly&) = default;
  };
  struct PvKl {
    std::uint64_t steps = 0;
    std::uint64_t hard_tail = 0;
    friend bool operator==(const PvKl&, const PvKl&) = default;
  };
  std::variant<None, ScaleOnly, PvKl> value;

  static RefinementSchedule none() { return {None{}}; }
  static RefinementSchedule scale_only(std::uint64_t steps) { return {ScaleOnly{steps}}; }
  static RefinementSchedule pv_kl(std::uint64_t steps, std::uint64_t hard_tail) { return {PvKl{steps, hard_tail}}; }
  friend bool operator==(const RefinementSchedule&, const RefinementSchedule&) = default;
};

// The coefficients that share one scale in a master: the only group size a plan accepts.
inline constexpr std::uint64_t kMasterScaleGroup = 128;
// The floor of the scale solve's ridge in every joint fit a master fit runs (a dense group's
// three planes, an S34 slot's one-plane start).
inline constexpr double kMasterFitRidge = 1e-12;

// Every field is the caller's; the plan checks them before anything is fitted.
struct TensorMasterFitConfig {
  std::optional<std::uint64_t> signed_rht;  // asks for a stage the reference fit lacks
  std::optional<std::uint64_t> rate_target;
  std::uint64_t package_ceiling = 0;
  std::uint64_t resident_ceiling = 0;
  RefinementSchedule refinement;
  std::uint64_t group_size = 0;   // must be 128
  std::uint64_t min_planes = 0;   // must be 1
  std::uint64_t max_planes = 0;   // Pmax: 2 or 3
  std::uint64_t em_restarts = 0;
  std::uint64_t coordinate_sweeps = 0;
  double ridge_condition_limit = 0.0;
  bool softened_relay = false;
  bool modulated_relay = false;
  DravV2Codec codec = DravV2Codec::D2;  // S34 gives S34 planes, D2 and B3 dense ones
  DravV2Curvature curvature = DravV2Curvature::DiagonalFisher;

  // The settings of the PTQ master stage: group128, P = 1..3, four restarts, ten sweeps, a
  // condition limit of 1e6, no relays, no production stages and no byte ceilings.
  static TensorMasterFitConfig master_stage(DravV2Codec codec, DravV2Curvature curvature) {
    TensorMasterFitConfig c;
    c.package_ceiling = std::numeric_limits<std::uint64_t>::max();
    c.resident_ceiling = std::numeric_limits<std::uint64_t>::max();
    c.refinement = RefinementSchedule::none();
    c.group_size = 128;
    c.min_planes = 1;
    c.max_planes = 3;
    c.em_restarts = 4;
    c.coordinate_sweeps = 10;
    c.ridge_condition_limit = 1e6;
    c.codec = codec;
    c.curvature = curvature;
    return c;
  }
  friend bool operator==(const TensorMasterFitConfig&, const TensorMasterFitConfig&) = default;
};

// The curvature of a whole tensor, borrowed from its evidence.
struct DravV2CurvatureGeometry {
  // One non-negative weight per coefficient of the flattened tensor.
  struct Diagonal {
    std::span<const float> diagonal;
  };
  // One metric per 128-coefficient group; the last has the remaining coefficients' dimension.
  struct DenseGroups {
    std::span<const DensePsdMetric> metrics;
  };
  // output_curvature[r] × blocks[c] + damping × I over the group of row r, column block c.
  struct Kronecker {
    std::span<const DensePsdMetric> blocks;     // one 128 × 128 input Gram per column block
    std::span<const double> output_curvature;  // one per row
    double damping = 0.0;
  };
  std::variant<Diagonal, DenseGroups, Kronecker> value;

  static DravV2CurvatureGeometry diagonal(std::span<const float> d) { return {Diagonal{d}}; }
  static DravV2CurvatureGeometry dense_groups(std::span<const DensePsdMetric> m) { return {DenseGroups{m}}; }
  static DravV2CurvatureGeometry kronecker(std::span<const DensePsdMetric> blocks,
                                           std::span<const double> output_curvature, double damping) {
    return {Kronecker{blocks, output_curvature, damping}};
  }
};

// The fit input of one tensor. It borrows everything; the caller keeps it alive for the fit.
struct DravV2TensorFitInput {
  DravV2CurvatureGeometry geometry;
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
  Digest32 upstream_evidence_digest{};
  Digest32 curvature_digest{};
  DravV2Curvature curvature = DravV2Curvature::DiagonalFisher;
  std::string_view name;
  std::span<const float> weights;  // rows × columns, row-major
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

// The slack within which a loss counts as not having grown: max(|x| × 1e-12, 1e-12).
inline double fit_tolerance(double x) { return std::max(std::fabs(x) * 1e-12, 1e-12); }

// y does not increase over x when y <= x + tol(x).
inline bool loss_not_increased(double x, double y) { return y <= x + fit_tolerance(x); }

// Lexicographic by signed byte value; a proper prefix comes first.
inline bool trit_vector_less(std::span<const Trit> a, std::span<const Trit> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace quarvel
