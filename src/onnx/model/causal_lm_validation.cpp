/*
 * Tests a model before a graph is built from it and stops at the first rule that fails, returning
 * that rule's error. The model-level functions test scalar sizes first, because the widths derived
 * from them are the shapes the later matrices and vectors are held to. They lean on shared
 * helpers: a shape test followed by a test of the packed operand, and a length and finiteness test
 * for float vectors. The remaining functions find the repeat interval of full-attention layers and
 * compare two packed matrices.
 */
#include "onnx/model/causal_lm_validation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/checked.hpp"
#include "platform/half.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Each text sits at the index of its Msg enumerator, and its braces are filled in the order of the
// arguments given to invalid(). MatrixShape takes five: the label, the found rows and columns,
// then the required ones.
constexpr std::string_view kMessages[] = {
    "{} matrix dimensions must be nonzero",
    "{}: {}",
    "{} shape [{}, {}] must be [{}, {}]",
    "{} has {} elements, expected {}",
    "{}[{}] must be finite",
    "causal LM requires at least one decoder layer",
    "RMSNorm epsilon must be finite and positive",
    "n_head {} is not divisible by n_kv_head {}",
    "RoPE theta must be finite and positive",
    "RoPE dimensions must be positive, even, and at most head_dim; got {} for {}",
    "layer.{} gate/up intermediate widths disagree",
    "Qwen DeltaNet RMSNorm epsilon must be finite and positive",
    "Qwen DeltaNet gate/up intermediate widths disagree",
    "Qwen schedule lacks full attention",
    "Qwen layer schedule differs from canonical full-attention interval {}",
};

// The order follows kMessages entry for entry, so a new case goes at the same position in both; a
// swap would pair an error with a text whose braces expect other arguments.
enum class Msg : std::uint8_t {
  MatrixZero,
  MatrixOperand,
  MatrixShape,
  VectorLength,
  VectorFinite,
  NoLayers,
  Epsilon,
  HeadGrouping,
  RopeTheta,
  RopeDimensions,
  LayerIntermediate,
  DeltaNetEpsilon,
  DeltaNetIntermediate,
  NoFullAttention,
  Interval,
};
static_assert(message_table_covers<Msg>(kMessages));

template <class... Args>
OnnxModelError invalid(Msg m, const Args&... args) {
  return OnnxModelError::invalid_model(message_text(kMessages, m, args...));
}

// Nonzero, and representable as an ONNX int64.
Result<void, OnnxModelError> positive(std::uint64_t value, std::string_view label) {
  if (value == 0) return unexpected(OnnxModelError::non_positive(std::string(label)));
  // The converted value is dropped: only the range test matters, and callers go on using the
  // unsigned original.
  QV_TRY(onnx_int64(value, label));
  return {};
}

// NaN and infinity fail the first test, zero and negative values the second.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

std::string layer_label(std::uint64_t layer, std::string_view role) { return fmt::format("layer.{}.{}", layer, role); }

// The 1-based position of the first full-attention layer of `count`, by `is_full(i)`.
template <class IsFull>
Result<std::uint64_t, OnnxModelError> interval_of(std::uint64_t count, IsFull is_full) {
  // An empty schedule leaves first and count both at 0, so it is reported as lacking full
  // attention.
  std::uint64_t first = 0;
  while (first < count && !is_full(first)) ++first;
  if (first == count) return unexpected(invalid(Msg::NoFullAttention));
  // With 8 layers and full attention at indexes 3 and 7, k is 4, 8 % 4 is 0, and j = 4 and j = 8
  // are the positions that must be full.
  const std::uint64_t k = first + 1;
  bool canonical = count % k == 0;
  // The test runs both ways: a multiple of k without full attention fails, and so does a full
  // layer between multiples. Full attention at indexes 1, 2 and 3 of 4 gives k = 2 and fails at j
  // = 3.
  for (std::uint64_t j = 1; j <= count && canonical; ++j) canonical = is_full(j - 1) == (j % k == 0);
  if (!canonical) return unexpected(invalid(Msg::Interval, k));
  return k;
}

