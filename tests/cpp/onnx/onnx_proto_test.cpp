/*
 * Tests the protobuf encoder and decoder for the ONNX model subset. Encoding is pinned as exact
 * bytes, and rich_model, which uses the unusual forms of presence, is taken through encode and
 * decode and must come back equal. Hand-written hex then covers what other writers may send and
 * which faults must be refused, with the message path each error names. The last tests bound size,
 * nesting and memory and damage valid bytes at random. Models are encoded through encode_model, so
 * those calls also check the computed length against the real one.
 */
#include "onnx/model/onnx_proto.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/hex.hpp"

namespace quarvel {
namespace {

using testing::from_hex;
using testing::hex;
using Bytes = std::vector<std::uint8_t>;

// Every length prefix depends on encoded_len, so it must match the bytes written exactly. Capacity
// equal to size shows that the buffer was allocated at that length and never grew past it.
Bytes encode_model(const ModelProto& m) {
  auto out = encode(m);
  EXPECT_TRUE(out);
  EXPECT_EQ(out->size(), encoded_len(m));
  EXPECT_EQ(out->capacity(), out->size());
  return *out;
}

// Encodes m as a field of an outer message: tag, length, then body. This reaches message types
// that are not a whole model.
template <class M>
std::string embedded(std::uint32_t field, const M& m) {
  Bytes out;
  encode(field, m, out);
  return hex(out);
}

// A model touching every member of the subset, for round trips and the damage loop.
ModelProto rich_model() {
  ModelProto m;
  m.ir_version = 10;
  m.producer_name = "quarvel-onnx";
  m.producer_version = "1.1.0-rc.2";
  m.domain = "quarvel.ops";
  m.model_version = 3;
  m.opset_import = {{"", 21}, {"quarvel.ops", 2}};
  m.metadata_props = {{"quarvel.schema_version", "3"}, {"quarvel.graph_kind", "qwen-causal-lm"}, {"k", ""}};
  GraphProto g;
  g.name = "quarvel.qwen_causal_lm.dynamic";
  NodeProto n;
  // The empty middle element must survive, because dropping it would move "c" to another position.
  n.input = {"a", "", "c"};
  n.output = {"y"};
  n.name = "layer.0.mlp";
  n.op_type = "QuarvelDravV2MpGemm";
  n.domain = "quarvel.ops";
  // Includes a zero and negative values: zero is a value the encoder may leave out, and a negative
  // one takes the longest varint.
  n.attribute = {attribute_int("K", 5120), attribute_int("zero", 0), attribute_ints("axes", {-1, 0, 7}),
                 attribute_int("neg", -3)};
  g.node.push_back(n);
  g.node.push_back(NodeProto{{"y"}, {"z"}, "relu", "Relu", {}, ""});
  TensorProto inline_t;
  inline_t.dims = {2};
  inline_t.data_type = 7;
  inline_t.name = "shape";
  // Holds zero and 0xff bytes, which must pass through as raw bytes; 0xff would be refused in a
  // string member.
  inline_t.raw_data = {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  TensorProto ext;
  ext.dims = {0, 3, -1};
  ext.data_type = 1;
  ext.name = "w";
  ext.external_data = {{"location", "weights.bin"}, {"offset", "64"}, {"length", "0"}};
  ext.data_location = 1;
  g.initializer = {inline_t, ext};
  ValueInfoProto in;
  in.name = "tokens";
  // The four states a dimension can have: named, value 0, unset, and named with an empty string.
  // None may turn into another on the way through.
  in.type = TypeProto{TensorTypeProto{7, TensorShapeProto{{TensorDimensionProto::dim_param("query_tokens"),
                                                          TensorDimensionProto::dim_value(0),
                                                          TensorDimensionProto{},
                                                          TensorDimensionProto::dim_param("")}}}};
  // The shape is present but has no dimensions, which must stay apart from a missing shape, as in
  // the value_info entry below.
  ValueInfoProto scalar{"past_tokens", TypeProto{TensorTypeProto{7, TensorShapeProto{}}}};
  // A type that is present without any alternative set, next to a value with no type at all.
  ValueInfoProto untyped{"u", TypeProto{}};
  ValueInfoProto no_type{"v", std::nullopt};
  g.input = {in, scalar};
  g.output = {untyped, no_type};
  g.value_info = {ValueInfoProto{"w", TypeProto{TensorTypeProto{1, std::nullopt}}}};
  m.graph = std::move(g);
  return m;
}

TEST(OnnxProto, EncodingRulesAsBytes) {
  // (what, encoded bytes as hex)
  ModelProto all_zero;
  ModelProto empty_graph;
  empty_graph.graph = GraphProto{};
  ModelProto negative;
  negative.ir_version = -1;
  ModelProto order;  // graph (7) before opset_import (8) before metadata (14), whatever the build order
  order.metadata_props = {{"k", "v"}};
  order.opset_import = {{"", 21}};
  order.graph = GraphProto{};
  order.ir_version = 10;
  TensorProto dims_zero;
  // A packed list is written whenever it has elements, even when the only element is zero.
  dims_zero.dims = {0};
  TensorProto dims_neg;
  dims_neg.dims = {-1};
  TensorProto dtype_neg;
  // A 32-bit -1 is widened to 64 bits before encoding, so it takes ten bytes like an int64: 64
  // bits in groups of seven need ten groups.
  dtype_neg.data_type = -1;
  NodeProto three;
  three.input = {"a", "", "c"};
  // A tag is the field number times 8 plus the wire type: field 7 with a length is 7 × 8 + 2 = 58,
  // or 3a. Numbers are split into groups of seven bits, lowest first: 300 is 44 + 2 × 128, so it
  // becomes ac 02. An INT attribute of value 0 leaves out the value but still writes its kind,
  // which tells it from an unset attribute.
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"all-zero model writes nothing", hex(encode_model(all_zero)), ""},
      {"empty graph is tag 58, length 0", hex(encode_model(empty_graph)), "3a00"},
      {"negative int64 takes ten bytes", hex(encode_model(negative)), "08ffffffffffffffffff01"},
      {"ascending field numbers", hex(encode_model(order)), "080a" "3a00" "42021015" "72060a016b120176"},
      {"empty string elements are kept", embedded(1, three), "0a08" "0a0161" "0a00" "0a0163"},
      {"empty dims write nothing", embedded(5, TensorProto{}), "2a00"},
      {"dims [0]", embedded(5, dims_zero), "2a03" "0a0100"},
      {"dims [-1] packed, ten bytes", embedded(5, dims_neg), "2a0c" "0a0affffffffffffffffff01"},
      {"negative int32 code sign-extended", embedded(5, dtype_neg), "2a0b" "10ffffffffffffffffff01"},
      {"INT attribute of value 0: name and kind", embedded(5, attribute_int("a", 0)), "2a06" "0a0161" "a00102"},
      {"INTS attribute", embedded(5, attribute_ints("p", {1, 300})), "2a0b" "0a0170" "4203" "01ac02" "a00107"},
      {"dim_value 0 is written", embedded(1, TensorDimensionProto::dim_value(0)), "0a02" "0800"},
      {"dim_param empty is written", embedded(1, TensorDimensionProto::dim_param("")), "0a02" "1200"},
      {"unset dimension is an empty body", embedded(1, TensorDimensionProto{}), "0a00"},
      {"empty tensor_type is written", embedded(2, TypeProto{TensorTypeProto{}}), "1202" "0a00"},
      {"unset type one-of is an empty body", embedded(2, TypeProto{}), "1200"},
      {"present empty shape is written", embedded(1, TensorTypeProto{1, TensorShapeProto{}}), "0a04" "0801" "1200"},
      {"absent value_info type writes no field", embedded(11, ValueInfoProto{"x", std::nullopt}), "5a03" "0a0178"},
      {"present empty value_info type", embedded(11, ValueInfoProto{"x", TypeProto{}}), "5a05" "0a0178" "1200"},
      {"opset version", embedded(8, OperatorSetIdProto{"", 21}), "4202" "1015"},
  };
  for (const auto& c : cases) {
    std::string want;
    // Spaces in the expected text are dropped, so a row may group its bytes for reading.
    for (const char ch : std::string_view(c.want)) {
      if (ch != ' ') want += ch;
    }
    EXPECT_EQ(c.got, want) << c.what;
  }
}

TEST(OnnxProto, EmbeddedEncodeAppendsAndLengthsAgree) {
  const ModelProto m = rich_model();
  // The byte already in the buffer must still be there afterwards, since encode appends and does
  // not start over.
  Bytes out = {0xAB};
  encode(7, *m.graph, out);
  const std::uint64_t body = encoded_len(*m.graph);
  // The positions below rely on a two-byte prefix, which begins at a length of 128.
  ASSERT_GT(body, 127u);  // a two-byte length prefix
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 58);
  EXPECT_EQ(out.size(), 1 + 1 + 2 + body);
  // Rebuilds the length from the prefix: the low seven bits of the first byte, plus the second
  // byte shifted by seven. For ac 02 this gives 44 + 256 = 300.
  EXPECT_EQ(std::uint64_t{out[2] & 0x7fu} | (std::uint64_t{out[3]} << 7), body);
}

