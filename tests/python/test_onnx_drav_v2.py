"""QuarvelDravV2MpGemm and QuarvelDravV2Embedding in real ONNX Runtime sessions, over
operands built here from trit planes packed by the independent Python model of the plane
codecs (drav_v2_reference), against a float32 scalar loop in the documented segment and
plane order (every operation rounded through numpy.float32) and, loosely, numpy's
dequantise-then-matmul."""

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

import drav_v2_reference as ref
import onnx_op_fixture as fx

F32, U8, F16, I64, U32 = np.float32, np.uint8, np.float16, np.int64, np.uint32
MP_IN = [("activation", F32), ("payload", U8), ("scales", F16), ("allocation_map", U8), ("rank_prefixes", U32)]
EMB_IN = [("tokens", I64)] + MP_IN[1:]
CODEC = {"D2": 0, "B3": 1, "S34": 2}
OP = "quarvel-onnx: invalid DRAV V2 operand: "


@pytest.fixture(scope="module")
def driver(native_tool):
    return native_tool("ort_session_driver")


def random_plane(rng, codec, n, group, zero_group=False):
    if codec == "S34":
        trits = []
        for g0 in range(0, n, 4):
            zero = int(rng.integers(4))
            trits += [0 if j == zero else int(rng.choice([-1, 1])) for j in range(min(4, n - g0))]
    else:
        trits = [int(v) for v in rng.integers(-1, 2, size=n)]
    scales = []
    for g in range(ref.ceil_div(n, group)):
        kind = rng.integers(10)
        if kind == 0:  # a positive subnormal
            bits = int(rng.integers(1, 0x400))
        else:
            bits = int(np.float16(rng.uniform(0.01, 2.0)).view(np.uint16))
        scales.append(bits)
    if zero_group and codec != "S34":
        # A +0 scale over an all-zero group is valid.
        for c in range(0, min(group, n)):
            trits[c] = 0
        scales[0] = 0
    return trits, scales


