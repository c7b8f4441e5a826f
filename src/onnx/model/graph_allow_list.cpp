/*
 * Compares an ONNX model with a fixed list of operators, attributes and element types and returns
 * one diagnostic for each mismatch it finds. The opset imports are read first, because the
 * admitted versions decide which nodes count as supported; then separate passes go over nodes,
 * attributes, initializers, graph inputs and outputs, value-info entries and metadata, and append
 * to one vector in that order. Mismatches never stop the walk: only a model too large or
 * undecodable, a missing graph or a duplicated opset import ends in an error. Operator rules come
 * from a table built once, while element types and the meaning of a Concat are inferred from value
 * names and from neighbouring nodes.
 */
#include "onnx/model/graph_allow_list.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "onnx/onnx_op/deltanet_op.hpp"
#include "onnx/onnx_op/drav_v2_ops.hpp"
#include "onnx/onnx_op/kv_attention_op.hpp"
#include "onnx/onnx_op/operator_domain.hpp"
#include "onnx/onnx_op/operator_names.hpp"
#include "onnx/onnx_op/ternary_ops.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kCustomDomain = kQuarvelOperatorDomain;
// Used as both the first and the last version of every standard row, so a model that imports
// standard opset 20 or 22 has all its standard nodes refused, even those whose operator is listed.
constexpr std::int64_t kStandardOpset = 21;

// ---------------------------------------------------------------------------------------
// The messages of every item, in one table.

enum class Msg : std::uint8_t {
  RequiresOpset2,
  UnsupportedOperator,
  UnsupportedCustomOpset,
  UnsupportedStandardOpset,
  UnsupportedAttribute,
  AttributeType,
  MustBePositiveK,
  MustBePositive,
  CodecCode,
  FormatCode,
  PastTokensNegative,
  ScaleGroupSize,
  TerminalMapValue,
  Permutation,
  SoftmaxAxis,
  ReduceKeepdims,
  ConcatAxis,
  ConcatRole,
  DravArity,
  DravSlot,
  DuplicateAttribute,
  MissingAttribute,
  HeadsNotDivisible,
  ValueHeadsNotDivisible,
  Dtype,
  DtypeMissingType,
  NoContractMissingType,
  NoContract,
  CoverageUnresolved,
};

// Indexed by Msg, so the entries must stay in the order of the enumerators, and a new message
// needs its text at the same position. The placeholders are filled in the order the callers pass
// their arguments: DravSlot, for instance, takes the slot number and then the suffix.
constexpr std::string_view kMessages[] = {
    "operator requires {} opset 2, imported {}",
    "unsupported operator {}::{}",
    "unsupported {} opset {}",
    "unsupported standard ONNX opset {}",
    "unsupported attribute",
    "expected ONNX attribute type {}, got {}",
    "K must be positive, got {}",
    "{} must be positive, got {}",
    "unsupported DRAV V2 codec code {}",
    "unsupported format code {}",
    "past_tokens must be nonnegative, got {}",
    "unsupported DRAV V2 scale-group size {}",
    "terminal_map_value must fit unsigned 32 bits",
    "expected a rank-3 permutation of [0, 1, 2], got {}",
    "attention softmax axis must be -1, got {}",
    "RMSNorm reduction must keep dimensions, got {}",
    "{} concat axis must be {}, got {}",
    "concat node has no supported semantic role",
    "DRAV V2 mpGEMM requires five inputs and one output, got {} inputs and {} outputs",
    "DRAV V2 input slot {} must bind a {} initializer",
    "duplicate attribute appears {} times",
    "missing required attribute",
    "n_head {} is not divisible by n_kv_head {}",
    "num_value_heads {} is not divisible by num_key_heads {}",
    "expected ONNX dtype {}, got {}",
    "expected ONNX dtype {}, got missing type",
    "missing type has no supported contract for this tensor",
    "dtype {} has no supported contract for this tensor",
    "coverage item is unresolved: {}",
};
static_assert(message_table_covers<Msg>(kMessages));

template <class... Args>
UnsupportedGraphDiagnostic item(std::string subject, DiagnosticCategory category, Msg msg, const Args&... args) {
  return {std::move(subject), message_text(kMessages, msg, args...), category};
}

