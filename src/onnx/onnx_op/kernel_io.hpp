// How kernels reach their inputs and outputs: every input is fetched (a missing one is an
// error naming it), then read with its shape; outputs are requested only once the whole
// result is computed, and the result is copied in.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "onnx/onnx_op/onnx_kernel_error.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/result.hpp"

namespace quarvel {

// An input as a kernel reads it: its dimensions and its elements (an empty span, never a
// dangling pointer, when it has none).
template <class T>
struct TensorIn {
  std::vector<std::int64_t> shape;
  std::span<const T> data;
};

// The f16 inputs travel as their bit patterns.
struct F16Bits {
  using Element = std::uint16_t;
  static constexpr ONNXTensorElementDataType kType = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
};
template <class T>
struct ElementOf {
  using Element = T;
  static constexpr ONNXTensorElementDataType kType = ort::element_type_of<T>();
};

// The error of an input or output the runtime does not supply, kept as its parts: it is
// formed only when it is raised, not on every run that might raise it. `kind` is
// MissingInput or MissingNamedOutput (index and name), DravMissing (name) or MissingOutput0.
struct MissingValue {
  OnnxKernelError::Kind kind;
  std::size_t index = 0;
  std::string_view name;

  OnnxKernelError error() const;
};

// Input `index`, or `missing` when the node does not supply it.
Result<const OrtValue*, OnnxKernelError> fetch_input(const ort::KernelContext& context, std::size_t index,
                                                     const MissingValue& missing);

Result<ort::InputTensor, OnnxKernelError> read_input_raw(const ort::KernelContext& context, const OrtValue* value,
                                                         ONNXTensorElementDataType type);

template <class T, class Tag = ElementOf<T>>
Result<TensorIn<T>, OnnxKernelError> read_input(const ort::KernelContext& context, const OrtValue* value) {
  QV_ASSIGN_OR_RETURN(ort::InputTensor raw, read_input_raw(context, value, Tag::kType));
  TensorIn<T> out;
  out.shape = std::move(raw.shape);
  if (raw.elements != 0) out.data = std::span<const T>(static_cast<const T*>(raw.data), raw.elements);
  return out;
}

// An input read as a flat run of elements (its dimensions neither fetched nor looked at),
// described from `known` when it is that constant initializer.
Result<ort::InputTensor, OnnxKernelError> read_flat_input_raw(const ort::KernelContext& context, const OrtValue* value,
                                                              ONNXTensorElementDataType type,
                                                              const std::optional<ort::ConstantInput>& known);

template <class T, class Tag = ElementOf<T>>
Result<std::span<const T>, OnnxKernelError> read_flat_input(const ort::KernelContext& context, const OrtValue* value,
                                                            const std::optional<ort::ConstantInput>& known = {}) {
  QV_ASSIGN_OR_RETURN(ort::InputTensor raw, read_flat_input_raw(context, value, Tag::kType, known));
  if (raw.elements == 0) return std::span<const T>();
  return std::span<const T>(static_cast<const T*>(raw.data), raw.elements);
}

// Requests output `index` with `shape` and copies `values` (as many as the shape holds) in;
// `missing` when the runtime gives no output.
Result<void, OnnxKernelError> write_output(const ort::KernelContext& context, std::size_t index,
                                           std::span<const std::int64_t> shape, std::span<const float> values,
                                           const MissingValue& missing);

// Dimensions as the signed values the runtime takes.
std::vector<std::int64_t> signed_shape(std::initializer_list<std::uint64_t> dims);
std::vector<std::int64_t> signed_shape(std::span<const std::int64_t> prefix, std::uint64_t last);

// The DeltaNet operator's inputs and outputs, named in its errors.
inline constexpr std::string_view kDeltaNetInputNames[] = {
    "raw_qkv",      "z",        "beta_logits", "decay_logits",    "conv_weight", "norm_weight",
    "dt_bias",      "a_log",    "conv_state",  "recurrent_state", "epsilon",
};
inline constexpr std::string_view kDeltaNetOutputNames[] = {"normalized_core", "next_conv", "next_recurrent"};

// DeltaNet input `index`; missing gives "missing input {index} ({name})".
Result<const OrtValue*, OnnxKernelError> required_input(const ort::KernelContext& context, std::size_t index);
// "missing output {index} ({name})".
MissingValue missing_output(std::size_t index);

// The tensor is exactly [rows, cols] and holds rows × cols values.
Result<void, OnnxKernelError> require_matrix(std::span<const std::int64_t> shape, std::uint64_t elements,
                                             std::uint64_t rows, std::uint64_t cols, std::string_view name);
// The tensor has exactly the expected dimensions (one to three) and holds their product.
Result<void, OnnxKernelError> require_shaped(std::span<const std::int64_t> shape, std::uint64_t elements,
                                             std::span<const std::uint64_t> expected, std::string_view name);

}  // namespace quarvel
