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
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {
namespace {

using Model = Qwen35DravV2LanguageMtpModel;

// Used when the caller gives no eos. The text signature of generate repeats this number, so the
// two have to change together.
constexpr std::uint32_t kDefaultEos = 151645;

// False when the allocator cannot give `n` elements; the vector is unchanged then.
template <class T>
bool reserve(std::vector<T>& v, std::uint64_t n) noexcept {
  // max_size() is no greater than what size_t can hold, so once this test passes the cast below
  // cannot cut the count short.
  if (n > v.max_size()) return false;
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (...) {
    // The function is noexcept, so an exception that got past this point would end the process.
    // Callers turn the false into a Python runtime error instead.
    return false;
  }
  return true;
}

// The loaded model and its mutex.
struct QwenModelState {
  // The profile and device getters and the repr read these two strings without taking the mutex.
  // That works because nothing here writes them after construction; code that changed them later
  // would race with those readers.
  std::string profile;
  std::string device;
  // locked() dereferences this with no null test, so a state has to be built with a model in it.
  std::unique_ptr<Model> model;
  PoisoningMutex mutex{"Qwen model mutex is poisoned"};

  // The return type is whatever the work returns, and callers pass work that returns an Outcome.
  // The mutex can then report its own failure through the same value, which is why even a lambda
  // that only reads one field spells out an Outcome type.
  template <class F>
  auto locked(F&& work) -> decltype(work(*model)) {
    return mutex.locked([&] { return work(*model); });
  }
};

// The loaded model's identity (its declared ancestry shown as "declared_…"), with what the
// load adds.
struct ReceiptData {
  // The fields are values copied from the model, not references into it, so a receipt can be read
  // without the mutex and does not depend on the model staying alive.
  Qwen35BundleIdentity identity;
  std::string declared_source_identity_status;
  bool declared_official_payload_authenticated = false;
  std::string codec;  // the packing's text
  std::uint64_t manifest_bytes = 0;
  std::uint64_t hf_asset_bytes = 0;
  std::uint64_t loaded_bundle_bytes = 0;
  bool device_resident_drav = false;
  std::uint64_t resident_bytes = 0;
};

// The result of one forward call. token_ids holds the ids that were fed in, not ids the model
// chose. run_reference fills this struct by position, so reordering the fields means changing that
// initializer too.
struct LanguageOutput {
  std::uint64_t position_start = 0;
  std::vector<std::uint32_t> token_ids;
  std::uint64_t hidden_size = 0;
  std::vector<float> final_hidden_states;
  std::vector<float> last_logits;
};

// Instances of these classes are made only here.
NativeClass<QwenModelState> g_model_class("quarvel.QwenModel");
ReceiptClass<ReceiptData> g_receipt_class("quarvel.QwenLoadReceipt");
ReceiptClass<LanguageOutput> g_output_class("quarvel.QwenReferenceLanguageOutput");

QwenModelState& state_of(PyObject* self) { return native_data<QwenModelState>(self); }

// ---- QwenModel ----

PyObject* new_model_object(std::string profile, std::unique_ptr<Model> model) {
  // The arguments follow the order of the first fields of QwenModelState, and the mutex keeps its
  // default initializer. The device is a fixed text because qwen_load refuses other devices before
  // it gets here; a model passed to wrap_qwen_model is labelled the same way.
  return g_model_class.create(std::move(profile), "cpu", std::move(model));
}

// Registered with METH_STATIC, so there is no instance to work on and the first parameter goes
// unnamed. The arguments are copied into C++ strings first, the bundle is loaded from those
// copies, and the Python object is made last.
PyObject* qwen_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"bundle_dir", "profile", "device", nullptr};
    Arguments a(kParameters);
    // Only bundle_dir is required: the bar in the format makes the two after it optional. The word
    // after the colon is the function name shown in argument errors.
    if (!a.parse(args, kwargs, "O|OO:load")) return nullptr;
    std::string bundle_dir;
    // These two defaults stay in place when get_optional finds no argument. The text signature in
    // kModelMethods repeats them for Python's help and has to be kept equal by hand.
    std::string profile = "compact-v1";
    std::string device = "cpu";
    if (!a.get(0, bundle_dir, extract_str)) return nullptr;
    if (!a.get_optional(1, profile, extract_str)) return nullptr;
    if (!a.get_optional(2, device, extract_str)) return nullptr;
    // Tested before any backend is made or bundle file is opened, so a wrong device fails at once
    // and with the caller's own text quoted in the message.
    if (device != "cpu") {
      return raise_value_error(format_message("Qwen DRAV V2 device must be {}, got {}",
                                              "'cpu' (this wheel was built without CUDA)", debug_quote(device)));
    }
    // The lambda exists to bound the life of ReleaseGil. Its destructor has taken the interpreter
    // lock back by the time the result is looked at, which raise_failure and the object creation
    // below depend on.
    Outcome<std::unique_ptr<Model>> loaded = [&]() -> Outcome<std::unique_ptr<Model>> {
      ReleaseGil released;
      auto backend = cpu_backend();
      if (!backend) return std::unexpected(to_failure(backend.error()));
      auto model = Model::load_bundle_profile(bundle_dir, profile, std::move(*backend), module_pin());
      if (!model) return std::unexpected(to_failure(model.error()));
      return std::make_unique<Model>(std::move(*model));
    }();
    if (!loaded) return raise_failure(loaded.error());
    // profile may be moved from only here, because the load above still reads it by reference.
    return new_model_object(std::move(profile), std::move(*loaded));
  });
}

