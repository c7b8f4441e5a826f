// QuarvelDravV2MpGemm and QuarvelDravV2Embedding: a matrix in the DRAV V2 tile form (four
// operand tensors and five attributes), multiplied or gathered without widening it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "onnx/onnx_op/kernel_config.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"

namespace quarvel {

class QuarvelDravV2MpGemmKernel final : public QuarvelKernel {
 public:
  explicit QuarvelDravV2MpGemmKernel(DravV2KernelConfig config) : config_(config) {}
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const DravV2KernelConfig& config() const { return config_; }

 private:
  DravV2KernelConfig config_;
};

class QuarvelDravV2EmbeddingKernel final : public QuarvelKernel {
 public:
  explicit QuarvelDravV2EmbeddingKernel(DravV2KernelConfig config) : config_(config) {}
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const DravV2KernelConfig& config() const { return config_; }
  bool validated() const { return validated_; }

 private:
  DravV2KernelConfig config_;
  bool validated_ = false;
};

class QuarvelDravV2MpGemmOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

class QuarvelDravV2EmbeddingOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

}  // namespace quarvel
