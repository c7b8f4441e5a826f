// QuarvelKvAttention: exact causal grouped-query attention over a cache that already holds
// the new tokens. Registered in every session; no exported graph uses it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "onnx/onnx_op/kernel_config.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"

namespace quarvel {

class QuarvelKvAttentionKernel final : public QuarvelKernel {
 public:
  explicit QuarvelKvAttentionKernel(KvAttentionConfig config) : config_(config) {}
  // q [Nq, n_head, head_dim], k and v [Nk, n_kv_head, head_dim] → values of q's shape.
  Result<std::vector<float>, OnnxKernelError> run(std::span<const std::int64_t> q_shape, std::span<const float> q,
                                                  std::span<const std::int64_t> k_shape, std::span<const float> k,
                                                  std::span<const std::int64_t> v_shape,
                                                  std::span<const float> v) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const KvAttentionConfig& config() const { return config_; }

 private:
  KvAttentionConfig config_;
};

class QuarvelKvAttentionOp final : public QuarvelOperator {
 public:
  const OperatorContract& contract() const override;
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(const AttributeSource& attributes) const override;
};

}  // namespace quarvel
