// The packed-matrix initializers, the RMS norm, the query/gate split and the feed-forward
// block against their emission tables; what they compute is run in ONNX Runtime by
// tests/python/test_onnx_layer_blocks.py.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph_tables.hpp"
#include "onnx/model/feed_forward_block.hpp"
#include "onnx/model/packed_matrix_initializers.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::Dims;
using testing::error_text;
using testing::WantInit;
using testing::WantNode;

// 2^63 is one more than the largest int64, so it is the smallest count that an ONNX integer
// attribute cannot hold.
constexpr std::uint64_t kBeyondInt64 = std::uint64_t{1} << 63;
constexpr std::int32_t F = onnx_dtype::kFloat, I = onnx_dtype::kInt64;

// Borrowed arrays of a matrix; the emitters write them unchanged and never decode them.
struct Arrays {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint16_t> scales;
  std::vector<std::uint8_t> map;
  std::vector<std::uint32_t> ranks;

  // The result refers to this object's vectors, so the Arrays must outlive it. Rows and columns
  // are not checked against the array lengths, which lets tests claim huge shapes over a few
  // bytes. Codec, group size 128 and terminal value 0 are defaults that a test may overwrite.
  DravV2PackedMatrix matrix(std::uint64_t rows, std::uint64_t columns) const {
    return DravV2PackedMatrix{payload, scales, map, ranks, rows, columns, DravV2Codec::B3, 128, 0};
  }
};

// Builds predictable contents from the seed, so that expected bytes can be worked out by hand.
// Payload and map values wrap at 8 bits.
Arrays arrays(std::size_t payload, std::size_t scales, std::size_t map, std::size_t ranks, std::uint8_t seed) {
  Arrays a;
  for (std::size_t i = 0; i < payload; ++i) a.payload.push_back(static_cast<std::uint8_t>(seed + 3 * i));
  for (std::size_t i = 0; i < scales; ++i) a.scales.push_back(static_cast<std::uint16_t>(0x3c00 + seed + i));
  for (std::size_t i = 0; i < map; ++i) a.map.push_back(static_cast<std::uint8_t>(seed ^ i));
  // Steps of 70000 need more than 16 bits, so a prefix cut to two bytes would show up in the file.
  for (std::size_t i = 0; i < ranks; ++i) a.ranks.push_back(static_cast<std::uint32_t>(70000 * (i + 1) + seed));
  return a;
}

using PackedMatrixInitializers = testing::GraphTables;

