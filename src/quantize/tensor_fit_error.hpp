// The error of tensor-master planning and fitting. The variant order is the error's row
// number (from 1), which later subsystems report, so new kinds only ever go at the end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_error.hpp"
#include "quantize/joint_config.hpp"
#include "quantize/tensor_fit.hpp"
#include "quantize/uniform_rate_error.hpp"

namespace quarvel {

// One error value for the checks, the fits and the packaging around them: a kind, up to four
// integers, a text and a wrapped lower-level error. The factories below fill the payload and
// message() reads it back by position, so a factory's argument order, the note beside its Kind and
// the placeholders of its template have to agree. The compiler cannot notice a swap, because the
// fields all have one integer type.
struct [[nodiscard]] DravV2Error {
  // Payload fields, in the order listed, are held in `fields`; "t" is the tensor ordinal.
  enum class Kind : std::uint8_t {
    // Starting at 1 leaves zero without a row; the kinds after it count up by one, so row n uses
    // entry n - 1 of the message table.
    GroupSize = 1,                    // group size
    MinPlanes,                        // min_planes
    MaxPlanes,                        // max_planes
    CoordinateSweeps,                 //
    EmRestarts,                       //
    RidgeConditionLimit,              //
    PhysicalRateTarget,               //
    RefinementSchedule,               //
    EmptyModel,                       //
    EmptyName,                        // t
    DuplicateName,                    // text = name
    InvalidShape,                     // t
    WeightCount,                      // t, expected, received
    NonFiniteWeight,                  // t, index
    MissingSemanticSourceDigest,      // t
    CurvatureKind,                    // t, expected kind, actual kind
    CurvatureSourceModel,             // t
    CurvatureActivationCache,         // t
    CurvatureTokenStream,             // t
    CurvatureGeometry,                // t
    FeedbackArtifactCount,            // expected, received
    FeedbackSourceModel,              // t
    FeedbackActivationCache,          // t
    FeedbackTokenStream,              // t
    FeedbackGroups,                   // t
    Feedback,                         // t, text = the feedback error's message
    ParametersBelowCoefficients,      //
    AccountingOverflow,               //
    ProductionStage,                  // stage
    TileFit,                          // t, tile, group, P, JointFitError
    CurvatureObjectiveIncreased,      // t, tile, P
    CodecPricing,                     // DravV2CodecError
    ExactAllocation,                  // PhysicalAllocError
    NoAllocationFits,                 // package ceiling, resident ceiling
    Package,                          // DravV2PackageError
    ConstraintCannotDeploy,           // master constraint, deployed constraint
    Master,                           // DravV2MasterError
    MissingMasterTensor,              // tensor index
    NotPrefixFamily,                  // t, tile
    LedgersDiffer,                    //
  };
  // Equals the number of the last kind, LedgersDiffer, and sizes the message table. Adding a kind
  // means raising this and appending its template in the same change.
  static constexpr std::size_t kRowCount = 40;

  using Wrapped = std::variant<std::monostate, JointFitError, DravV2CodecError, PhysicalAllocError,
                               DravV2PackageError, DravV2MasterError>;

  // Decides what the members below mean. It has no initializer of its own, and a zero here would
  // name no row, so build errors through the factories.
  Kind kind;
  // Entries a kind does not use stay zero, so they cannot make two otherwise equal errors differ.
  std::array<std::uint64_t, 4> fields{};
  // Filled by duplicate_name and feedback; the other factories leave it empty.
  std::string text;
  // Holds monostate except for TileFit, CodecPricing, ExactAllocation, Package and Master, where
  // the inner error supplies the end of the message.
  Wrapped wrapped;

  // The row of the error table, 1 to 40.
  std::size_t row() const { return static_cast<std::size_t>(kind); }
  std::string message() const;
  // Compares the payload as well as the kind: the same failure on tensors 1 and 2 gives two
  // unequal errors.
  friend bool operator==(const DravV2Error&, const DravV2Error&) = default;

