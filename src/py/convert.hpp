// Conversion of Python arguments into native values, with one wording for every function
// of the module: a `str` is never taken as a list, anything else must pass the sequence
// protocol, and a failed conversion names the argument it came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/python.hpp"

namespace quarvel::py {

// Each returns false with a Python error set when `obj` does not convert.
bool extract_u64(PyObject* obj, std::uint64_t& out);  // ints (via __index__), 0..2^64-1
bool extract_u32(PyObject* obj, std::uint32_t& out);  // as extract_u64, then OverflowError past 2^32-1
bool extract_usize(PyObject* obj, std::size_t& out);  // as extract_u64: counts are 64-bit on every target
bool extract_i64(PyObject* obj, std::int64_t& out);   // ints (via __index__), -2^63..2^63-1
bool extract_f64(PyObject* obj, double& out);         // anything float() accepts
bool extract_f32(PyObject* obj, float& out);          // float(), then rounded to f32
bool extract_str(PyObject* obj, std::string& out);    // str only, as UTF-8
bool extract_bool(PyObject* obj, bool& out);          // bool only
// bytes only (a subclass passes; bytearray and memory views do not): a view of the object's
// own bytes, valid while the caller holds `obj`.
bool extract_bytes(PyObject* obj, std::span<const std::uint8_t>& out);
// Sets "'T' object cannot be converted to 'target'" (TypeError) and returns false.
bool fail_conversion(PyObject* obj, const char* target);

// A list of items converted by `item(PyObject*, T&)`. A `str` raises TypeError
// "Can't extract `str` to `Vec`"; a non-sequence "'<type>' object cannot be converted to 'Sequence'".
template <class T, class Item>
bool extract_vec(PyObject* obj, std::vector<T>& out, Item&& item);

bool extract_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out);
bool extract_i64_vec(PyObject* obj, std::vector<std::int64_t>& out);
// The float lists also take a one-dimensional, C-contiguous buffer of native float32 or
// float64 values (a numpy array, a torch tensor's .numpy(), an array.array) whole, with
// exactly the values its items would give one by one.
bool extract_f32_vec(PyObject* obj, std::vector<float>& out);
bool extract_u32_vec(PyObject* obj, std::vector<std::uint32_t>& out);
bool extract_f64_vec(PyObject* obj, std::vector<double>& out);
bool extract_f32_vec_vec(PyObject* obj, std::vector<std::vector<float>>& out);
bool extract_f64_vec_vec(PyObject* obj, std::vector<std::vector<double>>& out);
bool extract_i64_vec_vec(PyObject* obj, std::vector<std::vector<std::int64_t>>& out);

// Call after a failed extraction of argument `name`: a pending TypeError or OverflowError
// becomes "argument '<name>': <message>" of its own type, a UnicodeEncodeError (a str that
// holds a lone surrogate) names the argument after its reason; any other error, and any
// subclass of these, passes unchanged. Returns null.
PyObject* argument_error(const char* name);

// New lists of Python floats (each value widened), ints and strs (from UTF-8); null with a
// Python error set.
PyObject* float_list(std::span<const float> values);
PyObject* u32_list(std::span<const std::uint32_t> values);
PyObject* str_list(std::span<const std::string> values);
// A list of such lists, one per plane: floats, and trits as the ints -1, 0 and 1.
PyObject* float_lists(std::span<const std::vector<float>> lists);
PyObject* trit_lists(std::span<const std::vector<std::int8_t>> lists);

// Shared part of extract_vec: refuses str and non-sequences, returns a new iterator or null.
// The size hint is exact for a list or tuple; any other sequence's __len__ is only believed
// up to a bound, so one claiming 2^62 items cannot make us reserve memory it never fills.
PyObject* sequence_iterator(PyObject* obj, Py_ssize_t& size_hint);

// The arguments of one call, given by position or keyword, unpacked by the interpreter's own
// parser (which reports missing, duplicate and unknown arguments) and converted in signature
// order, each conversion failure naming its argument (argument_error):
//   static const char* const kNames[] = {"x", "rows", "eos", nullptr};
//   Arguments a(kNames);
//   if (!a.parse(args, kwargs, "OO|O:f") || !a.get(0, x, extract_f32_vec) || !a.get(1, rows, extract_u64) ||
//       !a.get_optional(2, eos, extract_u32)) return nullptr;
template <std::size_t M>
class Arguments {
 public:
  // `names` ends with null.
  explicit Arguments(const char* const (&names)[M]) : names_(names) {}

  // `format` holds one "O" per name ("|" before the optional ones), then ":" and the
  // function's name. False with a Python error set.
  bool parse(PyObject* args, PyObject* kwargs, const char* format) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names_), &objects_[I]...) != 0;
    }(std::make_index_sequence<M - 1>{});
  }

  // The object given for argument i; null for an optional argument left out.
  PyObject* operator[](std::size_t i) const { return objects_[i]; }

  // `extract(object, out)` for argument i: false, with a TypeError renamed after the
  // argument (argument_error), when it does not convert.
  template <class T, class Extract>
  bool get(std::size_t i, T& out, Extract&& extract) const {
    if (extract(objects_[i], out)) return true;
    argument_error(names_[i]);
    return false;
  }

  // As get; an optional argument left out keeps `out`, its default.
  template <class T, class Extract>
  bool get_optional(std::size_t i, T& out, Extract&& extract) const {
    return objects_[i] == nullptr || get(i, out, extract);
  }

 private:
  const char* const* names_;
  std::array<PyObject*, M - 1> objects_{};
};

template <class T, class Item>
bool extract_vec(PyObject* obj, std::vector<T>& out, Item&& item) {
  Py_ssize_t hint = 0;
  PyObject* iter = sequence_iterator(obj, hint);
  if (iter == nullptr) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(hint));  // the hint is bounded by sequence_iterator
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