// One general full-attention layer at index i of a model with these sizes.
Result<void, OnnxModelError> validate_causal_layer(std::uint64_t i, const CausalLmDecoderLayer& layer,
                                                   std::uint64_t hidden, std::uint64_t head_dim, std::uint64_t q,
                                                   std::uint64_t n_kv_head) {
  const auto label = [i](std::string_view role) { return layer_label(i, role); };
  QV_TRY(validate_vector(label("attention_norm"), layer.attention_norm, hidden));
  if (layer.query_norm) QV_TRY(validate_vector(label("query_norm"), *layer.query_norm, head_dim));
  if (layer.key_norm) QV_TRY(validate_vector(label("key_norm"), *layer.key_norm, head_dim));
  QV_TRY(validate_vector(label("ffn_norm"), layer.ffn_norm, hidden));
  // Keys and values can be narrower than queries: 8 heads of width 64 with 2 KV heads give q = 512
  // but kv = 128.
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv, checked_onnx_product(n_kv_head, head_dim, "KV projection width"));
  if (const auto* fused = std::get_if<FusedQueryGate>(&layer.query_projection)) {
    // Doubling q below cannot wrap once q fits a signed 64-bit integer, because twice the largest
    // such value is still below 2^64.
    QV_TRY(onnx_int64(q, "fused query/gate width"));
    QV_TRY(validate_matrix_shape(label("fused_query_gate"), fused->fused_query_gate, 2 * q, hidden));
  } else {
    // Whatever is not fused is taken to be SeparateQueryGate; std::get throws if the variant holds
    // something else.
    const auto& separate = std::get<SeparateQueryGate>(layer.query_projection);
    QV_TRY(validate_matrix_shape(label("query"), separate.query, q, hidden));
    if (separate.attention_gate) QV_TRY(validate_matrix_shape(label("attention_gate"), *separate.attention_gate, q, hidden));
  }
  QV_TRY(validate_matrix_shape(label("key"), layer.key, kv, hidden));
  QV_TRY(validate_matrix_shape(label("value"), layer.value, kv, hidden));
  QV_TRY(validate_matrix_shape(label("attention_output"), layer.attention_output, hidden, q));
  if (layer.attention_sub_norm) QV_TRY(validate_vector(label("attention_sub_norm"), *layer.attention_sub_norm, q));
  // The feed-forward width is taken from the gate's row count, and up, down and the optional
  // sub-norm must agree with it. Zero is caught here so that it gets this message and not the
  // general matrix one.
  const std::uint64_t intermediate = layer.gate.rows;
  if (intermediate == 0 || intermediate != layer.up.rows) return unexpected(invalid(Msg::LayerIntermediate, i));
  if (layer.ffn_sub_norm) QV_TRY(validate_vector(label("ffn_sub_norm"), *layer.ffn_sub_norm, intermediate));
  // The row count compared here is the gate's own, so this call really tests its columns and its
  // packed contents.
  QV_TRY(validate_matrix_shape(label("gate"), layer.gate, intermediate, hidden));
  QV_TRY(validate_matrix_shape(label("up"), layer.up, intermediate, hidden));
  QV_TRY(validate_matrix_shape(label("down"), layer.down, hidden, intermediate));
  return {};
}

// Decodes both sides first, because comparing raw bits would tell 0x8000 from 0x0000 and would
// match two identical NaNs.
bool f16_numerically_equal(std::uint16_t a, std::uint16_t b) { return f16_bits_to_f32(a) == f16_bits_to_f32(b); }

}  // namespace

Result<std::uint64_t, OnnxModelError> checked_onnx_product(std::uint64_t a, std::uint64_t b, std::string_view label) {
  const auto p = checked_mul(a, b);
  if (!p) return unexpected(OnnxModelError::integer_range(std::string(label)));
  return *p;
}