  static DravV2Error group_size(std::uint64_t size) { return of(Kind::GroupSize, {size}); }
  static DravV2Error min_planes(std::uint64_t value) { return of(Kind::MinPlanes, {value}); }
  static DravV2Error max_planes(std::uint64_t value) { return of(Kind::MaxPlanes, {value}); }
  static DravV2Error coordinate_sweeps() { return of(Kind::CoordinateSweeps, {}); }
  static DravV2Error em_restarts() { return of(Kind::EmRestarts, {}); }
  static DravV2Error ridge_condition_limit() { return of(Kind::RidgeConditionLimit, {}); }
  static DravV2Error physical_rate_target() { return of(Kind::PhysicalRateTarget, {}); }
  static DravV2Error refinement_schedule() { return of(Kind::RefinementSchedule, {}); }
  static DravV2Error empty_model() { return of(Kind::EmptyModel, {}); }
  static DravV2Error empty_name(std::uint64_t t) { return of(Kind::EmptyName, {t}); }
  // The error owns its copy of the name, because a fit input merely borrows its name and may be
  // gone when the message is printed.
  static DravV2Error duplicate_name(std::string name) {
    DravV2Error e = of(Kind::DuplicateName, {});
    e.text = std::move(name);
    return e;
  }
  static DravV2Error invalid_shape(std::uint64_t t) { return of(Kind::InvalidShape, {t}); }
  // Expected comes before received. A 4 × 128 tensor with ordinal 2 and 500 weights reads "tensor
  // 2 shape needs 512 weights, received 500".
  static DravV2Error weight_count(std::uint64_t t, std::uint64_t expected, std::uint64_t received) {
    return of(Kind::WeightCount, {t, expected, received});
  }
  static DravV2Error non_finite_weight(std::uint64_t t, std::uint64_t index) {
    return of(Kind::NonFiniteWeight, {t, index});
  }
  static DravV2Error missing_semantic_source_digest(std::uint64_t t) {
    return of(Kind::MissingSemanticSourceDigest, {t});
  }
  // Expected goes to field 1 and actual to field 2. Both arguments have the same type, so a call
  // that swaps them compiles and reverses the message.
  static DravV2Error curvature_kind(std::uint64_t t, DravV2Curvature expected, DravV2Curvature actual) {
    return of(Kind::CurvatureKind, {t, static_cast<std::uint64_t>(expected), static_cast<std::uint64_t>(actual)});
  }
  static DravV2Error curvature_source_model(std::uint64_t t) { return of(Kind::CurvatureSourceModel, {t}); }
  static DravV2Error curvature_activation_cache(std::uint64_t t) { return of(Kind::CurvatureActivationCache, {t}); }
  static DravV2Error curvature_token_stream(std::uint64_t t) { return of(Kind::CurvatureTokenStream, {t}); }
  static DravV2Error curvature_geometry(std::uint64_t t) { return of(Kind::CurvatureGeometry, {t}); }
  static DravV2Error feedback_artifact_count(std::uint64_t expected, std::uint64_t received) {
    return of(Kind::FeedbackArtifactCount, {expected, received});
  }
  static DravV2Error feedback_source_model(std::uint64_t t) { return of(Kind::FeedbackSourceModel, {t}); }
  static DravV2Error feedback_activation_cache(std::uint64_t t) { return of(Kind::FeedbackActivationCache, {t}); }
  static DravV2Error feedback_token_stream(std::uint64_t t) { return of(Kind::FeedbackTokenStream, {t}); }
  static DravV2Error feedback_groups(std::uint64_t t) { return of(Kind::FeedbackGroups, {t}); }
  // Keeps the feedback failure as finished text, since its error type is not among the
  // alternatives of Wrapped. Equality therefore depends on the exact wording.
  static DravV2Error feedback(std::uint64_t t, std::string message) {
    DravV2Error e = of(Kind::Feedback, {t});
    e.text = std::move(message);
    return e;
  }
  static DravV2Error parameters_below_coefficients() { return of(Kind::ParametersBelowCoefficients, {}); }
  static DravV2Error accounting_overflow() { return of(Kind::AccountingOverflow, {}); }
  // The stage is widened to an integer here and cast back in message() to find its name.
  static DravV2Error production_stage(DravV2ExternalStage stage) {
    return of(Kind::ProductionStage, {static_cast<std::uint64_t>(stage)});
  }
  // Fills all four fields, the last with the plane count printed as P, and leaves the cause to the
  // wrapped fit error. Tensor, tile and group together locate the failing coefficients.
  static DravV2Error tile_fit(std::uint64_t t, std::uint64_t tile, std::uint64_t group, std::uint64_t planes,
                              JointFitError error) {
    DravV2Error e = of(Kind::TileFit, {t, tile, group, planes});
    e.wrapped = error;
    return e;
  }
  // The plane count includes the plane whose addition raised the objective: 2 means that the
  // second plane made the fit worse than the first alone.
  static DravV2Error curvature_objective_increased(std::uint64_t t, std::uint64_t tile, std::uint64_t planes) {
    return of(Kind::CurvatureObjectiveIncreased, {t, tile, planes});
  }
  static DravV2Error codec_pricing(DravV2CodecError error) {
    DravV2Error e = of(Kind::CodecPricing, {});
    e.wrapped = error;
    return e;
  }
  static DravV2Error exact_allocation(PhysicalAllocError error) {
    DravV2Error e = of(Kind::ExactAllocation, {});
    e.wrapped = error;
    return e;
  }
  // The package ceiling is field 0 and the resident ceiling field 1, the order in which the
  // template prints them.
  static DravV2Error no_allocation_fits(std::uint64_t package_ceiling, std::uint64_t resident_ceiling) {
    return of(Kind::NoAllocationFits, {package_ceiling, resident_ceiling});
  }
  static DravV2Error package(DravV2PackageError error) {
    DravV2Error e = of(Kind::Package, {});
    e.wrapped = std::move(error);
    return e;
  }
  // The constraint the master was fitted under comes first, the one asked for at deployment
  // second.
  static DravV2Error constraint_cannot_deploy(DravV2FitConstraint master, DravV2FitConstraint deployed) {
    return of(Kind::ConstraintCannotDeploy, {static_cast<std::uint64_t>(master), static_cast<std::uint64_t>(deployed)});
  }
  static DravV2Error master(DravV2MasterError error) {
    DravV2Error e = of(Kind::Master, {});
    e.wrapped = std::move(error);
    return e;
  }
  static DravV2Error missing_master_tensor(std::uint64_t index) { return of(Kind::MissingMasterTensor, {index}); }
  static DravV2Error not_prefix_family(std::uint64_t t, std::uint64_t tile) {
    return of(Kind::NotPrefixFamily, {t, tile});
  }
  static DravV2Error ledgers_differ() { return of(Kind::LedgersDiffer, {}); }

 private:
  // A braced list shorter than four is filled up with zeros, so {t, index} becomes {t, index, 0,
  // 0}. Text and wrapped error start empty, and the factories that need one assign it afterwards.
  static DravV2Error of(Kind kind, std::array<std::uint64_t, 4> fields) {
    return DravV2Error{kind, fields, {}, std::monostate{}};
  }
};

}  // namespace quarvel
