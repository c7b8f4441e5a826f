// The ONNX message decoder. An accepted model encodes to exactly its `encoded_len`, decodes
// from that encoding to an equal value, and encodes again to the same bytes; a dimension
// list equals itself exactly when every dimension holds a value.
#include <algorithm>
#include <string>
#include <vector>

#include "memory_file.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

void check_dimensions(const std::vector<ValueInfoProto>& infos) {
  for (const ValueInfoProto& info : infos) {
    if (!info.type || !info.type->value || !info.type->value->shape) continue;
    const auto& dims = info.type->value->shape->dim;
    const bool all_valued = std::ranges::all_of(dims, [](const TensorDimensionProto& d) { return d.value.has_value(); });
    require(dimensions_equal(dims, dims) == all_valued, "a dimension list equals itself when every dimension is set");
  }
}

std::string run(std::span<const std::uint8_t> input) {
  const auto model = decode(input);
  if (!model) return error_text(model);
  const auto bytes = encode(*model);
  require(bytes.has_value(), "an accepted model encodes");
  require(bytes->size() == encoded_len(*model), "the encoding is as long as encoded_len says");
  const auto again = decode(*bytes);
  require(again.has_value(), "the encoding of an accepted model decodes");
  require(*again == *model, "an accepted model re-encodes and decodes to an equal value");
  const auto twice = encode(*again);
  require(twice && *twice == *bytes, "the encoding is stable");
  if (model->graph) {
    check_dimensions(model->graph->input);
    check_dimensions(model->graph->output);
    check_dimensions(model->graph->value_info);
  }
  return "<ok>";
}

// ---- seeds ----

ValueInfoProto tensor_info(std::string name, std::int32_t elem_type, std::vector<TensorDimensionProto> dims) {
  return ValueInfoProto{std::move(name), TypeProto{TensorTypeProto{elem_type, TensorShapeProto{std::move(dims)}}}};
}

// A small graph from the graph builder: standard nodes, f32 values in the weight file and
// i64 constants inline.
ModelProto built_model() {
  auto builder = CausalGraphBuilder::external_file(memory_file({}));
  require(builder.has_value(), "a seed graph builder");
  const std::vector<float> weights = {0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f};
  const std::vector<std::int64_t> shape = {1, -1, 3};
  builder->add_f32("layer.0.weight", {2, 3}, weights);
  builder->add_i64("layer.0.shape", {3}, shape);
  builder->standard("layer.0.matmul", "MatMul", {"hidden", "layer.0.weight"}, "layer.0.product");
  builder->standard("layer.0.reshape", "Reshape", {"layer.0.product", "layer.0.shape"}, "logits",
                    {attribute_int("allowzero", 0)});
  builder->standard("layer.0.reduce", "ReduceMean", {"logits"}, "mean", {attribute_ints("axes", {-1, 0})});
  require(builder->storage_result().has_value(), "a seed graph builds");
  auto parts = std::move(*builder).into_parts();
  require(!parts.first_error, "a seed graph has no error");
  ModelProto m;
  m.ir_version = 10;
  m.producer_name = "quarvel";
  m.producer_version = "0.1.0";
  m.opset_import = {{"", 21}, {"quarvel.ops", 1}};
  m.metadata_props = {{"quarvel.schema_version", "3"}, {"quarvel.graph_kind", "qwen-causal-lm"}};
  GraphProto g;
  g.name = "quarvel.qwen_causal_lm.dynamic";
  g.node = std::move(parts.nodes);
  g.initializer = std::move(parts.initializers);
  g.input = {tensor_info("hidden", 1, {TensorDimensionProto::dim_param("query_tokens"), TensorDimensionProto::dim_value(2)})};
  g.output = {tensor_info("mean", 1, {TensorDimensionProto::dim_value(1)})};
  m.graph = std::move(g);
  return m;
}