Result<void, OnnxModelError> validate_matrix(std::string_view label, const DravV2PackedMatrix& matrix) {
  if (matrix.rows == 0 || matrix.columns == 0) return unexpected(invalid(Msg::MatrixZero, label));
  // The operand's own error text is placed after the label, so the message still tells which of
  // the model's matrices failed.
  if (auto valid = matrix.validate(); !valid) return unexpected(invalid(Msg::MatrixOperand, label, valid.error().message()));
  return {};
}

Result<void, OnnxModelError> validate_matrix_shape(std::string_view label, const DravV2PackedMatrix& matrix,
                                                   std::uint64_t rows, std::uint64_t columns) {
  // The shape is compared first, so a wrong shape is reported as such even when the contents are
  // broken too.
  if (matrix.rows != rows || matrix.columns != columns) {
    return unexpected(invalid(Msg::MatrixShape, label, matrix.rows, matrix.columns, rows, columns));
  }
  return validate_matrix(label, matrix);
}

Result<void, OnnxModelError> validate_vector(std::string_view label, std::span<const float> values, std::uint64_t n) {
  if (values.size() != n) return unexpected(invalid(Msg::VectorLength, label, values.size(), n));
  // The reported index is that of the first bad value: {1, NaN, infinity} names index 1.
  const auto bad = std::ranges::find_if(values, [](float v) { return !std::isfinite(v); });
  if (bad != values.end()) return unexpected(invalid(Msg::VectorFinite, label, bad - values.begin()));
  return {};
}

Result<void, OnnxModelError> validate_causal_lm(const CausalLmModel& m) {
  if (m.layers.empty()) return unexpected(invalid(Msg::NoLayers));
  QV_TRY(positive(m.tokens, "token count"));
  QV_TRY(positive(m.n_head, "attention head count"));
  QV_TRY(positive(m.n_kv_head, "KV head count"));
  QV_TRY(positive(m.head_dim, "head dimension"));
  // The embedding supplies both sizes: at 32000 by 4096, a separate head must have that same shape
  // and the final norm 4096 values.
  const std::uint64_t vocab = m.embedding.rows, hidden = m.embedding.columns;
  QV_TRY(positive(vocab, "vocabulary"));
  QV_TRY(positive(hidden, "hidden size"));
  // Zero is allowed here, unlike for the sizes above, so only the range is tested.
  QV_TRY(onnx_int64(m.past_tokens, "past token count"));
  if (!positive_finite(m.rms_epsilon)) return unexpected(invalid(Msg::Epsilon));
  // n_kv_head is known to be nonzero by now; without that earlier test this modulo could divide by
  // zero. 8 heads with 2 KV heads pass, 8 with 3 fail.
  if (m.n_head % m.n_kv_head != 0) return unexpected(invalid(Msg::HeadGrouping, m.n_head, m.n_kv_head));
  QV_ASSIGN_OR_RETURN(const std::uint64_t q, checked_onnx_product(m.n_head, m.head_dim, "query width"));
  if (m.rope) {
    if (!positive_finite(m.rope->theta)) return unexpected(invalid(Msg::RopeTheta));
    // Rotating part of a head is accepted: with a head_dim of 128, r may be any even number from 2
    // to 128.
    const std::uint64_t r = m.rope->rotary_dim;
    if (r < 2 || r % 2 != 0 || r > m.head_dim) return unexpected(invalid(Msg::RopeDimensions, r, m.head_dim));
  }
  QV_TRY(validate_matrix("embedding", m.embedding));
  if (m.lm_head) QV_TRY(validate_matrix_shape("lm_head", *m.lm_head, vocab, hidden));
  QV_TRY(validate_vector("final_norm", m.final_norm, hidden));
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    QV_TRY(validate_causal_layer(i, m.layers[i], hidden, m.head_dim, q, m.n_kv_head));
  }
  return validate_identity_v2(m.identity);
}

