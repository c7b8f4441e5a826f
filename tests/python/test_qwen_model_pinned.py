"""QwenModel over a synthetic bundle of the pinned Qwen3.6-27B geometry (opt-in, slow).

Enabled by QUARVEL_SLOW_TESTS=1 (or `make test-slow`). A test-only tool writes the profile
package (S34, group size 128, one plane per tile, fixed signs, small positive scales) for
every matrix of the pinned schema, a few GB, into a temporary directory; Python safetensors
writes the preserved companion, and quarvel.json takes the publication step's form; b3sum
gives every identity the manifest records. The shipped class loads it with the pin
enforced. The full model costs a long time per token on one core, so the runs are kept to
a handful of tokens.
"""

import json
import math
import os
import pathlib
import shutil
import subprocess

import pytest
import torch

from test_bundle_admission import b3sum, pinned_revision

pytestmark = pytest.mark.skipif(os.environ.get("QUARVEL_SLOW_TESTS") != "1",
                                reason="set QUARVEL_SLOW_TESTS=1 to run the pinned-geometry bundle tests")

CONFIG = pathlib.Path(__file__).resolve().parents[1] / "data" / "qwen36-27b" / "config.json"
ASSETS = ["chat_template.jinja", "config.json", "configuration.json", "generation_config.json", "merges.txt",
          "tokenizer.json", "tokenizer_config.json", "vocab.json"]
H, V = 5120, 248320


def resident_bytes(shape):
    """Packed arenas of one S34 matrix of one plane per full tile, group size 128."""
    tiles = math.prod(shape) // 256
    return tiles * 40 + tiles * 2 * 2 + (2 * tiles) // 8 + 4 * ((tiles - 1) // 256)


@pytest.fixture(scope="module")
def pinned_bundle(native, tmp_path_factory):
    from safetensors.torch import save_file

    tool = pathlib.Path(native.__file__).resolve().parents[2] / "tools" / "pinned_bundle_package_writer"
    if not tool.exists():
        pytest.skip("pinned_bundle_package_writer is not built")
    directory = tmp_path_factory.mktemp("pinned-bundle")
    listing = subprocess.run([str(tool), str(CONFIG), str(directory / "compact.qdrav2")], capture_output=True,
                             text=True, check=True).stdout
    entries = [json.loads(line) for line in listing.splitlines()]
    matrices = {name: shape for role, name, shape in entries if role == "m"}
    preserved = {name: shape for role, name, shape in entries if role == "p"}
    os.link(directory / "compact.qdrav2", directory / "near-lossless.qdrav2")

    def value(name, shape):
        # Norm weights are zero-centred (0 multiplies by one); A_log 0 and dt_bias 0 keep the
        # DeltaNet decay moderate; the convolution averages its window.
        fill = 0.25 if name.endswith("conv1d.weight") else 0.0
        return torch.full(shape, fill, dtype=torch.bfloat16)

    save_file({n: value(n, s) for n, s in preserved.items()}, str(directory / "preserved.safetensors"))
    assets = {"chat_template.jinja": b"{{ messages }}\n", "config.json": CONFIG.read_bytes(),
              "configuration.json": b'{"framework": "pytorch"}', "generation_config.json": b'{"do_sample": false}',
              "merges.txt": b"#version: 0.2\na b\n", "tokenizer.json": b'{"version": "1.0"}',
              "tokenizer_config.json": b'{"model_max_length": 262144}', "vocab.json": b'{"a": 0, "b": 1}'}
    for name, data in assets.items():
        (directory / name).write_bytes(data)
    image = (directory / "preserved.safetensors").read_bytes()
    header = int.from_bytes(image[:8], "little")
    package = {"package_id": b3sum(directory / "compact.qdrav2"),
               "serialized_bytes": os.stat(directory / "compact.qdrav2").st_size,
               "resident_bytes": sum(resident_bytes(s) for s in matrices.values())}
    manifest = {
        "schema_version": 3, "artifact_kind": "qwen3.6-language-mtp-drav-v2-hf-bundle", "complete_model": False,
        "packing": "s34", "completion_id": "qdc1_" + "1" * 64, "campaign_id": "qdc1_" + "2" * 64,
        "admission_id": "qdc1_" + "3" * 64, "selection_id": "qdc1_" + "4" * 64, "source_model_id": "5" * 64,
        "source_revision": pinned_revision(native),
        "source_identity_status": "measured-awaiting-official-registration",
        "official_payload_authenticated": False,
        "preserved": {"file": "preserved.safetensors", "package_id": b3sum(directory / "preserved.safetensors"),
                      "tensors": len(preserved), "payload_bytes": len(image) - 8 - header,
                      "serialized_bytes": len(image)},
        "hf_assets": [{"file": n, "package_id": b3sum(directory / n), "bytes": len(assets[n])} for n in ASSETS],
        "profiles": {"compact-v1": dict(package, file="compact.qdrav2"),
                     "near-lossless-v1": dict(package, file="near-lossless.qdrav2")},
    }
    # The publication step's form: keys in byte order, two-space indentation, a final newline.
    (directory / "quarvel.json").write_text(json.dumps(manifest, indent=2, sort_keys=True) + "\n")
    yield directory, manifest, matrices, preserved
    shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="module")
def pinned_model(native, pinned_bundle):
    directory, _, _, _ = pinned_bundle
    return native.QwenModel.load(str(directory))