class Matrix:
    """A DRAV V2 matrix: per tile its planes as (trits, f16 scale bits), and the four operand
    arrays and the attributes that describe it."""

    def __init__(self, rng, codec, rows, cols, group, max_planes):
        self.codec, self.rows, self.cols, self.group = codec, rows, cols, group
        c = rows * cols
        self.tiles = []
        for t in range(ref.ceil_div(c, 256)):
            n = min(256, c - 256 * t)
            count = int(rng.integers(1, max_planes + 1))
            self.tiles.append([random_plane(rng, codec, n, group, zero_group=(t % 5 == 2 and i == 0))
                               for i in range(count)])
        self.pack()

    def pack(self):
        payload, scales, codes = bytearray(), [], []
        for planes in self.tiles:
            codes.append(len(planes) - 1)
            for trits, s in planes:
                payload += ref.pack(self.codec, trits)
                scales += s
        tiles = len(codes)
        self.map = np.array([sum(codes[4 * b + j] << (2 * j) for j in range(4)) for b in range(tiles // 4)], U8)
        self.terminal = sum(codes[4 * (tiles // 4) + j] << (2 * j) for j in range(tiles % 4))
        ranks, rank = [], 0
        for t, code in enumerate(codes):
            if t and t % 256 == 0:
                ranks.append(rank)
            rank += code + 1
        self.ranks = np.array(ranks, U32)
        self.payload = np.frombuffer(bytes(payload), U8).copy()
        self.scales = np.array(scales, np.uint16).view(F16)

    def attributes(self):
        return dict(K=self.cols, rows=self.rows, codec=CODEC[self.codec], scale_group_size=self.group,
                    terminal_map_value=self.terminal)

    def operands(self):
        return {"payload": self.payload, "scales": self.scales, "allocation_map": self.map,
                "rank_prefixes": self.ranks}

    def tile_len(self, t):
        return min(256, self.rows * self.cols - 256 * t)

    def dense(self):
        w = np.zeros(self.rows * self.cols, np.float64)
        for t, planes in enumerate(self.tiles):
            for trits, scales in planes:
                s = np.array(scales, np.uint16).view(F16).astype(np.float64)
                w[256 * t:256 * t + len(trits)] += np.array(trits) * s[np.arange(len(trits)) // self.group]
        return w.reshape(self.rows, self.cols)


def f16(bits):
    return np.array([bits], np.uint16).view(F16).astype(F32)[0]


def mpgemm_reference(x, m):
    """The product walked as documented: per output row, segments that end at the row's end,
    the tile's end or the scale group's end; per segment the tile's planes in order, each an
    f32 dot from +0.0 in ascending order, then sum = sum + f32(scale) × dot. One vector op
    per step over the activation rows, each element rounded as f32."""
    rows_out = np.zeros((x.shape[0], m.rows), F32)
    for r in range(m.rows):
        total = np.zeros(x.shape[0], F32)
        p, row_end = r * m.cols, (r + 1) * m.cols
        while p < row_end:
            t = p // 256
            start = 256 * t
            group = (p - start) // m.group
            end = min(row_end, start + m.tile_len(t), start + (group + 1) * m.group)
            for trits, scales in m.tiles[t]:
                dot = np.zeros(x.shape[0], F32)
                for q in range(p, end):
                    dot = dot + x[:, q - r * m.cols] * F32(trits[q - start])
                total = total + f16(scales[group]) * dot
            p = end
        rows_out[:, r] = total
    return rows_out


def embedding_reference(tokens, m):
    out = np.zeros((len(tokens), m.cols), F32)
    for k, v in enumerate(tokens):
        for c in range(m.cols):
            q = v * m.cols + c
            t = q // 256
            acc = F32(0.0)
            for trits, scales in m.tiles[t]:
                acc = F32(acc + f16(scales[(q - 256 * t) // m.group]) * F32(trits[q - 256 * t]))
            out[k, c] = acc
    return out


SHAPES = [
    ("D2", 3, 100, 64, 3),     # T = 2: both codes in the terminal value
    ("B3", 5, 300, 128, 2),    # rows crossing tiles and groups
    ("S34", 7, 100, 64, 3),
    ("D2", 256, 256, 128, 1),  # T = 256, no rank prefix
    ("S34", 257, 256, 64, 3),  # T = 257, one rank prefix
    ("B3", 4, 512, 64, 3),     # rows of whole tiles
    ("S34", 3, 1000, 128, 2),
]


def test_mpgemm_bit_exact_and_close_to_numpy(driver, tmp_path):
    rng = np.random.default_rng(5)
    cases, expected = [], {}
    for i, (codec, rows, cols, group, planes) in enumerate(SHAPES):
        m = Matrix(rng, codec, rows, cols, group, planes)
        x = rng.standard_normal((2, cols)).astype(F32)
        model = fx.one_node_model("QuarvelDravV2MpGemm", MP_IN, **m.attributes())
        cases.append(fx.Case(f"mp{i}", model, {"activation": x, **m.operands()}, runs=2))
        expected[f"mp{i}"] = (mpgemm_reference(x, m), x.astype(np.float64) @ m.dense().T)
    out = fx.run_cases(driver, tmp_path, cases)
    for name, (exact, loose) in expected.items():
        assert out[name].runs == ["ok", "ok"], out[name].runs
        got = out[name].outputs["y"]
        assert got.shape == exact.shape
        assert got.view(np.uint32).tolist() == exact.view(np.uint32).tolist(), name
        np.testing.assert_allclose(got, loose, rtol=1e-4, atol=1e-4)
        assert out[name].counts["drav_v2_mpgemm"] == 2


def test_embedding_bit_exact(driver, tmp_path):
    rng = np.random.default_rng(6)
    cases, expected = [], {}
    for i, (codec, rows, cols, group, planes) in enumerate(SHAPES[:3] + SHAPES[4:5]):
        m = Matrix(rng, codec, rows, cols, group, planes)
        tokens = rng.integers(0, rows, size=(2, 3)).astype(I64)
        tokens[0, 0] = rows - 1
        model = fx.one_node_model("QuarvelDravV2Embedding", EMB_IN, **m.attributes())
        cases.append(fx.Case(f"emb{i}", model, {"tokens": tokens, **m.operands()}, runs=3))
        expected[f"emb{i}"] = embedding_reference(tokens.reshape(-1), m).reshape(2, 3, cols)
    out = fx.run_cases(driver, tmp_path, cases)
    for name, want in expected.items():
        assert out[name].runs == ["ok"] * 3
        got = out[name].outputs["y"]
        assert got.shape == want.shape
        assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist(), name
        assert out[name].counts["drav_v2_embedding"] == 3
        assert out[name].counts["drav_v2_mpgemm"] == 0


def mutated(m, change):
    """The operands and attributes of `m` with one field changed by `change(ops, attrs)`."""
    ops = {k: np.array(v, copy=True) for k, v in m.operands().items()}
    attrs = m.attributes()
    change(ops, attrs)
    return ops, attrs


def test_structure_faults_in_a_session(driver, tmp_path):
    rng = np.random.default_rng(7)
    small = Matrix(rng, "D2", 3, 100, 64, 3)        # T = 2
    wide = Matrix(rng, "B3", 257, 256, 128, 2)      # T = 257
    five = Matrix(rng, "D2", 8, 256, 128, 1)        # T = 8
    payload, scales = len(small.payload), len(small.scales)

    def set_scale(value, index):
        def change(o, a):
            o["scales"].view(np.uint16)[index] = value
        return change

    def code3_tile5(o, a):
        o["allocation_map"][1] |= 3 << 2

    faults = [
        (small, lambda o, a: a.update(terminal_map_value=a["terminal_map_value"] | 1 << 4),
         OP + "terminal allocation-map padding is nonzero"),
        (small, lambda o, a: o.update(allocation_map=np.zeros(1, U8)),
         OP + "metadata lengths differ from geometry: map 1/0, ranks 0/0"),
        (small, lambda o, a: o.update(payload=o["payload"][:-1]),
         OP + f"arena lengths differ from geometry: payload {payload - 1}/{payload}, scales {scales}/{scales}"),
        (small, set_scale(0x8000, 1), OP + "scale 1 must be finite with a clear sign bit"),
        (small, set_scale(0x7C00, 0), OP + "scale 0 must be finite with a clear sign bit"),
        (wide, lambda o, a: o.update(rank_prefixes=o["rank_prefixes"] + 1),
         OP + f"rank prefix before tile 256 is {int(wide.ranks[0]) + 1}, expected {int(wide.ranks[0])}"),
        (wide, lambda o, a: o.update(rank_prefixes=np.zeros(0, U32)),
         OP + "metadata lengths differ from geometry: map 64/64, ranks 0/1"),
        (five, code3_tile5, OP + "tile 5 encodes 4 planes"),
    ]
    cases = []
    for i, (m, change, _) in enumerate(faults):
        ops, attrs = mutated(m, change)
        x = np.ones((1, m.cols), F32)
        x[0, 0] = np.nan  # the structure is reported before the activation
        cases.append(fx.Case(f"mp{i}", fx.one_node_model("QuarvelDravV2MpGemm", MP_IN, **attrs),
                             {"activation": x, **ops}))
        cases.append(fx.Case(f"emb{i}", fx.one_node_model("QuarvelDravV2Embedding", EMB_IN, **attrs),
                             {"tokens": np.zeros(1, I64), **ops}))
    out = fx.run_cases(driver, tmp_path, cases)
    for i, (_, _, text) in enumerate(faults):
        for name in (f"mp{i}", f"emb{i}"):
            assert len(out[name].runs) == 1 and out[name].runs[0].endswith("Status Message: " + text), \
                (name, out[name].runs)
            assert set(out[name].counts.values()) == {0}


def test_activation_tokens_and_the_one_time_validation(driver, tmp_path):
    rng = np.random.default_rng(8)
    m = Matrix(rng, "D2", 3, 100, 64, 2)
    ops = m.operands()
    mp = fx.one_node_model("QuarvelDravV2MpGemm", MP_IN, **m.attributes())
    emb = fx.one_node_model("QuarvelDravV2Embedding", EMB_IN, **m.attributes())
    nan7 = np.ones((1, 100), F32)
    nan7[0, 7] = np.nan
    # A zero scale over nonzero trits passes the structure check, not the full one.
    trits, _ = m.tiles[0][0]
    assert any(trits[:64])
    faulty = {k: np.array(v, copy=True) for k, v in ops.items()}
    faulty["scales"].view(np.uint16)[0] = 0
    zero_scale = OP + "tile 0 plane 0 group 0 has zero scale with nonzero trits"
    tokens = {"tokens": np.array([2], I64)}
    cases = [
        fx.Case("nan", mp, {"activation": nan7, **ops}),
        fx.Case("shape", mp, {"activation": np.ones((2, 99), F32), **ops}),
        fx.Case("empty", mp, {"activation": np.zeros((0, 100), F32), **ops}),
        fx.Case("mp_faulty", mp, {"activation": np.ones((1, 100), F32), **faulty}, runs=2),
        fx.Case("vocab", emb, {"tokens": np.array([0, 3], I64), **ops}),
        # Only runs before the first one that passed in full decode the planes.
        fx.Case("once", emb, [{**tokens, **faulty}, {**tokens, **ops}, {**tokens, **faulty}]),
        fx.Case("scalar", emb, {"tokens": np.array(1, I64), **ops}),
    ]
    out = fx.run_cases(driver, tmp_path, cases)
    assert out["nan"].runs[0].endswith("quarvel-onnx: DRAV V2 activation[7] must be finite")
    assert out["shape"].runs[0].endswith("quarvel-onnx: DRAV V2 activation must be [M, 100], got [2, 99]")
    assert out["empty"].runs == ["ok"] and out["empty"].outputs["y"].shape == (0, 3)
    assert [r.endswith(zero_scale) for r in out["mp_faulty"].runs] == [True, True]
    assert out["vocab"].runs[0].endswith("quarvel-onnx: token 3 at flat position 1 is outside vocabulary 0..3")
    assert out["once"].runs[0].endswith(zero_scale)
    assert out["once"].runs[1:] == ["ok", "ok"]
    assert out["once"].counts["drav_v2_embedding"] == 2
    assert out["scalar"].outputs["y"].shape == (100,)
    assert out["empty"].counts["drav_v2_mpgemm"] == 1


def with_initializers(model, operands):
    """`model` with the named operands moved from its graph inputs into constant
    initializers, the form every exported graph gives them."""
    out = onnx.ModelProto()
    out.CopyFrom(model)
    keep = [i for i in out.graph.input if i.name not in operands]
    del out.graph.input[:]
    out.graph.input.extend(keep)
    for name, value in operands.items():
        out.graph.initializer.append(numpy_helper.from_array(np.asarray(value), name))
    return out


def test_constant_operands_give_what_fed_operands_give(driver, tmp_path):
    """Kernel creation describes initializer operands once and each run takes their element
    counts from there when their data is the same: the products, the embeddings and every
    structure fault must come out as when the same arrays are fed as inputs."""
    rng = np.random.default_rng(9)
    cases, expected = [], {}
    for i, (codec, rows, cols, group, planes) in enumerate(SHAPES):
        m = Matrix(rng, codec, rows, cols, group, planes)
        x = rng.standard_normal((2, cols)).astype(F32)
        mp = fx.one_node_model("QuarvelDravV2MpGemm", MP_IN, **m.attributes())
        cases.append(fx.Case(f"mp{i}", with_initializers(mp, m.operands()), {"activation": x}, runs=2))
        expected[f"mp{i}"] = mpgemm_reference(x, m)
        if rows < 300:
            tokens = rng.integers(0, rows, size=(3,)).astype(I64)
            emb = fx.one_node_model("QuarvelDravV2Embedding", EMB_IN, **m.attributes())
            cases.append(fx.Case(f"emb{i}", with_initializers(emb, m.operands()), {"tokens": tokens}, runs=2))
            expected[f"emb{i}"] = embedding_reference(tokens, m)
    # Faults in constant operands, each beside the same operands fed.
    small = Matrix(rng, "D2", 3, 100, 64, 3)
    wide = Matrix(rng, "B3", 257, 256, 128, 2)

    def sign(o, a):
        o["scales"].view(np.uint16)[1] = 0x8000

    def zero_scale(o, a):
        o["scales"].view(np.uint16)[0] = 0

    def shift_ranks(o, a):
        o["rank_prefixes"] = o["rank_prefixes"] + 1

    def short_payload(o, a):
        o["payload"] = o["payload"][:-1]

    faults = [(small, sign), (small, zero_scale), (wide, shift_ranks), (small, short_payload)]
    for i, (m, change) in enumerate(faults):
        ops, attrs = mutated(m, change)
        x = np.ones((1, m.cols), F32)
        mp = fx.one_node_model("QuarvelDravV2MpGemm", MP_IN, **attrs)
        cases.append(fx.Case(f"fault{i}.constant", with_initializers(mp, ops), {"activation": x}))
        cases.append(fx.Case(f"fault{i}.fed", mp, {"activation": x, **ops}))
    out = fx.run_cases(driver, tmp_path, cases)
    for name, want in expected.items():
        assert out[name].runs == ["ok", "ok"], (name, out[name].runs)
        got = out[name].outputs["y"]
        assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist(), name
    for i in range(len(faults)):
        constant, fed = out[f"fault{i}.constant"], out[f"fault{i}.fed"]
        assert OP in fed.runs[0], fed.runs
        assert constant.runs == fed.runs, (i, constant.runs, fed.runs)
        assert set(constant.counts.values()) == {0}
