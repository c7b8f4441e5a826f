// Shared helpers of the Python edge: owned references, exception raising, deferred
// failures and the mapping of module error types onto them, the catch-all that keeps C++
// exceptions from crossing into the interpreter, lock release, heap types made once, and
// the module's own exception types (ModuleException), each made once per process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/interrupt.hpp"
#include "platform/result.hpp"
#include "py/python.hpp"

namespace quarvel {
struct AllocError;
struct BackendError;
struct BackendLookupError;
struct BundleVerifyError;
struct DravV2UniformRateError;
struct FormatError;
struct DirectoryPublicationError;
struct EvidenceInspectionError;
struct JointFitError;
struct KroneckerRaisedError;
struct NnError;
struct OnnxBundleExportError;
struct Qwen36AdmissionError;
struct Qwen36BundlePublicationError;
struct Qwen36PtqDriverError;
struct QwenOnnxModelError;
namespace module_conversion {
struct ModuleConversionError;
}  // namespace module_conversion
namespace stage7 {
struct Stage7EvidenceError;
}  // namespace stage7
}  // namespace quarvel

namespace quarvel::py {

// An owned reference; null means "a Python error is set".
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Each sets the Python error and returns null, so `return raise_value_error(...)` reads well.
PyObject* raise(PyObject* type, std::string_view message);
inline PyObject* raise_value_error(std::string_view message) { return raise(PyExc_ValueError, message); }
inline PyObject* raise_runtime_error(std::string_view message) { return raise(PyExc_RuntimeError, message); }

// An exception decided where none may be raised yet: with the interpreter lock released, or
// under a native lock that must be given back first (making an exception object may run
// Python code). It is the exception type and its one message; the exception object is made
// only by raise_failure, with the interpreter lock held and no native lock taken.
struct Failure {
  PyObject* type;  // a built-in or module exception type; null: the interpreter's error is set
  std::string message;
};

inline Failure value_error(std::string message) { return {PyExc_ValueError, std::move(message)}; }
inline Failure runtime_error(std::string message) { return {PyExc_RuntimeError, std::move(message)}; }
// The interpreter's own MemoryError, which carries no text.
inline Failure memory_error() { return {PyExc_MemoryError, {}}; }
// The error the interpreter already holds (a call into it failed), raised as it stands.
inline Failure pending_error() { return {nullptr, {}}; }

template <class T>
using Outcome = Result<T, Failure>;

// Raises `failure` and returns null.
PyObject* raise_failure(const Failure& failure);

// ---- the one table of native errors ----
//
// Every native error type that crosses into Python is named here, with the exception it
// becomes; a binding raises it with raise_error(e) or keeps to_failure(e) for later, and an
// error type missing from the table does not compile. A site that reports an error as
// another exception on purpose (an argument fault carried by a runtime error type) builds its
// Failure itself and says why.

// The error types raised as the built-in exception named, with their message().
enum class RaisedAs : std::uint8_t { Unmapped, ValueError, RuntimeError };

struct OpsError;  // py/ops.cpp: the training operators' argument checks

template <class E>
inline constexpr RaisedAs kRaisedAs = RaisedAs::Unmapped;
template <>
inline constexpr RaisedAs kRaisedAs<NnError> = RaisedAs::RuntimeError;  // a load or a model run failed
template <>
inline constexpr RaisedAs kRaisedAs<JointFitError> = RaisedAs::ValueError;  // the dense fit's contract
template <>
inline constexpr RaisedAs kRaisedAs<AllocError> = RaisedAs::ValueError;  // the plane allocator's contract
template <>
inline constexpr RaisedAs kRaisedAs<OpsError> = RaisedAs::ValueError;  // every operator error is the caller's
template <>
inline constexpr RaisedAs kRaisedAs<BundleVerifyError> = RaisedAs::ValueError;  // the files are the caller's
template <>
inline constexpr RaisedAs kRaisedAs<EvidenceInspectionError> = RaisedAs::ValueError;  // the set is the caller's
template <>
inline constexpr RaisedAs kRaisedAs<module_conversion::ModuleConversionError> = RaisedAs::ValueError;
template <>
inline constexpr RaisedAs kRaisedAs<DravV2UniformRateError> = RaisedAs::ValueError;  // the shapes are the caller's
template <>
inline constexpr RaisedAs kRaisedAs<QwenOnnxModelError> = RaisedAs::RuntimeError;  // a load or a session run
// The ternary Linear's native steps (the row packing, the upload, the product) failed.
template <>
inline constexpr RaisedAs kRaisedAs<BackendError> = RaisedAs::RuntimeError;
// No backend named "cpu" was linked in, or it failed to initialise: the text unchanged.
template <>
inline constexpr RaisedAs kRaisedAs<BackendLookupError> = RaisedAs::RuntimeError;
template <>
inline constexpr RaisedAs kRaisedAs<FormatError> = RaisedAs::RuntimeError;
// The PTQ road: every failure after the argument checks is a plain RuntimeError.
template <>
inline constexpr RaisedAs kRaisedAs<Qwen36AdmissionError> = RaisedAs::RuntimeError;
template <>
inline constexpr RaisedAs kRaisedAs<Qwen36PtqDriverError> = RaisedAs::RuntimeError;
template <>
inline constexpr RaisedAs kRaisedAs<Qwen36BundlePublicationError> = RaisedAs::RuntimeError;

template <class E>
  requires(kRaisedAs<E> != RaisedAs::Unmapped)
Failure to_failure(const E& error) {
  return kRaisedAs<E> == RaisedAs::ValueError ? value_error(error.message()) : runtime_error(error.message());
}

// As to_failure, the message led by the step that failed ("cannot cache packed weight: ").
template <class E>
  requires(kRaisedAs<E> != RaisedAs::Unmapped)
Failure to_failure_in(std::string_view step, const E& error) {
  Failure failure = to_failure(error);
  failure.message.insert(0, step);
  return failure;
}

// An error of a type the table names, reported as ValueError on purpose because the caller's
// argument caused it (a context length the runner cannot hold, say), its message led by `step`.
template <class E>
  requires(kRaisedAs<E> != RaisedAs::Unmapped)
Failure to_argument_failure(const E& error, std::string_view step = {}) {
  std::string message = error.message();
  message.insert(0, step);
  return value_error(std::move(message));
}

// The error types whose exception depends on the error (boundary.cpp).
// The Kronecker exception of its kind: KroneckerContractError (a ValueError) and the
// Resource, Publication, Conflict and State ones (RuntimeErrors).
Failure to_failure(const KroneckerRaisedError& error);
// Stage7EvidenceIoError for an I/O failure, the one the caller may retry; otherwise (the
// manifest's JSON and every contract violation) Stage7EvidenceContractError.
Failure to_failure(const stage7::Stage7EvidenceError& error);
// Stage7EvidenceStateError: a terminal stage-7 reader was used again.
Failure stage7_terminal_reader();
// ValueError for a fault of the caller's arguments, RuntimeError for a failure of the work.
Failure to_failure(const DirectoryPublicationError& error);
// The ONNX bundle calls: an argument fault is ValueError; a later failure is ValueError for
// verify (the files are the caller's input) and RuntimeError for stage and export (their own
// work failed).
enum class OnnxBundleCall : std::uint8_t { Verify, Stage, Export };
Failure to_failure(const OnnxBundleExportError& error, OnnxBundleCall call);

template <class E>
PyObject* raise_error(const E& error) {
  return raise_failure(to_failure(error));
}

// Runs `body` (returning PyObject*) and turns any C++ exception into a Python error:
// MemoryError for allocation failure or a size past any allocation, RuntimeError otherwise.
// Every entry point goes through it, so nothing thrown by the standard library can unwind
// into the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than any allocation can hold.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_runtime_error(e.what());
  } catch (...) {
    return raise_runtime_error("unexpected native failure");
  }
}

