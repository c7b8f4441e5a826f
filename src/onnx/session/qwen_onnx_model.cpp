/*
 * Opens an exported Qwen bundle (a language graph, an MTP graph and one weight file) as two ORT
 * sessions and runs single steps on them. Loading verifies the files into memory, opens both
 * sessions over one shared weight buffer, checks their input and output names against the receipt,
 * then verifies the files on disk again. A run builds its tensors in the session's input order,
 * because values are paired with names by position, and copies the float outputs out. Input
 * tensors borrow their data and shapes, so whatever backs them must live until the run returns.
 */
#include "onnx/session/qwen_onnx_model.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "onnx/model/external_weights.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "onnx/onnx_op/operator_domain.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// The texts below carry no key, so an enumerator and its text are tied only by position: a new
// entry must go at the same place in both lists. The arguments given to `fail` fill the `{}` marks
// from left to right, so their number and order belong to the entry too.
enum class Msg : std::uint8_t {
  Inspect,
  NotDirectory,
  Canonicalize,
  InspectCanonical,
  ChangedDuringCanonicalization,
  // Also reports a shared runtime or an environment that could not be had, not just a failed
  // options object.
  SessionBuilder,
  OperatorDomain,
  RegisterOperators,
  // Covers handing over the weights as well as creating the session, since both happen on the way
  // to an open graph.
  OpenGraph,
  SessionInterfaceRead,
  ChangedWhileCreating,
  Reinspect,
  ChangedWhileLoading,
  PathNotUtf8,
  ManifestMismatch,
  InvalidLayerIndex,
  NotPaired,
  LayerCover,
  DeltaNetInputOverflow,
  InputOverflow,
  AttentionInputOverflow,
  OutputOverflow,
  InterfaceDiffers,
  DynamicOrNegative,
  NotFloat32,
  // Stands for three cases: a product beyond 64 bits, zeros that could not be allocated, and an
  // output whose data length differs from its shape's element count.
  ElementCountOverflow,
  // The given count comes first, the expected one last.
  StateCount,
  FixedStateLength,
  UnsupportedDynamicShape,
  CannotInferRows,
  StateLength,
  CachesDisagree,
  NoKvState,
  CacheLengthExceedsInt64,
  TokenTensor,
  PastTokenTensor,
  StateTensor,
  TargetHiddenTensor,
  Execute,
  NoTargetHidden,
  TargetHiddenNotDynamic,
  TargetHiddenValues,
  TargetHiddenCount,
  NotReturned,
  Extract,
};

constexpr std::string_view kMessages[] = {
    "inspect ONNX artifact directory failed: {}",
    "ONNX artifact must be an ordinary non-symlink directory",
    "canonicalize ONNX artifact directory failed: {}",
    "inspect canonical ONNX artifact directory failed: {}",
    "ONNX artifact directory changed during canonicalization",
    "create {} ORT session builder failed: {}",
    "create {} Quarvel operator domain failed: {}",
    "register {} Quarvel operators failed: {}",
    "open authenticated {} ORT graph failed: {}",
    "read {} ORT session interface failed: {}",
    "ONNX bundle changed while ORT sessions were being created",
    "reinspect ONNX artifact directory failed: {}",
    "ONNX artifact directory changed while loading",
    "ONNX artifact path must be valid UTF-8",
    "ONNX manifest does not match authenticated graph metadata",
    "ORT state output {}{} has invalid layer index",
    "ORT state outputs {}* and {}* are not paired",
    "ORT language state outputs do not cover each layer exactly once",
    "language DeltaNet input count overflow",
    "language input count overflow",
    "language attention input count overflow",
    "language output count overflow",
    "ORT session interface differs from authenticated Qwen schema",
    "{} contains a dynamic or negative dimension",
    "ONNX input {} is not float32",
    "{} element count overflow",
    "{} state count is {}, expected {}",
    "{} state has invalid element count",
    "state input {} has unsupported dynamic shape",
    "state input {} cannot infer cache rows",
    "state input {} has invalid element count",
    "{} K/V states disagree on valid prefix length",
    "{} has no K/V state",
    "{} cache length exceeds int64",
    "create {} token tensor failed: {}",
    "create {} past-token tensor failed: {}",
    "create {} state tensor failed: {}",
    "create MTP target hidden tensor failed: {}",
    "execute authenticated {} ORT graph failed: {}",
    "authenticated MTP session has no target_hidden input",
    "ONNX input {} is not dynamic [tokens, hidden]",
    "MTP target hidden has {} values, expected {}",
    "MTP target hidden has invalid element count",
    "authenticated ORT session did not return {}",
    "extract {} failed: {}",
};
static_assert(message_table_covers<Msg>(kMessages));

// The result converts to the error side of whatever `Result` the caller returns, so one `return
// fail(...)` serves functions with different value types.
template <class... Args>
std::unexpected<QwenOnnxModelError> fail(Msg m, const Args&... args) {
  return unexpected(QwenOnnxModelError{message_text(kMessages, m, args...)});
}

// A lower layer's error, its text unchanged.
template <class E>
std::unexpected<QwenOnnxModelError> passed(const E& e) {
  return unexpected(QwenOnnxModelError{e.message()});
}

constexpr std::string_view kLanguage = "language";
constexpr std::string_view kMtp = "MTP";
constexpr std::string_view kTargetHidden = "target_hidden";
// The device selection policy value the sessions are given (the runtime's "max efficiency").
constexpr auto kSelectionPolicy = static_cast<OrtExecutionProviderDevicePolicy>(5);

using Steps = QwenOnnxModelSteps;

// Tells the K/V caches, whose row count may grow from step to step, from the other state inputs,
// which must have a static shape even in a dynamic graph.
bool is_cache_input(std::string_view name) { return name.starts_with("past_k.") || name.starts_with("past_v."); }

