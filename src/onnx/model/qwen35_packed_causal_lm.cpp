/*
 * Fetches every tensor of the model by name from a provider and sorts them into typed layers, then
 * checks all shapes against the configuration. The order carries the guarantees: the configuration
 * is checked first because the expected names derive from its layer types, the provider's name set
 * is compared with them next, and only then are tensors fetched. Geometry is validated last, on
 * the complete model, since it reads the configuration and identity stored there. Language and MTP
 * layers share the same mapping helper and the same full-attention check.
 */
#include "onnx/model/qwen35_packed_causal_lm.hpp"

#include <utility>

#include "onnx/model/causal_lm_validation.hpp"
#include "platform/alloc.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "Qwen full-attention resolver received DeltaNet tensor names",
    "Qwen layer {} intermediate width {} must be {}",
};

// Keep in the order of kMessages; the second row takes three arguments: layer index, actual width,
// required width.
enum class Msg : std::uint8_t { DeltaNetNames, Intermediate };
static_assert(message_table_covers<Msg>(kMessages));

template <class... Args>
OnnxModelError invalid(Msg m, const Args&... args) {
  return OnnxModelError::invalid_model(message_text(kMessages, m, args...));
}

// One language or MTP decoder layer, fetched in the names' table order.
Result<QwenCausalLmDecoderLayer, OnnxModelError> map_layer(const Qwen35PackedTensorProvider& p,
                                                           const Qwen35LayerTensorNames& n) {
  // Norms and feed-forward matrices are common to both layer kinds, so they are fetched before the
  // branch and handed to whichever layer is built. The first failed lookup ends the mapping.
  QV_ASSIGN_OR_RETURN(const F32View attention_norm, p.vector(n.input_layernorm));
  QV_ASSIGN_OR_RETURN(const F32View ffn_norm, p.vector(n.post_attention_layernorm));
  QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix gate, p.matrix(n.gate_proj));
  QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix up, p.matrix(n.up_proj));
  QV_ASSIGN_OR_RETURN(const DravV2PackedMatrix down, p.matrix(n.down_proj));
  // The flag in the names, not the tensors found, decides the kind, and so which alternative the
  // returned variant holds.
  if (n.full_attention) {
    QV_ASSIGN_OR_RETURN(QwenFullAttentionDecoderLayer layer,
                        map_qwen35_full_attention(p, n, attention_norm, ffn_norm, gate, up, down));
    return layer;
  }
  QwenDeltaNetDecoderLayer layer{.attention_norm = attention_norm, .ffn_norm = ffn_norm, .gate = gate, .up = up,
                                 .down = down};
  // These names belong to the DeltaNet kind only. Shapes are not examined here;
  // validate_qwen35_mapped_geometry does that once the model is complete.
  QV_ASSIGN_OR_RETURN(layer.qkv, p.matrix(n.in_proj_qkv));
  QV_ASSIGN_OR_RETURN(layer.z, p.matrix(n.in_proj_z));
  QV_ASSIGN_OR_RETURN(layer.beta, p.matrix(n.in_proj_b));
  QV_ASSIGN_OR_RETURN(layer.decay, p.matrix(n.in_proj_a));
  QV_ASSIGN_OR_RETURN(layer.conv_weight, p.vector(n.conv1d));
  QV_ASSIGN_OR_RETURN(layer.norm_weight, p.vector(n.norm));
  QV_ASSIGN_OR_RETURN(layer.dt_bias, p.vector(n.dt_bias));
  QV_ASSIGN_OR_RETURN(layer.a_log, p.vector(n.a_log));
  QV_ASSIGN_OR_RETURN(layer.output, p.matrix(n.out_proj));
  return layer;
}

std::string role_label(std::string_view label, std::string_view role) { return fmt::format("{} {}", label, role); }

}  // namespace

