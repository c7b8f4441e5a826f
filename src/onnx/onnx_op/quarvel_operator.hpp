// What every operator of the quarvel.ops domain is: a stateless description (name, opset
// range, element types) that makes one kernel per graph node from the node's attributes,
// and the kernels that run. CountingOperator wraps an operator so that each of its kernels
// adds 1 to a shared success counter after every run that succeeded.
#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "onnx/onnx_op/onnx_kernel_error.hpp"
#include "onnx/onnx_op/operator_counters.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The node attributes a kernel is made from.
class AttributeSource {
 public:
  virtual ~AttributeSource() = default;
  // The integer attribute `name`, or nothing when it is absent or not an integer.
  virtual std::optional<std::int64_t> i64(const char* name) const = 0;
  // Input `index` when the graph binds it to a constant initializer, else nothing.
  virtual std::optional<ort::ConstantInput> constant_input(std::size_t /*index*/) const { return std::nullopt; }
};

// The attributes of a node as the runtime hands them to kernel creation.
class OrtAttributeSource final : public AttributeSource {
 public:
  OrtAttributeSource(const OrtApi& api, const OrtKernelInfo* info) : api_(&api), info_(info) {}
  std::optional<std::int64_t> i64(const char* name) const override {
    return ort::kernel_attribute_i64(*api_, info_, name);
  }
  std::optional<ort::ConstantInput> constant_input(std::size_t index) const override {
    return ort::kernel_constant_input(*api_, info_, index);
  }

 private:
  const OrtApi* api_;
  const OrtKernelInfo* info_;
};

struct OperatorContract {
  const char* name;
  int start_version;
  int end_version;  // inclusive
  std::span<const ONNXTensorElementDataType> inputs;
  std::span<const ONNXTensorElementDataType> outputs;
};

class QuarvelKernel {
 public:
  virtual ~QuarvelKernel() = default;
  // One run: reads the inputs, computes the whole result, then writes the outputs.
  virtual Result<void, OnnxKernelError> compute(const ort::KernelContext& context) = 0;
};

class QuarvelOperator {
 public:
  virtual ~QuarvelOperator() = default;
  virtual const OperatorContract& contract() const = 0;
  virtual Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(
      const AttributeSource& attributes) const = 0;
};

class CountingKernel final : public QuarvelKernel {
 public:
  CountingKernel(std::unique_ptr<QuarvelKernel> inner, OperatorCounterSet::Cell counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  Result<void, OnnxKernelError> compute(const ort::KernelContext& context) override {
    QV_TRY(inner_->compute(context));
    counter_->fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  std::unique_ptr<QuarvelKernel> inner_;
  OperatorCounterSet::Cell counter_;
};

class CountingOperator final : public QuarvelOperator {
 public:
  CountingOperator(std::unique_ptr<QuarvelOperator> inner, OperatorCounterSet::Cell counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}
  const OperatorContract& contract() const override { return inner_->contract(); }
  Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> create_kernel(
      const AttributeSource& attributes) const override {
    QV_ASSIGN_OR_RETURN(auto kernel, inner_->create_kernel(attributes));
    return std::unique_ptr<QuarvelKernel>(std::make_unique<CountingKernel>(std::move(kernel), counter_));
  }

 private:
  std::unique_ptr<QuarvelOperator> inner_;
  OperatorCounterSet::Cell counter_;
};

}  // namespace quarvel
