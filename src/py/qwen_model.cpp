// QwenModel, QwenLoadReceipt and QwenReferenceLanguageOutput: the Python face of the host
// reference model over one profile of a published bundle. The loaded model sits behind one
// mutex per object; the runs release the interpreter lock before they take the mutex and
// give the mutex back before they take the interpreter lock again, so no Python object is
// touched while the model works and no model work waits on the interpreter.
#include "py/qwen_model.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {
namespace {

using Model = Qwen35DravV2LanguageMtpModel;

constexpr std::uint32_t kDefaultEos = 151645;

// A Python exception to raise once the interpreter lock is held again.
struct Failure {
  PyObject* type;
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

Failure value_error(std::string message) { return {PyExc_ValueError, std::move(message)}; }
Failure runtime_error(std::string message) { return {PyExc_RuntimeError, std::move(message)}; }
PyObject* raise_failure(const Failure& f) { return raise(f.type, f.message); }

enum class InjectedFault : int { None, Exception, Allocation };
std::atomic<InjectedFault> g_fail_next_locked_work{InjectedFault::None};

// False when the allocator cannot give `n` elements; the vector is unchanged then.
template <class T>
bool reserve(std::vector<T>& v, std::uint64_t n) noexcept {
  if (n > v.max_size()) return false;
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (...) {
    return false;
  }
  return true;
}

// The loaded model and its mutex. Work under the mutex that ends by an exception (not by
// an error result) poisons it for good.
struct QwenModelState {
  std::string profile;
  std::string device;
  std::unique_ptr<Model> model;
  std::mutex mutex;
  bool poisoned = false;

