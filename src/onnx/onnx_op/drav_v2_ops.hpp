// QuarvelDravV2MpGemm and QuarvelDravV2Embedding: a matrix in the DRAV V2 tile form (four
// operand tensors and five attributes), multiplied or gathered without widening it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/onnx_op/kernel_config.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"

namespace quarvel {

// The four operand arrays of a DRAV V2 node, read from its inputs 1 to 4.
struct DravV2Operands {
  std::span<const std::uint8_t> payload;
  std::span<const std::uint16_t> scales;
  std::span<const std::uint8_t> allocation_map;
  std::span<const std::uint32_t> rank_prefixes;
};

// The matrix the operands and the node's attributes describe (rows = rows, columns = K).
DravV2PackedMatrix drav_v2_matrix(const DravV2KernelConfig& config, const DravV2Operands& operands);

// What kernel creation saw of inputs 1 to 4 where the graph binds them to constant
// initializers (the exported graphs always do): each run still fetches them, and takes
// their element types and counts from here when their data is the same.
using DravV2ConstantOperands = std::array<std::optional<ort::ConstantInput>, 4>;
DravV2ConstantOperands drav_v2_constant_operands(const AttributeSource& attributes);

class QuarvelDravV2MpGemmKernel final : public QuarvelKernel {
 public:
  explicit QuarvelDravV2MpGemmKernel(DravV2KernelConfig config, DravV2ConstantOperands constants = {})
      : config_(config), constants_(constants) {}
  // activation [M, K] → M × rows values; the matrix is validated in full on every run.
  Result<std::vector<float>, OnnxKernelError> run(std::span<const std::int64_t> activation_shape,
                                                  std::span<const float> activation,
                                                  const DravV2Operands& operands) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const DravV2KernelConfig& config() const { return config_; }

 private:
  DravV2KernelConfig config_;
  DravV2ConstantOperands constants_;
};

class QuarvelDravV2EmbeddingKernel final : public QuarvelKernel {
 public:
  explicit QuarvelDravV2EmbeddingKernel(DravV2KernelConfig config, DravV2ConstantOperands constants = {})
      : config_(config), constants_(constants) {}
  // The full validation, until one run passes it; later runs of this kernel skip it (the
  // operands are the graph's initializers, the same on every run of a session).
  Result<void, OnnxKernelError> validate_once(const DravV2Operands& operands);
  // The output shape (the token shape, then K) and its values; the structure is checked on
  // every run.
  Result<std::pair<std::vector<std::int64_t>, std::vector<float>>, OnnxKernelError> run_impl(
      std::span<const std::int64_t> token_shape, std::span<const std::int64_t> tokens,
      const DravV2Operands& operands) const;
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override;
  const DravV2KernelConfig& config() const { return config_; }
  bool validated() const { return validated_.load(std::memory_order_relaxed); }

 private:
  DravV2KernelConfig config_;
  DravV2ConstantOperands constants_;
  // Atomic, so that a runtime calling one kernel from two runs at once (the model
  // serialises its runs, other callers might not) at worst validates twice.
  std::atomic<bool> validated_ = false;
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
