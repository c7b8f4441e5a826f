/*
 * Runs one DeltaNet step as an ONNX Runtime kernel. Control goes from compute, which fetches and
 * reads the eleven inputs, to run, which checks them against the geometry and calls
 * qwen_deltanet_step, and back to compute, which writes three outputs. The kernel holds only its
 * geometry: the convolution and recurrent states arrive as inputs and leave as outputs 1 and 2, so
 * carrying them from one step to the next is up to the caller.
 */
#include "onnx/onnx_op/deltanet_op.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "onnx/onnx_op/kernel_io.hpp"
#include "onnx/onnx_op/operator_names.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

constexpr ONNXTensorElementDataType F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
// One entry per input, epsilon included; the count must stay equal to the eleven slots that
// compute fetches.
constexpr ONNXTensorElementDataType kInputs[] = {F32, F32, F32, F32, F32, F32, F32, F32, F32, F32, F32};
constexpr ONNXTensorElementDataType kOutputs[] = {F32, F32, F32};
const OperatorContract kContract{kQwenDeltaNetOp, 2, 2, kInputs, kOutputs};

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

Result<QwenDeltaNetOutput, OnnxKernelError> QuarvelQwenDeltaNetKernel::run(const QwenDeltaNetInputs& in) const {
  // The constructor takes any geometry, so the derived widths are obtained, and their failure
  // reported, on each run.
  const auto dims = geometry_.dimensions();
  if (!dims) return unexpected(delta_geometry_error(dims.error()));
  const QwenDeltaNetGeometry& g = geometry_;
  // isfinite turns away NaN and the infinities, the second test zero and negative values.
  if (!std::isfinite(in.epsilon) || !(in.epsilon > 0.0f)) return unexpected(OnnxKernelError::of(Kind::DeltaEpsilon));
  const auto& raw = in.raw_qkv;
  // The rank is tested before shape[1] is read, and the sign before the cast, since -1 would
  // otherwise become a huge unsigned width.
  if (raw.shape.size() != 2 || raw.shape[1] < 0 || static_cast<std::uint64_t>(raw.shape[1]) != dims->conv_width) {
    return unexpected(OnnxKernelError::of(Kind::DeltaTokensShape, "raw_qkv", OnnxKernelError::shape_text(raw.shape),
                                          dims->conv_width));
  }
  if (raw.shape[0] < 0) return unexpected(OnnxKernelError::of(Kind::DeltaNegativeTokens, "raw_qkv"));
  if (raw.shape[0] == 0) return unexpected(OnnxKernelError::of(Kind::DeltaNoTokens));
  const auto tokens = static_cast<std::uint64_t>(raw.shape[0]);
  // The multiplication is checked because a wrapped product could equal a small element count.
  // With 3 tokens and a conv_width of 8, raw_qkv must hold exactly 24 values.
  const auto raw_len = checked_mul(tokens, dims->conv_width);
  if (!raw_len) return unexpected(OnnxKernelError::of(Kind::DeltaLengthOverflow));
  if (raw.data.size() != *raw_len) {
    return unexpected(OnnxKernelError::of(Kind::DeltaElements, "raw_qkv", raw.data.size(), *raw_len));
  }
  // The row count of raw_qkv sets the token count that the other three per-token matrices must
  // match.
  QV_TRY(require_matrix(in.z.shape, in.z.data.size(), tokens, dims->value_width, "z"));
  QV_TRY(require_matrix(in.beta_logits.shape, in.beta_logits.data.size(), tokens, g.num_value_heads, "beta_logits"));
  QV_TRY(require_matrix(in.decay_logits.shape, in.decay_logits.data.size(), tokens, g.num_value_heads, "decay_logits"));
  const std::uint64_t conv[] = {dims->conv_width, g.conv_kernel_dim};
  const std::uint64_t state[] = {g.num_value_heads, g.key_head_dim, g.value_head_dim};
  const std::uint64_t value_dim[] = {g.value_head_dim};
  const std::uint64_t heads[] = {g.num_value_heads};
  QV_TRY(require_shaped(in.conv_weight.shape, in.conv_weight.data.size(), conv, "conv_weight"));
  QV_TRY(require_shaped(in.conv_state.shape, in.conv_state.data.size(), conv, "conv_state"));
  QV_TRY(require_shaped(in.recurrent_state.shape, in.recurrent_state.data.size(), state, "recurrent_state"));
  QV_TRY(require_shaped(in.norm_weight.shape, in.norm_weight.data.size(), value_dim, "norm_weight"));
  QV_TRY(require_shaped(in.dt_bias.shape, in.dt_bias.data.size(), heads, "dt_bias"));
  QV_TRY(require_shaped(in.a_log.shape, in.a_log.data.size(), heads, "a_log"));
  // This scan reads the four parameter tensors in full on every run, after their shapes are known
  // to fit.
  if (!all_finite(in.conv_weight.data) || !all_finite(in.norm_weight.data) || !all_finite(in.dt_bias.data) ||
      !all_finite(in.a_log.data)) {
    return unexpected(OnnxKernelError::of(Kind::DeltaPreserved));
  }
  // The fields are filled by position and most are float spans, so two swapped lines would still
  // compile. The spans borrow from `in`, which has to stay alive through the step.
  QwenDeltaNetStepInputs step{tokens,
                              raw.data,
                              in.z.data,
                              in.beta_logits.data,
                              in.decay_logits.data,
                              in.conv_weight.data,
                              in.norm_weight.data,
                              in.dt_bias.data,
                              in.a_log.data,
                              in.conv_state.data,
                              in.recurrent_state.data,
                              in.epsilon};
  auto out = qwen_deltanet_step(g, *dims, step);
  if (!out) {
    return unexpected(OnnxKernelError::of(Kind::Internal, kQwenDeltaNetOp, alloc_failure_text(out.error())));
  }
  return std::move(*out);
}