TEST(OnnxProto, RoundTripKeepsPresenceAndOrder) {
  const ModelProto m = rich_model();
  const Bytes bytes = encode_model(m);
  auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  // The model holds unset dimensions, empty shapes and missing types, so equality here also covers
  // presence.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(encode_model(*back), bytes);

  // No graph and an empty graph stay apart.
  ModelProto none;
  ModelProto empty;
  empty.graph = GraphProto{};
  EXPECT_FALSE(decode(encode_model(none))->graph.has_value());
  EXPECT_TRUE(decode(encode_model(empty))->graph.has_value());
}

TEST(OnnxProto, DecodeAcceptsOtherWritersForms) {
  // Unpacked dims, unknown fields of every wire type (a group with a nested group
  // included), a scalar given twice (the last wins), a graph given twice (merged), a
  // one-of given as both alternatives (the last wins) and NUL inside a string.
  const Bytes bytes = from_hex(
      "0801" "0802"                  // ir_version 1, then 2
      "7801" "79 0102030405060708" "7d 01020304" "7a 02 ffff"  // unknown 15: varint, fixed64, fixed32, bytes
      "7b 0801 8301 8401 7c"         // unknown group 15 holding a varint and an empty group 16
      "3a 0b" "2a 09" "0801" "0802" "08ff01" "1001"  // graph.initializer: dims 1, 2, 255 unpacked, dtype 1
      "3a 09" "1203" "610062" "2a 02 0a00"  // graph again: name "a\0b", a second initializer with empty packed dims
      "3a 12" "5a 10" "0a0178" "12 0b" "0a 09" "12 07" "0a 05" "0805" "1201" "71"  // input x: dim 5 then "q"
      "1205" "6f6e6e7821");          // producer_name "onnx!"
  auto m = decode(bytes);
  ASSERT_TRUE(m) << m.error().message();
  // The unknown group also holds a field 1 with value 1. Getting 2 shows that skipped content does
  // not leak into the model.
  EXPECT_EQ(m->ir_version, 2);
  EXPECT_EQ(m->producer_name, "onnx!");
  ASSERT_TRUE(m->graph);
  // The length is given because a string built from the literal alone would end at the NUL.
  EXPECT_EQ(m->graph->name, std::string("a\0b", 3));
  // The graph arrives in three pieces. Repeated fields are appended in order of arrival, so the
  // tensor from the second piece follows the one from the first.
  ASSERT_EQ(m->graph->initializer.size(), 2u);
  EXPECT_EQ(m->graph->initializer[0].dims, (std::vector<std::int64_t>{1, 2, 255}));
  EXPECT_EQ(m->graph->initializer[0].data_type, 1);
  EXPECT_TRUE(m->graph->initializer[1].dims.empty());
  ASSERT_EQ(m->graph->input.size(), 1u);
  const auto& dims = m->graph->input[0].type->value->shape->dim;
  ASSERT_EQ(dims.size(), 1u);
  EXPECT_EQ(dims[0], TensorDimensionProto::dim_param("q"));
}

