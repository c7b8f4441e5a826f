// fit_joint_ternary_dense: the joint ternary fit of one weight group under one dense metric,
// for Python drivers of output-aware quantization. Runs wholly with the interpreter lock
// held: groups are small and the caller drives them one by one.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/registry.hpp"
#include "quantize/joint_fit.hpp"

namespace quarvel::py {
namespace {

// The name of obj's type, for conversion messages.
std::string type_name(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(text, static_cast<std::size_t>(len));
}

// Prefixes the pending conversion error with the parameter it belongs to, keeping its type.
bool fail_argument(const char* parameter) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  std::string detail;
  if (value != nullptr) {
    Ref text(PyObject_Str(value));
    Py_ssize_t len = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    if (utf8 != nullptr) {
      detail.assign(utf8, static_cast<std::size_t>(len));
    } else {
      PyErr_Clear();
    }
  }
  raise(type != nullptr ? type : PyExc_TypeError, format_message("argument '{}': {}", parameter, detail));
  return false;
}

bool fail_type(const char* parameter, std::string_view expected, PyObject* got) {
  raise(PyExc_TypeError, format_message("argument '{}': expected {}, got '{}'", parameter, expected, type_name(got)));
  return false;
}

// Each item through a Python float, then narrowed to T.
template <class T>
bool to_numbers(PyObject* obj, const char* parameter, std::vector<T>& out) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    return fail_type(parameter, "a sequence of numbers", obj);
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return fail_argument(parameter);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return fail_argument(parameter);
    const double v = PyFloat_AsDouble(item.get());
    if (v == -1.0 && PyErr_Occurred()) return fail_argument(parameter);
    out.push_back(static_cast<T>(v));
  }
  return true;
}

bool to_count(PyObject* obj, const char* parameter, std::size_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return fail_argument(parameter);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_argument(parameter);
  if (v > std::numeric_limits<std::size_t>::max()) {
    raise(PyExc_OverflowError, format_message("argument '{}': int too large to convert", parameter));
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

bool to_double(PyObject* obj, const char* parameter, double& out) {
  out = PyFloat_AsDouble(obj);
  if (out == -1.0 && PyErr_Occurred()) return fail_argument(parameter);
  return true;
}

bool to_text(PyObject* obj, const char* parameter, std::string& out) {
  if (!PyUnicode_Check(obj)) return fail_type(parameter, "str", obj);
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) return fail_argument(parameter);
  out.assign(utf8, static_cast<std::size_t>(len));
  return true;
}

bool to_bool(PyObject* obj, const char* parameter, bool& out) {
  if (!PyBool_Check(obj)) return fail_type(parameter, "bool", obj);
  out = obj == Py_True;
  return true;
}

PyObject* float_list(const std::vector<float>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) != 0) return nullptr;
  }
  return list.release();
}

PyObject* trit_lists(const std::vector<std::vector<Trit>>& planes) {
  Ref outer(PyList_New(static_cast<Py_ssize_t>(planes.size())));
  if (!outer) return nullptr;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    Ref inner(PyList_New(static_cast<Py_ssize_t>(planes[p].size())));
    if (!inner) return nullptr;
    for (std::size_t i = 0; i < planes[p].size(); ++i) {
      PyObject* item = PyLong_FromLong(planes[p][i]);
      if (item == nullptr || PyList_SetItem(inner.get(), static_cast<Py_ssize_t>(i), item) != 0) return nullptr;
    }
    if (PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(p), inner.release()) != 0) return nullptr;
  }
  return outer.release();
}

PyObject* fit_joint_ternary_dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"weights",     "metric",
                                        "planes",      "max_iterations",
                                        "ridge",       "em_restarts",
                                        "ridge_condition_limit", "scale_precision",
                                        "softened_relay", "modulated_relay",
                                        nullptr};
    PyObject* obj[10] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO:fit_joint_ternary_dense",
                                     const_cast<char**>(kParameters), &obj[0], &obj[1], &obj[2], &obj[3], &obj[4],
                                     &obj[5], &obj[6], &obj[7], &obj[8], &obj[9])) {
      return nullptr;
    }
    std::vector<float> weights;
    std::vector<double> metric;
    JointTernaryConfig config;
    std::string precision;
    if (!to_numbers(obj[0], "weights", weights) || !to_numbers(obj[1], "metric", metric) ||
        !to_count(obj[2], "planes", config.planes) || !to_count(obj[3], "max_iterations", config.max_iterations) ||
        !to_double(obj[4], "ridge", config.ridge) || !to_count(obj[5], "em_restarts", config.em_restarts) ||
        !to_double(obj[6], "ridge_condition_limit", config.ridge_condition_limit) ||
        !to_text(obj[7], "scale_precision", precision) || !to_bool(obj[8], "softened_relay", config.softened_relay) ||
        !to_bool(obj[9], "modulated_relay", config.modulated_relay)) {
      return nullptr;
    }

    const std::size_t n = weights.size();
    if (n == 0) return raise_value_error("weights must not be empty");
    std::size_t expected = 0;
    if (__builtin_mul_overflow(n, n, &expected)) return raise_value_error("metric dimension overflows platform usize");
    if (metric.size() != expected) {
      return raise_value_error(format_message("metric must contain {} values for a {}x{} group, got {}", expected, n,
                                              n, metric.size()));
    }
    if (precision == "f16") {
      config.scale_precision = ScalePrecision::F16;
    } else if (precision == "f32") {
      config.scale_precision = ScalePrecision::F32;
    } else {
      return raise_value_error("scale_precision must be 'f32' or 'f16'");
    }
    auto dense = DensePsdMetric::create(n, metric);
    if (!dense) return raise_value_error(dense.error().message());
    auto fit = fit_joint_ternary(weights, JointTernaryMetric::dense(*dense), config);
    if (!fit) return raise_value_error(fit.error().message());

    Ref scales(float_list(fit->scales));
    if (!scales) return nullptr;
    Ref trits(trit_lists(fit->trits));
    if (!trits) return nullptr;
    Ref reconstruction(float_list(fit->reconstruction));
    if (!reconstruction) return nullptr;
    Ref objective(PyFloat_FromDouble(fit->objective));
    if (!objective) return nullptr;
    return PyTuple_Pack(4, scales.get(), trits.get(), reconstruction.get(), objective.get());
  });
}

}  // namespace

PyMethodDef kFitJointTernaryDenseDef = {
    "fit_joint_ternary_dense", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_joint_ternary_dense)),
    METH_VARARGS | METH_KEYWORDS,
    "fit_joint_ternary_dense(weights, metric, planes, max_iterations, ridge, em_restarts, ridge_condition_limit, "
    "scale_precision, softened_relay, modulated_relay)\n--\n\n"
    "Fit additive ternary planes against one dense PSD curvature group.\n\n"
    "This is a bounded native primitive for output-aware/K-FAC PTQ drivers. The\n"
    "Python layer supplies one row's weight group and one validated row-major\n"
    "metric; the native solver owns deterministic restarts, alternating scale /\n"
    "assignment updates, and deployment-precision scale scoring. The returned\n"
    "tuple is `(scales, trits, reconstruction, objective)`; restart telemetry is\n"
    "intentionally kept in the caller's evidence receipt rather than discarded\n"
    "into a global side channel."};

}  // namespace quarvel::py
