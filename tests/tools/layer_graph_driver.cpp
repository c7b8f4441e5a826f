// Writes one-block ONNX models with the graph builder's decoder-layer emitters, so pytest
// can run them in ONNX Runtime against numpy and transformers
// (tests/python/test_onnx_layer_blocks.py):
//   layer_graph_driver DIR
// params.txt names the `op` and the geometry; matrices and vectors arrive as
// staged_weights.hpp reads them. The driver writes DIR/model.onnx and DIR/weights.bin.
//   setup       the standard-operator subgraphs in one graph: both RMS norms over x, the
//               head-wise norm over heads, the query/gate split of fused, the sequence
//               geometry, the causal mask, the rotary tables and the rotary step over
//               heads, and the dynamic cache with its grouped-query expansion over key and
//               value (layer 0).
//   projection  y = projection(x, w); e = embedding(tokens, w).
//   ffn         the feed-forward block "layer.0" from "layer.0.post_attention" to "y".
//   deltanet    the DeltaNet block of layer 0 with its states.
//   attention   the geometry, mask, rotary tables and the full-attention block of `layer`.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cpp/onnx/block_model.hpp"
#include "driver_main.hpp"
#include "staged_weights.hpp"
#include "onnx/model/delta_net_block.hpp"
#include "onnx/model/full_attention_block.hpp"

