"""The quarvel.ops operators in real ONNX Runtime sessions (one-node models written with
onnx.helper, run by the native driver with the domain registered), checked against
references nobody here wrote: gguf's TQ1_0/TQ2_0 packing with exact integer sums, and
torch's float64 scaled_dot_product_attention."""

import numpy as np
import pytest

import onnx_op_fixture as fx
from float_bounds import assert_close, scale_of

F32, U8, F16, I64, U32 = np.float32, np.uint8, np.float16, np.int64, np.uint32
TERNARY_IN = [("act", F32), ("packed", U8), ("scales", F32)]
EMBED_IN = [("tokens", I64), ("packed", U8), ("scales", F32)]
DRAV_IN = [("activation", F32), ("payload", U8), ("scales", F16), ("allocation_map", U8), ("rank_prefixes", U32)]
DRAV_EMBED_IN = [("tokens", I64)] + DRAV_IN[1:]
KV_IN = [("q", F32), ("k_cache", F32), ("v_cache", F32)]
DELTA_NAMES = ["raw_qkv", "z", "beta_logits", "decay_logits", "conv_weight", "norm_weight", "dt_bias", "a_log",
               "conv_state", "recurrent_state", "epsilon"]
DELTA_IN = [(n, F32) for n in DELTA_NAMES]
DELTA_OUT = ("normalized_core", "next_conv", "next_recurrent")
PINNED_DELTA = dict(conv_kernel_dim=4, num_key_heads=16, num_value_heads=48, key_head_dim=128, value_head_dim=128)
INIT = "Exception during initialization: "


@pytest.fixture(scope="module")
def driver(native_tool):
    return native_tool("ort_session_driver")


def created(driver, tmp_path, table):
    """{label: the session-creation outcome} for (label, model) rows."""
    cases = [fx.Case(f"c{i}", model) for i, (_, model) in enumerate(table)]
    out = fx.run_cases(driver, tmp_path, [fx.Case(c.name, c.model, runs=0) for c in cases])
    return {label: out[f"c{i}"].create for i, (label, _) in enumerate(table)}


def expect_created(driver, tmp_path, rows):
    """rows: (model, expected text or "ok") — every session creation gives its text."""
    got = created(driver, tmp_path, [(i, m) for i, (m, _) in enumerate(rows)])
    for i, (_, want) in enumerate(rows):
        assert got[i] == (want if want == "ok" else INIT + want), i


def test_ternary_attribute_texts(driver, tmp_path):
    def mp(**a):
        return fx.one_node_model("QuarvelTernaryMpGemm", TERNARY_IN, **a)

    def emb(**a):
        return fx.one_node_model("QuarvelTernaryEmbedding", EMBED_IN, **a)

    rows = []
    for make in (mp, emb):
        rows += [
            (make(K=256, format=0), "ok"),
            (make(K=1, format=1), "ok"),
            (make(format=0), "quarvel-onnx: missing i64 attribute `K`"),
            # An attribute of another type counts as missing.
            (make(K=128.0, format=0), "quarvel-onnx: missing i64 attribute `K`"),
            (make(K=0, format=0), "quarvel-onnx: attribute `K` must be positive, got 0"),
            (make(K=-4, format=0), "quarvel-onnx: attribute `K` must be positive, got -4"),
            (make(K=256), "quarvel-onnx: missing i64 attribute `format`"),
            (make(K=256, format="0"), "quarvel-onnx: missing i64 attribute `format`"),
            (make(K=256, format=2), "quarvel-onnx: unknown format code 2 (expected 0=TQ2_0, 1=TQ1_0)"),
        ]
    expect_created(driver, tmp_path, rows)