TEST_F(PackedMatrixInitializers, FourRangesInOrderAndFiveIntAttributes) {
  auto b = builder();
  // 100 payload bytes and 3 scales, with the map and the rank prefixes left empty on purpose.
  const Arrays a = arrays(100, 3, 0, 0, 7);
  DravV2PackedMatrix m = a.matrix(3, 100);
  m.codec = DravV2Codec::S34;
  // The largest 32-bit unsigned value must reach the attribute as 4294967295. Passing through a
  // signed 32-bit type would turn it into -1.
  m.terminal_map_value = 4294967295u;
  auto spec = b.add_matrix("lm_head", m);
  ASSERT_TRUE(spec) << spec.error().message();
  // The storage keeps its own error state, apart from the result returned above, so both are
  // tested.
  ASSERT_TRUE(b.storage_result());
  EXPECT_EQ(spec->inputs, (std::array<std::string, 4>{"lm_head.drav_payload", "lm_head.drav_scales",
                                                      "lm_head.drav_allocation_map", "lm_head.drav_rank_prefixes"}));
  EXPECT_EQ(spec->attributes,
            (std::vector<AttributeProto>{attribute_int("K", 100), attribute_int("rows", 3), attribute_int("codec", 2),
                                         attribute_int("scale_group_size", 128),
                                         attribute_int("terminal_map_value", 4294967295)}));
  EXPECT_EQ(spec->mpgemm_op, "QuarvelDravV2MpGemm");
  EXPECT_EQ(spec->embedding_op, "QuarvelDravV2Embedding");
  // 64-byte aligned ranges in table order; the empty map and prefix list are still there,
  // with dims [0] and length "0".
  const auto& init = b.initializers();
  // The offsets follow from rounding up to 64: the payload ends at 100, so the scales start at
  // 128. They take 6 bytes and end at 134, so the map starts at 192. The map is empty, so the
  // prefixes share that offset.
  ASSERT_EQ(init.size(), 4u);
  // The second argument is the ONNX element type: 2 is uint8, 10 is float16 and 12 is uint32.
  EXPECT_EQ(init[0], external_tensor("lm_head.drav_payload", 2, {100}, 0, 100));
  EXPECT_EQ(init[1], external_tensor("lm_head.drav_scales", 10, {3}, 128, 6));
  EXPECT_EQ(init[2], external_tensor("lm_head.drav_allocation_map", 2, {0}, 192, 0));
  EXPECT_EQ(init[3], external_tensor("lm_head.drav_rank_prefixes", 12, {0}, 192, 0));
  EXPECT_EQ(init[3].external_data[2].value, "0");
  const auto bytes = dir.read("weights.bin");
  // The file reaches 192 although its last data byte is at 133, because placing the empty ranges
  // still pads up to their offset.
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 100), a.payload);
  // With seed 7 the scales are 0x3c07, 0x3c08 and 0x3c09, stored low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 128, bytes.begin() + 134),
            (std::vector<std::uint8_t>{0x07, 0x3c, 0x08, 0x3c, 0x09, 0x3c}));

  // Scale groups of 64 are written as such; the map and prefixes little-endian.
  const Arrays c = arrays(5, 1, 2, 1, 1);
  // The second matrix continues in the same weights file, starting at 192 where the first one
  // stopped.
  DravV2PackedMatrix n = c.matrix(1, 5);
  n.scale_group_size = 64;
  auto spec64 = b.add_matrix("m", n);
  ASSERT_TRUE(spec64);
  EXPECT_EQ(spec64->attributes[3], attribute_int("scale_group_size", 64));
  // The helper's default codec B3 is written as 1, while S34 was written as 2 above.
  EXPECT_EQ(spec64->attributes[2], attribute_int("codec", 1));
  // Index 7 is the fourth initializer of the second matrix. Its ranges start at 192, 256, 320 and
  // 384, as each of the earlier arrays is shorter than 64 bytes.
  EXPECT_EQ(b.initializers()[7], external_tensor("m.drav_rank_prefixes", 12, {1}, 384, 4));
  const auto after = dir.read("weights.bin");
  // The prefix is 70000 + 1 = 70001 = 0x00011171, low byte first. Reading to the end of the file
  // also shows that no padding follows the last range.
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 384, after.end()), (std::vector<std::uint8_t>{0x71, 0x11, 1, 0}));
}

TEST_F(PackedMatrixInitializers, ProjectionAndEmbeddingNodes) {
  auto b = builder();
  const Arrays a = arrays(16, 1, 1, 0, 2);
  // The arguments are node name, input, output, tensor prefix and matrix. Node name and prefix are
  // separate and merely agree here; the shared head test passes different ones.
  ASSERT_TRUE(b.projection("lm_head", "final_norm.output", "logits", "lm_head", a.matrix(4, 16)));
  ASSERT_TRUE(b.embedding("tok_embeddings", "tokens", "layer.0.input", a.matrix(4, 16)));
  ASSERT_EQ(b.nodes().size(), 2u);
  const NodeProto& p = b.nodes()[0];
  EXPECT_EQ(p.name, "lm_head");
  EXPECT_EQ(p.op_type, "QuarvelDravV2MpGemm");
  EXPECT_EQ(p.domain, "quarvel.ops");
  // The data input comes first, then the four packed tensors in the order in which their
  // initializers were added.
  EXPECT_EQ(p.input, (std::vector<std::string>{"final_norm.output", "lm_head.drav_payload", "lm_head.drav_scales",
                                               "lm_head.drav_allocation_map", "lm_head.drav_rank_prefixes"}));
  EXPECT_EQ(p.output, std::vector<std::string>{"logits"});
  EXPECT_EQ(p.attribute.size(), 5u);
  const NodeProto& e = b.nodes()[1];
  EXPECT_EQ(e.name, "tok_embeddings");
  EXPECT_EQ(e.op_type, "QuarvelDravV2Embedding");
  EXPECT_EQ(e.domain, "quarvel.ops");
  // Token ids take the place that the activations have in a projection; the packed inputs keep
  // their order.
  EXPECT_EQ(e.input, (std::vector<std::string>{"tokens", "tok_embeddings.drav_payload", "tok_embeddings.drav_scales",
                                               "tok_embeddings.drav_allocation_map",
                                               "tok_embeddings.drav_rank_prefixes"}));
  EXPECT_EQ(e.output, std::vector<std::string>{"layer.0.input"});
  // Each matrix adds four initializers, so index 4 is the first one of the embedding.
  EXPECT_EQ(b.initializers()[4].name, "tok_embeddings.drav_payload");
}

