/*
 * Implements two ONNX Runtime operators over one packed matrix form: a product with float
 * activations and a row lookup by token id. Both compute methods fetch five inputs, read input 0
 * and then the four operand arrays, and pass borrowed views to a run method that assembles the
 * matrix and calls the library kernel. They differ in validation: the embedding kernel keeps an
 * atomic flag so that its full check need not be repeated once passed. Attributes and constant
 * inputs are captured when a kernel is created and reused on each run.
 */
#include "onnx/onnx_op/drav_v2_ops.hpp"

#include <array>
#include <string_view>

#include "onnx/onnx_op/kernel_io.hpp"
#include "onnx/onnx_op/operator_names.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

// The order is that of the input indices: activation, payload, scales, allocation map, rank
// prefixes. The embedding list differs only in its first entry, int64 tokens.
constexpr ONNXTensorElementDataType kMpGemmInputs[] = {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32};
constexpr ONNXTensorElementDataType kEmbeddingInputs[] = {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32};
constexpr ONNXTensorElementDataType kFloatOutput[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};

const OperatorContract kMpGemmContract{kDravV2MpGemmOp, 2, 2, kMpGemmInputs, kFloatOutput};
const OperatorContract kEmbeddingContract{kDravV2EmbeddingOp, 2, 2, kEmbeddingInputs, kFloatOutput};

// Inputs 1 to 4 of either operator, fetched after input 0 and before any is read.
Result<std::array<const OrtValue*, 5>, OnnxKernelError> fetch_all(const ort::KernelContext& context,
                                                                  std::string_view first) {
  // These names serve only the error for an absent input; the first one varies by operator,
  // "activation" or "tokens".
  const std::string_view names[] = {first, "payload", "scales", "allocation map", "rank prefixes"};
  std::array<const OrtValue*, 5> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    QV_ASSIGN_OR_RETURN(values[i], fetch_input(context, i, {Kind::DravMissing, i, names[i]}));
  }
  return values;
}

// The four arrays as flat runs: the kernels read their elements, never their dimensions.
struct ReadOperands {
  // The spans own nothing: they view the runtime's tensor memory and are used only within the
  // compute call that read them.
  std::span<const std::uint8_t> payload;
  std::span<const std::uint16_t> scales;
  std::span<const std::uint8_t> allocation_map;
  std::span<const std::uint32_t> rank_prefixes;
  DravV2Operands view() const { return {payload, scales, allocation_map, rank_prefixes}; }
};

Result<ReadOperands, OnnxKernelError> read_operands(const ort::KernelContext& context,
                                                    const std::array<const OrtValue*, 5>& values,
                                                    const DravV2ConstantOperands& constants) {
  ReadOperands r;
  // The constants cover inputs 1 to 4 only, so values[i] pairs with constants[i - 1]; the
  // allocation map, for instance, is values[3] with constants[2].
  QV_ASSIGN_OR_RETURN(r.payload, read_flat_input<std::uint8_t>(context, values[1], constants[0]));
  // Half floats are kept as raw 16-bit patterns, not converted. The extra parentheses are
  // required: without them the comma between the template arguments would split the macro's
  // argument list.
  QV_ASSIGN_OR_RETURN(r.scales, (read_flat_input<std::uint16_t, F16Bits>(context, values[2], constants[1])));
  QV_ASSIGN_OR_RETURN(r.allocation_map, read_flat_input<std::uint8_t>(context, values[3], constants[2]));
  QV_ASSIGN_OR_RETURN(r.rank_prefixes, read_flat_input<std::uint32_t>(context, values[4], constants[3]));
  return r;
}

}  // namespace

DravV2ConstantOperands drav_v2_constant_operands(const AttributeSource& attributes) {
  DravV2ConstantOperands constants;
  // Slot i describes input i + 1, because input 0 changes from run to run and has no slot here.
  for (std::size_t i = 0; i < constants.size(); ++i) constants[i] = attributes.constant_input(i + 1);
  return constants;
}

DravV2PackedMatrix drav_v2_matrix(const DravV2KernelConfig& config, const DravV2Operands& operands) {
  // Nothing is copied or checked here; the matrix borrows the operand arrays, so they must outlive
  // it. The fields are set by position and must follow the declaration of DravV2PackedMatrix.
  return DravV2PackedMatrix{operands.payload, operands.scales, operands.allocation_map, operands.rank_prefixes,
                            config.rows, config.k, config.codec, config.scale_group_size, config.terminal_map_value};
}

Result<std::vector<float>, OnnxKernelError> QuarvelDravV2MpGemmKernel::run(std::span<const std::int64_t> activation_shape,
                                                                           std::span<const float> activation,
                                                                           const DravV2Operands& operands) const {
  // Rank, then sign, then width: each test makes the next one meaningful. With K = 8, [3, 8]
  // passes while [8] and [3, 4] are refused.
  if (activation_shape.size() != 2 || activation_shape[1] < 0 ||
      static_cast<std::uint64_t>(activation_shape[1]) != config_.k) {
    return unexpected(
        OnnxKernelError::of(Kind::DravActivationShape, config_.k, OnnxKernelError::shape_text(activation_shape)));
  }
  // Only negative row counts stop here; zero rows go on to the library kernel.
  if (activation_shape[0] < 0) return unexpected(OnnxKernelError::of(Kind::DravActivationRows));
  auto out = drav_v2_mpgemm_kernel(activation, static_cast<std::uint64_t>(activation_shape[0]),
                                   drav_v2_matrix(config_, operands));
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  return std::move(*out);
}