// Positional: index i must mean the same id here as in the array filled by
// map_qwen36_27b_packed_causal_lm. All seven are text, so a swap would compile and mislabel the
// model.
OnnxArtifactIdentityV2 Qwen35PackedCausalLm::identity() const {
  const auto& t = identity_texts;
  return OnnxArtifactIdentityV2{t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
}

Result<QwenFullAttentionDecoderLayer, OnnxModelError> map_qwen35_full_attention(
    const Qwen35PackedTensorProvider& p, const Qwen35LayerTensorNames& n, F32View attention_norm, F32View ffn_norm,
    const DravV2PackedMatrix& gate, const DravV2PackedMatrix& up, const DravV2PackedMatrix& down) {
  // map_layer has already tested the flag; the check covers direct callers, whose DeltaNet names
  // would otherwise be used for lookups of attention tensors.
  if (!n.full_attention) return unexpected(invalid(Msg::DeltaNetNames));
  QwenFullAttentionDecoderLayer layer{.attention_norm = attention_norm, .ffn_norm = ffn_norm, .gate = gate, .up = up,
                                      .down = down};
  QV_ASSIGN_OR_RETURN(layer.query_norm, p.vector(n.q_norm));
  QV_ASSIGN_OR_RETURN(layer.key_norm, p.vector(n.k_norm));
  QV_ASSIGN_OR_RETURN(layer.fused_query_gate, p.matrix(n.q_proj));
  QV_ASSIGN_OR_RETURN(layer.key, p.matrix(n.k_proj));
  QV_ASSIGN_OR_RETURN(layer.value, p.matrix(n.v_proj));
  QV_ASSIGN_OR_RETURN(layer.attention_output, p.matrix(n.o_proj));
  return layer;
}

Result<Qwen35PackedCausalLm, OnnxModelError> map_qwen36_27b_packed_causal_lm(
    std::shared_ptr<const Qwen35PackedTensorProvider> provider, const Qwen35ExportConfig& config,
    const OnnxArtifactIdentityV2& identity) {
  return map_qwen36_27b_packed_causal_lm(std::move(provider), config, identity,
                                         Qwen35ExportConfig::pinned_qwen36_27b());
}

Result<Qwen35PackedCausalLm, OnnxModelError> map_qwen36_27b_packed_causal_lm(
    std::shared_ptr<const Qwen35PackedTensorProvider> provider, const Qwen35ExportConfig& config,
    const OnnxArtifactIdentityV2& identity, const Qwen35ExportConfig& pinned) {
  // Must come before the dereference on the next line.
  if (!provider) return unexpected(OnnxModelError::invalid_model("Qwen package source is missing"));
  const Qwen35PackedTensorProvider& p = *provider;
  QV_TRY(validate_pinned_qwen36_27b_config(config, pinned));
  QV_ASSIGN_OR_RETURN(const std::vector<std::string> names, qwen35_tensor_names(config.layer_types));
  // Runs before the first fetch, so a missing or surplus tensor is reported against the whole
  // expected set and not as a single failed lookup.
  QV_TRY(validate_exact_tensor_set("Qwen3.5", p.tensor_names(), names));

  Qwen35PackedCausalLm model;
  QV_ASSIGN_OR_RETURN(model.embedding, p.matrix(qwen35_names::kEmbedding));
  QV_ASSIGN_OR_RETURN(model.lm_head, p.matrix(qwen35_names::kLmHead));
  QV_ASSIGN_OR_RETURN(model.final_norm, p.vector(qwen35_names::kFinalNorm));
  // Turns a failed allocation into an ordinary error. With the full count reserved, the push_back
  // calls below do not reallocate.
  if (!try_reserve_exact(model.layers, config.layer_types.size())) {
    return unexpected(OnnxModelError::integer_range("Qwen layer allocation"));
  }
  for (std::size_t i = 0; i < config.layer_types.size(); ++i) {
    // Name prefix and layer kind both come from index i, so layers[i] always corresponds to
    // layer_types[i].
    const auto names_i = Qwen35LayerTensorNames::create(Qwen35LayerTensorNames::language_prefix(i),
                                                        config.layer_types[i] == Qwen35LayerType::FullAttention);
    QV_ASSIGN_OR_RETURN(QwenCausalLmDecoderLayer layer, map_layer(p, names_i));
    model.layers.push_back(std::move(layer));
  }

  const Qwen35MtpTensorNames mtp = Qwen35MtpTensorNames::canonical();
  QV_ASSIGN_OR_RETURN(model.mtp.pre_fc_norm_embedding, p.vector(mtp.pre_fc_norm_embedding));
  QV_ASSIGN_OR_RETURN(model.mtp.pre_fc_norm_hidden, p.vector(mtp.pre_fc_norm_hidden));
  QV_ASSIGN_OR_RETURN(model.mtp.fusion, p.matrix(mtp.fusion));
  QV_ASSIGN_OR_RETURN(QwenCausalLmDecoderLayer mtp_layer, map_layer(p, mtp.layer));
  // Relies on the canonical MTP names being flagged as full attention, since map_layer then
  // returns that alternative. With DeltaNet names std::get would throw instead of returning an
  // error.
  model.mtp.layer = std::get<QwenFullAttentionDecoderLayer>(std::move(mtp_layer));
  QV_ASSIGN_OR_RETURN(model.mtp.final_norm, p.vector(mtp.final_norm));

  model.config = config;
  // Copied into owned strings, so the model does not depend on the caller's identity texts staying
  // alive. The order is the one identity() reads back.
  model.identity_texts = {std::string(identity.source_model_id),      std::string(identity.tokenizer_id),
                          std::string(identity.recipe_id),            std::string(identity.quarvel_build_id),
                          std::string(identity.package_id),           std::string(identity.converted_coverage_id),
                          std::string(identity.deferred_coverage_id)};
  // The model takes over this share of the provider, so the source of the mapped tensors lives at
  // least as long as the model. The reference p stays valid, because the object itself does not
  // move.
  model.source = std::move(provider);
  // Needs config and identity_texts, hence its place after both are set.
  QV_TRY(validate_qwen35_mapped_geometry(model));
  return model;
}

Result<void, OnnxModelError> validate_qwen35_mapped_geometry(const Qwen35PackedCausalLm& m) {
  const Qwen35ExportConfig& c = m.config;
  QV_TRY(validate_identity_v2(m.identity()));
  QV_TRY(validate_matrix_shape("Qwen embedding", m.embedding, c.vocab, c.hidden));
  // Equal to c.hidden once the embedding's shape has passed, so checks against either are
  // equivalent.
  const std::uint64_t hidden = m.embedding.columns;
  QV_TRY(validate_matrix_shape("Qwen lm_head", m.lm_head, m.embedding.rows, hidden));
  QV_TRY(validate_vector("Qwen final_norm", m.final_norm, hidden));
  QV_TRY(validate_vector("Qwen MTP pre_fc_norm_embedding", m.mtp.pre_fc_norm_embedding, hidden));
  QV_TRY(validate_vector("Qwen MTP pre_fc_norm_hidden", m.mtp.pre_fc_norm_hidden, hidden));
  // Guards the doubling on the next line: a value that fits int64 can be doubled in 64 unsigned
  // bits without wrapping. For hidden 5120 the fusion matrix must be 5120 by 10240.
  QV_TRY(onnx_int64(hidden, "Qwen MTP fusion width"));
  QV_TRY(validate_matrix_shape("Qwen MTP fusion", m.mtp.fusion, hidden, 2 * hidden));
  QV_TRY(validate_vector("Qwen MTP final_norm", m.mtp.final_norm, hidden));
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    if (const auto* full = std::get_if<QwenFullAttentionDecoderLayer>(&m.layers[i])) {
      // The formatted label is a temporary, but it lives until the call returns, which is as long
      // as the view of it is needed.
      QV_TRY(validate_qwen35_full_attention_geometry(fmt::format("Qwen layer {}", i), *full, c));
      continue;
    }
    const auto& delta = std::get<QwenDeltaNetDecoderLayer>(m.layers[i]);
    QV_TRY(validate_qwen_deltanet_layer(QwenDeltaNetLayerModel{
        .identity = m.identity(), .tokens = 1, .hidden = hidden, .delta_net = c.delta_net, .layer = delta,
        .rms_epsilon = c.rms_epsilon}));
    // Compared here because the layer model passed above carries no intermediate width. The gate's
    // row count is that width, 17408 for the pinned geometry.
    if (delta.gate.rows != c.intermediate) {
      return unexpected(invalid(Msg::Intermediate, i, delta.gate.rows, c.intermediate));
    }
  }
  // Looks at the mapped layers themselves rather than at config.layer_types; the interval it
  // yields is dropped and only a failure counts.
  QV_TRY(qwen_full_attention_interval(std::span<const QwenCausalLmDecoderLayer>(m.layers)));
  return validate_qwen35_full_attention_geometry("Qwen MTP layer", m.mtp.layer, c);
}

