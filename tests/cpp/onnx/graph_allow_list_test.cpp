/*
 * Checks which ONNX models the allow-list accepts and what it reports about the others. Small
 * helpers build ModelProto values in memory; the tests pass them to diagnose_unsupported_model, or
 * encoded bytes to diagnose_unsupported_graph, and compare the returned items with a written-out
 * list. Lists compare by order and length too, so the cases also pin the sequence of operator,
 * attribute, element-type and coverage findings. A model that cannot be examined gives an error
 * instead of items. The last test runs whole fixture and exported graphs, which must give no
 * items.
 */
#include "onnx/model/graph_allow_list.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "mapped_pair.hpp"
#include "onnx/model/qwen35_bundle_encoding.hpp"
#include "platform/fs.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Items = std::vector<UnsupportedGraphDiagnostic>;
using Cat = DiagnosticCategory;

// The defaults give a node one input, one output and the empty, standard domain. Cases that depend
// on wiring must pass their own output names, because otherwise every node here produces "y".
NodeProto node(std::string name, std::string op, std::vector<std::string> inputs = {"x"},
               std::vector<AttributeProto> attributes = {}, std::string domain = "",
               std::vector<std::string> outputs = {"y"}) {
  NodeProto n;
  n.name = std::move(name);
  n.op_type = std::move(op);
  n.domain = std::move(domain);
  n.input = std::move(inputs);
  n.output = std::move(outputs);
  n.attribute = std::move(attributes);
  return n;
}

// Puts the node in the quarvel.ops domain and leaves its output at the default "y"; a test that
// needs other outputs has to assign them afterwards.
NodeProto custom(std::string name, std::string op, std::vector<AttributeProto> attributes,
                 std::vector<std::string> inputs = {"x"}) {
  return node(std::move(name), std::move(op), std::move(inputs), std::move(attributes), "quarvel.ops");
}

AttributeProto ai(std::string name, std::int64_t v) { return attribute_int(std::move(name), v); }

// The default imports, 21 for the standard domain and 2 for quarvel.ops, satisfy every listed
// operator, so a case that keeps them can fail only for some other reason. Opset cases pass their
// own list, and leaving a domain out of it means it is not imported.
ModelProto graph_of(std::vector<NodeProto> nodes, std::vector<OperatorSetIdProto> opsets = {{"", 21},
                                                                                          {"quarvel.ops", 2}}) {
  ModelProto m;
  m.opset_import = std::move(opsets);
  GraphProto g;
  g.node = std::move(nodes);
  m.graph = std::move(g);
  return m;
}

// A diagnosis error yields an empty list here, which would look just like a clean model. The
// EXPECT_TRUE is what makes a case that expects no items fail then.
Items diagnose(const ModelProto& m) {
  auto r = diagnose_unsupported_model(m);
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Items{};
}

UnsupportedGraphDiagnostic item(std::string subject, std::string message, Cat c) {
  return {std::move(subject), std::move(message), c};
}

// Leaves out scale_group_size, although that attribute is on the supported list: the attribute
// cases use this set to show that it may be absent.
std::vector<AttributeProto> drav_attributes() {
  return {ai("K", 256), ai("rows", 4), ai("codec", 0), ai("terminal_map_value", 3)};
}
// The order matters, since slots are matched by name suffix. Slot 2 has to end in .drav_scales and
// slot 4 in .drav_rank_prefixes.
std::vector<std::string> drav_inputs() {
  return {"x", "w.drav_payload", "w.drav_scales", "w.drav_allocation_map", "w.drav_rank_prefixes"};
}
// The default head counts divide evenly, 4 by 2, so the node draws no item unless a case passes
// other counts.
std::vector<AttributeProto> deltanet_attributes(std::int64_t key_heads = 2, std::int64_t value_heads = 4) {
  return {ai("conv_kernel_dim", 4), ai("num_key_heads", key_heads), ai("num_value_heads", value_heads),
          ai("key_head_dim", 8), ai("value_head_dim", 8)};
}

