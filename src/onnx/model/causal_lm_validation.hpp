// The checks the mapping and the graph functions share: one packed matrix, one matrix of a
// required shape, one f32 vector; a general full-attention model and a DeltaNet layer, each
// as the one-layer model a graph function validates before it emits; the full-attention
// interval of a schedule; and the equality of two packed matrices.
//
// Texts nest: a packed-matrix failure reads "invalid Quarvel ONNX model: {label}: {operand
// error}". A "positive" value is nonzero (else NonPositive with its label) and fits a signed
// 64-bit integer (else IntegerRange with its label).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "nn/qwen35_config.hpp"
#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/causal_lm_layers.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// a × b, or IntegerRange naming the quantity when the product does not fit 64 bits.
Result<std::uint64_t, OnnxModelError> checked_onnx_product(std::uint64_t a, std::uint64_t b, std::string_view label);

// Nonzero rows and columns, then the structure and every plane (DravV2PackedMatrix::validate).
Result<void, OnnxModelError> validate_matrix(std::string_view label, const DravV2PackedMatrix& matrix);
// Exactly [rows, columns], then validate_matrix.
Result<void, OnnxModelError> validate_matrix_shape(std::string_view label, const DravV2PackedMatrix& matrix,
                                                   std::uint64_t rows, std::uint64_t columns);
// Exactly `n` values, all finite (zero and negative values pass).
Result<void, OnnxModelError> validate_vector(std::string_view label, std::span<const float> values, std::uint64_t n);

// The model's sizes and floats, its embedding, head and final norm, then each layer under
// "layer.{i}", then its identity. The activation kind is not tested.
Result<void, OnnxModelError> validate_causal_lm(const CausalLmModel& model);

// The layer's geometry, vectors and matrices under labels "layer.0.*" whatever the layer's
// position in its model, then the identity; the layer's DeltaNet widths.
Result<QwenDeltaNetDimensions, OnnxModelError> validate_qwen_deltanet_layer(const QwenDeltaNetLayerModel& model);

// k, the 1-based position of the first full-attention layer, when the layer count is a
// multiple of k and exactly every k-th layer is full attention.
Result<std::uint64_t, OnnxModelError> qwen_full_attention_interval(std::span<const Qwen35LayerType> layers);
Result<std::uint64_t, OnnxModelError> qwen_full_attention_interval(std::span<const QwenCausalLmDecoderLayer> layers);

// Equal payload, rows, columns, codec, allocation map, rank prefixes and terminal map value,
// and scales equal as f16 numbers (+0 equals -0, a NaN equals nothing). The scale-group
// size is not compared.
bool packed_matrices_equal(const DravV2PackedMatrix& a, const DravV2PackedMatrix& b);

}  // namespace quarvel