  template <class F>
  auto locked(F&& work) -> decltype(work(*model)) {
    std::lock_guard lock(mutex);
    if (poisoned) return std::unexpected(runtime_error("Qwen model mutex is poisoned"));
    try {
      switch (g_fail_next_locked_work.exchange(InjectedFault::None)) {
        case InjectedFault::None: break;
        case InjectedFault::Exception: throw std::runtime_error("injected fault under the model mutex");
        case InjectedFault::Allocation: throw std::bad_alloc();
      }
      return work(*model);
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};

struct QwenModelObject {
  PyObject_HEAD
  QwenModelState* state;
};

struct ReceiptData {
  std::string manifest_package_id;
  std::string profile;
  std::string source_revision;
  std::string declared_completion_id;
  std::string declared_campaign_id;
  std::string declared_admission_id;
  std::string declared_selection_id;
  std::string declared_source_model_id;
  std::string declared_source_identity_status;
  bool declared_official_payload_authenticated = false;
  std::string config_package_id;
  std::string package_id;
  std::string preserved_package_id;
  std::string codec;
  std::uint64_t matrix_tensors = 0;
  std::uint64_t preserved_tensors = 0;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t preserved_serialized_bytes = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t hf_asset_bytes = 0;
  std::uint64_t loaded_bundle_bytes = 0;
  bool device_resident_drav = false;
  std::uint64_t drav_resident_bytes = 0;
  std::uint64_t preserved_fp32_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

struct ReceiptObject {
  PyObject_HEAD
  ReceiptData* data;
};

struct LanguageOutput {
  std::uint64_t position_start = 0;
  std::vector<std::uint32_t> token_ids;
  std::uint64_t hidden_size = 0;
  std::vector<float> final_hidden_states;
  std::vector<float> last_logits;
};

struct OutputObject {
  PyObject_HEAD
  LanguageOutput* data;
};

PyObject* g_model_type = nullptr;
PyObject* g_receipt_type = nullptr;
PyObject* g_output_type = nullptr;

// Instances of these types are made only here: tp_new is absent, tp_alloc is object's.
template <class Object>
Object* allocate(PyObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  return reinterpret_cast<Object*>(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
}

void dealloc_model(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<QwenModelObject*>(self)->state;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}
void dealloc_receipt(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ReceiptObject*>(self)->data;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}
void dealloc_output(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<OutputObject*>(self)->data;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

QwenModelState& state_of(PyObject* self) { return *reinterpret_cast<QwenModelObject*>(self)->state; }

// ---- argument conversion (interpreter lock held) ----

// An integer (anything with __index__) as a signed 64-bit value; ints beyond it are the
// binding's OverflowError.
bool extract_i64(PyObject* obj, std::int64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_u32(PyObject* obj, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!extract_u64(obj, value)) return false;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool extract_i64_vec(PyObject* obj, std::vector<std::int64_t>& out) { return extract_vec(obj, out, extract_i64); }

PyObject* u64_object(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* float_list(std::span<const float> values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* u32_list(std::span<const std::uint32_t> values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// ---- QwenModel ----

PyObject* new_model_object(std::string profile, std::unique_ptr<Model> model) {
  if (g_model_type == nullptr) return raise_runtime_error("QwenModel type is not registered");
  auto* object = allocate<QwenModelObject>(g_model_type);
  if (object == nullptr) return nullptr;
  object->state = nullptr;
  Ref owned(reinterpret_cast<PyObject*>(object));
  auto* state = new QwenModelState;
  state->profile = std::move(profile);
  state->device = "cpu";
  state->model = std::move(model);
  object->state = state;
  return owned.release();
}

PyObject* qwen_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"bundle_dir", "profile", "device", nullptr};
    PyObject* obj[3] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:load", const_cast<char**>(kParameters), &obj[0], &obj[1],
                                     &obj[2])) {
      return nullptr;
    }
    std::string bundle_dir;
    std::string profile = "compact-v1";
    std::string device = "cpu";
    if (!extract_str(obj[0], bundle_dir)) return argument_error(kParameters[0]);
    if (obj[1] != nullptr && !extract_str(obj[1], profile)) return argument_error(kParameters[1]);
    if (obj[2] != nullptr && !extract_str(obj[2], device)) return argument_error(kParameters[2]);
    if (device != "cpu") {
      return raise_value_error(format_message("Qwen DRAV V2 device must be {}, got {}",
                                              "'cpu' (this wheel was built without CUDA)", debug_quote(device)));
    }
    Outcome<std::unique_ptr<Model>> loaded = [&]() -> Outcome<std::unique_ptr<Model>> {
      ReleaseGil released;
      auto backend = cpu_backend();
      if (!backend) return std::unexpected(runtime_error(backend.error()));
      auto model = Model::load_bundle_profile(bundle_dir, profile, std::move(*backend));
      if (!model) return std::unexpected(runtime_error(model.error().message()));
      return std::make_unique<Model>(std::move(*model));
    }();
    if (!loaded) return raise_failure(loaded.error());
    return new_model_object(std::move(profile), std::move(*loaded));
  });
}

Outcome<std::vector<std::uint32_t>> run_generate(const Model& model, std::span<const std::uint32_t> prompt,
                                                 std::uint64_t max_new_tokens, std::uint32_t eos) {
  const Qwen35TextRunner& runner = model.runner;
  for (const std::uint32_t id : prompt) {
    if (id >= runner.vocab_size()) {
      return std::unexpected(
          value_error(format_message("token id {} is outside vocabulary size {}", id, runner.vocab_size())));
    }
  }
  if (max_new_tokens == 0) return std::vector<std::uint32_t>{};
  const auto capacity = checked_add(prompt.size(), max_new_tokens);
  if (!capacity) return std::unexpected(value_error("prompt plus continuation length overflows usize"));
  auto cache = runner.new_cache(*capacity);
  if (!cache) return std::unexpected(value_error(format_message("invalid Qwen generation length: {}", cache.error())));
  auto output = runner.forward(prompt, *cache);
  if (!output) return std::unexpected(runtime_error(output.error().message()));
  std::vector<std::uint32_t> generated;
  if (!reserve(generated, max_new_tokens)) {
    return std::unexpected(runtime_error("could not allocate generated token buffer"));
  }
  for (std::uint64_t step = 1;; ++step) {
    const std::vector<float>& logits = output->last_logits;
    if (logits.empty()) return std::unexpected(runtime_error("Qwen language head returned empty logits"));
    std::size_t best = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
      if (!std::isfinite(logits[i])) {
        return std::unexpected(runtime_error("Qwen language head returned non-finite logits"));
      }
      // Only a strictly greater value moves the choice: ties go to the lowest id.
      if (logits[i] > logits[best]) best = i;
    }
    if (best > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(runtime_error("Qwen token index exceeds u32"));
    }
    const auto id = static_cast<std::uint32_t>(best);
    generated.push_back(id);
    if (id == eos || step == max_new_tokens) break;
    const std::uint32_t next[] = {id};
    output = runner.forward(next, *cache);
    if (!output) return std::unexpected(runtime_error(output.error().message()));
  }
  return generated;
}

PyObject* qwen_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"token_ids", "max_new_tokens", "eos", nullptr};
    PyObject* obj[3] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:generate", const_cast<char**>(kParameters), &obj[0],
                                     &obj[1], &obj[2])) {
      return nullptr;
    }
    std::vector<std::int64_t> token_ids;
    std::uint64_t max_new_tokens = 0;
    std::uint32_t eos = kDefaultEos;
    if (!extract_i64_vec(obj[0], token_ids)) return argument_error(kParameters[0]);
    if (!extract_u64(obj[1], max_new_tokens)) return argument_error(kParameters[1]);
    if (obj[2] != nullptr && !extract_u32(obj[2], eos)) return argument_error(kParameters[2]);
    if (token_ids.empty()) return raise_value_error("token_ids must not be empty");
    std::vector<std::uint32_t> prompt;
    prompt.reserve(token_ids.size());
    for (const std::int64_t id : token_ids) {
      if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
        return raise_value_error(format_message("token id {} out of range for u32", id));
      }
      prompt.push_back(static_cast<std::uint32_t>(id));
    }
    QwenModelState& state = state_of(self);
    Outcome<std::vector<std::uint32_t>> generated = [&] {
      ReleaseGil released;
      return state.locked([&](const Model& model) { return run_generate(model, prompt, max_new_tokens, eos); });
    }();
    if (!generated) return raise_failure(generated.error());
    return u32_list(*generated);
  });
}