namespace quarvel {
namespace {

using testing::DriverDir;
using testing::inferred_output;

// Each run_ function below reads its geometry and weights from the exchange directory, emits nodes
// into a graph builder it owns, declares the graph's inputs and outputs, and hands everything to
// written. run chooses one of them by op, and main wraps run in driver_main. Failures travel as
// plain text, an empty string meaning success, so every early return carries a message up to the
// exit status. Tensor names are the only link between declared inputs, emitted nodes and declared
// outputs, so a renamed string must change in all the places that use it.
constexpr std::int32_t F = onnx_dtype::kFloat, I = onnx_dtype::kInt64;

// A dimension left open until run time. Inputs that share a name share a length in ONNX, so
// reusing query_tokens ties them all to one sequence length.
TensorDimensionProto sym(const char* name) { return TensorDimensionProto::dim_param(name); }
// ONNX stores dimension values as signed 64-bit integers, hence the cast from the unsigned
// geometry.
TensorDimensionProto fixed(std::uint64_t v) { return TensorDimensionProto::dim_value(static_cast<std::int64_t>(v)); }

using Weights = testing::StagedWeights;

// Last step of each op. The builder and both lists are taken by value and moved on, so callers
// must finish emitting nodes and adding inputs or outputs before they call it.
std::string written(const std::string& dir, CausalGraphBuilder b, std::vector<ValueInfoProto> inputs,
                    std::vector<ValueInfoProto> outputs) {
  auto done = testing::write_block_model(dir, std::move(b), std::move(inputs), std::move(outputs));
  return done ? std::string() : done.error();
}

// The sequence inputs every attention graph declares: tokens [query_tokens] and the scalar
// past_tokens (a present, empty shape).
std::vector<ValueInfoProto> sequence_inputs() {
  return {tensor_value_info("tokens", I, {sym("query_tokens")}), tensor_value_info("past_tokens", I, {})};
}

std::string run_setup(const DriverDir& io, const std::string& dir, CausalGraphBuilder b, Weights& w) {
  const std::uint64_t hidden = io.u64("hidden"), n_head = io.u64("n_head"), n_kv = io.u64("n_kv_head");
  const std::uint64_t head_dim = io.u64("head_dim"), rotary_dim = io.u64("rotary_dim");
  const float eps = io.f32("eps");
  std::vector<ValueInfoProto> inputs = sequence_inputs();
  inputs.push_back(tensor_value_info("x", F, {sym("query_tokens"), fixed(hidden)}));
  inputs.push_back(tensor_value_info("heads", F, {sym("query_tokens"), fixed(n_head), fixed(head_dim)}));
  // Query and gate lie fused in one row, so the width is doubled: with 4 heads of 8 the input is
  // 64 wide, and each half is 32.
  inputs.push_back(tensor_value_info("fused", F, {sym("query_tokens"), fixed(2 * n_head * head_dim)}));
  inputs.push_back(tensor_value_info("key", F, {sym("query_tokens"), fixed(n_kv), fixed(head_dim)}));
  inputs.push_back(tensor_value_info("value", F, {sym("query_tokens"), fixed(n_kv), fixed(head_dim)}));

  const auto norm = w.vector("norm_weight");
  const auto head_norm = w.vector("head_weight");
  // Both norms read the same x, weights and epsilon and differ only in the last flag, so a
  // difference between their outputs comes from that flag alone.
  b.rms_norm_with_semantics("norm_direct", "x", "norm_direct.output", norm, eps, false);
  b.rms_norm_with_semantics("norm_zero", "x", "norm_zero.output", norm, eps, true);
  b.rms_norm_with_semantics("head_norm", "heads", "head_norm.output", head_norm, eps, true);
  const auto [query, gate] = b.deinterleave_query_gate("split", "fused", 0, n_head, head_dim, n_head * head_dim);
  const DynamicSequenceGeometry geometry = b.add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
  const std::string mask = b.add_dynamic_causal_mask("attention.attention_mask", geometry);
  auto rope = b.add_dynamic_rotary_tables("rope", geometry, head_dim, rotary_dim, io.f32("theta"));
  if (!rope) return rope.error().message();
  b.rotary("query_rope", "heads", "query_rope.output", *rope);
  // The last field is how many query heads share one key/value head: 8 heads over 2 give 4. The
  // division is integral, so n_kv must be non-zero and should divide n_head; 8 over 3 would
  // silently give 2.
  const AttentionCacheGeometry cache{0, 0, n_head, n_kv, head_dim, n_head / n_kv};
  GqaCacheExpansion kv = b.cache_and_expand_gqa_dynamic(0, "key", "value", cache, geometry, inputs);

  std::vector<ValueInfoProto> outputs = {
      inferred_output("norm_direct.output", 2), inferred_output("norm_zero.output", 2),
      inferred_output("head_norm.output", 3),   inferred_output(query, 2),
      inferred_output(gate, 2),                 inferred_output(mask, 3),
      inferred_output(rope->cos, 3),            inferred_output(rope->sin, 3),
      inferred_output("query_rope.output", 3),  inferred_output(kv.expanded_key, 3),
      inferred_output(kv.expanded_value, 3),    inferred_output(geometry.positions, 1, I),
      inferred_output(geometry.key_positions, 1, I), inferred_output(geometry.past_count_vector, 1, I)};
  outputs.push_back(std::move(kv.present_key));
  outputs.push_back(std::move(kv.present_value));
  return written(dir, std::move(b), std::move(inputs), std::move(outputs));
}

// One packed matrix serves both directions: the projection takes x of width cols to y of width
// rows, while the embedding uses tokens to select rows, giving e of width cols.
std::string run_projection(const DriverDir& io, const std::string& dir, CausalGraphBuilder b, Weights& w) {
  const std::uint64_t rows = io.u64("rows"), cols = io.u64("cols");
  const DravV2PackedMatrix m = w.matrix("w", rows, cols);
  if (auto r = b.projection("head", "x", "y", "head", m); !r) return r.error().message();
  if (auto r = b.embedding("tok_embeddings", "tokens", "e", m); !r) return r.error().message();
  return written(dir, std::move(b),
                 {tensor_value_info("x", F, {sym("query_tokens"), fixed(cols)}),
                  tensor_value_info("tokens", I, {sym("query_tokens")})},
                 {inferred_output("y", 2), inferred_output("e", 2)});
}

// Matrices are stated as output width by input width, so gate and up widen hidden to inter and
// down brings it back. The sub-norm is read only when its key is present. Any activation text
// other than relu2 selects Silu, so a misspelled name is not reported.
FeedForwardWeights feed_forward(const DriverDir& io, Weights& w, std::uint64_t hidden, std::uint64_t inter) {
  return FeedForwardWeights{w.matrix("gate", inter, hidden), w.matrix("up", inter, hidden),
                            w.matrix("down", hidden, inter), w.vector("ffn_norm"),
                            io.has("sub_norm") ? std::optional(w.vector("sub_norm")) : std::nullopt,
                            io.text("activation") == "relu2" ? FeedForwardActivation::SquaredRelu
                                                             : FeedForwardActivation::Silu};
}

std::string run_ffn(const DriverDir& io, const std::string& dir, CausalGraphBuilder b, Weights& w) {
  const std::uint64_t hidden = io.u64("hidden"), inter = io.u64("inter");
  const FeedForwardWeights weights = feed_forward(io, w, hidden, inter);
  if (auto r = b.ffn_block("layer.0", "layer.0.post_attention", "y", io.f32("eps"), weights, io.u64("zero_centered"));
      !r) {
    return r.error().message();
  }
  // The declared input must carry the same name that ffn_block was given above, or the block would
  // read a tensor the graph does not define.
  return written(dir, std::move(b),
                 {tensor_value_info("layer.0.post_attention", F, {sym("query_tokens"), fixed(hidden)})},
                 {inferred_output("y", 2)});
}

std::string run_deltanet(const DriverDir& io, const std::string& dir, CausalGraphBuilder b, Weights& w) {
  const std::uint64_t hidden = io.u64("hidden"), inter = io.u64("inter");
  DeltaNetGraphSpec spec;
  spec.scope = DeltaStateScope::layered(0);
  spec.conv_kernel_dim = io.u64("kernel");
  spec.num_key_heads = io.u64("nk");
  spec.num_value_heads = io.u64("nv");
  spec.key_head_dim = io.u64("dk");
  spec.value_head_dim = io.u64("dv");
  spec.epsilon = io.f32("eps");
  // The weights are read with the head counts and sizes already stored in spec, so the matrices
  // and the emitted graph cannot disagree about geometry.
  const QwenDeltaNetDecoderLayer layer = w.delta_net_layer("", hidden, inter, spec.num_key_heads,
                                                          spec.num_value_heads, spec.key_head_dim,
                                                          spec.value_head_dim);
  std::vector<ValueInfoProto> inputs = {tensor_value_info("layer.0.input", F, {sym("query_tokens"), fixed(hidden)})};
  // This output is declared before the block exists, so it relies on block 0 naming its result as
  // the input of layer 1. The name returned in next is only checked for failure, not used.
  std::vector<ValueInfoProto> outputs = {inferred_output("layer.1.input", 2)};
  auto next = b.delta_net_block(0, "layer.0.input", layer, spec, inputs, outputs);
  if (!next) return next.error().message();
  return written(dir, std::move(b), std::move(inputs), std::move(outputs));
}

std::string run_attention(const DriverDir& io, const std::string& dir, CausalGraphBuilder b, Weights& w) {
  const std::uint64_t hidden = io.u64("hidden"), inter = io.u64("inter"), n_head = io.u64("n_head");
  const std::uint64_t n_kv = io.u64("n_kv_head"), head_dim = io.u64("head_dim"), index = io.u64("layer");
  const float eps = io.f32("eps");
  // With 4 query heads, 2 key/value heads and a head size of 8, q_width is 32 and kv_width is 16.
  const std::uint64_t q_width = n_head * head_dim, kv_width = n_kv * head_dim;
  CausalLmDecoderLayer layer;
  // Query and gate share one matrix, so it has twice q_width rows: 64 when q_width is 32.
  layer.query_projection = FusedQueryGate{w.matrix("q", 2 * q_width, hidden)};
  layer.key = w.matrix("k", kv_width, hidden);
  layer.value = w.matrix("v", kv_width, hidden);
  layer.attention_output = w.matrix("o", hidden, q_width);
  layer.gate = w.matrix("gate", inter, hidden);
  layer.up = w.matrix("up", inter, hidden);
  layer.down = w.matrix("down", hidden, inter);
  layer.attention_norm = w.vector("attention_norm");
  layer.ffn_norm = w.vector("ffn_norm");
  layer.query_norm = w.vector("q_norm");
  layer.key_norm = w.vector("k_norm");

  // The geometry comes first because the mask and the rotary tables are both built from it, and
  // the block later needs all three.
  const DynamicSequenceGeometry geometry = b.add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
  const std::string mask = b.add_dynamic_causal_mask("attention.attention_mask", geometry);
  auto rope = b.add_dynamic_rotary_tables("rope", geometry, head_dim, io.u64("rotary_dim"), io.f32("theta"));
  if (!rope) return rope.error().message();
  FullAttentionGraphSpec spec;
  spec.mask = mask;
  spec.n_head = n_head;
  spec.n_kv_head = n_kv;
  spec.head_dim = head_dim;
  spec.scale_dim = head_dim;
  spec.query_width = q_width;
  spec.cache = {0, 0, n_head, n_kv, head_dim, n_head / n_kv};
  // spec keeps the addresses of the local rope and geometry, so both must stay alive and in place
  // until full_attention_block has returned.
  spec.rotary = &*rope;
  spec.geometry = &geometry;
  spec.epsilon = eps;
  spec.zero_centered = true;
  // The layer index comes from the parameters and becomes part of the tensor name: layer 3 reads
  // layer.3.input.
  const std::string input = "layer." + std::to_string(index) + ".input";
  std::vector<ValueInfoProto> inputs = sequence_inputs();
  inputs.push_back(tensor_value_info(input, F, {sym("query_tokens"), fixed(hidden)}));
  std::vector<ValueInfoProto> outputs;
  auto next = b.full_attention_block(index, input, layer, spec, inputs, outputs);
  if (!next) return next.error().message();
  // The block's result name is known only after the call. Inserting it at the front makes it the
  // first graph output, ahead of whatever outputs already holds.
  outputs.insert(outputs.begin(), inferred_output(*next, 2));
  return written(dir, std::move(b), std::move(inputs), std::move(outputs));
}

// The builder is moved into exactly one op, since every matching branch returns. An unknown op
// becomes a failure message and so exit status 1.
std::string run(const DriverDir& io, const std::string& dir) {
  auto b = testing::block_builder(dir);
  if (!b) return b.error();
  Weights w(io);
  const std::string op = io.text("op");
  if (op == "setup") return run_setup(io, dir, std::move(*b), w);
  if (op == "projection") return run_projection(io, dir, std::move(*b), w);
  if (op == "ffn") return run_ffn(io, dir, std::move(*b), w);
  if (op == "deltanet") return run_deltanet(io, dir, std::move(*b), w);
  if (op == "attention") return run_attention(io, dir, std::move(*b), w);
  return "unknown op " + op;
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  // dir stays empty when the argument count is wrong, but driver_main then prints the usage and
  // returns 2 without calling the lambda. The lambda needs the raw path beside DriverDir because
  // the model is written by path.
  const std::string dir = argc == 2 ? argv[1] : "";
  return quarvel::testing::driver_main(argc, argv, [&dir](const quarvel::testing::DriverDir& io) {
    return quarvel::run(io, dir);
  });
}
