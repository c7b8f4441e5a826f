"""The ONNX message codec and the shared weight file against the `onnx` package, protoc and
BLAKE3 written by others: onnx reads our bytes to the same values, we read onnx's own
serialisation (fields outside our subset included), our fields come in ascending order, and
onnx loads every initializer our builder streamed into weights.bin."""

import shutil
import subprocess

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402


@pytest.fixture(scope="module")
def driver(tool_command):
    run = tool_command("onnx_model_driver")
    return lambda *args: run(*args).strip()


# The members of our subset, with values and presence as they must survive. Scalars are
# compared by value (onnx writes proto2, which keeps an explicit 0 that we omit).
def shape_view(shape):
    dims = []
    for d in shape.dim:
        which = d.WhichOneof("value")
        dims.append(None if which is None else (which, getattr(d, which)))
    return dims


def type_view(t):
    if t.WhichOneof("value") != "tensor_type":
        return "unset"
    tt = t.tensor_type
    return (tt.elem_type, shape_view(tt.shape) if tt.HasField("shape") else None)


def value_info_view(v):
    return (v.name, type_view(v.type) if v.HasField("type") else None)


def tensor_view(t):
    return (list(t.dims), t.data_type, t.name, bytes(t.raw_data),
            [(e.key, e.value) for e in t.external_data], t.data_location)


def node_view(n):
    return (list(n.input), list(n.output), n.name, n.op_type,
            [(a.name, a.i, list(a.ints), a.type) for a in n.attribute], n.domain)


def graph_view(g):
    return dict(node=[node_view(n) for n in g.node], name=g.name,
                initializer=[tensor_view(t) for t in g.initializer],
                input=[value_info_view(v) for v in g.input], output=[value_info_view(v) for v in g.output],
                value_info=[value_info_view(v) for v in g.value_info])


def model_view(m):
    return dict(ir_version=m.ir_version, producer_name=m.producer_name, producer_version=m.producer_version,
                domain=m.domain, model_version=m.model_version,
                graph=graph_view(m.graph) if m.HasField("graph") else None,
                opset_import=[(o.domain, o.version) for o in m.opset_import],
                metadata_props=[(p.key, p.value) for p in m.metadata_props])


def rich_model():
    """Every member of our subset, with zero and empty values, negative numbers, and fields
    of the ONNX schema that we do not define, at every level."""
    nodes = [
        helper.make_node("QuarvelDravV2MpGemm", ["x", "", "w"], ["y"], name="layer.0.q", domain="quarvel.ops",
                         doc_string="skipped", K=5120, rows=0, neg=-7, axes=[-1, 0, 1 << 40],
                         alpha=0.5, mode="text", scales=[1.5, 2.5], names=["a", "b"]),
        helper.make_node("Relu", ["y"], ["z"]),
    ]
    nodes[0].attribute.append(helper.make_attribute("empty_ints", [], attr_type=onnx.AttributeProto.INTS))
    raw = helper.make_tensor("raw", TensorProto.INT64, [2], [1, -1])
    raw.raw_data = np.array([1, -1], dtype="<i8").tobytes()
    del raw.int64_data[:]
    floats = helper.make_tensor("floats", TensorProto.FLOAT, [2, 2], [1.0, 2.0, 3.0, 4.0])  # float_data: skipped
    ext = helper.make_tensor("ext", TensorProto.FLOAT16, [0, 3], [])
    ext.data_location = TensorProto.EXTERNAL
    for k, v in [("location", "weights.bin"), ("offset", "64"), ("length", "0")]:
        e = ext.external_data.add()
        e.key, e.value = k, v
    inputs = [
        helper.make_tensor_value_info("tokens", TensorProto.INT64, ["query_tokens", 0, None, ""]),
        helper.make_tensor_value_info("past_tokens", TensorProto.INT64, []),
        helper.make_tensor_value_info("unranked", TensorProto.FLOAT, None),
    ]
    seq = onnx.ValueInfoProto(name="seq")
    seq.type.sequence_type.elem_type.tensor_type.elem_type = TensorProto.FLOAT  # another one-of alternative
    untyped = onnx.ValueInfoProto(name="untyped")
    graph = helper.make_graph(nodes, "quarvel.qwen_causal_lm.dynamic", inputs, [seq, untyped],
                              initializer=[raw, floats, ext], doc_string="graph doc",
                              value_info=[helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, "n"])])
    graph.sparse_initializer.add().values.name = "sparse"
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21), helper.make_opsetid("quarvel.ops", 2)],
                              producer_name="quarvel-onnx", producer_version="1.1.0-rc.2", domain="quarvel.ops",
                              model_version=3, doc_string="model doc")
    model.ir_version = 10
    helper.set_model_props(model, {"quarvel.schema_version": "3", "empty": "", "ü": "\u0001\u00e9"})
    model.functions.add().name = "f"
    model.training_info.add()
    return model


