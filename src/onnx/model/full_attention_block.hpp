// The gated full-attention decoder layer, spelled in standard ONNX operators (opset 21)
// around the packed projections, and the three per-graph setup steps whose values every
// attention layer of a graph shares. A graph runs the setup once, before its first layer:
//
//   auto geometry = b.add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
//   auto mask = b.add_dynamic_causal_mask("attention.attention_mask", geometry);
//   QV_ASSIGN_OR_RETURN(auto rope, b.add_dynamic_rotary_tables("rope", geometry, head_dim, rotary_dim, theta));
//   ... spec.mask = mask; spec.rotary = &rope; spec.geometry = &geometry;
//   QV_ASSIGN_OR_RETURN(next, b.full_attention_block(i, current, layer, spec, inputs, outputs));
//
// The graph inputs the geometry reads are the caller's to declare: the token input
// int64 ["query_tokens"] and "past_tokens" int64 with a present, empty shape (a scalar;
// `tensor_value_info` with no dims), which is what the bundle verifier requires.
//
// Sequence geometry (prefix P): positions = Range(past, past + T) ("P.positions", int64
// [query_tokens]), key positions = Range(0, past + T) ("P.key_positions", [total_tokens])
// and the past count as a one-element vector ("P.past_count_vector", the end of the cache
// slices).
//
// Causal mask (prefix P): "P.output" = Unsqueeze(Where(key <= query, 0, -1e9), 0), shape
// [1, query_tokens, total_tokens], broadcast over the heads.
//
// Rotary tables (prefix P): inv_frequency[i] = theta^((i * -2) / rotary_dim) in f64,
// narrowed to f32; angles = positions x inv_frequency duplicated by Concat (rotate-half
// layout, not interleaved); cos and sin [query_tokens, 1, rotary_dim]; the Slice operands
// of the two halves, the pass-through tail and the last axis. The arguments are tested
// first and nothing is emitted when one fails.
//
// Rotary step (prefix P, input [T, heads, head_dim]): the first rotary_dim channels of each
// head become x * cos + rotate_half(x) * sin with rotate_half(x) = [-x2, x1]; the tail
// channels pass through unchanged when the table is partial.
//
// Attention block (prefix "layer.{i}"): input norm, query/gate (one fused matrix split per
// head, or separate query and optional gate matrices), key and value projections, head
// reshapes with T written as 0 in a dynamic graph, query and key head norms, rotary, the
// cache and grouped-query expansion (its present records appended to the graph outputs
// at once, key first), scores scaled by 1/sqrt(scale_dim) in f32, the mask, Softmax, the
// context, the sigmoid output gate, an optional sub-norm, the output projection
// "{}.output" over the initializer prefix "{}.attention_output", the residual and the
// feed-forward block to "layer.{i+1}.input". A failing projection ends the block with its
// error; everything else follows the builder's first-error rule.
//
// Dynamic cache (`cache_and_expand_gqa_dynamic`): graph inputs "past_k.{i}", "past_v.{i}"
// f32 ["cache_capacity", n_kv_head, head_dim] of which only the first past_tokens rows are
// read; "present_k.{i}", "present_v.{i}" = [past rows; current] f32 ["total_tokens",
// n_kv_head, head_dim]; each key/value head repeated group-size times in place
// (Reshape/Tile/Reshape), so query head h reads key/value head h / group_size.
//
// The fixed-shape form (`cache_and_expand_gqa`, selected by a spec without a geometry) is
// produced by no graph exported now; it serves fixed-geometry graphs with fixed cache
// shapes: cache inputs only when past tokens > 0, Concat or Identity into the presents.
//
// The graph functions test before emitting anything that the counts here fit int64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/feed_forward_block.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"

