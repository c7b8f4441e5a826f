// QwenOnnxModel, QwenOnnxOperatorCounts, QwenOnnxLanguageOutput and QwenOnnxMtpOutput: the
// Python face of a published ONNX bundle loaded into two ONNX Runtime sessions. Each session
// sits behind its own mutex, so a language run and an MTP run may overlap while runs of one
// session queue. Runs release the interpreter lock before taking a session mutex and give
// the mutex back before taking the interpreter lock again.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "onnx/session/qwen_onnx_model.hpp"
#include "py/onnx_bundle_receipt.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

// The native part of one QwenOnnxModel object. Sessions and mutexes live together, so two models
// do not wait for each other's runs.
struct OnnxModelState {
  // Takes over the loaded sessions; the two mutexes are built in place from their initialisers
  // below.
  explicit OnnxModelState(QwenOnnxSessions s) : sessions(std::move(s)) {}
  QwenOnnxSessions sessions;
  // The text names the session concerned, so an error from one lock can be told from the other's.
  PoisoningMutex language_lock{"language ORT session lock was poisoned"};
  PoisoningMutex mtp_lock{"MTP ORT session lock was poisoned"};
};

using Counts = OperatorCounterSet::Counts;

// The part before the last dot is what Python shows as the module. Here it is the public package,
// while the bundle receipt names `quarvel._quarvel`.
NativeClass<OnnxModelState> g_model_class("quarvel.QwenOnnxModel");
ReceiptClass<Counts> g_counts_class("quarvel.QwenOnnxOperatorCounts");
ReceiptClass<QwenOnnxLanguageStep> g_language_output_class("quarvel.QwenOnnxLanguageOutput");
ReceiptClass<QwenOnnxMtpStep> g_mtp_output_class("quarvel.QwenOnnxMtpOutput");

// The reference points into the Python object, so it holds as long as `self` does; the caller's
// reference keeps `self` alive through a method call, even while the interpreter lock is released.
OnnxModelState& state_of(PyObject* self) { return native_data<OnnxModelState>(self); }

// Turns a model error into a failure value without raising it. The callers run this with the
// interpreter lock released, where no Python exception may be set; they raise it once the lock is
// back.
template <class T>
Outcome<T> as_outcome(Result<T, QwenOnnxModelError> r) {
  if (!r) return unexpected(to_failure(r.error()));
  return std::move(*r);
}

// ---- load ----

PyObject* onnx_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"artifact_dir", "device", nullptr};
    Arguments a(kParameters);
    // `$` makes device keyword-only, so load("dir", "cpu") is a TypeError while load("dir",
    // device="cpu") is accepted.
    if (!a.parse(args, kwargs, "O|$O:load")) return nullptr;
    std::string artifact_dir;
    std::string device = "cpu";
    if (!a.get(0, artifact_dir, extract_str)) return nullptr;
    if (!a.get_optional(1, device, extract_str)) return nullptr;
    if (artifact_dir.empty()) return raise_value_error("artifact_dir must not be empty");
    // The comparison is exact, so "CPU" is refused too. The refusal comes before anything is
    // loaded, and the message quotes the value given.
    if (device != "cpu") {
      return raise_value_error(
          format_message("unsupported ONNX device {}; this wheel admits only 'cpu'", debug_quote(device)));
    }
    // The lambda is called on the spot. Its result is built before `released` goes out of scope,
    // so the lock is held again when the outcome is tested, and no placeholder value is needed.
    Outcome<QwenOnnxSessions> loaded = [&] {
      ReleaseGil released;
      return as_outcome(QwenOnnxSessions::load(artifact_dir));
    }();
    if (!loaded) return raise_failure(loaded.error());
    // Moves the sessions into a new OnnxModelState owned by the Python object.
    return g_model_class.create(std::move(*loaded));
  });
}

// ---- forward steps ----

