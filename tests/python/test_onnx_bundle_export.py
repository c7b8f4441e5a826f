"""export_qwen35_onnx_bundle, stage_qwen35_onnx_bundle, verify_qwen35_onnx_bundle and
QwenOnnxBundleReceipt.

Signatures, documentation and the receipt class; the argument faults of all three functions
(ValueError, before any file is touched) in their order; verify and stage over tiny bundles
written by third-party tools alone (onnx_bundle_fixture: fixed-geometry, dynamic, with and
without conversion ancestry), with the receipt's digests held against b3sum and the staged
copies against their sources; and the failures after the arguments, which leave no staging
directory and no target. A successful export needs a bundle of the pinned geometry (the
shipped pin); the C++ tests export tiny bundles against a tiny pin.
"""

import inspect

import pytest

from package_identity import b3sum_plain

FUNCTIONS = {
    "export_qwen35_onnx_bundle": (
        '(bundle_dir, output_dir, *, profile="compact-v1", tokens=1, past_tokens=0, max_package_bytes=34359738368, '
        "max_preserved_bytes=8589934592, max_drav_resident_bytes=34359738368, max_preserved_fp32_bytes=8589934592)",
        "Export one authenticated schema-v3 Qwen PTQ bundle into canonical ONNX files."),
    "stage_qwen35_onnx_bundle": (
        "(language_path, mtp_path, weights_path, output_dir, *, language_blake3, mtp_blake3, weights_blake3, "
        "max_graph_bytes=268435456, max_weights_bytes=68719476736)",
        "Verify, durably stage, and atomically publish a Qwen ONNX bundle without replacement."),
    "verify_qwen35_onnx_bundle": (
        "(language_path, mtp_path, weights_path, *, language_blake3, mtp_blake3, weights_blake3, "
        "max_graph_bytes=268435456, max_weights_bytes=68719476736)",
        "Verify an existing three-file Qwen ONNX bundle against independently admitted digests."),
}
GETTERS = [
    "language_blake3", "mtp_blake3", "weights_blake3", "weights_bytes", "language_tokens", "language_past_tokens",
    "language_layers", "mtp_tokens", "mtp_past_tokens", "sequence_mode", "mtp_layers", "source_model_id",
    "tokenizer_id", "recipe_id", "package_id", "converted_coverage_id", "deferred_coverage_id", "conversion_mode",
    "completion_id", "campaign_id", "admission_id", "selection_id",
]
ANCESTRY = ["conversion_mode", "completion_id", "campaign_id", "admission_id", "selection_id"]
D = "0" * 64
STAGE_PREFIX = ".quarvel-onnx-stage-"


def test_signatures_and_documentation(native):
    for name, (signature, sentence) in FUNCTIONS.items():
        fn = getattr(native, name)
        assert fn.__text_signature__ == signature, name
        assert str(inspect.signature(fn)) == signature.replace('"', "'"), name
        assert fn.__doc__ == sentence, name
        assert fn.__module__ == "quarvel._quarvel"


def test_the_receipt_class(native):
    cls = native.QwenOnnxBundleReceipt
    assert cls.__module__ == "quarvel._quarvel" and cls.__qualname__ == "QwenOnnxBundleReceipt"
    assert cls.__doc__ == "Native receipt proving both Qwen graphs and their shared external data were admitted."
    assert [n for n, v in vars(cls).items() if inspect.isgetsetdescriptor(v)] == GETTERS
    assert cls.__repr__ is object.__repr__
    with pytest.raises(TypeError):
        cls()


def export_args(tmp_path, **kw):
    return [str(tmp_path / "bundle"), str(tmp_path / "out")], kw