// Greedy decoding: one forward over the whole prompt, then one forward per chosen id, with the
// cache carrying the earlier positions. The result holds only the new ids, without the prompt.
// With 5 prompt ids and max_new_tokens 3 the cache is sized for 8 positions, and the forwards feed
// 5, 1 and 1 ids, since the last chosen id is not fed back.
Outcome<std::vector<std::uint32_t>> run_generate(const Model& model, std::span<const std::uint32_t> prompt,
                                                 std::uint64_t max_new_tokens, std::uint32_t eos) {
  const Qwen35TextRunner& runner = model.runner;
  for (const std::uint32_t id : prompt) {
    // The caller has already made sure that the ids fit 32 bits; this is the tighter bound of the
    // loaded model. It comes before the zero-length return, so a bad id is an error even when no
    // new tokens are asked for.
    if (id >= runner.vocab_size()) {
      return std::unexpected(
          value_error(format_message("token id {} is outside vocabulary size {}", id, runner.vocab_size())));
    }
  }
  // The loop below needs at least one step: it starts at 1 and tests for equality after adding an
  // id, so a limit of 0 would not stop it. Returning here also saves the cache and the prompt run.
  if (max_new_tokens == 0) return std::vector<std::uint32_t>{};
  // The sum is checked because a wrapped one would ask for a cache far smaller than the prompt and
  // its continuation.
  const auto capacity = checked_add(prompt.size(), max_new_tokens);
  if (!capacity) return std::unexpected(value_error("prompt plus continuation length overflows usize"));
  auto cache = runner.new_cache(*capacity);
  if (!cache) return std::unexpected(to_argument_failure(cache.error(), "invalid Qwen generation length: "));
  auto output = runner.forward(prompt, *cache);
  if (!output) return std::unexpected(to_failure(output.error()));
  std::vector<std::uint32_t> generated;
  // The count comes from the caller and may be far more than memory can hold. Reserving it up
  // front turns that into an ordinary failure, and the push_back calls below then have room for
  // each step.
  if (!reserve(generated, max_new_tokens)) {
    return std::unexpected(runtime_error("could not allocate generated token buffer"));
  }
  for (std::uint64_t step = 1;; ++step) {
    // A reference into the current output. The assignment to output at the end of the loop
    // replaces what it refers to, so it must not be used after that; the next pass binds it
    // afresh.
    const std::vector<float>& logits = output->last_logits;
    // Without this test an empty vector would skip the scan and leave best at 0, giving a token id
    // that no logit stands behind.
    if (logits.empty()) return std::unexpected(runtime_error("Qwen language head returned empty logits"));
    std::size_t best = 0;
    // Starts at 0, though best is already 0, so that the first logit gets the finite test as well.
    // A NaN there would make each later comparison false and id 0 would win. For logits 1.5, 3.0,
    // 3.0 best goes from 0 to 1 and stays at 1.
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
    // Tested after the push, so a matched eos is the last id in the result. Leaving here also
    // skips a forward whose logits nobody would read. An eos outside the vocabulary cannot match,
    // and the run then goes on to max_new_tokens.
    if (id == eos || step == max_new_tokens) break;
    // Only the new id is fed, because the cache already holds the positions before it; feeding the
    // prompt again would add it a second time.
    const std::uint32_t next[] = {id};
    output = runner.forward(next, *cache);
    if (!output) return std::unexpected(to_failure(output.error()));
  }
  return generated;
}

