"""Reconciling the packages of the pinned Qwen3.6 source into a published bundle, from Python:
the surface (signature, documentation, the receipt class and its getters), the argument checks
in their order, and the checks of `output_dir` that run before any input is read, each leaving
no staging directory behind. The publication itself runs over a small workspace in the C++
tests (tests/cpp/conversion/qwen36_bundle_publication_test.cpp): the pinned checkpoint is not here.
"""

import os

import pytest

from build_cache import pinned_revision
from test_qwen36_ptq import raises

SIGNATURE = ("(model_dir, declared_revision, work_dir, evidence_dir, output_dir, *, compact_max_bytes, "
             "compact_max_resident_bytes, near_lossless_max_bytes, near_lossless_max_resident_bytes, "
             'packing="b3", max_evidence_bytes=67108864)')
GETTERS = [
    "artifact_dir", "completion_id", "campaign_id", "admission_id", "selection_id", "source_model_id",
    "source_identity_status", "official_payload_authenticated", "compact_path", "compact_package_id",
    "compact_serialized_bytes", "compact_resident_bytes", "near_lossless_path", "near_lossless_package_id",
    "near_lossless_serialized_bytes", "near_lossless_resident_bytes", "preserved_path", "preserved_package_id",
    "preserved_tensor_count", "preserved_header_bytes", "preserved_payload_bytes", "preserved_total_bytes"]
CEILINGS = dict(compact_max_bytes=1, compact_max_resident_bytes=1, near_lossless_max_bytes=1,
                near_lossless_max_resident_bytes=1)


def staging_left(directory):
    return [n for n in os.listdir(directory) if n.startswith(".quarvel-stage-")]


def test_surface(native):
    fn, cls = native.reconcile_qwen36_ptq_packages, native.Qwen36PtqPackageReceipt
    assert fn.__text_signature__ == SIGNATURE
    assert fn.__doc__ == "Reconcile and atomically publish both exact Qwen3.6 matrix-package profiles."
    assert cls.__doc__.startswith(
        "Immutable receipt for atomically exported DRAV profiles and preserved tensors.\n\n")
    for words in ("quantized language and MTP matrices", "exact preserved BF16 language and MTP tensor",
                  "schema-version-3", "Hugging Face language configuration and tokenizer sidecars",
                  "separate release gate"):
        assert words in cls.__doc__.replace("Schema", "schema"), words
    assert [n for n in vars(cls) if not n.startswith("_")] == GETTERS
    assert cls.artifact_dir.__doc__ == "Atomically published directory containing both packages and its manifest."
    assert all(getattr(cls, n).__doc__ is None for n in GETTERS[1:])
    with pytest.raises(TypeError, match=r"^cannot create 'quarvel\._quarvel\.Qwen36PtqPackageReceipt' instances$"):
        cls()


