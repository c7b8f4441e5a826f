// Scheduling evidence capture from Python: `Qwen36KroneckerCaptureSession` over the native
// capture session, the tasks it hands out (`Qwen36KroneckerCaptureTask`) and its sealed result
// (`Qwen36KroneckerCaptureReceipt`).
//
// The constructor checks its arguments with the interpreter lock held, then releases it to
// re-admit the pinned source (the admission lock is held only in there), open the evidence
// directory and the session. Every method releases the lock around the native work; the
// object serves one call at a time (BorrowCell). Tasks and receipts are plain copies with
// digests as lowercase hex and kinds as their names.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_capture.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "platform/text.hpp"
#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "evidence/kronecker/kronecker_decode.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using Raised = KroneckerRaisedError;
using Text = KroneckerRaisedError::Text;
using Session = Qwen36PtqEvidenceCaptureSession;
using NativeTask = Qwen36PtqEvidenceCaptureTask;
using DriverError = Qwen36PtqDriverError;

// Driver errors are first translated into the Kronecker error type, so that Python sees the
// exception of the matching kind with its message instead of the driver's own exception.
PyObject* raise_directory(const DriverError& error) { return raise_error(kronecker::directory_error(error)); }

std::string hex(const Digest32& digest) { return hex_lower(digest.data(), digest.size()); }

// ---- Qwen36KroneckerCaptureTask ----

struct CaptureTask {
  // Names are held as owned strings, so a task object stays readable after the session has moved
  // on or been destroyed.
  std::uint64_t tensor_index = 0;
  std::string tensor_name;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::string scope;
  std::string role;
  std::string source_model_digest;
  std::string activation_cache_digest;
  std::string token_stream_digest;
  std::string curvature;
  double damping = 0.0;
};

// The initializer is positional and must follow the field order of CaptureTask. Swapping `rows`
// with `columns`, or two of the digests, would still compile and give Python wrong values.
CaptureTask task_of(const NativeTask& t) {
  return {t.tensor_index,
          t.tensor_name,
          t.rows,
          t.columns,
          std::string(t.scope_name()),
          std::string(t.role_name()),
          hex(t.source_model_digest),
          hex(t.activation_cache_digest),
          hex(t.token_stream_digest),
          std::string(kronecker::curvature_name(t.curvature)),
          t.damping};
}

// Instances come from `create` in the two request methods, while the class itself is built by the
// make function at the end.
ReceiptClass<CaptureTask> g_task("quarvel._quarvel.Qwen36KroneckerCaptureTask");

// The repr names the tensor and its size only; digests, curvature and damping are left to the
// getters.
constexpr ReprPart<CaptureTask> kTaskRepr[] = {
    shown<&CaptureTask::tensor_index>("tensor_index"),
    shown<&CaptureTask::tensor_name>("tensor_name"),
    shown<&CaptureTask::rows>("rows"),
    shown<&CaptureTask::columns>("columns"),
};

