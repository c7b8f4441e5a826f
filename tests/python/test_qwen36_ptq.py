"""Admitting the pinned Qwen3.6 source and reconciling its masters from Python: the surface
(signatures, documentation, getters, classes without constructors), the order of the argument
checks, the failures after them as plain RuntimeErrors (a missing first record before any
source byte is read), and (opt-in, slow) admission of a sparse checkpoint of the pinned
geometry, twice.
"""

import os
import subprocess

import pytest

from build_cache import pinned_revision

ADMIT_SIGNATURE = "(model_dir, declared_revision, work_dir)"
RECONCILE_SIGNATURE = ('(model_dir, declared_revision, work_dir, evidence_dir, *, packing="b3", '
                       "max_evidence_bytes=67108864)")
ADMISSION_GETTERS = [
    "proof_id", "manifest_content_id", "source_model_id", "repository", "revision", "identity_status",
    "official_payload_authenticated", "proof_bytes", "payload_bytes", "work_dir", "proof_path", "total_tensors",
    "total_coefficients", "language_tensors", "language_coefficients", "mtp_tensors", "mtp_coefficients",
    "vision_tensors", "vision_coefficients", "additive_tensors", "additive_coefficients", "preserved_tensors",
    "preserved_coefficients", "excluded_vision_tensors", "excluded_vision_coefficients"]
MASTER_GETTERS = {
    "completion_id": "Content identity of exact canonical completion-seal bytes.",
    "base_workspace_id": "Content identity of the immutable exact-BF16 base workspace.",
    "campaign_id": "Base-bound additive campaign identity.",
    "master_set_id": "Hex digest over all ordered canonical tensor masters.",
    "source_model_id": "Hex semantic identity of the admitted source model.",
    "source_identity_status": "Stable source-authentication status label.",
    "official_payload_authenticated":
        "Whether the exact payload was matched to an independently audited official identity.",
    "additive_tensors": "Canonical additive tensor masters sealed by this campaign.",
    "additive_coefficients": "Exact source coefficients represented by the additive master set.",
    "preserved_tensors": "Exact-BF16 language/MTP tensors retained outside the additive set.",
    "preserved_payload_bytes": "Exact raw BF16 payload bytes retained by the base workspace.",
    "completion_bytes": "Canonical completion-seal bytes, excluding referenced master objects.",
}


def test_surface(native):
    admit, reconcile = native.admit_qwen36_source, native.reconcile_qwen36_ptq_masters
    assert admit.__text_signature__ == ADMIT_SIGNATURE
    assert reconcile.__text_signature__ == RECONCILE_SIGNATURE
    assert admit.__doc__.startswith("Admit the pinned Qwen3.6 source and persist its content-bound coverage proof.\n\n")
    assert "separate from calibration and fitting" in admit.__doc__
    assert reconcile.__doc__.startswith(
        "Reconcile the pinned Qwen3.6 checkpoint into a sealed rate-free PTQ master campaign.\n\n"
        "`evidence_dir` must contain exactly `000000.d2kf` through `000505.d2kf`.")
    A, M = native.Qwen36SourceAdmissionReceipt, native.Qwen36PtqMasterReceipt
    assert A.__doc__.startswith("Immutable receipt for source admission before calibration evidence exists.\n\n")
    assert M.__doc__.startswith("Immutable receipt for one sealed Qwen3.6 rate-free PTQ master campaign.\n\n")
    assert [n for n in vars(A) if not n.startswith("_")] == ADMISSION_GETTERS
    assert [n for n in vars(M) if not n.startswith("_")] == list(MASTER_GETTERS)
    for name, doc in MASTER_GETTERS.items():
        assert getattr(M, name).__doc__ == doc
    for cls, name in ((A, "Qwen36SourceAdmissionReceipt"), (M, "Qwen36PtqMasterReceipt")):
        with pytest.raises(TypeError, match=rf"^cannot create 'quarvel\._quarvel\.{name}' instances$"):
            cls()


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc, type(info.value)
    if text is not None:
        assert str(info.value) == text
    return str(info.value)


def test_the_pinned_source_is_the_one_admission_holds_to(native):
    """_qwen36_pinned_source names the build's pin, the revision admission's refusal names."""
    revision = pinned_revision(native)
    assert native._qwen36_pinned_source() == ("Qwen/Qwen3.6-27B", revision)
    assert native._qwen36_pinned_source.__text_signature__ == "()"
    with pytest.raises(ValueError, match=f"^declared_revision must equal the pinned Qwen3.6 revision {revision}$"):
        native.admit_qwen36_source("m", "r", "w")


def test_admission_arguments_are_checked_in_order(native, tmp_path):
    revision = pinned_revision(native)
    admit = native.admit_qwen36_source
    pinned = f"declared_revision must equal the pinned Qwen3.6 revision {revision}"
    raises(ValueError, "model_dir must not be empty", admit, "", "", "")
    raises(ValueError, "declared_revision must not be empty", admit, "m", "", "")
    raises(ValueError, "work_dir must not be empty", admit, "m", revision, "")
    raises(ValueError, pinned, admit, "m", "0" * 40 if revision != "0" * 40 else "1" * 40, "w")
    raises(ValueError, pinned, admit, "m", revision + "0", "w")
    raises(ValueError, pinned, admit, "m", revision.upper() if revision.upper() != revision else revision[:-1], "w")
    # Every text is checked for emptiness before the revision is compared.
    raises(ValueError, "work_dir must not be empty", admit, "m", "short", "")
    with pytest.raises(TypeError):
        admit(tmp_path, revision, "w")
    with pytest.raises(TypeError):
        admit("m", revision)
    work = tmp_path / "work"
    text = raises(RuntimeError, None, admit, str(tmp_path / "absent"), revision, str(work))
    assert text.startswith("Qwen3.6 preflight failed: ")
    text = raises(RuntimeError, None, admit, model_dir=str(tmp_path / "absent"), declared_revision=revision,
                  work_dir=str(work))
    assert text.startswith("Qwen3.6 preflight failed: ")