// Exercises the lookups directly, without a whole model. In node_supported the second argument is
// the imported quarvel.ops version and the third is the standard one.
TEST(GraphAllowList, CustomRowsAdmitTheirDomainVersions) {
  // Versions 0 to 4 of the imported custom domain against the version column.
  const struct {
    const char* op;
    // An operator may be admitted at several versions, and the sets differ: the ternary operators
    // start at 1, while QuarvelKvAttention goes on to 3.
    std::vector<std::int64_t> admitted;
  } rows[] = {
      {"QuarvelTernaryMpGemm", {1, 2}}, {"QuarvelTernaryEmbedding", {1, 2}}, {"QuarvelDravV2MpGemm", {2}},
      {"QuarvelDravV2Embedding", {2}},  {"QuarvelKvAttention", {2, 3}},      {"QuarvelQwenDeltaNet", {2}},
  };
  for (const auto& row : rows) {
    // The node carries no attributes and is still expected to be supported at the admitted
    // versions, so this lookup does not judge missing attributes; that is left to the diagnosis.
    const NodeProto n = custom("n", row.op, {});
    // The range reaches past both ends of each admitted set. For {2, 3}, versions 0, 1 and 4 must
    // be refused.
    for (std::int64_t v = 0; v <= 4; ++v) {
      const bool expected = std::ranges::find(row.admitted, v) != row.admitted.end();
      EXPECT_EQ(node_supported(n, v, 21), expected) << row.op << " at " << v;
    }
    // A missing custom import is not treated as some default version, even when the standard
    // import is right.
    EXPECT_FALSE(node_supported(n, std::nullopt, 21));
    // The attribute list is looked up without a version, which is why a node at a wrong version
    // can still have its attributes checked.
    EXPECT_FALSE(supported_attributes(n).empty());
  }
  // The standard rows need exactly 21 of the empty domain; names and domains compare exactly.
  EXPECT_TRUE(node_supported(node("a", "Add"), std::nullopt, 21));
  EXPECT_FALSE(node_supported(node("a", "Add"), 2, 20));
  // Having the custom import does not make up for a missing standard one.
  EXPECT_FALSE(node_supported(node("a", "Add"), 2, std::nullopt));
  EXPECT_FALSE(node_supported(node("a", "add"), 2, 21));
  // The spelled-out name "ai.onnx" is not folded into the empty domain.
  EXPECT_FALSE(node_supported(node("a", "Add", {"x"}, {}, "ai.onnx"), 2, 21));
  EXPECT_FALSE(node_supported(node("a", "QuarvelTernaryMpGemm"), 2, 21));  // custom name, standard domain
  EXPECT_EQ(supported_attributes(node("t", "Transpose")).size(), 1u);
  EXPECT_EQ(supported_attributes(node("t", "Transpose"))[0], "perm");
  EXPECT_TRUE(supported_attributes(node("a", "Add")).empty());
  // An operator that is not listed gives the same empty list as Add, which is listed but takes no
  // attributes. An empty list therefore says nothing about support.
  EXPECT_TRUE(supported_attributes(node("a", "Conv")).empty());
  // The node is a temporary that is gone by the next statement, so the returned list must not
  // point into it.
  const auto drav = supported_attributes(custom("d", "QuarvelDravV2MpGemm", {}));
  EXPECT_EQ(std::vector<std::string_view>(drav.begin(), drav.end()),
            (std::vector<std::string_view>{"K", "rows", "codec", "scale_group_size", "terminal_map_value"}));
  // Items need a subject that can be read even for a nameless node, so an empty name is replaced
  // and other names pass through unchanged.
  EXPECT_EQ(diagnostic_subject(""), "<unnamed node>");
  EXPECT_EQ(diagnostic_subject("a.b"), "a.b");
}

