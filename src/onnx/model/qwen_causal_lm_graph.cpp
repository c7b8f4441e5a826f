/*
 * Builds the language model's ONNX graph for sequences of any length, and checks that a language
 * model and an MTP head can be bundled together. The mapped model is first flattened into a view;
 * the pair check reads that view beside the MTP source, and the graph builder turns the same view
 * into nodes, initializers, inputs, outputs and metadata. Layers are chained by tensor name, each
 * block returning the name the next one reads. The attention spec, metadata and model wrapper are
 * separate functions that take plain values. The pair check is expected to run before the build,
 * which repeats just a few of its tests.
 */
#include "onnx/model/qwen_causal_lm_graph.hpp"

#include <bit>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "onnx/model/canonical_text.hpp"
#include "onnx/model/causal_lm_validation.hpp"
#include "onnx/model/delta_net_block.hpp"
#include "onnx/model/full_attention_block.hpp"
#include "onnx/model/packed_matrix_initializers.hpp"
#include "onnx/model/qwen35_mtp_graph.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "platform/checked.hpp"
#include "platform/message_table.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "Qwen causal LM requires at least one layer",
    "Qwen heterogeneous schedule requires DeltaNet and full-attention layers",
    "Qwen language and MTP artifact identities differ",
    "Qwen language and MTP execution geometry differs",
    "Qwen language and MTP shared embeddings differ",
    "Qwen language-plus-MTP bundle requires an untied language head",
    "Qwen language and MTP language heads differ",
};

// The order must follow the rows of kMessages, since an enumerator selects its row by position.
enum class Msg : std::uint8_t { NoLayers, Heterogeneous, Identities, Geometry, Embeddings, UntiedHead, Heads };
static_assert(message_table_covers<Msg>(kMessages));

OnnxModelError invalid(Msg m) { return OnnxModelError::invalid_model(std::string(message_row(kMessages, m))); }

// Compares representations, not values: 0.0 and -0.0 differ here, while a NaN matches a NaN with
// the same bits. Two graphs thus agree only when they would carry the very same constant.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// All seven identity texts must match. A text added to the identity has to be added here too, or a
// difference in it would go unnoticed.
bool same_identity(const OnnxArtifactIdentityV2& a, const OnnxArtifactIdentityV2& b) {
  return a.source_model_id == b.source_model_id && a.tokenizer_id == b.tokenizer_id && a.recipe_id == b.recipe_id &&
         a.quarvel_build_id == b.quarvel_build_id && a.package_id == b.package_id &&
         a.converted_coverage_id == b.converted_coverage_id && a.deferred_coverage_id == b.deferred_coverage_id;
}

bool is_full_attention(const QwenCausalLmDecoderLayer& layer) {
  return std::holds_alternative<QwenFullAttentionDecoderLayer>(layer);
}

// A layer as the one-layer model of one token and no past that a graph validates it in.
CausalLmModel one_token_model(const CausalLmDecoderLayer& layer, CausalLmRope rope, const DravV2PackedMatrix& embedding,
                              std::optional<DravV2PackedMatrix> head, F32View final_norm,
                              const OnnxArtifactIdentityV2& identity, std::uint64_t n_head, std::uint64_t n_kv_head,
                              std::uint64_t head_dim, float rms_epsilon) {
  // The span borrows `layer` in place, so the caller's object must outlive the returned model.
  // That is why callers convert a layer into a named local before passing it.
  return CausalLmModel{
      .rope = rope,
      .embedding = embedding,
      .lm_head = head,
      .layers = std::span<const CausalLmDecoderLayer>(&layer, 1),
      .final_norm = final_norm,
      .identity = identity,
      .tokens = 1,
      .past_tokens = 0,
      .n_head = n_head,
      .n_kv_head = n_kv_head,
      .head_dim = head_dim,
      .rms_epsilon = rms_epsilon,
  };
}

// A named dimension has its size set at run time, and ONNX treats equal names within a graph as
// equal sizes.
TensorDimensionProto symbolic(std::string_view name) { return TensorDimensionProto::dim_param(std::string(name)); }

}  // namespace

