"""The ONNX bundle manifest as Python's own json module writes and reads it: our bytes are
exactly json.dumps(indent=2, sort_keys=True, ensure_ascii=False), the reader gives back what
the writer wrote, and Python's duplicate detection and ours agree."""

import json

import pytest

TEXTS = ["plain", "quote \" and \\ backslash", "new\nline\ttab\rcr\bbs\fff", "\x00\x01\x1f\x7f", "é 日本 😀", ""]


@pytest.fixture(scope="module")
def driver(tool_command):
    run = tool_command("onnx_bundle_driver")
    return lambda *args: run(*args).strip()


def receipt(dynamic, text):
    return {
        "language_blake3": "a" * 64, "mtp_blake3": "b" * 64, "weights_blake3": "c" * 64,
        "weights_bytes": 68719476736,
        "sequence_mode": "dynamic-cache-v1" if dynamic else None,
        "source_model_id": "Qwen/Qwen3.6-27B@" + text, "tokenizer_id": text + "#hf-tokenizer-assets",
        "recipe_id": "quarvel.d2kf-additive-ptq@1/compact-v1", "package_id": "qvp1_" + "d" * 64,
        "converted_coverage_id": text, "deferred_coverage_id": "x#vision",
        "conversion_mode": "ptq", "completion_id": text, "campaign_id": "p", "admission_id": "a",
        "selection_id": "s",
    }


def expected_manifest(r):
    m = {
        "schema": "quarvel-qwen35-onnx-bundle-v2" if r["sequence_mode"] else "quarvel-qwen35-onnx-bundle-v1",
        "language": {"file": "language.onnx", "blake3": r["language_blake3"]},
        "mtp": {"file": "mtp.onnx", "blake3": r["mtp_blake3"]},
        "weights": {"file": "weights.bin", "blake3": r["weights_blake3"], "bytes": r["weights_bytes"]},
        "identity": {k: r[k] for k in ("source_model_id", "tokenizer_id", "recipe_id", "package_id",
                                        "converted_coverage_id", "deferred_coverage_id")},
        "conversion": {"mode": r["conversion_mode"],
                       **{k: r[k] for k in ("completion_id", "campaign_id", "admission_id", "selection_id")}},
    }
    if r["sequence_mode"]:
        m["sequence_mode"] = r["sequence_mode"]
    return m


@pytest.mark.parametrize("dynamic", [True, False])
@pytest.mark.parametrize("text", TEXTS)
def test_manifest_bytes_are_what_python_json_writes(driver, tmp_path, dynamic, text):
    r = receipt(dynamic, text)
    (tmp_path / "receipt.json").write_text(json.dumps(r))
    out = tmp_path / "bundle"
    out.mkdir()
    assert driver("write-manifest", out, tmp_path / "receipt.json") == "ok"
    written = (out / "quarvel-onnx-manifest.json").read_bytes()
    want = expected_manifest(r)
    assert written == json.dumps(want, indent=2, sort_keys=True, ensure_ascii=False).encode()
    read = json.loads(driver("read-manifest", out))
    assert read == {"dynamic": dynamic, "manifest": want}


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key " + next(k for k in keys if keys.count(k) > 1))
    return dict(pairs)


def test_duplicate_keys_are_found_by_python_and_by_us(driver, tmp_path):
    good = json.dumps(expected_manifest(receipt(True, "t")), indent=2, sort_keys=True)
    documents = [
        (good, None),
        (good.replace('"schema":', '"schema": "x",\n  "schema":'), "schema"),
        (good.replace('"mode": "ptq"', '"mode": "ptq", "mode": "ptq"'), "mode"),
        (good.replace('"bytes": 68719476736', '"bytes": 1, "bytes": 68719476736'), "bytes"),
        (good.replace('"file": "mtp.onnx"', '"file": "mtp.onnx", "file": "mtp.onnx"'), "file"),
    ]
    for text, duplicate in documents:
        if duplicate is None:
            json.loads(text, object_pairs_hook=no_duplicates)
        else:
            with pytest.raises(ValueError, match="duplicate key " + duplicate):
                json.loads(text, object_pairs_hook=no_duplicates)
        bundle = tmp_path / ("b%d" % len(list(tmp_path.iterdir())))
        bundle.mkdir()
        (bundle / "quarvel-onnx-manifest.json").write_text(text)
        got = json.loads(driver("read-manifest", bundle))
        if duplicate is None:
            assert "manifest" in got
        else:
            assert got["error"].startswith("parse strict ONNX manifest failed: duplicate field `%s` at line " % duplicate)