// Reads and checks the arguments with the interpreter lock held, runs on plain C++ vectors without
// it, and builds the Python list once it is held again.
PyObject* qwen_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"token_ids", "max_new_tokens", "eos", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "OO|O:generate")) return nullptr;
    std::vector<std::int64_t> token_ids;
    std::uint64_t max_new_tokens = 0;
    std::uint32_t eos = kDefaultEos;
    // Ids are read as signed 64-bit numbers so that a negative or slightly too large one reaches
    // the range test below and is named in its message.
    if (!a.get(0, token_ids, extract_i64_vec)) return nullptr;
    if (!a.get(1, max_new_tokens, extract_u64)) return nullptr;
    if (!a.get_optional(2, eos, extract_u32)) return nullptr;
    if (token_ids.empty()) return raise_value_error("token_ids must not be empty");
    std::vector<std::uint32_t> prompt;
    prompt.reserve(token_ids.size());
    for (const std::int64_t id : token_ids) {
      // The range is 0 to 4294967295, both included. -1 and 4294967296 are refused here; the cast
      // below would otherwise wrap them to 4294967295 and 0.
      if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
        return raise_value_error(format_message("token id {} out of range for u32", id));
      }
      prompt.push_back(static_cast<std::uint32_t>(id));
    }
    QwenModelState& state = state_of(self);
    // The lambda reads prompt, max_new_tokens and eos from this frame by reference. They are C++
    // values, so they can be used without the interpreter lock, and the frame outlives the run.
    Outcome<std::vector<std::uint32_t>> generated = [&] {
      ReleaseGil released;
      return state.locked([&](const Model& model) { return run_generate(model, prompt, max_new_tokens, eos); });
    }();
    if (!generated) return raise_failure(generated.error());
    return u32_list(*generated);
  });
}

// Runs the transactions in order over one cache, so each continues at the position where the one
// before it ended. The order of the input is therefore part of the result. The first failing
// forward ends the run and the outputs gathered so far are dropped.
Outcome<std::vector<LanguageOutput>> run_reference(const Model& model,
                                                   const std::vector<std::vector<std::uint32_t>>& transactions,
                                                   std::uint64_t max_context) {
  const Qwen35TextRunner& runner = model.runner;
  auto cache = runner.new_cache(max_context);
  if (!cache) return std::unexpected(to_argument_failure(cache.error()));
  std::vector<LanguageOutput> outputs;
  if (!reserve(outputs, transactions.size())) {
    return std::unexpected(runtime_error("could not allocate Qwen reference output table"));
  }
  for (const auto& ids : transactions) {
    auto output = runner.forward(ids, *cache);
    if (!output) return std::unexpected(to_failure(output.error()));
    // ids is copied because the transactions are const and belong to the caller. The two float
    // vectors are moved, which is fine as output is not read again and is made anew on the next
    // pass.
    outputs.push_back(LanguageOutput{output->position_start, ids, output->hidden_size,
                                     std::move(output->final_hidden_states), std::move(output->last_logits)});
  }
  return outputs;
}