// Every member of the subset, with the edge values of each kind.
ModelProto every_member() {
  ModelProto m;
  m.ir_version = -1;
  m.producer_name = "quarvel-onnx";
  m.domain = "quarvel.ops";
  m.model_version = 3;
  m.opset_import = {{"", 0}, {"quarvel.ops", INT64_MAX}};
  m.metadata_props = {{"k", ""}, {"", "v"}, {"caf\xc3\xa9", "\xe2\x82\xac"}};
  GraphProto g;
  NodeProto n;
  n.input = {"a", "", "c"};
  n.output = {"y"};
  n.op_type = "QuarvelDravV2MpGemm";
  n.domain = "quarvel.ops";
  n.attribute = {attribute_int("K", 5120), attribute_int("neg", INT64_MIN), attribute_ints("none", {}),
                 attribute_ints("axes", {-1, 0, 7, INT64_MAX})};
  g.node = {n, NodeProto{}};
  TensorProto inline_t = inline_tensor("shape", 7, {2}, {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  TensorProto ext = external_tensor("w", 1, {0, 3, -1}, 64, 0);
  g.initializer = {inline_t, ext, TensorProto{}};
  g.input = {tensor_info("tokens", 7,
                         {TensorDimensionProto::dim_param("query_tokens"), TensorDimensionProto::dim_value(0),
                          TensorDimensionProto{}, TensorDimensionProto::dim_param("")}),
             ValueInfoProto{"past", TypeProto{TensorTypeProto{7, TensorShapeProto{}}}}};
  g.output = {ValueInfoProto{"u", TypeProto{}}, ValueInfoProto{"v", std::nullopt}};
  g.value_info = {ValueInfoProto{"w", TypeProto{TensorTypeProto{1, std::nullopt}}}};
  m.graph = std::move(g);
  return m;
}

Bytes encoded(const ModelProto& m) {
  auto bytes = encode(m);
  require(bytes.has_value(), "a seed model encodes");
  return *bytes;
}

std::vector<Bytes> seeds() {
  ModelProto no_graph;
  no_graph.ir_version = 10;
  no_graph.opset_import = {{"", 21}};
  ModelProto empty_graph;
  empty_graph.graph = GraphProto{};
  return {encoded(built_model()), encoded(every_member()), encoded(no_graph), encoded(empty_graph)};
}

// ---- the repair: length prefixes that fit ----

enum class Message : std::uint8_t { Model, Graph, Node, Tensor, ValueInfo, Type, TensorType, Shape, Leaf };

// The message type of field `field` of `m` when that field is an embedded message.
Message child(Message m, std::uint64_t field) {
  switch (m) {
    case Message::Model: return field == 7 ? Message::Graph : Message::Leaf;
    case Message::Graph:
      if (field == 1) return Message::Node;
      if (field == 5) return Message::Tensor;
      if (field == 11 || field == 12 || field == 13) return Message::ValueInfo;
      return Message::Leaf;
    case Message::Node: return Message::Leaf;  // attributes hold no message of the subset
    case Message::ValueInfo: return field == 2 ? Message::Type : Message::Leaf;
    case Message::Type: return field == 1 ? Message::TensorType : Message::Leaf;
    case Message::TensorType: return field == 2 ? Message::Shape : Message::Leaf;
    default: return Message::Leaf;
  }
}

struct Cursor {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
      const std::uint8_t b = in[at++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
};

void put_varint(Bytes& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Rewrites one message body: a length-delimited field that runs past its message ends with
// it, and embedded messages of the subset are repaired in turn, their prefixes following
// their new lengths. Fields that need no change keep their bytes, whatever form their
// varints take; from a field that does not parse on, the bytes stay as they are.
Bytes fix_message(std::span<const std::uint8_t> in, Message type) {
  Bytes out;
  Cursor c{in};
  std::size_t done = 0;  // the input bytes accounted for in `out`
  const auto keep = [&](std::size_t from, std::size_t to) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(to));
  };
  while (c.at < in.size()) {
    const auto tag = c.varint();
    if (!tag) break;
    const std::uint64_t wire = *tag & 7;
    if (wire == 0) {
      if (!c.varint()) break;
    } else if (wire == 1 || wire == 5) {
      const std::size_t width = wire == 1 ? 8 : 4;
      if (in.size() - c.at < width) break;
      c.at += width;
    } else if (wire == 2) {
      const std::size_t tag_end = c.at;
      const auto length = c.varint();
      if (!length) break;
      const std::size_t body_at = c.at;
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(*length, in.size() - body_at));
      const auto body = in.subspan(body_at, len);
      const Message inner = child(type, *tag >> 3);
      const Bytes fixed = inner == Message::Leaf ? Bytes(body.begin(), body.end()) : fix_message(body, inner);
      c.at = body_at + len;
      if (len != *length || !std::ranges::equal(fixed, body)) {
        keep(done, tag_end);
        put_varint(out, fixed.size());
        out.insert(out.end(), fixed.begin(), fixed.end());
        done = c.at;
        continue;
      }
    }
    // Groups and unknown wire types keep their tag alone; the decoder judges them.
    keep(done, c.at);
    done = c.at;
  }
  keep(done, in.size());
  return out;
}

void fix(Bytes& input) { input = fix_message(input, Message::Model); }

using namespace std::string_view_literals;
constexpr std::string_view kDictionary[] = {
    "\x3a"sv,                                          // ModelProto.graph
    "\x42\x02\x10\x15"sv,                              // an opset of version 21
    "\x0a\x00"sv,                                      // an empty first field
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv,      // -1 as a varint
    "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02"sv,      // a varint past 64 bits
    "\x0b\x0c"sv,                                      // an empty group
    "quarvel.ops"sv, "location"sv, "weights.bin"sv, "\xc0\x80"sv,
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "onnx_proto", .run = run, .seeds = seeds, .fix = fix, .max_len = 65536, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