@pytest.mark.parametrize("args, kwargs, text", [
    (["", "out"], {}, "bundle_dir and output_dir must not be empty"),
    (["b", ""], {"tokens": 2, "max_package_bytes": 0}, "bundle_dir and output_dir must not be empty"),
    (["b", "out"], {"tokens": 2}, "dynamic ONNX export requires tokens=1 and past_tokens=0"),
    (["b", "out"], {"past_tokens": 1, "max_preserved_bytes": 0}, "dynamic ONNX export requires tokens=1 and past_tokens=0"),
    (["b", "out"], {"max_drav_resident_bytes": 0}, "ONNX export byte ceilings must be positive"),
    (["b", "out"], {"max_preserved_fp32_bytes": 0}, "ONNX export byte ceilings must be positive"),
])
def test_export_argument_faults_in_order(native, tmp_path, monkeypatch, args, kwargs, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as e:
        native.export_qwen35_onnx_bundle(*args, **kwargs)
    assert str(e.value) == text
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fn", ["verify_qwen35_onnx_bundle", "stage_qwen35_onnx_bundle"])
@pytest.mark.parametrize("paths, kwargs, text", [
    (["", "m", "w"], {"language_blake3": "x"}, "ONNX input paths must not be empty"),
    (["l", "m", "w"], {"max_graph_bytes": 0, "language_blake3": "x"}, "ONNX byte ceilings must be positive"),
    (["l", "m", "w"], {"max_weights_bytes": 0}, "ONNX byte ceilings must be positive"),
    (["l", "m", "w"], {"language_blake3": D[1:]}, "language_blake3 must be 64 lowercase hexadecimal characters"),
    (["l", "m", "w"], {"mtp_blake3": "A" + D[1:]}, "mtp_blake3 must be 64 lowercase hexadecimal characters"),
    (["l", "m", "w"], {"weights_blake3": D + "0"}, "weights_blake3 must be 64 lowercase hexadecimal characters"),
])
def test_input_faults_in_order(native, tmp_path, monkeypatch, fn, paths, kwargs, text):
    monkeypatch.chdir(tmp_path)
    digests = {"language_blake3": D, "mtp_blake3": D, "weights_blake3": D, **kwargs}
    extra = [""] if fn.startswith("stage") else []  # an empty output_dir is tested after the inputs
    with pytest.raises(ValueError) as e:
        getattr(native, fn)(*paths, *extra, **digests)
    assert str(e.value) == text
    assert list(tmp_path.iterdir()) == []


def test_binding_faults_name_the_argument(native):
    with pytest.raises(TypeError, match="tokens"):
        native.export_qwen35_onnx_bundle("b", "o", tokens="1")
    with pytest.raises(OverflowError):
        native.export_qwen35_onnx_bundle("b", "o", max_package_bytes=-1)
    with pytest.raises(TypeError, match="language_path"):
        native.verify_qwen35_onnx_bundle(b"l", "m", "w", language_blake3=D, mtp_blake3=D, weights_blake3=D)
    with pytest.raises(TypeError, match="weights_blake3"):
        native.verify_qwen35_onnx_bundle("l", "m", "w", language_blake3=D, mtp_blake3=D)
    with pytest.raises(TypeError):
        native.verify_qwen35_onnx_bundle("l", "m", "w", D, D, D)  # digests are keyword-only


def test_export_failures_after_the_arguments_leave_nothing(native, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as e:
        native.export_qwen35_onnx_bundle(str(tmp_path / "absent"), str(out))
    assert "quarvel.json" in str(e.value) or "absent" in str(e.value), str(e.value)
    (tmp_path / "taken").mkdir()
    with pytest.raises(RuntimeError):
        native.export_qwen35_onnx_bundle(str(tmp_path / "absent"), str(tmp_path / "taken"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]


# ---- over bundles written by third-party tools ----


@pytest.fixture
def fixture():
    return pytest.importorskip("onnx_bundle_fixture")


def digests(files):
    return {f"{k}_blake3": v for k, v in files.digests.items()}


def paths(files):
    return [str(files.language), str(files.mtp), str(files.weights)]


def test_verify_and_stage_a_fixed_geometry_bundle(native, fixture, tmp_path):
    bundle = fixture.build_bundle(tmp_path / "src")
    files = bundle.write()
    receipt = native.verify_qwen35_onnx_bundle(*paths(files), **digests(files))
    assert isinstance(receipt, native.QwenOnnxBundleReceipt)
    assert receipt.language_blake3 == b3sum_plain(files.language)
    assert receipt.mtp_blake3 == b3sum_plain(files.mtp)
    assert receipt.weights_blake3 == b3sum_plain(files.weights)
    assert receipt.weights_bytes == files.weights_bytes
    assert (receipt.language_tokens, receipt.language_past_tokens) == (bundle.tokens, bundle.past_tokens)
    assert (receipt.mtp_tokens, receipt.mtp_past_tokens) == (bundle.tokens, bundle.past_tokens)
    assert receipt.language_layers == bundle.geometry.layers and receipt.mtp_layers == 1
    assert receipt.sequence_mode is None
    meta = fixture.metadata(bundle.language)
    assert receipt.recipe_id == meta["quarvel.recipe_id"]
    assert receipt.deferred_coverage_id == meta["quarvel.coverage.deferred_id"]
    assert receipt.conversion_mode == meta["quarvel.conversion.mode"]
    assert receipt.selection_id == meta["quarvel.conversion.selection_id"]

    out = tmp_path / "published"
    staged = native.stage_qwen35_onnx_bundle(*paths(files), str(out), **digests(files))
    assert [getattr(staged, g) for g in GETTERS] == [getattr(receipt, g) for g in GETTERS]
    assert sorted(p.name for p in out.iterdir()) == [
        "language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin"]
    for name, source in (("language.onnx", files.language), ("mtp.onnx", files.mtp), ("weights.bin", files.weights)):
        assert (out / name).read_bytes() == source.read_bytes(), name
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(STAGE_PREFIX)]
    # The target now exists: a second stage fails before staging.
    with pytest.raises(RuntimeError):
        native.stage_qwen35_onnx_bundle(*paths(files), str(out), **digests(files))


def test_a_bundle_without_ancestry_verifies_but_is_not_staged(native, fixture, tmp_path):
    bundle = fixture.build_bundle(tmp_path / "src", ancestry=False)
    files = bundle.write()
    receipt = native.verify_qwen35_onnx_bundle(*paths(files), **digests(files))
    assert [getattr(receipt, g) for g in ANCESTRY] == [None] * 5
    with pytest.raises(RuntimeError) as e:
        native.stage_qwen35_onnx_bundle(*paths(files), str(tmp_path / "out"), **digests(files))
    assert str(e.value) == "public Qwen ONNX publication requires complete conversion ancestry"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]


def test_dynamic_bundles_fail_both_fixed_geometry_functions(native, fixture, tmp_path):
    bundle = fixture.build_bundle(tmp_path / "src", dynamic=True)
    files = bundle.write()
    with pytest.raises(ValueError) as verified:
        native.verify_qwen35_onnx_bundle(*paths(files), **digests(files))
    assert "quarvel.schema_version" in str(verified.value)
    with pytest.raises(RuntimeError) as staged:
        native.stage_qwen35_onnx_bundle(*paths(files), str(tmp_path / "out"), **digests(files))
    assert str(staged.value) == str(verified.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]


def test_a_wrong_digest_or_ceiling_fails_verify_with_value_error_and_stage_with_runtime_error(native, fixture,
                                                                                           tmp_path):
    bundle = fixture.build_bundle(tmp_path / "src")
    files = bundle.write()
    wrong = digests(files)
    wrong["weights_blake3"] = D
    with pytest.raises(ValueError):
        native.verify_qwen35_onnx_bundle(*paths(files), **wrong)
    with pytest.raises(RuntimeError):
        native.stage_qwen35_onnx_bundle(*paths(files), str(tmp_path / "out"), **wrong)
    small = files.language.stat().st_size - 1
    with pytest.raises(ValueError) as e:
        native.verify_qwen35_onnx_bundle(*paths(files), **digests(files), max_graph_bytes=small)
    assert "language graph" in str(e.value)
    with pytest.raises(RuntimeError):
        native.stage_qwen35_onnx_bundle(*paths(files), str(tmp_path / "out"), **digests(files), max_weights_bytes=1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src"]
    # An empty output_dir is an argument fault, found after the inputs parse.
    with pytest.raises(ValueError) as e:
        native.stage_qwen35_onnx_bundle(*paths(files), "", **digests(files))
    assert str(e.value) == "output_dir must not be empty"