// Checks one full-attention layer, from the language stack or the MTP side, against the
// configuration's sizes. Matrix shapes are given as rows, then columns, that is output width by
// input width. The label prefixes each role, so an error can read "Qwen layer 3 key".
Result<void, OnnxModelError> validate_qwen35_full_attention_geometry(std::string_view label,
                                                                     const QwenFullAttentionDecoderLayer& layer,
                                                                     const Qwen35ExportConfig& c) {
  const auto at = [label](std::string_view role) { return role_label(label, role); };
  // With the pinned sizes q is 24 * 256 = 6144 and kv is 4 * 256 = 1024. The products are checked
  // because a wrapped value could match a wrong shape.
  QV_ASSIGN_OR_RETURN(const std::uint64_t q, checked_onnx_product(c.n_head, c.head_dim, "Qwen query width"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv, checked_onnx_product(c.n_kv_head, c.head_dim, "Qwen KV width"));
  QV_TRY(validate_vector(at("attention_norm"), layer.attention_norm, c.hidden));
  // Query and key norms span a single head, 256 values, not the whole query width.
  QV_TRY(validate_vector(at("query_norm"), layer.query_norm, c.head_dim));
  QV_TRY(validate_vector(at("key_norm"), layer.key_norm, c.head_dim));
  // As with the fusion width, this keeps 2 * q below from wrapping.
  QV_TRY(onnx_int64(q, "Qwen fused query width"));
  // One matrix holds both the query and its gate, so it has twice the query width in rows: 12288
  // by 5120.
  QV_TRY(validate_matrix_shape(at("fused_query_gate"), layer.fused_query_gate, 2 * q, c.hidden));
  QV_TRY(validate_matrix_shape(at("key"), layer.key, kv, c.hidden));
  QV_TRY(validate_matrix_shape(at("value"), layer.value, kv, c.hidden));
  // The reverse direction: 6144 attention values in, the hidden size out.
  QV_TRY(validate_matrix_shape(at("attention_output"), layer.attention_output, c.hidden, q));
  QV_TRY(validate_vector(at("ffn_norm"), layer.ffn_norm, c.hidden));
  QV_TRY(validate_matrix_shape(at("gate"), layer.gate, c.intermediate, c.hidden));
  QV_TRY(validate_matrix_shape(at("up"), layer.up, c.intermediate, c.hidden));
  // Mirrors gate and up with rows and columns exchanged, returning to the hidden size.
  return validate_matrix_shape(at("down"), layer.down, c.hidden, c.intermediate);
}

}  // namespace quarvel
