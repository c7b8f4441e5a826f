// The legacy ternary path from Python: the class `Model`, a GGUF ternary model loaded into
// a runner that decodes greedily, and `ternary_matmul`, one product through the same
// `TernaryLinear` the model's projections use, over plain lists.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "nn/model/legacy_runner.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/file_policy.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"
#include "platform/message_table.hpp"

namespace quarvel::py {
namespace {

// The enumerators stand in the same order as the rows of kDeviceMessages, which is looked up by
// this value, so both must be reordered or extended together.
enum class DeviceChoice { Cpu, CudaNotCompiled, BadCuda, Unknown };

// An optional "+", then decimal digits (leading zeros allowed) whose value fits 64 bits.
bool is_ordinal(std::string_view text) {
  // At most one sign is dropped: "+" alone is then empty and refused, and "++1" fails at its
  // second sign in the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // The number itself is thrown away; it is built only to find overflow. 18446744073709551615
    // passes, while for 18446744073709551616 the last step adds 6 to 18446744073709551610 and is
    // refused.
    if (!checked_mul_into(value, 10) || !checked_add_into(value, c - '0')) {
      return false;
    }
  }
  return true;
}

// Matching is exact and case-sensitive. "cuda" and "cuda:0" give CudaNotCompiled, "cuda:" and
// "cuda:-1" give BadCuda, and "CUDA" gives Unknown. Only "cpu" leads to a computation; telling the
// other cases apart serves to pick the error text.
DeviceChoice parse_device(std::string_view device) {
  if (device == "cpu") return DeviceChoice::Cpu;
  if (device == "cuda") return DeviceChoice::CudaNotCompiled;
  constexpr std::string_view kCudaPrefix = "cuda:";
  if (device.starts_with(kCudaPrefix)) {
    return is_ordinal(device.substr(kCudaPrefix.size())) ? DeviceChoice::CudaNotCompiled : DeviceChoice::BadCuda;
  }
  return DeviceChoice::Unknown;
}

// Row 0 belongs to Cpu and is a placeholder that keeps the later rows aligned with DeviceChoice;
// ternary_matmul asks for a message only when the choice is not Cpu.
constexpr std::string_view kDeviceMessages[] = {
    "",
    "this Quarvel wheel was not compiled with CUDA support",
    "CUDA device must be `cuda` or `cuda:<ordinal>`",
    "device must be `cpu`, `cuda`, or `cuda:<ordinal>`",
};

// Turns a row-major buffer into a list of lists. The buffer must hold at least rows * cols values;
// with cols = 3, row 1 and column 2 read index 5.
PyObject* float_rows(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
  Ref outer(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!outer) return nullptr;
  for (std::size_t m = 0; m < rows; ++m) {
    Ref row(PyList_New(static_cast<Py_ssize_t>(cols)));
    if (!row) return nullptr;
    for (std::size_t n = 0; n < cols; ++n) {
      PyObject* x = PyFloat_FromDouble(values[m * cols + n]);
      // Returning with a half-filled list is allowed: unset slots are null, and list deallocation
      // skips them. The Refs drop both lists.
      if (x == nullptr) return nullptr;
      // PyList_SetItem steals the reference, so x must not be released here, and the finished row
      // is handed over with release() for the same reason.
      PyList_SetItem(row.get(), static_cast<Py_ssize_t>(n), x);
    }
    PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(m), row.release());
  }
  return outer.release();
}

