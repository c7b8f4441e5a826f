// The ONNX messages this system writes and reads, and their protobuf wire form.
//
// Only the fields below exist; everything else of the ONNX schema is skipped on reading and
// never written. The encoder is written by hand rather than generated: ONNX is proto2
// (unpacked repeated scalars, explicit presence), while these graphs are written packed and
// with proto3 presence, so generated code would write other bytes and the graph digests
// would change. Member names follow the data model: an attribute's `i` is `value` and its
// `type` is `kind`; the two one-ofs are `value`.
//
// Encoding: fields in ascending number; scalars only when non-zero (negative values as
// ten-byte two's-complement varints); strings and bytes only when non-empty, but every
// element of a repeated string; repeated int64 packed, omitted when empty; a present
// optional message or a set one-of always, even when empty or zero.
//
// Decoding: the input is consumed whole; unknown fields (groups included) are skipped;
// a repeated singular scalar keeps its last value, a repeated singular message is merged;
// packed and unpacked int64 lists are both accepted; strings must be UTF-8; nesting deeper
// than 100 levels fails. A failure names the field path, innermost first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "onnx/model/onnx_model_error.hpp"
#include "platform/alloc.hpp"
#include "platform/result.hpp"

namespace quarvel {

// ONNX TensorProto.DataType codes of the initializers this system writes.
namespace onnx_dtype {
inline constexpr std::int32_t kFloat = 1;
inline constexpr std::int32_t kUint8 = 2;
inline constexpr std::int32_t kInt64 = 7;
inline constexpr std::int32_t kFloat16 = 10;
inline constexpr std::int32_t kUint32 = 12;
}  // namespace onnx_dtype

// AttributeProto.type codes: the only two kinds an attribute here can express.
namespace onnx_attribute_kind {
inline constexpr std::int32_t kInt = 2;
inline constexpr std::int32_t kInts = 7;
}  // namespace onnx_attribute_kind

// TensorProto.data_location codes.
namespace onnx_data_location {
inline constexpr std::int32_t kDefault = 0;
inline constexpr std::int32_t kExternal = 1;
}  // namespace onnx_data_location

struct StringStringEntryProto {
  std::string key;    // 1
  std::string value;  // 2
  friend bool operator==(const StringStringEntryProto&, const StringStringEntryProto&) = default;
};

struct OperatorSetIdProto {
  std::string domain;        // 1
  std::int64_t version = 0;  // 2
  friend bool operator==(const OperatorSetIdProto&, const OperatorSetIdProto&) = default;
};

// ONNX TensorShapeProto.Dimension: dim_value (1) or dim_param (2), or neither.
struct TensorDimensionProto {
  std::optional<std::variant<std::int64_t, std::string>> value;