// `states` left out or None is a prompt step.
template <std::size_t M>
bool states_argument(const Arguments<M>& a, std::size_t i, std::optional<OnnxStates>& out) {
  // A null slot means left out and Py_None means passed as None; both leave `out` empty. An empty
  // list is neither: it yields a present but empty set of states.
  if (a[i] == nullptr || a[i] == Py_None) return true;
  // The optional must hold a value before extraction can fill it. If extraction fails, false is
  // returned and the caller gives up with the Python error set.
  out.emplace();
  return a.get(i, *out, extract_f32_vec_vec);
}

// Copies the arguments into C++ vectors, checks them against the receipt when the graph has a
// fixed shape, runs the language session and wraps the step that it returns.
PyObject* onnx_forward_language(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"token_ids", "states", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "O|O:forward_language")) return nullptr;
    // Owned copies are needed because the run happens without the interpreter lock, when Python
    // lists may not be read.
    std::vector<std::int64_t> token_ids;
    std::optional<OnnxStates> states;
    if (!a.get(0, token_ids, extract_i64_vec)) return nullptr;
    if (!states_argument(a, 1, states)) return nullptr;
    if (token_ids.empty()) return raise_value_error("token_ids must not be empty");
    OnnxModelState& state = state_of(self);
    const QwenOnnxBundleReceipt& receipt = state.sessions.receipt;
    // A fixed graph takes exactly the token count in its receipt. With language_tokens = 1, two
    // ids give "token_ids has length 2, expected 1 for fixed-shape graph". A dynamic graph skips
    // this check and the next.
    if (!state.sessions.dynamic()) {
      if (token_ids.size() != receipt.language_tokens) {
        return raise_value_error(format_message("token_ids has length {}, expected {} for fixed-shape graph",
                                                token_ids.size(), receipt.language_tokens));
      }
      // A graph fixed with past positions has to be given their cached values, so a prompt step is
      // refused. With language_past_tokens = 0 the states may be left out.
      if (!states && receipt.language_past_tokens > 0) {
        return raise_value_error("states are required when fixed graph has past_tokens > 0");
      }
    }
    // The order avoids a deadlock. If a thread waited for the mutex while holding the interpreter
    // lock, the mutex's owner could not take that lock back to finish. The inner lambda ends
    // first, so the mutex is released before the interpreter lock is requested.
    Outcome<QwenOnnxLanguageStep> step = [&] {
      ReleaseGil released;
      return state.language_lock.locked([&] {
        // A null pointer marks a prompt step. Otherwise the pointer leads into `states` of the
        // enclosing call, which outlives the run.
        return as_outcome(state.sessions.forward_language(token_ids, states ? &*states : nullptr));
      });
    }();
    if (!step) return raise_failure(step.error());
    return g_language_output_class.create(std::move(*step));
  });
}

// The same path as the language step, with the hidden values as an extra input and with the mtp_
// fields of the receipt and mtp_lock in place of the language ones.
PyObject* onnx_forward_mtp(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"token_ids", "target_hidden", "states", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "OO|O:forward_mtp")) return nullptr;
    std::vector<std::int64_t> token_ids;
    std::vector<float> target_hidden;
    std::optional<OnnxStates> states;
    if (!a.get(0, token_ids, extract_i64_vec)) return nullptr;
    // A flat row-major list: for 2 tokens and a hidden size of 4 it holds 8 floats, and the second
    // token's values start at index 4.
    if (!a.get(1, target_hidden, extract_f32_vec)) return nullptr;
    if (!states_argument(a, 2, states)) return nullptr;
    if (token_ids.empty()) return raise_value_error("token_ids must not be empty");
    OnnxModelState& state = state_of(self);
    const QwenOnnxBundleReceipt& receipt = state.sessions.receipt;
    // The limits come from the MTP graph's own geometry, which the receipt records separately from
    // the language graph's.
    if (!state.sessions.dynamic()) {
      if (token_ids.size() != receipt.mtp_tokens) {
        return raise_value_error(format_message("token_ids has length {}, expected {} for fixed-shape MTP graph",
                                                token_ids.size(), receipt.mtp_tokens));
      }
      if (!states && receipt.mtp_past_tokens > 0) {
        return raise_value_error("states are required when fixed MTP graph has past_tokens > 0");
      }
    }
    // Uses the same lock order as the language step, for the same reason.
    Outcome<QwenOnnxMtpStep> step = [&] {
      ReleaseGil released;
      return state.mtp_lock.locked([&] {
        return as_outcome(state.sessions.forward_mtp(token_ids, target_hidden, states ? &*states : nullptr));
      });
    }();
    if (!step) return raise_failure(step.error());
    return g_mtp_output_class.create(std::move(*step));
  });
}

