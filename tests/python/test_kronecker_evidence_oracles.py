"""Curvature evidence records against numpy, a Python reading of the record layout and BLAKE3.

A native driver (tests/tools/kronecker_evidence_driver.cpp) builds records from batches
written here. Each record is read back with `struct`, its statistics are compared with numpy
float64 formulas within a tight tolerance and bit for bit with a Python model of the
reduction tree, and its checksum and upstream-evidence digest are recomputed with the PyPI
`blake3` package from bytes assembled here. The Python builder, fed the same batches, must
publish the same bytes; fed torch tensors, its Grams must match torch's float64 ones.
"""

import pathlib
import re
import struct

import numpy as np
import pytest

from array_exchange import exchange

blake3 = pytest.importorskip("blake3")

ROOT = pathlib.Path(__file__).resolve().parents[2]
GROUP = 128


def contexts():
    text = (ROOT / "src/format/contexts.hpp").read_text()
    return dict(re.findall(r'inline constexpr std::string_view (\w+) =\s*"([^"]+)"', text))


CTX = contexts()


def derive(name, data):
    return blake3.blake3(bytes(data), derive_key_context=CTX[name]).digest()


def u64(v):
    return struct.pack("<Q", v)


def f64(v):
    return struct.pack("<d", 0.0 if v == 0.0 else v)


def f32s(values):
    a = np.asarray(values, dtype=np.float32).copy()
    a[a == 0] = 0.0
    return a.astype("<f4").tobytes()


def parse_d2kf(data):
    """The record's fields, read with `struct` from the documented offsets."""
    assert data[:4] == b"D2KF"
    version, reserved, kind = struct.unpack_from("<HBB", data, 4)
    ordinal, rows, columns, name_len, groups, outputs = struct.unpack_from("<QQQIIQ", data, 8)
    (damping,) = struct.unpack_from("<d", data, 48)
    digests = [data[56 + 32 * k : 88 + 32 * k] for k in range(4)]
    name = data[184 : 184 + name_len].decode()
    at = 184 + name_len
    blocks = []
    for _ in range(groups):
        (dim,) = struct.unpack_from("<I", data, at)
        assert dim == GROUP
        blocks.append(np.frombuffer(data, dtype="<f8", count=GROUP * GROUP, offset=at + 4).reshape(GROUP, GROUP))
        at += 4 + 8 * GROUP * GROUP
    out = np.frombuffer(data, dtype="<f8", count=outputs, offset=at)
    at += 8 * outputs
    assert at + 32 == len(data)
    return {
        "version": version, "reserved": reserved, "kind": kind, "ordinal": ordinal, "rows": rows,
        "columns": columns, "name": name, "groups": groups, "outputs": outputs, "damping": damping,
        "source": digests[:3], "upstream": digests[3], "blocks": blocks, "output": out, "checksum": data[-32:],
    }


@pytest.fixture(scope="module")
def build_record(native, native_tool):
    binary = native_tool("kronecker_evidence_driver")

    def run(tmp_path, case, splits):
        params = {
            "curvature": case.curvature, "rows": case.rows, "columns": case.columns, "ordinal": case.ordinal,
            "name": case.name, "damping": struct.pack(">d", case.damping).hex(), "encoding": case.encoding,
            "weights": int(case.weights is not None), "mask": int(case.mask is not None),
        }
        arrays = {
            "digests.u8": np.frombuffer(b"".join(case.source), dtype=np.uint8),
            "splits.u64": np.asarray(splits, dtype="<u8"),
            "activations.f32": case.x.astype("<f4"),
            "factors.f32": case.factors.astype("<f4"),
            "indices.u64": case.indices.astype("<u8"),
            "weights.f64": (case.weights if case.weights is not None else np.zeros(0)).astype("<f8"),
            "mask.u8": (case.mask if case.mask is not None else np.zeros(0)).astype(np.uint8),
        }
        exchange(binary, tmp_path, [f"{k} {v}" for k, v in params.items()], arrays)
        return (tmp_path / "record.d2kf").read_bytes()

    return run


