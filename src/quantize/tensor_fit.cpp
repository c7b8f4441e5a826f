/*
 * Turns stage and curvature enumerators into their display texts by table lookup, with the index
 * kept inside each table.
 */
#include "quantize/tensor_fit.hpp"

#include <array>

namespace quarvel {

std::string_view drav_v2_external_stage_name(DravV2ExternalStage stage) {
  constexpr std::array<std::string_view, 4> names{"SignedRht", "BlockOutputReconstruction", "ScaleOnlyRefinement",
                                                  "PvKlRefinement"};
  // The mask bounds the index, so a value of 5 would read entry 1.
  return names[static_cast<std::size_t>(stage) & 3];
}

std::string_view drav_v2_curvature_name(DravV2Curvature curvature) {
  constexpr std::array<std::string_view, kDravV2CurvatureKinds> names{"DiagonalFisher", "InputHessian",
                                                                      "GuidedFisher", "ForwardKlKronecker"};
  const auto kind = static_cast<std::size_t>(curvature);
  // A value past the last kind reads entry 0, "DiagonalFisher".
  return names[kind < names.size() ? kind : 0];
}

}  // namespace quarvel
