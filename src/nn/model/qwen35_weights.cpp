/*
 * Reads the Qwen3.5 language model and its MTP head from a tensor source into typed weight
 * structs. Each tensor is requested by its full name together with the exact shape worked out from
 * the config, and the first failure ends the load with that error. `load_language_weights` follows
 * `layer_types` to choose a mixer loader for each layer, while `load_mtp_weights` reads one
 * full-attention layer under its own prefix. Both share `load_full_attention` and the small name
 * and shape helpers. Finite values and the layer schedule are checked later, when the runner is
 * created.
 */
#include "nn/model/qwen35_weights.hpp"

#include <optional>
#include <utility>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The reserve counts one extra character for the dot: "mtp" and "norm.weight" give
// "mtp.norm.weight", 3 + 1 + 11 = 15 characters. Prefixes must therefore come without a trailing
// dot.
std::string tensor_name(std::string_view prefix, std::string_view suffix) {
  std::string name;
  name.reserve(prefix.size() + 1 + suffix.size());
  name.append(prefix).append(".").append(suffix);
  return name;
}

// Asks for a rank-one shape, so the expected shape is {n} and not, for example, {1, n}.
Result<std::vector<float>, NnError> vector_at(Qwen35HfTensorSource& source, std::string_view prefix,
                                              std::string_view suffix, std::uint64_t n) {
  const std::uint64_t shape[] = {n};
  return source.tensor_f32_exact(tensor_name(prefix, suffix), shape);
}

// Rows are the output width and columns the input width, as in a weight matrix applied to a column
// vector. Swapping them goes unnoticed in the request only when both widths are equal.
Result<Projection, NnError> projection_at(Qwen35HfTensorSource& source, std::string_view prefix,
                                          std::string_view suffix, std::uint64_t rows, std::uint64_t cols) {
  return source.projection_exact(tensor_name(prefix, suffix), rows, cols);
}

// The MTP layer's own projection.
Result<Projection, NnError> dense(Qwen35HfTensorSource& source, std::string_view suffix, std::uint64_t rows,
                                  std::uint64_t cols) {
  return projection_at(source, "mtp.layers.0", suffix, rows, cols);
}

// One of the MTP head's vectors.
Result<std::vector<float>, NnError> vector(Qwen35HfTensorSource& source, std::string_view prefix,
                                           std::string_view suffix, std::uint64_t n) {
  return vector_at(source, prefix, suffix, n);
}

// The DeltaNet widths W = nv·dv, KW = nk·dk and C = W + 2·KW; nothing when the sum overflows.
struct DeltaNetWidths {
  std::uint64_t value = 0;
  std::uint64_t key = 0;
  // Empty when W + 2·KW does not fit in 64 bits; `load_delta_net` turns that into a config error.
  std::optional<std::uint64_t> qkv;
};

// With 4 value heads of 8 and 4 key heads of 8, W and KW are both 32 and C is 32 + 64 = 96. An
// overflow is recorded rather than reported, so a model without DeltaNet layers does not fail over
// widths it never uses.
DeltaNetWidths delta_net_widths(const Qwen35DeltaNetConfig& dn) {
  DeltaNetWidths w;
  // Widening the first factor makes the multiplication run in 64 bits rather than in the width of
  // the config fields.
  w.value = std::uint64_t{dn.num_value_heads} * dn.value_head_dim;
  w.key = std::uint64_t{dn.num_key_heads} * dn.key_head_dim;
  if (auto twice = checked_mul(2, w.key)) w.qkv = checked_add(w.value, *twice);
  return w;
}

Result<Qwen35DeltaNetWeights, NnError> load_delta_net(Qwen35HfTensorSource& source, const Qwen35TextConfig& config,
                                                      std::string_view prefix, const DeltaNetWidths& widths) {
  if (!widths.qkv) return unexpected(NnError::hf_config_key("DeltaNet QKV width overflow"));
  const auto& dn = config.delta_net;
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t c = *widths.qkv;
  // One matrix produces query, key and value together, hence C rows: KW for the query, KW for the
  // key and W for the value.
  QV_ASSIGN_OR_RETURN(Projection in_proj_qkv, projection_at(source, prefix, "linear_attn.in_proj_qkv.weight", c, hidden));
  QV_ASSIGN_OR_RETURN(Projection in_proj_z,
                      projection_at(source, prefix, "linear_attn.in_proj_z.weight", widths.value, hidden));
  // This projection and the next give one number per value head, so they have `num_value_heads`
  // rows instead of W.
  QV_ASSIGN_OR_RETURN(Projection in_proj_b,
                      projection_at(source, prefix, "linear_attn.in_proj_b.weight", dn.num_value_heads, hidden));
  QV_ASSIGN_OR_RETURN(Projection in_proj_a,
                      projection_at(source, prefix, "linear_attn.in_proj_a.weight", dn.num_value_heads, hidden));
  QV_ASSIGN_OR_RETURN(Projection out_proj,
                      projection_at(source, prefix, "linear_attn.out_proj.weight", hidden, widths.value));
  // Depthwise layout: one filter of `conv_kernel_dim` taps for each of the C channels, with a
  // middle dimension of 1.
  const std::uint64_t conv_shape[] = {c, 1, dn.conv_kernel_dim};
  QV_ASSIGN_OR_RETURN(std::vector<float> conv1d,
                      source.tensor_f32_exact(tensor_name(prefix, "linear_attn.conv1d.weight"), conv_shape));
  // The length is one head's width, not W, so the same norm weights serve all value heads.
  QV_ASSIGN_OR_RETURN(std::vector<float> norm, vector_at(source, prefix, "linear_attn.norm.weight", dn.value_head_dim));
  QV_ASSIGN_OR_RETURN(std::vector<float> dt_bias, vector_at(source, prefix, "linear_attn.dt_bias", dn.num_value_heads));
  QV_ASSIGN_OR_RETURN(std::vector<float> a_log, vector_at(source, prefix, "linear_attn.A_log", dn.num_value_heads));
  // The fields are filled by position. `dt_bias` and `a_log` have the same type and the same
  // length, so swapping them would compile and pass the shape checks; keep this order in step with
  // the struct.
  return Qwen35DeltaNetWeights{std::move(conv1d),     std::move(norm),      std::move(dt_bias),
                               std::move(a_log),      std::move(in_proj_qkv), std::move(in_proj_z),
                               std::move(in_proj_b),  std::move(in_proj_a), std::move(out_proj)};
}