Result<void, OnnxKernelError> QuarvelQwenDeltaNetKernel::compute(const ort::KernelContext& context) {
  // All eleven handles are fetched before any tensor is read, so an absent input is reported ahead
  // of a reading error in an earlier one.
  std::array<const OrtValue*, 11> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    QV_ASSIGN_OR_RETURN(values[i], required_input(context, i));
  }
  std::array<TensorIn<float>, 11> read;
  for (std::size_t i = 0; i < values.size(); ++i) {
    QV_ASSIGN_OR_RETURN(read[i], read_input<float>(context, values[i]));
  }
  const TensorIn<float>& epsilon = read[10];
  // Epsilon must be a true scalar of rank 0: a tensor of shape [1] is refused although it also
  // holds one value.
  if (!epsilon.shape.empty() || epsilon.data.size() != 1) {
    return unexpected(OnnxKernelError::of(Kind::DeltaEpsilonShape, OnnxKernelError::shape_text(epsilon.shape)));
  }
  // The order follows the input order of the operator. Only slots 0 to 9 are moved from, so the
  // reference to slot 10 still reads a whole tensor.
  QwenDeltaNetInputs in{std::move(read[0]), std::move(read[1]), std::move(read[2]), std::move(read[3]),
                        std::move(read[4]), std::move(read[5]), std::move(read[6]), std::move(read[7]),
                        std::move(read[8]), std::move(read[9]), epsilon.data[0]};
  QV_ASSIGN_OR_RETURN(const QwenDeltaNetOutput out, run(in));
  // Dereferenced without a test because run has already succeeded, which it cannot do unless the
  // same geometry yields dimensions.
  const QwenDeltaNetDimensions dims = *geometry_.dimensions();
  const auto conv_shape = signed_shape({dims.conv_width, geometry_.conv_kernel_dim});
  const auto state_shape = signed_shape({geometry_.num_value_heads, geometry_.key_head_dim, geometry_.value_head_dim});
  // Output 0 takes the shape of z, one row per token. The two state outputs have the shapes run
  // demands of the state inputs, so they can be fed straight into the next step.
  QV_TRY(write_output(context, 0, in.z.shape, out.normalized_core, missing_output(0)));
  QV_TRY(write_output(context, 1, conv_shape, out.next_conv, missing_output(1)));
  return write_output(context, 2, state_shape, out.next_recurrent, missing_output(2));
}

const OperatorContract& QuarvelQwenDeltaNetOp::contract() const { return kContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelQwenDeltaNetOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const QwenDeltaNetGeometry geometry, deltanet_geometry_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelQwenDeltaNetKernel>(geometry));
}

}  // namespace quarvel