Outcome<std::vector<LanguageOutput>> run_reference(const Model& model,
                                                   const std::vector<std::vector<std::uint32_t>>& transactions,
                                                   std::uint64_t max_context) {
  const Qwen35TextRunner& runner = model.runner;
  auto cache = runner.new_cache(max_context);
  if (!cache) return std::unexpected(value_error(cache.error().message()));
  std::vector<LanguageOutput> outputs;
  if (!reserve(outputs, transactions.size())) {
    return std::unexpected(runtime_error("could not allocate Qwen reference output table"));
  }
  for (const auto& ids : transactions) {
    auto output = runner.forward(ids, *cache);
    if (!output) return std::unexpected(runtime_error(output.error().message()));
    outputs.push_back(LanguageOutput{output->position_start, ids, output->hidden_size,
                                     std::move(output->final_hidden_states), std::move(output->last_logits)});
  }
  return outputs;
}

PyObject* new_output_object(LanguageOutput output) {
  if (g_output_type == nullptr) return raise_runtime_error("QwenReferenceLanguageOutput type is not registered");
  auto* object = allocate<OutputObject>(g_output_type);
  if (object == nullptr) return nullptr;
  object->data = nullptr;
  Ref owned(reinterpret_cast<PyObject*>(object));
  object->data = new LanguageOutput(std::move(output));
  return owned.release();
}

