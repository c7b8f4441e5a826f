// The language graph of a bundle, and the check that the language model and its MTP head
// form one pair, which runs before anything of either graph is emitted.
//
// The graph is one dynamic-cache ONNX model of the whole decoder stack:
//   inputs   "tokens" int64 ["query_tokens"], "past_tokens" int64 scalar, then per layer in
//            order its two states: "conv_state.{i}", "recurrent_state.{i}" (DeltaNet) or
//            "past_k.{i}", "past_v.{i}" (full attention, ["cache_capacity", kv, head_dim]);
//   outputs  "logits" float ["query_tokens", vocab], then per layer "next_conv.{i}",
//            "next_recurrent.{i}" or "present_k.{i}", "present_v.{i}".
// One sequence geometry ("sequence"), causal mask ("attention.attention_mask") and rotary
// table ("rope") serve every attention layer; the embedding "tok_embeddings" feeds
// "layer.0.input", each block returns the next layer's input, and the zero-centred final
// norm "final_norm" and the head "lm_head" make the logits. Every weight streams into the
// shared weight file as its node is emitted; the finished graph hands the builder's
// storage (the arena and everything written so far) on to the MTP graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/causal_lm_layers.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kLanguageGraphName = "quarvel.qwen_causal_lm.dynamic";

struct Qwen35PackedCausalLm;
struct Qwen35MtpGraphSource;

// The language side of a bundle, borrowed from the mapped model (`qwen_language_model_view`)
// or assembled by a caller that maps its own tensors.
struct QwenLanguageModelView {
  std::span<const QwenCausalLmDecoderLayer> layers;
  DravV2PackedMatrix embedding;               // [vocab, hidden]
  F32View final_norm;                         // [hidden], an offset from one
  std::optional<DravV2PackedMatrix> lm_head;  // [vocab, hidden]; absent when tied to the embedding
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t rotary_dim = 0;
  std::uint64_t vocab = 0;
  std::uint64_t hidden = 0;
  float rms_epsilon = 0.0f;
  float rope_theta = 0.0f;
  QwenDeltaNetGeometry delta_net;
  OnnxArtifactIdentityV2 identity;
};

// The language side of a mapped model; it borrows from `model`, which must outlive it and
// stay where it is (the identity views point into it).
QwenLanguageModelView qwen_language_model_view(const Qwen35PackedCausalLm& model);

// The fourteen checks of a language model and its MTP head, in order, the first failure
// ending them: every language layer as a one-layer model over the shared embedding, head,
// sizes and identities (DeltaNet through validate_qwen_deltanet_layer, full attention
// through validate_causal_lm, errors unchanged); both layer kinds present; the canonical
// full-attention interval; the MTP head as a one-layer causal model of one token and no
// past; its norms and fusion against the language hidden size; equal identities; equal
// execution geometry (epsilon and theta by bit pattern); the same embedding; an untied
// language head, the same as the MTP's; the conversion ancestry.
Result<void, OnnxModelError> validate_qwen35_bundle_pair(const QwenLanguageModelView& language,
                                                         const Qwen35MtpGraphSource& mtp,
                                                         const Qwen35OnnxAncestryV1& ancestry);

// A built graph and the storage its weights went into.
struct QwenCausalLmGraph {
  ModelProto model;
  CausalInitializerStorage storage;
};

// The language graph over `builder` (created over the new, empty weight file), with its 23
// metadata entries; the export validates the pair first. A dimension that does not fit
// int64 fails before anything is emitted; afterwards a failing embedding, block or head
// ends the build with its error, and any other recorded failure is the builder's first.
// The head is required: a tied model has no graph of its own here.
Result<QwenCausalLmGraph, OnnxModelError> build_dynamic_qwen_causal_lm_graph(const QwenLanguageModelView& language,
                                                                            CausalGraphBuilder builder);

// What an exported graph's metadata says of its geometry.
struct ExportedGraphFacts {
  std::string_view graph_kind;  // onnx_metadata::kLanguageGraphKind or kMtpGraphKind
  OnnxArtifactIdentityV2 identity;
  std::uint64_t layers = 0;
  std::uint64_t hidden = 0;
  std::uint64_t vocab = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t rotary_dim = 0;
  float rms_epsilon = 0.0f;
  float rope_theta = 0.0f;
};

// An exported graph's metadata in writing order: schema "3", the kind, "dynamic-cache-v1",
// the seven identities, the layer count, the sizes and the epsilon; then the graph's own
// `specific` entries; then the zero-centred weight semantics, "false" for a tied head and
// the theta. Numbers in their canonical text.
std::vector<StringStringEntryProto> exported_graph_metadata(const ExportedGraphFacts& facts,
                                                           std::vector<StringStringEntryProto> specific);

// The attention record of a layer of either graph: the dynamic-cache form over the graph's
// one sequence geometry, mask and rotary tables, scaled by head_dim, grouped n_head /
// n_kv_head (nonzero; the caller has checked), zero-centred weights. `rope` and `geometry`
// are borrowed.
FullAttentionGraphSpec dynamic_qwen_attention_spec(std::string mask, std::uint64_t n_head, std::uint64_t n_kv_head,
                                                   std::uint64_t head_dim, std::uint64_t query_width,
                                                   const RotaryGraphState& rope,
                                                   const DynamicSequenceGeometry& geometry, float rms_epsilon);

// The header both exported graphs carry (IR 10, "quarvel-onnx" "1.1.0-rc.2", domain
// "quarvel.ops", model version 3, opsets ("", 21) then ("quarvel.ops", 2)) around a graph
// named `graph_name` with these nodes, initializers, interface and metadata, all in order.
ModelProto exported_graph_model(std::string_view graph_name, std::vector<NodeProto> nodes,
                                std::vector<TensorProto> initializers, std::vector<ValueInfoProto> inputs,
                                std::vector<ValueInfoProto> outputs, std::vector<StringStringEntryProto> metadata);

}  // namespace quarvel
