#include "py/boundary.hpp"

#include "nn/nn_error.hpp"
#include "quantize/curve_allocator.hpp"
#include "quantize/joint_config.hpp"

namespace quarvel::py {

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* raise_failure(const Failure& failure) {
  if (failure.type == nullptr) return nullptr;
  if (failure.type == PyExc_MemoryError) return PyErr_NoMemory();
  return raise(failure.type, failure.message);
}

Failure to_failure(const NnError& error) { return runtime_error(error.message()); }
Failure to_failure(const JointFitError& error) { return value_error(error.message()); }
Failure to_failure(const AllocError& error) { return value_error(error.message()); }

PyObject* to_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::string_view class_name(const char* qualified_name) {
  const std::string_view name(qualified_name);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

PyObject* type_once(PyObject*& cache, PyType_Spec* spec, PyObject* module) {
  if (cache == nullptr) {
    cache = module ? PyType_FromModuleAndSpec(module, spec, nullptr) : PyType_FromSpec(spec);
    if (cache == nullptr) return nullptr;
  }
  Py_INCREF(cache);
  return cache;
}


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
  if (t == nullptr) return pending_error();
  return {t, std::move(message)};
}

std::string_view ModuleException::name() const { return class_name(name_); }

int add_exceptions(PyObject* module, std::initializer_list<ModuleException*> types) {
  for (ModuleException* e : types) {
    PyObject* type = e->type();
    if (type == nullptr) return -1;
    const std::string name(e->name());
    Py_INCREF(type);
    if (PyModule_AddObject(module, name.c_str(), type) != 0) {
      Py_DECREF(type);
      return -1;
    }
  }
  return 0;
}

}  // namespace quarvel::py