// The identity in the view points into the model's own texts, so the model must be neither moved
// nor destroyed while the view is in use. The head is optional in the view but is filled in here,
// because a packed model carries its own.
QwenLanguageModelView qwen_language_model_view(const Qwen35PackedCausalLm& model) {
  const Qwen35ExportConfig& c = model.config;
  return QwenLanguageModelView{
      .layers = model.layers,
      .embedding = model.embedding,
      .final_norm = model.final_norm,
      .lm_head = model.lm_head,
      .n_head = c.n_head,
      .n_kv_head = c.n_kv_head,
      .head_dim = c.head_dim,
      .rotary_dim = c.rotary_dim,
      .vocab = c.vocab,
      .hidden = c.hidden,
      .rms_epsilon = c.rms_epsilon,
      .rope_theta = c.rope_theta,
      .delta_net = c.delta_net,
      .identity = model.identity(),
  };
}

// Each side is validated by itself first, then the two are compared, and the ancestry comes last.
// The first failure is returned, so a malformed layer or matrix is reported as such and not as a
// mismatch between the two models.
Result<void, OnnxModelError> validate_qwen35_bundle_pair(const QwenLanguageModelView& language,
                                                         const Qwen35MtpGraphSource& mtp,
                                                         const Qwen35OnnxAncestryV1& ancestry) {
  // Without this test an empty schedule would skip the loop and be reported as lacking one of the
  // layer kinds.
  if (language.layers.empty()) return unexpected(invalid(Msg::NoLayers));
  bool any_delta = false, any_full = false;
  for (const QwenCausalLmDecoderLayer& layer : language.layers) {
    if (const auto* full = std::get_if<QwenFullAttentionDecoderLayer>(&layer)) {
      any_full = true;
      // Converting to the general layer form lets the ordinary causal LM validation serve this
      // layer. Each pass also validates the shared embedding, head and final norm along with it.
      const CausalLmDecoderLayer general = full->as_causal_lm_layer();
      const auto& m = language;
      QV_TRY(validate_causal_lm(one_token_model(general, {m.rotary_dim, m.rope_theta}, m.embedding, m.lm_head,
                                                m.final_norm, m.identity, m.n_head, m.n_kv_head, m.head_dim,
                                                m.rms_epsilon)));
    } else {
      any_delta = true;
      QV_TRY(validate_qwen_deltanet_layer(QwenDeltaNetLayerModel{
          .identity = language.identity, .tokens = 1, .hidden = language.hidden, .delta_net = language.delta_net,
          .layer = std::get<QwenDeltaNetDecoderLayer>(layer), .rms_epsilon = language.rms_epsilon}));
    }
  }
  // Both kinds must occur. The test follows the loop, so an invalid layer is reported ahead of a
  // one-kind schedule.
  if (!any_delta || !any_full) return unexpected(invalid(Msg::Heterogeneous));
  // Only success matters here; the interval itself is computed again when the graph's metadata is
  // written.
  QV_TRY(qwen_full_attention_interval(language.layers));

  // The MTP head as the one-layer causal model the MTP graph runs: one token, no past.
  const CausalLmDecoderLayer mtp_layer = mtp.layer.as_causal_lm_layer();
  // `mtp_layer` stays a named local because `head` borrows it and is still read in the comparisons
  // below.
  const CausalLmModel head =
      one_token_model(mtp_layer, {mtp.rotary_dim, mtp.rope_theta}, mtp.embedding, mtp.lm_head, mtp.final_norm,
                      mtp.identity, mtp.n_head, mtp.n_kv_head, mtp.head_dim, mtp.rms_epsilon);
  QV_TRY(validate_causal_lm(head));
  // The MTP vectors and fusion matrix are measured against the language model's width, which ties
  // the two models' sizes together.
  const std::uint64_t hidden = language.hidden;
  QV_TRY(validate_vector("Qwen MTP pre_fc_norm_embedding", mtp.pre_fc_norm_embedding, hidden));
  QV_TRY(validate_vector("Qwen MTP pre_fc_norm_hidden", mtp.pre_fc_norm_hidden, hidden));
  // The fusion matrix is twice as wide as it is high: hidden 8 needs 8 × 16. The int64 check
  // follows because ONNX dimensions are signed: hidden 2^62 doubles to 2^63, which fits uint64 but
  // not int64.
  QV_ASSIGN_OR_RETURN(const std::uint64_t fusion_width, checked_onnx_product(2, hidden, "Qwen MTP fusion width"));
  QV_TRY(onnx_int64(fusion_width, "Qwen MTP fusion width"));
  QV_TRY(validate_matrix_shape("Qwen MTP fusion", mtp.fusion, hidden, fusion_width));

  if (!same_identity(head.identity, language.identity)) return unexpected(invalid(Msg::Identities));
  // The record holds one layer run over one token with no past by construction; what can
  // differ is the attention geometry and the two floats.
  const bool same_geometry = head.layers.size() == 1 && head.tokens == 1 && head.past_tokens == 0 &&
                             head.n_head == language.n_head && head.n_kv_head == language.n_kv_head &&
                             head.head_dim == language.head_dim && mtp.rotary_dim == language.rotary_dim &&
                             same_bits(head.rms_epsilon, language.rms_epsilon) &&
                             same_bits(mtp.rope_theta, language.rope_theta);
  if (!same_geometry) return unexpected(invalid(Msg::Geometry));
  if (!packed_matrices_equal(mtp.embedding, language.embedding)) return unexpected(invalid(Msg::Embeddings));
  // Must come before the next line, which dereferences the optional head.
  if (!language.lm_head) return unexpected(invalid(Msg::UntiedHead));
  if (!packed_matrices_equal(mtp.lm_head, *language.lm_head)) return unexpected(invalid(Msg::Heads));
  return validate_qwen35_onnx_ancestry(ancestry);
}

