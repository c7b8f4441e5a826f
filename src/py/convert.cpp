/*
 * Moves values between Python objects and native types in both directions. Extractors return false
 * with a Python error pending, and the scalar ones write their output only on success. List
 * extraction runs each item through a scalar or row extractor, while float lists first try to copy
 * a whole buffer and fall back to the item path when that does not apply. After a failure,
 * argument_error takes the pending error and raises it again with the argument's name. The list
 * builders go the other way and return a new reference, or null if an item cannot be made.
 */
#include "py/convert.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "py/boundary.hpp"

namespace quarvel::py {

// PyNumber_Index refuses floats and strings with a TypeError before any value is read; a negative
// int then fails in PyLong_AsUnsignedLongLong with OverflowError.
bool extract_u64(PyObject* obj, std::uint64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64-1 is a valid input with the same bits as the error return, so only a pending error tells
  // the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_u32(PyObject* obj, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!extract_u64(obj, value)) return false;
  // Checked before the cast, which would otherwise wrap: 4294967296 fits in 64 bits but would
  // become 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Ints beyond 64 bits are the interpreter's OverflowError.
bool extract_i64(PyObject* obj, std::int64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_f64(PyObject* obj, double& out) {
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is both a legal value and the failure return, hence the second test.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

PyObject* sequence_iterator(PyObject* obj, Py_ssize_t& size_hint) {
  // Has to come before the sequence check, which a str passes: "abc" would otherwise be iterated
  // as three one-character items.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(obj)) {
    Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
    if (name == nullptr) return nullptr;
    // `name` points into storage owned by `qualname`, so the text is copied while that reference
    // is still held.
    std::string message = std::string("'") + name + "' object cannot be converted to 'Sequence'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  constexpr Py_ssize_t kUntrustedHint = Py_ssize_t{1} << 16;
  size_hint = PySequence_Size(obj);
  if (size_hint < 0) {
    // A failing __len__ costs only the preallocation. The error must go, because extract_vec
    // treats any error pending after its loop as a failed conversion.
    PyErr_Clear();
    size_hint = 0;
  }
  // The cap limits the reservation, not the length: a custom sequence of 100000 items reserves
  // 65536 and the vector grows for the rest.
  if (!PyList_Check(obj) && !PyTuple_Check(obj) && size_hint > kUntrustedHint) size_hint = kUntrustedHint;
  return PyObject_GetIter(obj);
}

namespace {

// The bytes of a one-dimensional, C-contiguous buffer of native float32 ("f") or float64
// ("d") values, as the object exports them; empty (and no error) for anything else. The stable
// ABI this module targets predates the buffer functions, so the view is read through a
// memoryview and copied out in one piece.
struct FloatBuffer {
  Ref bytes;
  char format = 0;
  std::size_t count = 0;
};

// False means "use the item path", not failure, so errors raised while probing are cleared. `out`
// is filled only once every step has succeeded.
bool read_float_buffer(PyObject* obj, FloatBuffer& out) {
  // These types take the item path directly, without the cost of raising and clearing an exception
  // for a missing buffer.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj)) return false;
  Ref view(PyMemoryView_FromObject(obj));
  if (!view) {
    PyErr_Clear();
    return false;
  }
  Ref format(PyObject_GetAttrString(view.get(), "format"));
  Ref ndim(PyObject_GetAttrString(view.get(), "ndim"));
  Ref contiguous(PyObject_GetAttrString(view.get(), "c_contiguous"));
  if (!format || !ndim || !contiguous) {
    PyErr_Clear();
    return false;
  }
  const char* f = PyUnicode_Check(format.get()) ? PyUnicode_AsUTF8AndSize(format.get(), nullptr) : nullptr;
  if (f == nullptr) PyErr_Clear();
  // The format must match exactly, so one with a byte-order prefix such as "<f" goes through the
  // item path, as do zero- and two-dimensional views.
  if (f == nullptr || (std::string_view(f) != "f" && std::string_view(f) != "d") || PyLong_AsLong(ndim.get()) != 1 ||
      contiguous.get() != Py_True) {
    return false;
  }
  Ref bytes(PyObject_CallMethod(view.get(), "tobytes", nullptr));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  out.format = f[0];
  // Item count from byte length: 12 bytes of "f" make 3 values, 16 bytes of "d" make 2.
  out.count = static_cast<std::size_t>(PyBytes_Size(bytes.get())) / (out.format == 'f' ? 4 : 8);
  out.bytes = std::move(bytes);
  return true;
}

// The element path's values: each item as float() reads it (a float32 widens exactly), then
// narrowed to T.
template <class T>
bool extract_float_vec(PyObject* obj, std::vector<T>& out, bool (*item)(PyObject*, T&)) {
  FloatBuffer buffer;
  if (!read_float_buffer(obj, buffer)) return extract_vec(obj, out, item);
  const char* data = PyBytes_AsString(buffer.bytes.get());
  if (data == nullptr) return false;
  out.resize(buffer.count);
  for (std::size_t i = 0; i < buffer.count; ++i) {
    if (buffer.format == 'f') {
      float v;
      // memcpy reads the value without assuming that the bytes object's data is aligned for, or
      // may be accessed as, a float.
      std::memcpy(&v, data + 4 * i, 4);
      out[i] = static_cast<T>(static_cast<double>(v));
    } else {
      double v;
      std::memcpy(&v, data + 8 * i, 8);
      // For T = float this rounds once from double, just as extract_f32 does for a single item.
      out[i] = static_cast<T>(v);
    }
  }
  return true;
}

}  // namespace

// These wrappers inherit extract_vec's behaviour on failure: items converted before the bad one
// stay in `out`, so callers should use it only after true.
bool extract_u64_vec(PyObject* obj, std::vector<std::uint64_t>& out) { return extract_vec(obj, out, extract_u64); }
bool extract_i64_vec(PyObject* obj, std::vector<std::int64_t>& out) { return extract_vec(obj, out, extract_i64); }
bool extract_f32_vec(PyObject* obj, std::vector<float>& out) { return extract_float_vec(obj, out, extract_f32); }
bool extract_u32_vec(PyObject* obj, std::vector<std::uint32_t>& out) { return extract_vec(obj, out, extract_u32); }
bool extract_f64_vec(PyObject* obj, std::vector<double>& out) { return extract_float_vec(obj, out, extract_f64); }
// The row extractor serves as the item converter, so each row picks the buffer or item path by
// itself. The outer object is always iterated, even when it is a two-dimensional array.
bool extract_f32_vec_vec(PyObject* obj, std::vector<std::vector<float>>& out) {
  return extract_vec(obj, out, extract_f32_vec);
}
bool extract_f64_vec_vec(PyObject* obj, std::vector<std::vector<double>>& out) {
  return extract_vec(obj, out, extract_f64_vec);
}
bool extract_i64_vec_vec(PyObject* obj, std::vector<std::vector<std::int64_t>>& out) {
  return extract_vec(obj, out, extract_i64_vec);
}

namespace {

// The error `value` (of exact type `type`) again, its text naming argument `name`: a TypeError
// or OverflowError as "argument '<name>': <text>"; a UnicodeEncodeError, whose text the
// interpreter builds from its fields, with " in argument '<name>'" after its reason. New
// reference, or null with a Python error set.
PyObject* named_error(PyObject* type, PyObject* value, const char* name) {
  // This exception's constructor takes five fields rather than one message, so it is rebuilt from
  // the original's fields with only the reason changed.
  if (type == PyExc_UnicodeEncodeError) {
    Ref encoding(PyObject_GetAttrString(value, "encoding"));
    Ref object(PyObject_GetAttrString(value, "object"));
    Ref start(PyObject_GetAttrString(value, "start"));
    Ref end(PyObject_GetAttrString(value, "end"));
    Ref reason(PyObject_GetAttrString(value, "reason"));
    if (!encoding || !object || !start || !end || !reason) return nullptr;
    Ref named(PyUnicode_FromFormat("%S in argument '%s'", reason.get(), name));
    if (!named) return nullptr;
    return PyObject_CallFunctionObjArgs(type, encoding.get(), object.get(), start.get(), end.get(), named.get(),
                                        nullptr);
  }
  Ref text(PyObject_Str(value));
  if (!text) return nullptr;
  // "N" hands the new string's reference to the call. If formatting failed, the null argument
  // makes the call return null with that error still pending.
  return PyObject_CallFunction(type, "N", PyUnicode_FromFormat("argument '%s': %S", name, text.get()));
}

}  // namespace

PyObject* argument_error(const char* name) {
  // Needs a pending error. This first test also matches subclasses; it merely lets unrelated
  // errors through untouched, and the exact type is compared after normalization.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
      !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
    return nullptr;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing can replace both the type and the value, so it runs before the Refs take ownership
  // and before the exact type test.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t(type), v(value), tb(traceback);
  // Only the exact types are renamed; subclasses keep their own identity and text.
  if (!v ||
      (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_UnicodeEncodeError)) {
    // PyErr_Restore takes over all three references, so the Refs must let go of them.
    PyErr_Restore(t.release(), v.release(), tb.release());
    return nullptr;
  }
  Ref renamed(named_error(type, v.get(), name));
  // The original error is already fetched, so a failure while building the new one leaves that
  // newer error pending instead.
  if (!renamed) return nullptr;
  Ref cause(PyException_GetCause(v.get()));
  // An explicit cause (`raise ... from ...`) is carried over to the new exception;
  // PyException_SetCause takes over the reference.
  if (cause) PyException_SetCause(renamed.get(), cause.release());
  PyErr_SetObject(type, renamed.get());
  return nullptr;
}

// The type's qualified name, as the binding layer's conversion messages show it.
bool fail_conversion(PyObject* obj, const char* target) {
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
  // If the type's name cannot be read, the error from that lookup stays pending, so false still
  // comes with an error set.
  if (name == nullptr) return false;
  PyErr_SetString(PyExc_TypeError, format_message("'{}' object cannot be converted to '{}'", name, target).c_str());
  return false;
}

bool extract_f32(PyObject* obj, float& out) {
  double value = 0.0;
  if (!extract_f64(obj, value)) return false;
  out = static_cast<float>(value);
  return true;
}

// The explicit length keeps embedded NULs: "a\0b" yields 3 bytes. A lone surrogate fails with the
// UnicodeEncodeError that argument_error handles separately.
bool extract_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return fail_conversion(obj, "PyString");
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(len));
  return true;
}

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "counts are unsigned 64-bit on every target");

// Goes through a local because std::size_t and std::uint64_t can be distinct types even at equal
// width; the assertion above makes the cast lossless.
bool extract_usize(PyObject* obj, std::size_t& out) {
  std::uint64_t value = 0;
  if (!extract_u64(obj, value)) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

bool extract_bool(PyObject* obj, bool& out) {
  if (!PyBool_Check(obj)) return fail_conversion(obj, "PyBool");
  // Python has just two bool objects, so identity decides. The ints 0 and 1 were already refused
  // above.
  out = obj == Py_True;
  return true;
}

bool extract_bytes(PyObject* obj, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(obj)) return fail_conversion(obj, "PyBytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Passing a length pointer lets the bytes contain NULs; without one the call would reject them.
  if (PyBytes_AsStringAndSize(obj, &data, &len) != 0) return false;
  out = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
  return true;
}

namespace {

// `make` returns a new reference, or null with an error set. On null the list is dropped together
// with the items already stored; slots not yet filled are null, which list deallocation accepts.
template <class T, class Make>
PyObject* list_of(std::span<const T> values, Make&& make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace

PyObject* float_list(std::span<const float> values) {
  // Products of trits and per-row scales repeat a few values many times; an equal value
  // (bit for bit) seen among the last four shares its float object instead of making a new one.
  constexpr std::size_t kRecent = 4;
  // Parallel arrays: bits[i] is the pattern of the float held in recent[i], and each filled slot
  // owns one reference.
  std::uint32_t bits[kRecent] = {};
  PyObject* recent[kRecent] = {};
  std::size_t next = 0;
  PyObject* out = list_of(values, [&](float v) -> PyObject* {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    for (std::size_t i = 0; i < kRecent; ++i) {
      // The null test matters because an empty slot's bits are 0, the pattern of +0.0. Comparing
      // bits keeps 0.0 and -0.0 apart and lets a NaN match itself.
      if (recent[i] != nullptr && bits[i] == b) {
        // list_of gives the returned reference to the list, so the cache needs to keep its own.
        Py_INCREF(recent[i]);
        return recent[i];
      }
    }
    PyObject* made = PyFloat_FromDouble(static_cast<double>(v));
    if (made == nullptr) return nullptr;
    // Slots are replaced in rotation and a hit does not refresh its slot: after 1, 2, 3, 4, a 5
    // evicts 1 even if 1 was just reused.
    Py_XDECREF(recent[next]);
    Py_INCREF(made);
    recent[next] = made;
    bits[next] = b;
    next = (next + 1) % kRecent;
    return made;
  });
  // Runs whether or not the list was built; the list holds references of its own.
  for (PyObject* r : recent) Py_XDECREF(r);
  return out;
}

PyObject* u32_list(std::span<const std::uint32_t> values) {
  return list_of(values, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); });
}

PyObject* str_list(std::span<const std::string> values) { return list_of(values, to_str); }

// Every inner list starts with an empty cache, so float objects are shared within a list but not
// between lists.
PyObject* float_lists(std::span<const std::vector<float>> lists) {
  return list_of(lists, [](const std::vector<float>& values) { return float_list(values); });
}

PyObject* trit_lists(std::span<const std::vector<std::int8_t>> lists) {
  return list_of(lists, [](const std::vector<std::int8_t>& trits) {
    // The span is spelled out because list_of cannot deduce its element type from a vector. Values
    // are passed on as they are, with no check that they lie in -1..1.
    return list_of(std::span<const std::int8_t>(trits), [](std::int8_t t) { return PyLong_FromLong(t); });
  });
}

}  // namespace quarvel::py
