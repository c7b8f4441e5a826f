// _quarvel_testing: a test-only extension module, never installed. It carries its own copy
// of the Qwen model classes (host and ONNX), of the conversion functions and classes (source
// admission, capture session, master and package reconciliation, the asset check, the ONNX
// export) and reaches the two seams the shipped module keeps closed: a pin given as a value
// (`set_pin`, which every copied function then holds to, so that a small checkpoint runs the
// whole conversion through the shipped glue; `load_with_pin` for one load), and a fault
// injected under a model's mutex. It also holds `BorrowProbe`, a class
// with a constructor whose methods call back into Python while they hold the object, so the
// borrow rules are seen without racing threads, and `ProbeError`, a module exception type.
// Its own copies of the Kronecker evidence classes and exceptions and of the module
// conversion packer run over its own copy of the file-system seam, which `fail_fs_after` and
// `reset_fs` reach: installs and packing runs fail there exactly as a full disk or a failing
// device would make them fail.
#include <fstream>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "nn/model/qwen35_bundle_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "quantize/curvature_kernels.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/qwen_model.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {
namespace {

// The pin of a small checkpoint: its config.json as the configuration, its text and vision
// axes as the coverage geometry, and the contract that geometry yields. The revision stays
// the built-in one, so only the geometry differs from the shipped pin.
Result<Qwen35Pin, std::string> pin_of_config(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return unexpected(std::string("cannot read the pin's config.json"));
  auto config = Qwen35CheckpointConfig::from_hf_config(text.str());
  if (!config) return unexpected(config.error().message());
  auto root = json::parse(text.str());
  const json::Object* object = root ? root->as_object() : nullptr;
  const json::Value* vision_value = object != nullptr ? object->find("vision_config") : nullptr;
  const json::Object* vision = vision_value != nullptr ? vision_value->as_object() : nullptr;
  if (vision == nullptr) return unexpected(std::string("the pin's config.json has no vision_config object"));
  std::uint64_t axes[9] = {};
  const char* const kVisionKeys[] = {"depth", "hidden_size", "intermediate_size", "in_channels",
                                     "temporal_patch_size", "patch_size", "num_position_embeddings",
                                     "spatial_merge_size", "out_hidden_size"};
  for (std::size_t i = 0; i < std::size(kVisionKeys); ++i) {
    const json::Value* v = vision->find(kVisionKeys[i]);
    if (v == nullptr || v->as_u64() == nullptr) {
      return unexpected(std::string("vision_config.") + kVisionKeys[i] + " must be an unsigned integer");
    }
    axes[i] = *v->as_u64();
  }
  const Qwen35TextConfig& t = config->text;
  const Qwen35CoverageGeometry geometry{
      .hidden = t.hidden_size,
      .intermediate = t.intermediate_size,
      .vocab = t.vocab_size,
      .language_layers = t.num_hidden_layers,
      .full_attention_interval = t.full_attention_interval,
      .mtp_layers = t.mtp.num_hidden_layers,
      .attention_heads = t.full_attention.num_heads,
      .key_value_heads = t.full_attention.num_key_value_heads,
      .head_dim = t.full_attention.head_dim,
      .linear_key_heads = t.delta_net.num_key_heads,
      .linear_key_head_dim = t.delta_net.key_head_dim,
      .linear_value_heads = t.delta_net.num_value_heads,
      .linear_value_head_dim = t.delta_net.value_head_dim,
      .conv_kernel = t.delta_net.conv_kernel_dim,
      .vision_blocks = static_cast<std::uint32_t>(axes[0]),
      .vision_width = axes[1],
      .vision_intermediate = axes[2],
      .vision_in_channels = axes[3],
      .vision_temporal_patch = axes[4],
      .vision_patch = axes[5],
      .vision_positions = axes[6],
      .vision_merge = axes[7],
      .vision_out = axes[8],
  };
  if (axes[0] > 255) return unexpected(std::string("vision_config.depth exceeds limit"));
  auto contract = Qwen35CoverageContract::of_geometry(geometry);
  if (!contract) return unexpected(contract.error().message());
  return Qwen35Pin{std::string(kQwen36PinnedRevision), std::move(*config), std::move(*contract)};
}

// The pin of this module's copies of the shipped functions: the built-in one until
// `set_pin` binds another. Set only between calls, with the interpreter lock held.
std::optional<Qwen35Pin> g_pin;

// set_pin(config_path or None): the pin of that config.json, or the built-in one again.
PyObject* set_pin(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    if (arg == Py_None) {
      g_pin.reset();
      Py_RETURN_NONE;
    }
    Py_ssize_t length = 0;
    const char* path = PyUnicode_AsUTF8AndSize(arg, &length);
    if (path == nullptr) return nullptr;
    auto pin = pin_of_config(path);
    if (!pin) return raise_value_error(pin.error());
    g_pin = std::move(*pin);
    Py_RETURN_NONE;
  });
}

