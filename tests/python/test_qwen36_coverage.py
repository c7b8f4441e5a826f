"""The coverage policy of the pinned Qwen3.6-27B checkpoint and the campaign preflight, held
against code nobody here wrote: an independent Python generator of the contract piped to
b3sum, a struct encoder of the policy bytes and blake3 under the policy context, the layer
kinds of transformers' Qwen 3.5 text config, and safetensors' own reading of a sparse
checkpoint of the pinned geometry.
"""

import json
import pathlib
import shutil
import struct
import subprocess

import pytest

import qwen36_contract as contract
from build_cache import pinned_revision

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
PINNED_CONFIG = DATA / "qwen36-27b" / "config.json"

# The derive-key context of the policy digest: a file-format constant.
POLICY_CONTEXT = "quarvel 2026-12-01 qwen36 coverage policy v1"


@pytest.fixture(scope="module")
def driver(native, tool_command):
    return tool_command("qwen36_admission_driver")


@pytest.fixture(scope="module")
def revision(native):
    return pinned_revision(native)


def parse_constants(text):
    lines = [line.split() for line in text.splitlines()]
    values = {key: rest for key, *rest in lines}
    return values


def test_frozen_constants_are_the_independent_contract(driver):
    if shutil.which("b3sum") is None:
        pytest.skip("b3sum is not installed")
    constants = parse_constants(driver("constants"))
    text = contract.metadata_text()
    assert int(constants["tensors"][0]) == len(contract.tensors()) == 1199
    assert int(constants["bytes"][0]) == len(text)
    digest = subprocess.run(["b3sum", "--no-names"], input=text, capture_output=True, check=True).stdout.split()[0]
    assert constants["digest"][0] == digest.decode()
    for bucket, (tensors, coefficients) in zip(contract.BUCKETS, contract.summary()):
        assert constants[bucket] == [str(tensors), str(coefficients)], bucket


def test_policy_bytes_are_the_struct_encoding(driver, revision, tmp_path):
    blake3 = pytest.importorskip("blake3")
    out = tmp_path / "policy.bin"
    printed = driver("policy", out).split()
    data = out.read_bytes()
    assert data == contract.policy_bytes(revision)
    assert printed == ["digest", blake3.blake3(data, derive_key_context=POLICY_CONTEXT).hexdigest()]
    # The header offsets of the published table.
    magic, version, length = struct.unpack_from("<8sBI", data, 0)
    assert (magic, version, length) == (b"QV36COV\x00", 1, 40)
    assert data[13:53].decode() == revision
    assert struct.unpack_from("<I", data, 53) == (1199,)


def test_layer_kinds_are_transformers_schedule(driver):
    transformers = pytest.importorskip("transformers")
    tiny = transformers.Qwen3_5TextConfig(num_hidden_layers=64, hidden_size=32, intermediate_size=64, vocab_size=96,
                                          num_attention_heads=4, num_key_value_heads=2, head_dim=16)
    expected = ["FullAttention" if kind == "full_attention" else "DeltaNet" for kind in tiny.layer_types]
    kinds = [line.split() for line in driver("kinds").splitlines()]
    assert [int(layer) for layer, _ in kinds] == list(range(64))
    assert [kind for _, kind in kinds] == expected
    pinned = json.loads(PINNED_CONFIG.read_text())["text_config"]["layer_types"]
    assert pinned == tiny.layer_types


def write_sparse_checkpoint(directory, tensors, shards=4):
    """The pinned config.json and safetensors shards whose data sections are holes."""
    directory.mkdir()
    shutil.copy(PINNED_CONFIG, directory / "config.json")
    for s in range(shards):
        header, offset = {}, 0
        for name, dtype, shape in tensors[s::shards]:
            length = 2 * contract.coefficients(shape)
            header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + length]}
            offset += length
        raw = json.dumps(header, separators=(",", ":")).encode()
        raw += b" " * (-len(raw) % 8)
        path = directory / f"model-{s + 1:05}-of-{shards:05}.safetensors"
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(raw)) + raw)
            f.truncate(8 + len(raw) + offset)


def pinned_tensors():
    return [(name, "BF16", shape) for name, shape, *_ in contract.tensors()]


def test_coverage_sees_what_safetensors_reads(driver, tmp_path):
    safetensors = pytest.importorskip("safetensors")
    directory = tmp_path / "pinned"
    write_sparse_checkpoint(directory, pinned_tensors())
    seen = {}
    for shard in sorted(directory.glob("*.safetensors")):
        with safetensors.safe_open(str(shard), framework="np") as f:
            for key in f.keys():
                piece = f.get_slice(key)
                seen[key] = (piece.get_dtype(), ",".join(map(str, piece.get_shape())))
    lines = driver("coverage", directory).splitlines()
    assert lines[-1] == "ok"
    listed = {name: (dtype, dims) for name, dtype, dims in (line.split("\t") for line in lines[:-1])}
    assert listed == seen
    assert len(listed) == 1199


@pytest.mark.parametrize("variant", ["extra", "missing", "f16"])
def test_wrong_checkpoints_fail_in_coverage(driver, revision, tmp_path, variant):
    tensors = pinned_tensors()
    if variant == "extra":
        tensors.append(("model.language_model.layers.0.extra.weight", "BF16", [4]))
        expected = "tensor `model.language_model.layers.0.extra.weight` is not in the pinned checkpoint contract"
    elif variant == "missing":
        del tensors[100]
        expected = "incomplete tensor metadata: expected 1199, got 1198"
    else:
        name, _, shape = tensors[30]
        tensors[30] = (name, "F16", shape)
        expected = f"tensor `{name}` does not use exact BF16 source dtype; pre-quantized exports are not admissible"
    directory = tmp_path / variant
    write_sparse_checkpoint(directory, tensors)
    out = driver("preflight", directory, revision).strip()
    assert out == "error: cover Qwen3.6 source metadata: " + expected


def test_declared_revision_is_judged_first(driver, revision, tmp_path):
    for declared in (revision[:-1] + ("0" if revision[-1] != "0" else "1"), revision + "\n"):
        assert driver("preflight", tmp_path / "absent", declared).strip() == \
            "error: Qwen3.6 campaign revision is not pinned"
