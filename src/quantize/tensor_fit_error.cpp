/*
 * Renders an error as text from a table with one template per kind. message() picks up to two
 * strings by kind, either enum names, the stored text or a wrapped error's own message, and passes
 * them on with the four numeric fields. The kind's number selects the template, so the table's
 * order and the enum's order must stay the same.
 */
#include "quantize/tensor_fit_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The first row is kind 1's. {0} to {3} are the numeric fields in their stored order, {4} and {5}
// the texts message() derives (names, kinds, wrapped messages).
constexpr std::string_view kDravV2Messages[DravV2Error::kRowCount] = {
    "reference DRAV V2 package requires group128, got {0}",
    "reference DRAV V2 requires min_planes=1, got {0}",
    "DRAV V2 max_planes must be 2 or 3, got {0}",
    "coordinate_sweeps must be nonzero",
    "em_restarts must be nonzero",
    "ridge_condition_limit must be finite and strictly greater than one",
    "physical rate target is zero or inconsistent",
    "refinement schedule is empty or violates the hard-tail rule",
    "DRAV V2 model input is empty",
    "tensor {0} has an empty name",
    "duplicate tensor name `{4}`",
    "tensor {0} has an invalid shape",
    "tensor {0} shape needs {1} weights, received {2}",
    "tensor {0} weight {1} is not finite",
    "tensor {0} semantic source digest is missing",
    // The actual kind prints first.
    "tensor {0} curvature is {5}, expected {4}",
    "tensor {0} curvature source model does not match the fit input",
    "tensor {0} curvature activation cache does not match the fit input",
    "tensor {0} curvature token stream does not match the activation cache provenance",
    "tensor {0} curvature geometry is incompatible",
    "feedback needs {0} tensor artifacts, received {1}",
    "tensor {0} feedback source model does not match the fit input",
    "tensor {0} feedback activation cache does not match the fit input",
    "tensor {0} feedback token stream does not match the activation cache provenance",
    "tensor {0} feedback groups do not preserve row-local group128 scales",
    "tensor {0} feedback failed: {4}",
    "total model parameters are below the quantized coefficient count",
    "DRAV V2 accounting overflow",
    "production stage {4} is required",
    "tensor {0} tile {1} group {2} P={3} fit failed: {4}",
    "tensor {0} tile {1} P={2} increased the curvature objective",
    "codec pricing failed: {4}",
    "exact allocation failed: {4}",
    "no allocation fits package ceiling {0} and resident ceiling {1}",
    "DRAV V2 package failed: {4}",
    "DRAV V2 master constraint {4} cannot deploy as {5}",
    "DRAV V2 tensor master failed: {4}",
    "DRAV V2 master tensor {0} does not exist",
    "DRAV V2 tensor {0} tile {1} is not one Pmax prefix family",
    "predicted and canonical package byte ledgers differ",
};
// The declared size alone rejects surplus rows; a row left out would compile and leave an empty
// text at the end.
static_assert(message_table_covers<DravV2Error::Kind, 1>(kDravV2Messages));

std::string_view constraint_name(std::uint64_t value) {
  return drav_v2_fit_constraint_name(static_cast<DravV2FitConstraint>(value));
}

}  // namespace

std::string DravV2Error::message() const {
  // The stored text is the starting value for {4}, which serves duplicate names and feedback
  // errors; the cases below replace it where the words come from elsewhere.
  std::string first = text;
  std::string second;
  switch (kind) {
    // Field 0 is the tensor, so the kinds start at field 1. Fields {3, 0, 2} print "tensor 3
    // curvature is GuidedFisher, expected DiagonalFisher".
    case Kind::CurvatureKind:
      first = drav_v2_curvature_name(static_cast<DravV2Curvature>(fields[1]));
      second = drav_v2_curvature_name(static_cast<DravV2Curvature>(fields[2]));
      break;
    case Kind::ProductionStage:
      first = drav_v2_external_stage_name(static_cast<DravV2ExternalStage>(fields[0]));
      break;
    case Kind::ConstraintCannotDeploy:
      first = constraint_name(fields[0]);
      second = constraint_name(fields[1]);
      break;
    default:
      // With monostate the stored text stays as it is. A type added to Wrapped needs a message()
      // of its own, or this visit does not compile.
      std::visit(
          [&](const auto& inner) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(inner)>, std::monostate>) first = inner.message();
          },
          wrapped);
      break;
  }
  // All four fields go in whatever the kind; those a kind does not use are zero and its template
  // does not mention them.
  return message_text<Kind, 1>(kDravV2Messages, kind, fields[0], fields[1], fields[2], fields[3], first, second);
}

}  // namespace quarvel