PyObject* qwen_reference_language(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"transactions", "max_context", nullptr};
    PyObject* obj[2] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:reference_language", const_cast<char**>(kParameters),
                                     &obj[0], &obj[1])) {
      return nullptr;
    }
    std::vector<std::vector<std::int64_t>> raw;
    std::uint64_t max_context = 0;
    if (!extract_vec(obj[0], raw, extract_i64_vec)) return argument_error(kParameters[0]);
    if (!extract_u64(obj[1], max_context)) return argument_error(kParameters[1]);
    if (raw.empty()) return raise_value_error("reference transactions must not be empty");
    std::vector<std::vector<std::uint32_t>> transactions;
    if (!reserve(transactions, raw.size())) {
      return raise_runtime_error("could not allocate Qwen reference transaction table");
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].empty()) return raise_value_error(format_message("reference transaction {} must not be empty", i));
      if (i > 0 && raw[i].size() != 1) {
        return raise_value_error("cached reference transactions must contain exactly one token");
      }
      if (!checked_add_into(total, raw[i].size())) {
        return raise_value_error("reference transaction length overflows usize");
      }
      std::vector<std::uint32_t> ids;
      ids.reserve(raw[i].size());
      for (const std::int64_t id : raw[i]) {
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
          return raise_value_error(format_message("token id {} is outside unsigned 32-bit range", id));
        }
        ids.push_back(static_cast<std::uint32_t>(id));
      }
      transactions.push_back(std::move(ids));
    }
    if (max_context < total) {
      return raise_value_error(format_message("max_context {} is smaller than transaction length {}", max_context, total));
    }
    QwenModelState& state = state_of(self);
    Outcome<std::vector<LanguageOutput>> outputs = [&] {
      ReleaseGil released;
      return state.locked([&](const Model& model) { return run_reference(model, transactions, max_context); });
    }();
    if (!outputs) return raise_failure(outputs.error());
    Ref list(PyList_New(static_cast<Py_ssize_t>(outputs->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      PyObject* item = new_output_object(std::move((*outputs)[i]));
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

ReceiptData receipt_of(const Model& m) {
  return ReceiptData{
      .manifest_package_id = m.manifest_package_id,
      .profile = m.profile,
      .source_revision = m.source_revision,
      .declared_completion_id = m.completion_id,
      .declared_campaign_id = m.campaign_id,
      .declared_admission_id = m.admission_id,
      .declared_selection_id = m.selection_id,
      .declared_source_model_id = m.source_model_id,
      .declared_source_identity_status = m.source_identity_status,
      .declared_official_payload_authenticated = m.declared_official_payload_authenticated,
      .config_package_id = m.config_package_id,
      .package_id = m.package_id,
      .preserved_package_id = m.preserved_package_id,
      .codec = std::string(packing_text(m.codec)),
      .matrix_tensors = m.matrix_tensors,
      .preserved_tensors = m.preserved_tensors,
      .serialized_bytes = m.serialized_bytes,
      .preserved_serialized_bytes = m.preserved_serialized_bytes,
      .manifest_bytes = m.manifest_bytes,
      .hf_asset_bytes = m.hf_asset_bytes,
      .loaded_bundle_bytes = m.loaded_bundle_bytes,
      .device_resident_drav = m.device_resident_drav,
      .drav_resident_bytes = m.drav_resident_bytes,
      .preserved_fp32_bytes = m.preserved_fp32_bytes,
      .resident_bytes = m.resident_bytes,
  };
}

PyObject* model_profile(PyObject* self, void*) { return guarded([&] { return to_str(state_of(self).profile); }); }
PyObject* model_device(PyObject* self, void*) { return guarded([&] { return to_str(state_of(self).device); }); }
PyObject* model_mtp_verified(PyObject*, void*) { Py_RETURN_FALSE; }

// The locked getters wait for a running model while the interpreter lock is held.
PyObject* model_resident_bytes(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto bytes = state_of(self).locked([](const Model& m) -> Outcome<std::uint64_t> { return m.resident_bytes; });
    if (!bytes) return raise_failure(bytes.error());
    return u64_object(*bytes);
  });
}

PyObject* model_receipt(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto data = state_of(self).locked([](const Model& m) -> Outcome<ReceiptData> { return receipt_of(m); });
    if (!data) return raise_failure(data.error());
    if (g_receipt_type == nullptr) return raise_runtime_error("QwenLoadReceipt type is not registered");
    auto* object = allocate<ReceiptObject>(g_receipt_type);
    if (object == nullptr) return nullptr;
    object->data = nullptr;
    Ref owned(reinterpret_cast<PyObject*>(object));
    object->data = new ReceiptData(std::move(*data));
    return owned.release();
  });
}

PyObject* model_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    QwenModelState& state = state_of(self);
    auto vocab = state.locked([](const Model& m) -> Outcome<std::uint64_t> { return m.runner.vocab_size(); });
    if (!vocab) return to_str("QwenModel(<poisoned>)");
    return to_str(format_message("QwenModel(profile='{}', device='{}', vocab_size={}, mtp_verified=False)",
                                 state.profile, state.device, *vocab));
  });
}