// Pins which message is chosen when an operator is refused. In the standard domain a wrong version
// is reported before the name is looked at. In quarvel.ops, an operator admitted from 2 on names
// the opset it requires, a ternary operator at 3 gets the general opset message, and an unknown
// name is reported as such at 2 but as an unsupported opset at 7.
TEST(GraphAllowList, OperatorPass) {
  const struct {
    const char* name;
    ModelProto model;
    // One item is expected per refused node, in node order; a wrong standard opset is repeated for
    // each node rather than reported once for the model.
    Items expected;
  } cases[] = {
      {"standard opset 20", graph_of({node("a", "Add"), node("", "Mul")}, {{"", 20}, {"quarvel.ops", 2}}),
       {item("a", "unsupported standard ONNX opset 20", Cat::Operator),
        item("<unnamed node>", "unsupported standard ONNX opset 20", Cat::Operator)}},
      {"no standard import", graph_of({node("a", "Add")}, {{"quarvel.ops", 2}}),
       {item("a", "unsupported standard ONNX opset missing", Cat::Operator)}},
      {"unknown standard operator", graph_of({node("c", "Conv")}),
       {item("c", "unsupported operator ::Conv", Cat::Operator)}},
      {"another domain", graph_of({node("c", "Add", {"x"}, {}, "com.microsoft")}),
       {item("c", "unsupported operator com.microsoft::Add", Cat::Operator)}},
      {"opset-2 operator at 1", graph_of({custom("d", "QuarvelQwenDeltaNet", deltanet_attributes())},
                                         {{"", 21}, {"quarvel.ops", 1}}),
       {item("d", "operator requires quarvel.ops opset 2, imported 1", Cat::Operator)}},
      {"opset-2 operator without import", graph_of({custom("k", "QuarvelKvAttention", {})}, {{"", 21}}),
       {item("k", "operator requires quarvel.ops opset 2, imported missing", Cat::Operator)}},
      {"DRAV V2 at 3", graph_of({custom("g", "QuarvelDravV2MpGemm", drav_attributes(), drav_inputs())},
                                {{"", 21}, {"quarvel.ops", 3}}),
       {item("g", "operator requires quarvel.ops opset 2, imported 3", Cat::Operator)}},
      {"ternary at 3", graph_of({custom("t", "QuarvelTernaryMpGemm", {ai("K", 4), ai("format", 0)})},
                                {{"", 21}, {"quarvel.ops", 3}}),
       {item("t", "unsupported quarvel.ops opset 3", Cat::Operator)}},
      {"unknown custom operator at 2", graph_of({custom("u", "QuarvelSoftmax", {})}),
       {item("u", "unsupported operator quarvel.ops::QuarvelSoftmax", Cat::Operator)}},
      {"unknown custom operator at 7", graph_of({custom("u", "QuarvelSoftmax", {})}, {{"", 21}, {"quarvel.ops", 7}}),
       {item("u", "unsupported quarvel.ops opset 7", Cat::Operator)}},
      {"other domains' imports are ignored",
       graph_of({node("a", "Add")}, {{"ai.onnx.ml", 3}, {"", 21}, {"com.example", 1}}), {}},
  };
  // The case name is streamed into the failure text, as the loop would otherwise not tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(diagnose(c.model), c.expected) << c.name;
}