TEST(OnnxProto, DecodeFaultsNameThePath) {
  std::string deep_groups;
  // One group more than the limit of 100. Starts and ends are balanced, so depth is the only
  // fault.
  for (int i = 0; i < 101; ++i) deep_groups += "7b";
  for (int i = 0; i < 101; ++i) deep_groups += "7c";
  // The path runs from the innermost field outwards, and faults in a key itself have no path at
  // the top level. "buffer underflow" means the input has ended; "delimited length exceeded" means
  // the bytes are there but lie outside the enclosing message. In 3a02 1205 the graph has two
  // bytes, and its name claims five more that follow it.
  const struct {
    const char* what;
    std::string hex;
    std::string text;  // after "failed to decode Protobuf message: "
  } cases[] = {
      {"truncated raw_data", "3a06" "2a04" "4a05" "0102", "TensorProto.raw_data: GraphProto.initializer: ModelProto.graph: buffer underflow"},
      {"truncated key", "80", "invalid varint"},
      {"eleven-byte varint", "08ffffffffffffffffffff01", "ModelProto.ir_version: invalid varint"},
      {"tenth byte above 1", "08ffffffffffffffffff02", "ModelProto.ir_version: invalid varint"},
      {"key above 32 bits", "8080808010", "invalid key value: 4294967296"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "0f", "invalid wire type value: 7"},
      {"field number 0", "00", "invalid tag value: 0"},
      {"scalar as bytes", "0a00", "ModelProto.ir_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"string as varint", "1001", "ModelProto.producer_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"graph as fixed32", "3d00000000", "ModelProto.graph: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"known field as group", "0b0c", "ModelProto.ir_version: invalid wire type: StartGroup (expected Varint)"},
      {"known field as group end", "0c", "ModelProto.ir_version: invalid wire type: EndGroup (expected Varint)"},
      {"attribute kind", "3a07" "0a05" "2a03" "a50100", "AttributeProto.kind: NodeProto.attribute: GraphProto.node: ModelProto.graph: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"attribute value", "3a06" "0a04" "2a02" "1a00", "AttributeProto.value: NodeProto.attribute: GraphProto.node: ModelProto.graph: invalid wire type: LengthDelimited (expected Varint)"},
      {"dimension value", "3a0c" "5a0a" "1208" "0a06" "1204" "0a02" "0a00", "TensorDimensionProto.value: TensorShapeProto.dim: TensorTypeProto.shape: TypeProto.value: ValueInfoProto.type: GraphProto.input: ModelProto.graph: invalid wire type: LengthDelimited (expected Varint)"},
      {"field runs past its message", "3a02" "1205" "6162636465", "ModelProto.graph: delimited length exceeded"},
      {"packed varint runs past its record", "3a05" "2a03" "0a0180" "01", "TensorProto.dims: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      {"message length beyond input", "3a05" "00", "ModelProto.graph: buffer underflow"},
      {"truncated fixed64 skip", "79010203", "buffer underflow"},
      {"truncated bytes skip", "7a05" "01", "buffer underflow"},
      {"stray group end", "7c", "unexpected end group tag"},
      {"group ended by another field", "7b" "8401", "unexpected end group tag"},
      {"unterminated group", "7b" "7801", "invalid varint"},
      {"string not UTF-8", "1201ff", "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a metadata key", "7205" "0a03eda080", "StringStringEntryProto.key: ModelProto.metadata_props: invalid string value: data is not UTF-8 encoded"},
      {"101 nested groups", deep_groups, "recursion limit reached"},
      {"trailing field of another kind", "080a" "10", "ModelProto.producer_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"trailing key without value", "080a" "08", "ModelProto.ir_version: invalid varint"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_text(decode(from_hex(c.hex))),
              "invalid Quarvel ONNX model: failed to decode Protobuf message: " + c.text)
        << c.what;
  }
}

// The accepted side of the limit: the same groups as in the fault table, nested 100 deep.
TEST(OnnxProto, NestingUpToTheLimitDecodes) {
  Bytes groups;
  for (int i = 0; i < 100; ++i) groups.push_back(0x7b);
  for (int i = 0; i < 100; ++i) groups.push_back(0x7c);
  EXPECT_TRUE(decode(groups));
}

// dimensions_equal is stricter than the == used for round trips: two unset dimensions compare as
// different here, because neither says anything about its size. A value never equals a name, even
// 4 and "4", and names are case-sensitive.
TEST(OnnxProto, DimensionListEquality) {
  using D = TensorDimensionProto;
  const std::vector<D> seq = {D::dim_value(4), D::dim_param("sequence")};
  const struct {
    std::vector<D> a, b;
    bool equal;
  } cases[] = {
      {seq, seq, true},
      {{D::dim_value(4)}, {D::dim_param("4")}, false},
      {{D::dim_value(0)}, {D::dim_value(0)}, true},
      {{D::dim_value(1)}, {D::dim_value(2)}, false},
      {{D::dim_param("a")}, {D::dim_param("A")}, false},
      {{D::dim_param("")}, {D::dim_param("")}, true},
      {{D{}}, {D{}}, false},
      {{D::dim_value(1)}, {D::dim_value(1), D::dim_value(1)}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dimensions_equal(c.a, c.b), c.equal);
    // Swapped arguments must give the same answer, which matters when one list is longer.
    EXPECT_EQ(dimensions_equal(c.b, c.a), c.equal);
  }
}

TEST(OnnxProto, SizeCapIsInclusiveAndPrintsTheLimit) {
  // 67108864 is 2^26, or 64 MiB; one byte more is refused.
  EXPECT_TRUE(onnx_model_size_fits(67108864));
  EXPECT_FALSE(onnx_model_size_fits(67108865));
  EXPECT_EQ(onnx_model_too_large().message(), "invalid Quarvel ONNX model: protobuf exceeds 67108864 bytes");
}

TEST(OnnxProto, EmptyRecordsCannotBlowUpMemory) {
  // 4 MiB of empty node records would decode to about 84 times their size.
  Bytes bytes = {0x3a, 0x80, 0x80, 0x80, 0x02};  // graph of 4 MiB
  bytes.reserve(bytes.size() + (std::size_t{4} << 20));
  // Each record is two bytes, a tag and length 0, so 2 × 2^20 of them fill the declared 4 MiB
  // exactly. The refusal must therefore come from the memory limit and not from a wrong length.
  for (std::size_t i = 0; i < (std::size_t{2} << 20); ++i) {
    bytes.push_back(0x0a);
    bytes.push_back(0x00);
  }
  EXPECT_EQ(testing::error_text(decode(bytes)),
            "invalid Quarvel ONNX model: failed to decode Protobuf message: GraphProto.node: ModelProto.graph: "
            "decoded message exceeds its memory limit");
  // The same count of one-byte dims is within bounds.
  Bytes dims = {0x3a, 0x8a, 0x80, 0x80, 0x02, 0x2a, 0x85, 0x80, 0x80, 0x02, 0x0a, 0x80, 0x80, 0x80, 0x02};
  // Each 0x01 is a complete varint, so 4 MiB of them give 2^22 dims. The outer lengths grow by
  // five per level, for a tag and a four-byte length: 4 MiB of dims, 4 MiB + 5 for the tensor, 4
  // MiB + 10 for the graph.
  dims.resize(dims.size() + (std::size_t{4} << 20), 0x01);
  auto ok = decode(dims);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->graph->initializer[0].dims.size(), std::size_t{4} << 20);
}

// The decoder is a strict reader of files from anywhere: damaged input must come back as a
// value, never a crash, and whatever it accepts must survive a re-encode unchanged.
TEST(OnnxProto, RandomDamageOnlyEverFails) {
  const Bytes good = encode_model(rich_model());
  ASSERT_TRUE(decode(good));
  // A fixed seed, so the same trials run every time and a failure can be reproduced.
  std::mt19937_64 rng(52);
  int accepted = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    Bytes bytes = good;
    switch (trial % 4) {
      // The cut may fall between two fields, in which case the shorter input is still a valid
      // model.
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1:
        for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
      default: {
        const std::size_t at = rng() % bytes.size();
        const std::size_t len = 1 + rng() % 8;
        // Each byte goes in at the same index, in front of the previous one. The iterator is made
        // anew each time because insert may move the buffer.
        for (std::size_t i = 0; i < len; ++i) bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
      }
    }
    auto m = decode(bytes);
    if (!m) {
      // Any refusal must have the same kind and prefix, whatever the damage was.
      EXPECT_EQ(m.error().kind, OnnxModelError::Kind::InvalidModel);
      EXPECT_EQ(m.error().text.rfind("failed to decode Protobuf message: ", 0), 0u);
      continue;
    }
    ++accepted;
    // Models are compared instead of bytes, because damaged input may hold unknown fields or an
    // order that the encoder does not reproduce.
    auto again = decode(encode_model(*m));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
  }
  // Without an accepted trial, the re-encode check above would never have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace quarvel