// ---------------------------------------------------------------------------------------
// The allow-list.

struct OperatorRow {
  std::string_view domain;
  std::string_view op_type;
  std::int64_t first_version;
  std::int64_t last_version;  // inclusive
  // A view, not a copy: it points at the constant arrays below, which live as long as the program,
  // so rows can be copied freely.
  std::span<const std::string_view> attributes;
};

constexpr std::string_view kCastAttributes[] = {"to"};
constexpr std::string_view kAxisAttributes[] = {"axis"};
constexpr std::string_view kReduceAttributes[] = {"keepdims"};
constexpr std::string_view kTransposeAttributes[] = {"perm"};
constexpr std::string_view kTernaryAttributes[] = {"K", "format"};
constexpr std::string_view kDravAttributes[] = {"K", "rows", "codec", "scale_group_size", "terminal_map_value"};
constexpr std::string_view kKvAttributes[] = {"n_head", "n_kv_head", "head_dim", "past_tokens"};
constexpr std::string_view kDeltaNetAttributes[] = {"conv_kernel_dim", "num_key_heads", "num_value_heads",
                                                    "key_head_dim", "value_head_dim"};

constexpr std::string_view kStandardOperators[] = {
    "Add",     "Cos",     "Div",      "Mul",      "Neg",      "Sin",       "Cast",      "Relu",    "Sqrt",
    "Tile",    "Range",   "Shape",    "Slice",    "Where",    "Concat",    "Gather",    "MatMul",  "Reshape",
    "Sigmoid", "Softmax", "Identity", "Transpose", "Unsqueeze", "ReduceMean", "LessOrEqual"};

// The result serves twice: attribute_item reports an attribute that is not in it, and
// supported_node_items reports a listed one that is absent. A Softmax that relies on the ONNX
// default axis is therefore reported as missing its axis, and an operator that falls through to
// the empty list may carry no attribute at all.
std::span<const std::string_view> standard_attributes(std::string_view op) {
  if (op == "Cast") return kCastAttributes;
  if (op == "Concat" || op == "Gather" || op == "Softmax") return kAxisAttributes;
  if (op == "ReduceMean") return kReduceAttributes;
  if (op == "Transpose") return kTransposeAttributes;
  return {};
}

// A custom row takes its name and its versions from the operator the domain registers, so
// the list can never admit a version the kernel refuses. The ternary kernels take every
// domain version from 1 on; graphs use them only up to 2, which is where the list stops.
OperatorRow custom_row(const QuarvelOperator& op, std::int64_t highest_admitted,
                       std::span<const std::string_view> attributes) {
  const OperatorContract& contract = op.contract();
  // The upper bound is the smaller of the two: a contract that covers versions 1 to 5 with a
  // highest admitted version of 2 gives the row 1 to 2. The row keeps the name as a view, so its
  // characters must outlive the temporary operator object that allow_list passes in.
  return {kCustomDomain, contract.name, contract.start_version,
          std::min<std::int64_t>(contract.end_version, highest_admitted), attributes};
}

// Built on the first call and not changed afterwards, which is what lets find_row hand out
// pointers into the vector.
const std::vector<OperatorRow>& allow_list() {
  static const std::vector<OperatorRow> rows = [] {
    std::vector<OperatorRow> out;
    for (const std::string_view op : kStandardOperators) {
      out.push_back({"", op, kStandardOpset, kStandardOpset, standard_attributes(op)});
    }
    // The largest int64 makes the minimum in custom_row a no-op, so these operators follow the end
    // version of their own contract.
    constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
    out.push_back(custom_row(QuarvelTernaryMpGemmOp(), 2, kTernaryAttributes));
    out.push_back(custom_row(QuarvelTernaryEmbeddingOp(), 2, kTernaryAttributes));
    out.push_back(custom_row(QuarvelDravV2MpGemmOp(), kAny, kDravAttributes));
    out.push_back(custom_row(QuarvelDravV2EmbeddingOp(), kAny, kDravAttributes));
    out.push_back(custom_row(QuarvelKvAttentionOp(), kAny, kKvAttributes));
    out.push_back(custom_row(QuarvelQwenDeltaNetOp(), kAny, kDeltaNetAttributes));
    return out;
  }();
  return rows;
}