// An unsigned decimal layer index: digits after an optional "+", within 64 bits.
std::optional<std::uint64_t> layer_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // `from_chars` takes no sign for an unsigned value and stops at the first non-digit, so the end
  // must be compared too: "+12" gives 12, while "12a", "-1" and a number beyond 64 bits give
  // nothing. Leading zeros are accepted, so "03" and "3" are the same index.
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::int64_t> signed_shape(std::span<const std::uint64_t> dims) {
  return {dims.begin(), dims.end()};  // every dimension came from a non-negative int64 or a row count below 2^63
}

// ---- sessions ----

// The verified weight file, held by every session that reads it.
using HeldWeights = std::shared_ptr<const AlignedBytes>;

// The folder the runtime would read a graph's external-data files from: a path under the
// null device, where no file can be, so the runtime never reads a file of the bundle (or
// any other) behind the verified bytes; a graph that needed it would fail to load instead.
constexpr std::string_view kNoExternalDataFolder = "/dev/null";

// The names of the initializers that some node outside quarvel.ops reads.
Result<std::set<std::string>, OnnxModelError> read_by_onnx_operators(std::span<const std::uint8_t> graph_bytes) {
  // The graph is decoded here only to look at its nodes; the session is later created from the
  // same bytes, not from this model.
  QV_ASSIGN_OR_RETURN(const ModelProto model, decode(graph_bytes));
  std::set<std::string> names;
  if (!model.graph) return names;  // the verifier refuses a model without one
  for (const NodeProto& node : model.graph->node) {
    // Node inputs also include values computed by other nodes. They do no harm in the set, because
    // it is only asked about initializer names. An initializer read by both kinds of node lands in
    // the set and is therefore copied.
    if (node.domain != std::string_view(kQuarvelOperatorDomain)) names.insert(node.input.begin(), node.input.end());
  }
  return names;
}

// Hands the verified weight bytes to the options. An initializer that only quarvel.ops nodes
// read is a tensor over `weights` in place, so both sessions share one buffer. One that an
// ONNX operator reads (a norm weight, a constant) is copied into the graph instead: the
// runtime's optimizers read and fold those from the graph's own data, never from a tensor
// handed over.
Result<void, std::string> give_weights(const ort::Runtime& runtime, ort::SessionOptions& options,
                                       std::span<const std::uint8_t> graph_bytes, const HeldWeights& weights,
                                       std::span<const VerifiedExternalInitializer> initializers) {
  const auto message = [](const auto& e) { return unexpected(e.message()); };
  // Set before the session exists, because the options must already hold the folder when the graph
  // is opened.
  if (auto r = options.set_external_data_folder(std::string(kNoExternalDataFolder)); !r) return message(r.error());
  auto copied = read_by_onnx_operators(graph_bytes);
  if (!copied) return message(copied.error());
  const std::span<const std::uint8_t> bytes = weights->bytes();
  // Wraps one initializer's bytes without copying them: with offset 4096 and length 2048 the
  // tensor covers bytes 4096 to 6143 of the weight file. The pointer is good only while `weights`
  // is held.
  const auto value_of = [&](const VerifiedExternalInitializer& init) {
    // The verifier proved the range inside the file and its length the shape's byte count.
    auto* data = const_cast<std::uint8_t*>(bytes.data()) + init.offset;
    return ort::Value::tensor_over(runtime, static_cast<ONNXTensorElementDataType>(init.data_type), init.dims, data,
                                   static_cast<std::size_t>(init.length));
  };
  // Collected first and handed over in a single call after the loop, unlike the in-place tensors,
  // which are added one by one.
  std::vector<std::pair<std::string, ort::Value>> graph_copies;
  for (const VerifiedExternalInitializer& init : initializers) {
    auto value = value_of(init);
    if (!value) return message(value.error());
    // An in-place tensor is just a pointer into the buffer, so `weights` goes along with it as a
    // shared owner. The tensors to be copied are given without that handle; the caller's own
    // reference keeps their bytes alive while the session is being created.
    if (copied->contains(init.name)) {
      graph_copies.emplace_back(init.name, std::move(*value));
    } else if (auto r = options.add_initializer(init.name, std::move(*value), weights); !r) {
      return message(r.error());
    }
  }
  if (auto r = options.add_external_initializers(std::move(graph_copies)); !r) return message(r.error());
  return {};
}

// Fills the options completely (operators, then weights) before the session is created from them,
// as the graph can be resolved only when its custom operators and initializers are known. Both
// sessions are given the same `counters` and the same `weights`, so neither may be treated as
// belonging to one graph.
Result<QwenOnnxSession, QwenOnnxModelError> open_session(const ort::Runtime& runtime,
                                                         const std::shared_ptr<OperatorCounterSet>& counters,
                                                         std::span<const std::uint8_t> graph_bytes,
                                                         const HeldWeights& weights,
                                                         std::span<const VerifiedExternalInitializer> initializers,
                                                         std::string_view graph) {
  auto options = ort::SessionOptions::create(runtime);
  if (!options) return fail(Msg::SessionBuilder, graph, options.error().message());
  if (auto env = runtime.environment(); !env) return fail(Msg::SessionBuilder, graph, env.error().message());
  (void)options->set_ep_selection_policy(kSelectionPolicy);  // a runtime without the policy keeps its default
  auto domain = quarvel_operator_domain_with_counters(runtime, counters);
  if (!domain) return fail(Msg::OperatorDomain, graph, domain.error().message());
  if (auto r = register_quarvel_operator_domain(*options, std::move(*domain)); !r) {
    return fail(Msg::RegisterOperators, graph, r.error().message());
  }
  if (auto r = give_weights(runtime, *options, graph_bytes, weights, initializers); !r) {
    return fail(Msg::OpenGraph, graph, r.error());
  }
  auto session = ort::Session::create_from_bytes(runtime, graph_bytes, *options);
  if (!session) return fail(Msg::OpenGraph, graph, session.error().message());
  // The names and types are read once and kept beside the session. Later code indexes `inputs` and
  // `input_types` with the same position and sends values in that order, so these lists must not
  // be sorted or filtered.
  auto inputs = session->input_names();
  if (!inputs) return fail(Msg::SessionInterfaceRead, graph, inputs.error().message());
  auto outputs = session->output_names();
  if (!outputs) return fail(Msg::SessionInterfaceRead, graph, outputs.error().message());
  auto types = session->input_types();
  if (!types) return fail(Msg::SessionInterfaceRead, graph, types.error().message());
  return QwenOnnxSession{std::move(*session), std::move(*inputs), std::move(*outputs), std::move(*types)};
}