Result<void, OnnxKernelError> QuarvelDravV2MpGemmKernel::compute(const ort::KernelContext& context) {
  QV_ASSIGN_OR_RETURN(const auto values, fetch_all(context, "activation"));
  QV_ASSIGN_OR_RETURN(const auto activation, read_input<float>(context, values[0]));
  QV_ASSIGN_OR_RETURN(const ReadOperands operands, read_operands(context, values, constants_));
  QV_ASSIGN_OR_RETURN(const std::vector<float> out, run(activation.shape, activation.data, operands.view()));
  // The cast cannot wrap, since run has refused a negative row count. An activation of [3, 8] with
  // 5 matrix rows gives an output of [3, 5].
  const std::vector<std::int64_t> shape = signed_shape({static_cast<std::uint64_t>(activation.shape[0]), config_.rows});
  return write_output(context, 0, shape, out, {Kind::DravMissing, 0, "output"});
}

Result<void, OnnxKernelError> QuarvelDravV2EmbeddingKernel::validate_once(const DravV2Operands& operands) {
  // The acquire load pairs with the release store below. The flag belongs to the kernel and not to
  // particular operands, so after one success different operands would not get the full check from
  // this method.
  if (validated_.load(std::memory_order_acquire)) return {};
  if (auto r = drav_v2_matrix(config_, operands).validate(); !r) return unexpected(OnnxKernelError::from(r.error()));
  // Set only after success, so a failed validation is tried again, and reported again, on the next
  // run.
  validated_.store(true, std::memory_order_release);
  return {};
}

Result<std::pair<std::vector<std::int64_t>, std::vector<float>>, OnnxKernelError> QuarvelDravV2EmbeddingKernel::run_impl(
    std::span<const std::int64_t> token_shape, std::span<const std::int64_t> tokens,
    const DravV2Operands& operands) const {
  std::vector<std::uint64_t> dims;
  dims.reserve(token_shape.size());
  // Tokens may have any rank, and a negative dimension is reported with its index. The unsigned
  // copy is what the library kernel takes.
  for (std::size_t i = 0; i < token_shape.size(); ++i) {
    if (token_shape[i] < 0) return unexpected(OnnxKernelError::of(Kind::DravTokenDimension, i));
    dims.push_back(static_cast<std::uint64_t>(token_shape[i]));
  }
  const DravV2PackedMatrix matrix = drav_v2_matrix(config_, operands);
  if (auto r = matrix.validate_structure(); !r) return unexpected(OnnxKernelError::from(r.error()));
  auto out = drav_v2_embedding_kernel(tokens, dims, matrix);
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  // K is appended to the token shape: tokens of [2, 3] with K = 4 give [2, 3, 4], which is 24
  // floats.
  return std::pair{signed_shape(token_shape, config_.k), std::move(*out)};
}

Result<void, OnnxKernelError> QuarvelDravV2EmbeddingKernel::compute(const ort::KernelContext& context) {
  QV_ASSIGN_OR_RETURN(const auto values, fetch_all(context, "tokens"));
  QV_ASSIGN_OR_RETURN(const auto tokens, read_input<std::int64_t>(context, values[0]));
  QV_ASSIGN_OR_RETURN(const ReadOperands operands, read_operands(context, values, constants_));
  // This has to precede run_impl, which checks only the structure itself and, being const, leaves
  // the flag alone.
  QV_TRY(validate_once(operands.view()));
  QV_ASSIGN_OR_RETURN(const auto out, run_impl(tokens.shape, tokens.data, operands.view()));
  return write_output(context, 0, out.first, out.second, {Kind::DravMissing, 0, "embedding output"});
}

const OperatorContract& QuarvelDravV2MpGemmOp::contract() const { return kMpGemmContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelDravV2MpGemmOp::create_kernel(
    const AttributeSource& attributes) const {
  // A configuration error ends creation here, so no kernel exists with unusable attributes.
  QV_ASSIGN_OR_RETURN(const DravV2KernelConfig config, drav_v2_kernel_config(attributes));
  return std::unique_ptr<QuarvelKernel>(
      std::make_unique<QuarvelDravV2MpGemmKernel>(config, drav_v2_constant_operands(attributes)));
}

const OperatorContract& QuarvelDravV2EmbeddingOp::contract() const { return kEmbeddingContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelDravV2EmbeddingOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const DravV2KernelConfig config, drav_v2_kernel_config(attributes));
  // Each kernel starts with its flag unset, so two embedding nodes each validate their own
  // operands.
  return std::unique_ptr<QuarvelKernel>(
      std::make_unique<QuarvelDravV2EmbeddingKernel>(config, drav_v2_constant_operands(attributes)));
}

}  // namespace quarvel