Result<SwiGluMlp, NnError> load_swiglu(Qwen35HfTensorSource& source, std::string_view prefix,
                                       std::uint64_t hidden, std::uint64_t intermediate) {
  QV_ASSIGN_OR_RETURN(Projection gate, projection_at(source, prefix, "mlp.gate_proj.weight", intermediate, hidden));
  QV_ASSIGN_OR_RETURN(Projection up, projection_at(source, prefix, "mlp.up_proj.weight", intermediate, hidden));
  // The down projection has the transposed shape because it maps the intermediate width back to
  // hidden. Gate and up share one shape, so only their argument order in `create` tells them
  // apart.
  QV_ASSIGN_OR_RETURN(Projection down, projection_at(source, prefix, "mlp.down_proj.weight", hidden, intermediate));
  return SwiGluMlp::create(std::move(gate), std::move(up), std::move(down));
}

}  // namespace

// Layer 7 gives "model.language_model.layers.7"; `tensor_name` adds the dot before the suffix.
std::string qwen35_layer_prefix(std::uint64_t layer) { return format_message("model.language_model.layers.{}", layer); }

// Used for both language layers and the MTP layer, which differ only in the prefix. With 8 heads
// of 64 and 2 key/value heads, q is 512 and kv is 128, so `q_proj` has 1024 rows, `k_proj` and
// `v_proj` have 128, and `o_proj` has 512 columns.
Result<Qwen35FullAttentionWeights, NnError> load_full_attention(Qwen35HfTensorSource& source,
                                                                const Qwen35TextConfig& config,
                                                                std::string_view prefix, std::uint64_t hidden) {
  const auto& fa = config.full_attention;
  const std::uint64_t q = std::uint64_t{fa.num_heads} * fa.head_dim;
  // `q_proj` is requested with 2 · q rows, and keeping q below 2^63 ensures that the doubling fits
  // in 64 bits.
  if (q >= std::uint64_t{1} << 63) return unexpected(NnError::hf_config_key("gated full-attention query width overflow"));
  const std::uint64_t kv = std::uint64_t{fa.num_key_value_heads} * fa.head_dim;
  QV_ASSIGN_OR_RETURN(Projection q_proj, projection_at(source, prefix, "self_attn.q_proj.weight", 2 * q, hidden));
  QV_ASSIGN_OR_RETURN(Projection k_proj, projection_at(source, prefix, "self_attn.k_proj.weight", kv, hidden));
  QV_ASSIGN_OR_RETURN(Projection v_proj, projection_at(source, prefix, "self_attn.v_proj.weight", kv, hidden));
  QV_ASSIGN_OR_RETURN(Projection o_proj, projection_at(source, prefix, "self_attn.o_proj.weight", hidden, q));
  // Both norms are one head wide, so their weights are shared across heads.
  QV_ASSIGN_OR_RETURN(std::vector<float> q_norm, vector_at(source, prefix, "self_attn.q_norm.weight", fa.head_dim));
  QV_ASSIGN_OR_RETURN(std::vector<float> k_norm, vector_at(source, prefix, "self_attn.k_norm.weight", fa.head_dim));
  return Qwen35FullAttentionWeights{std::move(q_norm), std::move(k_norm), std::move(q_proj),
                                    std::move(k_proj), std::move(v_proj), std::move(o_proj)};
}