// ---- states ----

// The shapes and data of a session's state inputs for one run. Data given by the caller is
// used where it lies; zeros for a prompt step are owned here.
struct PreparedStates {
  // Entry i of `shapes` and of `data` describes the same state input, counted from the session's
  // first state input and not from its first input.
  std::vector<std::vector<std::uint64_t>> shapes;
  std::vector<std::span<const float>> data;
  // Filled only when no states were given; `data` then points into these buffers, so the struct
  // must outlive the run.
  std::vector<std::vector<float>> zeros;
  // Stays 0 for a prompt step and in fixed mode; otherwise it is the row count shared by the given
  // caches.
  std::uint64_t past_tokens = 0;
};

Result<std::span<const float>, QwenOnnxModelError> zero_state(PreparedStates& out, std::span<const std::uint64_t> shape,
                                                              std::string_view overflow_label) {
  // The element count is checked before memory is asked for, and a failed allocation is returned
  // as an error instead of thrown. The caller must have reserved `out.zeros`.
  const auto n = checked_product(shape);
  if (!n) return fail(Msg::ElementCountOverflow, overflow_label);
  std::vector<float> zeros;
  if (!try_resize(zeros, *n)) return fail(Msg::ElementCountOverflow, overflow_label);  // beyond memory
  out.zeros.push_back(std::move(zeros));
  return std::span<const float>(out.zeros.back());
}