// load_with_pin(bundle_dir, profile, pin_config_path) -> QwenModel of this module's copy.
PyObject* load_with_pin(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* dir = nullptr;
    const char* profile = nullptr;
    const char* pin_path = nullptr;
    if (!PyArg_ParseTuple(args, "sss:load_with_pin", &dir, &profile, &pin_path)) return nullptr;
    std::ifstream in(pin_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto config = Qwen35CheckpointConfig::from_hf_config(text.str());
    if (!config) return raise_value_error(config.error().message());
    const Qwen35Pin pin{std::string(kQwen36PinnedRevision), std::move(*config)};
    auto backend = cpu_backend();
    if (!backend) return raise_error(backend.error());
    auto model = Qwen35DravV2LanguageMtpModel::load_bundle_profile(dir, profile, std::move(*backend), pin);
    if (!model) return raise_runtime_error(model.error().message());
    return wrap_qwen_model(profile, std::make_unique<Qwen35DravV2LanguageMtpModel>(std::move(*model)));
  });
}

// fail_next_locked_work(allocation=False)
PyObject* fail_next_locked_work(PyObject*, PyObject* args) {
  int allocation = 0;
  if (!PyArg_ParseTuple(args, "|p:fail_next_locked_work", &allocation)) return nullptr;
  fail_next_qwen_locked_work(allocation != 0);
  Py_RETURN_NONE;
}

// fail_fs_after(op, skip, errnum): the call of `op` ("open", "write", "sync", "link", ...)
// after `skip` of them fails once with `errnum`.
PyObject* fail_fs_after(PyObject*, PyObject* args) {
  const char* op = nullptr;
  unsigned skip = 0;
  int errnum = 0;
  if (!PyArg_ParseTuple(args, "sIi:fail_fs_after", &op, &skip, &errnum)) return nullptr;
  static constexpr std::pair<std::string_view, FsOp> kOps[] = {
      {"open", FsOp::Open},     {"read", FsOp::Read},     {"write", FsOp::Write}, {"sync", FsOp::Sync},
      {"rename", FsOp::Rename}, {"link", FsOp::Link},     {"seek", FsOp::Seek},   {"remove", FsOp::Remove},
      {"mkdir", FsOp::Mkdir},   {"stat", FsOp::Stat},     {"list", FsOp::List},   {"lock", FsOp::Lock},
  };
  for (const auto& [name, value] : kOps) {
    if (name == op) {
      fs_testing::fail_after(value, skip, errnum);
      Py_RETURN_NONE;
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown file-system operation %s", op);
  return nullptr;
}

PyObject* reset_fs(PyObject*, PyObject*) {
  fs_testing::reset();
  Py_RETURN_NONE;
}

// The curvature kernel path of this module's accumulators, and a path forced for the rest of
// the process: false when this build and processor do not run it.
PyObject* force_curvature_kernel_path(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s:force_curvature_kernel_path", &name)) return nullptr;
  for (const curvature_kernels::Kernels* k : curvature_kernels::available_kernels()) {
    if (k->name == name) {
      // Lives for the process: the path stays forced until another call forces another.
      static std::optional<ScopedKernelChoice<curvature_kernels::Family>> forced;
      forced.reset();
      forced.emplace(*k);
      Py_RETURN_TRUE;
    }
  }
  Py_RETURN_FALSE;
}

PyObject* curvature_kernel_path(PyObject*, PyObject*) {
  const std::string_view name = curvature_kernels::active_kernels().name;
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// ---- BorrowProbe(value) ----

using ProbeCell = BorrowCell<std::int64_t>;
NativeClass<ProbeCell> g_probe("quarvel_testing.BorrowProbe");
ModuleException g_probe_error("quarvel_testing.ProbeError", ExceptionBase::ValueError, "A probe failed.");

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"value", nullptr};
    Arguments a(kNames);
    std::int64_t value = 0;
    if (!a.parse(args, kwargs, "O:BorrowProbe") || !a.get(0, value, extract_i64)) return nullptr;
    if (value < 0) return raise_failure(g_probe_error.failure("value must not be negative"));
    return g_probe.create_in(type, value);
  });
}