class Case:
    """One tensor's calibration stream, in the driver's encoding."""

    def __init__(self, seed, curvature, rows, columns, n, encoding="dense", damping=0.0, weights=True, mask=True):
        rng = np.random.default_rng(seed)
        self.curvature, self.rows, self.columns, self.n = curvature, rows, columns, n
        self.encoding, self.damping, self.ordinal, self.name = encoding, damping, 5 + seed, f"layers.{seed}.proj"
        self.source = [bytes(((k * 37 + i * 11 + seed) % 251) + 1 for i in range(32)) for k in range(3)]
        self.x = np.zeros((n, 0), np.float32)
        if encoding != "identity":
            self.x = (rng.standard_normal((n, columns)) * rng.uniform(0.5, 2.0, columns)).astype(np.float32)
            self.x[0, 3] = -0.0
        self.indices = np.zeros(0, np.uint64)
        self.factors = np.zeros(0, np.float32)
        if encoding == "dense" and curvature != 1:
            self.factors = rng.standard_normal((n, rows)).astype(np.float32)
        elif encoding != "dense":
            self.indices = rng.integers(0, rows, n).astype(np.uint64)
            self.factors = (rng.standard_normal(n) if encoding == "indexed" else np.ones(n)).astype(np.float32)
        self.weights = rng.uniform(0.1, 3.0, n) if weights else None
        self.mask = (rng.uniform(0, 1, n) > 0.2).astype(np.uint8) if mask else None

    def w(self):
        return self.weights if self.weights is not None else np.ones(self.n)

    def selected(self):
        return self.mask.astype(bool) if self.mask is not None else np.ones(self.n, bool)

    def effective(self):
        return np.where(self.selected(), self.w(), 0.0)


# --- A Python model of the reduction tree --------------------------------------------------------


def push(nodes, node):
    nodes.append(node)
    while len(nodes) >= 2:
        p, l = nodes[-2], nodes[-1]
        length = p["end"] - p["start"]
        if p["end"] != l["start"] or length != l["end"] - l["start"] or p["start"] % (2 * length):
            break
        nodes[-2:] = [{
            "start": p["start"], "end": l["end"], "values": p["values"] + l["values"],
            "weight": p["weight"] + l["weight"], "selected": p["selected"] + l["selected"],
            "sel": bytes(a ^ b for a, b in zip(p["sel"], l["sel"])),
            "content": bytes(a ^ b for a, b in zip(p["content"], l["content"])),
        }]


def reduce(nodes, width):
    nodes = sorted(nodes, key=lambda n: n["start"])
    total = np.zeros(width)
    weight = 0.0
    sel = content = bytes(32)
    for node in nodes:
        total = total + node["values"]
        weight = weight + node["weight"]
        sel = bytes(a ^ b for a, b in zip(sel, node["sel"]))
        content = bytes(a ^ b for a, b in zip(content, node["content"]))
    values = total / weight
    values[values == 0] = 0.0
    return {
        "values": values, "weight": weight, "samples": sum(n["end"] - n["start"] for n in nodes),
        "selected": sum(n["selected"] for n in nodes), "sel": sel, "content": content,
    }


def source_digest(case):
    return derive("kCurvatureSourceId", b"".join(case.source))


def selection_digests(case):
    sid = source_digest(case)
    w, chosen = case.w(), case.selected()
    return [derive("kCurvatureSelectionSample", b"\x01" + sid + u64(s) + f64(float(w[s])) + bytes([int(chosen[s])]))
            for s in range(case.n)]


def reference_input(case, group):
    """The finished input Gram of one group: (w × x_i) × x_j for j >= i, mirrored; the tree sum."""
    w, chosen, sels = case.w(), case.selected(), selection_digests(case)
    upper = np.triu(np.ones((GROUP, GROUP), bool))
    nodes = []
    for s in range(case.n):
        if case.encoding == "identity":
            values = np.eye(GROUP) * w[s] if chosen[s] else np.zeros((GROUP, GROUP))
            content = derive("kCurvatureIdentityInputSample",
                             u64(GROUP) + f64(float(w[s])) + bytes([int(chosen[s])]) + sels[s])
        else:
            x = case.x[s, GROUP * group : GROUP * (group + 1)].astype(np.float64)
            outer = np.outer(w[s] * x, x)
            values = np.where(upper, outer, outer.T) if chosen[s] else np.zeros((GROUP, GROUP))
            content = derive("kCurvatureInputSample", u64(GROUP) + sels[s] + f32s(x))
        push(nodes, {"start": s, "end": s + 1, "values": values, "weight": w[s] if chosen[s] else 0.0,
                     "selected": int(chosen[s]), "sel": sels[s], "content": content})
    out = reduce(nodes, (GROUP, GROUP))
    out["dimension"] = GROUP
    return out


