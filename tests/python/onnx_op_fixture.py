"""One-node ONNX models over the quarvel.ops operators, written with onnx.helper, and the
runs of them in real ONNX Runtime sessions through the native driver ort_session_driver
(which registers the domain and keeps one counter set per case)."""

import dataclasses
import pathlib
import subprocess

import numpy as np
import onnx
from onnx import TensorProto, helper

DOMAIN = "quarvel.ops"
# The runtime pinned in requirements-dev.txt reads models up to this IR version.
IR_VERSION = 10

ELEMENT = {
    np.dtype(np.float32): ("f32", TensorProto.FLOAT),
    np.dtype(np.float16): ("f16", TensorProto.FLOAT16),
    np.dtype(np.uint8): ("u8", TensorProto.UINT8),
    np.dtype(np.int64): ("i64", TensorProto.INT64),
    np.dtype(np.uint32): ("u32", TensorProto.UINT32),
}
COUNTERS = ("ternary_mpgemm", "drav_v2_mpgemm", "drav_v2_embedding", "kv_attention", "qwen_deltanet")


def sequential_ternary_dot(x, w):
    """The ternary kernels' contract for one output (the ONNX operator's and ternary_matmul's):
    an f32 sum in ascending order from +0.0, where a +1 adds the activation and a -1
    subtracts it."""
    acc = np.float32(0.0)
    for a, t in zip(x, w):
        if t == 1:
            acc = np.float32(acc + a)
        elif t == -1:
            acc = np.float32(acc - a)
    return acc


def one_node_model(op, inputs, outputs=("y",), opset=2, **attributes):
    """A graph of one `op` node of the quarvel.ops domain imported at `opset`. `inputs` are
    (name, numpy dtype) pairs, all graph inputs of unknown shape; outputs are f32."""
    node = helper.make_node(op, [n for n, _ in inputs], list(outputs), domain=DOMAIN, **attributes)
    graph = helper.make_graph(
        [node],
        op,
        [helper.make_tensor_value_info(n, ELEMENT[np.dtype(t)][1], None) for n, t in inputs],
        [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
    )
    model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", 21), helper.make_opsetid(DOMAIN, opset)]
    )
    model.ir_version = IR_VERSION
    return model


@dataclasses.dataclass
class Case:
    name: str
    model: onnx.ModelProto
    # {input name: array}, one dict per run (a single dict serves every run).
    feeds: object = dataclasses.field(default_factory=dict)
    outputs: tuple = ("y",)
    runs: int = 1


@dataclasses.dataclass
class Outcome:
    create: str
    runs: list
    outputs: dict
    counts: dict


def _write_inputs(directory, path, case_name, run, feed):
    lines = []
    for i, (name, value) in enumerate(feed.items()):
        value = np.asarray(value)
        tag = ELEMENT[value.dtype][0]
        dims = ",".join(str(d) for d in value.shape) if value.ndim else "-"
        if value.size:
            file = f"{case_name}.run{run}.in{i}.bin"
            (directory / file).write_bytes(np.ascontiguousarray(value).tobytes())
        else:
            file = "-"
        lines.append(f"{name} {tag} {dims} {file}")
    path.write_text("\n".join(lines) + "\n")


def run_cases(tool, directory, cases):
    """Runs every case in one driver process; {case name: Outcome}."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    listing = []
    for case in cases:
        onnx.save(case.model, directory / f"{case.name}.onnx")
        feeds = case.feeds if isinstance(case.feeds, list) else [case.feeds] * case.runs
        for k, feed in enumerate(feeds):
            _write_inputs(directory, directory / f"{case.name}.run{k}.inputs.txt", case.name, k, feed)
        (directory / f"{case.name}.outputs.txt").write_text("\n".join(case.outputs) + "\n")
        listing.append(f"{case.name} {len(feeds)}")
    (directory / "cases.txt").write_text("\n".join(listing) + "\n")
    done = subprocess.run([str(tool), str(directory)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    out = {}
    for case in cases:
        create, runs, outputs, counts = None, [], {}, None
        for line in (directory / f"{case.name}.result.txt").read_text().splitlines():
            key, _, rest = line.partition("\t")
            if key == "create":
                create = rest
            elif key == "run":
                runs.append(rest)
            elif key == "output":
                name, dims = rest.split("\t")
                shape = () if dims == "-" else tuple(int(d) for d in dims.split(","))
                data = np.fromfile(directory / f"{case.name}.out.{name}.bin", dtype=np.float32)
                outputs[name] = data.reshape(shape)
            elif key == "counts":
                counts = dict(zip(COUNTERS, (int(v) for v in rest.split())))
        out[case.name] = Outcome(create, runs, outputs, counts)
    return out