// The all-null entry ends the table; the interpreter reads entries until it meets one.
PyGetSetDef kTaskGetters[] = {
    field_getter<&CaptureTask::tensor_index>("tensor_index"),
    field_getter<&CaptureTask::tensor_name>("tensor_name"),
    field_getter<&CaptureTask::rows>("rows"),
    field_getter<&CaptureTask::columns>("columns"),
    field_getter<&CaptureTask::scope>("scope"),
    field_getter<&CaptureTask::role>("role"),
    field_getter<&CaptureTask::source_model_digest>("source_model_digest"),
    field_getter<&CaptureTask::activation_cache_digest>("activation_cache_digest"),
    field_getter<&CaptureTask::token_stream_digest>("token_stream_digest"),
    field_getter<&CaptureTask::curvature>("curvature"),
    field_getter<&CaptureTask::damping>("damping"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Qwen36KroneckerCaptureReceipt ----

struct CaptureReceipt {
  std::string evidence_set_digest;
  std::string source_model_digest;
  std::string activation_cache_digest;
  std::string token_stream_digest;
  std::string curvature;
  double damping = 0.0;
  // These counts come from the native receipt as they are; nothing here checks that they add up.
  std::uint64_t records = 0;
  std::uint64_t produced = 0;
  std::uint64_t reused = 0;
};

// Positional like `task_of`: four digests of the same type come first and three counts of the same
// type last, so the compiler would not notice a swapped pair.
CaptureReceipt receipt_of(const Qwen36PtqEvidenceCaptureReceipt& r) {
  return {hex(r.evidence_set_digest),
          hex(r.source_model_digest),
          hex(r.activation_cache_digest),
          hex(r.token_stream_digest),
          std::string(kronecker::curvature_name(r.curvature)),
          r.damping,
          r.records,
          r.produced,
          r.reused};
}

ReceiptClass<CaptureReceipt> g_receipt("quarvel._quarvel.Qwen36KroneckerCaptureReceipt");

constexpr ReprPart<CaptureReceipt> kReceiptRepr[] = {
    shown<&CaptureReceipt::records>("records"),
    shown<&CaptureReceipt::produced>("produced"),
    shown<&CaptureReceipt::reused>("reused"),
    shown<&CaptureReceipt::evidence_set_digest>("evidence_set_digest"),
};

PyGetSetDef kReceiptGetters[] = {
    field_getter<&CaptureReceipt::evidence_set_digest>("evidence_set_digest"),
    field_getter<&CaptureReceipt::source_model_digest>("source_model_digest"),
    field_getter<&CaptureReceipt::activation_cache_digest>("activation_cache_digest"),
    field_getter<&CaptureReceipt::token_stream_digest>("token_stream_digest"),
    field_getter<&CaptureReceipt::curvature>("curvature"),
    field_getter<&CaptureReceipt::damping>("damping"),
    field_getter<&CaptureReceipt::records>("records"),
    field_getter<&CaptureReceipt::produced>("produced"),
    field_getter<&CaptureReceipt::reused>("reused"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Qwen36KroneckerCaptureSession ----

using SessionCell = BorrowCell<Session>;
// The Python object holds the session inside a BorrowCell, so each method has to borrow it before
// touching it, and a refused borrow becomes a Python exception.
NativeClass<SessionCell> g_session("quarvel._quarvel.Qwen36KroneckerCaptureSession");

SessionCell& session_cell(PyObject* self) { return native_data<SessionCell>(self); }

// What the constructor's native part ends with: the session, or the failure to raise.
using Opened = Result<Session, Raised>;

// Runs without the interpreter lock, so it must not touch Python objects or raise; failures travel
// back as values and the constructor raises them once the lock is held again.
Opened open_session(const std::string& model_dir, const std::string& revision, const std::string& work_dir,
                    const std::string& evidence_dir, std::uint64_t limit, DravV2Curvature curvature,
                    const Digest32& cache, const Digest32& stream, double damping) {
  // The source is admitted before the evidence directory is created, so a refused model leaves
  // that step undone.
  auto source = Qwen36AdmittedSource::open(model_dir, revision, work_dir, module_pin());
  if (!source) return unexpected(kronecker::admission_error(source.error()));
  auto directory = Qwen36PtqEvidenceDirectory::create_bounded(evidence_dir, limit);
  if (!directory) return unexpected(kronecker::directory_error(directory.error()));
  // The directory is moved into the session, while the admitted source is a local that ends with
  // this call.
  auto session = Session::open(*source, std::move(*directory), curvature, cache, stream, damping);
  if (!session) return unexpected(kronecker::directory_error(session.error()));
  // The native session's Result has another error type than Opened, so the value is moved out and
  // wrapped again.
  return std::move(*session);
}

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"model_dir", "declared_revision", "work_dir", "evidence_dir", "curvature",
                                         "activation_cache_digest", "token_stream_digest", "damping",
                                         "max_evidence_bytes", nullptr};
    Arguments a(kNames);
    std::string model_dir, revision, work_dir, evidence_dir, curvature, cache_hex, stream_hex;
    double damping = 0.0;
    // Holds the default before parsing, for calls that omit the keyword.
    std::uint64_t limit = kDefaultEvidenceRecordLimit;
    // Eight arguments are required; the `|$` before the ninth makes the limit optional and
    // keyword-only. Extraction stops at the first argument that fails.
    if (!a.parse(args, kwargs, "OOOOOOOO|$O:Qwen36KroneckerCaptureSession") || !a.get(0, model_dir, extract_str) ||
        !a.get(1, revision, extract_str) || !a.get(2, work_dir, extract_str) || !a.get(3, evidence_dir, extract_str) ||
        !a.get(4, curvature, extract_str) || !a.get(5, cache_hex, extract_str) || !a.get(6, stream_hex, extract_str) ||
        !a.get(7, damping, extract_f64) || !a.get_optional(8, limit, extract_u64)) {
      return nullptr;
    }
    // Pairs each name with a pointer to its string, so the error can name the argument; with
    // several empty ones, the first in this order is reported.
    const std::pair<const char*, const std::string*> paths[] = {
        {"model_dir", &model_dir}, {"declared_revision", &revision}, {"work_dir", &work_dir},
        {"evidence_dir", &evidence_dir}};
    for (const auto& [name, value] : paths) {
      if (value->empty()) return raise_error(Raised::of(Text::MustNotBeEmpty, name));
    }
    // Compared here, while the lock is held, so a wrong revision is refused before the lock is
    // released or a directory is opened.
    if (revision != module_pin().revision) return raise_error(Raised::of(Text::PinnedRevision, module_pin().revision));
    if (limit == 0) return raise_error(Raised::of(Text::MaxEvidenceBytes));
    // NaN needs the finiteness test, because `damping < 0.0` is false for it. Zero is accepted.
    if (!std::isfinite(damping) || damping < 0.0) return raise_error(Raised::of(Text::CaptureDamping));
    auto kind = kronecker::parse_curvature(curvature);
    if (!kind) return raise_error(kind.error());
    auto cache = kronecker::parse_digest("activation_cache_digest", cache_hex);
    if (!cache) return raise_error(cache.error());
    auto stream = kronecker::parse_digest("token_stream_digest", stream_hex);
    if (!stream) return raise_error(stream.error());
    // Declared outside the unlocked block so that the result outlives it: the work fills it
    // without the lock, and the error is raised or the object created with it.
    std::optional<Opened> opened;
    {
      ReleaseGil unlocked;
      opened.emplace(open_session(model_dir, revision, work_dir, evidence_dir, limit, *kind, *cache, *stream, damping));
    }
    if (!*opened) return raise_error(opened->error());
    // Passes on the type given to the constructor rather than assuming the registered class.
    return g_session.create_in(type, std::move(**opened));
  });
}