def test_drav_v2_attribute_texts(driver, tmp_path):
    base = dict(K=100, rows=3, codec=0, terminal_map_value=5)

    def with_(op, **changes):
        a = {**base, **changes}
        a = {k: v for k, v in a.items() if v is not None}
        return fx.one_node_model(op, DRAV_IN if op == "QuarvelDravV2MpGemm" else DRAV_EMBED_IN, **a)

    rows = []
    for op in ("QuarvelDravV2MpGemm", "QuarvelDravV2Embedding"):
        rows += [
            (with_(op), "ok"),
            (with_(op, scale_group_size=64, codec=2, terminal_map_value=4294967295), "ok"),
            (with_(op, K=None), "quarvel-onnx: missing i64 attribute `K`"),
            (with_(op, rows=0), "quarvel-onnx: attribute `rows` must be positive, got 0"),
            (with_(op, codec=None), "quarvel-onnx: missing i64 attribute `codec`"),
            (with_(op, codec=3), "quarvel-onnx: unknown DRAV V2 codec 3"),
            (with_(op, codec=-1), "quarvel-onnx: unknown DRAV V2 codec -1"),
            (with_(op, scale_group_size=0), "quarvel-onnx: unsupported DRAV V2 scale_group_size 0"),
            (with_(op, scale_group_size=32), "quarvel-onnx: unsupported DRAV V2 scale_group_size 32"),
            (with_(op, scale_group_size=256), "quarvel-onnx: unsupported DRAV V2 scale_group_size 256"),
            (with_(op, terminal_map_value=None), "quarvel-onnx: missing i64 attribute `terminal_map_value`"),
            (with_(op, terminal_map_value=4294967296), "quarvel-onnx: terminal_map_value must fit unsigned 32 bits"),
            (with_(op, terminal_map_value=-1), "quarvel-onnx: terminal_map_value must fit unsigned 32 bits"),
        ]
    expect_created(driver, tmp_path, rows)


def test_kv_and_deltanet_attribute_texts(driver, tmp_path):
    def kv(**a):
        return fx.one_node_model("QuarvelKvAttention", KV_IN, **a)

    def delta(**a):
        return fx.one_node_model("QuarvelQwenDeltaNet", DELTA_IN, DELTA_OUT, **{**PINNED_DELTA, **a})

    rows = [
        (kv(n_head=24, n_kv_head=4, head_dim=8), "ok"),
        (kv(n_head=24, n_kv_head=4, head_dim=8, past_tokens=0), "ok"),
        (kv(n_kv_head=4, head_dim=8), "quarvel-onnx: missing i64 attribute `n_head`"),
        (kv(n_head=2, n_kv_head=0, head_dim=8), "quarvel-onnx: attribute `n_kv_head` must be positive, got 0"),
        (kv(n_head=2, n_kv_head=1, head_dim=8, past_tokens=-1),
         "quarvel-onnx: attribute `past_tokens` must be nonnegative, got -1"),
        (delta(), "ok"),
        (delta(num_value_heads=40), "quarvel-onnx: DeltaNet num_value_heads must be divisible by num_key_heads"),
        (delta(value_head_dim=0), "quarvel-onnx: attribute `value_head_dim` must be positive, got 0"),
        (delta(conv_kernel_dim=4.0), "quarvel-onnx: missing i64 attribute `conv_kernel_dim`"),
        (delta(conv_kernel_dim=2, value_head_dim=2**62, num_value_heads=16),
         "quarvel-onnx: DeltaNet value width overflow"),
    ]
    expect_created(driver, tmp_path, rows)


def test_opset_ranges(driver, tmp_path):
    """The descriptions report start and end versions (checked in tests/cpp/onnx); the runtime
    resolves a node by the newest start version at or below the imported one, so importing
    the domain at version 1 admits only the two ternary operators. ONNX Runtime 1.24 does
    not apply the end versions when it resolves a node: at versions 3 and above every
    operator still resolves (to its version-2 schema), which this test records."""
    ops = {
        "QuarvelTernaryMpGemm": (TERNARY_IN, ("y",), dict(K=4, format=0)),
        "QuarvelTernaryEmbedding": (EMBED_IN, ("y",), dict(K=4, format=0)),
        "QuarvelDravV2MpGemm": (DRAV_IN, ("y",), dict(K=4, rows=1, codec=0, terminal_map_value=0)),
        "QuarvelDravV2Embedding": (DRAV_EMBED_IN, ("y",), dict(K=4, rows=1, codec=0, terminal_map_value=0)),
        "QuarvelKvAttention": (KV_IN, ("y",), dict(n_head=1, n_kv_head=1, head_dim=1)),
        "QuarvelQwenDeltaNet": (DELTA_IN, DELTA_OUT, PINNED_DELTA),
    }
    admitted = {1: {"QuarvelTernaryMpGemm", "QuarvelTernaryEmbedding"}, 2: set(ops), 3: set(ops)}
    table = [((v, op), fx.one_node_model(op, ins, outs, opset=v, **attrs))
             for v in admitted for op, (ins, outs, attrs) in ops.items()]
    got = created(driver, tmp_path, table)
    for (version, op), text in got.items():
        if op in admitted[version]:
            assert text == "ok", (version, op, text)
        else:
            assert f"quarvel.ops:{op}(-1) is not a registered function/op" in text, (version, op, text)


