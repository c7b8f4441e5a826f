// The extension's entry point. Importing only registers names, in one fixed order: no
// thread is started, no file is opened and no backend is initialised.
#include <cstring>

#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

enum class Kind { Class, Function, Exceptions };

// One row of the registration order; every row names its owner (checked below at compile
// time), so no public name can drop out without a word.
struct Registration {
  const char* name;  // for an exception group, its first type's name
  Kind kind;
  PyObject* (*make_class)(PyObject* module) = nullptr;  // new reference to the type
  PyMethodDef* function = nullptr;
  int (*add_exceptions)(PyObject* module) = nullptr;  // adds the group's types in order
  const char* module_attr = nullptr;  // a function's __module__ when not this module's name
};

constexpr Registration kRegistrations[] = {
    {"Model", Kind::Class, &make_model_class},
    {"QwenModel", Kind::Class, &make_qwen_model_class},
    {"QwenLoadReceipt", Kind::Class, &make_qwen_load_receipt_class},
    {"QwenReferenceLanguageOutput", Kind::Class, &make_qwen_reference_language_output_class},
    {"QwenOnnxBundleReceipt", Kind::Class, &make_qwen_onnx_bundle_receipt_class},
    {"QwenOnnxModel", Kind::Class, &make_qwen_onnx_model_class},
    {"QwenOnnxOperatorCounts", Kind::Class, &make_qwen_onnx_operator_counts_class},
    {"QwenOnnxLanguageOutput", Kind::Class, &make_qwen_onnx_language_output_class},
    {"QwenOnnxMtpOutput", Kind::Class, &make_qwen_onnx_mtp_output_class},
    {"ModuleDravV2Receipt", Kind::Class, &make_module_drav_v2_receipt_class},
    {"KroneckerEvidenceBuilder", Kind::Class, &make_kronecker_evidence_builder_class},
    {"KroneckerSharedForwardGroup", Kind::Class, &make_kronecker_shared_forward_group_class},
    {"KroneckerEvidenceReceipt", Kind::Class, &make_kronecker_evidence_receipt_class},
    {"Qwen36KroneckerCaptureTask", Kind::Class, &make_qwen36_kronecker_capture_task_class},
    {"Qwen36KroneckerCaptureReceipt", Kind::Class, &make_qwen36_kronecker_capture_receipt_class},
    {"Qwen36KroneckerCaptureSession", Kind::Class, &make_qwen36_kronecker_capture_session_class},
    {"fit_kronecker_ternary", Kind::Function, nullptr, &kFitKroneckerTernaryDef},
    // The kinds the evidence classes above take, for Python to name them as they do.
    {"_evidence_curvature_kinds", Kind::Function, nullptr, &kEvidenceCurvatureKindsDef},
    // with the four other Kronecker errors
    {"KroneckerContractError", Kind::Exceptions, nullptr, nullptr, &register_kronecker_exceptions},
    {"Stage7TokenEvidenceReceipt", Kind::Class, &make_stage7_token_evidence_receipt_class},
    {"Stage7TokenBatch", Kind::Class, &make_stage7_token_batch_class},
    {"Stage7TokenEvidencePack", Kind::Class, &make_stage7_token_evidence_pack_class},
    // with the two other stage-7 errors
    {"Stage7EvidenceContractError", Kind::Exceptions, nullptr, nullptr, &register_stage7_exceptions},
    {"source_identity", Kind::Function, nullptr, &kSourceIdentityDef},
    // The model runtime's names present themselves as the public package's, as its classes do.
    {"ternary_matmul", Kind::Function, nullptr, &kTernaryMatmulDef, nullptr, "quarvel"},
    {"compiled_backends", Kind::Function, nullptr, &kCompiledBackendsDef},
    {"verify_qwen35_onnx_bundle", Kind::Function, nullptr, &kVerifyQwen35OnnxBundleDef},
    {"stage_qwen35_onnx_bundle", Kind::Function, nullptr, &kStageQwen35OnnxBundleDef},
    {"export_qwen35_onnx_bundle", Kind::Function, nullptr, &kExportQwen35OnnxBundleDef},
    {"conv1d_forward", Kind::Function, nullptr, &kConv1dForwardDef},
    {"conv1d_vjp", Kind::Function, nullptr, &kConv1dVjpDef},
    {"fsq_forward", Kind::Function, nullptr, &kFsqForwardDef},
    {"fsq_vjp", Kind::Function, nullptr, &kFsqVjpDef},
    {"ste_absmean_scale", Kind::Function, nullptr, &kSteAbsmeanScaleDef},
    {"ste_quantize_forward", Kind::Function, nullptr, &kSteQuantizeForwardDef},
    {"ste_quantize_vjp", Kind::Function, nullptr, &kSteQuantizeVjpDef},
    {"lsq_forward", Kind::Function, nullptr, &kLsqForwardDef},
    {"lsq_vjp", Kind::Function, nullptr, &kLsqVjpDef},
    // The autograd layer's way into the nine above, answering with tensors instead of lists.
    {"_train_op_dlpack", Kind::Function, nullptr, &kTrainOpDlpackDef},
    {"allocate_planes", Kind::Function, nullptr, &kAllocatePlanesDef},
    {"fit_joint_ternary_dense", Kind::Function, nullptr, &kFitJointTernaryDenseDef},
    {"_ternary_linear_cpu_dlpack", Kind::Function, nullptr, &kTernaryLinearCpuDlpackDef},
    {"_ternary_linear_backward_cpu_dlpack", Kind::Function, nullptr, &kTernaryLinearBackwardCpuDlpackDef},
    {"_ternary_linear_cache_clear", Kind::Function, nullptr, &kTernaryLinearCacheClearDef},
    {"_ternary_linear_cache_info", Kind::Function, nullptr, &kTernaryLinearCacheInfoDef},
    {"Qwen36PtqMasterReceipt", Kind::Class, &make_qwen36_ptq_master_receipt_class},
    {"Qwen36PtqPackageReceipt", Kind::Class, &make_qwen36_ptq_package_receipt_class},
    {"Qwen36SourceAdmissionReceipt", Kind::Class, &make_qwen36_source_admission_receipt_class},
    // The pin and, below, the closed-form package size and one record's header facts: the
    // conversion road's own helpers, private beside the public names.
    {"_qwen36_pinned_source", Kind::Function, nullptr, &kQwen36PinnedSourceDef},
    {"admit_qwen36_source", Kind::Function, nullptr, &kAdmitQwen36SourceDef},
    {"reconcile_qwen36_ptq_masters", Kind::Function, nullptr, &kReconcileQwen36PtqMastersDef},
    {"reconcile_qwen36_ptq_packages", Kind::Function, nullptr, &kReconcileQwen36PtqPackagesDef},
    {"verify_drav_v2_package", Kind::Function, nullptr, &kVerifyDravV2PackageDef},
    {"verify_preserved_safetensors", Kind::Function, nullptr, &kVerifyPreservedSafetensorsDef},
    {"verify_hf_asset", Kind::Function, nullptr, &kVerifyHfAssetDef},
    {"_drav_v2_package_bytes", Kind::Function, nullptr, &kDravV2PackageBytesDef},
    {"pack_module_conversion_drav_v2", Kind::Function, nullptr, &kPackModuleConversionDravV2Def},
    {"inspect_qwen36_ptq_evidence", Kind::Function, nullptr, &kInspectQwen36PtqEvidenceDef},
    {"_inspect_qwen36_ptq_evidence_record", Kind::Function, nullptr, &kInspectQwen36PtqEvidenceRecordDef},
    {"publish_directory_noreplace", Kind::Function, nullptr, &kPublishDirectoryNoreplaceDef},
};