// Matches domain and name but not the version; node_supported adds that test. A listed operator
// under a refused opset therefore still has its row, and its attributes are still checked against
// it.
const OperatorRow* find_row(const NodeProto& node) {
  for (const OperatorRow& row : allow_list()) {
    if (row.domain == node.domain && row.op_type == node.op_type) return &row;
  }
  return nullptr;
}

bool is_custom(const NodeProto& node, std::string_view op) { return node.domain == kCustomDomain && node.op_type == op; }

bool is_drav_v2(const NodeProto& node) {
  return is_custom(node, kDravV2MpGemmOp) || is_custom(node, kDravV2EmbeddingOp);
}

std::string version_text(std::optional<std::int64_t> version) {
  return version ? std::to_string(*version) : std::string("missing");
}

// ---------------------------------------------------------------------------------------
// Attributes.

std::string attribute_subject(std::string_view node_subject, std::string_view attribute_name) {
  std::string out(node_subject);
  out += '.';
  out += attribute_name.empty() ? std::string_view("<unnamed attribute>") : attribute_name;
  return out;
}

std::string ints_text(std::span<const std::int64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// The value rule of a listed attribute whose type is right; nothing when it holds.
std::optional<std::pair<Msg, std::string>> value_fault(const AttributeProto& a) {
  // The rules go by attribute name alone, whichever operator carries it. The returned text is the
  // value to show in the message; attribute_item adds the attribute name for MustBePositive and
  // drops the text for TerminalMapValue, whose message has no placeholder. Names without a branch
  // here, such as axis, keepdims and to, pass, and attribute_item tests some of them by operator.
  const std::string_view n = a.name;
  const std::int64_t i = a.value;
  const std::string v = std::to_string(i);
  if (n == "K" || n == "rows") {
    if (i < 1) return std::pair{Msg::MustBePositiveK, v};
  } else if (n == "codec") {
    if (i < 0 || i > 2) return std::pair{Msg::CodecCode, v};
  } else if (n == "format") {
    if (i < 0 || i > 1) return std::pair{Msg::FormatCode, v};
  } else if (n == "n_head" || n == "n_kv_head" || n == "head_dim" || n == "key_head_dim" || n == "value_head_dim" ||
             n == "num_key_heads" || n == "num_value_heads" || n == "conv_kernel_dim") {
    if (i <= 0) return std::pair{Msg::MustBePositive, v};
  } else if (n == "past_tokens") {
    if (i < 0) return std::pair{Msg::PastTokensNegative, v};
  } else if (n == "scale_group_size") {
    if (i != 64 && i != 128) return std::pair{Msg::ScaleGroupSize, v};
  } else if (n == "terminal_map_value") {
    if (i < 0 || i > 4294967295LL) return std::pair{Msg::TerminalMapValue, std::string()};
  } else if (n == "perm") {
    // Three values that are all within 0 to 2 and all different must be a permutation, so no sort
    // is needed. For [0, 2, 2] the third step finds 2 already seen and fails. The range test
    // stands before the lookup in seen because it guards the index, and a list of another length
    // skips the loop.
    std::array<bool, 3> seen{};
    bool ok = a.ints.size() == 3;
    for (std::size_t k = 0; ok && k < 3; ++k) {
      const std::int64_t p = a.ints[k];
      ok = p >= 0 && p <= 2 && !seen[static_cast<std::size_t>(p)];
      if (ok) seen[static_cast<std::size_t>(p)] = true;
    }
    if (!ok) return std::pair{Msg::Permutation, ints_text(a.ints)};
  }
  return std::nullopt;
}

// Where the concatenations of a graph take their inputs from and send their outputs to.
class ConcatContext {
 public:
  // Indexes the graph once so that each later role lookup is a few hash searches instead of a scan
  // over all nodes. The map holds pointers to the nodes, so the graph must outlive this object and
  // its node list must not change meanwhile.
  explicit ConcatContext(const GraphProto& graph) {
    for (const NodeProto& node : graph.node) {
      for (const std::string& out : node.output) producers_.try_emplace(out, &node);
      if ((is_custom(node, kDravV2MpGemmOp) || is_custom(node, kTernaryMpGemmOp)) && !node.input.empty()) {
        gemm_first_inputs_.insert(node.input[0]);
      }
    }
    for (const ValueInfoProto& v : graph.input) inputs_.insert(v.name);
    for (const ValueInfoProto& v : graph.output) outputs_.insert(v.name);
  }

  struct Role {
    std::string_view label;
    std::int64_t axis;
  };

  // The role of a Concat node, the first that applies; nothing when none does.
  std::optional<Role> role(const NodeProto& node) const {
    if (node.input.size() == 2) {
      const std::string_view a = producer_op(node.input[0]);
      const std::string_view b = producer_op(node.input[1]);
      // Matches the joins of the rotary step: [-x2, x1] arrives as Neg and Slice, and the rotated
      // channels followed by the untouched tail as Add and Slice. Both join channels, hence the
      // last axis. As this test comes first, two Slice outputs count as RoPE even if the node
      // would also meet the cache rule below.
      if (b == "Slice" && (a == "Neg" || a == "Slice" || a == "Add")) return Role{"RoPE", -1};
    }
    // Recognised by node name only, so renaming the node in the graph builder would change its
    // role or leave it without one.
    if (node.name.ends_with(".duplicate_angles")) return Role{"RoPE angle duplication", 1};
    if (node.input.size() == 2 && node.output.size() == 1) {
      // Two products joined are not distinctive enough, so the result must also be the first input
      // of one of the mpGEMM nodes collected by the constructor.
      if (producer_op(node.input[0]) == "Mul" && producer_op(node.input[1]) == "Mul" &&
          gemm_first_inputs_.contains(node.output[0])) {
        return Role{"MTP fusion", 1};
      }
      const NodeProto* first = producer(node.input[0]);
      // The past rows come either straight from a graph input, as in the fixed-shape cache, or
      // through a Slice of one, as in the dynamic cache where only the first past_tokens rows are
      // read. The joined result must also be a graph output, the present record, and rows are
      // joined along axis 0.
      const bool cache_source = inputs_.contains(node.input[0]) ||
                                (first != nullptr && first->op_type == "Slice" && !first->input.empty() &&
                                 inputs_.contains(first->input[0]));
      if (cache_source && outputs_.contains(node.output[0])) return Role{"KV cache", 0};
    }
    return std::nullopt;
  }

 private:
  const NodeProto* producer(const std::string& name) const {
    const auto it = producers_.find(name);
    // Null for a name that no node produces, such as a graph input or an initializer. producer_op
    // turns that into an empty name, which equals none of the operator names tested in role.
    return it == producers_.end() ? nullptr : it->second;
  }
  std::string_view producer_op(const std::string& name) const {
    const NodeProto* p = producer(name);
    return p == nullptr ? std::string_view() : std::string_view(p->op_type);
  }

  std::unordered_map<std::string, const NodeProto*> producers_;  // the first node with that output
  std::unordered_set<std::string> gemm_first_inputs_;
  std::unordered_set<std::string> inputs_;
  std::unordered_set<std::string> outputs_;
};

// At most one item for one attribute: the first rule that fails.
std::optional<UnsupportedGraphDiagnostic> attribute_item(const NodeProto& node, const AttributeProto& a,
                                                         const std::string& node_subject,
                                                         const ConcatContext& concat) {
  auto fault = [&](Msg msg, const auto&... args) {
    return item(attribute_subject(node_subject, a.name), DiagnosticCategory::Attribute, msg, args...);
  };
  // The order of the tests matters: the name must be listed before a type can be expected, and the
  // type must be right before the value is read. For a node whose operator is not in the table the
  // list is empty, so each of its attributes is reported in addition to the operator itself.
  const auto listed = supported_attributes(node);
  if (std::ranges::find(listed, std::string_view(a.name)) == listed.end()) return fault(Msg::UnsupportedAttribute);
  const std::int32_t expected_kind = a.name == "perm" ? onnx_attribute_kind::kInts : onnx_attribute_kind::kInt;
  if (a.kind != expected_kind) return fault(Msg::AttributeType, expected_kind, a.kind);
  if (const auto v = value_fault(a)) {
    if (v->first == Msg::MustBePositive) return fault(v->first, a.name, v->second);
    if (v->first == Msg::TerminalMapValue) return fault(v->first);
    return fault(v->first, v->second);
  }
  // Comparing the operator name without the domain is enough from here on: axis and keepdims are
  // listed for standard operators only, so a node of the same name in another domain has already
  // returned above.
  if (node.op_type == "Softmax" && a.name == "axis" && a.value != -1) return fault(Msg::SoftmaxAxis, a.value);
  if (node.op_type == "ReduceMean" && a.name == "keepdims" && a.value != 1) return fault(Msg::ReduceKeepdims, a.value);
  if (node.op_type == "Concat" && a.name == "axis") {
    const auto role = concat.role(node);
    if (!role) return fault(Msg::ConcatRole);
    if (role->axis != a.value) return fault(Msg::ConcatAxis, role->label, role->axis, a.value);
  }
  return std::nullopt;
}

// The operator rules of a node the list accepts: arity and input slots, attribute counts,
// head divisibility.
void supported_node_items(const NodeProto& node, const std::string& subject, std::optional<std::int64_t> custom_version,
                          std::vector<UnsupportedGraphDiagnostic>& items) {
  if (is_drav_v2(node)) {
    // The count is tested first because the slot loop reads inputs 1 to 4. Input 0 is not tied to
    // a suffix; input 1 must end in .drav_payload, input 2 in .drav_scales and so on, and each
    // wrong slot gives its own item.
    if (node.input.size() != 5 || node.output.size() != 1) {
      items.push_back(item(subject, DiagnosticCategory::Operator, Msg::DravArity, node.input.size(), node.output.size()));
    } else {
      constexpr std::string_view kSlots[] = {".drav_payload", ".drav_scales", ".drav_allocation_map",
                                             ".drav_rank_prefixes"};
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!node.input[k].ends_with(kSlots[k - 1])) {
          items.push_back(item(subject, DiagnosticCategory::Operator, Msg::DravSlot, k, kSlots[k - 1]));
        }
      }
    }
  }
  const bool kv = is_custom(node, kKvAttentionOp);
  for (const std::string_view name : supported_attributes(node)) {
    // With custom opset 3 past_tokens is neither required nor counted here. If the node has one
    // all the same, attribute_item still tests its type and value.
    if (kv && name == "past_tokens" && custom_version == 3) continue;
    const auto count = static_cast<std::size_t>(
        std::ranges::count_if(node.attribute, [&](const AttributeProto& a) { return a.name == name; }));
    if (count > 1) {
      // Counts by name whatever the type, so an attribute of the wrong type is reported for its
      // type and not as missing too. Only scale_group_size may be left out, and repeating it is
      // still reported.
      items.push_back(item(attribute_subject(subject, name), DiagnosticCategory::Attribute, Msg::DuplicateAttribute, count));
    } else if (count == 0 && name != "scale_group_size") {
      items.push_back(item(attribute_subject(subject, name), DiagnosticCategory::Attribute, Msg::MissingAttribute));
    }
  }
  // Only a single well-formed value of each takes part.
  const auto single_positive = [&](std::string_view name) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> found;
    std::size_t n = 0;
    for (const AttributeProto& a : node.attribute) {
      if (a.name == name && a.kind == onnx_attribute_kind::kInt && a.value > 0) {
        found = a.value;
        ++n;
      }
    }
    // Two usable values give nothing, since it would be unclear which one to test, and the
    // duplicate is already reported above. Requiring values above zero also keeps the divisors of
    // the remainder tests below from being zero.
    return n == 1 ? found : std::nullopt;
  };
  if (kv) {
    const auto heads = single_positive("n_head");
    const auto kv_heads = single_positive("n_kv_head");
    // Each key/value head serves a whole group of query heads. 16 heads over 4 give groups of 4
    // and pass; 14 over 4 leave a remainder of 2 and are reported under n_kv_head.
    if (heads && kv_heads && *heads % *kv_heads != 0) {
      items.push_back(item(attribute_subject(subject, "n_kv_head"), DiagnosticCategory::Attribute,
                           Msg::HeadsNotDivisible, *heads, *kv_heads));
    }
  } else if (is_custom(node, kQwenDeltaNetOp)) {
    const auto key_heads = single_positive("num_key_heads");
    const auto value_heads = single_positive("num_value_heads");
    // The division runs the other way from the attention case: the value heads must be a multiple
    // of the key heads, so 16 value heads with 8 key heads pass and 8 with 16 do not.
    if (key_heads && value_heads && *value_heads % *key_heads != 0) {
      items.push_back(item(attribute_subject(subject, "num_value_heads"), DiagnosticCategory::Attribute,
                           Msg::ValueHeadsNotDivisible, *value_heads, *key_heads));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Element types by name.

constexpr std::string_view kUint8Suffixes[] = {".packed", ".drav_payload", ".drav_allocation_map"};
constexpr std::string_view kFloat16Suffixes[] = {".drav_scales"};
constexpr std::string_view kUint32Suffixes[] = {".drav_rank_prefixes"};
constexpr std::string_view kFloatSuffixes[] = {".scales",  ".weight",  ".epsilon", ".unit",          ".cos",
                                               ".sin",     ".dt_bias", ".a_log",   ".allowed",       ".blocked",
                                               ".inv_frequency", ".attention_scale", ".attention_mask"};
constexpr std::string_view kInt64Suffixes[] = {".axes",        "_axes",        ".shape",      "_shape",
                                               ".gqa_repeats", ".first_start", ".first_end",  ".second_start",
                                               ".second_end",  ".tail_start",  ".tail_end",   ".steps",
                                               "_steps",       "_starts",      "sequence.zero", "sequence.one"};

bool ends_with_any(std::string_view name, std::span<const std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

// The first matching group decides. A name that matches none has no expected type, and pass 3 then
// reports the initializer whatever its type is, so a new kind of initializer needs its suffix in
// one of the tables. The exact name attention.scale is tested apart because no suffix covers it.
std::optional<std::int32_t> initializer_contract(std::string_view name) {
  if (ends_with_any(name, kUint8Suffixes)) return onnx_dtype::kUint8;
  if (ends_with_any(name, kFloat16Suffixes)) return onnx_dtype::kFloat16;
  if (ends_with_any(name, kUint32Suffixes)) return onnx_dtype::kUint32;
  if (ends_with_any(name, kFloatSuffixes) || name == "attention.scale") return onnx_dtype::kFloat;
  if (ends_with_any(name, kInt64Suffixes)) return onnx_dtype::kInt64;
  return std::nullopt;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// The names a QuarvelQwenDeltaNet node of the graph reads or writes.
struct DeltaNetValues {
  // The views point into the strings of the graph's nodes and are valid only while that graph is
  // alive and unchanged.
  std::unordered_set<std::string_view> inputs;
  std::unordered_set<std::string_view> outputs;
};

DeltaNetValues deltanet_values(const GraphProto& graph) {
  DeltaNetValues out;
  for (const NodeProto& node : graph.node) {
    if (!is_custom(node, kQwenDeltaNetOp)) continue;
    for (const std::string& name : node.input) out.inputs.insert(name);
    for (const std::string& name : node.output) out.outputs.insert(name);
  }
  return out;
}

std::optional<std::int32_t> input_contract(std::string_view name, const DeltaNetValues& deltanet) {
  // Tested before the DeltaNet names, so a value called tokens is expected to be int64 even if a
  // DeltaNet node reads it.
  if (one_of(name, {"tokens", "shifted_tokens", "past_tokens"})) return onnx_dtype::kInt64;
  if (one_of(name, {"q", "hidden", "k_cache", "v_cache", "target_hidden", "attention_mask"}) ||
      deltanet.inputs.contains(name) || name.starts_with("past_k.") || name.starts_with("past_v.")) {
    return onnx_dtype::kFloat;
  }
  return std::nullopt;
}

std::optional<std::int32_t> output_contract(std::string_view name, const DeltaNetValues& deltanet) {
  if (one_of(name, {"logits", "context", "mtp.logits", "next_hidden", "mtp.final_hidden"}) ||
      deltanet.outputs.contains(name) || name.starts_with("present_k.") || name.starts_with("present_v.")) {
    return onnx_dtype::kFloat;
  }
  return std::nullopt;
}

// A value with a contract gives an item only when its type is missing or different. One without a
// contract always gives an item, because the name itself is unknown to the list.
void value_items(std::vector<UnsupportedGraphDiagnostic>& items, std::string_view kind, const ValueInfoProto& value,
                 std::optional<std::int32_t> contract) {
  std::string subject = std::string(kind) + " " + value.name;
  const bool has_tensor_type = value.type && value.type->value;
  const std::int32_t declared = has_tensor_type ? value.type->value->elem_type : 0;
  if (contract) {
    push_dtype_diagnostic(items, std::move(subject), has_tensor_type, declared, *contract);
  } else if (!has_tensor_type) {
    items.push_back(item(std::move(subject), DiagnosticCategory::TensorElementType, Msg::NoContractMissingType));
  } else {
    items.push_back(item(std::move(subject), DiagnosticCategory::TensorElementType, Msg::NoContract, declared));
  }
}

constexpr std::string_view kUnresolvedCoveragePrefix = "quarvel.coverage.unresolved.";

}  // namespace

bool node_supported(const NodeProto& node, std::optional<std::int64_t> custom_version,
                    std::optional<std::int64_t> standard_version) {
  const OperatorRow* row = find_row(node);
  if (row == nullptr) return false;
  // The empty domain is the standard ONNX one. A missing import leaves the version empty, and
  // every node of that domain is then unsupported.
  const std::optional<std::int64_t> version = row->domain.empty() ? standard_version : custom_version;
  return version && *version >= row->first_version && *version <= row->last_version;
}

std::span<const std::string_view> supported_attributes(const NodeProto& node) {
  const OperatorRow* row = find_row(node);
  return row == nullptr ? std::span<const std::string_view>() : row->attributes;
}

// Appends at most one item. The declared type is ignored when there is no tensor type, so callers
// may pass any placeholder there, as value_items does with 0.
void push_dtype_diagnostic(std::vector<UnsupportedGraphDiagnostic>& items, std::string subject, bool has_tensor_type,
                           std::int32_t declared, std::int32_t expected) {
  if (!has_tensor_type) {
    items.push_back(item(std::move(subject), DiagnosticCategory::TensorElementType, Msg::DtypeMissingType, expected));
  } else if (declared != expected) {
    items.push_back(item(std::move(subject), DiagnosticCategory::TensorElementType, Msg::Dtype, expected, declared));
  }
}

std::string diagnostic_subject(std::string_view node_name) {
  return node_name.empty() ? std::string("<unnamed node>") : std::string(node_name);
}

Result<std::vector<UnsupportedGraphDiagnostic>, OnnxModelError> diagnose_unsupported_graph(
    std::span<const std::uint8_t> bytes) {
  // The size is tested before decoding, so an oversized buffer is turned away without being
  // parsed.
  if (!onnx_model_size_fits(bytes.size())) return unexpected(onnx_model_too_large());
  QV_ASSIGN_OR_RETURN(const ModelProto model, decode(bytes));
  return diagnose_unsupported_model(model);
}

// An empty vector means that no pass found a mismatch. Findings are values, not errors, so a
// caller must look at the vector as well as at the error state.
Result<std::vector<UnsupportedGraphDiagnostic>, OnnxModelError> diagnose_unsupported_model(const ModelProto& model) {
  if (!model.graph) return unexpected(OnnxModelError::invalid_model("graph is missing"));
  const GraphProto& graph = *model.graph;

  std::optional<std::int64_t> custom_version;
  std::optional<std::int64_t> standard_version;
  // A second import of either domain is refused even if it repeats the same version. Imports of
  // other domains are passed over here; a node from such a domain is reported as an unsupported
  // operator in pass 1.
  for (const OperatorSetIdProto& entry : model.opset_import) {
    if (entry.domain == kCustomDomain) {
      if (custom_version) {
        return unexpected(OnnxModelError::invalid_model(
            format_message("duplicate opset import for domain {}", kCustomDomain)));
      }
      custom_version = entry.version;
    } else if (entry.domain.empty()) {
      if (standard_version) {
        return unexpected(OnnxModelError::invalid_model("duplicate opset import for standard ONNX domain"));
      }
      standard_version = entry.version;
    }
  }

  std::vector<UnsupportedGraphDiagnostic> items;

  // Pass 1: operators.
  for (const NodeProto& node : graph.node) {
    if (node_supported(node, custom_version, standard_version)) continue;
    std::string subject = diagnostic_subject(node.name);
    const auto push = [&](Msg msg, const auto&... args) {
      // Moves the subject out, so push may run only once per node; each path through the branches
      // below calls it exactly once.
      items.push_back(item(std::move(subject), DiagnosticCategory::Operator, msg, args...));
    };
    if (node.domain == kCustomDomain) {
      const bool needs_2 = node.op_type == kQwenDeltaNetOp || node.op_type == kDravV2MpGemmOp ||
                           node.op_type == kDravV2EmbeddingOp || node.op_type == kKvAttentionOp;
      // The node is already refused at this point, so the branches only choose the message. A
      // refused DRAV V2 node under custom opset 1 is told that it requires opset 2, an unknown
      // custom name under opset 2 is an unsupported operator, and a ternary node without a custom
      // import gets the opset message with the version shown as missing.
      if (needs_2 && custom_version != 2) {
        push(Msg::RequiresOpset2, kCustomDomain, version_text(custom_version));
      } else if (custom_version == 1 || custom_version == 2) {
        push(Msg::UnsupportedOperator, node.domain, node.op_type);
      } else {
        push(Msg::UnsupportedCustomOpset, kCustomDomain, version_text(custom_version));
      }
    } else if (!node.domain.empty()) {
      // In a foreign domain, or under the admitted standard opset, the operator name is what the
      // list lacks. Otherwise the import is reported, once for every standard node in the graph.
      push(Msg::UnsupportedOperator, node.domain, node.op_type);
    } else if (standard_version == kStandardOpset) {
      push(Msg::UnsupportedOperator, node.domain, node.op_type);
    } else {
      push(Msg::UnsupportedStandardOpset, version_text(standard_version));
    }
  }

  // Pass 2: attributes, then the rules of the operators the list accepts.
  const ConcatContext concat(graph);
  for (const NodeProto& node : graph.node) {
    const std::string subject = diagnostic_subject(node.name);
    for (const AttributeProto& a : node.attribute) {
      // Runs for refused nodes too, so one node can appear under both the operator and the
      // attribute category. The count, slot and divisibility rules below are kept for accepted
      // nodes.
      if (auto found = attribute_item(node, a, subject, concat)) items.push_back(std::move(*found));
    }
    if (node_supported(node, custom_version, standard_version)) {
      supported_node_items(node, subject, custom_version, items);
    }
  }

  // Pass 3: initializers.
  for (const TensorProto& t : graph.initializer) {
    std::string subject = "initializer " + t.name;
    if (const auto contract = initializer_contract(t.name)) {
      // An initializer carries its element type directly, without an optional type record, so the
      // presence flag is simply true.
      push_dtype_diagnostic(items, std::move(subject), true, t.data_type, *contract);
    } else {
      items.push_back(item(std::move(subject), DiagnosticCategory::TensorElementType, Msg::NoContract, t.data_type));
    }
  }

  // Passes 4 to 6: graph inputs, graph outputs, value-info entries.
  const DeltaNetValues deltanet = deltanet_values(graph);
  for (const ValueInfoProto& v : graph.input) value_items(items, "input", v, input_contract(v.name, deltanet));
  for (const ValueInfoProto& v : graph.output) value_items(items, "output", v, output_contract(v.name, deltanet));
  for (const ValueInfoProto& v : graph.value_info) {
    // Only the name hidden has an expected type here; any other value-info entry is reported even
    // when its type is well formed.
    value_items(items, "value_info", v,
                v.name == "hidden" ? std::optional<std::int32_t>(onnx_dtype::kFloat) : std::nullopt);
  }

  // Pass 7: coverage the conversion left unresolved.
  for (const StringStringEntryProto& entry : model.metadata_props) {
    if (!entry.key.starts_with(kUnresolvedCoveragePrefix)) continue;
    // The rest of the key after the prefix names the item: a key ending in unresolved.layer.3
    // gives the subject layer.3, and the entry's value becomes the detail in the message.
    std::string subject = entry.key.substr(kUnresolvedCoveragePrefix.size());
    if (subject.empty()) subject = "<unnamed coverage item>";
    items.push_back(item(std::move(subject), DiagnosticCategory::Coverage, Msg::CoverageUnresolved, entry.value));
  }
  return items;
}

}  // namespace quarvel