// The order of entries is fixed: the common facts, then the caller's `specific` entries in the
// order given, then three closing entries. `specific` is taken by value so that its entries can be
// moved out.
std::vector<StringStringEntryProto> exported_graph_metadata(const ExportedGraphFacts& g,
                                                           std::vector<StringStringEntryProto> specific) {
  namespace k = onnx_metadata;
  const OnnxArtifactIdentityV2& id = g.identity;
  std::vector<StringStringEntryProto> out = {
      quarvel::metadata(k::kSchemaVersion, k::kDynamicSchemaVersion),
      quarvel::metadata(k::kGraphKind, g.graph_kind),
      quarvel::metadata(k::kSequenceMode, k::kDynamicCacheMode),
      quarvel::metadata(k::kSourceModelId, id.source_model_id),
      quarvel::metadata(k::kTokenizerId, id.tokenizer_id),
      quarvel::metadata(k::kRecipeId, id.recipe_id),
      quarvel::metadata(k::kBuildId, id.quarvel_build_id),
      quarvel::metadata(k::kPackageId, id.package_id),
      quarvel::metadata(k::kConvertedCoverageId, id.converted_coverage_id),
      quarvel::metadata(k::kDeferredCoverageId, id.deferred_coverage_id),
      quarvel::metadata(k::kLayers, canonical_u64_text(g.layers)),
      quarvel::metadata(k::kHidden, canonical_u64_text(g.hidden)),
      quarvel::metadata(k::kVocab, canonical_u64_text(g.vocab)),
      quarvel::metadata(k::kNHead, canonical_u64_text(g.n_head)),
      quarvel::metadata(k::kNKvHead, canonical_u64_text(g.n_kv_head)),
      quarvel::metadata(k::kHeadDim, canonical_u64_text(g.head_dim)),
      quarvel::metadata(k::kRotaryDim, canonical_u64_text(g.rotary_dim)),
      quarvel::metadata(k::kRmsEpsilon, canonical_f32_text(g.rms_epsilon)),
  };
  for (StringStringEntryProto& e : specific) out.push_back(std::move(e));
  // States the same convention as `zero_centered` in the attention spec and the final `true`
  // passed for the final norm; the three must change together.
  out.push_back(quarvel::metadata(k::kRmsNormWeightSemantics, k::kZeroCenteredOffset));
  // A constant, because the graph build refuses a view that has no head of its own.
  out.push_back(quarvel::metadata(k::kTiedEmbeddingHead, k::kFalse));
  out.push_back(quarvel::metadata(k::kRopeTheta, canonical_f32_text(g.rope_theta)));
  return out;
}