// The one pointer a row's kind uses is set.
constexpr bool rows_are_filled() {
  for (const Registration& row : kRegistrations) {
    const bool filled = (row.kind == Kind::Class && row.make_class != nullptr) ||
                        (row.kind == Kind::Function && row.function != nullptr) ||
                        (row.kind == Kind::Exceptions && row.add_exceptions != nullptr);
    if (!filled) return false;
  }
  return true;
}
static_assert(rows_are_filled(), "every registration row names the owner of its kind");

constexpr char kShortDoc[] = "Quarvel: ternary-model inference + autograd ops from Python.";

int register_one(PyObject* module, const Registration& row) {
  switch (row.kind) {
    case Kind::Class: {
      PyObject* type = row.make_class(module);
      if (type == nullptr) return -1;
      return PyModule_AddObject(module, row.name, type) == 0 ? 0 : (Py_DECREF(type), -1);
    }
    case Kind::Function: {
      Ref module_name(row.module_attr ? PyUnicode_FromString(row.module_attr) : PyModule_GetNameObject(module));
      if (!module_name) return -1;
      Ref fn(PyCFunction_NewEx(row.function, nullptr, module_name.get()));
      if (!fn) return -1;
      if (PyModule_AddObject(module, row.name, fn.get()) != 0) return -1;
      fn.release();
      return 0;
    }
    case Kind::Exceptions:
      return row.add_exceptions(module);
  }
  return -1;
}

int exec_module(PyObject* module) {
  if (module == nullptr) return -1;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module execution step needs a module object");
    return -1;
  }
  for (const auto& row : kRegistrations) {
    if (register_one(module, row) != 0) return -1;
  }
  Ref doc(PyUnicode_FromString(kShortDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) != 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_quarvel",
    "Quarvel native core: the legacy ternary `Model`, `ternary_matmul`, and the autograd\n"
    "forward and vector-Jacobian functions (conv1d, fsq, ste families) that the pure-Python\n"
    "`quarvel.autograd` layer wraps in PyTorch autograd functions. The CPU backend registers\n"
    "itself at link time; `Model.load` and `ternary_matmul` look it up by name.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const Qwen35Pin& module_pin() {
  static const Qwen35Pin pin = Qwen35Pin::shipped();
  return pin;
}

}  // namespace quarvel::py

PyMODINIT_FUNC PyInit__quarvel() { return PyModuleDef_Init(&quarvel::py::kModule); }