def reference_output(case):
    w, chosen, sels = case.w(), case.selected(), selection_digests(case)
    nodes = []
    for s in range(case.n):
        values = np.zeros(case.rows)
        if case.encoding == "dense":
            g = case.factors[s].astype(np.float64)
            if chosen[s]:
                values = (w[s] * g) * g
            content = derive("kCurvatureDenseOutputSample", u64(case.rows) + sels[s] + f32s(case.factors[s]))
        else:
            f = float(case.factors[s])
            row = int(case.indices[s])
            if chosen[s]:
                values[row] = (w[s] * f) * f
            content = derive("kCurvatureIndexedOutputSample",
                             u64(case.rows) + sels[s] + u64(row) + f32s([case.factors[s]]))
        push(nodes, {"start": s, "end": s + 1, "values": values, "weight": w[s] if chosen[s] else 0.0,
                     "selected": int(chosen[s]), "sel": sels[s], "content": content})
    out = reduce(nodes, case.rows)
    out["dimension"] = case.rows
    return out


def statistics_bytes(magic, case, stats):
    values = stats["values"].reshape(-1)
    return (magic + b"\x02" + u64(stats["dimension"]) + u64(stats["samples"]) + u64(stats["selected"])
            + f64(stats["weight"]) + b"\x01" + b"".join(case.source) + stats["sel"] + stats["content"]
            + u64(values.size) + values.astype("<f8").tobytes())


def builder_digest(case, inputs, output):
    name = case.name.encode()
    data = (bytes([case.curvature]) + source_digest(case) + u64(case.ordinal) + u64(len(name)) + name
            + u64(case.rows) + u64(case.columns) + f64(case.damping) + u64(len(inputs)))
    for stats in inputs:
        data += derive("kKroneckerInputGram", statistics_bytes(b"DIG2", case, stats))
    if output is None:
        data += b"\x00"
    else:
        data += b"\x01" + derive("kKroneckerOutputFisher", statistics_bytes(b"DOF2", case, output))
    return derive("kKroneckerEvidenceBuilder", data)


CASES = {
    "guided-fisher": dict(seed=1, curvature=2, rows=5, columns=256, n=41),
    "forward-kl": dict(seed=2, curvature=3, rows=3, columns=128, n=19, damping=1e-4, mask=False),
    "input-hessian": dict(seed=3, curvature=1, rows=4, columns=256, n=23, weights=False),
    "indexed-output": dict(seed=4, curvature=2, rows=6, columns=128, n=29, encoding="indexed", damping=0.5),
    "indexed-identity": dict(seed=5, curvature=1, rows=7, columns=128, n=33, encoding="identity", damping=0.5),
}
SPLITS = [lambda n: [n], lambda n: [1, 1, n - 2], lambda n: [7, n - 14, 7]]


@pytest.mark.parametrize("name", sorted(CASES))
def test_records_match_numpy_and_the_tree_model(tmp_path, build_record, name):
    case = Case(**CASES[name])
    records = [build_record(tmp_path / f"split{k}", case, split(case.n)) for k, split in enumerate(SPLITS)]
    assert records[1] == records[0] and records[2] == records[0]
    data = records[0]
    r = parse_d2kf(data)

    # Header, layout and trailer.
    groups = case.columns // GROUP
    assert (r["version"], r["reserved"], r["kind"]) == (1, 0, case.curvature)
    assert (r["ordinal"], r["rows"], r["columns"], r["name"]) == (case.ordinal, case.rows, case.columns, case.name)
    assert (r["groups"], r["outputs"], r["damping"]) == (groups, case.rows, case.damping)
    assert r["source"] == case.source
    assert len(data) == 184 + len(case.name) + 131076 * groups + 8 * case.rows + 32
    assert r["checksum"] == derive("kKroneckerEvidenceChecksum", data[:-32])

    # numpy float64 formulas, within a tight tolerance.
    we = case.effective()
    for g, block in enumerate(r["blocks"]):
        if case.encoding == "identity":
            expected = np.eye(GROUP)
        else:
            xg = case.x[:, GROUP * g : GROUP * (g + 1)].astype(np.float64)
            expected = (we[:, None] * xg).T @ xg / we.sum()
        np.testing.assert_allclose(block, expected, rtol=1e-12, atol=1e-13 * np.abs(expected).max())
        assert np.all(block == block.T)
        assert np.linalg.eigvalsh(block).min() >= -1e-12 * np.abs(block).max()
    if case.curvature == 1 and case.encoding == "dense":
        expected_out = np.ones(case.rows)
    elif case.encoding == "dense":
        gg = case.factors.astype(np.float64)
        expected_out = (we[:, None] * gg * gg).sum(0) / we.sum()
    else:
        f = case.factors.astype(np.float64)
        expected_out = np.zeros(case.rows)
        np.add.at(expected_out, case.indices.astype(np.int64), we * f * f)
        expected_out /= we.sum()
    np.testing.assert_allclose(r["output"], expected_out, rtol=1e-12, atol=1e-15)

    # The tree model, bit for bit, and the upstream digest over bytes assembled here.
    inputs = [reference_input(case, g) for g in range(groups)]
    for g, block in enumerate(r["blocks"]):
        assert block.tobytes() == inputs[g]["values"].tobytes()
    output = None
    if case.curvature != 1 or case.encoding != "dense":
        output = reference_output(case)
        assert r["output"].tobytes() == output["values"].tobytes()
    assert r["upstream"] == builder_digest(case, inputs, output)