// Runs `native(session)` exclusively and without the interpreter lock; `make` builds the
// Python result from its value with the lock held again.
template <class Native, class Make>
PyObject* run_released(PyObject* self, Native&& native, Make&& make) {
  // The exclusive borrow is taken before the lock is released and held until return. Without it,
  // another Python thread could enter the same session while the native call runs; with it, that
  // thread's call fails instead.
  auto borrowed = session_cell(self).borrow_mut();
  if (!borrowed) return raise_failure(borrowed.error());
  Session& session = **borrowed;
  // The result type is deduced from `native`, which lets one helper serve calls returning a task,
  // a bool or a receipt. Each must return a Result whose error is a DriverError, as
  // `raise_directory` expects.
  std::optional<decltype(native(session))> result;
  {
    ReleaseGil unlocked;
    result.emplace(native(session));
  }
  if (!*result) return raise_directory(result->error());
  // `make` runs while the session is still borrowed, so it must not call back into a method of the
  // same object.
  return make(**result);
}

PyObject* session_next_request(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return run_released(
        self, [](Session& s) { return s.next_request(); },
        [](const std::optional<NativeTask>& task) -> PyObject* {
          // An empty optional is a normal answer, not an error, and reaches Python as None.
          if (!task) Py_RETURN_NONE;
          return g_task.create(task_of(*task));
        });
  });
}

PyObject* session_next_requests(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"max_tasks", nullptr};
    Arguments a(kNames);
    if (!a.parse(args, kwargs, "O:next_requests")) return nullptr;
    // The borrow comes before `max_tasks` is converted, so a busy session is reported ahead of a
    // bad argument. It also stays held while the list is built.
    auto borrowed = session_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    std::uint64_t max = 0;
    if (!a.get(0, max, extract_u64)) return nullptr;
    // Zero is refused with an error instead of returning an empty list, so an empty list can only
    // come from the native session.
    if (max == 0) return raise_error(Raised::of(Text::MaxTasks));
    Session& session = **borrowed;
    std::optional<Result<std::vector<NativeTask>, DriverError>> tasks;
    {
      ReleaseGil unlocked;
      tasks.emplace(session.next_requests(max));
    }
    if (!*tasks) return raise_directory(tasks->error());
    // The list starts at full length with null slots. If creating a task fails midway, dropping
    // the Ref frees the list with the tasks stored so far.
    Ref list(PyList_New(static_cast<Py_ssize_t>((*tasks)->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < (*tasks)->size(); ++i) {
      PyObject* task = g_task.create(task_of((**tasks)[i]));
      if (task == nullptr) return nullptr;
      // PyList_SetItem takes over the reference, so `task` must not be released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), task);
    }
    return list.release();
  });
}

