// What a bundle graph may contain: the standard operators of opset 21 and the quarvel.ops
// operators at the domain versions their kernels admit, each with a fixed attribute list
// (types and value ranges included), a semantic role for every concatenation, and one
// element type per initializer, graph input, graph output and value-info entry, chosen
// by name.
//
// `diagnose_unsupported_graph` walks a decoded graph in seven passes (operators,
// attributes and operator rules, initializers, inputs, outputs, value-info entries,
// unresolved coverage) and collects one item per departure. The passes never stop early,
// and an attribute yields at most one item, so the number of items is a property of the
// graph: the bundle verifier refuses any graph with items and reports only their count.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/result.hpp"

namespace quarvel {

enum class DiagnosticCategory : std::uint8_t {
  Operator = 0,
  Attribute = 1,
  TensorElementType = 2,
  Coverage = 3,
};

struct UnsupportedGraphDiagnostic {
  // A node name ("<unnamed node>"), an attribute subject "{node}.{attribute}"
  // ("<unnamed attribute>"), "initializer {name}", "input {name}", "output {name}",
  // "value_info {name}", or the name of a coverage item.
  std::string subject;
  std::string message;
  DiagnosticCategory category;
  friend bool operator==(const UnsupportedGraphDiagnostic&, const UnsupportedGraphDiagnostic&) = default;
};

// The items of a graph file. Errors only for a graph that cannot be diagnosed at all:
// more than 67108864 bytes, a decode failure, no graph, or a domain imported twice.
Result<std::vector<UnsupportedGraphDiagnostic>, OnnxModelError> diagnose_unsupported_graph(
    std::span<const std::uint8_t> bytes);
// The same over a model already decoded (the bundle verifier has bounded and decoded the
// bytes itself): only "graph is missing" and the duplicate-import errors remain.
Result<std::vector<UnsupportedGraphDiagnostic>, OnnxModelError> diagnose_unsupported_model(const ModelProto& model);

// Whether the node's domain, operator name and the version imported for its domain match a
// row of the allow-list. An absent version matches no row.
bool node_supported(const NodeProto& node, std::optional<std::int64_t> custom_version,
                    std::optional<std::int64_t> standard_version);
// The attributes the node's row accepts, in order; empty for a node whose domain and
// operator name match no row (the imported versions play no part here).
std::span<const std::string_view> supported_attributes(const NodeProto& node);
// Appends a tensor-element-type item unless the tensor declares a tensor type of exactly
// the expected element type.
void push_dtype_diagnostic(std::vector<UnsupportedGraphDiagnostic>& items, std::string subject, bool has_tensor_type,
                           std::int32_t declared, std::int32_t expected);
// The node name, or "<unnamed node>".
std::string diagnostic_subject(std::string_view node_name);

}  // namespace quarvel