// Attribute items use the node name, a dot and the attribute name as their subject. The operator
// item for a node comes before its attribute items, and a refused operator does not stop the
// attribute checks.
TEST(GraphAllowList, AttributeRules) {
  const auto softmax = [](AttributeProto a) { return graph_of({node("s", "Softmax", {"x"}, {std::move(a)})}); };
  // The value -1 would be accepted for this axis, so the changed type code is the only thing
  // wrong. The single expected item shows that the type is checked before the value is judged.
  AttributeProto floaty = ai("axis", -1);
  floaty.kind = 1;
  // Several values sit right at a limit. 4294967295 is the largest unsigned 32-bit number and
  // passes, while 4294967296 is one more and fails. For divisibility, 6 by 4 leaves 2 and 40 by 16
  // leaves 8, so both are reported, whereas 48 is three times 16.
  const struct {
    const char* name;
    // The DRAV V2 arity case has only two inputs and expects a single item: a wrong input count is
    // reported alone, without further items for the slots that are not there. With five inputs,
    // each badly named slot gets its own item.
    ModelProto model;
    // Checks across attributes report after those on single values, so the n_kv_head item comes
    // last although that attribute stands second on the node. Three copies of n_head give one item
    // with the count, not one per copy, and with n_kv_head missing there is no divisibility item.
    // past_tokens is required at opset 2 but may be left out at 3.
    Items expected;
  } cases[] = {
      {"softmax axis -1", softmax(ai("axis", -1)), {}},
      {"softmax axis 1", softmax(ai("axis", 1)), {item("s.axis", "attention softmax axis must be -1, got 1", Cat::Attribute)}},
      {"wrong attribute type", softmax(floaty), {item("s.axis", "expected ONNX attribute type 2, got 1", Cat::Attribute)}},
      {"unlisted attribute", graph_of({node("a", "Add", {"x"}, {ai("axis", 0)})}),
       {item("a.axis", "unsupported attribute", Cat::Attribute)}},
      {"unnamed attribute", graph_of({node("", "Add", {"x"}, {ai("", 0)})}),
       {item("<unnamed node>.<unnamed attribute>", "unsupported attribute", Cat::Attribute)}},
      // The operator, then each of its attributes: three items.
      {"unsupported operator with two attributes", graph_of({node("c", "Conv", {"x"}, {ai("group", 1), ai("axis", 0)})}),
       {item("c", "unsupported operator ::Conv", Cat::Operator), item("c.group", "unsupported attribute", Cat::Attribute),
        item("c.axis", "unsupported attribute", Cat::Attribute)}},
      // A listed operator at a wrong version keeps its attribute list.
      {"wrong version keeps attributes",
       graph_of({custom("t", "QuarvelTernaryMpGemm", {ai("K", 0), ai("format", 0)})}, {{"", 21}, {"quarvel.ops", 5}}),
       {item("t", "unsupported quarvel.ops opset 5", Cat::Operator),
        item("t.K", "K must be positive, got 0", Cat::Attribute)}},
      {"reduce keepdims", graph_of({node("r", "ReduceMean", {"x"}, {ai("keepdims", 0)})}),
       {item("r.keepdims", "RMSNorm reduction must keep dimensions, got 0", Cat::Attribute)}},
      {"perm 0 2 1", graph_of({node("t", "Transpose", {"x"}, {attribute_ints("perm", {0, 2, 1})})}), {}},
      {"perm 0 1 1", graph_of({node("t", "Transpose", {"x"}, {attribute_ints("perm", {0, 1, 1})})}),
       {item("t.perm", "expected a rank-3 permutation of [0, 1, 2], got [0, 1, 1]", Cat::Attribute)}},
      {"perm of rank 4", graph_of({node("t", "Transpose", {"x"}, {attribute_ints("perm", {0, 1, 2, 3})})}),
       {item("t.perm", "expected a rank-3 permutation of [0, 1, 2], got [0, 1, 2, 3]", Cat::Attribute)}},
      {"perm as INT", graph_of({node("t", "Transpose", {"x"}, {ai("perm", 1)})}),
       {item("t.perm", "expected ONNX attribute type 7, got 2", Cat::Attribute)}},
      {"ternary format and K", graph_of({custom("t", "QuarvelTernaryEmbedding", {ai("K", -3), ai("format", 2)})}),
       {item("t.K", "K must be positive, got -3", Cat::Attribute),
        item("t.format", "unsupported format code 2", Cat::Attribute)}},
      {"DRAV V2 without scale_group_size", graph_of({custom("g", "QuarvelDravV2MpGemm", drav_attributes(), drav_inputs())}),
       {}},
      {"DRAV V2 scale_group_size 32",
       graph_of({custom("g", "QuarvelDravV2MpGemm",
                        {ai("K", 256), ai("rows", 0), ai("codec", 3), ai("scale_group_size", 32),
                         ai("terminal_map_value", 4294967296)},
                        drav_inputs())}),
       {item("g.rows", "K must be positive, got 0", Cat::Attribute),
        item("g.codec", "unsupported DRAV V2 codec code 3", Cat::Attribute),
        item("g.scale_group_size", "unsupported DRAV V2 scale-group size 32", Cat::Attribute),
        item("g.terminal_map_value", "terminal_map_value must fit unsigned 32 bits", Cat::Attribute)}},
      {"DRAV V2 largest terminal value",
       graph_of({custom("g", "QuarvelDravV2Embedding",
                        {ai("K", 256), ai("rows", 4), ai("codec", 2), ai("scale_group_size", 64),
                         ai("terminal_map_value", 4294967295)},
                        drav_inputs())}),
       {}},
      {"DRAV V2 arity", graph_of({custom("g", "QuarvelDravV2MpGemm", drav_attributes(), {"x", "w.drav_payload"})}),
       {item("g", "DRAV V2 mpGEMM requires five inputs and one output, got 2 inputs and 1 outputs", Cat::Operator)}},
      {"DRAV V2 slots",
       graph_of({custom("g", "QuarvelDravV2MpGemm", drav_attributes(),
                        {"x", "w.drav_payload", "w.scales", "w.drav_allocation_map", "w.drav_rank_prefix"})}),
       {item("g", "DRAV V2 input slot 2 must bind a .drav_scales initializer", Cat::Operator),
        item("g", "DRAV V2 input slot 4 must bind a .drav_rank_prefixes initializer", Cat::Operator)}},
      {"KV attention at 3 without past_tokens",
       graph_of({custom("k", "QuarvelKvAttention", {ai("n_head", 4), ai("n_kv_head", 2), ai("head_dim", 8)})},
                {{"", 21}, {"quarvel.ops", 3}}),
       {}},
      {"KV attention at 2 without past_tokens",
       graph_of({custom("k", "QuarvelKvAttention", {ai("n_head", 4), ai("n_kv_head", 2), ai("head_dim", 8)})}),
       {item("k.past_tokens", "missing required attribute", Cat::Attribute)}},
      {"KV attention values",
       graph_of({custom("k", "QuarvelKvAttention",
                        {ai("n_head", 6), ai("n_kv_head", 4), ai("head_dim", 0), ai("past_tokens", -1)})}),
       {item("k.head_dim", "head_dim must be positive, got 0", Cat::Attribute),
        item("k.past_tokens", "past_tokens must be nonnegative, got -1", Cat::Attribute),
        item("k.n_kv_head", "n_head 6 is not divisible by n_kv_head 4", Cat::Attribute)}},
      {"duplicate and missing",
       graph_of({custom("k", "QuarvelKvAttention",
                        {ai("n_head", 4), ai("n_head", 4), ai("n_head", 8), ai("head_dim", 8), ai("past_tokens", 0)})}),
       {item("k.n_head", "duplicate attribute appears 3 times", Cat::Attribute),
        item("k.n_kv_head", "missing required attribute", Cat::Attribute)}},
      {"DeltaNet heads", graph_of({custom("d", "QuarvelQwenDeltaNet", deltanet_attributes(16, 40))}),
       {item("d.num_value_heads", "num_value_heads 40 is not divisible by num_key_heads 16", Cat::Attribute)}},
      {"DeltaNet pinned heads", graph_of({custom("d", "QuarvelQwenDeltaNet", deltanet_attributes(16, 48))}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnose(c.model), c.expected) << c.name;
}

// A Concat has no attribute that says what it is for, so its role is worked out from the node
// name, the producers of its inputs, and the graph's inputs and outputs. The role then decides
// which axis is allowed: -1 for RoPE, 1 for angle duplication, 0 for the KV cache. With no role
// found, the item is about the role and not about the axis value.
TEST(GraphAllowList, ConcatRoles) {
  // The output carries the plain name and the node a suffixed one, because producers are found by
  // output name.
  const auto slice = [](std::string out) { return node(out + ".slice", "Slice", {"src"}, {}, "", {out}); };
  // The default output "joined" is neither a graph output nor read by another node in these cases,
  // so a role that depends on where the result goes cannot match by accident.
  const auto concat = [](std::string name, std::vector<std::string> inputs, std::int64_t axis,
                         std::string out = "joined") {
    return node(std::move(name), "Concat", std::move(inputs), {ai("axis", axis)}, "", {std::move(out)});
  };
  // The cache pattern needs both ends: past_k.0 is a graph input and present_k.0 a graph output.
  ModelProto kv_direct = graph_of({concat("kv", {"past_k.0", "new"}, 0, "present_k.0")});
  kv_direct.graph->input = {{"past_k.0", std::nullopt}};
  kv_direct.graph->output = {{"present_k.0", std::nullopt}};
  // Here the past reaches the Concat through a Slice. The axis is wrong on purpose, so the
  // expected message names the KV cache role and proves that it was still recognized.
  ModelProto kv_sliced = graph_of({node("keep", "Slice", {"past_k.0"}, {}, "", {"kept"}),
                                   concat("kv", {"kept", "new"}, 1, "present_k.0")});
  kv_sliced.graph->input = kv_direct.graph->input;
  kv_sliced.graph->output = kv_direct.graph->output;
  // Same graph input as the direct case, but the result goes to a name that is not a graph output,
  // so no role may be found.
  ModelProto kv_not_output = graph_of({concat("kv", {"past_k.0", "new"}, 0, "elsewhere")});
  kv_not_output.graph->input = kv_direct.graph->input;

  // These small graphs also draw items of other kinds, for example for graph inputs declared
  // without a type. Only the attribute category is kept. The filter does not look at the node, so
  // an attribute item from a node other than the Concat would show up as well.
  const auto only_concat_items = [](const Items& all) {
    Items out;
    for (const auto& i : all) {
      if (i.category == Cat::Attribute) out.push_back(i);
    }
    return out;
  };
  const struct {
    const char* name;
    ModelProto model;
    // In the fusion pair, the two Mul producers alone are not enough: the role appears only when a
    // QuarvelTernaryMpGemm reads the joined output.
    Items expected;
  } cases[] = {
      {"RoPE of two slices", graph_of({slice("a"), slice("b"), concat("rope", {"a", "b"}, -1)}), {}},
      {"RoPE of two slices, axis 2", graph_of({slice("a"), slice("b"), concat("rope", {"a", "b"}, 2)}),
       {item("rope.axis", "RoPE concat axis must be -1, got 2", Cat::Attribute)}},
      {"RoPE of a negation", graph_of({node("n", "Neg", {"x"}, {}, "", {"a"}), slice("b"), concat("rope", {"a", "b"}, -1)}),
       {}},
      {"not RoPE when the second is no slice",
       graph_of({slice("a"), node("n", "Neg", {"x"}, {}, "", {"b"}), concat("c", {"a", "b"}, -1)}),
       {item("c.axis", "concat node has no supported semantic role", Cat::Attribute)}},
      {"angle duplication", graph_of({concat("rope.duplicate_angles", {"f", "f"}, 1)}), {}},
      {"angle duplication of three", graph_of({concat("rope.duplicate_angles", {"f", "f", "f"}, 0)}),
       {item("rope.duplicate_angles.axis", "RoPE angle duplication concat axis must be 1, got 0", Cat::Attribute)}},
      {"three inputs", graph_of({concat("c", {"a", "b", "c"}, 0)}),
       {item("c.axis", "concat node has no supported semantic role", Cat::Attribute)}},
      {"MTP fusion",
       graph_of({node("m1", "Mul", {"x"}, {}, "", {"a"}), node("m2", "Mul", {"x"}, {}, "", {"b"}),
                 concat("fuse", {"a", "b"}, 1, "fused"),
                 custom("fc", "QuarvelTernaryMpGemm", {ai("K", 8), ai("format", 0)}, {"fused", "w.packed", "w.scales"})}),
       {}},
      {"fusion needs the product", graph_of({node("m1", "Mul", {"x"}, {}, "", {"a"}),
                                             node("m2", "Mul", {"x"}, {}, "", {"b"}), concat("fuse", {"a", "b"}, 1)}),
       {item("fuse.axis", "concat node has no supported semantic role", Cat::Attribute)}},
      {"KV cache of an input", kv_direct, {}},
      {"KV cache of a slice, axis 1", kv_sliced,
       {item("kv.axis", "KV cache concat axis must be 0, got 1", Cat::Attribute)}},
      {"KV cache into no output", kv_not_output,
       {item("kv.axis", "concat node has no supported semantic role", Cat::Attribute)}},
  };
  for (const auto& c : cases) EXPECT_EQ(only_concat_items(diagnose(c.model)), c.expected) << c.name;

  // The producer is the first node with that output.
  ModelProto first_wins = graph_of({slice("a"), node("n", "Neg", {"x"}, {}, "", {"a"}), slice("b"),
                                    concat("rope", {"a", "b"}, -1)});
  EXPECT_TRUE(only_concat_items(diagnose(first_wins)).empty());
}

// Covers the two last kinds of finding in one model. The element type a tensor must have follows
// from its name or its place in the graph, and a tensor for which nothing is known is reported
// even if its type is an ordinary one.
TEST(GraphAllowList, ElementTypesAndCoverage) {
  // Neither shape nor data is set, as the expected items concern the name and the element type
  // alone.
  const auto tensor = [](std::string name, std::int32_t type) {
    TensorProto t;
    t.name = std::move(name);
    t.data_type = type;
    return t;
  };
  const auto typed = [](std::string name, std::int32_t elem) {
    return ValueInfoProto{std::move(name), TypeProto{TensorTypeProto{elem, std::nullopt}}};
  };
  // conv_state.0 is this node's first input, and next_conv.0 becomes its second output below. Both
  // are also declared as a float graph input and output, and neither draws an item.
  ModelProto m = graph_of({custom("d", "QuarvelQwenDeltaNet", deltanet_attributes(), {"conv_state.0", "raw"})});
  m.graph->node[0].output = {"core", "next_conv.0"};
  // Right and wrong entries are mixed: the payload, attention.scale and sequence.one pass, and the
  // other three are reported in their order here.
  m.graph->initializer = {tensor("w.drav_scales", onnx_dtype::kFloat), tensor("w.drav_payload", onnx_dtype::kUint8),
                          tensor("attention.scale", onnx_dtype::kFloat), tensor("x.gqa_repeats", onnx_dtype::kFloat),
                          tensor("bias", onnx_dtype::kFloat), tensor("sequence.one", onnx_dtype::kInt64)};
  // Two ways of lacking a type are covered: target_hidden has no type at all, and hidden has one
  // without a tensor type in it. Both are reported as a missing type.
  m.graph->input = {typed("tokens", onnx_dtype::kInt64), typed("conv_state.0", onnx_dtype::kFloat),
                    typed("past_v.3", onnx_dtype::kFloat16), ValueInfoProto{"target_hidden", std::nullopt},
                    ValueInfoProto{"hidden", TypeProto{}}, ValueInfoProto{"extra", std::nullopt},
                    typed("mask", onnx_dtype::kFloat)};
  m.graph->output = {typed("next_conv.0", onnx_dtype::kFloat), typed("present_k.0", onnx_dtype::kFloat),
                     typed("mtp.logits", onnx_dtype::kInt64), typed("core.extra", onnx_dtype::kFloat)};
  // The name hidden appears a second time, now as float, and passes. The same name is thus judged
  // separately in each list that holds it.
  m.graph->value_info = {typed("hidden", onnx_dtype::kFloat), typed("other", onnx_dtype::kFloat)};
  // The prefix ends in a dot, so the key without it is ignored. A key that is nothing but the
  // prefix leaves an empty subject, which gets a placeholder, and its second occurrence is
  // reported again rather than merged.
  m.metadata_props = {metadata("quarvel.coverage.unresolved.", "vision"),
                      metadata("quarvel.coverage.unresolved.visual.merger", "deferred"),
                      metadata("quarvel.coverage.unresolved", "not the prefix"),
                      metadata("quarvel.coverage.unresolved.", "again")};
  // The order is initializers, inputs, outputs, value_info, then coverage, each in the order of
  // the model's own list.
  const Items expected = {
      item("initializer w.drav_scales", "expected ONNX dtype 10, got 1", Cat::TensorElementType),
      item("initializer x.gqa_repeats", "expected ONNX dtype 7, got 1", Cat::TensorElementType),
      item("initializer bias", "dtype 1 has no supported contract for this tensor", Cat::TensorElementType),
      item("input past_v.3", "expected ONNX dtype 1, got 10", Cat::TensorElementType),
      item("input target_hidden", "expected ONNX dtype 1, got missing type", Cat::TensorElementType),
      item("input hidden", "expected ONNX dtype 1, got missing type", Cat::TensorElementType),
      item("input extra", "missing type has no supported contract for this tensor", Cat::TensorElementType),
      item("input mask", "dtype 1 has no supported contract for this tensor", Cat::TensorElementType),
      item("output mtp.logits", "expected ONNX dtype 1, got 7", Cat::TensorElementType),
      item("output core.extra", "dtype 1 has no supported contract for this tensor", Cat::TensorElementType),
      item("value_info other", "dtype 1 has no supported contract for this tensor", Cat::TensorElementType),
      item("<unnamed coverage item>", "coverage item is unresolved: vision", Cat::Coverage),
      item("visual.merger", "coverage item is unresolved: deferred", Cat::Coverage),
      item("<unnamed coverage item>", "coverage item is unresolved: again", Cat::Coverage),
  };
  EXPECT_EQ(diagnose(m), expected);

  Items pushed;
  push_dtype_diagnostic(pushed, "input q", true, onnx_dtype::kFloat, onnx_dtype::kFloat);
  EXPECT_TRUE(pushed.empty());
  // The flag tells whether a type was present. When it is false the item says "missing type", even
  // though the two codes passed are equal.
  push_dtype_diagnostic(pushed, "input q", false, onnx_dtype::kFloat, onnx_dtype::kFloat);
  EXPECT_EQ(pushed, (Items{item("input q", "expected ONNX dtype 1, got missing type", Cat::TensorElementType)}));
}

// Problems that keep the model from being examined come back as the error of the result, so no
// partial list of items is returned with them.
TEST(GraphAllowList, ErrorsBeforeThePasses) {
  ModelProto no_graph;
  EXPECT_EQ(error_text(diagnose_unsupported_model(no_graph)), "invalid Quarvel ONNX model: graph is missing");
  // Both domains are repeated, yet one error is expected. It names quarvel.ops, whose second entry
  // also comes first in the list.
  ModelProto both_twice = graph_of({}, {{"quarvel.ops", 2}, {"", 21}, {"quarvel.ops", 3}, {"", 21}});
  EXPECT_EQ(error_text(diagnose_unsupported_model(both_twice)),
            "invalid Quarvel ONNX model: duplicate opset import for domain quarvel.ops");
  // The empty domain would be invisible in a message, so it is spelled out in words.
  ModelProto standard_twice = graph_of({}, {{"", 21}, {"", 20}});
  EXPECT_EQ(error_text(diagnose_unsupported_model(standard_twice)),
            "invalid Quarvel ONNX model: duplicate opset import for standard ONNX domain");
  // A missing graph is found before the imports are read.
  ModelProto missing_and_twice = both_twice;
  // The copy keeps its repeated imports, so it has both problems and the message shows which one
  // is found first.
  missing_and_twice.graph.reset();
  EXPECT_EQ(error_text(diagnose_unsupported_model(missing_and_twice)), "invalid Quarvel ONNX model: graph is missing");

  // From bytes: the size cap, then the decoder's own message.
  const std::vector<std::uint8_t> too_large(kMaxOnnxModelBytes + 1, 0);
  // The limit is 64 MiB, 64 * 1024 * 1024 = 67108864, and the buffer is one byte longer. The size
  // message, not a decoding one, must be returned for it.
  EXPECT_EQ(error_text(diagnose_unsupported_graph(too_large)), "invalid Quarvel ONNX model: protobuf exceeds 67108864 bytes");
  const std::vector<std::uint8_t> truncated = {0x3a, 0x05, 0x0a};
  EXPECT_EQ(error_text(diagnose_unsupported_graph(truncated)),
            "invalid Quarvel ONNX model: failed to decode Protobuf message: ModelProto.graph: buffer underflow");
  // Zero bytes are a valid Protobuf message with no fields set, so decoding succeeds and the
  // missing graph is what gets reported.
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(error_text(diagnose_unsupported_graph(empty)), "invalid Quarvel ONNX model: graph is missing");
}

// ASSERT_TRUE leaves only this helper, so a caller goes on to its next graph. Each item is added
// as a failure of its own, which shows all findings of a graph in one run.
void expect_no_items(const std::vector<std::uint8_t>& graph, const char* what) {
  auto items = diagnose_unsupported_graph(graph);
  ASSERT_TRUE(items) << what << ": " << error_text(items);
  for (const auto& i : *items) ADD_FAILURE() << what << ": " << i.subject << ": " << i.message;
}

TEST(GraphAllowList, TheVerifierFixtureHasNoItems) {
  // Both variants of the bundle are diagnosed, each with a fresh directory, and its language and
  // MTP graphs are checked separately.
  for (const bool dynamic : {true, false}) {
    testing::TempDir dir;
    const auto bundle = testing::tiny_bundle(dir, {.dynamic = dynamic});
    expect_no_items(bundle.language, "fixture language graph");
    expect_no_items(bundle.mtp, "fixture MTP graph");
  }
  // The graphs the export writes: the language graph over DeltaNet and full-attention
  // layers, and the MTP drafter sharing its embedding and head.
  for (const std::uint32_t layers : {4u, 8u}) {
    testing::MappedQwenPair pair(layers, 4);
    testing::TempDir dir;
    auto file = create_new(dir.file("weights.bin"), 0644);
    ASSERT_TRUE(file);
    // The weights go into the file, whose handle is moved into the call, while the encoded graphs
    // come back in memory and can be diagnosed directly.
    auto encoded = encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(pair.language, pair.mtp,
                                                                              std::move(*file), testing::kPairAncestry);
    ASSERT_TRUE(encoded) << encoded.error().message();
    expect_no_items(encoded->language, "exported language graph");
    expect_no_items(encoded->mtp, "exported MTP graph");
  }
}

}  // namespace
}  // namespace quarvel