PyMethodDef kModelMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qwen_load)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(bundle_dir, profile=\"compact-v1\", device=\"cpu\")\n--\n\n"
     "Load one exact profile from a schema-v3 Quarvel bundle."},
    {"generate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qwen_generate)),
     METH_VARARGS | METH_KEYWORDS,
     "generate($self, token_ids, max_new_tokens, eos=151645)\n--\n\n"
     "Greedily generate token IDs from a fresh prompt and cache.\n\n"
     "Every call is independent and allocates a cache sized to the requested\n"
     "prompt plus continuation, rather than reserving the checkpoint maximum."},
    {"reference_language", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qwen_reference_language)),
     METH_VARARGS | METH_KEYWORDS,
     "reference_language($self, transactions, max_context)\n--\n\n"
     "Run one native packed-language prefill followed by cached decode steps.\n\n"
     "Each invocation owns a fresh authenticated cache. The first transaction\n"
     "may contain multiple prompt tokens; every later transaction must contain\n"
     "exactly one token. This is a qualification oracle, not a mutable cache\n"
     "escape hatch. MTP stays unavailable until its production oracle promotes\n"
     "the loaded graph."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kModelGetters[] = {
    {"profile", model_profile, nullptr, "Selected governed profile filename.", nullptr},
    {"device", model_device, nullptr, "Active execution device.", nullptr},
    {"mtp_verified", model_mtp_verified, nullptr,
     "Whether the loaded draft graph has passed the production oracle gate.", nullptr},
    {"resident_bytes", model_resident_bytes, nullptr,
     "Tracked steady bytes for packed matrices and widened preserved tensors.", nullptr},
    {"receipt", model_receipt, nullptr, "Immutable identities and exact physical ledgers for this load.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kModelSlots[] = {
    {Py_tp_doc, const_cast<char*>("A content-bound packed Qwen3.6 language runtime.\n\n"
                                  "The MTP graph is loaded and ternarized with the language model, but draft\n"
                                  "execution remains gated on the separately pinned serving-oracle promotion.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_model)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, kModelMethods},
    {Py_tp_getset, kModelGetters},
    {0, nullptr},
};

PyType_Spec kModelSpec = {"quarvel.QwenModel", sizeof(QwenModelObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kModelSlots};

// ---- QwenLoadReceipt ----

const ReceiptData& receipt(PyObject* self) { return *reinterpret_cast<ReceiptObject*>(self)->data; }

template <auto Field>
PyObject* receipt_field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& value = receipt(self).*Field;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string>) {
      return to_str(value);
    } else if constexpr (std::is_same_v<T, bool>) {
      return PyBool_FromLong(value ? 1 : 0);
    } else {
      return u64_object(value);
    }
  });
}

PyObject* receipt_repr(PyObject* self) {
  return guarded([&] {
    const ReceiptData& r = receipt(self);
    return to_str(format_message(
        "QwenLoadReceipt(profile='{}', codec='{}', matrix_tensors={}, preserved_tensors={}, resident_bytes={})",
        r.profile, r.codec, r.matrix_tensors, r.preserved_tensors, r.resident_bytes));
  });
}

constexpr const char* kUntrustedId = "Untrusted declaration until external admission authorizes the manifest ID.";