// Takes neither session mutex, so it does not queue behind a running step. The counts are read
// into a new object, which later runs leave unchanged.
PyObject* onnx_operator_counts(PyObject* self, PyObject*) {
  return guarded([&] { return g_counts_class.create(state_of(self).sessions.counters->read()); });
}

// ---- getters ----

PyObject* onnx_artifact_dir(PyObject* self, void*) {
  return guarded([&] { return to_str(state_of(self).sessions.artifact_dir); });
}
// Can be a constant because load refuses any other device.
PyObject* onnx_device(PyObject*, void*) {
  return guarded([] { return to_str("cpu"); });
}
// A new receipt object holding a copy of the held one, on every access.
PyObject* onnx_receipt(PyObject* self, void*) {
  return guarded([&] { return new_qwen_onnx_bundle_receipt(state_of(self).sessions.receipt); });
}
// Gives the names in the order the session holds them.
PyObject* onnx_language_inputs(PyObject* self, void*) {
  return guarded([&] { return str_list(state_of(self).sessions.language.inputs); });
}
PyObject* onnx_language_outputs(PyObject* self, void*) {
  return guarded([&] { return str_list(state_of(self).sessions.language.outputs); });
}
// The order matters to callers: `states` of forward_mtp follows this list from index 2, so
// states[0] belongs to mtp_inputs[2].
PyObject* onnx_mtp_inputs(PyObject* self, void*) {
  return guarded([&] { return str_list(state_of(self).sessions.mtp.inputs); });
}
PyObject* onnx_mtp_outputs(PyObject* self, void*) {
  return guarded([&] { return str_list(state_of(self).sessions.mtp.outputs); });
}