// hold(callback): adds one to the value and calls callback() while holding the object
// exclusively; released(callback) does the same with the interpreter lock given up around
// the increment; peek(callback) calls it under a shared borrow.
template <bool Exclusive, bool Release>
PyObject* probe_call(PyObject* self, PyObject* callback) {
  return guarded([&]() -> PyObject* {
    ProbeCell& cell = native_data<ProbeCell>(self);
    if constexpr (Exclusive) {
      auto borrowed = cell.borrow_mut();
      if (!borrowed) return raise_failure(borrowed.error());
      if constexpr (Release) {
        ReleaseGil unlocked;
        ++**borrowed;
      } else {
        ++**borrowed;
      }
      return PyObject_CallNoArgs(callback);
    } else {
      auto borrowed = cell.borrow();
      if (!borrowed) return raise_failure(borrowed.error());
      return PyObject_CallNoArgs(callback);
    }
  });
}

PyObject* probe_value(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = native_data<ProbeCell>(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    return PyLong_FromLongLong(**borrowed);
  });
}

PyObject* probe_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto borrowed = native_data<ProbeCell>(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    return to_str(repr_text("BorrowProbe", {repr_field("value", **borrowed)}));
  });
}

PyMethodDef kProbeMethods[] = {
    {"hold", probe_call<true, false>, METH_O, "hold($self, callback)\n--\n\n"},
    {"released", probe_call<true, true>, METH_O, "released($self, callback)\n--\n\n"},
    {"peek", probe_call<false, false>, METH_O, "peek($self, callback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProbeGetters[] = {
    {"value", probe_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kProbeSlots[] = {
    {Py_tp_doc, const_cast<char*>("BorrowProbe(value)\n--\n\nA counter that serves one changing call at a time.")},
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_repr, reinterpret_cast<void*>(probe_repr)},
    {Py_tp_methods, kProbeMethods},
    {Py_tp_getset, kProbeGetters},
    {0, nullptr},
};

PyObject* make_probe_class(PyObject* module) { return g_probe.make(kProbeSlots, module); }

// A receipt class's instance over a value-initialised native value, for the test that holds
// every receipt's name, fields and representation to its format.
PyObject* blank_receipt(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::string name;
    if (!extract_str(arg, name)) return nullptr;
    return receipt_testing::blank(name);
  });
}

