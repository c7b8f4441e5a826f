// Conversion of Python arguments into native values, with one wording for every function
// of the module: a `str` is never taken as a list, anything else must pass the sequence
// protocol, and a TypeError names the argument it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "py/python.hpp"

namespace quarvel::py {

// Each returns false with a Python error set when `obj` does not convert.
bool extract_u64(PyObject* obj, std::uint64_t& out);  // ints (via __index__), 0..2^64-1
bool extract_f64(PyObject* obj, double& out);         // anything float() accepts
bool extract_str(PyObject* obj, std::string& out);     // a str only, as UTF-8

// Sets TypeError "'<type>' object cannot be converted to '<target>'" and returns false.
bool fail_conversion(PyObject* obj, const char* target);

// A list of items converted by `item(PyObject*, T&)`. A `str` raises TypeError
// "Can't extract `str` to `Vec`"; a non-sequence "'<type>' object cannot be converted to 'Sequence'".
template <class T, class Item>
bool extract_vec(PyObject* obj, std::vector<T>& out, Item&& item);

bool extract_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out);
bool extract_f64_vec(PyObject* obj, std::vector<double>& out);
bool extract_f64_vec_vec(PyObject* obj, std::vector<std::vector<double>>& out);

// Call after a failed extraction of argument `name`: a pending TypeError becomes
// "argument '<name>': <message>"; any other error passes unchanged. Returns null.
PyObject* argument_error(const char* name);

// Shared part of extract_vec: refuses str and non-sequences, returns a new iterator or null.
PyObject* sequence_iterator(PyObject* obj, Py_ssize_t& size_hint);

template <class T, class Item>
bool extract_vec(PyObject* obj, std::vector<T>& out, Item&& item) {
  Py_ssize_t hint = 0;
  PyObject* iter = sequence_iterator(obj, hint);
  if (iter == nullptr) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(hint));
  bool ok = true;
  while (PyObject* next = PyIter_Next(iter)) {
    T value{};
    ok = item(next, value);
    Py_DECREF(next);
    if (!ok) break;
    out.push_back(std::move(value));
  }
  Py_DECREF(iter);
  return ok && PyErr_Occurred() == nullptr;
}

}  // namespace quarvel::py
