#include "onnx/onnx_op/drav_v2_ops.hpp"

#include "onnx/onnx_op/kernel_io.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

constexpr ONNXTensorElementDataType kMpGemmInputs[] = {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32};
constexpr ONNXTensorElementDataType kEmbeddingInputs[] = {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32};
constexpr ONNXTensorElementDataType kFloatOutput[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};

const OperatorContract kMpGemmContract{"QuarvelDravV2MpGemm", 2, 2, kMpGemmInputs, kFloatOutput};
const OperatorContract kEmbeddingContract{"QuarvelDravV2Embedding", 2, 2, kEmbeddingInputs, kFloatOutput};

}  // namespace

Result<void, OnnxKernelError> QuarvelDravV2MpGemmKernel::compute(const ort::KernelContext&) {
  return unexpected(OnnxKernelError::of(Kind::Internal, "QuarvelDravV2MpGemm", "not computed by this build"));
}

Result<void, OnnxKernelError> QuarvelDravV2EmbeddingKernel::compute(const ort::KernelContext&) {
  return unexpected(OnnxKernelError::of(Kind::Internal, "QuarvelDravV2Embedding", "not computed by this build"));
}

const OperatorContract& QuarvelDravV2MpGemmOp::contract() const { return kMpGemmContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelDravV2MpGemmOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const DravV2KernelConfig config, drav_v2_kernel_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelDravV2MpGemmKernel>(config));
}

const OperatorContract& QuarvelDravV2EmbeddingOp::contract() const { return kEmbeddingContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelDravV2EmbeddingOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const DravV2KernelConfig config, drav_v2_kernel_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelDravV2EmbeddingKernel>(config));
}

}  // namespace quarvel