def test_onnx_reads_our_encoding_of_its_own_serialisation(driver, tmp_path):
    model = rich_model()
    src, out = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(model.SerializeToString())
    assert driver("reencode", src, out) == "ok"
    ours = onnx.ModelProto.FromString(out.read_bytes())
    assert model_view(ours) == model_view(model)
    # Nothing outside the subset is written.
    assert not ours.doc_string and not ours.functions and not ours.training_info
    assert not ours.graph.sparse_initializer and not ours.graph.initializer[1].float_data
    # Encoding is a function of the values: our bytes re-encode to themselves.
    again = tmp_path / "again.onnx"
    assert driver("reencode", out, again) == "ok"
    assert again.read_bytes() == out.read_bytes()


def test_a_model_without_a_graph_and_one_with_an_empty_graph_stay_apart(driver, tmp_path):
    for model, has_graph in [(onnx.ModelProto(ir_version=10), False), (onnx.ModelProto(graph=onnx.GraphProto()), True)]:
        src, out = tmp_path / "in.onnx", tmp_path / "out.onnx"
        src.write_bytes(model.SerializeToString())
        assert driver("reencode", src, out) == "ok"
        assert onnx.ModelProto.FromString(out.read_bytes()).HasField("graph") == has_graph


def raw_fields(text):
    """(indent, field number) of every field line of `protoc --decode_raw` output."""
    out = []
    for line in text.splitlines():
        stripped = line.lstrip(" ")
        if stripped and stripped[0].isdigit():
            out.append((len(line) - len(stripped), int(stripped.split(":")[0].split(" ")[0])))
    return out


@pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc (Debian protobuf-compiler) is not installed")
def test_fields_are_written_in_ascending_order(driver, tmp_path):
    model = rich_model()
    src, out = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(model.SerializeToString())
    assert driver("reencode", src, out) == "ok"
    raw = subprocess.run(["protoc", "--decode_raw"], input=out.read_bytes(), capture_output=True, check=True).stdout
    fields = raw_fields(raw.decode())
    top = [f for indent, f in fields if indent == 0]
    assert top == sorted(top)
    assert top.index(7) < top.index(8) < top.index(14)
    # Within every message the numbers never go down (repeated fields stay together).
    stack = []
    for indent, field in fields:
        while stack and stack[-1][0] > indent:
            stack.pop()
        if stack and stack[-1][0] == indent:
            assert field >= stack[-1][1], raw.decode()
            stack[-1] = (indent, field)
        else:
            stack.append((indent, field))
    # The attribute ints are packed: protoc shows them as one length-delimited field.
    assert '8: "\\377\\377\\377\\377\\377\\377\\377\\377\\377\\001\\000\\200\\200\\200\\200\\200 "' in raw.decode()


def expected_weights():
    special = np.array([0.0, -0.0, np.inf, -np.inf, 0.0, 0.0], dtype=np.float32)
    special.view(np.uint32)[4] = 0x7FC00001
    special.view(np.uint32)[5] = 1
    i = np.arange(1000, dtype=np.float32)
    return {
        "f32.ramp": (i * np.float32(0.5) - np.float32(3.0)).reshape(10, 100),
        "f32.special": special.reshape(2, 3),
        "f32.empty": np.zeros(0, dtype=np.float32),
        "f16.bits": (np.arange(500, dtype=np.uint32) * 37).astype(np.uint16).view(np.float16),
        "u8.bytes": (np.arange(5000) % 251).astype(np.uint8),
        "u32.values": (np.arange(300, dtype=np.uint64) * 2654435761 % (1 << 32)).astype(np.uint32),
        "i64.inline": np.array([-1, 0, 1 << 62], dtype=np.int64),
    }


def test_onnx_loads_every_initializer_the_builder_streamed(driver, tmp_path):
    length, digest = driver("weights", tmp_path).split()
    weights = (tmp_path / "weights.bin").read_bytes()
    assert int(length) == len(weights)
    blake3 = pytest.importorskip("blake3")
    assert blake3.blake3(weights).hexdigest() == digest
    if shutil.which("b3sum"):
        out = subprocess.run(["b3sum", "--no-names", str(tmp_path / "weights.bin")], capture_output=True, text=True)
        assert out.stdout.split()[0] == digest

    header = onnx.load(str(tmp_path / "model.onnx"), load_external_data=False)
    ends = []
    for t in header.graph.initializer:
        if t.data_location == TensorProto.EXTERNAL:
            entries = {e.key: e.value for e in t.external_data}
            assert [e.key for e in t.external_data] == ["location", "offset", "length"]
            assert int(entries["offset"]) % 64 == 0
            ends.append((int(entries["offset"]), int(entries["offset"]) + int(entries["length"])))
    assert ends[0][0] == 0 and ends[-1][1] == len(weights)
    for (_, end), (start, _) in zip(ends, ends[1:]):
        assert start - end < 64 and weights[end:start] == bytes(start - end)

    model = onnx.load(str(tmp_path / "model.onnx"), load_external_data=True)
    got = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    want = expected_weights()
    assert list(got) == list(want)
    for name, value in want.items():
        assert got[name].dtype == value.dtype, name
        assert got[name].shape == value.shape, name
        assert got[name].tobytes() == value.tobytes(), name
