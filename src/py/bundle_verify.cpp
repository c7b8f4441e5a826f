// verify_drav_v2_package, verify_preserved_safetensors, verify_hf_asset: re-verify the files
// of a published bundle against what its manifest records. Every failure after argument
// decoding is a ValueError with the check's sentence; the file work runs without the
// interpreter lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "publish/bundle_verify/package_verify.hpp"
#include "publish/bundle_verify/preserved_verify.hpp"
#include "nn/hf_assets.hpp"
#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

// A new tuple of the values' Python forms, or null with a Python error set.
template <class... T>
PyObject* tuple_of(const T&... values) {
  // The Ref keeps the tuple owned until release(), so an early return or an exception frees it
  // together with the items already placed; slots not yet filled are null, which tuple
  // deallocation accepts.
  Ref tuple(PyTuple_New(sizeof...(T)));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  // PyTuple_SetItem takes over the item's reference even when it fails, so nothing is decremented
  // here. A null item stops before the call, leaving the conversion's error set.
  const auto set = [&](PyObject* item) { return item != nullptr && PyTuple_SetItem(tuple.get(), i++, item) == 0; };
  // The fold runs left to right and stops at the first failure, so no further conversion runs with
  // a Python error pending. With two values, the first lands in slot 0 and the second in slot 1.
  if (!(set(to_python(values)) && ...)) return nullptr;
  return tuple.release();
}

// None becomes an empty optional, which stays distinct from an explicit 0. On failure `out` keeps
// its earlier value, since it is assigned only after extract_u64 succeeds.
bool extract_optional_u64(PyObject* obj, std::optional<std::uint64_t>& out) {
  if (obj == Py_None) {
    out.reset();
    return true;
  }
  std::uint64_t value = 0;
  if (!extract_u64(obj, value)) return false;
  out = value;
  return true;
}

PyObject* verify_drav_v2_package(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path", "expected_package_id", "expected_serialized_bytes",
                                         "expected_resident_bytes", "expected_tensors", nullptr};
    Arguments a(kNames);
    std::string path, expected_id;
    std::uint64_t serialized = 0, resident = 0;
    std::optional<std::uint64_t> tensors;
    // The first four arguments are required; `|$` makes expected_tensors optional and
    // keyword-only. The indices passed to get follow the order of kNames, so the two must change
    // together.
    if (!a.parse(args, kwargs, "OOOO|$O:verify_drav_v2_package") || !a.get(0, path, extract_str) ||
        !a.get(1, expected_id, extract_str) || !a.get(2, serialized, extract_u64) ||
        !a.get(3, resident, extract_u64) || !a.get_optional(4, tensors, extract_optional_u64)) {
      return nullptr;
    }
    if (path.empty() || expected_id.empty()) {
      return raise_error(BundleVerifyError::of(BundleVerifyError::Kind::PackageArgumentsEmpty));
    }
    // Result needs a value before the inner block assigns it; this placeholder error is
    // overwritten unless the call throws, and then it is never read.
    Result<VerifiedPackageFile, BundleVerifyError> verified = unexpected(BundleVerifyError{});
    {
      // The strings and integers are already native copies, so no Python object is touched while
      // unlocked. The inner scope retakes the lock before an error is raised or the tuple built,
      // and also during unwinding, before guarded sets its exception.
      ReleaseGil unlocked;
      verified = verify_drav_v2_package_file(path, expected_id, serialized, resident, tensors);
    }
    if (!verified) return raise_error(verified.error());
    return tuple_of(verified->package_id, verified->codec, verified->serialized_bytes, verified->resident_bytes);
  });
}

PyObject* verify_preserved_safetensors(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path", "expected_package_id", "expected_tensor_count",
                                         "expected_payload_bytes", "expected_total_bytes", nullptr};
    Arguments a(kNames);
    std::string path, expected_id;
    std::uint64_t tensors = 0, payload = 0, total = 0;
    // Without a `|` in the format, all five arguments are required, by position or by keyword.
    // Empty strings are not rejected here but go on to the file check.
    if (!a.parse(args, kwargs, "OOOOO:verify_preserved_safetensors") || !a.get(0, path, extract_str) ||
        !a.get(1, expected_id, extract_str) || !a.get(2, tensors, extract_u64) || !a.get(3, payload, extract_u64) ||
        !a.get(4, total, extract_u64)) {
      return nullptr;
    }
    Result<VerifiedPreservedFile, BundleVerifyError> verified = unexpected(BundleVerifyError{});
    {
      ReleaseGil unlocked;
      // The three counts share one type, so swapping them would still compile; keep them in the
      // order tensors, payload, total.
      verified = verify_preserved_safetensors_file(path, expected_id, tensors, payload, total);
    }
    if (!verified) return raise_error(verified.error());
    return tuple_of(verified->package_id, verified->tensors, verified->payload_bytes, verified->total_bytes);
  });
}

PyObject* verify_hf_asset(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"path", "expected_package_id", "expected_bytes", nullptr};
    Arguments a(kNames);
    std::string path, expected_id;
    std::uint64_t bytes = 0;
    if (!a.parse(args, kwargs, "OOO:verify_hf_asset") || !a.get(0, path, extract_str) ||
        !a.get(1, expected_id, extract_str) || !a.get(2, bytes, extract_u64)) {
      return nullptr;
    }
    // The identity is not checked here: the asset check reports a malformed one itself.
    if (path.empty()) return raise_value_error("HF asset path must not be empty");
    Result<VerifiedHfAsset, std::string> verified = unexpected(std::string());
    {
      ReleaseGil unlocked;
      // module_pin() is evaluated inside the unlocked scope too, so it must not use the
      // interpreter.
      verified = verify_language_asset(path, expected_id, bytes, module_pin());
    }
    // The error is a plain string, which has no entry in the kRaisedAs table, so raise_error would
    // not compile for it.
    if (!verified) return raise_value_error(verified.error());
    return tuple_of(verified->package_id, verified->bytes);
  });
}

}  // namespace

// The function takes three parameters while PyCFunction has two; METH_KEYWORDS makes the
// interpreter call it with three. The step through void (*)() keeps compilers from warning about
// the mismatched cast.
PyMethodDef kVerifyDravV2PackageDef = {
    "verify_drav_v2_package", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_drav_v2_package)),
    METH_VARARGS | METH_KEYWORDS,
    "verify_drav_v2_package(path, expected_package_id, expected_serialized_bytes, expected_resident_bytes, *, "
    "expected_tensors=None)\n--\n\n"
    "Strictly reopen one exact package and return its measured identity and bytes."};

// The docstring's part before `--` becomes the text signature, so it must be kept in step with
// kNames and the parse format.
PyMethodDef kVerifyPreservedSafetensorsDef = {
    "verify_preserved_safetensors",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_preserved_safetensors)),
    METH_VARARGS | METH_KEYWORDS,
    "verify_preserved_safetensors(path, expected_package_id, expected_tensor_count, expected_payload_bytes, "
    "expected_total_bytes)\n--\n\n"
    "Strictly reopen one preserved BF16 safetensors companion."};

PyMethodDef kVerifyHfAssetDef = {
    "verify_hf_asset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_hf_asset)),
    METH_VARARGS | METH_KEYWORDS,
    "verify_hf_asset(path, expected_package_id, expected_bytes)\n--\n\n"
    "Strictly hash one manifest-bound Hugging Face sidecar."};

}  // namespace quarvel::py