// Checks the shape of the whole request before taking the model: at least one transaction, none
// empty, exactly one id in each after the first, and room for them all in max_context.
PyObject* qwen_reference_language(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"transactions", "max_context", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "OO:reference_language")) return nullptr;
    std::vector<std::vector<std::int64_t>> raw;
    std::uint64_t max_context = 0;
    if (!a.get(0, raw, extract_i64_vec_vec)) return nullptr;
    if (!a.get(1, max_context, extract_u64)) return nullptr;
    if (raw.empty()) return raise_value_error("reference transactions must not be empty");
    std::vector<std::vector<std::uint32_t>> transactions;
    if (!reserve(transactions, raw.size())) {
      return raise_runtime_error("could not allocate Qwen reference transaction table");
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].empty()) return raise_value_error(format_message("reference transaction {} must not be empty", i));
      // Only transaction 0 may hold a prompt of several ids. [[5, 6, 7], [8], [9]] passes, while
      // [[5], [6, 7]] is refused at index 1.
      if (i > 0 && raw[i].size() != 1) {
        return raise_value_error("cached reference transactions must contain exactly one token");
      }
      // Adds the length to total and reports false if the sum does not fit, so the comparison with
      // max_context below cannot be passed by a wrapped total.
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
    // Lengths of 3, 1 and 1 give a total of 5, so max_context 5 is accepted and 4 is refused.
    // Testing here reports the error without waiting for the model's mutex or allocating a cache.
    if (max_context < total) {
      return raise_value_error(format_message("max_context {} is smaller than transaction length {}", max_context, total));
    }
    QwenModelState& state = state_of(self);
    Outcome<std::vector<LanguageOutput>> outputs = [&] {
      ReleaseGil released;
      return state.locked([&](const Model& model) { return run_reference(model, transactions, max_context); });
    }();
    if (!outputs) return raise_failure(outputs.error());
    // A new list of this length has null slots until they are filled. Ref owns it, so an early
    // return below frees the list with whatever items it already holds, and list deallocation
    // allows for the null slots.
    Ref list(PyList_New(static_cast<Py_ssize_t>(outputs->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      PyObject* item = g_output_class.create(std::move((*outputs)[i]));
      if (item == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to item, so it must not be released here as well.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

// Meant to run inside locked(): it copies everything out while the mutex is held, so the receipt
// object can be made after the mutex has been given back. The codec is stored as its own string
// for the same reason.
ReceiptData receipt_of(const Model& m) {
  return ReceiptData{
      .identity = m.identity,
      .declared_source_identity_status = m.source_identity_status,
      .declared_official_payload_authenticated = m.declared_official_payload_authenticated,
      .codec = std::string(packing_text(m.identity.codec)),
      .manifest_bytes = m.manifest_bytes,
      .hf_asset_bytes = m.hf_asset_bytes,
      .loaded_bundle_bytes = m.loaded_bundle_bytes,
      .device_resident_drav = m.device_resident_drav,
      .resident_bytes = m.resident_bytes,
  };
}

PyObject* model_profile(PyObject* self, void*) { return guarded([&] { return to_str(state_of(self).profile); }); }
PyObject* model_device(PyObject* self, void*) { return guarded([&] { return to_str(state_of(self).device); }); }
// A constant that does not look at the model. model_repr writes the same value as literal text, so
// a change here needs one there too.
PyObject* model_mtp_verified(PyObject*, void*) { Py_RETURN_FALSE; }

// The locked getters wait for a running model while the interpreter lock is held.
PyObject* model_resident_bytes(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto bytes = state_of(self).locked([](const Model& m) -> Outcome<std::uint64_t> { return m.resident_bytes; });
    if (!bytes) return raise_failure(bytes.error());
    return to_python(*bytes);
  });
}

PyObject* model_receipt(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto data = state_of(self).locked([](const Model& m) -> Outcome<ReceiptData> { return receipt_of(m); });
    if (!data) return raise_failure(data.error());
    // locked() has returned by now, so Python may allocate, and run other code while doing so,
    // without this thread holding the model's mutex.
    return g_receipt_class.create(std::move(*data));
  });
}