def test_records_differ_with_any_sample(tmp_path, build_record):
    case = Case(**CASES["guided-fisher"])
    first = build_record(tmp_path / "a", case, [case.n])
    case.mask[5] ^= 1
    second = build_record(tmp_path / "b", case, [case.n])
    assert parse_d2kf(first)["upstream"] != parse_d2kf(second)["upstream"]


CURVATURES = {1: "input-hessian", 2: "guided-fisher", 3: "forward-kl-kronecker"}


def python_record(native, root, case, splits):
    """The record of `case` built by KroneckerEvidenceBuilder from batches cut at `splits`."""
    b = native.KroneckerEvidenceBuilder(str(root), case.ordinal, case.name, case.rows, case.columns,
                                        CURVATURES[case.curvature], *(d.hex() for d in case.source), case.damping,
                                        indexed_output=case.encoding != "dense")
    start = 0
    for count in splits:
        part = slice(start, start + count)
        start += count
        fields = {}
        if case.weights is not None:
            fields["token_weights_f64le"] = case.weights[part].astype("<f8").tobytes()
        if case.mask is not None:
            fields["token_mask_u8"] = case.mask[part].astype(np.uint8).tobytes()
        x = np.ascontiguousarray(case.x[part]).astype("<f4").tobytes()
        if case.encoding == "identity":
            b.append_indexed_identity_batch(case.indices[part].astype("<u8").tobytes(), count, **fields)
        elif case.encoding == "indexed":
            b.append_indexed_batch(x, case.indices[part].astype("<u8").tobytes(), count,
                                   output_factors_f32le=case.factors[part].astype("<f4").tobytes(), **fields)
        else:
            factors = None if case.curvature == 1 else np.ascontiguousarray(case.factors[part]).astype("<f4").tobytes()
            b.append_batch(x, count, output_factors_f32le=factors, **fields)
    receipt = b.finish()
    data = (pathlib.Path(root) / f"{case.ordinal:06}.d2kf").read_bytes()
    assert (receipt.tensor_index, receipt.bytes, receipt.record_digest) == (case.ordinal, len(data), data[-32:].hex())
    return data


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_builder_publishes_the_driver_record(tmp_path, native, build_record, name):
    case = Case(**CASES[name])
    expected = build_record(tmp_path / "driver", case, [case.n])
    for k, split in enumerate(SPLITS):
        assert python_record(native, tmp_path / f"py{k}", case, split(case.n)) == expected


def test_torch_tensors_through_the_builder(tmp_path, native):
    torch = pytest.importorskip("torch")
    gen = torch.Generator().manual_seed(7)
    n, rows, columns = 300, 24, 384
    x = torch.randn(n, columns, generator=gen) * torch.linspace(0.1, 3.0, columns)
    g = torch.randn(rows, n, generator=gen).t()  # a transposed view: contiguous() matters
    w = torch.rand(n, generator=gen, dtype=torch.float64) + 0.5
    source = ["%064x" % (k + 1) for k in range(3)]
    b = native.KroneckerEvidenceBuilder(str(tmp_path), 11, "mlp.up_proj", rows, columns, "guided-fisher", *source, 0.0)
    for part in (slice(0, 128), slice(128, n)):
        b.append_batch(x[part].contiguous().cpu().numpy().tobytes(), part.stop - part.start,
                       output_factors_f32le=g[part].contiguous().cpu().numpy().tobytes(),
                       token_weights_f64le=w[part].contiguous().numpy().tobytes())
    b.finish()
    r = parse_d2kf((tmp_path / "000011.d2kf").read_bytes())
    x64, g64 = x.double(), g.double()
    for k, block in enumerate(r["blocks"]):
        xs = x64[:, GROUP * k : GROUP * (k + 1)]
        expected = ((w[:, None] * xs).t() @ xs / w.sum()).numpy()
        np.testing.assert_allclose(block, expected, rtol=1e-11, atol=1e-12 * np.abs(expected).max())
    np.testing.assert_allclose(r["output"], ((w[:, None] * g64 * g64).sum(0) / w.sum()).numpy(), rtol=1e-11)