def gguf_rows(trits, fmt):
    """N rows of K trits packed by gguf in TQ2_0 or TQ1_0, every block scale exactly 1.0: the
    rows are padded to whole blocks, and a +1 in the padding of a last block keeps its
    largest magnitude at 1 (coefficients past K are decoded and dropped)."""
    import gguf
    from gguf import quants

    n, k = trits.shape
    kp = -(-k // 256) * 256
    x = np.zeros((n, kp), np.float32)
    x[:, :k] = trits
    if kp > k:
        x[:, kp - 1] = 1.0
    kind = {"tq2": gguf.GGMLQuantizationType.TQ2_0, "tq1": gguf.GGMLQuantizationType.TQ1_0}[fmt]
    packed = np.asarray(quants.quantize(x, kind), dtype=np.uint8)
    block = 66 if fmt == "tq2" else 54
    assert packed.shape == (n, kp // 256 * block)
    assert np.all(packed.reshape(n, -1, block)[:, :, -2:] == [0x00, 0x3C])
    return packed.reshape(-1)


FORMAT = {"tq2": 0, "tq1": 1}


def test_ternary_mpgemm_against_gguf_packing(driver, tmp_path):
    rng = np.random.default_rng(1)
    cases, expected = [], {}
    for fmt in ("tq2", "tq1"):
        for k in (300, 512):
            n, m = 7, 3
            trits = rng.integers(-1, 2, size=(n, k))
            act = rng.integers(-40, 41, size=(m, k)).astype(F32)
            scales = np.array([0.5, 2.0, -0.0, 1e-40, 3.0, 0.0, 7.25], F32)
            model = fx.one_node_model("QuarvelTernaryMpGemm", TERNARY_IN, K=k, format=FORMAT[fmt])
            name = f"{fmt}_{k}"
            cases.append(fx.Case(name, model, {"act": act, "packed": gguf_rows(trits, fmt), "scales": scales}))
            # Small integers keep every partial sum exact: the exact integer sums, times the scales.
            expected[name] = ((act.astype(np.int64) @ trits.T).astype(F32) * scales).astype(F32)
    out = fx.run_cases(driver, tmp_path, cases)
    for name, want in expected.items():
        assert out[name].runs == ["ok"], out[name].runs
        got = out[name].outputs["y"]
        assert got.shape == want.shape
        assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist(), name


def test_ternary_mpgemm_sums_in_ascending_order(driver, tmp_path):
    k = 512
    trits = np.ones((1, k), np.int64)
    trits[0, 300:] = 0
    act = np.ones((1, k), F32)
    act[0, 0] = 2.0**24
    want = fx.sequential_ternary_dot(act[0], trits[0])
    # A pairwise or vector sum keeps the ones that the ascending sum rounds away.
    assert want == np.float32(2.0**24) and np.sum(act[0, :300]) != want
    model = fx.one_node_model("QuarvelTernaryMpGemm", TERNARY_IN, K=k, format=0)
    out = fx.run_cases(driver, tmp_path, [fx.Case("a", model, {"act": act, "packed": gguf_rows(trits, "tq2"),
                                                              "scales": np.ones(1, F32)})])
    assert out["a"].outputs["y"].tolist() == [[want]]


def test_ternary_shapes_errors_and_counters(driver, tmp_path):
    k, n = 300, 3
    rng = np.random.default_rng(2)
    trits = rng.integers(-1, 2, size=(n, k))
    packed = gguf_rows(trits, "tq2")
    scales = np.array([1.0, 0.5, 2.0], F32)
    mp = fx.one_node_model("QuarvelTernaryMpGemm", TERNARY_IN, K=k, format=0)
    mp128 = fx.one_node_model("QuarvelTernaryMpGemm", TERNARY_IN, K=128, format=0)
    emb = fx.one_node_model("QuarvelTernaryEmbedding", EMBED_IN, K=k, format=0)
    feed = {"act": np.ones((2, k), F32), "packed": packed, "scales": scales}
    bad_block = packed.copy()
    bad_block[3 * 132 - 2 * 66 + 65] = 0x40  # row 2, block 0: scale 2.0
    cases = [
        # Two successful runs, then the same kernel failing: the count stays at 2.
        fx.Case("mp", mp, [feed, feed, {**feed, "scales": np.array([1.0, -1.0, 1.0], F32)}]),
        fx.Case("empty", mp, {**feed, "act": np.zeros((0, k), F32)}),
        fx.Case("k_mismatch", mp128, {**feed, "act": np.ones((2, 100), F32)}),
        fx.Case("rank3", mp, {**feed, "act": np.ones((1, 2, k), F32)}),
        fx.Case("short_rows", mp, {**feed, "packed": packed[:-n]}),
        fx.Case("block_scale", mp, {**feed, "packed": bad_block}),
        fx.Case("scalar_token", emb, {"tokens": np.array(2, I64), "packed": packed, "scales": scales}, runs=2),
        fx.Case("tokens_1x3", emb, {"tokens": np.array([[2, 0, 1]], I64), "packed": packed, "scales": scales}),
        fx.Case("token_n", emb, {"tokens": np.array([0, 3], I64), "packed": packed, "scales": scales}),
        fx.Case("token_neg", emb, {"tokens": np.array([[-1]], I64), "packed": packed, "scales": scales}),
    ]
    out = fx.run_cases(driver, tmp_path, cases)

    def failed(name, text):
        assert len(out[name].runs) == 1 and out[name].runs[0].endswith("Status Message: " + text), out[name].runs

    assert out["mp"].runs[:2] == ["ok", "ok"]
    assert out["mp"].runs[2].endswith("quarvel-onnx: scale 1 must be finite and nonnegative")
    assert out["mp"].counts["ternary_mpgemm"] == 2
    assert out["empty"].outputs["y"].shape == (0, n) and out["empty"].counts["ternary_mpgemm"] == 1
    failed("k_mismatch", "quarvel-onnx: activation K 100 does not match attribute K 128")
    failed("rank3", "quarvel-onnx: activation must be 2-D [M, K], got shape [1, 2, 300]")
    failed("short_rows", "quarvel-onnx: packed weights len 393 != expected 396")
    failed("block_scale", "quarvel-onnx: unpack: row 2: block 0 carries internal scale 2.0; "
                          "Quarvel ONNX requires unit block scales")
    assert out["k_mismatch"].counts["ternary_mpgemm"] == 0
    row = lambda t: (scales[t] * trits[t]).astype(F32)  # noqa: E731
    assert out["scalar_token"].outputs["y"].shape == (k,)
    assert out["scalar_token"].outputs["y"].tolist() == row(2).tolist()
    got = out["tokens_1x3"].outputs["y"]
    assert got.shape == (1, 3, k) and got.tolist() == [[row(2).tolist(), row(0).tolist(), row(1).tolist()]]
    failed("token_n", "quarvel-onnx: token 3 at flat position 1 is outside vocabulary 0..3")
    failed("token_neg", "quarvel-onnx: token -1 at flat position 0 is outside vocabulary 0..3")
    # The embedding of ternary rows has no counter.
    for name in ("scalar_token", "tokens_1x3", "token_n"):
        assert set(out[name].counts.values()) == {0}, out[name].counts


def torch_attention(q, k, v, past):
    """float64 scaled_dot_product_attention with the cache heads repeated per query group
    and a causal mask shifted by the past."""
    import torch

    nq, heads, _ = q.shape
    nk, kv_heads, _ = k.shape
    group = heads // kv_heads
    to = lambda a: torch.from_numpy(a).double().permute(1, 0, 2)  # noqa: E731
    kk = torch.from_numpy(k).double().repeat_interleave(group, dim=1).permute(1, 0, 2)
    vv = torch.from_numpy(v).double().repeat_interleave(group, dim=1).permute(1, 0, 2)
    mask = torch.arange(nk)[None, :] <= (past + torch.arange(nq))[:, None]
    out = torch.nn.functional.scaled_dot_product_attention(to(q), kk, vv, attn_mask=mask)
    return out.permute(1, 0, 2).numpy()


def test_kv_attention_against_torch(driver, tmp_path):
    rng = np.random.default_rng(3)
    shapes = [(4, 0, 4, 2, 8), (1, 4, 2, 1, 16), (3, 4, 24, 4, 8), (5, 2, 6, 3, 4)]  # nq, past, heads, kv, dim
    cases, refs = [], {}
    for i, (nq, past, heads, kv_heads, dim) in enumerate(shapes):
        q = rng.standard_normal((nq, heads, dim)).astype(F32)
        k = rng.standard_normal((nq + past, kv_heads, dim)).astype(F32)
        v = rng.standard_normal((nq + past, kv_heads, dim)).astype(F32)
        attrs = dict(n_head=heads, n_kv_head=kv_heads, head_dim=dim)
        if i % 2:
            attrs["past_tokens"] = past
        model = fx.one_node_model("QuarvelKvAttention", KV_IN, **attrs)
        cases.append(fx.Case(f"kv{i}", model, {"q": q, "k_cache": k, "v_cache": v}, runs=2))
        refs[f"kv{i}"] = (torch_attention(q, k, v, past), v, past, heads // kv_heads)
    out = fx.run_cases(driver, tmp_path, cases)
    for name, (ref, v, past, group) in refs.items():
        got = out[name].outputs["y"]
        assert got.shape == ref.shape
        # Each output is a weighted mean of value rows and can cancel to near zero, so the bound
        # is relative to the values' magnitude.
        assert_close(got, ref, 16, scale=scale_of(v))
        assert out[name].counts["kv_attention"] == 2
        if past == 0:
            # The first query token sees only cache token 0: its value rows, exactly.
            assert got[0].tolist() == np.repeat(v[0], group, axis=0).tolist()


def test_kv_attention_errors_in_a_session(driver, tmp_path):
    model = fx.one_node_model("QuarvelKvAttention", KV_IN, n_head=2, n_kv_head=1, head_dim=4, past_tokens=3)
    q = np.ones((1, 2, 4), F32)
    kv = np.ones((5, 1, 4), F32)
    bad = kv.copy()
    bad.reshape(-1)[10] = np.inf
    cases = [
        fx.Case("past", model, {"q": q, "k_cache": kv, "v_cache": kv}),
        fx.Case("inf", model, {"q": q, "k_cache": kv[:4], "v_cache": bad[:4]}),
        fx.Case("short", model, {"q": np.ones((3, 2, 4), F32), "k_cache": kv[:2], "v_cache": kv[:2]}),
        fx.Case("empty", model, {"q": np.ones((0, 2, 4), F32), "k_cache": kv[:3], "v_cache": kv[:3]}),
    ]
    out = fx.run_cases(driver, tmp_path, cases)
    texts = {
        "past": "quarvel-onnx: inferred past 4 differs from declared past 3",
        "inf": "quarvel-onnx: KV attention v_cache[10] must be finite",
        "short": "quarvel-onnx: cache token count 2 is smaller than query count 3",
        "empty": "quarvel-onnx: invalid KV attention geometry: query_tokens, n_head, n_kv_head, and head_dim "
                 "must be positive",
    }
    for name, text in texts.items():
        assert out[name].runs[0].endswith(text), out[name].runs
        assert out[name].counts["kv_attention"] == 0