// `n_kv_head` must not be zero, as the last cache field divides by it: 24 heads over 4 KV heads
// gives groups of 6. The spec keeps pointers to `rope` and `geometry`, so both must outlive it.
FullAttentionGraphSpec dynamic_qwen_attention_spec(std::string mask, std::uint64_t n_head, std::uint64_t n_kv_head,
                                                   std::uint64_t head_dim, std::uint64_t query_width,
                                                   const RotaryGraphState& rope,
                                                   const DynamicSequenceGeometry& geometry, float rms_epsilon) {
  return FullAttentionGraphSpec{
      .mask = std::move(mask),
      .fixed_query_tokens = 0,
      .n_head = n_head,
      .n_kv_head = n_kv_head,
      .head_dim = head_dim,
      .scale_dim = head_dim,
      .query_width = query_width,
      .cache = {0, 0, n_head, n_kv_head, head_dim, n_head / n_kv_head},
      .rotary = &rope,
      .geometry = &geometry,
      .epsilon = rms_epsilon,
      .zero_centered = true,
  };
}

ModelProto exported_graph_model(std::string_view graph_name, std::vector<NodeProto> nodes,
                                std::vector<TensorProto> initializers, std::vector<ValueInfoProto> inputs,
                                std::vector<ValueInfoProto> outputs, std::vector<StringStringEntryProto> metadata) {
  ModelProto model;
  model.ir_version = 10;
  model.producer_name = "quarvel-onnx";
  model.producer_version = "1.1.0-rc.2";
  model.domain = std::string(kQuarvelOpsDomain);
  model.model_version = 3;
  // ONNX resolves a node's operator through the import for its domain, so a node from a domain not
  // listed here would make the model invalid.
  model.opset_import = {{"", 21}, {std::string(kQuarvelOpsDomain), 2}};
  GraphProto& graph = model.graph.emplace();
  graph.node = std::move(nodes);
  graph.name = std::string(graph_name);
  graph.initializer = std::move(initializers);
  graph.input = std::move(inputs);
  graph.output = std::move(outputs);
  model.metadata_props = std::move(metadata);
  return model;
}