def test_receipt_of_the_pinned_bundle(pinned_bundle, pinned_model):
    directory, manifest, matrices, preserved = pinned_bundle
    assert len(matrices) == 506 and len(preserved) == 360
    size = lambda name: os.stat(directory / name).st_size  # noqa: E731
    r = pinned_model.receipt
    fp32 = 4 * sum(math.prod(s) for s in preserved.values())
    drav = sum(resident_bytes(s) for s in matrices.values())
    assert (r.matrix_tensors, r.preserved_tensors, r.codec) == (506, 360, "s34")
    assert r.package_id == b3sum(directory / "compact.qdrav2")
    assert r.manifest_package_id == b3sum(directory / "quarvel.json")
    assert r.config_package_id == b3sum(directory / "config.json")
    assert r.preserved_package_id == b3sum(directory / "preserved.safetensors")
    assert r.source_revision == manifest["source_revision"]
    assert (r.declared_completion_id, r.declared_campaign_id, r.declared_admission_id, r.declared_selection_id,
            r.declared_source_model_id, r.declared_source_identity_status,
            r.declared_official_payload_authenticated) == (
        manifest["completion_id"], manifest["campaign_id"], manifest["admission_id"], manifest["selection_id"],
        manifest["source_model_id"], manifest["source_identity_status"], False)
    assert r.loaded_bundle_bytes == (size("quarvel.json") + sum(size(a) for a in ASSETS) + size("compact.qdrav2")
                                     + size("preserved.safetensors"))
    assert (r.drav_resident_bytes, r.preserved_fp32_bytes, r.resident_bytes) == (drav, fp32, drav + fp32)
    assert pinned_model.resident_bytes == drav + fp32
    assert not r.device_resident_drav and not pinned_model.mtp_verified
    assert repr(pinned_model) == (f"QwenModel(profile='compact-v1', device='cpu', vocab_size={V}, "
                                  "mtp_verified=False)")
    assert repr(r) == (f"QwenLoadReceipt(profile='compact-v1', codec='s34', matrix_tensors=506, "
                       f"preserved_tensors=360, resident_bytes={drav + fp32})")


def test_runs_on_the_pinned_geometry(pinned_model):
    first = pinned_model.reference_language([[1, 2], [3]], 3)
    assert [o.position_start for o in first] == [0, 2]
    assert [len(o.final_hidden_states) for o in first] == [2 * H, H]
    assert all(o.hidden_size == H and len(o.last_logits) == V for o in first)
    again = pinned_model.reference_language([[1, 2], [3]], 3)
    assert [(o.final_hidden_states, o.last_logits) for o in first] == [
        (o.final_hidden_states, o.last_logits) for o in again]
    assert pinned_model.generate([1, 2], 0) == []
    with pytest.raises(ValueError):
        pinned_model.generate([V], 0)
    generated = pinned_model.generate([1, 2], 1)
    logits = first[0].last_logits
    # The synthetic head repeats its sign patterns, so the largest logit is shared and the
    # choice falls to the lowest id.
    assert logits.count(max(logits)) > 1
    assert generated == [max(range(V), key=lambda i: (logits[i], -i))]


def test_a_flipped_package_byte_is_a_provenance_failure(native, pinned_bundle, tmp_path):
    directory, _, _, _ = pinned_bundle
    for name in os.listdir(directory):
        if name not in ("compact.qdrav2", "near-lossless.qdrav2"):
            os.link(directory / name, tmp_path / name)
    shutil.copyfile(directory / "compact.qdrav2", tmp_path / "compact.qdrav2")
    os.link(directory / "near-lossless.qdrav2", tmp_path / "near-lossless.qdrav2")
    with open(tmp_path / "compact.qdrav2", "r+b") as f:
        middle = os.stat(tmp_path / "compact.qdrav2").st_size // 2
        f.seek(middle)
        byte = f.read(1)[0]
        f.seek(middle)
        f.write(bytes([byte ^ 1]))
    try:
        with pytest.raises(RuntimeError) as e:
            native.QwenModel.load(str(tmp_path))
    finally:
        # The copy is a few GB; pytest would keep it among its recent temporary directories.
        os.unlink(tmp_path / "compact.qdrav2")
    assert str(e.value) == ("model provenance error: DRAV V2 profile identity, codec, or physical ledger "
                            "differs from manifest")


def test_the_export_source_maps_the_pinned_bundle(native_tool, pinned_bundle):
    """The ONNX export's package source and mapping under the shipped pin: every tensor of the
    pinned schema read, staged and widened, every packed matrix decoded by the validation."""
    import hashlib

    directory, _, matrices, preserved = pinned_bundle
    done = subprocess.run([str(native_tool("qwen_package_map_driver")), str(directory)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    got = json.loads(done.stdout)
    assert "error" not in got, got
    assert got["layers"] == ["D", "D", "D", "F"] * 16
    assert got["names"] == 866
    assert got["matrices"] == {name: list(shape) for name, shape in matrices.items()}

    def digest(name, shape):
        fill = 0.25 if name.endswith("conv1d.weight") else 0.0
        return hashlib.sha256(torch.full(shape, fill, dtype=torch.bfloat16).float().numpy().tobytes()).hexdigest()

    assert got["vectors"] == {name: digest(name, shape) for name, shape in preserved.items()}