def test_arguments_are_checked_in_order(native, tmp_path):
    revision = pinned_revision(native)
    fn = native.reconcile_qwen36_ptq_packages
    names = ["model_dir", "declared_revision", "work_dir", "evidence_dir", "output_dir"]
    bad = dict(compact_max_bytes=0, compact_max_resident_bytes=0, near_lossless_max_bytes=0,
               near_lossless_max_resident_bytes=0, packing="B3", max_evidence_bytes=0)
    for i, name in enumerate(names):
        args = ["m", revision, "w", "e", "o"][:i] + [""] * (5 - i)
        raises(ValueError, f"{name} must not be empty", fn, *args, **bad)
    raises(ValueError, f"declared_revision must equal the pinned Qwen3.6 revision {revision}", fn, "m", "x" * 40,
           "w", "e", "o", **bad)
    raises(ValueError, f"declared_revision must equal the pinned Qwen3.6 revision {revision}", fn, "m",
           revision.upper() if revision.upper() != revision else revision + "0", "w", "e", "o", **bad)
    raises(ValueError, "max_evidence_bytes must be positive", fn, "m", revision, "w", "e", "o", **bad)
    nested = "package ceilings must be positive and componentwise nested"
    for ceilings in ([0, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [1, 1, 1, 0], [10, 1, 9, 1], [1, 10, 1, 9],
                     [2 ** 64 - 1, 1, 2 ** 64 - 2, 1]):
        raises(ValueError, nested, fn, "m", revision, "w", "e", "o", packing="B3",
               **dict(zip(CEILINGS, ceilings)))
    for packing in ("B3", "b2", "", "s34 ", "d", "b3\0"):
        raises(ValueError, "packing must be one of 'd2', 'b3', or 's34'", fn, "m", revision, "w", "e", "o",
               packing=packing, **CEILINGS)
    # Ceilings of 1 pass the checks, as do equal and maximal ones; what fails next is the output's name.
    work = tmp_path / "work"
    for ceilings in ([1, 1, 1, 1], [5, 7, 5, 7], [2 ** 64 - 1] * 4):
        for packing in ("d2", "b3", "s34"):
            raises(RuntimeError, "output_dir must name a new directory", fn, "m", revision, str(work), "e", ".",
                   packing=packing, max_evidence_bytes=1, **dict(zip(CEILINGS, ceilings)))
    assert not work.exists()


def test_argument_kinds(native):
    revision = pinned_revision(native)
    fn = native.reconcile_qwen36_ptq_packages
    for missing in CEILINGS:
        kwargs = {k: v for k, v in CEILINGS.items() if k != missing}
        with pytest.raises(TypeError, match=f"'{missing}'"):
            fn("m", revision, "w", "e", "o", **kwargs)
    with pytest.raises(TypeError):
        fn("m", revision, "w", "e", "o", 1, 1, 1, 1)  # the ceilings are keyword-only
    with pytest.raises(TypeError):
        fn("m", revision, "w", "e", **CEILINGS)
    with pytest.raises(TypeError):
        fn("m", revision, "w", "e", b"o", **CEILINGS)
    for name in list(CEILINGS) + ["max_evidence_bytes"]:
        for value, exc in ((-1, OverflowError), (1 << 64, OverflowError), (1.0, TypeError), ("1", TypeError)):
            with pytest.raises(exc):
                fn("m", revision, "w", "e", "o", **{**CEILINGS, name: value})
    with pytest.raises(TypeError):
        fn("m", revision, "w", "e", "o", packing=3, **CEILINGS)


def test_output_dir_is_checked_before_any_input_is_read(native, tmp_path):
    revision = pinned_revision(native)
    fn = native.reconcile_qwen36_ptq_packages
    model, work, evidence = tmp_path / "model", tmp_path / "work", tmp_path / "evidence"
    model.mkdir()
    evidence.mkdir()
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "dir").mkdir()
    os.symlink(tmp_path / "absent", tmp_path / "dangling")

    def call(output):
        return raises(RuntimeError, None, fn, str(model), revision, str(work), str(evidence), output, **CEILINGS)

    cases = [
        (".", "output_dir must name a new directory"),
        ("/", "output_dir must name a new directory"),
        (str(tmp_path / "x" / ".."), "output_dir must name a new directory"),
        (str(tmp_path) + "/..", "output_dir must name a new directory"),
        ("bundle", "canonicalize output parent failed: NotFound"),
        (str(tmp_path / "absent" / "bundle"), "canonicalize output parent failed: NotFound"),
        (str(tmp_path / "file"), "output_dir already exists"),
        (str(tmp_path / "dir"), "output_dir already exists"),
        (str(tmp_path / "dir") + "/.", "output_dir already exists"),
        (str(tmp_path / "dir") + "//", "output_dir already exists"),
        (str(tmp_path / "dangling"), "output_dir already exists"),
        (str(model / "bundle"), "output_dir must be outside source, work, and evidence trees"),
        (str(evidence / "sub" / ".." / "bundle"), "canonicalize output parent failed: NotFound"),
        (str(evidence / "bundle"), "output_dir must be outside source, work, and evidence trees"),
    ]
    for output, text in cases:
        assert call(output) == text, output
    with pytest.raises((RuntimeError, ValueError)):
        fn(str(model), revision, str(work), str(evidence), str(tmp_path / "\0x"), **CEILINGS)
    work.mkdir()
    assert call(str(work / "bundle")) == "output_dir must be outside source, work, and evidence trees"
    assert call(str(work) + "/./bundle/.") == "output_dir must be outside source, work, and evidence trees"
    # A new name beside the trees passes on to the evidence directory, which is empty.
    assert call(str(tmp_path / "bundle")) == "Qwen3.6 PTQ tensor 0 inspect evidence record failed: NotFound"
    assert call(str(tmp_path / "dir" / "new") + "/.") == "Qwen3.6 PTQ tensor 0 inspect evidence record failed: NotFound"
    os.rmdir(model)
    assert call(str(tmp_path / "bundle")) == "canonicalize model_dir failed: NotFound"
    assert staging_left(tmp_path) == [] and staging_left(tmp_path / "dir") == []
    assert sorted(os.listdir(tmp_path)) == ["dangling", "dir", "evidence", "file", "work"]
    assert os.listdir(work) == []


def test_nothing_is_admitted_before_the_evidence_opens(native, tmp_path):
    revision = pinned_revision(native)
    fn = native.reconcile_qwen36_ptq_packages
    model, work, evidence = tmp_path / "model", tmp_path / "work", tmp_path / "evidence"
    model.mkdir()
    text = raises(RuntimeError, None, fn, str(model), revision, str(work), str(evidence), str(tmp_path / "out"),
                  **CEILINGS)
    assert text == "Qwen3.6 PTQ inspect evidence directory failed: NotFound"
    evidence.mkdir()
    (evidence / "000000.d2kf").write_bytes(b"D2KF" + bytes(60))
    text = raises(RuntimeError, None, fn, str(model), revision, str(work), str(evidence), str(tmp_path / "out"),
                  packing="s34", **CEILINGS)
    assert text.startswith("Qwen3.6 PTQ tensor 0 evidence failed: ")
    assert not work.exists() and not (tmp_path / "out").exists() and staging_left(tmp_path) == []