// Shapes of the state inputs from their declarations, which must be static float32 tensors.
Result<std::vector<std::vector<std::uint64_t>>, QwenOnnxModelError> static_state_shapes(const QwenOnnxSession& s,
                                                                                         std::size_t first) {
  // A dynamic dimension in a state input is refused by `runtime_shape`, so the shapes returned
  // here are complete and can be used without looking at the given data. If the session has no
  // inputs from `first` on, the result is empty.
  std::vector<std::vector<std::uint64_t>> shapes;
  for (std::size_t i = first; i < s.inputs.size(); ++i) {
    if (s.input_types[i].type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(Msg::NotFloat32, debug_quote(s.inputs[i]));
    }
    QV_ASSIGN_OR_RETURN(auto shape, Steps::runtime_shape(s.input_types[i].shape, s.inputs[i]));
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// For graphs with static state shapes. Without states each input gets zeros of its full declared
// size; with states the count and each length must match exactly, and the caller's buffers are
// used directly. They must therefore stay unchanged until the run is over.
Result<PreparedStates, QwenOnnxModelError> prepare_fixed_states(const OnnxStates* states,
                                                                std::vector<std::vector<std::uint64_t>> shapes,
                                                                std::string_view label) {
  PreparedStates out;
  out.zeros.reserve(shapes.size());  // spans into it stay valid
  if (states != nullptr && states->size() != shapes.size()) {
    return fail(Msg::StateCount, label, states->size(), shapes.size());
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (states == nullptr) {
      QV_ASSIGN_OR_RETURN(const auto zeros, zero_state(out, shapes[i], label));
      out.data.push_back(zeros);
      continue;
    }
    const auto n = checked_product(shapes[i]);
    if (!n) return fail(Msg::ElementCountOverflow, label);
    // Only the number of values can be compared, as the caller passes flat vectors without shapes;
    // the order of the states is the caller's duty.
    if ((*states)[i].size() != *n) return fail(Msg::FixedStateLength, label);
    out.data.push_back((*states)[i]);
  }
  out.shapes = std::move(shapes);
  return out;
}

// For graphs whose caches have an open row count. The shape of each state is completed from the
// length of the data given, all caches must agree on the rows, and that number becomes
// `past_tokens`. A prompt step has no data to measure and takes a fixed placeholder size instead.
Result<PreparedStates, QwenOnnxModelError> prepare_dynamic_states(const QwenOnnxSession& s, std::size_t first,
                                                                  const OnnxStates* states, std::string_view label) {
  // `std::min` keeps the subtraction from wrapping around when the session has fewer inputs than
  // `first`; the count is then 0.
  const std::size_t count = s.inputs.size() - std::min(first, s.inputs.size());
  if (states != nullptr && states->size() != count) return fail(Msg::StateCount, label, states->size(), count);
  PreparedStates out;
  out.zeros.reserve(count);
  std::optional<std::uint64_t> cache_rows;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string& name = s.inputs[first + k];
    const ort::TensorInfo& declared = s.input_types[first + k];
    const bool cache = is_cache_input(name);
    if (declared.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(Msg::NotFloat32, debug_quote(name));
    const std::span<const float> given = states != nullptr ? std::span<const float>((*states)[k]) : std::span<const float>();
    std::vector<std::uint64_t> shape;
    const bool dynamic = std::ranges::any_of(declared.shape, [](std::int64_t d) { return d < 0; });
    if (dynamic) {
      const auto& d = declared.shape;
      // Only the first dimension of a cache may be open, and the other two must be at least 1.
      // This also makes `width` nonzero, which the remainder and the division below depend on.
      if (!cache || d.size() != 3 || d[0] >= 0 || d[1] < 1 || d[2] < 1) {
        return fail(Msg::UnsupportedDynamicShape, debug_quote(name));
      }
      // Values per cache row. For a declared shape of [-1, 2, 64] the width is 128, so 1280 given
      // values make 10 rows, and 1290 are refused because they end within a row.
      const auto width = checked_mul(static_cast<std::uint64_t>(d[1]), static_cast<std::uint64_t>(d[2]));
      if (!width) return fail(Msg::ElementCountOverflow, name);
      // A prompt step gets one row of zeros instead of an empty cache, yet `past_tokens` stays 0.
      // The row is thus present in the tensor but not counted as a past token.
      std::uint64_t rows = 1;
      if (states != nullptr) {
        if (given.empty() || given.size() % *width != 0) return fail(Msg::CannotInferRows, debug_quote(name));
        rows = given.size() / *width;
      }
      shape = {rows, static_cast<std::uint64_t>(d[1]), static_cast<std::uint64_t>(d[2])};
    } else {
      // The cast-free copy is correct here because this branch is reached only when no dimension
      // is negative.
      shape.assign(declared.shape.begin(), declared.shape.end());
      if (states != nullptr) {
        const auto n = checked_product(shape);
        if (!n) return fail(Msg::ElementCountOverflow, name);
        if (given.size() != *n) return fail(Msg::StateLength, debug_quote(name));
      }
    }
    if (states == nullptr) {
      QV_ASSIGN_OR_RETURN(const auto zeros, zero_state(out, shape, label));
      out.data.push_back(zeros);
    } else {
      out.data.push_back(given);
    }
    if (cache) {
      // The first cache sets the row count and the later ones must repeat it, as the graph
      // receives a single `past_tokens` for all of them.
      if (cache_rows && *cache_rows != shape[0]) return fail(Msg::CachesDisagree, label);
      cache_rows = shape[0];
    }
    out.shapes.push_back(std::move(shape));
  }
  // Only given states can tell how many tokens came before. Without a cache among them there is
  // nothing to take the number from, so the step is refused rather than run with 0.
  if (states != nullptr) {
    if (!cache_rows) return fail(Msg::NoKvState, label);
    // The graph input is an int64 tensor, and the callers cast `past_tokens` to that type without
    // a further test.
    if (*cache_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(Msg::CacheLengthExceedsInt64, label);
    }
    out.past_tokens = *cache_rows;
  }
  return out;
}

// ---- runs ----

// The input tensors of one run, in the session's input order, and the shapes they point at.
struct RunInputs {
  // The tensors point into the inner vectors. Growing the outer vector moves those inner vectors
  // but leaves their heap buffers where they are, so earlier tensors keep valid shapes.
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<ort::Value> values;
};

// Calls must follow the session's input order, because `run` gives value i the name of input i.
// Neither the data nor the shape is copied: the shape is parked in `in`, and the data must outlive
// the run.
Result<void, QwenOnnxModelError> add_tensor(const ort::Runtime& rt, RunInputs& in, std::vector<std::int64_t> shape,
                                            auto data, Msg msg, std::string_view graph) {
  in.shapes.push_back(std::move(shape));
  auto value = ort::Value::tensor_over(rt, in.shapes.back(), data);
  if (!value) {
    // This message names MTP itself and has one placeholder, while the other tensor messages take
    // the graph name first.
    if (msg == Msg::TargetHiddenTensor) return fail(msg, value.error().message());
    return fail(msg, graph, value.error().message());
  }
  in.values.push_back(std::move(*value));
  return {};
}

Result<void, QwenOnnxModelError> add_states(const ort::Runtime& rt, RunInputs& in, const PreparedStates& states,
                                            std::string_view graph) {
  // Appended last, since the state inputs follow the token inputs in both graphs.
  for (std::size_t i = 0; i < states.shapes.size(); ++i) {
    QV_TRY(add_tensor(rt, in, signed_shape(states.shapes[i]), states.data[i], Msg::StateTensor, graph));
  }
  return {};
}

Result<std::vector<ort::Value>, QwenOnnxModelError> run(QwenOnnxSession& s, const RunInputs& in,
                                                        std::string_view graph) {
  std::vector<ort::Session::NamedInput> named;
  named.reserve(in.values.size());
  // `named` holds pointers to the values, so `in` must not change until the run returns. Asking
  // for `s.outputs` in full makes output i belong to name i, which the extraction relies on.
  for (std::size_t i = 0; i < in.values.size(); ++i) named.push_back({s.inputs[i], &in.values[i]});
  auto outputs = s.session.run(named, s.outputs);
  if (!outputs) return fail(Msg::Execute, graph, outputs.error().message());
  return std::move(*outputs);
}

// An owned copy of one output, independent of the runtime's tensor.
struct F32Output {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;
};

Result<F32Output, QwenOnnxModelError> extract_f32_output(const std::vector<ort::Value>& outputs,
                                                         std::span<const std::string> names, std::string_view name,
                                                         std::string_view label) {
  // Finds the output by name and takes the value at the same position. The second test covers a
  // result list shorter than the name list, which would otherwise be indexed past its end.
  const auto at = std::ranges::find(names, name);
  if (at == names.end() || static_cast<std::size_t>(at - names.begin()) >= outputs.size()) {
    return fail(Msg::NotReturned, debug_quote(name));
  }
  const ort::Value& value = outputs[static_cast<std::size_t>(at - names.begin())];
  auto info = value.info();
  if (!info) return fail(Msg::Extract, label, info.error().message());
  auto data = value.data<float>();
  if (!data) return fail(Msg::Extract, label, data.error().message());
  F32Output out;
  QV_ASSIGN_OR_RETURN(out.shape, Steps::runtime_shape(info->shape, label));
  // The shape and the data are reported separately by the runtime, so their sizes are compared
  // before the values are copied.
  const auto n = checked_product(out.shape);
  if (!n || *n != data->size()) return fail(Msg::ElementCountOverflow, label);
  out.values.assign(data->begin(), data->end());
  return out;
}

// Appends every output from position `first` on to three parallel lists: entry i of the names,
// shapes and states describes one tensor. `first` is the number of leading outputs that are not
// states. An error may leave the lists partly filled; both callers then drop them.
Result<void, QwenOnnxModelError> collect_states(const std::vector<ort::Value>& outputs,
                                                std::span<const std::string> names, std::size_t first,
                                                std::string_view label, std::vector<std::string>& state_names,
                                                std::vector<std::vector<std::uint64_t>>& shapes, OnnxStates& states) {
  for (std::size_t i = first; i < names.size(); ++i) {
    QV_ASSIGN_OR_RETURN(auto state, extract_f32_output(outputs, names, names[i], label));
    state_names.push_back(names[i]);
    shapes.push_back(std::move(state.shape));
    states.push_back(std::move(state.values));
  }
  return {};
}

Result<QwenOnnxLanguageStep, QwenOnnxModelError> collect_language_output(const QwenOnnxSession& s,
                                                                        const std::vector<ort::Value>& outputs) {
  QwenOnnxLanguageStep out;
  QV_ASSIGN_OR_RETURN(auto logits, extract_f32_output(outputs, s.outputs, "logits", "language logits"));
  out.logits_shape = std::move(logits.shape);
  out.logits = std::move(logits.values);
  // Position 0 is "logits", as `validate_session_interface` requires; everything after it is a
  // state.
  QV_TRY(collect_states(outputs, s.outputs, 1, "language state output", out.state_names, out.state_shapes, out.states));
  return out;
}

Result<QwenOnnxMtpStep, QwenOnnxModelError> collect_mtp_output(const QwenOnnxSession& s,
                                                              const std::vector<ort::Value>& outputs) {
  QwenOnnxMtpStep out;
  QV_ASSIGN_OR_RETURN(auto logits, extract_f32_output(outputs, s.outputs, "mtp.logits", "MTP logits"));
  out.logits_shape = std::move(logits.shape);
  out.logits = std::move(logits.values);
  QV_ASSIGN_OR_RETURN(auto hidden, extract_f32_output(outputs, s.outputs, "mtp.final_hidden", "MTP final hidden"));
  out.final_hidden_shape = std::move(hidden.shape);
  out.final_hidden = std::move(hidden.values);
  // Two outputs, the logits and the final hidden values, come before the MTP states.
  QV_TRY(collect_states(outputs, s.outputs, 2, "MTP state output", out.state_names, out.state_shapes, out.states));
  return out;
}

}  // namespace

// ---- the steps ----

Result<onnx_bundle::Inputs, QwenOnnxModelError> QwenOnnxModelSteps::manifest_inputs(
    std::string_view bundle_dir, const PublishedManifest& manifest) {
  // Turns the manifest into the paths, expected digests and size limits for the verifier. `load`
  // uses the result for both verifications, so both measure the files against the same
  // expectations.
  onnx_bundle::Inputs in;
  in.language_path = join_path(bundle_dir, "language.onnx");
  in.mtp_path = join_path(bundle_dir, "mtp.onnx");
  in.weights_path = join_path(bundle_dir, kExternalWeightsFile);
  const std::pair<const std::string*, Blake3Digest*> digests[] = {
      {&manifest.language.blake3, &in.digests.language},
      {&manifest.mtp.blake3, &in.digests.mtp},
      {&manifest.weights.blake3, &in.digests.weights},
  };
  constexpr std::string_view kLabels[] = {"language.blake3", "mtp.blake3", "weights.blake3"};
  // `kLabels` must stay in the order of `digests`, or a malformed digest would be reported under
  // another file's field.
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = parse_manifest_digest(*digests[i].first, kLabels[i]);
    if (!d) return passed(d.error());
    *digests[i].second = *d;
  }
  in.max_graph_bytes = onnx_bundle::kDefaultMaxGraphBytes;
  // The size recorded in the manifest serves as the reading limit; `validate_manifest_receipt`
  // later demands that the verified size equals it.
  in.max_weights_bytes = manifest.weights.bytes;
  return in;
}