// Copies both matrices out of Python, checks them, flattens them and multiplies without the
// interpreter lock. For 2 activation rows and 4 weight rows of length 3, m = 2, n = 4 and k = 3,
// so trits holds 12 values, input 6 and output 8, returned as 2 rows of 4.
PyObject* ternary_matmul(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"activations", "weights", "scale", "device", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "OOO|O:ternary_matmul")) return nullptr;
    std::vector<std::vector<float>> activations;
    std::vector<std::vector<std::int64_t>> weights;
    double scale = 0.0;
    std::string device = "cpu";
    if (!a.get(0, activations, extract_f32_vec_vec)) return nullptr;
    if (!a.get(1, weights, extract_i64_vec_vec)) return nullptr;
    if (!a.get(2, scale, extract_f64)) return nullptr;
    if (!a.get_optional(3, device, extract_str)) return nullptr;

    // Comes after all four arguments are converted but before any shape check, so a call with both
    // a refused device and ragged rows reports the device.
    if (const auto choice = parse_device(device); choice != DeviceChoice::Cpu) {
      return raise_value_error(message_row(kDeviceMessages, choice));
    }
    if (activations.empty()) return raise_value_error("activations must have at least one row");
    if (weights.empty()) return raise_value_error("weights must have at least one row");
    // The first activation row sets K for both matrices. front() needs the emptiness check above,
    // and since K is at least 1 from here on, the length check on the weights also refuses empty
    // weight rows.
    const std::size_t k = activations.front().size();
    if (k == 0) return raise_value_error("activation rows must be non-empty");
    for (const auto& row : activations) {
      if (row.size() != k) return raise_value_error("all activation rows must have the same length K");
    }
    for (const auto& row : weights) {
      if (row.size() != k) {
        return raise_value_error(format_message("every weight row must have length K = {} (the activation width)", k));
      }
    }
    const std::size_t m = activations.size();
    const std::size_t n = weights.size();
    std::vector<Trit> trits;
    trits.reserve(n * k);
    for (const auto& row : weights) {
      for (const std::int64_t w : row) {
        // The range is tested on the full 64-bit integer before the cast, so a large value cannot
        // wrap into a valid trit.
        if (w < -1 || w > 1) {
          return raise_value_error(format_message("weight value {} is not ternary (must be -1, 0, or 1)", w));
        }
        trits.push_back(static_cast<Trit>(w));
      }
    }
    std::vector<float> input;
    input.reserve(m * k);
    for (const auto& row : activations) input.insert(input.end(), row.begin(), row.end());
    // Clearing destroys the inner rows, so their storage is freed before the multiplication
    // starts; from here on only the flat copies and the saved sizes m, n and k are used.
    activations.clear();
    weights.clear();

    std::vector<float> output;
    // The lambda is called at once so that its end marks where the interpreter lock is taken back.
    // Each failure inside is returned as a value, because a Python exception cannot be raised
    // without the lock.
    const Outcome<void> ran = [&]() -> Outcome<void> {
      ReleaseGil unlocked;
      auto backend = cpu_backend();
      if (!backend) return unexpected(to_failure(backend.error()));
      // The trits are laid out as n rows of k, matching the order in which they were pushed. The
      // scale arrives as a double and is narrowed to float here, so it is rounded to single
      // precision before use.
      auto linear = TernaryLinear::create(**backend, trits, n, k, static_cast<float>(scale));
      if (!linear) return unexpected(to_failure(linear.error()));
      // The output needs its full m * n size before forward, which fills it in place; float_rows
      // later reads it as m rows of n.
      output.assign(m * n, 0.0f);
      if (auto ok = linear->forward(**backend, input, m, output); !ok) return unexpected(to_failure(ok.error()));
      return {};
    }();
    if (!ran) return raise_failure(ran.error());
    return float_rows(output, m, n);
  });
}

// ---------------------------------------------------------------------------------------
// Model

// The file is opened as an ordinary open would (links followed) but without waiting on a
// FIFO or a device (open_read), must be a regular file, and is read to exactly the size it
// reported: a stream that never ends or a file larger than memory fails instead of hanging
// or exhausting the process.
Result<std::vector<std::uint8_t>, std::string> read_model_file(const std::string& path) {
  // Runs with the interpreter lock released, so errors are returned as plain text and no Python
  // call is made. The texts do not name the path; model_load adds it.
  auto opened = open_read(path, Follow::Links);
  if (!opened) return unexpected(opened.error().message());
  const File file = std::move(*opened);
  auto identity = fstat_identity(file);
  if (!identity) return unexpected(identity.error().message());
  // Directories are tested first so that they get the system's own wording; the next check would
  // refuse them too, but with a vaguer message.
  if (identity->is_directory()) return unexpected(os_error_text(EISDIR));
  if (!identity->is_regular()) return unexpected(std::string("not a regular file"));
  // The size is taken once from the open file, not from the path, so it describes the same file
  // that is read below even if the path is replaced meanwhile.
  const std::uint64_t size = identity->size;
  std::vector<std::uint8_t> bytes;
  // A size no buffer could hold with one byte more is an overflow, as it was when the buffer
  // carried the probe byte too.
  const auto zeroed =
      size >= bytes.max_size() ? unexpected(AllocFailure::CapacityOverflow) : try_zeroed_into(bytes, size);
  if (!zeroed) return unexpected(std::string(alloc_failure_text(zeroed.error())));
  // The probe byte past the reported size notices a file that grew.
  auto n = read_whole_with_probe(file, bytes);
  if (!n) return unexpected(n.error().message());
  // The count can reach one more than the reported size. For a reported 100 bytes, 99 means the
  // file shrank, 101 means the probe found more data, and only exactly 100 is returned.
  if (*n < size) return unexpected(std::string("file is shorter than its reported size"));
  if (*n > size) return unexpected(std::string("file is longer than its reported size"));
  return bytes;
}

