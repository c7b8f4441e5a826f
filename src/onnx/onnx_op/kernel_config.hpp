// The attribute rules of the quarvel.ops kernels, applied once when a kernel is created.
#pragma once

#include <cstdint>
#include <optional>

#include "core/trit.hpp"
#include "format/drav_v2_codec.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/onnx_op/onnx_kernel_error.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Attribute `name` as an integer of at least 1.
Result<std::uint64_t, OnnxKernelError> usize_attribute(const AttributeSource& attributes, const char* name);

struct TernaryKernelConfig {
  std::uint64_t k = 0;
  TernaryFormat format = TernaryFormat::Tq2_0;
  friend bool operator==(const TernaryKernelConfig&, const TernaryKernelConfig&) = default;
};
// K, then format: 0 is TQ2_0 and 1 is TQ1_0 (the reverse of TernaryFormat's own codes).
Result<TernaryKernelConfig, OnnxKernelError> kernel_config(const AttributeSource& attributes);

struct DravV2KernelConfig {
  std::uint64_t k = 0;     // columns
  std::uint64_t rows = 0;
  DravV2Codec codec = DravV2Codec::D2;
  std::uint64_t scale_group_size = 128;
  std::uint32_t terminal_map_value = 0;
  friend bool operator==(const DravV2KernelConfig&, const DravV2KernelConfig&) = default;
};
// K, rows, codec (DravV2Codec's own codes 0, 1, 2), scale_group_size (64 or 128; 128 when
// absent), terminal_map_value (unsigned 32-bit), in that order.
Result<DravV2KernelConfig, OnnxKernelError> drav_v2_kernel_config(const AttributeSource& attributes);

struct KvAttentionConfig {
  std::optional<std::uint64_t> past_tokens;  // taken from the shapes when absent
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  friend bool operator==(const KvAttentionConfig&, const KvAttentionConfig&) = default;
};
Result<KvAttentionConfig, OnnxKernelError> kv_attention_config(const AttributeSource& attributes);

// The five geometry attributes, then the geometry rules.
Result<QwenDeltaNetGeometry, OnnxKernelError> deltanet_geometry_config(const AttributeSource& attributes);

OnnxKernelError delta_geometry_error(const QwenDeltaNetGeometryError& error);

}  // namespace quarvel
