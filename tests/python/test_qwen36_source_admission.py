"""The source proof file, the per-proof lock and the verified tensor stream of admission,
held against b3sum, struct, fcntl and safetensors.

The proof admitted here is the fixture proof of the pinned contract (made without a content
pass); the streamed visit runs over a small checkpoint that safetensors writes itself.
"""

import fcntl
import json
import shutil
import struct
import subprocess

import pytest

from build_cache import pinned_revision

CONTENT_CONTEXT = "quarvel 2026-12-01 content id v1"
PROOF_CONTEXT = "quarvel 2026-12-01 qwen36 source proof v1"


@pytest.fixture(scope="module")
def driver(native, tool_command):
    command = tool_command("qwen36_admission_driver")

    def run(*args):
        out = command(*args)
        return dict(line.split(" ", 1) for line in out.splitlines() if " " in line) | {"raw": out}

    return run


def b3sum_derive_key(context, data):
    if shutil.which("b3sum") is None:
        pytest.skip("b3sum is not installed")
    out = subprocess.run(["b3sum", "--no-names", "--derive-key", context], input=data, capture_output=True, check=True)
    return out.stdout.split()[0].decode()


def test_proof_file_is_named_and_sealed_as_b3sum_computes(driver, native, tmp_path):
    out = driver("admit-proof", tmp_path / "work")
    path = out["path"]
    data = open(path, "rb").read()
    assert len(data) == int(out["bytes"])
    assert out["proof_id"] == "qdc1_" + b3sum_derive_key(CONTENT_CONTEXT, data)
    assert b3sum_derive_key(PROOF_CONTEXT, data[:-32]) == data[-32:].hex()
    assert path == str(tmp_path / "work" / "qwen36-source" / out["manifest"] / out["proof_id"] / "ingest.qv36")
    # The header offsets of the published table.
    assert data[:8] == b"QDQ36AD\x00" and data[8] == 1
    assert struct.unpack_from("<I", data, 9) == (16,) and data[13:29] == b"Qwen/Qwen3.6-27B"
    assert struct.unpack_from("<I", data, 29) == (40,) and data[33:73].decode() == pinned_revision(native)
    assert data[73] == 1
    assert struct.unpack_from("<6Q", data, 74) == (55562855904, 851, 498, 353, 15, 333)
    (config_length,) = struct.unpack_from("<I", data, 122)
    (manifest_length,) = struct.unpack_from("<I", data, 126 + config_length)
    assert data[130 + config_length:134 + config_length] == b"QVSM"
    (policy_length,) = struct.unpack_from("<I", data, 130 + config_length + manifest_length)
    policy_at = 134 + config_length + manifest_length
    assert data[policy_at:policy_at + 8] == b"QV36COV\x00"
    assert policy_at + policy_length + 32 == len(data)
    # Admitting again finds the same file.
    assert driver("admit-proof", tmp_path / "work")["proof_id"] == out["proof_id"]
    lock = tmp_path / "work" / ".qwen36-source-locks" / (out["proof_id"] + ".lock")
    assert lock.is_file() and lock.stat().st_size == 0


def test_a_holder_outside_our_code_makes_admission_fail_at_once(driver, tmp_path):
    proof_id = driver("admit-proof", tmp_path / "first")["proof_id"]
    work = tmp_path / "work"
    locks = work / ".qwen36-source-locks"
    locks.mkdir(parents=True)
    with open(locks / (proof_id + ".lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out = driver("admit-proof", work)
        assert out["raw"].strip() == "error: Qwen3.6 source proof is already being admitted"
        assert sorted(p.name for p in work.iterdir()) == [".qwen36-source-locks"]
    assert driver("admit-proof", work)["proof_id"] == proof_id


@pytest.fixture(scope="module")
def small_checkpoint(tmp_path_factory, native_tool):
    """A small Qwen 3.5 checkpoint written by safetensors, and its tensors as stored."""
    np = pytest.importorskip("numpy")
    save_file = pytest.importorskip("safetensors.numpy").save_file
    from qwen35_tiny import tiny_config_json

    directory = tmp_path_factory.mktemp("small")
    (directory / "config.json").write_text(json.dumps(tiny_config_json(2, 2)))
    schema = subprocess.run([str(native_tool("qwen35_source_driver")), "joined", str(directory / "config.json")],
                            capture_output=True, text=True, check=True).stdout
    rng = np.random.default_rng(5)
    tensors = {}
    for line in schema.splitlines():
        name, dims, _ = line.split("\t")
        tensors[name] = rng.standard_normal([int(d) for d in dims.split(",")]).astype(np.float32)
    save_file(tensors, str(directory / "model.safetensors"))
    return directory, tensors


def data_range(path, name):
    """The absolute byte range of a tensor, from the file's own header."""
    raw = open(path, "rb").read()
    (length,) = struct.unpack_from("<Q", raw, 0)
    begin, end = json.loads(raw[8:8 + length])[name]["data_offsets"]
    return 8 + length + begin, 8 + length + end


@pytest.mark.parametrize("chunk", [1, 100, 1 << 20])
def test_streamed_bytes_are_the_file_slice(driver, small_checkpoint, tmp_path, chunk):
    directory, tensors = small_checkpoint
    name = "model.language_model.embed_tokens.weight"
    out = driver("visit", directory, name, chunk, tmp_path / "out.bin")
    assert out["raw"].splitlines()[-1] == "ok"
    begin, end = data_range(directory / "model.safetensors", name)
    streamed = (tmp_path / "out.bin").read_bytes()
    assert streamed == open(directory / "model.safetensors", "rb").read()[begin:end]
    assert streamed == tensors[name].tobytes()
    assert int(out["bytes"]) == end - begin
    assert int(out["largest"]) == min(chunk, 65536, end - begin)


def test_a_byte_changed_after_verification_is_delivered_then_refused(driver, small_checkpoint, tmp_path):
    directory, tensors = small_checkpoint
    changed = tmp_path / "changed"
    shutil.copytree(directory, changed)
    name = "model.language_model.norm.weight"
    shard = changed / "model.safetensors"
    begin, end = data_range(shard, name)
    out = driver("visit", changed, name, 64, tmp_path / "out.bin", shard, begin + 3)
    assert int(out["bytes"]) == end - begin
    assert out["raw"].splitlines()[-1] == (f"error: missing tensor: verified Qwen3.5 source tensor `{name}` "
                                           "changed after semantic identity verification")
