// What each area of the Python edge contributes to the module. Every area defines its
// entries in its own py/<area>.cpp; module.cpp places them in the registration order.
#pragma once

#include "py/python.hpp"

namespace quarvel {
struct Qwen35Pin;
}  // namespace quarvel

namespace quarvel::py {

// The pin every admission, asset and bundle check of this module holds to. The shipped
// module binds the built-in pin (module.cpp) and nothing can change it; a test module built
// from the same sources binds one of its own.
const Qwen35Pin& module_pin();

// build_info.cpp
extern PyMethodDef kSourceIdentityDef;
// "source-git:" and the 40 hex digits of the commit this extension was built from.
const char* source_identity_text();
extern PyMethodDef kCompiledBackendsDef;

// plane_allocator.cpp
extern PyMethodDef kAllocatePlanesDef;

// ops.cpp: the training operators
extern PyMethodDef kConv1dForwardDef;
extern PyMethodDef kConv1dVjpDef;
extern PyMethodDef kFsqForwardDef;
extern PyMethodDef kFsqVjpDef;
extern PyMethodDef kSteAbsmeanScaleDef;
extern PyMethodDef kSteQuantizeForwardDef;
extern PyMethodDef kSteQuantizeVjpDef;
extern PyMethodDef kLsqForwardDef;
extern PyMethodDef kLsqVjpDef;
extern PyMethodDef kTrainOpDlpackDef;

// joint_fit.cpp
extern PyMethodDef kFitJointTernaryDenseDef;

// model.cpp: the legacy ternary model and the one-product entry point
PyObject* make_model_class(PyObject* module);
extern PyMethodDef kTernaryMatmulDef;

// qwen_model.cpp: the host Qwen model classes
PyObject* make_qwen_model_class(PyObject* module);
PyObject* make_qwen_load_receipt_class(PyObject* module);
PyObject* make_qwen_reference_language_output_class(PyObject* module);

// onnx_model.cpp: a published ONNX bundle in two ONNX Runtime sessions
PyObject* make_qwen_onnx_model_class(PyObject* module);
PyObject* make_qwen_onnx_operator_counts_class(PyObject* module);
PyObject* make_qwen_onnx_language_output_class(PyObject* module);
PyObject* make_qwen_onnx_mtp_output_class(PyObject* module);

// torch_native.cpp
extern PyMethodDef kTernaryLinearCpuDlpackDef;
extern PyMethodDef kTernaryLinearBackwardCpuDlpackDef;
extern PyMethodDef kTernaryLinearCacheClearDef;
extern PyMethodDef kTernaryLinearCacheInfoDef;

// onnx_bundle_receipt.cpp: what a verified Qwen ONNX bundle proves
PyObject* make_qwen_onnx_bundle_receipt_class(PyObject* module);
// onnx_bundle.cpp: exporting, staging and verifying Qwen ONNX bundles
extern PyMethodDef kVerifyQwen35OnnxBundleDef;
extern PyMethodDef kStageQwen35OnnxBundleDef;
extern PyMethodDef kExportQwen35OnnxBundleDef;

// bundle_verify.cpp: re-verification of a published bundle's files
extern PyMethodDef kVerifyDravV2PackageDef;
extern PyMethodDef kVerifyPreservedSafetensorsDef;
extern PyMethodDef kVerifyHfAssetDef;

// drav_v2_rate.cpp: the closed-form size of a package of whole-tile tensors
extern PyMethodDef kDravV2PackageBytesDef;

// publish.cpp: exposing a staged directory without replacing anything
extern PyMethodDef kPublishDirectoryNoreplaceDef;

// module_conversion.cpp: packing a module conversion directory
PyObject* make_module_drav_v2_receipt_class(PyObject* module);
extern PyMethodDef kPackModuleConversionDravV2Def;

// kronecker_evidence.cpp: building curvature evidence records, and the kinds they hold
PyObject* make_kronecker_evidence_builder_class(PyObject* module);
PyObject* make_kronecker_shared_forward_group_class(PyObject* module);
PyObject* make_kronecker_evidence_receipt_class(PyObject* module);
extern PyMethodDef kEvidenceCurvatureKindsDef;

// kronecker_capture.cpp: scheduling evidence capture over the pinned catalog
PyObject* make_qwen36_kronecker_capture_task_class(PyObject* module);
PyObject* make_qwen36_kronecker_capture_receipt_class(PyObject* module);
PyObject* make_qwen36_kronecker_capture_session_class(PyObject* module);

// kronecker_ternary_fit.cpp: fitting one evidence record's rows directly
extern PyMethodDef kFitKroneckerTernaryDef;

// evidence_inspection.cpp: checking and naming a finished evidence set
extern PyMethodDef kInspectQwen36PtqEvidenceDef;
extern PyMethodDef kInspectQwen36PtqEvidenceRecordDef;

// qwen36_ptq.cpp: admitting the pinned source, reconciling its masters and its packages
extern PyMethodDef kQwen36PinnedSourceDef;
PyObject* make_qwen36_source_admission_receipt_class(PyObject* module);
extern PyMethodDef kAdmitQwen36SourceDef;
PyObject* make_qwen36_ptq_master_receipt_class(PyObject* module);
extern PyMethodDef kReconcileQwen36PtqMastersDef;
PyObject* make_qwen36_ptq_package_receipt_class(PyObject* module);
extern PyMethodDef kReconcileQwen36PtqPackagesDef;

// boundary.cpp: the module exception types of the one error table
// Adds KroneckerContractError, KroneckerResourceError, KroneckerPublicationError,
// KroneckerConflictError and KroneckerStateError, in order.
int register_kronecker_exceptions(PyObject* module);
// Adds Stage7EvidenceContractError, Stage7EvidenceIoError and Stage7EvidenceStateError, in order.
int register_stage7_exceptions(PyObject* module);

// stage7.cpp: the stage-7 token evidence pack reader
PyObject* make_stage7_token_evidence_receipt_class(PyObject* module);
PyObject* make_stage7_token_batch_class(PyObject* module);
PyObject* make_stage7_token_evidence_pack_class(PyObject* module);

}  // namespace quarvel::py
