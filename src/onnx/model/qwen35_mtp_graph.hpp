// The second graph of a bundle: the one-layer multi-token-prediction drafter as a
// dynamic-cache ONNX model, over the same weight file as the language graph.
//
//   inputs   "shifted_tokens" int64 ["query_tokens"], "target_hidden" float
//            ["query_tokens", hidden], "past_tokens" int64 scalar, "past_k.0", "past_v.0"
//            float ["cache_capacity", kv, head_dim];
//   outputs  "mtp.logits" float ["query_tokens", vocab], "mtp.final_hidden" float
//            ["query_tokens", hidden], "present_k.0", "present_v.0" ["total_tokens", kv,
//            head_dim].
//
// Row t of "target_hidden" is the target model's final hidden state at some position and
// entry t of "shifted_tokens" the token after it; the caller aligns them. The embedding
// and the head are written under the language graph's names ("tok_embeddings.*",
// "lm_head.*"), so with the language graph's aliases pending in the storage they resolve to
// the ranges already in the file. The decoder layer uses layer-0 names: the two graphs are
// separate models.
#pragma once

#include <cstdint>
#include <string_view>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/causal_lm_layers.hpp"
#include "onnx/model/external_weights.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct Qwen35PackedCausalLm;

inline constexpr std::string_view kMtpGraphName = "quarvel.qwen35_mtp.dynamic";

// What the MTP graph reads, all borrowed. The embedding's rows are the vocabulary and its
// columns the hidden size.
struct Qwen35MtpGraphSource {
  std::uint64_t rotary_dim = 0;
  float rope_theta = 0.0f;
  OnnxArtifactIdentityV2 identity;
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  DravV2PackedMatrix embedding;       // the language model's, [vocab, hidden]
  DravV2PackedMatrix lm_head;         // the language model's, [vocab, hidden]
  F32View pre_fc_norm_embedding;      // "mtp.pre_fc_norm_embedding.weight", [hidden]
  F32View pre_fc_norm_hidden;         // "mtp.pre_fc_norm_hidden.weight", [hidden]
  F32View final_norm;                 // "mtp.norm.weight", [hidden]
  DravV2PackedMatrix fusion;          // "mtp.fc.weight", [hidden, 2 × hidden]
  QwenFullAttentionDecoderLayer layer;
  float rms_epsilon = 0.0f;
};

// The MTP side of a mapped model, with the language model's embedding and head; it borrows
// from `model`, which must outlive it and stay where it is.
Qwen35MtpGraphSource qwen35_mtp_graph_source(const Qwen35PackedCausalLm& model);

// A finished MTP graph and the weight arena handed back once every alias was taken.
struct Qwen35MtpGraph {
  ModelProto model;
  ExternalWeightArena arena;
};

// The MTP graph over `builder` (fresh, over the language graph's storage with its aliases),
// with its 22 metadata entries. Sizes that do not fit int64 fail before anything is
// emitted; a failing table, embedding, projection or block ends the build with its error,
// any other recorded failure is the builder's first, and an alias left untaken fails at the
// end.
Result<Qwen35MtpGraph, OnnxModelError> build_dynamic_qwen35_mtp_graph(const Qwen35MtpGraphSource& source,
                                                                     CausalGraphBuilder builder);

}  // namespace quarvel
