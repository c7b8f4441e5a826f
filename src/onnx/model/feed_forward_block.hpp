// Three emitters every decoder layer uses, spelled in standard ONNX operators (opset 21)
// around the packed projections:
//
// RMS norm, `rms_norm_with_semantics(P, x, y, w, eps, zero_centered)`:
//   y = x / sqrt(mean(x^2 over the last axis, kept) + eps) * w', with w' = w + 1 when
//   zero_centered (the "zero-centered-offset" semantics: the stored weight is an offset
//   from one) and w' = w otherwise. A weight of head_dim values over [T, heads, head_dim]
//   normalises every head alone. Emits "P.axes" (i64 [1] = -1), "P.epsilon" (f32 scalar),
//   "P.weight" (f32 [n]), and only when zero-centered "P.unit" (f32 scalar 1) with the Add
//   "P.zero_centered_scale" -> "P.effective_weight"; then the nodes "P.square" (Mul x, x),
//   "P.reduce" (ReduceMean with axes as its second input, keepdims 1), "P.stabilize",
//   "P.sqrt", "P.divide" and "P.scale" (-> y).
//
// Query/gate split, `deinterleave_query_gate(P, fused, T, n_head, head_dim, width)`: a
// fused row holds per head head_dim query values then head_dim gate values, so the
// [T, n_head * 2 * head_dim] tensor is viewed as [T, n_head, 2, head_dim] and sliced on axis
// 2 into "P.query" and "P.gate", each [T, width]. T is written into the reshape targets;
// a dynamic graph passes 0, which Reshape reads as "copy the input's dimension".
//
// Feed-forward block, `ffn_block("layer.i", x, y, eps, weights, zero_centered)`:
//   y = x + down(act(gate(n)) * up(n)), n = RMSNorm_"layer.i.ffn_norm"(x), with SiLU
//   (x * sigmoid(x)) or squared ReLU and an optional RMS sub-norm "layer.i.ffn_sub_norm"
//   before the down projection. Node names "{}.gate_projection", "{}.up_projection",
//   "{}.down_projection" over the initializer prefixes "{}.gate", "{}.up", "{}.down". The
//   block returns at once with the first failing projection's error.
//
// The norm and the split return nothing: their failures are the builder's first error.
// The callers guarantee that the counts they pass fit int64 (the graph functions test
// the interface values before they emit anything).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/graph_builder.hpp"

namespace quarvel {

enum class FeedForwardActivation : std::uint8_t {
  Silu,         // x * sigmoid(x); every Qwen 3.5 layer
  SquaredRelu,  // relu(x)^2
};

// The feed-forward part of one decoder layer, borrowed from the mapped layer.
struct FeedForwardWeights {
  DravV2PackedMatrix gate;   // [intermediate, hidden]
  DravV2PackedMatrix up;     // [intermediate, hidden]
  DravV2PackedMatrix down;   // [hidden, intermediate]
  std::span<const float> post_attention_norm;               // [hidden]
  std::optional<std::span<const float>> sub_norm;           // [intermediate]
  FeedForwardActivation activation = FeedForwardActivation::Silu;
};

}  // namespace quarvel
