// The legacy ternary path from Python: `ternary_matmul`, one product through the same
// `TernaryLinear` the legacy model's projections use, over plain lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {
namespace {

// The type's qualified name, as the binding layer's conversion messages show it.
bool fail_conversion(PyObject* obj, const char* target) {
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
  if (name == nullptr) return false;
  PyErr_SetString(PyExc_TypeError, format_message("'{}' object cannot be converted to '{}'", name, target).c_str());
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

bool extract_f32(PyObject* obj, float& out) {
  double value = 0.0;
  if (!extract_f64(obj, value)) return false;
  out = static_cast<float>(value);
  return true;
}

bool extract_i64(PyObject* obj, std::int64_t& out) {
  Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_f32_rows(PyObject* obj, std::vector<std::vector<float>>& out) {
  return extract_vec(obj, out, [](PyObject* row, std::vector<float>& v) { return extract_vec(row, v, extract_f32); });
}

bool extract_i64_rows(PyObject* obj, std::vector<std::vector<std::int64_t>>& out) {
  return extract_vec(obj, out,
                     [](PyObject* row, std::vector<std::int64_t>& v) { return extract_vec(row, v, extract_i64); });
}

enum class DeviceChoice { Cpu, CudaNotCompiled, BadCuda, Unknown };

// An optional "+", then decimal digits (leading zeros allowed) whose value fits 64 bits.
bool is_ordinal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

DeviceChoice parse_device(std::string_view device) {
  if (device == "cpu") return DeviceChoice::Cpu;
  if (device == "cuda") return DeviceChoice::CudaNotCompiled;
  constexpr std::string_view kCudaPrefix = "cuda:";
  if (device.starts_with(kCudaPrefix)) {
    return is_ordinal(device.substr(kCudaPrefix.size())) ? DeviceChoice::CudaNotCompiled : DeviceChoice::BadCuda;
  }
  return DeviceChoice::Unknown;
}

constexpr std::string_view kDeviceMessages[] = {
    "",
    "this Quarvel wheel was not compiled with CUDA support",
    "CUDA device must be `cuda` or `cuda:<ordinal>`",
    "device must be `cpu`, `cuda`, or `cuda:<ordinal>`",
};

PyObject* float_rows(const std::vector<float>& values, std::size_t rows, std::size_t cols) {
  Ref outer(PyList_New(static_cast<Py_ssize_t>(rows)));
  if (!outer) return nullptr;
  for (std::size_t m = 0; m < rows; ++m) {
    Ref row(PyList_New(static_cast<Py_ssize_t>(cols)));
    if (!row) return nullptr;
    for (std::size_t n = 0; n < cols; ++n) {
      PyObject* x = PyFloat_FromDouble(values[m * cols + n]);
      if (x == nullptr) return nullptr;
      PyList_SetItem(row.get(), static_cast<Py_ssize_t>(n), x);
    }
    PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(m), row.release());
  }
  return outer.release();
}

PyObject* ternary_matmul(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kParameters[] = {"activations", "weights", "scale", "device", nullptr};
    PyObject* obj[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:ternary_matmul", const_cast<char**>(kParameters), &obj[0],
                                     &obj[1], &obj[2], &obj[3])) {
      return nullptr;
    }
    std::vector<std::vector<float>> activations;
    std::vector<std::vector<std::int64_t>> weights;
    double scale = 0.0;
    std::string device = "cpu";
    if (!extract_f32_rows(obj[0], activations)) return argument_error(kParameters[0]);
    if (!extract_i64_rows(obj[1], weights)) return argument_error(kParameters[1]);
    if (!extract_f64(obj[2], scale)) return argument_error(kParameters[2]);
    if (obj[3] != nullptr && !extract_str(obj[3], device)) return argument_error(kParameters[3]);

    if (const auto choice = parse_device(device); choice != DeviceChoice::Cpu) {
      return raise_value_error(kDeviceMessages[static_cast<std::size_t>(choice)]);
    }
    if (activations.empty()) return raise_value_error("activations must have at least one row");
    if (weights.empty()) return raise_value_error("weights must have at least one row");
    const std::size_t k = activations.front().size();
    if (k == 0) return raise_value_error("activation rows must be non-empty");
    for (const auto& row : activations) {
      if (row.size() != k) return raise_value_error("all activation rows must have the same length K");
    }
    for (const auto& row : weights) {
      if (row.size() != k) {
        return raise_value_error(format_message("every weight row must have length K = {} (the activation width)", k));
      }
    }
    const std::size_t m = activations.size();
    const std::size_t n = weights.size();
    std::vector<Trit> trits;
    trits.reserve(n * k);
    for (const auto& row : weights) {
      for (const std::int64_t w : row) {
        if (w < -1 || w > 1) {
          return raise_value_error(format_message("weight value {} is not ternary (must be -1, 0, or 1)", w));
        }
        trits.push_back(static_cast<Trit>(w));
      }
    }
    std::vector<float> input;
    input.reserve(m * k);
    for (const auto& row : activations) input.insert(input.end(), row.begin(), row.end());
    activations.clear();
    weights.clear();

    std::vector<float> output;
    std::string failure;
    {
      ReleaseGil unlocked;
      const auto run = [&]() -> Result<void, std::string> {
        auto backend = cpu_backend();
        if (!backend) return unexpected(std::move(backend.error()));
        auto linear = TernaryLinear::create(**backend, trits, n, k, static_cast<float>(scale));
        if (!linear) return unexpected(linear.error().message());
        output.assign(m * n, 0.0f);
        if (auto ok = linear->forward(**backend, input, m, output); !ok) return unexpected(ok.error().message());
        return {};
      };
      if (auto ok = run(); !ok) failure = std::move(ok.error());
    }
    if (!failure.empty()) return raise_runtime_error(failure);
    return float_rows(output, m, n);
  });
}

}  // namespace

PyMethodDef kTernaryMatmulDef = {
    "ternary_matmul", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ternary_matmul)),
    METH_VARARGS | METH_KEYWORDS,
    "ternary_matmul(activations, weights, scale, device=\"cpu\")\n--\n\n"
    "Run one ternary mpGEMM: `out[m, n] = scale \xc2\xb7 \xce\xa3_k act[m, k] \xc2\xb7 w[n, k]`.\n"
    "\n"
    "- `activations` is a list of `m` rows, each a list of `k` floats (`[M, K]`).\n"
    "- `weights` is a list of `n` rows, each a list of `k` ints in `{-1, 0, 1}`\n"
    "  (`[N, K]`); any other integer raises `ValueError`.\n"
    "- `scale` is the single per-tensor weight scale.\n"
    "- `device` selects an explicitly compiled backend; CPU is the default.\n"
    "\n"
    "Returns the `[M, N]` result as a list of `m` rows of `n` floats. This is the\n"
    "low-level primitive used by tests and wheel qualification to exercise the\n"
    "same backend-generic `TernaryLinear` path the model uses.\n"
    "\n"
    "Raises `ValueError` on ragged/empty input, a non-ternary weight, or a\n"
    "dtype/shape mismatch, and `RuntimeError` if the backend GEMM fails \xe2\x80\x94 never a\n"
    "panic."};

}  // namespace quarvel::py
