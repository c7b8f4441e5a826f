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

PyObject* type_once(PyObject*& cache, PyType_Spec* spec, PyObject* module) {
  if (cache == nullptr) {
    cache = module ? PyType_FromModuleAndSpec(module, spec, nullptr) : PyType_FromSpec(spec);
    if (cache == nullptr) return nullptr;
  }
  Py_INCREF(cache);
  return cache;
}

}  // namespace quarvel::py