namespace quarvel {

// The symbolic dimensions of the dynamic graphs.
inline constexpr std::string_view kQueryTokensDim = "query_tokens";
inline constexpr std::string_view kCacheCapacityDim = "cache_capacity";
inline constexpr std::string_view kTotalTokensDim = "total_tokens";

// Names of three graph values.
struct DynamicSequenceGeometry {
  std::string positions;          // int64 [query_tokens]: past .. past + query_tokens - 1
  std::string key_positions;      // int64 [total_tokens]: 0 .. total_tokens - 1
  std::string past_count_vector;  // int64 [1]: past
};

// Names of the graph values the rotary step reads, and whether the rotation is partial
// (rotary_dim below head_dim).
struct RotaryGraphState {
  std::string first_start, first_end;    // [0, rotary_dim / 2)
  std::string second_start, second_end;  // [rotary_dim / 2, rotary_dim)
  std::string tail_start, tail_end;      // [rotary_dim, head_dim)
  std::string axes, steps;               // -1, 1
  std::string cos, sin;                  // f32 [query_tokens, 1, rotary_dim]
  bool partial = false;
};

// The cache shape of one attention layer; the first two are 0 in dynamic graphs.
struct AttentionCacheGeometry {
  std::uint64_t past_tokens = 0;   // fixed past rows
  std::uint64_t total_tokens = 0;  // fixed past + query rows
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t group_size = 0;  // n_head / n_kv_head
};

// What the cache step leaves for the attention core and the graph interface.
struct GqaCacheExpansion {
  std::string expanded_key;    // [S, n_head, head_dim]
  std::string expanded_value;  // [S, n_head, head_dim]
  ValueInfoProto present_key;
  ValueInfoProto present_value;
};

struct FullAttentionGraphSpec {
  std::string mask;  // the additive mask value (the causal mask's "{}.output")
  std::uint64_t fixed_query_tokens = 0;  // read only without a geometry
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t scale_dim = 0;    // the softmax scale is 1 / sqrt(scale_dim); callers pass head_dim
  std::uint64_t query_width = 0;  // n_head * head_dim
  AttentionCacheGeometry cache;
  const RotaryGraphState* rotary = nullptr;          // no rotary embedding when null
  const DynamicSequenceGeometry* geometry = nullptr;  // null selects the fixed-shape form
  float epsilon = 0.0f;
  bool zero_centered = true;  // the RMS weight semantics; both Qwen graphs pass true
};

// The query projection of a full-attention layer: one fused matrix whose rows hold, per
// head, head_dim query rows then head_dim gate rows; or a query matrix with an optional
// separate output gate.
struct FusedQueryGate {
  DravV2PackedMatrix fused_query_gate;  // [2 * n_head * head_dim, hidden]
};
struct SeparateQueryGate {
  DravV2PackedMatrix query;                          // [n_head * head_dim, hidden]
  std::optional<DravV2PackedMatrix> attention_gate;  // [n_head * head_dim, hidden]
};

// The general full-attention decoder layer the block takes, borrowed from the mapped
// model. A mapped Qwen layer is the fused form with both head norms, no sub-norms, SiLU.
struct CausalLmDecoderLayer {
  std::variant<FusedQueryGate, SeparateQueryGate> query_projection;
  DravV2PackedMatrix key;               // [n_kv_head * head_dim, hidden]
  DravV2PackedMatrix value;             // [n_kv_head * head_dim, hidden]
  DravV2PackedMatrix attention_output;  // [hidden, n_head * head_dim]
  DravV2PackedMatrix gate;              // [intermediate, hidden]
  DravV2PackedMatrix up;                // [intermediate, hidden]
  DravV2PackedMatrix down;              // [hidden, intermediate]
  std::span<const float> attention_norm;                     // [hidden]
  std::span<const float> ffn_norm;                           // [hidden]
  std::optional<std::span<const float>> query_norm;          // [head_dim]
  std::optional<std::span<const float>> key_norm;            // [head_dim]
  std::optional<std::span<const float>> attention_sub_norm;  // [n_head * head_dim]
  std::optional<std::span<const float>> ffn_sub_norm;        // [intermediate]
  FeedForwardActivation activation = FeedForwardActivation::Silu;

  FeedForwardWeights feed_forward() const {
    return FeedForwardWeights{gate, up, down, ffn_norm, ffn_sub_norm, activation};
  }
};

}  // namespace quarvel