TEST_F(PackedMatrixInitializers, CountsBeyondInt64AreNamedInOrder) {
  // The same 4-byte payload serves all cases, since the claimed rows and columns are not tied to
  // it.
  const Arrays a = arrays(4, 1, 0, 0, 0);
  struct Case {
    std::uint64_t rows, columns, group;
    const char* text;
  } cases[] = {
      {1, kBeyondInt64, kBeyondInt64, "ONNX DRAV V2 matrix columns exceeds int64/usize"},
      {kBeyondInt64, 4, kBeyondInt64, "ONNX DRAV V2 matrix rows exceeds int64/usize"},
      {1, 4, kBeyondInt64, "ONNX DRAV V2 matrix scale-group size exceeds int64/usize"},
  };
  for (const Case& c : cases) {
    auto b = builder();
    DravV2PackedMatrix m = a.matrix(c.rows, c.columns);
    // The group size is too large in every case, yet it is named only once columns and rows both
    // fit. This shows that it is checked after them.
    m.scale_group_size = c.group;
    EXPECT_EQ(error_text(b.projection("n", "x", "y", "p", m)), c.text);
    // Returned, not recorded; the initializers stay, the node never comes.
    EXPECT_TRUE(b.storage_result());
    // All four ranges are added before the counts are converted to attributes, so a failed
    // conversion leaves them behind.
    EXPECT_EQ(b.initializers().size(), 4u);
    EXPECT_TRUE(b.nodes().empty());
    // The next pass makes a new builder over the same directory, so the weights file of this one
    // is removed first.
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

TEST_F(PackedMatrixInitializers, ARecordedFailureStopsTheProjectionBeforeAnything) {
  auto b = builder();
  // Puts the builder into a failed state by hand. Both calls below must return this same error
  // instead of working on their valid matrices.
  b.record(OnnxModelError::empty("earlier step"));
  const Arrays a = arrays(8, 1, 0, 0, 0);
  EXPECT_EQ(error_text(b.projection("lm_head", "x", "logits", "lm_head", a.matrix(1, 8))),
            "ONNX earlier step must be non-empty");
  EXPECT_EQ(error_text(b.embedding("tok_embeddings", "tokens", "y", a.matrix(1, 8))),
            "ONNX earlier step must be non-empty");
  EXPECT_TRUE(b.initializers().empty());
  EXPECT_TRUE(b.nodes().empty());
  // An empty weights file shows that the check comes before the storage is touched, not just
  // before the node is added.
  EXPECT_EQ(weights_size(), 0u);
}

// The MTP graph names the language graph's head: equal bytes resolve to the shared ranges
// and write nothing; a payload of the same length with other bytes, or other scales, fail.
TEST_F(PackedMatrixInitializers, SharedHeadResolvesToTheLanguageRanges) {
  // 70 payload bytes match the claimed 2 by 35 shape, and none of the four arrays is empty, so
  // each shared range has bytes to compare.
  const Arrays head = arrays(70, 2, 1, 1, 9);
  auto language = builder();
  ASSERT_TRUE(language.projection("lm_head", "final_norm.output", "logits", "lm_head", head.matrix(2, 35)));
  auto parts = std::move(language).into_parts();
  // Length of the weights after the language graph, used as the mark that no later case may move.
  const std::uint64_t written = parts.storage.arena().written_len();
  ExternalAliasMap aliases;
  // The aliases are keyed by tensor name, so a later graph that asks for the same name finds the
  // range already written.
  for (const TensorProto& t : parts.initializers) aliases.emplace(t.name, t);

  struct Case {
    Arrays arrays;
    const char* text;
  };
  Arrays payload = head, scales = head;
  // The change is in the last payload byte, so a comparison of lengths or of a leading part would
  // miss it.
  payload.payload[69] ^= 1;
  // One flipped bit in the second scale; the payload stays equal, so the error has to come from
  // the scales.
  scales.scales[1] ^= 0x10;
  const Case cases[] = {
      {head, "<ok>"},
      {payload, "invalid Quarvel ONNX model: shared external initializer lm_head.drav_payload bytes differ"},
      {scales, "invalid Quarvel ONNX model: shared external initializer lm_head.drav_scales values differ"},
  };
  CausalInitializerStorage storage = std::move(parts.storage);
  for (const Case& c : cases) {
    // The arena is moved out of the old storage and wrapped again together with the aliases, so
    // the builder works on the weights file that the language graph wrote.
    CausalGraphBuilder mtp(CausalInitializerStorage(std::move(storage).release_arena(), aliases));
    // The node is named for the MTP graph but the tensor prefix is still lm_head. That prefix is
    // what makes the names match the aliases.
    EXPECT_EQ(error_text(mtp.projection("mtp.lm_head", "mtp.final_hidden", "mtp.logits", "lm_head",
                                        c.arrays.matrix(2, 35))),
              c.text);
    if (std::string(c.text) == "<ok>") {
      // Equal descriptors mean the same names, offsets and lengths, so both graphs point at the
      // same bytes.
      EXPECT_EQ(mtp.initializers(), parts.initializers);
      EXPECT_EQ(mtp.nodes().size(), 1u);
    } else {
      EXPECT_TRUE(mtp.nodes().empty());
    }
    // Holds for the failing cases too: a mismatch must not append a second copy.
    EXPECT_EQ(mtp.storage().arena().written_len(), written);
    // Takes the storage back for the next case. Without this the next pass would start from a
    // moved-from object.
    storage = std::move(std::move(mtp).into_parts().storage);
  }
}

// ---- RMS norm and the query/gate split ----

using NormAndSplit = testing::GraphTables;

TEST_F(NormAndSplit, ZeroCenteredNormAddsTheUnitToTheWeight) {
  auto b = builder();
  const float w[] = {0.5f, -0.25f, 2.0f};
  // The last argument selects the zero-centered form, where the stored weight is an offset from 1:
  // 0.5, -0.25 and 2.0 scale by 1.5, 0.75 and 3.0.
  b.rms_norm_with_semantics("layer.0.attention_norm", "layer.0.input", "layer.0.attention_input", w, 1e-6f, true);
  ASSERT_TRUE(b.storage_result());
  // The weight is stored as given and the 1 is a separate scalar, since the addition is done in
  // the graph. The name in the last argument replaces each {}.
  expect_initializers(b.initializers(),
                      {{"{}.axes", I, {1}, {-1}},
                       {"{}.epsilon", F, {}, {}, {1e-6f}},
                       {"{}.weight", F, {3}, {}, {0.5f, -0.25f, 2.0f}},
                       {"{}.unit", F, {}, {}, {1.0f}}},
                      "layer.0.attention_norm");
  // The chain computes x / sqrt(mean(x * x) + epsilon) and multiplies by the scale. Because
  // keepdims is 1, the mean keeps a last axis of length 1 and the division broadcasts over it.
  testing::expect_nodes(b.nodes(),
                        {{"Add", "{}.zero_centered_scale", {"{}.weight", "{}.unit"}, "{}.effective_weight"},
                         {"Mul", "{}.square", {"layer.0.input", "layer.0.input"}, "{}.squared"},
                         {"ReduceMean", "{}.reduce", {"{}.squared", "{}.axes"}, "{}.mean",
                          {attribute_int("keepdims", 1)}},
                         {"Add", "{}.stabilize", {"{}.mean", "{}.epsilon"}, "{}.stabilized"},
                         {"Sqrt", "{}.sqrt", {"{}.stabilized"}, "{}.root"},
                         {"Div", "{}.divide", {"layer.0.input", "{}.root"}, "{}.normalized"},
                         {"Mul", "{}.scale", {"{}.normalized", "{}.effective_weight"}, "layer.0.attention_input"}},
                        "layer.0.attention_norm");
}

TEST_F(NormAndSplit, DirectNormMultipliesByTheWeight) {
  auto b = builder();
  const float w[] = {1.5f, 0.75f};
  b.rms_norm_with_semantics("n", "x", "y", w, 1e-5f, false);
  // Without zero centering there is no unit constant and no leading Add, which leaves six nodes
  // instead of seven.
  expect_initializers(b.initializers(),
                      {{"{}.axes", I, {1}, {-1}},
                       {"{}.epsilon", F, {}, {}, {1e-5f}},
                       {"{}.weight", F, {2}, {}, {1.5f, 0.75f}}},
                      "n");
  testing::expect_nodes(b.nodes(),
                        {{"Mul", "{}.square", {"x", "x"}, "{}.squared"},
                         {"ReduceMean", "{}.reduce", {"{}.squared", "{}.axes"}, "{}.mean",
                          {attribute_int("keepdims", 1)}},
                         {"Add", "{}.stabilize", {"{}.mean", "{}.epsilon"}, "{}.stabilized"},
                         {"Sqrt", "{}.sqrt", {"{}.stabilized"}, "{}.root"},
                         {"Div", "{}.divide", {"x", "{}.root"}, "{}.normalized"},
                         {"Mul", "{}.scale", {"{}.normalized", "{}.weight"}, "y"}},
                        "n");
}

TEST_F(NormAndSplit, SplitViewsHeadsAsQueryThenGate) {
  // Zero tokens is a valid size. A 0 in a Reshape shape takes the input's dimension at that place
  // by default, which for an empty input is 0 again.
  for (const std::uint64_t tokens : {0u, 5u}) {
    auto b = builder();
    // 24 heads of 256 give the flat width 6144. The fused input is twice as wide, 12288, as it
    // carries query and gate for each head.
    const auto names = b.deinterleave_query_gate("layer.3.query_gate_split", "layer.3.fused_query_gate", tokens, 24,
                                                 256, 6144);
    EXPECT_EQ(names.first, "layer.3.query_gate_split.query");
    EXPECT_EQ(names.second, "layer.3.query_gate_split.gate");
    const auto t = static_cast<std::int64_t>(tokens);
    // The axis of length 2 sits between head and element, so query and gate alternate head by head
    // in the fused row. They are not two halves of it.
    expect_initializers(b.initializers(),
                        {{"{}.fused_shape", I, {4}, {t, 24, 2, 256}},
                         {"{}.flat_shape", I, {2}, {t, 6144}},
                         {"{}.first_start", I, {1}, {0}},
                         {"{}.first_end", I, {1}, {1}},
                         {"{}.second_start", I, {1}, {1}},
                         {"{}.second_end", I, {1}, {2}},
                         {"{}.axes", I, {1}, {2}},
                         {"{}.steps", I, {1}, {1}}},
                        "layer.3.query_gate_split");
    // The slices take [0, 1) and [1, 2) of axis 2. Slice keeps that axis with length 1, and the
    // final Reshape folds it away. Both slices share the axes and steps constants, and both
    // flattening steps share one shape.
    testing::expect_nodes(
        b.nodes(),
        {{"Reshape", "{}.reshape", {"layer.3.fused_query_gate", "{}.fused_shape"}, "{}.heads"},
         {"Slice", "{}.slice_query", {"{}.heads", "{}.first_start", "{}.first_end", "{}.axes", "{}.steps"},
          "{}.query_heads"},
         {"Slice", "{}.slice_gate", {"{}.heads", "{}.second_start", "{}.second_end", "{}.axes", "{}.steps"},
          "{}.gate_heads"},
         {"Reshape", "{}.flatten_query", {"{}.query_heads", "{}.flat_shape"}, "{}.query"},
         {"Reshape", "{}.flatten_gate", {"{}.gate_heads", "{}.flat_shape"}, "{}.gate"}},
        "layer.3.query_gate_split");
    EXPECT_EQ(weights_size(), 0u);  // shape constants live in the graph
    std::filesystem::remove(dir.file("weights.bin"));
  }
}

// ---- the feed-forward block ----

using FeedForwardBlock = testing::GraphTables;

// The node names and wiring of the block, the custom projections included.
std::vector<std::string> node_lines(const std::vector<NodeProto>& nodes) {
  std::vector<std::string> out;
  for (const NodeProto& n : nodes) {
    std::string line = n.op_type + " " + n.name + " (";
    // The first input is printed for each node; the bound on i only guards a node without inputs.
    for (std::size_t i = 0; i < n.input.size() && i < 1; ++i) line += n.input[i];
    // Further inputs are printed only for nodes with an empty domain, the standard operators. For
    // the packed projections the four weight names are left out, so tests that care about them
    // look at the input list.
    for (std::size_t i = 1; i < n.input.size() && n.domain.empty(); ++i) line += ", " + n.input[i];
    out.push_back(line + ") -> " + n.output[0]);
  }
  return out;
}

TEST_F(FeedForwardBlock, SiluWithoutSubNorm) {
  auto b = builder();
  const Arrays a = arrays(8, 1, 0, 0, 1);
  const float norm[] = {0.1f, 0.2f};
  // The order is gate, up, down. The first two map width 2 to 3 and the last maps 3 back to 2, so
  // the norm has 2 weights.
  const FeedForwardWeights w{a.matrix(3, 2), a.matrix(3, 2), a.matrix(2, 3), norm, std::nullopt,
                             FeedForwardActivation::Silu};
  ASSERT_TRUE(b.ffn_block("layer.0", "layer.0.post_attention", "layer.1.input", 1e-6f, w, true));
  // With Silu the gate is multiplied by its own sigmoid and then by the up projection. The
  // residual adds the block's original input, not the normalized one.
  const std::vector<std::string> want = {
      "Add layer.0.ffn_norm.zero_centered_scale (layer.0.ffn_norm.weight, layer.0.ffn_norm.unit) -> "
      "layer.0.ffn_norm.effective_weight",
      "Mul layer.0.ffn_norm.square (layer.0.post_attention, layer.0.post_attention) -> layer.0.ffn_norm.squared",
      "ReduceMean layer.0.ffn_norm.reduce (layer.0.ffn_norm.squared, layer.0.ffn_norm.axes) -> layer.0.ffn_norm.mean",
      "Add layer.0.ffn_norm.stabilize (layer.0.ffn_norm.mean, layer.0.ffn_norm.epsilon) -> "
      "layer.0.ffn_norm.stabilized",
      "Sqrt layer.0.ffn_norm.sqrt (layer.0.ffn_norm.stabilized) -> layer.0.ffn_norm.root",
      "Div layer.0.ffn_norm.divide (layer.0.post_attention, layer.0.ffn_norm.root) -> layer.0.ffn_norm.normalized",
      "Mul layer.0.ffn_norm.scale (layer.0.ffn_norm.normalized, layer.0.ffn_norm.effective_weight) -> "
      "layer.0.ffn_input",
      "QuarvelDravV2MpGemm layer.0.gate_projection (layer.0.ffn_input) -> layer.0.gate",
      "QuarvelDravV2MpGemm layer.0.up_projection (layer.0.ffn_input) -> layer.0.up",
      "Sigmoid layer.0.sigmoid (layer.0.gate) -> layer.0.gate_sigmoid",
      "Mul layer.0.silu (layer.0.gate, layer.0.gate_sigmoid) -> layer.0.activated_gate",
      "Mul layer.0.gated_multiply (layer.0.activated_gate, layer.0.up) -> layer.0.gated",
      "QuarvelDravV2MpGemm layer.0.down_projection (layer.0.gated) -> layer.0.ffn_output",
      "Add layer.0.ffn_residual (layer.0.post_attention, layer.0.ffn_output) -> layer.1.input",
  };
  EXPECT_EQ(node_lines(b.nodes()), want);
  // The printed lines omit the packed inputs, so the weight prefixes are checked here. Nodes 0 to
  // 6 are the norm, which puts gate at 7, up at 8 and down at 12.
  EXPECT_EQ(b.nodes()[7].input[1], "layer.0.gate.drav_payload");
  EXPECT_EQ(b.nodes()[8].input[1], "layer.0.up.drav_payload");
  EXPECT_EQ(b.nodes()[12].input[1], "layer.0.down.drav_payload");
}

TEST_F(FeedForwardBlock, SquaredReluWithSubNorm) {
  auto b = builder();
  const Arrays a = arrays(8, 1, 0, 0, 1);
  const float norm[] = {0.1f, 0.2f};
  const float sub[] = {1.0f, 2.0f, 3.0f};
  // The sub norm acts on the gated product, which has the inner width 3, so it takes 3 weights
  // where the first norm takes 2.
  const FeedForwardWeights w{a.matrix(3, 2), a.matrix(3, 2), a.matrix(2, 3), norm, std::span<const float>(sub),
                             FeedForwardActivation::SquaredRelu};
  // The final false applies to both norms: neither one gets a unit constant or a leading Add.
  ASSERT_TRUE(b.ffn_block("layer.2", "x", "y", 1e-5f, w, false));
  const auto lines = node_lines(b.nodes());
  // Skips the six nodes of the direct input norm, whose table is tested on its own above.
  const std::vector<std::string> tail(lines.begin() + 6, lines.end());
  // Squared Relu feeds the same Relu output to both sides of a Mul. The sub norm then sits between
  // the gated product and the down projection, which reads the normalized output.
  const std::vector<std::string> want = {
      "QuarvelDravV2MpGemm layer.2.gate_projection (layer.2.ffn_input) -> layer.2.gate",
      "QuarvelDravV2MpGemm layer.2.up_projection (layer.2.ffn_input) -> layer.2.up",
      "Relu layer.2.relu (layer.2.gate) -> layer.2.gate_relu",
      "Mul layer.2.relu_square (layer.2.gate_relu, layer.2.gate_relu) -> layer.2.activated_gate",
      "Mul layer.2.gated_multiply (layer.2.activated_gate, layer.2.up) -> layer.2.gated",
      "Mul layer.2.ffn_sub_norm.square (layer.2.gated, layer.2.gated) -> layer.2.ffn_sub_norm.squared",
      "ReduceMean layer.2.ffn_sub_norm.reduce (layer.2.ffn_sub_norm.squared, layer.2.ffn_sub_norm.axes) -> "
      "layer.2.ffn_sub_norm.mean",
      "Add layer.2.ffn_sub_norm.stabilize (layer.2.ffn_sub_norm.mean, layer.2.ffn_sub_norm.epsilon) -> "
      "layer.2.ffn_sub_norm.stabilized",
      "Sqrt layer.2.ffn_sub_norm.sqrt (layer.2.ffn_sub_norm.stabilized) -> layer.2.ffn_sub_norm.root",
      "Div layer.2.ffn_sub_norm.divide (layer.2.gated, layer.2.ffn_sub_norm.root) -> layer.2.ffn_sub_norm.normalized",
      "Mul layer.2.ffn_sub_norm.scale (layer.2.ffn_sub_norm.normalized, layer.2.ffn_sub_norm.weight) -> "
      "layer.2.ffn_sub_norm.output",
      "QuarvelDravV2MpGemm layer.2.down_projection (layer.2.ffn_sub_norm.output) -> layer.2.ffn_output",
      "Add layer.2.ffn_residual (x, layer.2.ffn_output) -> y",
  };
  EXPECT_EQ(tail, want);
  // The down projection's tensors come last, so the constants of the sub norm were added before
  // them.
  EXPECT_EQ(b.initializers().back().name, "layer.2.down.drav_rank_prefixes");
}

TEST_F(FeedForwardBlock, StopsAtTheFirstFailingProjection) {
  auto b = builder();
  const Arrays a = arrays(8, 1, 0, 0, 1);
  const float norm[] = {0.1f, 0.2f};
  // Only the up projection has a row count that does not fit, so everything before it succeeds and
  // the stopping point is known.
  const FeedForwardWeights w{a.matrix(3, 2), a.matrix(kBeyondInt64, 2), a.matrix(2, 3), norm, std::nullopt,
                             FeedForwardActivation::Silu};
  EXPECT_EQ(error_text(b.ffn_block("layer.0", "x", "y", 1e-6f, w, true)),
            "ONNX DRAV V2 matrix rows exceeds int64/usize");
  // The norm and the gate projection stay; the up projection left its four initializers and
  // no node, and nothing later was emitted.
  ASSERT_EQ(b.nodes().size(), 8u);
  // Seven nodes of the zero-centered norm and the gate projection make the eight.
  EXPECT_EQ(b.nodes().back().name, "layer.0.gate_projection");
  // The rank prefixes are the last of a matrix's four tensors, so the up projection had added all
  // of them before it failed.
  EXPECT_EQ(b.initializers().back().name, "layer.0.up.drav_rank_prefixes");
}

}  // namespace
}  // namespace quarvel