// Stores functions with two or three parameters under the one pointer type the method table has.
// The cast hides the real signature from the compiler, so the flags in the row must agree with it:
// METH_KEYWORDS for three parameters, METH_NOARGS for two.
template <class F>
PyCFunction method(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// load is METH_STATIC because it makes a model and needs no existing one. The other three work on
// `self`, which their signature texts mark as `$self`. The null row ends the table.
PyMethodDef kModelMethods[] = {
    {"load", method(onnx_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(artifact_dir, *, device=\"cpu\")\n--\n\n"
     "Strictly admit a published bundle and create both real ORT sessions."},
    {"operator_counts", method(onnx_operator_counts), METH_NOARGS,
     "operator_counts($self)\n--\n\n"
     "Snapshot successful custom-operator executions for this model instance."},
    {"forward_language", method(onnx_forward_language), METH_VARARGS | METH_KEYWORDS,
     "forward_language($self, token_ids, states=None)\n--\n\n"
     "Execute authenticated dynamic-cache language graph.\n\n"
     "`states` follows language state outputs. Omit for prompt initialization;\n"
     "pass prior output states for cached decode."},
    {"forward_mtp", method(onnx_forward_mtp), METH_VARARGS | METH_KEYWORDS,
     "forward_mtp($self, token_ids, target_hidden, states=None)\n--\n\n"
     "Execute authenticated dynamic-cache bundled MTP drafter graph.\n\n"
     "`target_hidden` is flattened row-major from `[tokens, hidden]`. `states`\n"
     "follows `mtp_inputs[2:]` and may be omitted only for a prompt graph."},
    {nullptr, nullptr, 0, nullptr},
};

// The second function in each row is the setter; leaving it null makes the attribute read-only, so
// assigning to it raises AttributeError.
PyGetSetDef kModelGetters[] = {
    {"artifact_dir", onnx_artifact_dir, nullptr, nullptr, nullptr},
    {"device", onnx_device, nullptr, nullptr, nullptr},
    {"receipt", onnx_receipt, nullptr, nullptr, nullptr},
    {"language_inputs", onnx_language_inputs, nullptr, nullptr, nullptr},
    {"language_outputs", onnx_language_outputs, nullptr, nullptr, nullptr},
    {"mtp_inputs", onnx_mtp_inputs, nullptr, nullptr, nullptr},
    {"mtp_outputs", onnx_mtp_outputs, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slot holds a plain `void*`, hence the const_cast on the literal. The zero slot ends the
// list.
PyType_Slot kModelSlots[] = {
    {Py_tp_doc, const_cast<char*>("Authenticated, file-backed ONNX Runtime sessions for one Qwen language-plus-MTP bundle.\n"
                                  "\n"
                                  "Loading verifies the manifest and all external-data ranges, creates both real\n"
                                  "ORT sessions with Quarvel's custom operator domain, then verifies the bundle a\n"
                                  "second time. Only CPU execution is admitted until wheel-specific provider\n"
                                  "qualification lands.")},
    {Py_tp_methods, kModelMethods},
    {Py_tp_getset, kModelGetters},
    {0, nullptr},
};

// One attribute for each custom operator counted; a new counter needs a row here before Python can
// see it.
PyGetSetDef kCountsGetters[] = {
    field_getter<&Counts::ternary_mpgemm>("ternary_mpgemm"),
    field_getter<&Counts::drav_v2_mpgemm>("drav_v2_mpgemm"),
    field_getter<&Counts::drav_v2_embedding>("drav_v2_embedding"),
    field_getter<&Counts::kv_attention>("kv_attention"),
    field_getter<&Counts::qwen_deltanet>("qwen_deltanet"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `states` is the part a caller passes back as the `states` argument of the next forward_language
// call to continue from the cache.
PyGetSetDef kLanguageOutputGetters[] = {
    field_getter<&QwenOnnxLanguageStep::logits_shape>("logits_shape"),
    field_getter<&QwenOnnxLanguageStep::logits>("logits"),
    field_getter<&QwenOnnxLanguageStep::state_names>("state_names"),
    field_getter<&QwenOnnxLanguageStep::state_shapes>("state_shapes"),
    field_getter<&QwenOnnxLanguageStep::states>("states"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Besides what the language output offers, this one also exposes the final hidden values and their
// shape.
PyGetSetDef kMtpOutputGetters[] = {
    field_getter<&QwenOnnxMtpStep::logits_shape>("logits_shape"),
    field_getter<&QwenOnnxMtpStep::logits>("logits"),
    field_getter<&QwenOnnxMtpStep::final_hidden_shape>("final_hidden_shape"),
    field_getter<&QwenOnnxMtpStep::final_hidden>("final_hidden"),
    field_getter<&QwenOnnxMtpStep::state_names>("state_names"),
    field_getter<&QwenOnnxMtpStep::state_shapes>("state_shapes"),
    field_getter<&QwenOnnxMtpStep::states>("states"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ReceiptSpec<Counts> kCountsSpec{
    .doc = "Successful custom-operator calls executed by one loaded ONNX model.",
    .getters = kCountsGetters,
};

const ReceiptSpec<QwenOnnxLanguageStep> kLanguageOutputSpec{
    .doc = "Owned output of one fixed-shape Qwen language graph execution.",
    .getters = kLanguageOutputGetters,
};

const ReceiptSpec<QwenOnnxMtpStep> kMtpOutputSpec{
    .doc = "Owned output of one fixed-shape Qwen MTP graph execution.",
    .getters = kMtpOutputGetters,
};

}  // namespace

// The module argument is there to fit the make_class signature of the registration table; these
// four classes are made without it.
PyObject* make_qwen_onnx_model_class(PyObject*) { return g_model_class.make(kModelSlots); }
PyObject* make_qwen_onnx_operator_counts_class(PyObject*) { return g_counts_class.make(kCountsSpec); }
PyObject* make_qwen_onnx_language_output_class(PyObject*) { return g_language_output_class.make(kLanguageOutputSpec); }
PyObject* make_qwen_onnx_mtp_output_class(PyObject*) { return g_mtp_output_class.make(kMtpOutputSpec); }

}  // namespace quarvel::py
