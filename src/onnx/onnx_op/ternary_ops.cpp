/*
 * Adapts two computations on packed ternary weights to custom operators of the runtime: a matrix
 * product and a lookup of rows by token. An operator's create_kernel turns the node's attributes
 * into a TernaryKernelConfig, fixed for the life of the kernel it makes. On each run compute
 * fetches three inputs, reads them as plain spans, hands them to run, and writes output 0 only
 * once run has succeeded. The shape checks sit in run, which needs no runtime context, and compute
 * relies on them having passed.
 */
#include "onnx/onnx_op/ternary_ops.hpp"

#include "onnx/lib/ternary_kernels.hpp"
#include "onnx/onnx_op/kernel_io.hpp"
#include "onnx/onnx_op/operator_names.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

// Position is the input index that compute fetches: 0 act, 1 packed, 2 scales. Reordering one side
// without the other breaks the operator. The contract holds only a span over this array, so it
// needs static storage.
constexpr ONNXTensorElementDataType kMpGemmInputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
// Differs from the product's list only at index 0, where the tokens are int64.
constexpr ONNXTensorElementDataType kEmbeddingInputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
constexpr ONNXTensorElementDataType kFloatOutput[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
// The largest 32-bit signed value. Since end_version is inclusive, a range from 1 to here leaves
// no practical upper limit.
constexpr int kAnyOpset = 2147483647;

// Lives at namespace scope because contract() returns a reference to it.
const OperatorContract kMpGemmContract{kTernaryMpGemmOp, 1, kAnyOpset, kMpGemmInputs, kFloatOutput};
const OperatorContract kEmbeddingContract{kTernaryEmbeddingOp, 1, kAnyOpset, kEmbeddingInputs, kFloatOutput};

}  // namespace

// With k = 8, an activation of shape [3, 8] and 5 scales give 3 × 5 = 15 values. The packed and
// scale lengths are not checked here; an error from ternary_mpgemm_kernel is converted and
// returned.
Result<std::vector<float>, OnnxKernelError> QuarvelTernaryMpGemmKernel::run(
    std::span<const std::int64_t> activation_shape, std::span<const float> activation,
    std::span<const std::uint8_t> packed, std::span<const float> scales) const {
  if (activation_shape.size() != 2) {
    return unexpected(OnnxKernelError::of(Kind::ActivationRank, OnnxKernelError::shape_text(activation_shape)));
  }
  // Must come before the cast to unsigned below, where -1 would turn into 2^64 - 1 rows. Zero rows
  // pass this check.
  if (activation_shape[0] < 0) return unexpected(OnnxKernelError::of(Kind::ActivationRows, activation_shape[0]));
  // The sign test runs first, so the cast sees only non-negative values.
  if (activation_shape[1] < 0 || static_cast<std::uint64_t>(activation_shape[1]) != config_.k) {
    return unexpected(OnnxKernelError::of(Kind::ActivationColumns, activation_shape[1], config_.k));
  }
  auto out = ternary_mpgemm_kernel(activation, packed, scales, static_cast<std::uint64_t>(activation_shape[0]),
                                   config_.k, config_.format);
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  // The move is needed to avoid a copy, because *out names an object inside the result.
  return std::move(*out);
}

Result<void, OnnxKernelError> QuarvelTernaryMpGemmKernel::compute(const ort::KernelContext& context) {
  // All three handles are fetched, in index order, before any data is read, so the first fetch to
  // fail decides the error.
  QV_ASSIGN_OR_RETURN(const OrtValue* act_value, fetch_input(context, 0, {Kind::MissingInput, 0, "act"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* packed_value,
                      fetch_input(context, 1, {Kind::MissingInput, 1, "packed"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* scales_value,
                      fetch_input(context, 2, {Kind::MissingInput, 2, "scales"}));
  // Only the activation is read with its shape; for the other two, run needs no more than the flat
  // elements.
  QV_ASSIGN_OR_RETURN(const auto act, read_input<float>(context, act_value));
  QV_ASSIGN_OR_RETURN(const auto packed, read_flat_input<std::uint8_t>(context, packed_value));
  QV_ASSIGN_OR_RETURN(const auto scales, read_flat_input<float>(context, scales_value));
  QV_ASSIGN_OR_RETURN(const std::vector<float> out, run(act.shape, act.data, packed, scales));
  // Indexing and casting act.shape[0] is valid only because run has already accepted a rank of 2
  // and a non-negative row count. An activation of [3, 8] with 5 scales gives the output shape [3,
  // 5].
  const std::vector<std::int64_t> shape = signed_shape({static_cast<std::uint64_t>(act.shape[0]), scales.size()});
  return write_output(context, 0, shape, out, {Kind::MissingOutput0});
}

// With k = 8, tokens of shape [2, 3] give the shape [2, 3, 8] and 48 values. Token values are not
// examined here but passed on to ternary_embedding_kernel.
Result<std::pair<std::vector<std::int64_t>, std::vector<float>>, OnnxKernelError> QuarvelTernaryEmbeddingKernel::run(
    std::span<const std::int64_t> token_shape, std::span<const std::int64_t> tokens,
    std::span<const std::uint8_t> packed, std::span<const float> scales) const {
  std::vector<std::uint64_t> dims;
  dims.reserve(token_shape.size());
  for (std::size_t i = 0; i < token_shape.size(); ++i) {
    // The first negative dimension is reported with its index. An empty shape skips the loop and
    // leaves dims empty.
    if (token_shape[i] < 0) return unexpected(OnnxKernelError::of(Kind::TokenDimension, i, token_shape[i]));
    dims.push_back(static_cast<std::uint64_t>(token_shape[i]));
  }
  auto out = ternary_embedding_kernel(tokens, dims, packed, scales, config_.k, config_.format);
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  return std::pair{signed_shape(token_shape, config_.k), std::move(*out)};
}

// Same order as the product's compute, except that the output shape comes back from run with the
// values, so nothing is indexed here.
Result<void, OnnxKernelError> QuarvelTernaryEmbeddingKernel::compute(const ort::KernelContext& context) {
  QV_ASSIGN_OR_RETURN(const OrtValue* tokens_value,
                      fetch_input(context, 0, {Kind::MissingInput, 0, "tokens"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* packed_value,
                      fetch_input(context, 1, {Kind::MissingInput, 1, "packed"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* scales_value,
                      fetch_input(context, 2, {Kind::MissingInput, 2, "scales"}));
  QV_ASSIGN_OR_RETURN(const auto tokens, read_input<std::int64_t>(context, tokens_value));
  QV_ASSIGN_OR_RETURN(const auto packed, read_flat_input<std::uint8_t>(context, packed_value));
  QV_ASSIGN_OR_RETURN(const auto scales, read_flat_input<float>(context, scales_value));
  QV_ASSIGN_OR_RETURN(const auto out, run(tokens.shape, tokens.data, packed, scales));
  return write_output(context, 0, out.first, out.second, {Kind::MissingOutput0});
}

const OperatorContract& QuarvelTernaryMpGemmOp::contract() const { return kMpGemmContract; }

// Attributes are read once, here; if kernel_config fails, no kernel is made and its error is
// returned.
Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelTernaryMpGemmOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const TernaryKernelConfig config, kernel_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelTernaryMpGemmKernel>(config));
}

const OperatorContract& QuarvelTernaryEmbeddingOp::contract() const { return kEmbeddingContract; }

// Uses the same kernel_config as the product, so both operators take their attributes under the
// same rules.
Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelTernaryEmbeddingOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const TernaryKernelConfig config, kernel_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelTernaryEmbeddingKernel>(config));
}

}  // namespace quarvel
