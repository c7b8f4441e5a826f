"""export_qwen35_onnx_bundle over the synthetic bundle of the pinned Qwen3.6-27B geometry
(opt-in, slow; `make test-slow`, and at least 20 GB free beside the temporary directory).

The bundle is the one test_qwen_model_pinned.py writes. The shipped function exports it with
the pin enforced; the receipt, the manifest, b3sum of the three files, the graphs' interface
as onnx reads it without the weights, and a second export byte for byte are checked.
"""

import json
import os
import shutil

import onnx
import pytest

from package_identity import b3sum_plain
from test_qwen_model_pinned import pinned_bundle  # noqa: F401  (fixture)

pytestmark = pytest.mark.skipif(os.environ.get("QUARVEL_SLOW_TESTS") != "1",
                                reason="set QUARVEL_SLOW_TESTS=1 to run the pinned-geometry bundle tests")

FILES = ["language.onnx", "mtp.onnx", "weights.bin"]


def test_export_of_the_pinned_bundle(native, pinned_bundle, tmp_path):  # noqa: F811
    directory, manifest, _, _ = pinned_bundle
    if shutil.disk_usage(tmp_path).free < 20 * 10**9:
        pytest.skip("the pinned export needs about 20 GB of free disk")
    first = tmp_path / "first"
    r = native.export_qwen35_onnx_bundle(str(directory), str(first))
    assert sorted(p.name for p in first.iterdir()) == sorted(FILES + ["quarvel-onnx-manifest.json"])
    assert (r.language_blake3, r.mtp_blake3, r.weights_blake3) == tuple(b3sum_plain(first / f) for f in FILES)
    assert r.weights_bytes == (first / "weights.bin").stat().st_size
    assert r.sequence_mode == "dynamic-cache-v1" and r.conversion_mode == "ptq"
    assert (r.language_tokens, r.language_past_tokens, r.mtp_tokens, r.mtp_past_tokens) == (0, 0, 0, 0)
    assert (r.language_layers, r.mtp_layers) == (64, 1)
    assert r.recipe_id == "quarvel.d2kf-additive-ptq@1/compact-v1"
    assert r.source_model_id == f"{manifest['source_model_id']}@{manifest['source_revision']}"
    assert (r.completion_id, r.campaign_id, r.admission_id, r.selection_id) == (
        manifest["completion_id"], manifest["campaign_id"], manifest["admission_id"], manifest["selection_id"])

    written = json.loads((first / "quarvel-onnx-manifest.json").read_text())
    assert written["language"]["blake3"] == r.language_blake3
    assert written["weights"]["bytes"] == r.weights_bytes
    assert written["sequence_mode"] == "dynamic-cache-v1"

    lm = onnx.load(str(first / "language.onnx"), load_external_data=False)
    mtp = onnx.load(str(first / "mtp.onnx"), load_external_data=False)
    assert len(lm.graph.input) == 2 + 2 * 64 and len(lm.graph.output) == 1 + 2 * 64
    assert lm.graph.input[2 + 2 * 3].name == "past_k.3"
    meta = {p.key: p.value for p in lm.metadata_props}
    assert meta["quarvel.layer_schedule"] == ",".join(
        ["linear_attention"] * 3 + ["full_attention"]) + ("," + ",".join(
            ["linear_attention"] * 3 + ["full_attention"])) * 15
    assert (meta["quarvel.full_attention_interval"], meta["quarvel.rms_epsilon"], meta["quarvel.rope_theta"]) == (
        "4", "0.000001", "10000000")
    assert [d.dim_value for d in mtp.graph.input[1].type.tensor_type.shape.dim[1:]] == [5120]

    second = tmp_path / "second"
    again = native.export_qwen35_onnx_bundle(str(directory), str(second))
    assert again.weights_blake3 == r.weights_blake3
    for name in FILES + ["quarvel-onnx-manifest.json"]:
        assert b3sum_plain(first / name) == b3sum_plain(second / name), name
