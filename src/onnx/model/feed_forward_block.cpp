/*
 * Appends ONNX nodes and initializers to a causal graph for RMS normalisation, for splitting a
 * fused query/gate projection and for a gated feed-forward layer. Nothing is computed here: nodes
 * are linked by name, so a later node finds an earlier result by spelling the same string. The
 * feed-forward emitter runs the norm emitter once or twice around three packed projections; the
 * attention block calls all three emitters. Every internal name hangs off the caller's prefix, so
 * a prefix can serve only one emission of a kind per graph.
 */
#include "onnx/model/feed_forward_block.hpp"

#include <string>

#include <fmt/format.h>

namespace quarvel {

void CausalGraphBuilder::rms_norm_with_semantics(std::string_view prefix, std::string_view input,
                                                 std::string_view output, std::span<const float> weight,
                                                 float epsilon, bool zero_centered) {
  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  // Axis -1 rather than a fixed index lets the same nodes normalise [T, hidden] and [T, heads,
  // head_dim].
  add_i64(at("axes"), {1}, {-1});
  add_f32(at("epsilon"), {}, {epsilon});
  add_f32(at("weight"), {static_cast<std::int64_t>(weight.size())}, weight);
  std::string scale = at("weight");
  // The offset is added inside the graph, so the initializer keeps the stored values: a stored 0
  // scales by 1, a stored 0.25 by 1.25.
  if (zero_centered) {
    add_f32(at("unit"), {}, {1.0f});
    scale = at("effective_weight");
    standard(at("zero_centered_scale"), "Add", {at("weight"), at("unit")}, scale);
  }
  standard(at("square"), "Mul", {std::string(input), std::string(input)}, at("squared"));
  // The kept axis of size 1 lets the root broadcast in the Div below; a mean of shape [T] would
  // line up with the channels instead of the rows.
  standard(at("reduce"), "ReduceMean", {at("squared"), at("axes")}, at("mean"), {attribute_int("keepdims", 1)});
  // Epsilon goes in before the root, so with a positive epsilon an all-zero row gives 0 and not
  // 0/0.
  standard(at("stabilize"), "Add", {at("mean"), at("epsilon")}, at("stabilized"));
  standard(at("sqrt"), "Sqrt", {at("stabilized")}, at("root"));
  standard(at("divide"), "Div", {std::string(input), at("root")}, at("normalized"));
  standard(at("scale"), "Mul", {at("normalized"), std::move(scale)}, std::string(output));
}

std::pair<std::string, std::string> CausalGraphBuilder::deinterleave_query_gate(std::string_view prefix,
                                                                                std::string_view fused,
                                                                                std::uint64_t tokens,
                                                                                std::uint64_t n_head,
                                                                                std::uint64_t head_dim,
                                                                                std::uint64_t query_width) {
  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  // With 8 heads of 64 channels a fused row of 1024 values becomes [8, 2, 64]; index 0 of the
  // middle axis is the query, index 1 the gate.
  add_i64(at("fused_shape"), {4}, {i64(tokens), i64(n_head), 2, i64(head_dim)});
  add_i64(at("flat_shape"), {2}, {i64(tokens), i64(query_width)});
  add_i64(at("first_start"), {1}, {0});
  add_i64(at("first_end"), {1}, {1});
  add_i64(at("second_start"), {1}, {1});
  add_i64(at("second_end"), {1}, {2});
  add_i64(at("axes"), {1}, {2});
  add_i64(at("steps"), {1}, {1});
  standard(at("reshape"), "Reshape", {std::string(fused), at("fused_shape")}, at("heads"));
  standard(at("slice_query"), "Slice", {at("heads"), at("first_start"), at("first_end"), at("axes"), at("steps")},
           at("query_heads"));
  standard(at("slice_gate"), "Slice", {at("heads"), at("second_start"), at("second_end"), at("axes"), at("steps")},
           at("gate_heads"));
  // Slice keeps the cut axis with size 1, so this Reshape drops it and joins the heads again. It
  // fits only when query_width equals n_head * head_dim.
  standard(at("flatten_query"), "Reshape", {at("query_heads"), at("flat_shape")}, at("query"));
  standard(at("flatten_gate"), "Reshape", {at("gate_heads"), at("flat_shape")}, at("gate"));
  return {at("query"), at("gate")};
}

Result<void, OnnxModelError> CausalGraphBuilder::ffn_block(std::string_view layer_prefix, std::string_view input,
                                                           std::string_view output, float epsilon,
                                                           const FeedForwardWeights& weights, bool zero_centered) {
  const auto at = [layer_prefix](std::string_view role) { return fmt::format("{}.{}", layer_prefix, role); };
  rms_norm_with_semantics(at("ffn_norm"), input, at("ffn_input"), weights.post_attention_norm, epsilon,
                          zero_centered);
  // A failing projection returns from here without taking back the nodes already added, so the
  // graph is then incomplete.
  QV_TRY(projection(at("gate_projection"), at("ffn_input"), at("gate"), at("gate"), weights.gate));
  QV_TRY(projection(at("up_projection"), at("ffn_input"), at("up"), at("up"), weights.up));
  if (weights.activation == FeedForwardActivation::Silu) {
    standard(at("sigmoid"), "Sigmoid", {at("gate")}, at("gate_sigmoid"));
    standard(at("silu"), "Mul", {at("gate"), at("gate_sigmoid")}, at("activated_gate"));
  } else {
    standard(at("relu"), "Relu", {at("gate")}, at("gate_relu"));
    // Squaring is the node multiplied by itself: a gate of 3 becomes 9, a gate of -3 becomes 0.
    // Both branches write "activated_gate", so the nodes after them need not know which one ran.
    standard(at("relu_square"), "Mul", {at("gate_relu"), at("gate_relu")}, at("activated_gate"));
  }
  standard(at("gated_multiply"), "Mul", {at("activated_gate"), at("up")}, at("gated"));
  std::string down_input = at("gated");
  if (weights.sub_norm) {
    down_input = at("ffn_sub_norm.output");
    rms_norm_with_semantics(at("ffn_sub_norm"), at("gated"), down_input, *weights.sub_norm, epsilon, zero_centered);
  }
  QV_TRY(projection(at("down_projection"), down_input, at("ffn_output"), at("down"), weights.down));
  // The residual adds the block's raw input, not the normalised "ffn_input".
  standard(at("ffn_residual"), "Add", {std::string(input), at("ffn_output")}, std::string(output));
  return {};
}

}  // namespace quarvel
