#include "onnx/onnx_op/deltanet_op.hpp"

#include "onnx/onnx_op/kernel_io.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

constexpr ONNXTensorElementDataType F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kInputs[] = {F32, F32, F32, F32, F32, F32, F32, F32, F32, F32, F32};
constexpr ONNXTensorElementDataType kOutputs[] = {F32, F32, F32};
const OperatorContract kContract{"QuarvelQwenDeltaNet", 2, 2, kInputs, kOutputs};

}  // namespace

Result<void, OnnxKernelError> QuarvelQwenDeltaNetKernel::compute(const ort::KernelContext&) {
  return unexpected(OnnxKernelError::of(Kind::Internal, "QuarvelQwenDeltaNet", "not computed by this build"));
}

const OperatorContract& QuarvelQwenDeltaNetOp::contract() const { return kContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelQwenDeltaNetOp::create_kernel(
    const AttributeSource& attributes) const {
  QV_ASSIGN_OR_RETURN(const QwenDeltaNetGeometry geometry, deltanet_geometry_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelQwenDeltaNetKernel>(geometry));
}

}  // namespace quarvel
