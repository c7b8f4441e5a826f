#include "py/convert.hpp"

#include <string>

#include "py/boundary.hpp"

namespace quarvel::py {

bool extract_u64(PyObject* obj, std::uint64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_f64(PyObject* obj, double& out) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool fail_conversion(PyObject* obj, const char* target) {
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
  if (name == nullptr) return false;
  const std::string message = std::string("'") + name + "' object cannot be converted to '" + target + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool extract_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return fail_conversion(obj, "PyString");
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(len));
  return true;
}

PyObject* sequence_iterator(PyObject* obj, Py_ssize_t& size_hint) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(obj)) {
    Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
    if (name == nullptr) return nullptr;
    std::string message = std::string("'") + name + "' object cannot be converted to 'Sequence'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  size_hint = PySequence_Size(obj);
  if (size_hint < 0) {
    PyErr_Clear();
    size_hint = 0;
  }
  return PyObject_GetIter(obj);
}

bool extract_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out) { return extract_vec(obj, out, extract_u64); }
bool extract_f64_vec(PyObject* obj, std::vector<double>& out) { return extract_vec(obj, out, extract_f64); }
bool extract_f64_vec_vec(PyObject* obj, std::vector<std::vector<double>>& out) {
  return extract_vec(obj, out, extract_f64_vec);
}

PyObject* argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t(type), v(value), tb(traceback);
  // Only a plain TypeError is renamed; subclasses keep their own identity and text.
  if (type != PyExc_TypeError) {
    PyErr_Restore(t.release(), v.release(), tb.release());
    return nullptr;
  }
  Ref text(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  const char* inner = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (inner == nullptr) return nullptr;
  std::string message = std::string("argument '") + name + "': " + inner;
  Ref cause(v ? PyException_GetCause(v.get()) : nullptr);
  Ref renamed(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
  if (!renamed) return nullptr;
  if (cause) PyException_SetCause(renamed.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, renamed.get());
  return nullptr;
}

}  // namespace quarvel::py
