// The decoder layers of a mapped causal language model and the views the graph functions
// validate before they emit anything. Every matrix is a borrowed DRAV V2 packed matrix and
// every vector a borrowed f32 slice; whoever holds these records keeps the source of the
// bytes alive (the mapped model does, through its provider).
//
// Two families:
// - the Qwen 3.5 layers the mapping builds (the DeltaNet form is the DeltaNet block's own
//   record, QwenDeltaNetDecoderLayer), one of two forms (Gated DeltaNet or gated full
//   attention), with exactly the tensors of the Qwen checkpoint;
// - the general full-attention layer the attention block takes, which also covers separate
//   query and gate projections, optional head and sub-norms and either feed-forward
//   activation; a mapped full-attention layer is presented in it through
//   `as_causal_lm_layer`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/delta_net_block.hpp"
#include "onnx/model/full_attention_block.hpp"
#include "onnx/model/graph_metadata.hpp"

namespace quarvel {

using F32View = std::span<const float>;

// A gated full-attention layer; Q = n_head × head_dim, KV = n_kv_head × head_dim.
struct QwenFullAttentionDecoderLayer {
  F32View attention_norm;               // [hidden]
  F32View query_norm;                   // [head_dim]
  F32View key_norm;                     // [head_dim]
  F32View ffn_norm;                     // [hidden]
  DravV2PackedMatrix fused_query_gate;  // [2Q, hidden]: per head, head_dim query rows then head_dim gate rows
  DravV2PackedMatrix key;               // [KV, hidden]
  DravV2PackedMatrix value;             // [KV, hidden]
  DravV2PackedMatrix attention_output;  // [hidden, Q]
  DravV2PackedMatrix gate;              // [I, hidden]
  DravV2PackedMatrix up;                // [I, hidden]
  DravV2PackedMatrix down;              // [hidden, I]

  // The general form: fused query/gate, both head norms, no sub-norms, SiLU.
  CausalLmDecoderLayer as_causal_lm_layer() const;
};

using QwenCausalLmDecoderLayer = std::variant<QwenDeltaNetDecoderLayer, QwenFullAttentionDecoderLayer>;

inline CausalLmDecoderLayer QwenFullAttentionDecoderLayer::as_causal_lm_layer() const {
  return CausalLmDecoderLayer{
      .query_projection = FusedQueryGate{fused_query_gate},
      .key = key,
      .value = value,
      .attention_output = attention_output,
      .gate = gate,
      .up = up,
      .down = down,
      .attention_norm = attention_norm,
      .ffn_norm = ffn_norm,
      .query_norm = query_norm,
      .key_norm = key_norm,
      .attention_sub_norm = std::nullopt,
      .ffn_sub_norm = std::nullopt,
      .activation = FeedForwardActivation::Silu,
  };
}

struct CausalLmRope {
  std::uint64_t rotary_dim = 0;
  float theta = 0.0f;
};

// A causal model of full-attention layers as one graph would run it: the embedding's rows
// are the vocabulary and its columns the hidden size.
struct CausalLmModel {
  std::optional<CausalLmRope> rope;
  DravV2PackedMatrix embedding;
  std::optional<DravV2PackedMatrix> lm_head;
  std::span<const CausalLmDecoderLayer> layers;
  F32View final_norm;
  OnnxArtifactIdentityV2 identity;
  std::uint64_t tokens = 0;
  std::uint64_t past_tokens = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  float rms_epsilon = 0.0f;
};

// One DeltaNet layer as a one-layer model.
struct QwenDeltaNetLayerModel {
  OnnxArtifactIdentityV2 identity;
  std::uint64_t tokens = 0;
  std::uint64_t hidden = 0;
  QwenDeltaNetGeometry delta_net;
  const QwenDeltaNetDecoderLayer& layer;
  float rms_epsilon = 0.0f;
};

}  // namespace quarvel