// Takes the mutex only to read the vocabulary size; profile and device come straight from the
// state.
PyObject* model_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    QwenModelState& state = state_of(self);
    auto vocab = state.locked([](const Model& m) -> Outcome<std::uint64_t> { return m.runner.vocab_size(); });
    // A failed lock gives a fixed text instead of an exception, so printing or debugging an object
    // with a poisoned mutex still works.
    if (!vocab) return to_str("QwenModel(<poisoned>)");
    return to_str(repr_text("QwenModel", {{"profile", single_quoted(state.profile)},
                                          {"device", single_quoted(state.device)},
                                          repr_field("vocab_size", *vocab),
                                          {"mtp_verified", "False"}}));
  });
}

// CPython keeps a pointer to this table, so it must have static storage. The functions take a
// third argument for keywords, which the METH_KEYWORDS flag tells CPython to pass; the cast
// through void (*)() avoids a compiler warning about the differing type. The first line of each
// text, up to the "--", becomes the signature that Python's inspect shows.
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

// The null in third place is the setter, which makes each attribute read-only. The entry of nulls
// ends the table, so new getters go above it.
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

// The entry with slot number 0 ends the list. The const_cast is needed because a slot holds a
// plain void pointer; CPython does not write to the text.
PyType_Slot kModelSlots[] = {
    {Py_tp_doc, const_cast<char*>("A content-bound packed Qwen3.6 language runtime.\n\n"
                                  "The MTP graph is loaded and ternarized with the language model, but draft\n"
                                  "execution remains gated on the separately pinned serving-oracle promotion.")},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, kModelMethods},
    {Py_tp_getset, kModelGetters},
    {0, nullptr},
};

// ---- QwenLoadReceipt ----

constexpr ReprPart<ReceiptData> kReceiptRepr[] = {
    {"profile", [](const ReceiptData& r) { return single_quoted(r.identity.profile); }},
    shown<&ReceiptData::codec>("codec"),
    {"matrix_tensors", [](const ReceiptData& r) { return fmt::format("{}", r.identity.matrix_tensors); }},
    {"preserved_tensors", [](const ReceiptData& r) { return fmt::format("{}", r.identity.preserved_tensors); }},
    shown<&ReceiptData::resident_bytes>("resident_bytes"),
};

// Shared by the getters of the four declared ids, so that each carries the same warning in
// Python's help.
constexpr const char* kUntrustedId = "Untrusted declaration until external admission authorizes the manifest ID.";

// The getter of one field of the receipt's identity.
template <auto Field>
PyObject* get_identity_field(PyObject* self, void*) {
  // Field is a template argument, so each identity member gets a getter function of its own and
  // the closure pointer can stay null.
  return guarded([&] { return to_python(native_data<ReceiptData>(self).identity.*Field); });
}
// The counterpart of field_getter for members one level down, inside ReceiptData::identity. The
// Python name is given separately because it may differ from the member's, as with completion_id
// shown as declared_completion_id.
template <auto Field>
constexpr PyGetSetDef identity_getter(const char* name, const char* doc = nullptr) {
  return {name, &get_identity_field<Field>, nullptr, doc, nullptr};
}

