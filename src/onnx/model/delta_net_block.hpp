// One Gated DeltaNet decoder layer of the language graph: the input RMS norm, four packed
// projections, one QuarvelQwenDeltaNet node (quarvel.ops) that runs the whole recurrent
// step, the layer's convolution and recurrent states as graph inputs and outputs, the
// output projection, the residual and the feed-forward block. Names live under
// "layer.{i}" (the initializers of the mixer under "layer.{i}.deltanet"), the states under
// the names of the layer's `DeltaStateScope`, so two layers never share a name.
//
// `delta_net_block(i, x, layer, spec, inputs, outputs)`, in order:
//  1. the geometry of `spec` is tested before anything is emitted (the operator's own
//     tests and texts, as "invalid Quarvel ONNX model: ...");
//  2. RMS norm "{}.attention_norm" (always zero-centered) -> "{}.attention_input";
//  3. projections "{}.qkv_projection" -> "{}.raw_qkv", "{}.z_projection" -> "{}.z",
//     "{}.beta_projection" -> "{}.beta_logits", "{}.decay_projection" -> "{}.decay_logits";
//  4. f32 initializers "{}.deltanet.conv.weight" [conv_width, kernel],
//     "{}.deltanet.norm.weight" [value_head_dim], "{}.deltanet.dt_bias" and
//     "{}.deltanet.a_log" [num_value_heads], "{}.deltanet.epsilon" (scalar);
//  5. graph inputs conv state [conv_width, kernel], recurrent state [nv, dk, dv], graph
//     outputs next conv and next recurrent with the same shapes (f32, fixed dims; the
//     convolution records before the recurrent ones);
//  6. node "{}.deltanet" with the eleven inputs in the operator's order, the outputs
//     "{}.normalized_core", next conv, next recurrent, and the five geometry attributes;
//  7. projection "{}.output_projection" -> "{}.attention_output";
//  8. Add "{}.attention_residual" -> "{}.post_attention";
//  9. the feed-forward block to "layer.{i+1}.input" (SiLU, no sub-norm, zero-centered),
//     which is returned.
// A failing projection ends the block with its error; dimensions that do not fit int64
// end it with IntegerRange naming the quantity. Nothing emitted or appended before is
// removed; the caller abandons the graph.
//
// The preserved vectors of the layer must already have the lengths of the geometry (the
// mapping's layer validation ensures it); they are written with the geometry's dims.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/feed_forward_block.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/onnx_op/operator_names.hpp"

namespace quarvel {

// Where a DeltaNet layer's states live in the graph interface. The language graph uses a
// layered scope per layer; the single-layer scope names a graph with one DeltaNet layer.
class DeltaStateScope {
 public:
  static DeltaStateScope single_layer() { return DeltaStateScope(std::nullopt); }
  static DeltaStateScope layered(std::uint64_t layer) { return DeltaStateScope(layer); }

  struct Names {
    std::string conv_state;       // input
    std::string recurrent_state;  // input
    std::string next_conv;        // output
    std::string next_recurrent;   // output
  };
  // "conv_state.{i}", "recurrent_state.{i}", "next_conv.{i}", "next_recurrent.{i}", or the
  // four without a suffix for the single-layer scope.
  Names names() const;

  std::optional<std::uint64_t> layer() const { return layer_; }

 private:
  explicit DeltaStateScope(std::optional<std::uint64_t> layer) : layer_(layer) {}
  std::optional<std::uint64_t> layer_;
};

// What the language graph hands the block for one DeltaNet layer.
struct DeltaNetGraphSpec {
  DeltaStateScope scope = DeltaStateScope::single_layer();
  // The model's QwenDeltaNetGeometry (4, 16, 48, 128, 128 for Qwen3.6-27B).
  std::uint64_t conv_kernel_dim = 0;
  std::uint64_t num_key_heads = 0;
  std::uint64_t num_value_heads = 0;
  std::uint64_t key_head_dim = 0;
  std::uint64_t value_head_dim = 0;
  // The graph's RMS epsilon: the input norm's and the operator's.
  float epsilon = 0.0f;
};

// The DeltaNet form of a mapped decoder layer, borrowed from the package source.
struct QwenDeltaNetDecoderLayer {
  std::span<const float> attention_norm;  // [hidden]
  DravV2PackedMatrix qkv;                 // [conv_width, hidden]
  DravV2PackedMatrix z;                   // [value_width, hidden]
  DravV2PackedMatrix beta;                // [num_value_heads, hidden]
  DravV2PackedMatrix decay;               // [num_value_heads, hidden]
  std::span<const float> conv_weight;     // conv_width * conv_kernel_dim, oldest tap first
  std::span<const float> norm_weight;     // [value_head_dim], applied directly
  std::span<const float> dt_bias;         // [num_value_heads]
  std::span<const float> a_log;           // [num_value_heads]
  DravV2PackedMatrix output;              // [hidden, value_width]
  std::span<const float> ffn_norm;        // [hidden]
  DravV2PackedMatrix gate;                // [intermediate, hidden]
  DravV2PackedMatrix up;                  // [intermediate, hidden]
  DravV2PackedMatrix down;                // [hidden, intermediate]

  // SiLU, no sub-norm: every Qwen 3.5 DeltaNet layer.
  FeedForwardWeights feed_forward() const {
    return FeedForwardWeights{gate, up, down, ffn_norm, std::nullopt, FeedForwardActivation::Silu};
  }
};

}  // namespace quarvel
