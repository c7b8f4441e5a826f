"""The GGUF reader against gguf-py's own writer and reader."""

import json
import math

import numpy as np
import pytest

gguf = pytest.importorskip("gguf")

from legacy_gguf_fixture import finish  # noqa: E402


@pytest.fixture(scope="module")
def read_gguf(native, tool_command):
    run = tool_command("gguf_driver")
    return lambda file: json.loads(run(file))


def plain(value):
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (np.floating, float)):
        return float(value)
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (bytes, bytearray)):
        return value.decode()
    return value


def test_matches_gguf_py(read_gguf, tmp_path):
    path = tmp_path / "model.gguf"
    w = gguf.GGUFWriter(str(path), "bitnet")
    w.add_uint8("t.u8", 200)
    w.add_int8("t.i8", -5)
    w.add_uint16("t.u16", 60000)
    w.add_int16("t.i16", -30000)
    w.add_uint32("t.u32", 4000000000)
    w.add_int32("t.i32", -2000000000)
    w.add_float32("t.f32", 0.1)
    w.add_bool("t.bool", True)
    w.add_string("t.str", "héllo")
    w.add_uint64("t.u64", 2**63 + 5)
    w.add_int64("t.i64", -(2**62))
    w.add_float64("t.f64", math.pi)
    w.add_array("t.arr", [1, 2, 3])
    w.add_array("t.strs", ["a", "bc"])
    rng = np.random.default_rng(0)
    w.add_tensor("f32", rng.standard_normal((3, 5)).astype(np.float32))
    w.add_tensor("f16", rng.standard_normal((2, 64)).astype(np.float16))
    trits = rng.integers(-1, 2, size=(4, 256)).astype(np.float32)
    trits[:, 0] = 1.0  # a nonzero in every block keeps the block scale at 1
    for name, qtype in [("tq1", gguf.GGMLQuantizationType.TQ1_0), ("tq2", gguf.GGMLQuantizationType.TQ2_0)]:
        packed = gguf.quants.quantize(trits, qtype)
        w.add_tensor(name, packed, raw_shape=packed.shape, raw_dtype=qtype)
    finish(w)

    ours = read_gguf(path)
    assert "error" not in ours, ours
    theirs = gguf.GGUFReader(str(path))
    assert ours["data_offset"] == theirs.data_offset
    assert [t[0] for t in ours["tensors"]] == [t.name for t in theirs.tensors]
    for (name, dims, ggml_type, offset, n_bytes), t in zip(ours["tensors"], theirs.tensors):
        assert dims == [int(d) for d in t.shape], name
        assert ggml_type == int(t.tensor_type), name
        assert ours["data_offset"] + offset == t.data_offset, name
        assert n_bytes == t.n_bytes, name
    for key, field in theirs.fields.items():
        if key.startswith("GGUF."):
            continue
        value = field.contents()
        assert plain(ours["metadata"][key]) == pytest.approx(plain(value)), key
    assert ours["metadata"]["general.architecture"] == "bitnet"


def test_truncations_of_a_gguf_py_file_only_fail(read_gguf, tmp_path):
    path = tmp_path / "small.gguf"
    w = gguf.GGUFWriter(str(path), "bitnet")
    w.add_array("t.arr", [1.5, 2.5])
    w.add_tensor("x", np.ones((2, 8), dtype=np.float32))
    finish(w)
    data = path.read_bytes()
    cut = tmp_path / "cut.gguf"
    for n in range(0, len(data), 7):
        cut.write_bytes(data[:n])
        assert "error" in read_gguf(cut), n


def test_nested_arrays_and_every_sized_type_match_gguf_py(read_gguf, tmp_path):
    path = tmp_path / "types.gguf"
    w = gguf.GGUFWriter(str(path), "bitnet")
    w.add_array("t.nested", [[1, 2], [3]])
    w.add_array("t.deep", [[["x"]], [["y", "z"]]])
    rng = np.random.default_rng(1)
    w.add_tensor("i8", rng.integers(-9, 9, size=(3, 4)).astype(np.int8))
    w.add_tensor("i16", rng.integers(-9, 9, size=(2, 3)).astype(np.int16))
    w.add_tensor("i32", rng.integers(-9, 9, size=(5,)).astype(np.int32))
    bf16 = (rng.standard_normal((2, 8)).astype(np.float32).view(np.uint32) >> 16).astype(np.uint16)
    w.add_tensor("bf16", bf16.view(np.uint8), raw_dtype=gguf.GGMLQuantizationType.BF16)
    q8 = gguf.quants.quantize(rng.standard_normal((2, 64)).astype(np.float32), gguf.GGMLQuantizationType.Q8_0)
    w.add_tensor("q8", q8, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
    finish(w)

    ours = read_gguf(path)
    assert "error" not in ours, ours
    theirs = gguf.GGUFReader(str(path))
    for (name, dims, ggml_type, offset, n_bytes), t in zip(ours["tensors"], theirs.tensors, strict=True):
        assert (name, dims, ggml_type) == (t.name, [int(d) for d in t.shape], int(t.tensor_type))
        assert (ours["data_offset"] + offset, n_bytes) == (t.data_offset, t.n_bytes), name
    assert ours["metadata"]["t.nested"] == [[1, 2], [3]]
    assert ours["metadata"]["t.deep"] == [[["x"]], [["y", "z"]]]


def test_two_bit_and_unlisted_types_are_sized_by_the_table(read_gguf, tmp_path):
    # Q2_0 (42) is 64 values per 18 bytes; I2_S (36) is not in the table and counts 0 bytes.
    path = tmp_path / "q2.gguf"
    w = gguf.GGUFWriter(str(path), "bitnet")
    w.add_tensor("q2", np.zeros(3 * 2 * 18, dtype=np.int8), raw_shape=(3, 128), raw_dtype=42)
    w.add_tensor("i2s", np.zeros(128 * 2 // 4 + 32, dtype=np.int8), raw_shape=(2, 128), raw_dtype=36)
    finish(w)
    ours = read_gguf(path)
    assert [(t[0], t[1], t[2], t[4]) for t in ours["tensors"]] == [("q2", [128, 3], 42, 108), ("i2s", [128, 2], 36, 0)]
