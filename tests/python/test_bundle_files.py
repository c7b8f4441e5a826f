"""Bundle manifests and Hugging Face assets as Python's own json writes and reads them."""

import copy
import json
import pathlib

import pytest

from build_cache import pinned_revision

REVISION_FILE = pathlib.Path(__file__).resolve().parents[1] / "data" / "qwen36-27b" / "config.json"


@pytest.fixture(scope="module")
def driver(native, tool_command):
    run = tool_command("bundle_files_driver")
    return lambda *args: run(*args).strip()



def manifest(revision):
    profile = {"package_id": "qvp1_" + "b" * 64, "serialized_bytes": 10, "resident_bytes": 20}
    return {
        "schema_version": 3,
        "artifact_kind": "qwen3.6-language-mtp-drav-v2-hf-bundle",
        "complete_model": False,
        "packing": "s34",
        "completion_id": "c", "campaign_id": "p", "admission_id": "a", "selection_id": "s",
        "source_model_id": "Qwen/Qwen3.6-27B",
        "source_revision": revision,
        "source_identity_status": "content-verified",
        "official_payload_authenticated": False,
        "preserved": {"file": "preserved.safetensors", "package_id": "qvp1_" + "a" * 64, "tensors": 2,
                      "payload_bytes": 64, "serialized_bytes": 128},
        "hf_assets": [{"file": "config.json", "package_id": "qvp1_" + "c" * 64, "bytes": 10}],
        "profiles": {"compact-v1": dict(profile, file="compact.qdrav2"),
                     "near-lossless-v1": dict(profile, file="near-lossless.qdrav2")},
    }


def test_manifest_written_by_python_json(native, driver, tmp_path):
    m = manifest(pinned_revision(native))
    path = tmp_path / "quarvel.json"
    path.write_text(json.dumps(m, indent=2, sort_keys=True) + "\n")
    assert driver("manifest", path) == "ok"

    cases = []
    for key, value in [("schema_version", 256), ("schema_version", 3.0), ("extra", 1)]:
        bad = copy.deepcopy(m)
        bad[key] = value
        cases.append(bad)
    bad = copy.deepcopy(m)
    bad["preserved"]["tensors"] = -1
    cases.append(bad)
    bad = copy.deepcopy(m)
    del bad["profiles"]["near-lossless-v1"]
    cases.append(bad)
    for bad in cases:
        path.write_text(json.dumps(bad, indent=2, sort_keys=True))
        assert driver("manifest", path).startswith("invalid model artifact: parse strict schema-v3 manifest: ")

    bad = copy.deepcopy(m)
    bad["packing"] = "S34"
    path.write_text(json.dumps(bad))
    assert driver("manifest", path) == (
        "invalid model artifact: manifest is not the pinned schema-v3 Qwen3.6 language/MTP bundle")


@pytest.mark.parametrize("text", [
    '{"a": 1}', '[1, 2.5e3, "x", null, true]', '{"a": {"b": [{}]}}', '"\\ud83d\\ude00"', '{"a": 1, "a": 2}',
    '{"a": 1,}', '[1 2]', '{"a" 1}', '"\\ud83d"', '01', '1.', "'x'", '{"a": NaN}', '[1]]', '\ufeff{}',
    ' {"tab\\t": "\\u00e9"} ',
])
def test_json_assets_agree_with_python_json(driver, tmp_path, text):
    path = tmp_path / "asset.json"
    path.write_bytes(text.encode("utf-8"))
    def refuse(constant):
        raise ValueError(constant)

    # Python's extensions beyond RFC 8259 are switched off: NaN and friends, a BOM (given a
    # str, json refuses it), and a lone surrogate escape, which it alone accepts.
    try:
        json.loads(text, parse_constant=refuse)
        python_ok = "\\ud83d\"" not in text
    except ValueError:
        python_ok = False
    assert (driver("asset", "vocab.json", path) == "ok") == python_ok, text
