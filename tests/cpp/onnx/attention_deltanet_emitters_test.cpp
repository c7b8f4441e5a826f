// The Gated DeltaNet block, the sequence geometry, causal mask, rotary tables, rotary step,
// key/value cache and the full-attention block against their emission tables; what they
// compute is run in ONNX Runtime by tests/python/test_onnx_layer_blocks.py.
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_model.hpp"
#include "graph_tables.hpp"
#include "onnx/model/delta_net_block.hpp"
#include "onnx/model/full_attention_block.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::Dims;
using testing::dims_of;
using testing::error_text;
using testing::WantInit;
using testing::WantNode;

// 2^63 fits an unsigned 64-bit count but is one more than the largest int64. It therefore reaches
// the conversion to an ONNX dimension and fails there, and doubling it overflows the unsigned type
// as well.
constexpr std::uint64_t kBeyondInt64 = std::uint64_t{1} << 63;
constexpr std::int32_t F = onnx_dtype::kFloat, I = onnx_dtype::kInt64;

// Arrays the emitters borrow and write unchanged.
struct Weights {
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(12, 5);
  std::vector<std::uint16_t> scales = {0x3c00};
  std::vector<std::uint8_t> map;
  std::vector<std::uint32_t> ranks;
  std::vector<float> hidden = {0.25f, -0.5f, 1.0f, 2.0f};

  // Only the rows and columns vary. Payload, scales, map and ranks are the same for each matrix,
  // so the tests tell matrices apart by their names and shapes, not by their bytes.
  DravV2PackedMatrix matrix(std::uint64_t rows = 4, std::uint64_t columns = 4) const {
    return DravV2PackedMatrix{payload, scales, map, ranks, rows, columns, DravV2Codec::D2, 128, 1};
  }
  // The values climb in steps of 0.125, which a float holds exactly: `values(3, 0.5f)` is 0.5,
  // 0.625, 0.75. With a different base for each array, swapped or reordered initializers show up
  // in the tables.
  std::vector<float> values(std::size_t n, float base) const {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.125f * static_cast<float>(i);
    return v;
  }
};