PyMethodDef kMethods[] = {
    {"set_pin", set_pin, METH_O, "set_pin(config_path)\n--\n\n"},
    {"blank_receipt", blank_receipt, METH_O, "blank_receipt(name)\n--\n\n"},
    {"load_with_pin", load_with_pin, METH_VARARGS, "load_with_pin(bundle_dir, profile, pin_config_path)\n--\n\n"},
    {"fail_next_locked_work", fail_next_locked_work, METH_VARARGS, "fail_next_locked_work(allocation=False)\n--\n\n"},
    {"fail_fs_after", fail_fs_after, METH_VARARGS, "fail_fs_after(op, skip, errnum)\n--\n\n"},
    {"reset_fs", reset_fs, METH_NOARGS, "reset_fs()\n--\n\n"},
    {"force_curvature_kernel_path", force_curvature_kernel_path, METH_VARARGS,
     "force_curvature_kernel_path(name)\n--\n\n"},
    {"curvature_kernel_path", curvature_kernel_path, METH_NOARGS, "curvature_kernel_path()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  const std::pair<const char*, PyObject* (*)(PyObject*)> classes[] = {
      {"QwenModel", make_qwen_model_class},
      {"QwenLoadReceipt", make_qwen_load_receipt_class},
      {"QwenReferenceLanguageOutput", make_qwen_reference_language_output_class},
      {"QwenOnnxModel", make_qwen_onnx_model_class},
      {"QwenOnnxOperatorCounts", make_qwen_onnx_operator_counts_class},
      {"QwenOnnxLanguageOutput", make_qwen_onnx_language_output_class},
      {"QwenOnnxMtpOutput", make_qwen_onnx_mtp_output_class},
      {"QwenOnnxBundleReceipt", make_qwen_onnx_bundle_receipt_class},
      {"BorrowProbe", make_probe_class},
      {"KroneckerEvidenceBuilder", make_kronecker_evidence_builder_class},
      {"KroneckerSharedForwardGroup", make_kronecker_shared_forward_group_class},
      {"KroneckerEvidenceReceipt", make_kronecker_evidence_receipt_class},
      {"Qwen36KroneckerCaptureTask", make_qwen36_kronecker_capture_task_class},
      {"Qwen36KroneckerCaptureReceipt", make_qwen36_kronecker_capture_receipt_class},
      {"Qwen36KroneckerCaptureSession", make_qwen36_kronecker_capture_session_class},
      {"Qwen36SourceAdmissionReceipt", make_qwen36_source_admission_receipt_class},
      {"Qwen36PtqMasterReceipt", make_qwen36_ptq_master_receipt_class},
      {"Qwen36PtqPackageReceipt", make_qwen36_ptq_package_receipt_class},
      {"ModuleDravV2Receipt", make_module_drav_v2_receipt_class},
      {"Stage7TokenEvidenceReceipt", make_stage7_token_evidence_receipt_class},
      {"Stage7TokenBatch", make_stage7_token_batch_class},
  };
  for (const auto& [name, make] : classes) {
    PyObject* type = make(module);
    if (type == nullptr) return -1;
    if (PyModule_AddObject(module, name, type) != 0) {
      Py_DECREF(type);
      return -1;
    }
  }
  // The shipped functions whose checks hold to the module's pin, and the packer, compiled
  // from the same sources as the shipped module's. Function objects keep a pointer to their
  // definition: it must outlive them.
  static PyMethodDef functions[] = {kAdmitQwen36SourceDef,
                                    kReconcileQwen36PtqMastersDef,
                                    kReconcileQwen36PtqPackagesDef,
                                    kVerifyHfAssetDef,
                                    kExportQwen35OnnxBundleDef,
                                    kPackModuleConversionDravV2Def,
                                    {nullptr, nullptr, 0, nullptr}};
  if (PyModule_AddFunctions(module, functions) != 0) return -1;
  if (register_kronecker_exceptions(module) != 0) return -1;
  return add_exceptions(module, {&g_probe_error});
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quarvel_testing", nullptr, 0, kMethods, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace

const Qwen35Pin& module_pin() {
  static const Qwen35Pin shipped = Qwen35Pin::shipped();
  return g_pin ? *g_pin : shipped;
}

}  // namespace quarvel::py

PyMODINIT_FUNC PyInit__quarvel_testing() { return PyModuleDef_Init(&quarvel::py::kModule); }
