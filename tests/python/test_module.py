"""The module frame: registration order, documentation and the build-information functions."""

import inspect
import re
import subprocess
import sys

# Every registered name in its fixed order.
REGISTRATION_ORDER = [
    "Model", "QwenModel", "QwenLoadReceipt", "QwenReferenceLanguageOutput", "QwenOnnxBundleReceipt",
    "QwenOnnxModel", "QwenOnnxOperatorCounts", "QwenOnnxLanguageOutput", "QwenOnnxMtpOutput",
    "ModuleDravV2Receipt", "KroneckerEvidenceBuilder", "KroneckerSharedForwardGroup",
    "KroneckerEvidenceReceipt", "Qwen36KroneckerCaptureTask", "Qwen36KroneckerCaptureReceipt",
    "Qwen36KroneckerCaptureSession", "fit_kronecker_ternary", "_evidence_curvature_kinds", "KroneckerContractError",
    "KroneckerResourceError", "KroneckerPublicationError", "KroneckerConflictError", "KroneckerStateError",
    "Stage7TokenEvidenceReceipt", "Stage7TokenBatch", "Stage7TokenEvidencePack",
    "Stage7EvidenceContractError", "Stage7EvidenceIoError", "Stage7EvidenceStateError", "source_identity",
    "ternary_matmul", "compiled_backends", "verify_qwen35_onnx_bundle", "stage_qwen35_onnx_bundle",
    "export_qwen35_onnx_bundle", "conv1d_forward", "conv1d_vjp", "fsq_forward", "fsq_vjp",
    "ste_absmean_scale", "ste_quantize_forward", "ste_quantize_vjp", "lsq_forward", "lsq_vjp",
    "allocate_planes", "fit_joint_ternary_dense", "_ternary_linear_cpu_dlpack",
    "_ternary_linear_backward_cpu_dlpack", "_ternary_linear_cache_clear", "_ternary_linear_cache_info",
    "Qwen36PtqMasterReceipt", "Qwen36PtqPackageReceipt", "Qwen36SourceAdmissionReceipt",
    "_qwen36_pinned_source", "admit_qwen36_source", "reconcile_qwen36_ptq_masters", "reconcile_qwen36_ptq_packages",
    "verify_drav_v2_package", "verify_preserved_safetensors", "verify_hf_asset", "_drav_v2_package_bytes",
    "pack_module_conversion_drav_v2", "inspect_qwen36_ptq_evidence", "_inspect_qwen36_ptq_evidence_record",
    "publish_directory_noreplace",
]


# The names the module's registration table holds; the others of REGISTRATION_ORDER are private
# helpers, registered where they sit among them.
PRIVATE_HELPERS = {"_evidence_curvature_kinds", "_qwen36_pinned_source", "_drav_v2_package_bytes",
                   "_inspect_qwen36_ptq_evidence_record"}
TABLE = [name for name in REGISTRATION_ORDER if name not in PRIVATE_HELPERS]


def test_registered_names_follow_the_table_order(native):
    assert len(REGISTRATION_ORDER) == 65 and len(TABLE) == 61
    registered = [name for name in vars(native) if name in REGISTRATION_ORDER]
    assert registered == REGISTRATION_ORDER


def test_public_names_are_the_tables_alone(native):
    public = [name for name in vars(native) if not name.startswith("_")]
    assert public == [name for name in TABLE if not name.startswith("_")]
    assert all(name.startswith("_") for name in PRIVATE_HELPERS)


def test_doc_is_the_short_text(native):
    assert native.__doc__ == "Quarvel: ternary-model inference + autograd ops from Python."


def test_compiled_backends_is_a_fresh_list(native):
    first = native.compiled_backends()
    assert first == ["cpu"]
    first.append("gpu")
    assert native.compiled_backends() == ["cpu"]


def test_source_identity_names_a_commit(native):
    identity = native.source_identity()
    assert re.fullmatch(r"source-git:[0-9a-f]{40}", identity)
    assert native.source_identity() == identity


def test_source_identity_is_the_commit_built():
    head = subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True, cwd=__file__.rsplit("/", 3)[0])
    if head.returncode != 0:
        return
    from quarvel import _quarvel

    assert _quarvel.source_identity() == "source-git:" + head.stdout.strip()


def test_text_signatures(native):
    assert str(inspect.signature(native.source_identity)) == "()"
    assert str(inspect.signature(native.compiled_backends)) == "()"
    assert native.compiled_backends.__doc__ is None or native.compiled_backends.__doc__ == ""
    assert native.source_identity.__doc__.startswith("Return exact source identity embedded")


def test_import_starts_no_thread():
    code = "import threading, quarvel; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


def test_package_reexports(native):
    import quarvel

    assert quarvel.compiled_backends is native.compiled_backends


def test_model_runtime_names_present_as_the_package(native):
    assert native.ternary_matmul.__module__ == "quarvel"
    assert native.Model.__module__ == "quarvel"


def test_model_classes_are_immutable_and_not_constructible(native):
    import pytest

    for cls in (native.Model, native.QwenModel, native.QwenLoadReceipt, native.QwenReferenceLanguageOutput):
        with pytest.raises(TypeError):
            cls.extra = 1
        with pytest.raises(TypeError):
            cls()
