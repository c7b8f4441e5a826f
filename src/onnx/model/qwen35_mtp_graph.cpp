/*
 * Emits the drafter as a chain of nodes: token embedding and target hidden state are each
 * normalised, concatenated, projected back to the hidden size, run through one full-attention
 * layer, normalised again and projected to logits. Value names are the wiring, so each step's
 * output name must be the next step's input name. Geometry, mask and rotary tables are emitted
 * first because the attention layer refers to them. Some builder calls return their error and
 * others only record it, so the recorded one is examined once, after the last node and before the
 * model is assembled.
 */
#include "onnx/model/qwen35_mtp_graph.hpp"

#include <string>
#include <utility>
#include <vector>

#include "onnx/model/causal_lm_validation.hpp"
#include "onnx/model/full_attention_block.hpp"
#include "onnx/model/packed_matrix_initializers.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/model/qwen_causal_lm_graph.hpp"
#include "onnx/model/shared_external_aliases.hpp"

namespace quarvel {
namespace {

TensorDimensionProto symbolic(std::string_view name) { return TensorDimensionProto::dim_param(std::string(name)); }

}  // namespace

Qwen35MtpGraphSource qwen35_mtp_graph_source(const Qwen35PackedCausalLm& model) {
  const Qwen35ExportConfig& c = model.config;
  // Pairs the language model's embedding and head with the MTP tensors; sizes come from the
  // configuration, while the hidden size and vocabulary are later read from the embedding's shape.
  return Qwen35MtpGraphSource{
      .rotary_dim = c.rotary_dim,
      .rope_theta = c.rope_theta,
      .identity = model.identity(),
      .n_head = c.n_head,
      .n_kv_head = c.n_kv_head,
      .head_dim = c.head_dim,
      .embedding = model.embedding,
      .lm_head = model.lm_head,
      .pre_fc_norm_embedding = model.mtp.pre_fc_norm_embedding,
      .pre_fc_norm_hidden = model.mtp.pre_fc_norm_hidden,
      .final_norm = model.mtp.final_norm,
      .fusion = model.mtp.fusion,
      .layer = model.mtp.layer,
      .rms_epsilon = c.rms_epsilon,
  };
}

Result<Qwen35MtpGraph, OnnxModelError> build_dynamic_qwen35_mtp_graph(const Qwen35MtpGraphSource& s,
                                                                     CausalGraphBuilder builder) {
  const std::uint64_t hidden_size = s.embedding.columns, vocab_size = s.embedding.rows;
  QV_ASSIGN_OR_RETURN(const std::int64_t hidden, onnx_int64(hidden_size, "MTP hidden size"));
  QV_ASSIGN_OR_RETURN(const std::int64_t vocab, onnx_int64(vocab_size, "MTP vocabulary"));
  // Only the range matters here: the head count is used unsigned below, so the converted value is
  // dropped.
  QV_TRY(onnx_int64(s.n_head, "MTP attention head count"));
  QV_ASSIGN_OR_RETURN(const std::int64_t kv_heads, onnx_int64(s.n_kv_head, "MTP KV head count"));
  QV_ASSIGN_OR_RETURN(const std::int64_t head_dim, onnx_int64(s.head_dim, "MTP head dimension"));
  // Two separate limits: the product must not overflow, and the result must also fit int64. With
  // 24 heads of 256 it is 6144.
  QV_ASSIGN_OR_RETURN(const std::uint64_t query_width, checked_onnx_product(s.n_head, s.head_dim, "MTP query width"));
  QV_TRY(onnx_int64(query_width, "MTP query width"));
  // The mapping has refused a zero already; the group size divides by it.
  if (s.n_kv_head == 0) return unexpected(OnnxModelError::non_positive("MTP KV head count"));

  CausalGraphBuilder& b = builder;
  // One geometry serves the mask, the rotary tables and the attention block, so all three agree on
  // the past and query lengths.
  const DynamicSequenceGeometry geometry =
      b.add_dynamic_sequence_geometry("shifted_tokens", "past_tokens", "mtp.sequence");
  const std::string mask = b.add_dynamic_causal_mask("mtp.attention_mask", geometry);
  QV_ASSIGN_OR_RETURN(const RotaryGraphState rope,
                      b.add_dynamic_rotary_tables("mtp.rope", geometry, s.head_dim, s.rotary_dim, s.rope_theta));
  QV_TRY(b.embedding("mtp.embedding", "shifted_tokens", "mtp.embedding", s.embedding));
  // The normalisations and the concatenation return nothing; a failure in them surfaces through
  // first_error below.
  b.rms_norm_with_semantics("mtp.embedding_norm", "mtp.embedding", "mtp.embedding_norm.output",
                            s.pre_fc_norm_embedding, s.rms_epsilon, true);
  b.rms_norm_with_semantics("mtp.target_norm", "target_hidden", "mtp.target_norm.output", s.pre_fc_norm_hidden,
                            s.rms_epsilon, true);
  // The normalised embedding first, the normalised target hidden state second: the order
  // the fusion matrix's columns were trained in.
  b.standard("mtp.fusion_concat", "Concat", {"mtp.embedding_norm.output", "mtp.target_norm.output"},
             "mtp.fusion_input", {attribute_int("axis", 1)});
  // Brings the doubled width back to the layer's: for hidden 5120 the concatenated input has 10240
  // columns and the result 5120.
  QV_TRY(b.projection("mtp.fusion", "mtp.fusion_input", "mtp.layer_input", "mtp.fusion", s.fusion));

  // The three fixed inputs come first; the attention block appends the past key and value caches
  // after them, so this vector must not be moved into the model before that call.
  std::vector<ValueInfoProto> inputs = {
      tensor_value_info("shifted_tokens", onnx_dtype::kInt64, {symbolic(kQueryTokensDim)}),
      tensor_value_info("target_hidden", onnx_dtype::kFloat,
                        {symbolic(kQueryTokensDim), TensorDimensionProto::dim_value(hidden)}),
      tensor_value_info("past_tokens", onnx_dtype::kInt64, {}),
  };
  // Collects the present key and value caches from the block. They are kept apart because the
  // logits and the final hidden state precede them in the output list.
  std::vector<ValueInfoProto> caches;
  const FullAttentionGraphSpec attention = dynamic_qwen_attention_spec(mask, s.n_head, s.n_kv_head, s.head_dim,
                                                                       query_width, rope, geometry, s.rms_epsilon);
  const CausalLmDecoderLayer layer = s.layer.as_causal_lm_layer();
  // Index 0 gives the cache names their suffix. The returned name, rather than a fixed string,
  // feeds the final normalisation.
  QV_ASSIGN_OR_RETURN(const std::string layer_output,
                      b.full_attention_block(0, "mtp.layer_input", layer, attention, inputs, caches));
  b.rms_norm_with_semantics("mtp.final_norm", layer_output, "mtp.final_hidden", s.final_norm, s.rms_epsilon, true);
  // The language graph's head names, so the head resolves to its range in the file.
  QV_TRY(b.projection("mtp.lm_head", "mtp.final_hidden", "mtp.logits", "lm_head", s.lm_head));

  // The builder is spent from here on, and so is its alias b; nodes, initializers and storage are
  // now reached through parts.
  CausalGraphBuilder::Parts parts = std::move(builder).into_parts();
  // Has to precede any use of the parts, since after a recorded failure the node list cannot be
  // relied on.
  if (parts.first_error) return unexpected(std::move(*parts.first_error));

  std::vector<ValueInfoProto> outputs;
  outputs.reserve(2 + caches.size());
  outputs.push_back(tensor_value_info("mtp.logits", onnx_dtype::kFloat,
                                      {symbolic(kQueryTokensDim), TensorDimensionProto::dim_value(vocab)}));
  // Exposes the value that feeds the head, next to the logits computed from it.
  outputs.push_back(tensor_value_info("mtp.final_hidden", onnx_dtype::kFloat,
                                      {symbolic(kQueryTokensDim), TensorDimensionProto::dim_value(hidden)}));
  for (ValueInfoProto& cache : caches) outputs.push_back(std::move(cache));

  // Takes the arena back for the caller, which still has to finish the file.
  QV_ASSIGN_OR_RETURN(ExternalWeightArena arena, external_storage_result(std::move(parts.storage)));

  namespace k = onnx_metadata;
  // The literal 1 is the layer count. The casts back to unsigned are exact, as both values came
  // from unsigned sizes that passed onnx_int64.
  const ExportedGraphFacts facts{k::kMtpGraphKind, s.identity, 1, hidden_size, vocab_size, s.n_head,
                                 static_cast<std::uint64_t>(kv_heads), static_cast<std::uint64_t>(head_dim),
                                 s.rotary_dim, s.rms_epsilon, s.rope_theta};
  std::vector<StringStringEntryProto> metadata =
      exported_graph_metadata(facts, {quarvel::metadata(k::kInputAlignment, k::kCallerShiftedTargetAligned)});
  ModelProto model = exported_graph_model(kMtpGraphName, std::move(parts.nodes), std::move(parts.initializers),
                                          std::move(inputs), std::move(outputs), std::move(metadata));
  return Qwen35MtpGraph{std::move(model), std::move(arena)};
}

}  // namespace quarvel