PyGetSetDef kReceiptGetters[] = {
    identity_getter<&Qwen35BundleIdentity::manifest_package_id>("manifest_package_id"),
    identity_getter<&Qwen35BundleIdentity::profile>("profile"),
    identity_getter<&Qwen35BundleIdentity::source_revision>("source_revision"),
    identity_getter<&Qwen35BundleIdentity::completion_id>("declared_completion_id", kUntrustedId),
    identity_getter<&Qwen35BundleIdentity::campaign_id>("declared_campaign_id", kUntrustedId),
    identity_getter<&Qwen35BundleIdentity::admission_id>("declared_admission_id", kUntrustedId),
    identity_getter<&Qwen35BundleIdentity::selection_id>("declared_selection_id", kUntrustedId),
    identity_getter<&Qwen35BundleIdentity::source_model_id>(
        "declared_source_model_id", "Untrusted source-model declaration copied from the content-bound manifest."),
    field_getter<&ReceiptData::declared_source_identity_status>(
        "declared_source_identity_status", "Untrusted source status copied from the content-bound manifest."),
    field_getter<&ReceiptData::declared_official_payload_authenticated>(
        "declared_official_payload_authenticated", "Untrusted manifest boolean; it does not authenticate this load."),
    identity_getter<&Qwen35BundleIdentity::config_package_id>("config_package_id"),
    identity_getter<&Qwen35BundleIdentity::package_id>("package_id"),
    identity_getter<&Qwen35BundleIdentity::preserved_package_id>("preserved_package_id"),
    field_getter<&ReceiptData::codec>("codec"),
    identity_getter<&Qwen35BundleIdentity::matrix_tensors>("matrix_tensors"),
    identity_getter<&Qwen35BundleIdentity::preserved_tensors>("preserved_tensors"),
    identity_getter<&Qwen35BundleIdentity::serialized_bytes>("serialized_bytes"),
    identity_getter<&Qwen35BundleIdentity::preserved_serialized_bytes>("preserved_serialized_bytes"),
    field_getter<&ReceiptData::manifest_bytes>("manifest_bytes"),
    field_getter<&ReceiptData::hf_asset_bytes>("hf_asset_bytes"),
    field_getter<&ReceiptData::loaded_bundle_bytes>("loaded_bundle_bytes"),
    field_getter<&ReceiptData::device_resident_drav>("device_resident_drav"),
    identity_getter<&Qwen35BundleIdentity::drav_resident_bytes>("drav_resident_bytes"),
    identity_getter<&Qwen35BundleIdentity::preserved_fp32_bytes>("preserved_fp32_bytes"),
    field_getter<&ReceiptData::resident_bytes>("resident_bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- QwenReferenceLanguageOutput ----

PyGetSetDef kOutputGetters[] = {
    field_getter<&LanguageOutput::position_start>("position_start"),
    field_getter<&LanguageOutput::token_ids>("token_ids"),
    field_getter<&LanguageOutput::hidden_size>("hidden_size"),
    field_getter<&LanguageOutput::final_hidden_states>("final_hidden_states"),
    field_getter<&LanguageOutput::last_logits>("last_logits"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The repr shows only the five parts listed in kReceiptRepr, while the getters expose the full
// set. A new field therefore needs a getter entry to be visible and a repr part only if it should
// be printed.
const ReceiptSpec<ReceiptData> kReceiptSpec{
    .doc = "Immutable identities, coverage, and physical ledgers for a packed Qwen load.",
    .getters = kReceiptGetters,
    .repr = kReceiptRepr,
};

// Gives no repr parts, unlike the load receipt, so that member keeps its default.
const ReceiptSpec<LanguageOutput> kOutputSpec{
    .doc = "One native packed-language oracle transaction.\n\n"
           "Exposes only published numeric outputs. Cache internals and runner identity\n"
           "remain opaque, so callers can compare ONNX prompt/decode semantics without\n"
           "manufacturing native cache state or bypassing MTP promotion.",
    .getters = kOutputGetters,
};

}  // namespace

// These three factories leave the module argument unused; they take it to match the signature
// declared in py/registry.hpp.
PyObject* make_qwen_model_class(PyObject*) { return g_model_class.make(kModelSlots); }
PyObject* make_qwen_load_receipt_class(PyObject*) { return g_receipt_class.make(kReceiptSpec); }
PyObject* make_qwen_reference_language_output_class(PyObject*) { return g_output_class.make(kOutputSpec); }

// model must not be null, since the first locked call dereferences it. Ownership passes to the new
// object.
PyObject* wrap_qwen_model(std::string profile, std::unique_ptr<Qwen35DravV2LanguageMtpModel> model) {
  return guarded([&] { return new_model_object(std::move(profile), std::move(model)); });
}

// The call names no object, so the fault is not tied to one model. A getter or repr that takes the
// mutex uses it up just as a run does, so a test should make the call it wants to fail directly
// after this one.
void fail_next_qwen_locked_work(bool allocation) { PoisoningMutex::fail_next_work(allocation); }

}  // namespace quarvel::py
