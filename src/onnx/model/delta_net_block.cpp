/*
 * Emits the nodes, initializers and state interface of one recurrent decoder layer into the graph
 * under construction. The data runs from the normalized input through four projections into a
 * single operator node, then through an output projection and a residual sum to the feed-forward
 * block. Steps are linked by tensor names, so a name written as one step's output must be spelled
 * the same where a later step reads it.
 */
#include "onnx/model/delta_net_block.hpp"

#include <fmt/format.h>

#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/packed_matrix_initializers.hpp"

namespace quarvel {
namespace {

std::vector<TensorDimensionProto> fixed_dims(std::initializer_list<std::int64_t> dims) {
  std::vector<TensorDimensionProto> out;
  for (const std::int64_t d : dims) out.push_back(TensorDimensionProto::dim_value(d));
  return out;
}

}  // namespace

DeltaStateScope::Names DeltaStateScope::names() const {
  // The test is whether a layer was given, not its value, so layered(0) yields conv_state.0 and
  // only the single-layer scope yields the bare names.
  if (!layer_) return {"conv_state", "recurrent_state", "next_conv", "next_recurrent"};
  return {fmt::format("conv_state.{}", *layer_), fmt::format("recurrent_state.{}", *layer_),
          fmt::format("next_conv.{}", *layer_), fmt::format("next_recurrent.{}", *layer_)};
}

Result<std::string, OnnxModelError> CausalGraphBuilder::delta_net_block(std::uint64_t layer_index,
                                                                        std::string_view input,
                                                                        const QwenDeltaNetDecoderLayer& layer,
                                                                        const DeltaNetGraphSpec& spec,
                                                                        std::vector<ValueInfoProto>& graph_inputs,
                                                                        std::vector<ValueInfoProto>& graph_outputs) {
  // The operator's geometry rules, in its order and with its texts, before anything exists.
  const QwenDeltaNetGeometry geometry{spec.conv_kernel_dim, spec.num_key_heads, spec.num_value_heads,
                                      spec.key_head_dim, spec.value_head_dim};
  const auto dims = geometry.dimensions();
  if (!dims) return unexpected(OnnxModelError::invalid_model(dims.error().message()));

  const std::string prefix = fmt::format("layer.{}", layer_index);
  const auto at = [&prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  rms_norm_with_semantics(at("attention_norm"), input, at("attention_input"), layer.attention_norm, spec.epsilon,
                          true);
  // The rows stand in emission order. The matrix member refers into layer, so building the table
  // copies no packed matrix.
  const struct {
    std::string_view projection, short_name, output;
    const DravV2PackedMatrix& matrix;
  } projections[] = {
      {"qkv_projection", "qkv", "raw_qkv", layer.qkv},
      {"z_projection", "z", "z", layer.z},
      {"beta_projection", "beta", "beta_logits", layer.beta},
      {"decay_projection", "decay", "decay_logits", layer.decay},
  };
  for (const auto& p : projections) {
    // All four projections read the same normalized input. For layer 0 the first row gives the
    // node layer.0.qkv_projection, the output layer.0.raw_qkv and the weight prefix
    // layer.0.deltanet.qkv.
    QV_TRY(projection(at(p.projection), at("attention_input"), at(p.output),
                      fmt::format("{}.deltanet.{}", prefix, p.short_name), p.matrix));
  }

  // ONNX dimensions and integer attributes are signed 64-bit, so each count is converted before it
  // is used as one.
  QV_ASSIGN_OR_RETURN(const std::int64_t conv_width, onnx_int64(dims->conv_width, "DeltaNet convolution width"));
  QV_ASSIGN_OR_RETURN(const std::int64_t kernel,
                      onnx_int64(spec.conv_kernel_dim, "DeltaNet convolution kernel width"));
  add_f32(at("deltanet.conv.weight"), {conv_width, kernel}, layer.conv_weight);
  QV_ASSIGN_OR_RETURN(const std::int64_t dv, onnx_int64(spec.value_head_dim, "DeltaNet value head width"));
  add_f32(at("deltanet.norm.weight"), {dv}, layer.norm_weight);
  QV_ASSIGN_OR_RETURN(const std::int64_t nv, onnx_int64(spec.num_value_heads, "DeltaNet value head count"));
  add_f32(at("deltanet.dt_bias"), {nv}, layer.dt_bias);
  add_f32(at("deltanet.a_log"), {nv}, layer.a_log);
  // The empty dimension list makes this a scalar.
  add_f32(at("deltanet.epsilon"), {}, {spec.epsilon});

  const DeltaStateScope::Names states = spec.scope.names();
  QV_ASSIGN_OR_RETURN(const std::int64_t dk, onnx_int64(spec.key_head_dim, "DeltaNet key head width"));
  // Each next state has the name-independent shape of the state it replaces, so a caller can feed
  // the outputs of one step back as the inputs of the following one.
  graph_inputs.push_back(tensor_value_info(states.conv_state, onnx_dtype::kFloat, fixed_dims({conv_width, kernel})));
  graph_inputs.push_back(tensor_value_info(states.recurrent_state, onnx_dtype::kFloat, fixed_dims({nv, dk, dv})));
  graph_outputs.push_back(tensor_value_info(states.next_conv, onnx_dtype::kFloat, fixed_dims({conv_width, kernel})));
  graph_outputs.push_back(tensor_value_info(states.next_recurrent, onnx_dtype::kFloat, fixed_dims({nv, dk, dv})));

  QV_ASSIGN_OR_RETURN(const std::int64_t nk, onnx_int64(spec.num_key_heads, "DeltaNet query/key head count"));
  NodeProto node;
  // ONNX binds node inputs by position, so reordering this list would hand the operator the wrong
  // tensors even though every name still resolves.
  node.input = {at("raw_qkv"),
                at("z"),
                at("beta_logits"),
                at("decay_logits"),
                at("deltanet.conv.weight"),
                at("deltanet.norm.weight"),
                at("deltanet.dt_bias"),
                at("deltanet.a_log"),
                states.conv_state,
                states.recurrent_state,
                at("deltanet.epsilon")};
  // The node writes the next states straight to the names declared as graph outputs, so no further
  // node connects them.
  node.output = {at("normalized_core"), states.next_conv, states.next_recurrent};
  node.name = at("deltanet");
  node.op_type = std::string(kQwenDeltaNetOp);
  node.attribute = {attribute_int("conv_kernel_dim", kernel), attribute_int("num_key_heads", nk),
                    attribute_int("num_value_heads", nv), attribute_int("key_head_dim", dk),
                    attribute_int("value_head_dim", dv)};
  // Without a domain, op_type would be looked up among the standard ONNX operators.
  node.domain = std::string(kQuarvelOpsDomain);
  add_node(std::move(node));

  QV_TRY(projection(at("output_projection"), at("normalized_core"), at("attention_output"),
                    at("deltanet.output"), layer.output));
  // The sum takes the block's original input, not the normalized attention_input.
  standard(at("attention_residual"), "Add", {std::string(input), at("attention_output")}, at("post_attention"));
  // The index is that of the following layer, so layer 0 ends in layer.1.input, and a last layer
  // too returns a name one past its own.
  const std::string next = fmt::format("layer.{}.input", layer_index + 1);
  QV_TRY(ffn_block(prefix, at("post_attention"), next, spec.epsilon, layer.feed_forward(), true));
  return next;
}

}  // namespace quarvel