PyObject* session_accept_current(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // False is an ordinary result of the native call, distinct from a failure, which raises.
    return run_released(
        self, [](Session& s) { return s.accept_current(); },
        [](bool accepted) { return PyBool_FromLong(accepted ? 1 : 0); });
  });
}

PyObject* session_finish(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return run_released(
        self, [](Session& s) { return s.finish(); },
        [](const std::optional<Qwen36PtqEvidenceCaptureReceipt>& receipt) -> PyObject* {
          // None means that the native session gave no receipt; a receipt is copied into a Python
          // object that does not depend on the session.
          if (!receipt) Py_RETURN_NONE;
          return g_receipt.create(receipt_of(*receipt));
        });
  });
}

// Takes a shared borrow and keeps the interpreter lock, since it only reads three numbers. While
// another thread is inside a method that released the lock, the borrow is refused and this raises
// instead of waiting.
PyObject* session_counts(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = session_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    const Session& s = **borrowed;
    // Each K reads an unsigned long long from the variable arguments, hence the casts. The tuple
    // order is records, produced, reused.
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(s.records()),
                         static_cast<unsigned long long>(s.produced()), static_cast<unsigned long long>(s.reused()));
  });
}

// Borrows like `session_counts`, so even printing a session can raise while another thread is
// using it.
PyObject* session_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto borrowed = session_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    const Session& s = **borrowed;
    return to_str(repr_text("Qwen36KroneckerCaptureSession", {repr_field("records", s.records()),
                                                             repr_field("produced", s.produced()),
                                                             repr_field("reused", s.reused())}));
  });
}

// The METH_NOARGS entries have the plain two-argument form; `next_requests` also takes keywords
// and therefore needs the cast and both flags.
PyMethodDef kSessionMethods[] = {
    {"next_request", session_next_request, METH_NOARGS,
     "next_request($self)\n--\n\nReturn the next missing canonical tensor, idempotently while pending."},
    {"next_requests", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_next_requests)),
     METH_VARARGS | METH_KEYWORDS,
     "next_requests($self, max_tasks)\n--\n\nReturn a bounded missing-task window without advancing acceptance."},
    {"accept_current", session_accept_current, METH_NOARGS,
     "accept_current($self)\n--\n\nAdvance only after the current exact record strictly reopens."},
    {"finish", session_finish, METH_NOARGS,
     "finish($self)\n--\n\nSeal only after every canonical record freshly validates."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSessionGetters[] = {
    {"counts", session_counts, nullptr, "Return total, newly accepted, and reused records for this invocation.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot values are untyped pointers, which is why the doc string loses its const and the functions
// are cast. The zero slot ends the list.
PyType_Slot kSessionSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Qwen36KroneckerCaptureSession(model_dir, declared_revision, work_dir, evidence_dir, curvature, "
                    "activation_cache_digest, token_stream_digest, damping, *, max_evidence_bytes=67108864)\n--\n\n"
                    "Stateful Python boundary for the native canonical pinned-Qwen scheduler.")},
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_repr, reinterpret_cast<void*>(session_repr)},
    {Py_tp_methods, kSessionMethods},
    {Py_tp_getset, kSessionGetters},
    {0, nullptr},
};

const ReceiptSpec<CaptureTask> kTaskSpec{
    .doc = "One missing source-bound tensor in the canonical pinned-Qwen catalog.",
    .getters = kTaskGetters,
    .repr = kTaskRepr,
};

const ReceiptSpec<CaptureReceipt> kReceiptSpec{
    .doc = "Final ordered identity and resume accounting for the pinned-Qwen catalog.",
    .getters = kReceiptGetters,
    .repr = kReceiptRepr,
};

}  // namespace

// These three build the class objects behind the globals above. The task and receipt classes have
// to exist before a session method creates an instance of them.
PyObject* make_qwen36_kronecker_capture_task_class(PyObject* module) { return g_task.make(kTaskSpec, module); }
PyObject* make_qwen36_kronecker_capture_receipt_class(PyObject* module) { return g_receipt.make(kReceiptSpec, module); }
PyObject* make_qwen36_kronecker_capture_session_class(PyObject* module) {
  return g_session.make(kSessionSlots, module);
}

}  // namespace quarvel::py