// Releases the interpreter lock for the lifetime of the object (native work only).
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Releases the interpreter lock for a long native call that Ctrl-C must stop: every so often
// the call's thread takes the lock back to run the pending signal handlers
// (PyErr_CheckSignals), and a handler that raises, as Ctrl-C's KeyboardInterrupt does, stops
// this call and no other (platform/interrupt.hpp): the calls of other threads, which never
// run a handler, go on. Its exception stays set, so once the lock is back the caller returns
// nullptr when PyErr_Occurred(), whatever the call returned.
class ReleaseGilInterruptibly {
 public:
  ReleaseGilInterruptibly() : state_(PyEval_SaveThread()), scope_(&poll, this) {}
  ReleaseGilInterruptibly(const ReleaseGilInterruptibly&) = delete;
  ReleaseGilInterruptibly& operator=(const ReleaseGilInterruptibly&) = delete;
  ~ReleaseGilInterruptibly() { PyEval_RestoreThread(state_); }

 private:
  static bool poll(void* self) {
    auto* released = static_cast<ReleaseGilInterruptibly*>(self);
    PyEval_RestoreThread(released->state_);
    const bool raised = PyErr_CheckSignals() != 0;
    released->state_ = PyEval_SaveThread();
    return raised;
  }

  PyThreadState* state_;
  InterruptScope scope_;
};