// The runner behind a lock that remembers a holder that failed abnormally.
struct ModelState {
  // After loading, the runner is reached only inside mutex.locked, by model_repr and
  // model_generate. Code that uses it in a new place must take the lock too.
  std::unique_ptr<ModelRunner> runner;
  PoisoningMutex mutex{"model mutex poisoned by an earlier failure"};
};

// Shared by the whole module: make_model_class builds the Python type through it, and model_load
// creates instances from it, so the type has to be made before a model can be loaded.
NativeClass<ModelState> g_model_class("quarvel.Model");

// The object must be an instance of quarvel.Model, since its native data is read as a ModelState.
ModelState& state_of(PyObject* self) { return native_data<ModelState>(self); }

// Taken under the model's lock, with the interpreter lock held: the representation waits
// for a running generation.
PyObject* model_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    ModelState& state = state_of(self);
    // Waiting here while holding the interpreter lock cannot deadlock with model_generate, because
    // that function gives the mutex back before it asks for the interpreter lock again.
    auto text = state.mutex.locked([&]() -> Outcome<std::string> {
      const auto& config = state.runner->config();
      return repr_text("Model", {{"arch", debug_quote(config.arch)}, repr_field("n_layers", config.n_layers),
                                 repr_field("n_embd", config.n_embd)});
    });
    // A failed outcome becomes a fixed text instead of an exception, so printing a model still
    // works after an earlier failure has poisoned its mutex.
    return to_str(text ? *text : "Model(<poisoned>)");
  });
}

// A static method that reads and parses the file without the interpreter lock, then raises or
// builds the object once the lock is back. The locals declared before the unlocked block carry the
// outcome across: either one of the two failures or the runner is set.
PyObject* model_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"gguf_path", nullptr};
    Arguments a(kParameters);
    std::string path;
    if (!a.parse(args, kwargs, "O:load") || !a.get(0, path, extract_str)) return nullptr;

    // The exception follows the step that failed, whatever the texts contain.
    std::string read_failure;
    std::optional<Failure> load_failure;
    std::unique_ptr<ModelRunner> runner;
    {
      ReleaseGil unlocked;
      auto bytes = read_model_file(path);
      if (!bytes) {
        read_failure = format_message("cannot read `{}`: {}", path, bytes.error());
      } else {
        auto loaded = ModelRunner::load_cpu(*bytes);
        // Swapping with an empty temporary frees the whole file buffer at once, where clear()
        // would keep its capacity. The loaded runner must therefore hold no view into these bytes.
        std::vector<std::uint8_t>().swap(*bytes);
        if (!loaded) {
          load_failure = to_failure_in(format_message("cannot load `{}`: ", path), loaded.error());
        } else {
          runner = std::make_unique<ModelRunner>(std::move(*loaded));
        }
      }
    }
    // An empty string serves as the sign for no failure. This works because the message built
    // above starts with fixed text and so is never empty.
    if (!read_failure.empty()) return raise_value_error(read_failure);
    if (load_failure) return raise_failure(*load_failure);

    // Ownership of the runner moves into the new object's ModelState, whose mutex starts from its
    // default initializer.
    return g_model_class.create(std::move(runner));
  });
}

// Checks and narrows the token ids while the interpreter lock is held, then generates without it,
// and takes it back to raise the failure or build the list.
PyObject* model_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"token_ids", "max_new_tokens", "greedy", "eos", nullptr};
    Arguments a(kParameters);
    if (!a.parse(args, kwargs, "OO|OO:generate")) return nullptr;
    std::vector<std::int64_t> ids;
    std::uint64_t max_new_tokens = 0;
    bool greedy = true;  // only greedy decoding exists; the flag is accepted and ignored
    // The same default appears in the method's docstring signature, and the two must be kept
    // equal.
    std::uint32_t eos = 128001;
    if (!a.get(0, ids, extract_i64_vec)) return nullptr;
    if (!a.get(1, max_new_tokens, extract_u64)) return nullptr;
    // The flag is converted although nothing uses it, so a value that extract_bool refuses still
    // fails the call.
    if (!a.get_optional(2, greedy, extract_bool)) return nullptr;
    if (!a.get_optional(3, eos, extract_u32)) return nullptr;
    (void)greedy;

    std::vector<std::uint32_t> tokens;
    tokens.reserve(ids.size());
    for (const std::int64_t id : ids) {
      // The ids were read as signed 64-bit integers so that values outside the range reach this
      // test and can be named in the message. 4294967295 is accepted, while -1 and 4294967296 are
      // refused; without the test the cast would wrap them into other ids.
      if (id < 0 || id > std::int64_t{UINT32_MAX}) {
        return raise_value_error(format_message("token id {} out of range for u32", id));
      }
      tokens.push_back(static_cast<std::uint32_t>(id));
    }

    ModelState& state = state_of(self);
    using Tokens = std::vector<std::uint32_t>;
    // The nesting fixes the order of the two locks: the interpreter lock is released first and
    // retaken last. Holding the mutex while waiting for the interpreter lock would deadlock with
    // model_repr, which waits for the mutex with that lock held.
    Outcome<Tokens> generated = [&] {
      ReleaseGil unlocked;
      // Taken only with the interpreter lock released, and given back before it is re-taken.
      return state.mutex.locked([&]() -> Outcome<Tokens> {
        // Generation changes the runner's state, so two threads using the same model run one after
        // the other, while separate models have separate mutexes.
        auto tokens_out = state.runner->generate(tokens, max_new_tokens, eos);
        if (!tokens_out) return unexpected(to_failure(tokens_out.error()));
        return std::move(*tokens_out);
      });
    }();
    if (!generated) return raise_failure(generated.error());
    return u32_list(*generated);
  });
}