Result<QwenDeltaNetDimensions, OnnxModelError> validate_qwen_deltanet_layer(const QwenDeltaNetLayerModel& m) {
  QV_TRY(positive(m.tokens, "Qwen DeltaNet token count"));
  QV_TRY(positive(m.hidden, "Qwen DeltaNet hidden width"));
  // The derived widths are needed by the shape tests below, so the geometry comes first. Its
  // failure keeps its text but becomes an invalid-model error.
  auto dims = m.delta_net.dimensions();
  if (!dims) return unexpected(OnnxModelError::invalid_model(dims.error().message()));
  if (!positive_finite(m.rms_epsilon)) return unexpected(invalid(Msg::DeltaNetEpsilon));
  const QwenDeltaNetDecoderLayer& layer = m.layer;
  const std::uint64_t hidden = m.hidden, heads = m.delta_net.num_value_heads;
  // Always layer 0: the view is a one-layer model, whatever the layer's place in its own.
  QV_TRY(validate_vector("layer.0.attention_norm", layer.attention_norm, hidden));
  QV_TRY(validate_matrix_shape("layer.0.qkv", layer.qkv, dims->conv_width, hidden));
  QV_TRY(validate_matrix_shape("layer.0.z", layer.z, dims->value_width, hidden));
  QV_TRY(validate_matrix_shape("layer.0.beta", layer.beta, heads, hidden));
  QV_TRY(validate_matrix_shape("layer.0.decay", layer.decay, heads, hidden));
  // The flat weight is held to the length of the convolution state, since the graph gives both the
  // shape [conv_width, kernel].
  QV_TRY(validate_vector("layer.0.conv_weight", layer.conv_weight, dims->conv_state_len));
  QV_TRY(validate_vector("layer.0.norm_weight", layer.norm_weight, m.delta_net.value_head_dim));
  QV_TRY(validate_vector("layer.0.dt_bias", layer.dt_bias, heads));
  QV_TRY(validate_vector("layer.0.a_log", layer.a_log, heads));
  QV_TRY(validate_matrix_shape("layer.0.output", layer.output, hidden, dims->value_width));
  QV_TRY(validate_vector("layer.0.ffn_norm", layer.ffn_norm, hidden));
  const std::uint64_t intermediate = layer.gate.rows;
  if (intermediate == 0 || intermediate != layer.up.rows) return unexpected(invalid(Msg::DeltaNetIntermediate));
  QV_TRY(validate_matrix_shape("layer.0.gate", layer.gate, intermediate, hidden));
  QV_TRY(validate_matrix_shape("layer.0.up", layer.up, intermediate, hidden));
  QV_TRY(validate_matrix_shape("layer.0.down", layer.down, hidden, intermediate));
  QV_TRY(validate_identity_v2(m.identity));
  return *dims;
}

Result<std::uint64_t, OnnxModelError> qwen_full_attention_interval(std::span<const Qwen35LayerType> layers) {
  return interval_of(layers.size(), [&](std::uint64_t i) { return layers[i] == Qwen35LayerType::FullAttention; });
}

// Reads the kind from the alternative each layer holds, so built layers are judged by the same
// rule as a list of layer types.
Result<std::uint64_t, OnnxModelError> qwen_full_attention_interval(std::span<const QwenCausalLmDecoderLayer> layers) {
  return interval_of(layers.size(),
                     [&](std::uint64_t i) { return std::holds_alternative<QwenFullAttentionDecoderLayer>(layers[i]); });
}

bool packed_matrices_equal(const DravV2PackedMatrix& a, const DravV2PackedMatrix& b) {
  // std::ranges::equal compares lengths as well, so a payload that is a mere prefix of the other
  // is unequal.
  return std::ranges::equal(a.payload, b.payload) && a.rows == b.rows && a.columns == b.columns && a.codec == b.codec &&
         std::ranges::equal(a.scales, b.scales, f16_numerically_equal) &&
         std::ranges::equal(a.allocation_map, b.allocation_map) && std::ranges::equal(a.rank_prefixes, b.rank_prefixes) &&
         a.terminal_map_value == b.terminal_map_value;
}

}  // namespace quarvel