Result<Qwen35TextWeights, NnError> load_language_weights(Qwen35HfTensorSource& source, const Qwen35TextConfig& config) {
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t vocab = config.vocab_size;
  QV_ASSIGN_OR_RETURN(TokenEmbedding embed_tokens,
                      source.token_embedding_exact("model.language_model.embed_tokens.weight", vocab, hidden));
  // The count comes from `layer_types`, not from `num_hidden_layers`; `Qwen35TextRunner::create`
  // later compares both with the number of loaded layers.
  const std::size_t n = config.layer_types.size();
  std::vector<Qwen35TextLayerWeights> layers;
  if (n > 0) {
    if (auto reserved = try_reserve_exact(layers, n); !reserved) {
      return unexpected(NnError::allocation(format_message("allocate {} Qwen3.5 source layers", n), reserved.error()));
    }
  }
  // The widths depend only on the config, so they are computed once and shared by all DeltaNet
  // layers.
  const DeltaNetWidths widths = delta_net_widths(config.delta_net);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string prefix = qwen35_layer_prefix(i);
    QV_ASSIGN_OR_RETURN(std::vector<float> input_layernorm, vector_at(source, prefix, "input_layernorm.weight", hidden));
    std::optional<Qwen35TextMixerWeights> mixer;
    // A layer type other than FullAttention is loaded as DeltaNet. Each branch fills the optional
    // or returns, so it can be dereferenced below.
    if (config.layer_types[i] == Qwen35LayerType::FullAttention) {
      QV_ASSIGN_OR_RETURN(auto attention, load_full_attention(source, config, prefix, hidden));
      mixer.emplace(std::in_place_type<Qwen35FullAttentionWeights>, std::move(attention));
    } else {
      QV_ASSIGN_OR_RETURN(auto delta_net, load_delta_net(source, config, prefix, widths));
      mixer.emplace(std::in_place_type<Qwen35DeltaNetWeights>, std::move(delta_net));
    }
    QV_ASSIGN_OR_RETURN(std::vector<float> post_attention_layernorm,
                        vector_at(source, prefix, "post_attention_layernorm.weight", hidden));
    QV_ASSIGN_OR_RETURN(SwiGluMlp mlp, load_swiglu(source, prefix, hidden, config.intermediate_size));
    layers.push_back(Qwen35TextLayerWeights{std::move(input_layernorm), std::move(*mixer),
                                            std::move(post_attention_layernorm), std::move(mlp)});
  }
  const std::uint64_t norm_shape[] = {hidden};
  QV_ASSIGN_OR_RETURN(std::vector<float> norm, source.tensor_f32_exact("model.language_model.norm.weight", norm_shape));
  // The head is read under its own top-level name and never taken from the embedding table, which
  // matches the runner's refusal of tied embeddings.
  QV_ASSIGN_OR_RETURN(Projection lm_head, source.projection_exact("lm_head.weight", vocab, hidden));
  return Qwen35TextWeights{std::move(embed_tokens), std::move(layers), std::move(norm), std::move(lm_head)};
}

// The layer schedule is not consulted here: the single MTP layer is read as full attention
// whatever `layer_types` says.
Result<Qwen35MtpWeights, NnError> load_mtp_weights(Qwen35HfTensorSource& source, const Qwen35TextConfig& config) {
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t intermediate = config.intermediate_size;
  QV_ASSIGN_OR_RETURN(std::vector<float> pre_fc_norm_embedding,
                      vector(source, "mtp", "pre_fc_norm_embedding.weight", hidden));
  QV_ASSIGN_OR_RETURN(std::vector<float> pre_fc_norm_hidden, vector(source, "mtp", "pre_fc_norm_hidden.weight", hidden));
  // hidden is a 32-bit value, so doubling it cannot overflow.
  QV_ASSIGN_OR_RETURN(Projection fc, source.projection_exact("mtp.fc.weight", hidden, 2 * hidden));
  QV_ASSIGN_OR_RETURN(std::vector<float> input_layernorm,
                      vector(source, "mtp.layers.0", "input_layernorm.weight", hidden));
  QV_ASSIGN_OR_RETURN(Qwen35FullAttentionWeights self_attn, load_full_attention(source, config, "mtp.layers.0", hidden));
  QV_ASSIGN_OR_RETURN(std::vector<float> post_attention_layernorm,
                      vector(source, "mtp.layers.0", "post_attention_layernorm.weight", hidden));
  QV_ASSIGN_OR_RETURN(Projection gate, dense(source, "mlp.gate_proj.weight", intermediate, hidden));
  QV_ASSIGN_OR_RETURN(Projection up, dense(source, "mlp.up_proj.weight", intermediate, hidden));
  QV_ASSIGN_OR_RETURN(Projection down, dense(source, "mlp.down_proj.weight", hidden, intermediate));
  QV_ASSIGN_OR_RETURN(SwiGluMlp mlp, SwiGluMlp::create(std::move(gate), std::move(up), std::move(down)));
  QV_ASSIGN_OR_RETURN(std::vector<float> norm, vector(source, "mtp", "norm.weight", hidden));
  // Filled by position as well. The two pre-fc norms have equal type and length, so a swap here
  // would pass the shape checks.
  return Qwen35MtpWeights{
      std::move(pre_fc_norm_embedding),
      std::move(pre_fc_norm_hidden),
      std::move(fc),
      Qwen35MtpLayerWeights{std::move(input_layernorm), std::move(self_attn), std::move(post_attention_layernorm),
                            std::move(mlp)},
      std::move(norm),
  };
}

}  // namespace quarvel
