/*
 * Runs the feed-forward blocks over n rows of activations. Gate and up projections take each row
 * from the hidden to the intermediate width, an elementwise step merges the two results into the
 * gate's buffer, and the down projection returns to the hidden width. SwiGluMlp checks its shapes
 * and shared arithmetic mode both when created and at the start of a forward, while Relu2Mlp
 * itself checks only the two buffer sizes. Mlp holds one of the two blocks and hands the call to
 * it.
 */
#include "nn/layers/mlp.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "nn/layers/config_checks.hpp"
#include "nn/layers/scratch.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMixedModes = "SwiGLU projections must use one activation arithmetic mode";

}  // namespace

// Shape goes first, so a projection with the wrong widths is reported as a mismatch before its
// retained geometry is looked at.
Result<void, NnError> validate_projection(const Projection& projection, std::uint64_t rows, std::uint64_t cols) {
  QV_TRY(projection.validate_shape(rows, cols));
  return projection.validate_retained_geometry();
}

// The widths come from the gate itself, so the shape check can really fail only for up and down,
// or for a zero width. The projections are moved in before the check, so on failure they are
// destroyed with the block.
Result<SwiGluMlp, NnError> SwiGluMlp::create(Projection gate, Projection up, Projection down) {
  SwiGluMlp block(std::move(gate), std::move(up), std::move(down));
  QV_TRY(block.validate_for_geometry(block.gate_proj_.cols(), block.gate_proj_.rows()));
  return block;
}

Result<ActivationArithmetic, NnError> SwiGluMlp::shared_activation_mode() const {
  return shared_activation_arithmetic(gate_proj_, {&up_proj_, &down_proj_}, kMixedModes);
}

Result<ActivationArithmetic, NnError> SwiGluMlp::validate_for_geometry(std::uint64_t hidden,
                                                                       std::uint64_t intermediate) const {
  // At least one width is zero here, so the minimum is 0 and the error reads as expected 1, got 0.
  if (hidden == 0 || intermediate == 0) return unexpected(NnError::shape_mismatch(1, std::min(hidden, intermediate)));
  QV_TRY(validate_projection(gate_proj_, intermediate, hidden));
  QV_TRY(validate_projection(up_proj_, intermediate, hidden));
  QV_TRY(validate_projection(down_proj_, hidden, intermediate));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic mode, shared_activation_mode());
  // Retained parameters come after all shapes and the mode have passed, so a shape or mode error
  // takes precedence over a parameter error.
  QV_TRY(gate_proj_.validate_retained_parameters());
  QV_TRY(up_proj_.validate_retained_parameters());
  QV_TRY(down_proj_.validate_retained_parameters());
  return mode;
}

// Repeats the shape and mode checks of validate_for_geometry but leaves out the retained
// parameters, which a forward therefore does not check again here.
Result<ActivationArithmetic, NnError> SwiGluMlp::activation_mode() const {
  const std::uint64_t hidden = gate_proj_.cols(), intermediate = gate_proj_.rows();
  if (hidden == 0 || intermediate == 0) return unexpected(NnError::shape_mismatch(1, std::min(hidden, intermediate)));
  QV_TRY(validate_projection(gate_proj_, intermediate, hidden));
  QV_TRY(validate_projection(up_proj_, intermediate, hidden));
  QV_TRY(validate_projection(down_proj_, hidden, intermediate));
  return shared_activation_mode();
}