Result<void, QwenOnnxModelError> QwenOnnxModelSteps::validate_manifest_receipt(const PublishedManifest& manifest,
                                                                               const QwenOnnxBundleReceipt& receipt) {
  // What the manifest records of the receipt: without all five conversion values there is
  // no conversion, and the manifest's never matches.
  const ManifestReceipt r = receipt.manifest();
  // `r.conversion` is tested before it is dereferenced, so a receipt without a conversion ends the
  // comparison as a mismatch.
  const bool matches = manifest.identity == r.identity && r.conversion && manifest.conversion == *r.conversion &&
                       manifest.language.blake3 == r.language_blake3 && manifest.mtp.blake3 == r.mtp_blake3 &&
                       manifest.weights.blake3 == r.weights_blake3 && manifest.weights.bytes == r.weights_bytes &&
                       manifest.sequence_mode == r.sequence_mode;
  if (!matches) return fail(Msg::ManifestMismatch);
  return {};
}

// Collects the layer indices behind two output prefixes and requires both sets to be equal.
// "next_conv.0", "next_conv.2", "next_recurrent.0" and "next_recurrent.2" give {0, 2}; dropping
// the last name makes it an error. No matching names at all give an empty set, which is valid.
Result<std::set<std::uint64_t>, QwenOnnxModelError> QwenOnnxModelSteps::paired_state_indices(
    std::span<const std::string> names, std::string_view first, std::string_view second) {
  const auto indices = [&](std::string_view prefix) -> Result<std::set<std::uint64_t>, QwenOnnxModelError> {
    std::set<std::uint64_t> out;
    for (const std::string& name : names) {
      if (!name.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      const auto index = layer_index(rest);
      if (!index) return fail(Msg::InvalidLayerIndex, prefix, rest);
      // Repeats collapse in the set. `validate_session_interface` compares the total output count
      // as well, so a repeated index does not pass there.
      out.insert(*index);
    }
    return out;
  };
  QV_ASSIGN_OR_RETURN(auto a, indices(first));
  QV_ASSIGN_OR_RETURN(const auto b, indices(second));
  if (a != b) return fail(Msg::NotPaired, first, second);
  return a;
}

// Names are rebuilt with `std::to_string`, so an input must spell its index in plain decimal:
// "conv_state.03" does not serve layer 3. This checks presence only; position and count are
// checked by the caller.
bool QwenOnnxModelSteps::required_state_inputs(std::span<const std::string> inputs,
                                               const std::set<std::uint64_t>& deltanet,
                                               const std::set<std::uint64_t>& attention, bool takes_cache) {
  const auto has = [&](const std::string& name) { return std::ranges::find(inputs, name) != inputs.end(); };
  for (const std::uint64_t i : deltanet) {
    if (!has("conv_state." + std::to_string(i)) || !has("recurrent_state." + std::to_string(i))) return false;
  }
  if (takes_cache) {
    for (const std::uint64_t i : attention) {
      if (!has("past_k." + std::to_string(i)) || !has("past_v." + std::to_string(i))) return false;
    }
  }
  return true;
}

// Derives the expected interface from the language outputs and the receipt, then compares both
// sessions with it. The outputs show which layers keep convolution and recurrent states and which
// keep K/V caches, and the input counts and names follow from that split.
Result<void, QwenOnnxModelError> QwenOnnxModelSteps::validate_session_interface(
    const QwenOnnxBundleReceipt& receipt, std::span<const std::string> li, std::span<const std::string> lo,
    std::span<const std::string> mi, std::span<const std::string> mo) {
  const std::uint64_t layers = receipt.language_layers;
  QV_ASSIGN_OR_RETURN(const auto deltanet, paired_state_indices(lo, "next_conv.", "next_recurrent."));
  QV_ASSIGN_OR_RETURN(const auto attention, paired_state_indices(lo, "present_k.", "present_v."));
  const bool disjoint = std::ranges::none_of(deltanet, [&](std::uint64_t i) { return attention.contains(i); });
  // With 4 layers, {0, 1, 2} and {3} pass: the sizes add up to 4 and no index is in both sets. A
  // layer found in both would be counted twice and could hide a missing one.
  if (deltanet.size() + attention.size() != layers || !disjoint) return fail(Msg::LayerCover);

  const bool dynamic = receipt.sequence_mode == onnx_metadata::kDynamicCacheMode;
  // A fixed graph exported with no past tokens has no cache inputs, although it still returns the
  // caches as outputs.
  const bool takes_cache = dynamic || receipt.language_past_tokens > 0;
  const auto deltanet_inputs = checked_mul(std::uint64_t{2}, static_cast<std::uint64_t>(deltanet.size()));
  if (!deltanet_inputs) return fail(Msg::DeltaNetInputOverflow);
  // One input for the tokens, a second for `past_tokens` in dynamic mode, then two per state
  // layer. With three convolution layers and one attention layer a dynamic graph has 2 + 6 + 2 =
  // 10 inputs, and a fixed one without past tokens has 1 + 6 = 7.
  auto language_inputs = checked_add(std::uint64_t{dynamic ? 2u : 1u}, *deltanet_inputs);
  if (!language_inputs) return fail(Msg::InputOverflow);
  if (takes_cache) {
    const auto attention_inputs = checked_mul(std::uint64_t{2}, static_cast<std::uint64_t>(attention.size()));
    if (!attention_inputs) return fail(Msg::AttentionInputOverflow);
    language_inputs = checked_add(*language_inputs, *attention_inputs);
    if (!language_inputs) return fail(Msg::InputOverflow);
  }
  // Each layer returns two states, and the logits add one: 4 layers make 9 outputs.
  const auto doubled = checked_mul(std::uint64_t{2}, layers);
  const auto language_outputs = doubled ? checked_add(*doubled, std::uint64_t{1}) : std::nullopt;
  if (!language_outputs) return fail(Msg::OutputOverflow);
  // The tokens and the target hidden values make 2, a K/V pair raises that to 4, and the
  // `past_tokens` of dynamic mode to 5.
  const std::uint64_t mtp_inputs = dynamic ? 5 : (receipt.mtp_past_tokens > 0 ? 4 : 2);

  // Tests the length before the index, so a session with too few names counts as a mismatch and is
  // not read out of range.
  const auto at = [](std::span<const std::string> names, std::size_t i, std::string_view expected) {
    return i < names.size() && names[i] == expected;
  };
  // These fixed positions are what the run functions build on: they add the tokens first,
  // `target_hidden` second for MTP, and `past_tokens` just before the states.
  bool ok = at(li, 0, "tokens") && (!dynamic || at(li, 1, "past_tokens")) && at(lo, 0, "logits") &&
            at(mi, 0, "shifted_tokens") && at(mi, 1, "target_hidden") && mo.size() == 4 &&
            at(mo, 0, "mtp.logits") && at(mo, 1, "mtp.final_hidden") && at(mo, 2, "present_k.0") &&
            at(mo, 3, "present_v.0") && li.size() == *language_inputs && lo.size() == *language_outputs &&
            mi.size() == mtp_inputs && required_state_inputs(li, deltanet, attention, takes_cache);
  if (dynamic) {
    ok = ok && at(mi, 2, "past_tokens") && at(mi, 3, "past_k.0") && at(mi, 4, "past_v.0");
  } else if (receipt.mtp_past_tokens > 0) {
    ok = ok && at(mi, 2, "past_k.0") && at(mi, 3, "past_v.0");
  }
  // States go back in by position: each state output must stand where the input it feeds
  // stands, or one layer's state would silently feed another layer.
  if (ok) {
    constexpr std::pair<std::string_view, std::string_view> kFeeds[] = {
        {"next_conv.", "conv_state."}, {"next_recurrent.", "recurrent_state."},
        {"present_k.", "past_k."},     {"present_v.", "past_v."}};
    // The input names the state outputs would feed, in output order. In dynamic mode
    // "next_conv.0", "next_recurrent.0", "present_k.1", "present_v.1" become "conv_state.0",
    // "recurrent_state.0", "past_k.1", "past_v.1".
    std::vector<std::string> fed;
    for (const std::string& name : lo.subspan(1)) {
      for (const auto& [out, in] : kFeeds) {
        if (!name.starts_with(out)) continue;
        if (in.starts_with("past_") && !takes_cache) break;
        // The pairing above has read every such index.
        fed.push_back(std::string(in) + std::to_string(*layer_index(std::string_view(name).substr(out.size()))));
        break;
      }
    }
    // Compared in order and in full with the inputs after the leading token inputs. The subspans
    // stay in range because `ok` already implies that those leading names exist.
    ok = std::ranges::equal(fed, li.subspan(dynamic ? 2 : 1));
  }
  if (!ok) return fail(Msg::InterfaceDiffers);
  return {};
}

bool QwenOnnxModelSteps::same_receipt(const QwenOnnxBundleReceipt& a, const QwenOnnxBundleReceipt& b) {
  return a == b;  // the fields are declared in the getter order
}

// Turns the runtime's signed dimensions into unsigned ones and refuses a negative one, which is
// how an open dimension is reported; cast blindly, -1 would become a huge size. Zero is kept as a
// valid dimension.
Result<std::vector<std::uint64_t>, QwenOnnxModelError> QwenOnnxModelSteps::runtime_shape(
    std::span<const std::int64_t> dims, std::string_view label) {
  std::vector<std::uint64_t> out;
  out.reserve(dims.size());
  for (const std::int64_t d : dims) {
    if (d < 0) return fail(Msg::DynamicOrNegative, label);
    out.push_back(static_cast<std::uint64_t>(d));
  }
  return out;
}

// ---- load ----

Result<QwenOnnxSessions, QwenOnnxModelError> QwenOnnxSessions::load(std::string_view artifact_dir) {
  // `lstat` does not follow a final link, so a symlink to a directory is refused here. The
  // identity taken now is the reference for the later comparisons.
  const auto first = lstat_identity(artifact_dir);
  if (!first) return fail(Msg::Inspect, first.error().kind_name());
  if (!first->is_directory()) return fail(Msg::NotDirectory);
  const auto canonical = canonicalize(artifact_dir);
  if (!canonical) return fail(Msg::Canonicalize, canonical.error().kind_name());
  const auto same_directory = [&](const FileIdentity& now) {
    return now.is_directory() && now.same_node(*first);
  };
  // The canonical path is looked up again and must lead to the same node, because the path was
  // resolved in a separate step and could by then name another directory. All later file access
  // goes through this path.
  const auto resolved = stat_identity(*canonical);
  if (!resolved) return fail(Msg::InspectCanonical, resolved.error().kind_name());
  if (!same_directory(*resolved)) return fail(Msg::ChangedDuringCanonicalization);

  auto manifest = read_published_manifest(*canonical);
  if (!manifest) return passed(manifest.error());
  QV_ASSIGN_OR_RETURN(const onnx_bundle::Inputs inputs, Steps::manifest_inputs(*canonical, *manifest));
  const auto dynamic = manifest->sequence_mode_is_dynamic();
  if (!dynamic) return passed(dynamic.error());
  // The sessions are made from the very bytes the first verification hashed, read once, so
  // nothing written to the files afterwards reaches what runs. The second verification reads
  // the files again: a bundle changed while loading is refused.
  auto held = onnx_bundle::verify_paths_in_memory(inputs, *dynamic);
  if (!held) return passed(held.error());
  QwenOnnxBundleReceipt receipt = std::move(held->receipt);
  // Checked before the sessions are opened, so a bundle that disagrees with its manifest costs no
  // graph loading.
  QV_TRY(Steps::validate_manifest_receipt(*manifest, receipt));

  auto counters = OperatorCounterSet::create();
  auto runtime = ort::Runtime::shared();
  if (!runtime) return fail(Msg::SessionBuilder, kLanguage, runtime.error().message());
  // The buffer moves out of `held` into shared ownership, so that it survives the reset of `held`
  // below while both sessions point into it.
  const auto weights = std::make_shared<const AlignedBytes>(std::move(held->weights));
  QV_ASSIGN_OR_RETURN(QwenOnnxSession language,
                      open_session(**runtime, counters, held->language, weights, held->verified.language_initializers,
                                   kLanguage));
  QV_ASSIGN_OR_RETURN(QwenOnnxSession mtp, open_session(**runtime, counters, held->mtp, weights,
                                                        held->verified.mtp_initializers, kMtp));
  // The graph bytes have been parsed; the weights stay with the sessions that point into them.
  held = onnx_bundle::VerifiedBundleBytes{};
  // The names are known only from the opened sessions, so this check cannot come earlier.
  QV_TRY(Steps::validate_session_interface(receipt, language.inputs, language.outputs, mtp.inputs, mtp.outputs));

  const auto again = onnx_bundle::verify_paths_with_mode(inputs, *dynamic);
  if (!again) return passed(again.error());
  // The receipt kept from the first reading describes what the sessions run; an equal second one
  // shows that the files on disk still match it.
  if (!Steps::same_receipt(receipt, *again)) return fail(Msg::ChangedWhileCreating);
  QV_TRY(Steps::validate_manifest_receipt(*manifest, *again));
  // Closes the checks by comparing the path with the node seen at the very start, since a
  // directory swapped for one with equal files would pass the receipt comparison.
  const auto last = stat_identity(*canonical);
  if (!last) return fail(Msg::Reinspect, last.error().kind_name());
  if (!last->same_node(*first)) return fail(Msg::ChangedWhileLoading);
  if (!is_valid_utf8(*canonical)) return fail(Msg::PathNotUtf8);
  return QwenOnnxSessions{*canonical, std::move(receipt), std::move(language), std::move(mtp), std::move(counters),
                          *runtime};
}

// ---- runs ----

Result<QwenOnnxLanguageStep, QwenOnnxModelError> QwenOnnxSessions::forward_language(
    std::span<const std::int64_t> token_ids, const OnnxStates* states) {
  // Runs one language step; a null `states` means a prompt step from zeros. The locals below back
  // the input tensors, so they are declared at function scope and stay alive past the branch that
  // fills them until `run` has returned.
  const ort::Runtime& rt = *runtime;
  QwenOnnxSession& s = language;
  const std::vector<std::int64_t> token_shape = {static_cast<std::int64_t>(token_ids.size())};
  RunInputs in;
  PreparedStates prepared;
  std::int64_t past_tokens = 0;
  if (dynamic()) {
    // States start at input 2, after the tokens and `past_tokens`. They are prepared first because
    // the number of past tokens comes from their size, although their tensors are added last.
    QV_ASSIGN_OR_RETURN(prepared, prepare_dynamic_states(s, 2, states, kLanguage));
    past_tokens = static_cast<std::int64_t>(prepared.past_tokens);
    QV_TRY(add_tensor(rt, in, token_shape, token_ids, Msg::TokenTensor, kLanguage));
    // The empty shape makes this a scalar. The tensor reads the local `past_tokens`, which must
    // have its final value by now.
    QV_TRY(add_tensor(rt, in, {}, std::span<const std::int64_t>(&past_tokens, 1), Msg::PastTokenTensor, kLanguage));
  } else {
    // A fixed graph has no `past_tokens` input, so its states start at input 1.
    QV_ASSIGN_OR_RETURN(auto shapes, static_state_shapes(s, 1));
    QV_ASSIGN_OR_RETURN(prepared, prepare_fixed_states(states, std::move(shapes), kLanguage));
    QV_TRY(add_tensor(rt, in, token_shape, token_ids, Msg::TokenTensor, kLanguage));
  }
  QV_TRY(add_states(rt, in, prepared, kLanguage));
  QV_ASSIGN_OR_RETURN(const auto outputs, run(s, in, kLanguage));
  return collect_language_output(s, outputs);
}

Result<QwenOnnxMtpStep, QwenOnnxModelError> QwenOnnxSessions::forward_mtp(std::span<const std::int64_t> token_ids,
                                                                         std::span<const float> target_hidden,
                                                                         const OnnxStates* states) {
  // Runs one MTP step. It differs from the language step by the hidden values at input 1, whose
  // size is checked here before a tensor is made over the caller's data.
  const ort::Runtime& rt = *runtime;
  QwenOnnxSession& s = mtp;
  const std::vector<std::int64_t> token_shape = {static_cast<std::int64_t>(token_ids.size())};
  RunInputs in;
  PreparedStates prepared;
  std::int64_t past_tokens = 0;
  const std::string target_name = debug_quote(kTargetHidden);
  // Guards the access to `input_types[1]` below.
  if (s.inputs.size() < 2) return fail(Msg::NoTargetHidden);
  const ort::TensorInfo& target = s.input_types[1];
  if (target.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(Msg::NotFloat32, target_name);
  if (dynamic()) {
    // Dynamic mode expects an open token dimension followed by a known width of at least 1.
    if (target.shape.size() != 2 || target.shape[0] >= 0 || target.shape[1] < 1) {
      return fail(Msg::TargetHiddenNotDynamic, target_name);
    }
    const auto hidden = static_cast<std::uint64_t>(target.shape[1]);
    // One row of hidden values per token: 3 tokens with a width of 1024 need 3072 values. With no
    // tokens, `target_hidden` must be empty too.
    const auto expected = checked_mul(static_cast<std::uint64_t>(token_ids.size()), hidden);
    if (!expected) return fail(Msg::ElementCountOverflow, "MTP target hidden");
    if (*expected != target_hidden.size()) return fail(Msg::TargetHiddenValues, target_hidden.size(), *expected);
    // Three inputs come before the states here: the tokens, the hidden values and `past_tokens`.
    QV_ASSIGN_OR_RETURN(prepared, prepare_dynamic_states(s, 3, states, kMtp));
    past_tokens = static_cast<std::int64_t>(prepared.past_tokens);
    QV_TRY(add_tensor(rt, in, token_shape, token_ids, Msg::TokenTensor, kMtp));
    QV_TRY(add_tensor(rt, in, {token_shape[0], static_cast<std::int64_t>(hidden)}, target_hidden,
                      Msg::TargetHiddenTensor, kMtp));
    QV_TRY(add_tensor(rt, in, {}, std::span<const std::int64_t>(&past_tokens, 1), Msg::PastTokenTensor, kMtp));
  } else {
    QV_ASSIGN_OR_RETURN(const auto target_shape, Steps::runtime_shape(target.shape, kTargetHidden));
    // In fixed mode the size comes from the declared shape alone and does not depend on the number
    // of tokens given.
    const auto expected = checked_product(target_shape);
    if (!expected) return fail(Msg::ElementCountOverflow, "MTP target hidden");
    if (*expected != target_hidden.size()) return fail(Msg::TargetHiddenCount);
    QV_ASSIGN_OR_RETURN(auto shapes, static_state_shapes(s, 2));
    QV_ASSIGN_OR_RETURN(prepared, prepare_fixed_states(states, std::move(shapes), kMtp));
    QV_TRY(add_tensor(rt, in, token_shape, token_ids, Msg::TokenTensor, kMtp));
    QV_TRY(add_tensor(rt, in, signed_shape(target_shape), target_hidden, Msg::TargetHiddenTensor, kMtp));
  }
  QV_TRY(add_states(rt, in, prepared, kMtp));
  QV_ASSIGN_OR_RETURN(const auto outputs, run(s, in, kMtp));
  return collect_mtp_output(s, outputs);
}

}  // namespace quarvel