// Takes the builder by value and uses it up. Steps that return a Result stop the build at once; an
// error the builder has recorded internally surfaces when its parts are taken out. The model and
// the builder's storage are returned together.
Result<QwenCausalLmGraph, OnnxModelError> build_dynamic_qwen_causal_lm_graph(const QwenLanguageModelView& m,
                                                                            CausalGraphBuilder builder) {
  // The vocabulary is needed as int64 for the logits shape. The checks after it discard the
  // converted value and serve only to refuse sizes ONNX can't express.
  QV_ASSIGN_OR_RETURN(const std::int64_t vocab, onnx_int64(m.vocab, "vocabulary"));
  QV_TRY(onnx_int64(m.n_head, "attention head count"));
  QV_TRY(onnx_int64(m.n_kv_head, "KV head count"));
  QV_TRY(onnx_int64(m.head_dim, "head dimension"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t query_width, checked_onnx_product(m.n_head, m.head_dim, "query width"));
  QV_TRY(onnx_int64(query_width, "query width"));
  // The group size divides by it; the pair check has refused a zero already.
  if (m.n_kv_head == 0) return unexpected(OnnxModelError::non_positive("KV head count"));
  // Checked before any node is added; the projection at the end dereferences the head.
  if (!m.lm_head) return unexpected(invalid(Msg::UntiedHead));

  // `b` is an alias for the parameter, so it must not be used once the builder has been moved from
  // below.
  CausalGraphBuilder& b = builder;
  // The mask and the rotary tables are both built from this geometry, so it comes first. "tokens"
  // and "past_tokens" must match the graph inputs declared below, since ONNX connects values by
  // name.
  const DynamicSequenceGeometry geometry = b.add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
  const std::string mask = b.add_dynamic_causal_mask("attention.attention_mask", geometry);
  QV_ASSIGN_OR_RETURN(const RotaryGraphState rope,
                      b.add_dynamic_rotary_tables("rope", geometry, m.head_dim, m.rotary_dim, m.rope_theta));
  // The output name must equal the starting value of `current`, or the first layer would read a
  // tensor that nothing produces.
  QV_TRY(b.embedding("tok_embeddings", "tokens", "layer.0.input", m.embedding));

  std::vector<ValueInfoProto> inputs = {
      tensor_value_info("tokens", onnx_dtype::kInt64, {symbolic(kQueryTokensDim)}),
      tensor_value_info("past_tokens", onnx_dtype::kInt64, {}),
  };
  // State outputs are gathered apart from the graph outputs so that the logits can be placed ahead
  // of them. The reservation allows two per layer, so 4 layers reserve 8.
  std::vector<ValueInfoProto> states;
  states.reserve(2 * m.layers.size());

  // One spec serves all full-attention layers. It points at the locals `rope` and `geometry`,
  // which live until the function returns.
  const FullAttentionGraphSpec attention = dynamic_qwen_attention_spec(mask, m.n_head, m.n_kv_head, m.head_dim,
                                                                       query_width, rope, geometry, m.rms_epsilon);
  std::string current = "layer.0.input";
  // Each block gets the previous output's name in `current` and replaces it with its own, so nodes
  // are emitted in layer order. After the last layer, `current` names the input of the final norm.
  for (std::size_t i = 0; i < m.layers.size(); ++i) {
    if (const auto* full = std::get_if<QwenFullAttentionDecoderLayer>(&m.layers[i])) {
      const CausalLmDecoderLayer layer = full->as_causal_lm_layer();
      QV_ASSIGN_OR_RETURN(current, b.full_attention_block(i, current, layer, attention, inputs, states));
    } else {
      // Built anew for each layer, unlike the attention spec, because the state scope carries the
      // layer index.
      const DeltaNetGraphSpec spec{
          .scope = DeltaStateScope::layered(i),
          .conv_kernel_dim = m.delta_net.conv_kernel_dim,
          .num_key_heads = m.delta_net.num_key_heads,
          .num_value_heads = m.delta_net.num_value_heads,
          .key_head_dim = m.delta_net.key_head_dim,
          .value_head_dim = m.delta_net.value_head_dim,
          .epsilon = m.rms_epsilon,
      };
      QV_ASSIGN_OR_RETURN(current, b.delta_net_block(i, current, std::get<QwenDeltaNetDecoderLayer>(m.layers[i]),
                                                     spec, inputs, states));
    }
  }
  b.rms_norm_with_semantics("final_norm", current, "final_norm.output", m.final_norm, m.rms_epsilon, true);
  QV_TRY(b.projection("lm_head", "final_norm.output", "logits", "lm_head", *m.lm_head));

  std::vector<ValueInfoProto> outputs;
  outputs.reserve(1 + states.size());
  // The logits come first, then the states in layer order. Their first dimension uses the same
  // symbol as the "tokens" input, giving one row of `vocab` scores per query token.
  outputs.push_back(tensor_value_info("logits", onnx_dtype::kFloat,
                                      {symbolic(kQueryTokensDim), TensorDimensionProto::dim_value(vocab)}));
  for (ValueInfoProto& state : states) outputs.push_back(std::move(state));

  // The schedule is read back from the layers just built, so the metadata describes the graph
  // itself and not a separate configuration.
  std::vector<Qwen35LayerType> kinds;
  kinds.reserve(m.layers.size());
  for (const QwenCausalLmDecoderLayer& layer : m.layers) {
    kinds.push_back(is_full_attention(layer) ? Qwen35LayerType::FullAttention : Qwen35LayerType::DeltaNet);
  }
  const std::string schedule = qwen35_layer_schedule_text(kinds);
  QV_ASSIGN_OR_RETURN(const std::uint64_t interval, qwen_full_attention_interval(m.layers));

  CausalGraphBuilder::Parts parts = std::move(builder).into_parts();
  // Calls such as the final norm above return no Result to check, so a recorded error must be
  // tested here, before the parts become a model.
  if (parts.first_error) return unexpected(std::move(*parts.first_error));

  namespace k = onnx_metadata;
  // Initialisation is positional, with a run of integer sizes in the middle; swapping two of them
  // would compile and write wrong metadata.
  const ExportedGraphFacts facts{k::kLanguageGraphKind, m.identity, m.layers.size(), m.hidden, m.vocab, m.n_head,
                                 m.n_kv_head, m.head_dim, m.rotary_dim, m.rms_epsilon, m.rope_theta};
  // The `quarvel::` qualifier is required: the variable being declared is already in scope in its
  // own initializer and hides the function of the same name.
  std::vector<StringStringEntryProto> metadata =
      exported_graph_metadata(facts, {quarvel::metadata(k::kFullAttentionInterval, canonical_u64_text(interval)),
                                      quarvel::metadata(k::kLayerSchedule, schedule)});
  ModelProto model = exported_graph_model(kLanguageGraphName, std::move(parts.nodes), std::move(parts.initializers),
                                          std::move(inputs), std::move(outputs), std::move(metadata));
  return QwenCausalLmGraph{std::move(model), std::move(parts.storage)};
}

}  // namespace quarvel