def test_reconcile_arguments_are_checked_in_order(native, tmp_path):
    revision = pinned_revision(native)
    rec = native.reconcile_qwen36_ptq_masters
    names = ["model_dir", "declared_revision", "work_dir", "evidence_dir"]
    for i, name in enumerate(names):
        args = ["m", revision, "w", "e"][:i] + [""] * (4 - i)
        raises(ValueError, f"{name} must not be empty", rec, *args, packing="B3", max_evidence_bytes=0)
    raises(ValueError, f"declared_revision must equal the pinned Qwen3.6 revision {revision}", rec, "m", "x" * 40,
           "w", "e", packing="B3", max_evidence_bytes=0)
    raises(ValueError, "max_evidence_bytes must be positive", rec, "m", revision, "w", "e", packing="B3",
           max_evidence_bytes=0)
    for packing in ("B3", "b2", "", "s34 ", "d"):
        raises(ValueError, "packing must be one of 'd2', 'b3', or 's34'", rec, "m", revision, "w", "e",
               packing=packing)
    with pytest.raises(OverflowError):
        rec("m", revision, "w", "e", max_evidence_bytes=-1)
    with pytest.raises(OverflowError):
        rec("m", revision, "w", "e", max_evidence_bytes=1 << 64)
    with pytest.raises(TypeError):
        rec("m", revision, "w", "e", "b3")  # packing is keyword-only
    with pytest.raises(TypeError):
        rec("m", revision, "w", "e", packing=3)


def test_reconcile_failures_are_runtime_errors_and_the_first_record_comes_before_the_source(native, tmp_path):
    revision = pinned_revision(native)
    rec = native.reconcile_qwen36_ptq_masters
    model, work, evidence = tmp_path / "absent-model", tmp_path / "work", tmp_path / "evidence"
    raises(RuntimeError, "Qwen3.6 PTQ inspect evidence directory failed: NotFound", rec, str(model), revision,
           str(work), str(evidence))
    evidence.mkdir()
    raises(RuntimeError, "Qwen3.6 PTQ tensor 0 inspect evidence record failed: NotFound", rec, str(model), revision,
           str(work), str(evidence))
    assert not work.exists()  # the source was neither read nor admitted
    # A first record that is not a record: still the evidence's failure, never a Kronecker type.
    (evidence / "000000.d2kf").write_bytes(b"D2KF" + bytes(60))
    text = raises(RuntimeError, None, rec, str(model), revision, str(work), str(evidence), packing="s34")
    assert text.startswith("Qwen3.6 PTQ tensor 0 evidence failed: ")
    assert not work.exists()


# --- over the sparse pinned checkpoint (opt-in) ----------------------------------------------

slow = pytest.mark.skipif(os.environ.get("QUARVEL_SLOW_TESTS") != "1",
                          reason="set QUARVEL_SLOW_TESTS=1 to admit a sparse checkpoint of the pinned geometry")


@slow
def test_admitting_the_pinned_checkpoint_twice(native, native_tool, tmp_path):
    model = tmp_path / "model"
    subprocess.run([str(native_tool("pinned_checkpoint_writer")), str(model)], check=True)
    revision = pinned_revision(native)
    work = tmp_path / "wörk"
    first = native.admit_qwen36_source(str(model), revision, str(work))
    second = native.admit_qwen36_source(model_dir=str(model), declared_revision=revision, work_dir=str(work))
    values = [getattr(first, n) for n in ADMISSION_GETTERS]
    assert values == [getattr(second, n) for n in ADMISSION_GETTERS]
    assert first.repository == "Qwen/Qwen3.6-27B" and first.revision == revision
    assert first.identity_status == "measured-awaiting-official-registration"
    assert first.official_payload_authenticated is False
    assert (first.total_tensors, first.additive_tensors, first.preserved_tensors, first.excluded_vision_tensors) == (
        1199, 506, first.total_tensors - 506 - first.excluded_vision_tensors, first.excluded_vision_tensors)
    assert first.language_tensors + first.mtp_tensors + first.vision_tensors == first.total_tensors
    assert first.payload_bytes == 2 * first.total_coefficients
    assert first.work_dir == os.path.join(str(work), "qwen36-source", first.manifest_content_id, first.proof_id)
    assert first.proof_path == os.path.join(first.work_dir, "ingest.qv36")
    assert os.path.getsize(first.proof_path) == first.proof_bytes
    assert first.proof_id.startswith("qdc1_") and len(first.proof_id) == 69
    assert len(first.source_model_id) == 64 and first.source_model_id == first.source_model_id.lower()
    assert repr(first) == (f"Qwen36SourceAdmissionReceipt(source_model_id='{first.source_model_id}', "
                           f"additive_tensors=506, mtp_tensors={first.mtp_tensors})")