// METH_STATIC lets load be called on the class without an instance. The type keeps pointing at
// this table instead of copying it, so it must have static lifetime, and the null entry at the end
// is how its length is found.
PyMethodDef kModelMethods[] = {
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_load)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(gguf_path)\n--\n\n"
     "Load a model from a GGUF file at `gguf_path`, selecting the CPU backend via\n"
     "the runtime registry.\n"
     "\n"
     "Raises `ValueError` if the path cannot be read, and `RuntimeError` if the\n"
     "bytes are not a valid model (bad GGUF, missing weights, no backend)."},
    {"generate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(model_generate)),
     METH_VARARGS | METH_KEYWORDS,
     "generate($self, token_ids, max_new_tokens, greedy=True, eos=128001)\n--\n\n"
     "Greedily generate up to `max_new_tokens` continuing `token_ids`, returning\n"
     "the newly generated token IDs (the prompt is not included).\n"
     "\n"
     "The native computation runs with the interpreter lock released, so other\n"
     "Python threads execute concurrently. `greedy` is accepted for API stability;\n"
     "only greedy decoding is implemented, so `greedy=False` also decodes\n"
     "greedily.\n"
     "\n"
     "Raises `ValueError` if any token ID is negative or exceeds `u32`, and\n"
     "`RuntimeError` if generation fails inside the model."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kModelDoc[] =
    "A loaded ternary model that can greedily generate tokens.\n"
    "\n"
    "A model is constructed with `Model.load` and decodes with `Model.generate`. It keeps\n"
    "its runner behind a lock, so generation, which takes the model by shared reference,\n"
    "can still mutate the key/value cache.";

// The slot structure takes plain void pointers, hence the casts, and the zero entry ends the
// table.
PyType_Slot kModelSlots[] = {
    {Py_tp_doc, const_cast<char*>(kModelDoc)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, kModelMethods},
    {0, nullptr},
};

}  // namespace

PyObject* make_model_class(PyObject* module) { return g_model_class.make(kModelSlots, module); }

// The pointer cast follows the same keyword-function pattern as the method table above. As an
// example of the documented formula, activations [1, 2], weights [1, -1] and scale 0.5 give 0.5 *
// (1 - 2) = -0.5.
PyMethodDef kTernaryMatmulDef = {
    "ternary_matmul", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ternary_matmul)),
    METH_VARARGS | METH_KEYWORDS,
    "ternary_matmul(activations, weights, scale, device=\"cpu\")\n--\n\n"
    "Run one ternary mpGEMM: `out[m, n] = scale \xc2\xb7 \xce\xa3_k act[m, k] \xc2\xb7 w[n, k]`.\n"
    "\n"
    "- `activations` is a list of `m` rows, each a list of `k` floats (`[M, K]`).\n"
    "- `weights` is a list of `n` rows, each a list of `k` ints in `{-1, 0, 1}`\n"
    "  (`[N, K]`); any other integer raises `ValueError`.\n"
    "- `scale` is the single per-tensor weight scale.\n"
    "- `device` selects an explicitly compiled backend; CPU is the default.\n"
    "\n"
    "Returns the `[M, N]` result as a list of `m` rows of `n` floats. This is the\n"
    "low-level primitive used by tests and wheel qualification to exercise the\n"
    "same backend-generic `TernaryLinear` path the model uses.\n"
    "\n"
    "Raises `ValueError` on ragged/empty input, a non-ternary weight, or a\n"
    "dtype/shape mismatch, and `RuntimeError` if the backend GEMM fails \xe2\x80\x94 never a\n"
    "panic."};

}  // namespace quarvel::py