Result<void, NnError> SwiGluMlp::forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                         std::span<float> output) const {
  // Only failure matters here; the mode itself is dropped.
  QV_TRY(activation_mode());
  const std::uint64_t hidden = gate_proj_.cols(), intermediate = gate_proj_.rows();
  const auto rows = checked_mul(n, hidden);
  // An overflowing n × hidden can match no real buffer, so the largest u64 stands as the expected
  // size.
  if (!rows) return unexpected(NnError::shape_mismatch(kU64Max, input.size()));
  if (input.size() != *rows) return unexpected(NnError::shape_mismatch(*rows, input.size()));
  if (output.size() != input.size()) return unexpected(NnError::shape_mismatch(input.size(), output.size()));
  const auto inner = checked_mul(n, intermediate);
  if (!inner) return unexpected(NnError::shape_mismatch(kU64Max, input.size()));
  QV_ASSIGN_OR_RETURN(std::vector<float> gate, zeroed_f32(*inner, kScratchPattern, "SwiGLU gate"));
  QV_ASSIGN_OR_RETURN(std::vector<float> up, zeroed_f32(*inner, kScratchPattern, "SwiGLU up"));
  // The down projection writes here and the copy to output comes last, so a failure in any
  // projection leaves the caller's output untouched.
  QV_ASSIGN_OR_RETURN(std::vector<float> out, zeroed_f32(*rows, kScratchPattern, "SwiGLU output"));
  QV_TRY(gate_proj_.forward(backend, input, n, gate));
  QV_TRY(up_proj_.forward(backend, input, n, up));
  for (std::size_t i = 0; i < gate.size(); ++i) {
    const float g = gate[i];
    // The product overwrites the gate buffer, which then feeds down. For g = 2 and up = 3 the SiLU
    // is 2 / (0.1353 + 1) ≈ 1.762 and the product about 5.285. For g = -100 the exponential
    // overflows to infinity and the quotient becomes -0, not NaN.
    gate[i] = up[i] * (g / (std::exp(-g) + 1.0f));
  }
  QV_TRY(down_proj_.forward(backend, gate, n, out));
  std::copy(out.begin(), out.end(), output.begin());
  return {};
}

Result<void, NnError> Relu2Mlp::forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                        std::span<float> output) const {
  const std::uint64_t hidden = gate_proj.cols(), intermediate = gate_proj.rows();
  const std::uint64_t rows = product_or_max(n, hidden);
  if (input.size() != rows) return unexpected(NnError::shape_mismatch(rows, input.size()));
  if (output.size() != input.size()) return unexpected(NnError::shape_mismatch(input.size(), output.size()));
  const std::uint64_t inner = product_or_max(n, intermediate);
  QV_ASSIGN_OR_RETURN(std::vector<float> h, zeroed_f32(inner, kScratchPattern, "ReLU² gate"));
  QV_ASSIGN_OR_RETURN(std::vector<float> up, zeroed_f32(inner, kScratchPattern, "ReLU² up"));
  QV_TRY(gate_proj.forward(backend, input, n, h));
  QV_TRY(up_proj.forward(backend, input, n, up));
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Written out rather than std::max(g, 0.0f), which would keep a NaN gate.
    const float r = h[i] > 0.0f ? h[i] : 0.0f;
    // Squares first, then scales by up: gate 3 and up 2 give 2 × 9 = 18, and gate -1 gives 0.
    // Regrouping the factors could change the rounding.
    h[i] = up[i] * (r * r);
  }
  // A norm of any other length, an empty one included, means no normalisation, and down reads h
  // directly. Both exits write straight into output.
  if (ffn_sub_norm.size() != intermediate) return down_proj.forward(backend, h, n, output);
  QV_ASSIGN_OR_RETURN(std::vector<float> normed, zeroed_f32(inner, kScratchPattern, "ReLU² sub-norm"));
  const float count = static_cast<float>(intermediate);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::span<const float> row(h.data() + t * intermediate, intermediate);
    const float ss = ops::sum_squares_canonical(row);
    // The epsilon is added to the mean square under the root, so a positive one keeps an all-zero
    // row finite. With epsilon 0, a row of 3 and 4 has mean square 12.5 and inv ≈ 0.283, giving
    // about 0.849 and 1.131 before the gains.
    const float inv = 1.0f / std::sqrt(ss / count + rms_norm_eps);
    for (std::uint64_t k = 0; k < intermediate; ++k) {
      normed[t * intermediate + k] = (row[k] * inv) * ffn_sub_norm[k];
    }
  }
  return down_proj.forward(backend, normed, n, output);
}

Result<void, NnError> Mlp::forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                   std::span<float> output) const {
  // One generic lambda serves both alternatives because their forward signatures match.
  return std::visit([&](const auto& block) { return block.forward(backend, input, n, output); }, block_);
}

}  // namespace quarvel
