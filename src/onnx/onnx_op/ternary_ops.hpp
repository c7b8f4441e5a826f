// QuarvelTernaryMpGemm and QuarvelTernaryEmbedding: a weight of packed GGUF TQ1_0/TQ2_0
// rows with one f32 scale per row, decoded on every run.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "onnx/onnx_op/kernel_config.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"

namespace quarvel {

class QuarvelTernaryMpGemmKernel final : public QuarvelKernel {
 public:
  explicit QuarvelTernaryMpGemmKernel(TernaryKernelConfig config) : config_(config) {}
  // activation [M, K] → M × N values, N the number of scales.
  Result<std::vector<float>, OnnxKernelError> run(std::span<const std::int64_t> activation_shape,
                                                  std::span<const float> activation,
                                                  std::span<const std::uint8_t> packed,
                                                  std::span<const float> scales) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const TernaryKernelConfig& config() const { return config_; }

 private:
  TernaryKernelConfig config_;
};

class QuarvelTernaryEmbeddingKernel final : public QuarvelKernel {
 public:
  explicit QuarvelTernaryEmbeddingKernel(TernaryKernelConfig config) : config_(config) {}
  // The output shape (the token shape, then K) and its values.
  Result<std::pair<std::vector<std::int64_t>, std::vector<float>>, OnnxKernelError> run(
      std::span<const std::int64_t> token_shape, std::span<const std::int64_t> tokens,
      std::span<const std::uint8_t> packed, std::span<const float> scales) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const TernaryKernelConfig& config() const { return config_; }

 private:
  TernaryKernelConfig config_;
};

class QuarvelTernaryMpGemmOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

class QuarvelTernaryEmbeddingOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

}  // namespace quarvel
