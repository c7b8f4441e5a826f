// QuarvelQwenDeltaNet: one Gated DeltaNet mixer step of the Qwen 3.5 text architecture for
// a block of consecutive tokens, with the caller's convolution and recurrent states.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/lib/qwen_deltanet_step.hpp"
#include "onnx/onnx_op/kernel_config.hpp"
#include "onnx/onnx_op/kernel_io.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"

namespace quarvel {

// The eleven inputs as the kernel reads them, in input order (epsilon already a scalar).
struct QwenDeltaNetInputs {
  TensorIn<float> raw_qkv, z, beta_logits, decay_logits, conv_weight, norm_weight, dt_bias, a_log, conv_state,
      recurrent_state;
  float epsilon = 0.0f;
};

class QuarvelQwenDeltaNetKernel final : public QuarvelKernel {
 public:
  explicit QuarvelQwenDeltaNetKernel(QwenDeltaNetGeometry geometry) : geometry_(geometry) {}
  // Every shape, then the preserved parameters' values, then the step; nothing is
  // computed before all of it holds.
  Result<QwenDeltaNetOutput, OnnxKernelError> run(const QwenDeltaNetInputs& in) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const QwenDeltaNetGeometry& geometry() const { return geometry_; }

 private:
  QwenDeltaNetGeometry geometry_;
};

class QuarvelQwenDeltaNetOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

}  // namespace quarvel