// A new str from UTF-8 bytes.
PyObject* to_str(std::string_view text);

// "QwenModel" of "quarvel.QwenModel": the name after the last dot of a qualified name.
std::string_view class_name(const char* qualified_name);

// Creates a heap type from `spec` once per process; later calls return the same object.
// Returns a new reference, or null with a Python error set.
PyObject* type_once(PyObject*& cache, PyType_Spec* spec, PyObject* module = nullptr);

// ---- the module's own exception types ----

enum class ExceptionBase : std::uint8_t { ValueError, RuntimeError };

// One exception type of the module, made on first use and kept for the life of the process
// (one set per process, shared by every import of the module). Its qualified name gives
// __module__ and __name__ ("quarvel._quarvel.Stage7EvidenceIoError"); it has a fixed
// documentation string and no class dictionary. Everything here runs with the interpreter
// lock held. Declare each as a constant-initialised object of the file that raises it:
//
//   ModuleException g_io_error("quarvel._quarvel.Stage7EvidenceIoError", ExceptionBase::RuntimeError,
//                              "A Stage-7 token pack could not be read or revalidated.");
//   return raise_failure(g_io_error.failure(message));   // or keep the Failure for later
//
// and register a group in order from its module row: add_exceptions(module, {&g_a, &g_b}).
class ModuleException {
 public:
  constexpr ModuleException(const char* qualified_name, ExceptionBase base, const char* doc)
      : name_(qualified_name), base_(base), doc_(doc) {}
  ModuleException(const ModuleException&) = delete;
  ModuleException& operator=(const ModuleException&) = delete;

  // The type object (a borrowed reference that lives as long as the process), or null with
  // RuntimeError "Failed to initialize new exception type." set.
  PyObject* type();
  // The exception of this type carrying `message`; when the type cannot be made, the
  // interpreter's pending error instead.
  Failure failure(std::string message);
  // "Stage7EvidenceIoError" of "quarvel._quarvel.Stage7EvidenceIoError".
  std::string_view name() const;

 private:
  const char* name_;
  ExceptionBase base_;
  const char* doc_;
  PyObject* type_ = nullptr;
};

// Adds each type to `module` under its short name, in order; the first failure stops it.
// 0, or -1 with a Python error set (the signature of a module row's `add_exceptions`).
int add_exceptions(PyObject* module, std::initializer_list<ModuleException*> types);

}  // namespace quarvel::py