// The node lines of a list: "Op name (inputs) -> outputs".
std::vector<std::string> node_lines(const std::vector<NodeProto>& nodes, std::size_t first = 0,
                                    std::size_t count = std::string::npos) {
  // `count` limits the lines returned, not the last index, and its default means no limit. A
  // `first` past the end gives an empty list.
  std::vector<std::string> out;
  for (std::size_t k = first; k < nodes.size() && out.size() < count; ++k) {
    const NodeProto& n = nodes[k];
    std::string line = n.op_type + " " + n.name + " (";
    for (std::size_t i = 0; i < n.input.size(); ++i) line += (i ? ", " : "") + n.input[i];
    line += ") ->";
    for (const auto& o : n.output) line += " " + o;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<NodeProto>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// ---- the Gated DeltaNet block ----

class DeltaNetBlock : public testing::GraphTables {
 protected:
  // Geometry kernel 2, one key head of width 2, two value heads of width 3: key width 2,
  // value width 6, convolution width 10.
  DeltaNetGraphSpec spec() const {
    DeltaNetGraphSpec s;
    // The scope names the state values and is set apart from the layer index passed to the block.
    // A test that emits a second layer has to change both, or the two layers would claim the same
    // state names.
    s.scope = DeltaStateScope::layered(0);
    s.conv_kernel_dim = 2;
    s.num_key_heads = 1;
    s.num_value_heads = 2;
    s.key_head_dim = 2;
    s.value_head_dim = 3;
    s.epsilon = 1e-6f;
    return s;
  }
  // The arrays are members because the layer borrows them. Another call assigns them afresh, so
  // use one layer before asking for the next.
  QwenDeltaNetDecoderLayer layer() {
    // The lengths follow the geometry: 10 convolution channels times kernel 2 is 20, the norm
    // covers one value head of width 3, and the two biases have one entry for each of the 2 value
    // heads.
    conv = w.values(20, -1.0f);
    norm = w.values(3, 0.5f);
    dt = w.values(2, 0.1f);
    alog = w.values(2, -0.3f);
    ffn = w.values(4, 0.0f);
    // The first four matrices have 10, 6, 2 and 2 rows: query, key and value together (2 + 2 + 6),
    // the value width, and twice one row for each value head.
    return QwenDeltaNetDecoderLayer{w.hidden,   w.matrix(10), w.matrix(6), w.matrix(2), w.matrix(2), conv,
                                    norm,       dt,           alog,        w.matrix(), ffn,         w.matrix(8),
                                    w.matrix(8), w.matrix(4, 8)};
  }
  Weights w;
  std::vector<float> conv, norm, dt, alog, ffn;
};

TEST_F(DeltaNetBlock, EmitsTheLayerInOrder) {
  auto b = builder();
  std::vector<ValueInfoProto> inputs, outputs;
  auto next = b.delta_net_block(0, "layer.0.input", layer(), spec(), inputs, outputs);
  ASSERT_TRUE(next) << next.error().message();
  // The block returns the name of its output, which is already the input name of the next layer,
  // so a caller can chain blocks by passing it on.
  EXPECT_EQ(*next, "layer.1.input");
  ASSERT_TRUE(b.storage_result());

  // Norm (7 nodes, zero-centered), four projections, the mixer, the output projection, the
  // residual, then the feed-forward block.
  const auto lines = node_lines(b.nodes(), 7, 8);
  const std::vector<std::string> want = {
      "QuarvelDravV2MpGemm layer.0.qkv_projection (layer.0.attention_input, layer.0.deltanet.qkv.drav_payload, "
      "layer.0.deltanet.qkv.drav_scales, layer.0.deltanet.qkv.drav_allocation_map, "
      "layer.0.deltanet.qkv.drav_rank_prefixes) -> layer.0.raw_qkv",
      "QuarvelDravV2MpGemm layer.0.z_projection (layer.0.attention_input, layer.0.deltanet.z.drav_payload, "
      "layer.0.deltanet.z.drav_scales, layer.0.deltanet.z.drav_allocation_map, "
      "layer.0.deltanet.z.drav_rank_prefixes) -> layer.0.z",
      "QuarvelDravV2MpGemm layer.0.beta_projection (layer.0.attention_input, layer.0.deltanet.beta.drav_payload, "
      "layer.0.deltanet.beta.drav_scales, layer.0.deltanet.beta.drav_allocation_map, "
      "layer.0.deltanet.beta.drav_rank_prefixes) -> layer.0.beta_logits",
      "QuarvelDravV2MpGemm layer.0.decay_projection (layer.0.attention_input, layer.0.deltanet.decay.drav_payload, "
      "layer.0.deltanet.decay.drav_scales, layer.0.deltanet.decay.drav_allocation_map, "
      "layer.0.deltanet.decay.drav_rank_prefixes) -> layer.0.decay_logits",
      "QuarvelQwenDeltaNet layer.0.deltanet (layer.0.raw_qkv, layer.0.z, layer.0.beta_logits, "
      "layer.0.decay_logits, layer.0.deltanet.conv.weight, layer.0.deltanet.norm.weight, layer.0.deltanet.dt_bias, "
      "layer.0.deltanet.a_log, conv_state.0, recurrent_state.0, layer.0.deltanet.epsilon) -> "
      "layer.0.normalized_core next_conv.0 next_recurrent.0",
      "QuarvelDravV2MpGemm layer.0.output_projection (layer.0.normalized_core, "
      "layer.0.deltanet.output.drav_payload, layer.0.deltanet.output.drav_scales, "
      "layer.0.deltanet.output.drav_allocation_map, layer.0.deltanet.output.drav_rank_prefixes) -> "
      "layer.0.attention_output",
      "Add layer.0.attention_residual (layer.0.input, layer.0.attention_output) -> layer.0.post_attention",
      "Add layer.0.ffn_norm.zero_centered_scale (layer.0.ffn_norm.weight, layer.0.ffn_norm.unit) -> "
      "layer.0.ffn_norm.effective_weight",
  };
  EXPECT_EQ(lines, want);
  // Together with the output of node 6 below, this fixes the bounds of the input norm at nodes 0
  // to 6, on which the indexes 7 and 11 in this test depend.
  EXPECT_EQ(b.nodes()[0].name, "layer.0.attention_norm.zero_centered_scale");
  EXPECT_EQ(b.nodes()[6].output[0], "layer.0.attention_input");
  EXPECT_EQ(b.nodes().back().name, "layer.0.ffn_residual");
  EXPECT_EQ(b.nodes().back().output[0], "layer.1.input");
  // Seven norm nodes and four projections come before the mixer, so it is node 11.
  const NodeProto& mixer = b.nodes()[11];
  EXPECT_EQ(mixer.domain, "quarvel.ops");
  EXPECT_EQ(mixer.attribute,
            (std::vector<AttributeProto>{attribute_int("conv_kernel_dim", 2), attribute_int("num_key_heads", 1),
                                         attribute_int("num_value_heads", 2), attribute_int("key_head_dim", 2),
                                         attribute_int("value_head_dim", 3)}));

  // The mixer's f32 initializers follow the four projections' sixteen.
  expect_initializers(std::vector<TensorProto>(b.initializers().begin() + 20, b.initializers().begin() + 25),
                      {{"{}.deltanet.conv.weight", F, {10, 2}, {}, conv},
                       {"{}.deltanet.norm.weight", F, {3}, {}, norm},
                       {"{}.deltanet.dt_bias", F, {2}, {}, dt},
                       {"{}.deltanet.a_log", F, {2}, {}, alog},
                       {"{}.deltanet.epsilon", F, {}, {}, {1e-6f}}},
                      "layer.0");
  // Indexes 4 and 25 fix both ends: the first projection starts right after the norm, and the
  // output projection right after the mixer's epsilon.
  EXPECT_EQ(b.initializers()[4].name, "layer.0.deltanet.qkv.drav_payload");
  EXPECT_EQ(b.initializers()[25].name, "layer.0.deltanet.output.drav_payload");

  // Convolution records before recurrent ones, fixed shapes.
  EXPECT_EQ(inputs, (std::vector<ValueInfoProto>{tensor_value_info("conv_state.0", F, dims_of({10, 2})),
                                                 tensor_value_info("recurrent_state.0", F, dims_of({2, 2, 3}))}));
  EXPECT_EQ(outputs, (std::vector<ValueInfoProto>{tensor_value_info("next_conv.0", F, dims_of({10, 2})),
                                                  tensor_value_info("next_recurrent.0", F, dims_of({2, 2, 3}))}));
}

TEST_F(DeltaNetBlock, GeometryFaultsComeBeforeAnyEmission) {
  // The cases follow the order of the checks, and each passes the earlier ones. Two key heads of
  // 2^63 overflow the key width. One such head fits, but twice that width plus the value width
  // does not. With 2^62 the convolution width is 2^63 + 1, which fits until kernel 2 doubles it.
  // The last case needs 2 * 2^40 * 2^30 = 2^71 recurrent values.
  struct Case {
    std::uint64_t kernel, nk, nv, dk, dv;
    const char* text;
  } cases[] = {
      {4, 16, 48, 0, 128, "DeltaNet geometry dimensions must be nonzero"},
      {4, 32, 48, 128, 128, "DeltaNet num_value_heads must be divisible by num_key_heads"},
      {4, 2, 2, kBeyondInt64, 1, "DeltaNet key width overflow"},
      {4, 1, 2, 1, kBeyondInt64, "DeltaNet value width overflow"},
      {1, 1, 1, kBeyondInt64, 1, "DeltaNet convolution width overflow"},
      {2, 1, 1, kBeyondInt64 / 2, 1, "DeltaNet convolution state overflow"},
      {1, 1, 2, std::uint64_t{1} << 40, std::uint64_t{1} << 30, "DeltaNet recurrent state overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = builder();
    // Starting from the valid spec keeps the scope and epsilon sound, so only the five dimensions
    // can cause the error.
    DeltaNetGraphSpec s = spec();
    s.conv_kernel_dim = c.kernel;
    s.num_key_heads = c.nk;
    s.num_value_heads = c.nv;
    s.key_head_dim = c.dk;
    s.value_head_dim = c.dv;
    std::vector<ValueInfoProto> inputs, outputs;
    EXPECT_EQ(error_text(b.delta_net_block(0, "layer.0.input", layer(), s, inputs, outputs)),
              std::string("invalid Quarvel ONNX model: ") + c.text);
    // The layer itself is valid, so an emission that started before the geometry check would leave
    // norm or projection nodes here.
    EXPECT_TRUE(b.nodes().empty());
    EXPECT_TRUE(b.initializers().empty());
    EXPECT_TRUE(inputs.empty() && outputs.empty());
    // The next pass makes a builder in the same directory and should not find the weight file of
    // this one.
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

TEST_F(DeltaNetBlock, AConvolutionWidthBeyondInt64IsNamed) {
  // Key width 2^62 + 1 gives a convolution width just past int64 while every state length
  // still fits 64 bits.
  auto b = builder();
  DeltaNetGraphSpec s = spec();
  s.conv_kernel_dim = 1;
  s.num_key_heads = 1;
  s.num_value_heads = 1;
  // The convolution width is 2 * (2^62 + 1) + 1 = 2^63 + 3: too large for int64, yet within the
  // unsigned type. The overflow checks pass, and with kernel 1 the state is no longer than the
  // width.
  s.key_head_dim = (std::uint64_t{1} << 62) + 1;
  s.value_head_dim = 1;
  std::vector<ValueInfoProto> inputs, outputs;
  EXPECT_EQ(error_text(b.delta_net_block(0, "x", layer(), s, inputs, outputs)),
            "ONNX DeltaNet convolution width exceeds int64/usize");
  // Unlike the geometry faults, this one appears only when the width becomes a tensor dimension.
  // The norm and the four projections are already in the graph by then, and they stay there after
  // the error.
  EXPECT_EQ(names_of(b.nodes()).back(), "layer.0.decay_projection");
  EXPECT_TRUE(inputs.empty());
}

TEST_F(DeltaNetBlock, AFailingProjectionEndsTheBlock) {
  auto b = builder();
  QwenDeltaNetDecoderLayer l = layer();
  // The third projection is the broken one. The norm, qkv and z are emitted first, and the beta
  // projection fails before adding its node, so z is the last name. The state records come later
  // and are still absent.
  l.beta.columns = kBeyondInt64;
  std::vector<ValueInfoProto> inputs, outputs;
  EXPECT_EQ(error_text(b.delta_net_block(5, "layer.5.input", l, spec(), inputs, outputs)),
            "ONNX DRAV V2 matrix columns exceeds int64/usize");
  EXPECT_EQ(names_of(b.nodes()).back(), "layer.5.z_projection");
  EXPECT_TRUE(inputs.empty() && outputs.empty());
}

TEST_F(DeltaNetBlock, LayersAndScopesNameTheirOwnValues) {
  auto b = builder();
  std::vector<ValueInfoProto> inputs, outputs;
  DeltaNetGraphSpec s0 = spec(), s1 = spec();
  s1.scope = DeltaStateScope::layered(1);
  ASSERT_TRUE(b.delta_net_block(0, "layer.0.input", layer(), s0, inputs, outputs));
  // The counts after one layer are the yardstick for two: the second layer must add exactly as
  // many nodes and initializers, which shows that it neither reuses nor skips any.
  const std::size_t first_nodes = b.nodes().size(), first_inits = b.initializers().size();
  ASSERT_TRUE(b.delta_net_block(1, "layer.1.input", layer(), s1, inputs, outputs));
  // One set holds node outputs, node names and initializer names. The prefixes keep the three
  // groups apart, so a name counts as a duplicate only within its own group.
  std::set<std::string> names;
  for (const auto& n : b.nodes()) {
    for (const auto& o : n.output) EXPECT_TRUE(names.insert(o).second) << o;
    EXPECT_TRUE(names.insert("node " + n.name).second) << n.name;
  }
  for (const auto& t : b.initializers()) EXPECT_TRUE(names.insert("init " + t.name).second) << t.name;
  EXPECT_EQ(b.nodes().size(), 2 * first_nodes);
  EXPECT_EQ(b.initializers().size(), 2 * first_inits);
  // Each layer appends its convolution record and then its recurrent record, so layer 1 starts at
  // index 2 and its recurrent state is at index 3.
  EXPECT_EQ(inputs[2].name, "conv_state.1");
  EXPECT_EQ(outputs[3].name, "next_recurrent.1");

  // A single-layer scope has no suffix at all, while a layered one appends its index even when
  // that is 0, as the tests above show with conv_state.0.
  const auto single = DeltaStateScope::single_layer().names();
  EXPECT_EQ(std::vector<std::string>({single.conv_state, single.recurrent_state, single.next_conv,
                                      single.next_recurrent}),
            (std::vector<std::string>{"conv_state", "recurrent_state", "next_conv", "next_recurrent"}));
  const auto layered = DeltaStateScope::layered(17).names();
  EXPECT_EQ(std::vector<std::string>({layered.conv_state, layered.recurrent_state, layered.next_conv,
                                      layered.next_recurrent}),
            (std::vector<std::string>{"conv_state.17", "recurrent_state.17", "next_conv.17", "next_recurrent.17"}));
}

TEST_F(DeltaNetBlock, PinnedGeometryStateShapes) {
  auto b = builder();
  DeltaNetGraphSpec s = spec();
  // The key width is 16 * 128 = 2048 and the value width 48 * 128 = 6144, so the convolution width
  // is 2 * 2048 + 6144 = 10240. Only the spec changes here; the layer keeps its small arrays, so
  // these shapes can come only from the spec.
  s.conv_kernel_dim = 4;
  s.num_key_heads = 16;
  s.num_value_heads = 48;
  s.key_head_dim = 128;
  s.value_head_dim = 128;
  std::vector<ValueInfoProto> inputs, outputs;
  ASSERT_TRUE(b.delta_net_block(0, "layer.0.input", layer(), s, inputs, outputs));
  EXPECT_EQ(inputs[0], tensor_value_info("conv_state.0", F, dims_of({10240, 4})));
  EXPECT_EQ(inputs[1], tensor_value_info("recurrent_state.0", F, dims_of({48, 128, 128})));
}

// ---- sequence geometry, mask, rotary ----

using AttentionSetup = testing::GraphTables;

TEST_F(AttentionSetup, SequenceGeometryAndCausalMask) {
  auto b = builder();
  // Query positions run from the past count up to the total, key positions from 0 to the total.
  // With 3 past tokens and 2 new ones, the queries are at 3 and 4 and the keys at 0 to 4. The past
  // count is also kept as a one-element vector, which the cache uses as a slice end.
  const DynamicSequenceGeometry g = b.add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
  EXPECT_EQ(g.positions, "sequence.positions");
  EXPECT_EQ(g.key_positions, "sequence.key_positions");
  EXPECT_EQ(g.past_count_vector, "sequence.past_count_vector");
  expect_initializers(b.initializers(),
                      {{"{}.zero", I, {}, {0}}, {"{}.one", I, {}, {1}}, {"{}.vector_axes", I, {1}, {0}}},
                      "sequence");
  testing::expect_nodes(
      b.nodes(),
      {{"Shape", "{}.token_shape_node", {"tokens"}, "{}.token_shape"},
       {"Gather", "{}.token_count_node", {"{}.token_shape", "{}.zero"}, "{}.token_count", {attribute_int("axis", 0)}},
       {"Add", "{}.total_count_node", {"past_tokens", "{}.token_count"}, "{}.total_count"},
       {"Unsqueeze", "{}.past_count_vector_node", {"past_tokens", "{}.vector_axes"}, "{}.past_count_vector"},
       {"Range", "{}.positions_node", {"past_tokens", "{}.total_count", "{}.one"}, "{}.positions"},
       {"Range", "{}.key_positions_node", {"{}.zero", "{}.total_count", "{}.one"}, "{}.key_positions"}},
      "sequence");

  // The mask is added to the same builder, so its tables are compared from these offsets on.
  const std::size_t nodes = b.nodes().size(), inits = b.initializers().size();
  // The queries become a column and the keys a row, so the comparison broadcasts to a query by key
  // matrix that allows a key at or before its query. With 3 past and 2 new tokens, the first row
  // blocks only key 4 and the second row blocks nothing. The result is added to the scores, so 0
  // leaves a score alone and -1e9 drives its softmax weight to zero.
  EXPECT_EQ(b.add_dynamic_causal_mask("attention.attention_mask", g), "attention.attention_mask.output");
  expect_initializers(b.initializers(),
                      {{"{}.query_axes", I, {1}, {1}},
                       {"{}.key_axes", I, {1}, {0}},
                       {"{}.allowed", F, {}, {}, {0.0f}},
                       {"{}.blocked", F, {}, {}, {-1000000000.0f}},
                       {"{}.batch_axes", I, {1}, {0}}},
                      "attention.attention_mask", inits);
  testing::expect_nodes(b.nodes(),
                        {{"Unsqueeze", "{}.query_grid_node", {"sequence.positions", "{}.query_axes"}, "{}.query_grid"},
                         {"Unsqueeze", "{}.key_grid_node", {"sequence.key_positions", "{}.key_axes"}, "{}.key_grid"},
                         {"LessOrEqual", "{}.visible_node", {"{}.key_grid", "{}.query_grid"}, "{}.visible"},
                         {"Where", "{}.matrix_node", {"{}.visible", "{}.allowed", "{}.blocked"}, "{}.matrix"},
                         {"Unsqueeze", "{}.batch_node", {"{}.matrix", "{}.batch_axes"}, "{}.output"}},
                        "attention.attention_mask", nodes);
}

TEST_F(AttentionSetup, RotaryTablesOfThePinnedModel) {
  auto b = builder();
  const DynamicSequenceGeometry g{"sequence.positions", "sequence.key_positions", "sequence.past_count_vector"};
  // Only 64 of the 256 values of a head are rotated, so the state is partial. The 64 split into
  // halves 0 to 32 and 32 to 64, each with 32 frequencies, and 64 to 256 is the tail that passes
  // through unrotated.
  auto state = b.add_dynamic_rotary_tables("rope", g, 256, 64, 1e7f);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->partial);
  EXPECT_EQ(state->cos, "rope.cos");
  EXPECT_EQ(state->sin, "rope.sin");
  EXPECT_EQ(std::vector<std::string>({state->first_start, state->first_end, state->second_start, state->second_end,
                                      state->tail_start, state->tail_end, state->axes, state->steps}),
            (std::vector<std::string>{"rope.first_start", "rope.first_end", "rope.second_start", "rope.second_end",
                                      "rope.tail_start", "rope.tail_end", "rope.axes", "rope.steps"}));
  // theta^(-2i/64) for theta = 1e7, in f64 narrowed to f32: 1, 10^(-7/32), ..., 10^(-7*31/32).
  std::vector<float> frequencies;
  for (int i = 0; i < 32; ++i) frequencies.push_back(static_cast<float>(std::pow(10.0, -7.0 * i / 32.0)));
  // The table gives no values for the frequencies, because they come from powers that may differ
  // in the last bit; they are compared with a tolerance below. The slice bounds are exact integers
  // and are compared here.
  expect_initializers(b.initializers(),
                      {{"{}.inv_frequency", F, {1, 32}, {}, {}},
                       {"{}.position_axes", I, {1}, {1}},
                       {"{}.table_axes", I, {1}, {1}},
                       {"{}.first_start", I, {1}, {0}},
                       {"{}.first_end", I, {1}, {32}},
                       {"{}.second_start", I, {1}, {32}},
                       {"{}.second_end", I, {1}, {64}},
                       {"{}.tail_start", I, {1}, {64}},
                       {"{}.tail_end", I, {1}, {256}},
                       {"{}.axes", I, {1}, {-1}},
                       {"{}.steps", I, {1}, {1}}},
                      "rope");
  const auto got = weight_values(b.initializers()[0]);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], 1.0f);
  // The tolerance is relative, since the frequencies span almost seven powers of ten. At 2e-7 it
  // is wide enough for a difference of one f32 step.
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(got[i], frequencies[i], 2e-7f * frequencies[i]) << i;
  // Each position times the 32 frequencies gives a row of 32 angles, written twice to cover both
  // halves of the 64 rotated values. The extra axis at 1 lets a table of shape tokens, 1, 64
  // broadcast over the heads of a token.
  testing::expect_nodes(
      b.nodes(),
      {{"Cast", "{}.cast_positions", {"sequence.positions"}, "{}.positions_float", {attribute_int("to", 1)}},
       {"Unsqueeze", "{}.position_column_node", {"{}.positions_float", "{}.position_axes"}, "{}.position_column"},
       {"MatMul", "{}.angle_matmul", {"{}.position_column", "{}.inv_frequency"}, "{}.half_angles"},
       {"Concat", "{}.duplicate_angles", {"{}.half_angles", "{}.half_angles"}, "{}.angles", {attribute_int("axis", 1)}},
       {"Unsqueeze", "{}.table_node", {"{}.angles", "{}.table_axes"}, "{}.table"},
       {"Cos", "{}.cos_node", {"{}.table"}, "{}.cos"},
       {"Sin", "{}.sin_node", {"{}.table"}, "{}.sin"}},
      "rope");

  // When the rotary width equals the head width there is no tail, so the state is not partial. The
  // second prefix keeps these names apart from the first tables in the same builder.
  auto full = b.add_dynamic_rotary_tables("mtp.rope", g, 64, 64, 1e4f);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->partial);
}

TEST_F(AttentionSetup, RotaryArgumentsAreTestedBeforeAnythingIsEmitted) {
  const DynamicSequenceGeometry g{"p", "k", "c"};
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The frequencies are theta^(-2i/d) for rotary width d. With the smallest subnormal theta and d
  // = 64, the exponent reaches -62/64 and the result is about 10^43, beyond f32. With d = 4 the
  // lowest exponent is -1/2 and the result is about 10^22, which fits, so the last case succeeds.
  struct Case {
    std::uint64_t head_dim, rotary_dim;
    float theta;
    const char* text;
  } cases[] = {
      {256, 63, 1e7f, "invalid Quarvel ONNX model: dynamic RoPE dimension must be positive and even"},
      {256, 0, 1e7f, "invalid Quarvel ONNX model: dynamic RoPE dimension must be positive and even"},
      {256, 64, 0.0f, "invalid Quarvel ONNX model: dynamic RoPE theta must be finite and positive"},
      {256, 64, -0.0f, "invalid Quarvel ONNX model: dynamic RoPE theta must be finite and positive"},
      {256, 64, -1e4f, "invalid Quarvel ONNX model: dynamic RoPE theta must be finite and positive"},
      {256, 64, nan, "invalid Quarvel ONNX model: dynamic RoPE theta must be finite and positive"},
      {256, 64, inf, "invalid Quarvel ONNX model: dynamic RoPE theta must be finite and positive"},
      // A subnormal theta passes the test, and its powers leave f32.
      {256, 64, 1e-45f, "invalid Quarvel ONNX model: dynamic RoPE frequency is non-finite"},
      {kBeyondInt64, 64, 1e7f, "ONNX RoPE head dimension exceeds int64/usize"},
      {256, 4, 1e-45f, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = builder();
    EXPECT_EQ(error_text(b.add_dynamic_rotary_tables("rope", g, c.head_dim, c.rotary_dim, c.theta)), c.text);
    // A rejected call must leave the nodes, the initializers and the weight file as they were. The
    // accepted case does emit, so it is left out.
    if (std::string(c.text) != "<ok>") {
      EXPECT_TRUE(b.nodes().empty());
      EXPECT_TRUE(b.initializers().empty());
      EXPECT_EQ(weights_size(), 0u);
    }
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

TEST_F(AttentionSetup, RotaryStepRotatesHalvesAndKeepsThePartialTail) {
  // The rotary step uses only these names. The tables behind them need not exist in the builder
  // for the node list to be compared.
  const RotaryGraphState state{"r.first_start", "r.first_end", "r.second_start", "r.second_end", "r.tail_start",
                               "r.tail_end",    "r.axes",      "r.steps",        "r.cos",        "r.sin",
                               true};
  auto b = builder();
  b.rotary("layer.3.query_rope", "layer.3.query_norm.output", "layer.3.query_rope.output", state);
  // For halves a and b the nodes compute (a, b) * cos + (-b, a) * sin, that is a cos - b sin and b
  // cos + a sin. The pair a = 1, b = 0 becomes cos and sin of its angle. Slices and joins use the
  // last axis, so the same step serves queries and keys.
  const std::vector<WantNode> head = {
      {"Slice", "{}.slice_first", {"x", "r.first_start", "r.first_end", "r.axes", "r.steps"}, "{}.first"},
      {"Slice", "{}.slice_second", {"x", "r.second_start", "r.second_end", "r.axes", "r.steps"}, "{}.second"},
      {"Neg", "{}.negate_second", {"{}.second"}, "{}.negated_second"},
      {"Concat", "{}.rotate_half", {"{}.negated_second", "{}.first"}, "{}.rotated", {attribute_int("axis", -1)}},
      {"Concat", "{}.unrotated_prefix", {"{}.first", "{}.second"}, "{}.unrotated", {attribute_int("axis", -1)}},
      {"Mul", "{}.direct_mul", {"{}.unrotated", "r.cos"}, "{}.direct"},
      {"Mul", "{}.cross_mul", {"{}.rotated", "r.sin"}, "{}.crossed"},
  };
  // The shared table writes "x" for the tensor being rotated; this puts the real input name in its
  // place so that both variants can use the table.
  auto with_input = [](std::vector<WantNode> nodes, const std::string& x) {
    for (auto& n : nodes) {
      for (auto& in : n.inputs) {
        if (in == "x") in = x;
      }
    }
    return nodes;
  };
  auto partial = with_input(head, "layer.3.query_norm.output");
  // With a tail, the sum is only an intermediate prefix. The tail is sliced from the original
  // input, not from the rotated one, and joined behind the prefix to restore the full head width.
  partial.push_back({"Add", "{}.sum", {"{}.direct", "{}.crossed"}, "{}.rotated_prefix"});
  partial.push_back({"Slice", "{}.slice_tail", {"layer.3.query_norm.output", "r.tail_start", "r.tail_end", "r.axes",
                                                "r.steps"}, "{}.tail"});
  partial.push_back({"Concat", "{}.append_tail", {"{}.rotated_prefix", "{}.tail"}, "{}.output",
                     {attribute_int("axis", -1)}});
  testing::expect_nodes(b.nodes(), partial, "layer.3.query_rope");
  // The slice bounds belong to the shared state, so rotating queries and keys in many layers adds
  // no further constants.
  EXPECT_TRUE(b.initializers().empty());

  RotaryGraphState whole = state;
  whole.partial = false;
  const std::size_t first = b.nodes().size();
  // Without a tail the sum writes straight to the requested output name, and neither the tail
  // slice nor the final join is emitted.
  b.rotary("k", "key", "key.out", whole);
  auto full = with_input(head, "key");
  full.push_back({"Add", "{}.sum", {"{}.direct", "{}.crossed"}, "key.out"});
  testing::expect_nodes(b.nodes(), full, "k", first);
}

// ---- the key/value cache and the attention block ----

using AttentionCache = testing::GraphTables;

TEST_F(AttentionCache, DynamicCacheSlicesTheValidRowsAndRepeatsEachKvHead) {
  auto b = builder();
  const DynamicSequenceGeometry g{"sequence.positions", "sequence.key_positions", "sequence.past_count_vector"};
  std::vector<ValueInfoProto> inputs;
  // The first two entries are the past and total token counts. They are zero here because the
  // dynamic form reads the row counts at run time and declares symbolic dimensions instead.
  const AttentionCacheGeometry cache{0, 0, 24, 4, 256, 6};
  const GqaCacheExpansion kv = b.cache_and_expand_gqa_dynamic(3, "layer.3.key_rope.output", "layer.3.current_v",
                                                              cache, g, inputs);
  EXPECT_EQ(kv.expanded_key, "layer.3.expanded_k");
  EXPECT_EQ(kv.expanded_value, "layer.3.expanded_v");
  // The past inputs are declared with the capacity of the cache, not with the number of valid
  // rows. The slice below cuts them at the past count, so unused rows never reach the attention.
  EXPECT_EQ(inputs, (std::vector<ValueInfoProto>{
                        tensor_value_info("past_k.3", F, dims_of({"cache_capacity", 4, 256})),
                        tensor_value_info("past_v.3", F, dims_of({"cache_capacity", 4, 256}))}));
  EXPECT_EQ(kv.present_key, tensor_value_info("present_k.3", F, dims_of({"total_tokens", 4, 256})));
  EXPECT_EQ(kv.present_value, tensor_value_info("present_v.3", F, dims_of({"total_tokens", 4, 256})));
  // In an ONNX Reshape a 0 copies the input dimension, which keeps the token count dynamic. The
  // keys go from T, 4, 256 to T, 4, 1, 256, are tiled to T, 4, 6, 256 and flattened to T, 24, 256.
  // The axis of 1 sits after the head axis, so the six copies of a head end up side by side, next
  // to the query heads that share it.
  expect_initializers(b.initializers(),
                      {{"{}.cache_starts", I, {1}, {0}},
                       {"{}.cache_axes", I, {1}, {0}},
                       {"{}.cache_steps", I, {1}, {1}},
                       {"{}.grouped_kv_shape", I, {4}, {0, 4, 1, 256}},
                       {"{}.gqa_repeats", I, {4}, {1, 1, 6, 1}},
                       {"{}.expanded_kv_shape", I, {3}, {0, 24, 256}}},
                      "layer.3");
  testing::expect_nodes(
      b.nodes(),
      {{"Slice", "{}.slice_past_k",
        {"past_k.3", "{}.cache_starts", "sequence.past_count_vector", "{}.cache_axes", "{}.cache_steps"},
        "{}.sliced_past_k"},
       {"Slice", "{}.slice_past_v",
        {"past_v.3", "{}.cache_starts", "sequence.past_count_vector", "{}.cache_axes", "{}.cache_steps"},
        "{}.sliced_past_v"},
       {"Concat", "{}.key_concat", {"{}.sliced_past_k", "{}.key_rope.output"}, "present_k.3",
        {attribute_int("axis", 0)}},
       {"Concat", "{}.value_concat", {"{}.sliced_past_v", "{}.current_v"}, "present_v.3", {attribute_int("axis", 0)}},
       {"Reshape", "{}.key_group_reshape", {"present_k.3", "{}.grouped_kv_shape"}, "{}.grouped_k"},
       {"Reshape", "{}.value_group_reshape", {"present_v.3", "{}.grouped_kv_shape"}, "{}.grouped_v"},
       {"Tile", "{}.key_gqa_tile", {"{}.grouped_k", "{}.gqa_repeats"}, "{}.tiled_k"},
       {"Tile", "{}.value_gqa_tile", {"{}.grouped_v", "{}.gqa_repeats"}, "{}.tiled_v"},
       {"Reshape", "{}.key_gqa", {"{}.tiled_k", "{}.expanded_kv_shape"}, "{}.expanded_k"},
       {"Reshape", "{}.value_gqa", {"{}.tiled_v", "{}.expanded_kv_shape"}, "{}.expanded_v"}},
      "layer.3");
}

TEST_F(AttentionCache, FixedShapeCacheConcatenatesOrCopies) {
  // Zero past tokens and three cover both forms. Two new tokens arrive in each pass, so the totals
  // are 2 and 5.
  for (const std::uint64_t past : {0u, 3u}) {
    SCOPED_TRACE(past);
    auto b = builder();
    std::vector<ValueInfoProto> inputs;
    const AttentionCacheGeometry cache{past, past + 2, 4, 2, 8, 2};
    const GqaCacheExpansion kv = b.cache_and_expand_gqa(1, "k", "v", cache, inputs);
    const auto total = static_cast<std::int64_t>(past + 2);
    EXPECT_EQ(kv.present_key, tensor_value_info("present_k.1", F, dims_of({total, 2, 8})));
    std::vector<std::string> first;
    // Without a past there is nothing to join and no past input is declared. The Identity nodes
    // still give the current key and value their present names, so the nodes that follow are the
    // same in both forms.
    if (past == 0) {
      EXPECT_TRUE(inputs.empty());
      first = {"Identity layer.1.key_identity (k) -> present_k.1",
               "Identity layer.1.value_identity (v) -> present_v.1"};
    } else {
      EXPECT_EQ(inputs, (std::vector<ValueInfoProto>{tensor_value_info("past_k.1", F, dims_of({3, 2, 8})),
                                                     tensor_value_info("past_v.1", F, dims_of({3, 2, 8}))}));
      first = {"Concat layer.1.key_concat (past_k.1, k) -> present_k.1",
               "Concat layer.1.value_concat (past_v.1, v) -> present_v.1"};
    }
    EXPECT_EQ(node_lines(b.nodes(), 0, 2), first);
    EXPECT_EQ(node_lines(b.nodes(), 2, 2),
              (std::vector<std::string>{
                  "Reshape layer.1.key_group_reshape (present_k.1, layer.1.grouped_k_shape) -> layer.1.grouped_k",
                  "Reshape layer.1.value_group_reshape (present_v.1, layer.1.grouped_v_shape) -> layer.1.grouped_v"}));
    // Here the token count is known, so the shapes state it outright instead of using 0. For three
    // past tokens the keys go from 5, 2, 8 to 5, 2, 1, 8 and, with two repeats, to 5, 4, 8.
    expect_initializers(b.initializers(),
                        {{"{}.grouped_k_shape", I, {4}, {total, 2, 1, 8}},
                         {"{}.grouped_v_shape", I, {4}, {total, 2, 1, 8}},
                         {"{}.gqa_repeats", I, {4}, {1, 1, 2, 1}},
                         {"{}.expanded_kv_shape", I, {3}, {total, 4, 8}}},
                        "layer.1");
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

class FullAttentionBlock : public testing::GraphTables {
 protected:
  CausalLmDecoderLayer layer() const {
    CausalLmDecoderLayer l;
    // The fused matrix has 16 rows because it yields the query and its gate together, each 2 heads
    // * 4 = 8 wide. Key and value have 4 rows, for a single head of width 4.
    l.query_projection = FusedQueryGate{w.matrix(16)};
    l.key = l.value = w.matrix(4);
    l.attention_output = w.matrix(4, 8);
    l.gate = l.up = w.matrix(6);
    l.down = w.matrix(4, 6);
    l.attention_norm = l.ffn_norm = w.hidden;
    // Query and key norms work on one head at a time, so their weight has 4 entries, the head
    // width, and not the full query width. The span points into the fixture, which outlives the
    // layer.
    l.query_norm = l.key_norm = std::span<const float>(head_norm);
    return l;
  }
  FullAttentionGraphSpec spec() const {
    FullAttentionGraphSpec s;
    // Mask, rotary tables and geometry are only names in this spec. That is enough for comparing
    // node lists; the determinism test emits the real ones before it writes a model.
    s.mask = "attention.attention_mask.output";
    s.n_head = 2;
    s.n_kv_head = 1;
    s.head_dim = 4;
    s.scale_dim = 4;
    s.query_width = 8;
    // Past and total counts of zero go with the dynamic form, followed by 2 query heads, 1
    // key/value head, width 4 and 2 repeats. Key/value heads times repeats has to equal the query
    // heads.
    s.cache = {0, 0, 2, 1, 4, 2};
    s.rotary = &rope;
    s.geometry = &geometry;
    s.epsilon = 1e-6f;
    return s;
  }
  Weights w;
  std::vector<float> head_norm = {1.0f, 2.0f, 3.0f, 4.0f};
  DynamicSequenceGeometry geometry{"sequence.positions", "sequence.key_positions", "sequence.past_count_vector"};
  RotaryGraphState rope{"rope.first_start", "rope.first_end", "rope.second_start", "rope.second_end",
                        "rope.tail_start",  "rope.tail_end",  "rope.axes",         "rope.steps",
                        "rope.cos",         "rope.sin",       true};
};

TEST_F(FullAttentionBlock, FusedDynamicLayerInOrder) {
  auto b = builder();
  // The list starts with an entry of its own so that the test can see the block append its two
  // cache inputs behind it and not replace it.
  std::vector<ValueInfoProto> inputs = {tensor_value_info("tokens", I, dims_of({"query_tokens"}))};
  std::vector<ValueInfoProto> outputs;
  auto next = b.full_attention_block(3, "layer.3.input", layer(), spec(), inputs, outputs);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "layer.4.input");
  ASSERT_TRUE(b.storage_result());
  EXPECT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1].name, "past_k.3");
  EXPECT_EQ(inputs[2].name, "past_v.3");
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], tensor_value_info("present_k.3", F, dims_of({"total_tokens", 1, 4})));
  EXPECT_EQ(outputs[1].name, "present_v.3");

  // The block's own nodes; the norms, the split, the rotary steps, the cache and the
  // feed-forward block are checked by their own tables.
  std::vector<std::string> own;
  for (const auto& line : node_lines(b.nodes())) {
    // A line reads "Op name (inputs) -> outputs", so the name is the text between the first and
    // the second space.
    const std::string name = line.substr(line.find(' ') + 1, line.find(' ', line.find(' ') + 1) - line.find(' ') - 1);
    bool part = false;
    for (const char* sub : {"attention_norm.", "query_gate_split.", "query_norm.", "key_norm.", "query_rope.",
                            "key_rope.", "ffn_norm.", "slice_past", "_concat", "group", "gqa", "gate_projection",
                            "up_projection", "down_projection", "sigmoid", "silu", "gated_multiply", "ffn_residual"}) {
      // The match is by substring, so "gate_projection" from the feed-forward block would also
      // drop the fused query projection. That one belongs to the attention block and is kept by
      // its full name.
      if (name.find(sub) != std::string::npos && name != "layer.3.fused_query_gate_projection") part = true;
    }
    // Projections that read the attention input are cut to operator and name. Other lines do not
    // contain the marker, and since find then returns npos, substr keeps them whole.
    if (!part) own.push_back(line.substr(0, line.find(" (layer.3.attention_input, layer.3.")));
  }
  const std::vector<std::string> want = {
      "QuarvelDravV2MpGemm layer.3.fused_query_gate_projection",
      "QuarvelDravV2MpGemm layer.3.key",
      "QuarvelDravV2MpGemm layer.3.value",
      "Reshape layer.3.query_reshape (layer.3.query_gate_split.query, layer.3.query_shape) -> layer.3.query_tokens",
      "Reshape layer.3.key_reshape (layer.3.current_k_flat, layer.3.kv_shape) -> layer.3.current_k",
      "Reshape layer.3.value_reshape (layer.3.current_v_flat, layer.3.kv_shape) -> layer.3.current_v",
      "Transpose layer.3.query_transpose (layer.3.query_rope.output) -> layer.3.query_heads",
      "Transpose layer.3.key_transpose (layer.3.expanded_k) -> layer.3.transposed_k",
      "Transpose layer.3.value_transpose (layer.3.expanded_v) -> layer.3.transposed_v",
      "MatMul layer.3.score_matmul (layer.3.query_heads, layer.3.transposed_k) -> layer.3.scores",
      "Mul layer.3.score_scale (layer.3.scores, layer.3.attention_scale) -> layer.3.scaled_scores",
      "Add layer.3.mask (layer.3.scaled_scores, attention.attention_mask.output) -> layer.3.masked_scores",
      "Softmax layer.3.softmax (layer.3.masked_scores) -> layer.3.probabilities",
      "MatMul layer.3.context_matmul (layer.3.probabilities, layer.3.transposed_v) -> layer.3.context_heads",
      "Transpose layer.3.context_transpose (layer.3.context_heads) -> layer.3.context_tokens",
      "Reshape layer.3.context_reshape (layer.3.context_tokens, layer.3.context_shape) -> layer.3.context",
      "Sigmoid layer.3.attention_gate_activation (layer.3.query_gate_split.gate) -> layer.3.attention_gate_sigmoid",
      "Mul layer.3.attention_gate_multiply (layer.3.context, layer.3.attention_gate_sigmoid) -> "
      "layer.3.gated_attention",
      "QuarvelDravV2MpGemm layer.3.output (layer.3.gated_attention, layer.3.attention_output.drav_payload, "
      "layer.3.attention_output.drav_scales, layer.3.attention_output.drav_allocation_map, "
      "layer.3.attention_output.drav_rank_prefixes) -> layer.3.attention_output",
      "Add layer.3.attention_residual (layer.3.input, layer.3.attention_output) -> layer.3.post_attention",
  };
  EXPECT_EQ(own, want);

  // Where the parts meet: the split reads the fused projection, the norms read the head
  // reshapes, the rotary steps read the norms, the cache reads the rotated key and the
  // unrotated value, the feed-forward block ends in the next layer's input.
  const auto& nodes = b.nodes();
  // Looking nodes up by name keeps the checks below independent of how many nodes each part emits.
  const auto find = [&nodes](std::string_view name) -> const NodeProto& {
    for (const auto& n : nodes) {
      if (n.name == name) return n;
    }
    static const NodeProto none;
    ADD_FAILURE() << "no node " << name;
    return none;
  };
  EXPECT_EQ(find("layer.3.query_gate_split.reshape").input[0], "layer.3.fused_query_gate");
  EXPECT_EQ(find("layer.3.query_norm.square").input[0], "layer.3.query_tokens");
  EXPECT_EQ(find("layer.3.key_norm.square").input[0], "layer.3.current_k");
  EXPECT_EQ(find("layer.3.query_rope.slice_first").input[0], "layer.3.query_norm.output");
  EXPECT_EQ(find("layer.3.key_rope.slice_first").input[0], "layer.3.key_norm.output");
  EXPECT_EQ(find("layer.3.key_concat").input[1], "layer.3.key_rope.output");
  EXPECT_EQ(find("layer.3.value_concat").input[1], "layer.3.current_v");
  EXPECT_EQ(find("layer.3.ffn_norm.square").input[0], "layer.3.post_attention");
  EXPECT_EQ(nodes.back().output[0], "layer.4.input");
  // The heads are normalised with the head-width weight; the scale is 1/sqrt(4) in f32.
  for (const auto& t : b.initializers()) {
    if (t.name == "layer.3.query_norm.weight") {
      EXPECT_EQ(t.dims, Dims{4});
    }
    if (t.name == "layer.3.attention_scale") {
      EXPECT_EQ(t.dims, Dims{});
      EXPECT_EQ(weight_values(t), std::vector<float>{0.5f});
    }
  }
  // The leading 0 keeps the token count. Queries are split into 2 heads of 4, and key and value
  // share one shape with their single head of 4.
  expect_initializers({b.initializers().begin() + 24, b.initializers().begin() + 26},
                      {{"{}.query_shape", I, {3}, {0, 2, 4}}, {"{}.kv_shape", I, {3}, {0, 1, 4}}}, "layer.3");
}

TEST_F(FullAttentionBlock, SeparateQueryWithAndWithoutGateAndSubNorm) {
  // The sub-norm acts on the joined heads, so it has 2 * 4 = 8 weights and not the head width.
  const float sub[] = {1, 1, 1, 1, 1, 1, 1, 1};
  for (const bool with_gate : {true, false}) {
    SCOPED_TRACE(with_gate);
    auto b = builder();
    CausalLmDecoderLayer l = layer();
    l.query_projection = SeparateQueryGate{w.matrix(8), with_gate ? std::optional(w.matrix(8)) : std::nullopt};
    l.query_norm = l.key_norm = std::nullopt;
    l.attention_sub_norm = std::span<const float>(sub);
    FullAttentionGraphSpec s = spec();
    // No rotary tables and no geometry select the fixed-shape form, in which the query token count
    // and the total in the cache geometry are given as numbers. With no past tokens, both are 5.
    s.rotary = nullptr;
    s.geometry = nullptr;
    s.fixed_query_tokens = 5;
    s.cache = {0, 5, 2, 1, 4, 2};
    std::vector<ValueInfoProto> inputs, outputs;
    ASSERT_TRUE(b.full_attention_block(0, "layer.0.input", l, s, inputs, outputs));
    const auto names = names_of(b.nodes());
    const auto has = [&names](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    // The seven nodes of the input norm come first, so the query projection is node 7.
    EXPECT_EQ(names[7], "layer.0.query");
    EXPECT_EQ(b.nodes()[7].output[0], "layer.0.query_flat");
    EXPECT_EQ(has("layer.0.attention_gate_projection"), with_gate);
    EXPECT_EQ(has("layer.0.attention_gate_multiply"), with_gate);
    EXPECT_FALSE(has("layer.0.query_norm.square") || has("layer.0.query_rope.sum"));
    EXPECT_TRUE(has("layer.0.key_identity"));
    // With neither a query norm nor a rotary step in between, the transpose has to read the
    // reshaped query directly.
    EXPECT_EQ(find_if(b.nodes().begin(), b.nodes().end(),
                      [](const NodeProto& n) { return n.name == "layer.0.query_transpose"; })
                  ->input[0],
              "layer.0.query_tokens");
    // The sub-norm comes after the gate if there is one, and otherwise takes the context itself.
    // In both cases the output projection reads the sub-norm.
    const auto sub_norm = std::find(names.begin(), names.end(), "layer.0.attention_sub_norm.square");
    ASSERT_NE(sub_norm, names.end());
    EXPECT_EQ(b.nodes()[sub_norm - names.begin()].input[0],
              with_gate ? "layer.0.gated_attention" : "layer.0.context");
    const auto out = std::find(names.begin(), names.end(), "layer.0.output");
    EXPECT_EQ(b.nodes()[out - names.begin()].input[0], "layer.0.attention_sub_norm.output");
    EXPECT_EQ(outputs[0], tensor_value_info("present_k.0", F, dims_of({5, 1, 4})));
    for (const auto& t : b.initializers()) {
      // The shape holds the fixed count of 5 tokens and the query width 8. Only the raw bytes are
      // compared, so the empty name of the expected tensor plays no part.
      if (t.name == "layer.0.context_shape") {
        EXPECT_EQ(t.raw_data, inline_tensor("", I, {}, {5, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}).raw_data);
      }
    }
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

TEST_F(FullAttentionBlock, StopsAtTheFirstFailingProjection) {
  struct Case {
    const char* broken;
    const char* last;
  } cases[] = {{"key", "layer.0.query_gate_split.flatten_gate"},
               {"value", "layer.0.key"},
               {"output", "layer.0.attention_gate_multiply"},
               {"down", "layer.0.gated_multiply"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    auto b = builder();
    CausalLmDecoderLayer l = layer();
    // The key and value matrices are separate copies in the layer, so breaking one leaves the
    // other valid and the failure falls on the chosen projection.
    DravV2PackedMatrix* m = std::string(c.broken) == "key"     ? &l.key
                            : std::string(c.broken) == "value" ? &l.value
                            : std::string(c.broken) == "output" ? &l.attention_output
                                                                : &l.down;
    // The fault lies in the rows, where the DeltaNet test uses the columns; the error text names
    // the dimension that failed.
    m->rows = kBeyondInt64;
    std::vector<ValueInfoProto> inputs, outputs;
    EXPECT_EQ(error_text(b.full_attention_block(0, "layer.0.input", l, spec(), inputs, outputs)),
              "ONNX DRAV V2 matrix rows exceeds int64/usize");
    EXPECT_EQ(b.nodes().back().name, c.last);
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

// The same layers give the same graph bytes and the same weight file.
TEST_F(FullAttentionBlock, GraphAndWeightBytesAreDeterministic) {
  std::vector<std::vector<std::uint8_t>> graphs, weights;
  for (int k = 0; k < 2; ++k) {
    // Each pass writes into a directory of its own, so equal bytes also show that the output path
    // does not find its way into the graph.
    testing::TempDir out;
    auto b = testing::block_builder(out.path());
    ASSERT_TRUE(b) << b.error();
    std::vector<ValueInfoProto> inputs, outputs;
    // Geometry comes first because the mask and the rotary tables read its positions, and the
    // block reads all three. ONNX wants nodes in topological order, so this order cannot change.
    const DynamicSequenceGeometry g = b->add_dynamic_sequence_geometry("tokens", "past_tokens", "sequence");
    const std::string mask = b->add_dynamic_causal_mask("attention.attention_mask", g);
    auto rope = b->add_dynamic_rotary_tables("rope", g, 4, 2, 1e4f);
    ASSERT_TRUE(rope);
    FullAttentionGraphSpec s = spec();
    // Replaces the names of the fixture with the values emitted in this pass. `rope` and `g` are
    // borrowed by pointer and live until the end of the pass, after the block has been emitted.
    s.mask = mask;
    s.rotary = &*rope;
    s.geometry = &g;
    ASSERT_TRUE(b->full_attention_block(1, "layer.1.input", layer(), s, inputs, outputs));
    ASSERT_TRUE(testing::write_block_model(out.path(), std::move(*b), inputs, outputs));
    graphs.push_back(out.read("model.onnx"));
    weights.push_back(out.read("weights.bin"));
  }
  // Two empty files would also be equal, so the graph is first shown to have content.
  EXPECT_FALSE(graphs[0].empty());
  EXPECT_EQ(graphs[0], graphs[1]);
  EXPECT_EQ(weights[0], weights[1]);
}

}  // namespace
}  // namespace quarvel
