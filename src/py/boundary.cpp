/*
 * Carries values and errors from C++ into the Python interpreter. The to_failure overloads choose
 * a Python exception type for an error, and raise_failure makes the result the pending exception.
 * The module's own exception classes are created on first use, by a failure or by a register
 * function, and then cached, so the class raised is the one the module exposes. The caches have no
 * lock and the calls touch Python objects, so callers must hold the GIL.
 */
#include "py/boundary.hpp"

#include "publish/bundle_publication/directory_publication_error.hpp"
#include "evidence/kronecker/kronecker_error.hpp"
#include "evidence/stage7/stage7_error.hpp"
#include "onnx/bundle/onnx_bundle_export.hpp"
#include "py/registry.hpp"

namespace quarvel::py {

// Returns null in every case, so a caller can return the result directly. If the text cannot be
// built, for instance from invalid UTF-8, the error Python set for that stays pending instead.
PyObject* raise(PyObject* type, std::string_view message) {
  Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_failure(const Failure& failure) {
  // A null type sets nothing, so an exception must already be pending; returning null without one
  // is an error in the C API.
  if (failure.type == nullptr) return nullptr;
  // Takes Python's own out-of-memory path, which needs no message string; failure.message is
  // dropped.
  if (failure.type == PyExc_MemoryError) return PyErr_NoMemory();
  return raise(failure.type, failure.message);
}

PyObject* to_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::string_view class_name(const char* qualified_name) {
  // The result is a view into the argument, which must outlive it.
  // "quarvel._quarvel.KroneckerStateError" gives "KroneckerStateError"; a name without a dot comes
  // back whole.
  const std::string_view name(qualified_name);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

PyObject* type_once(PyObject*& cache, PyType_Spec* spec, PyObject* module) {
  if (cache == nullptr) {
    // Only the call that fills the cache uses spec and module; later calls ignore both. A failed
    // creation leaves the cache null, so the next call tries again.
    cache = module ? PyType_FromModuleAndSpec(module, spec, nullptr) : PyType_FromSpec(spec);
    if (cache == nullptr) return nullptr;
  }
  // The cache keeps the reference from creation, and the caller gets one of its own to release.
  Py_INCREF(cache);
  return cache;
}


// The reference returned is borrowed from type_, so a caller that stores it or gives it away must
// take its own first.
PyObject* ModuleException::type() {
  if (type_ == nullptr) {
    PyObject* base = base_ == ExceptionBase::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
    type_ = PyErr_NewExceptionWithDoc(name_, doc_, base, nullptr);
    if (type_ == nullptr) {
      // Only the interpreter itself can refuse (no memory): no input of a caller reaches here.
      PyErr_Clear();
      return raise_runtime_error("Failed to initialize new exception type.");
    }
  }
  return type_;
}

Failure ModuleException::failure(std::string message) {
  PyObject* t = type();
  // Without a class there is nothing to raise the message with, so the error left by type() goes
  // out in its place.
  if (t == nullptr) return pending_error();
  return {t, std::move(message)};
}

std::string_view ModuleException::name() const { return class_name(name_); }

int add_exceptions(PyObject* module, std::initializer_list<ModuleException*> types) {
  for (ModuleException* e : types) {
    PyObject* type = e->type();
    if (type == nullptr) return -1;
    const std::string name(e->name());
    // PyModule_AddObject takes over a reference only when it succeeds. The extra one is for the
    // module, is released by hand on failure, and leaves the cached one untouched. Classes added
    // before a failure stay in the module.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name.c_str(), type) != 0) {
      Py_DECREF(type);
      return -1;
    }
  }
  return 0;
}

// ---- the table's entries that depend on the error ----

namespace {

// The dotted prefix is required by PyErr_NewExceptionWithDoc and becomes the class's __module__.
// The base decides which built-in handler also catches it: ValueError for contract violations,
// RuntimeError for the other kinds.
ModuleException g_kronecker_contract("quarvel._quarvel.KroneckerContractError", ExceptionBase::ValueError,
                                     "A terminal grouped-evidence API or data contract violation.");
ModuleException g_kronecker_resource("quarvel._quarvel.KroneckerResourceError", ExceptionBase::RuntimeError,
                                     "A bounded grouped-evidence allocation or resource failure.");
ModuleException g_kronecker_publication("quarvel._quarvel.KroneckerPublicationError", ExceptionBase::RuntimeError,
                                        "A grouped-evidence storage or publication failure that may be retried.");
ModuleException g_kronecker_conflict("quarvel._quarvel.KroneckerConflictError", ExceptionBase::RuntimeError,
                                     "A terminal immutable grouped-evidence publication conflict.");
ModuleException g_kronecker_state("quarvel._quarvel.KroneckerStateError", ExceptionBase::RuntimeError,
                                  "An operation was attempted on a terminal grouped-evidence builder.");

ModuleException g_stage7_contract("quarvel._quarvel.Stage7EvidenceContractError", ExceptionBase::ValueError,
                                  "A Stage-7 token pack violates its frozen evidence contract.");
ModuleException g_stage7_io("quarvel._quarvel.Stage7EvidenceIoError", ExceptionBase::RuntimeError,
                            "A Stage-7 token pack could not be read or revalidated.");
ModuleException g_stage7_state("quarvel._quarvel.Stage7EvidenceStateError", ExceptionBase::RuntimeError,
                               "A terminal Stage-7 token reader was used again.");

ModuleException& kronecker_exception(KroneckerErrorKind kind) {
  switch (kind) {
    case KroneckerErrorKind::Contract: return g_kronecker_contract;
    case KroneckerErrorKind::Resource: return g_kronecker_resource;
    case KroneckerErrorKind::Publication: return g_kronecker_publication;
    case KroneckerErrorKind::Conflict: return g_kronecker_conflict;
    case KroneckerErrorKind::State: return g_kronecker_state;
  }
  // Reached only by a value that matches no case above; it then counts as a contract violation.
  return g_kronecker_contract;
}

}  // namespace

Failure to_failure(const KroneckerRaisedError& error) {
  return kronecker_exception(error.kind).failure(error.message);
}

Failure to_failure(const stage7::Stage7EvidenceError& error) {
  // Any kind other than Io is reported as a contract violation, and so as a ValueError.
  const bool io = error.kind() == stage7::Stage7EvidenceError::Kind::Io;
  return (io ? g_stage7_io : g_stage7_contract).failure(error.message());
}

Failure stage7_terminal_reader() { return g_stage7_state.failure("Stage-7 token reader is already terminal"); }

Failure to_failure(const DirectoryPublicationError& error) {
  return error.is_argument_fault() ? value_error(error.message()) : runtime_error(error.message());
}

Failure to_failure(const OnnxBundleExportError& error, OnnxBundleCall call) {
  // In a Verify call every failure becomes a ValueError, whatever its kind; in other calls only an
  // Argument error does, and the rest become RuntimeError.
  const bool callers = error.kind == OnnxBundleExportError::Kind::Argument || call == OnnxBundleCall::Verify;
  return callers ? value_error(error.message()) : runtime_error(error.message());
}

int register_kronecker_exceptions(PyObject* module) {
  // Creates the classes that do not exist yet, so Python code can name them in an except clause
  // before one is ever raised.
  return add_exceptions(module, {&g_kronecker_contract, &g_kronecker_resource, &g_kronecker_publication,
                                 &g_kronecker_conflict, &g_kronecker_state});
}

int register_stage7_exceptions(PyObject* module) {
  return add_exceptions(module, {&g_stage7_contract, &g_stage7_io, &g_stage7_state});
}

}  // namespace quarvel::py