  static TensorDimensionProto dim_value(std::int64_t v) { return {v}; }
  static TensorDimensionProto dim_param(std::string name) { return {std::move(name)}; }
  friend bool operator==(const TensorDimensionProto&, const TensorDimensionProto&) = default;
};

struct TensorShapeProto {
  std::vector<TensorDimensionProto> dim;  // 1
  friend bool operator==(const TensorShapeProto&, const TensorShapeProto&) = default;
};

// ONNX TypeProto.Tensor.
struct TensorTypeProto {
  std::int32_t elem_type = 0;            // 1
  std::optional<TensorShapeProto> shape;  // 2
  friend bool operator==(const TensorTypeProto&, const TensorTypeProto&) = default;
};

// The one-of `value` has one alternative, tensor_type (1).
struct TypeProto {
  std::optional<TensorTypeProto> value;
  friend bool operator==(const TypeProto&, const TypeProto&) = default;
};

struct ValueInfoProto {
  std::string name;               // 1
  std::optional<TypeProto> type;  // 2
  friend bool operator==(const ValueInfoProto&, const ValueInfoProto&) = default;
};

struct TensorProto {
  std::vector<std::int64_t> dims;                     // 1
  std::int32_t data_type = 0;                         // 2
  std::string name;                                   // 8
  std::vector<std::uint8_t> raw_data;                 // 9
  std::vector<StringStringEntryProto> external_data;  // 13
  std::int32_t data_location = 0;                     // 14
  friend bool operator==(const TensorProto&, const TensorProto&) = default;
};

struct AttributeProto {
  std::string name;                // 1
  std::int64_t value = 0;          // 3 (i)
  std::vector<std::int64_t> ints;  // 8
  std::int32_t kind = 0;           // 20 (type)
  friend bool operator==(const AttributeProto&, const AttributeProto&) = default;
};

struct NodeProto {
  std::vector<std::string> input;       // 1
  std::vector<std::string> output;      // 2
  std::string name;                     // 3
  std::string op_type;                  // 4
  std::vector<AttributeProto> attribute;  // 5
  std::string domain;                   // 7
  friend bool operator==(const NodeProto&, const NodeProto&) = default;
};

struct GraphProto {
  std::vector<NodeProto> node;            // 1
  std::string name;                       // 2
  std::vector<TensorProto> initializer;   // 5
  std::vector<ValueInfoProto> input;      // 11
  std::vector<ValueInfoProto> output;     // 12
  std::vector<ValueInfoProto> value_info;  // 13
  friend bool operator==(const GraphProto&, const GraphProto&) = default;
};

struct ModelProto {
  std::int64_t ir_version = 0;                          // 1
  std::string producer_name;                            // 2
  std::string producer_version;                         // 3
  std::string domain;                                   // 4
  std::int64_t model_version = 0;                       // 5
  std::optional<GraphProto> graph;                      // 7
  std::vector<OperatorSetIdProto> opset_import;         // 8
  std::vector<StringStringEntryProto> metadata_props;  // 14
  friend bool operator==(const ModelProto&, const ModelProto&) = default;
};

// An INT attribute (kind 2, `value` set) and an INTS attribute (kind 7, `ints` set).
AttributeProto attribute_int(std::string name, std::int64_t value);
AttributeProto attribute_ints(std::string name, std::vector<std::int64_t> values);

// A graph input or output: a tensor of `elem_type` whose shape is always present, so an
// empty `dims` declares a scalar (a shape of no dimensions), never an unknown shape.
ValueInfoProto tensor_value_info(std::string name, std::int32_t elem_type, std::vector<TensorDimensionProto> dims);

// The exact byte count of a message's body, without its own tag and length prefix.
std::uint64_t encoded_len(const ModelProto& m);
std::uint64_t encoded_len(const GraphProto& m);
std::uint64_t encoded_len(const NodeProto& m);
std::uint64_t encoded_len(const AttributeProto& m);
std::uint64_t encoded_len(const TensorProto& m);
std::uint64_t encoded_len(const ValueInfoProto& m);
std::uint64_t encoded_len(const TypeProto& m);
std::uint64_t encoded_len(const TensorTypeProto& m);
std::uint64_t encoded_len(const TensorShapeProto& m);
std::uint64_t encoded_len(const TensorDimensionProto& m);
std::uint64_t encoded_len(const OperatorSetIdProto& m);
std::uint64_t encoded_len(const StringStringEntryProto& m);

// The body of a whole model, in one buffer allocated once at its final size. Callers apply
// the size cap to `encoded_len` before asking for the bytes.
Result<std::vector<std::uint8_t>, AllocFailure> encode(const ModelProto& model);

// Appends one embedded message as field `field`: the tag (field * 8 + 2), the body's length
// as a varint, then the body. `out` grows as needed.
void encode(std::uint32_t field, const ModelProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const GraphProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const NodeProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const AttributeProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const TensorProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const ValueInfoProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const TypeProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const TensorTypeProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const TensorShapeProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const TensorDimensionProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const OperatorSetIdProto& m, std::vector<std::uint8_t>& out);
void encode(std::uint32_t field, const StringStringEntryProto& m, std::vector<std::uint8_t>& out);

// One whole model from `bytes`, which must be consumed exactly; the model owns copies of
// everything it holds. A failure is InvalidModel "failed to decode Protobuf message: "
// followed by "Message.member: " per level, innermost first, and the fault. Callers apply
// the size cap first.
Result<ModelProto, OnnxModelError> decode(std::span<const std::uint8_t> bytes);

// Two dimension lists are equal when they have the same length and each pair is two
// dim_values with the same integer or two dim_params with byte-identical text; a dim_value
// never equals a dim_param, and a dimension with neither equals nothing.
bool dimensions_equal(std::span<const TensorDimensionProto> a, std::span<const TensorDimensionProto> b);

}  // namespace quarvel