#define QV_RECEIPT_GETTER(name, doc) {#name, receipt_field<&ReceiptData::name>, nullptr, doc, nullptr}
PyGetSetDef kReceiptGetters[] = {
    QV_RECEIPT_GETTER(manifest_package_id, nullptr),
    QV_RECEIPT_GETTER(profile, nullptr),
    QV_RECEIPT_GETTER(source_revision, nullptr),
    QV_RECEIPT_GETTER(declared_completion_id, kUntrustedId),
    QV_RECEIPT_GETTER(declared_campaign_id, kUntrustedId),
    QV_RECEIPT_GETTER(declared_admission_id, kUntrustedId),
    QV_RECEIPT_GETTER(declared_selection_id, kUntrustedId),
    QV_RECEIPT_GETTER(declared_source_model_id, "Untrusted source-model declaration copied from the content-bound manifest."),
    QV_RECEIPT_GETTER(declared_source_identity_status, "Untrusted source status copied from the content-bound manifest."),
    QV_RECEIPT_GETTER(declared_official_payload_authenticated,
                      "Untrusted manifest boolean; it does not authenticate this load."),
    QV_RECEIPT_GETTER(config_package_id, nullptr),
    QV_RECEIPT_GETTER(package_id, nullptr),
    QV_RECEIPT_GETTER(preserved_package_id, nullptr),
    QV_RECEIPT_GETTER(codec, nullptr),
    QV_RECEIPT_GETTER(matrix_tensors, nullptr),
    QV_RECEIPT_GETTER(preserved_tensors, nullptr),
    QV_RECEIPT_GETTER(serialized_bytes, nullptr),
    QV_RECEIPT_GETTER(preserved_serialized_bytes, nullptr),
    QV_RECEIPT_GETTER(manifest_bytes, nullptr),
    QV_RECEIPT_GETTER(hf_asset_bytes, nullptr),
    QV_RECEIPT_GETTER(loaded_bundle_bytes, nullptr),
    QV_RECEIPT_GETTER(device_resident_drav, nullptr),
    QV_RECEIPT_GETTER(drav_resident_bytes, nullptr),
    QV_RECEIPT_GETTER(preserved_fp32_bytes, nullptr),
    QV_RECEIPT_GETTER(resident_bytes, nullptr),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef QV_RECEIPT_GETTER

PyType_Slot kReceiptSlots[] = {
    {Py_tp_doc, const_cast<char*>("Immutable identities, coverage, and physical ledgers for a packed Qwen load.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_receipt)},
    {Py_tp_repr, reinterpret_cast<void*>(receipt_repr)},
    {Py_tp_getset, kReceiptGetters},
    {0, nullptr},
};

PyType_Spec kReceiptSpec = {"quarvel.QwenLoadReceipt", sizeof(ReceiptObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kReceiptSlots};

// ---- QwenReferenceLanguageOutput ----

const LanguageOutput& output(PyObject* self) { return *reinterpret_cast<OutputObject*>(self)->data; }

PyObject* output_position_start(PyObject* self, void*) {
  return guarded([&] { return u64_object(output(self).position_start); });
}
PyObject* output_token_ids(PyObject* self, void*) { return guarded([&] { return u32_list(output(self).token_ids); }); }
PyObject* output_hidden_size(PyObject* self, void*) {
  return guarded([&] { return u64_object(output(self).hidden_size); });
}
PyObject* output_final_hidden_states(PyObject* self, void*) {
  return guarded([&] { return float_list(output(self).final_hidden_states); });
}
PyObject* output_last_logits(PyObject* self, void*) {
  return guarded([&] { return float_list(output(self).last_logits); });
}

PyGetSetDef kOutputGetters[] = {
    {"position_start", output_position_start, nullptr, nullptr, nullptr},
    {"token_ids", output_token_ids, nullptr, nullptr, nullptr},
    {"hidden_size", output_hidden_size, nullptr, nullptr, nullptr},
    {"final_hidden_states", output_final_hidden_states, nullptr, nullptr, nullptr},
    {"last_logits", output_last_logits, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kOutputSlots[] = {
    {Py_tp_doc, const_cast<char*>("One native packed-language oracle transaction.\n\n"
                                  "Exposes only published numeric outputs. Cache internals and runner identity\n"
                                  "remain opaque, so callers can compare ONNX prompt/decode semantics without\n"
                                  "manufacturing native cache state or bypassing MTP promotion.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_output)},
    {Py_tp_getset, kOutputGetters},
    {0, nullptr},
};

PyType_Spec kOutputSpec = {"quarvel.QwenReferenceLanguageOutput", sizeof(OutputObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kOutputSlots};

}  // namespace

PyObject* make_qwen_model_class(PyObject*) { return type_once(g_model_type, &kModelSpec); }
PyObject* make_qwen_load_receipt_class(PyObject*) { return type_once(g_receipt_type, &kReceiptSpec); }
PyObject* make_qwen_reference_language_output_class(PyObject*) { return type_once(g_output_type, &kOutputSpec); }

PyObject* wrap_qwen_model(std::string profile, std::unique_ptr<Qwen35DravV2LanguageMtpModel> model) {
  return guarded([&] { return new_model_object(std::move(profile), std::move(model)); });
}

void fail_next_qwen_locked_work(bool allocation) {
  g_fail_next_locked_work.store(allocation ? InjectedFault::Allocation : InjectedFault::Exception);
}

}  // namespace quarvel::py
