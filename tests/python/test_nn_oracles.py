"""The host numeric operators and the packaged host linear against torch, transformers and numpy.

The operators have no Python entry point of their own, so a small native driver built beside
the extension (tests/tools/nn_ops_driver.cpp) runs them on inputs written here.
"""


import numpy as np
import pytest
import torch

from array_exchange import run_driver
from float_bounds import assert_close, scale_of

F32 = np.float32


@pytest.fixture(scope="module")
def driver(native, native_tool):
    binary = native_tool("nn_ops_driver")

    def run(tmp_path, op, params, arrays):
        out = run_driver(binary, tmp_path, op, params, arrays)
        return lambda name, dtype: np.fromfile(out / name, dtype=dtype)

    return run


def bits(a):
    return np.asarray(a, dtype=F32).view(np.uint32)


# ---- canonical sum of squares ----


def lane_sum_squares(x):
    lanes = np.zeros(256, dtype=F32)
    x = np.asarray(x, dtype=F32)
    for start in range(0, len(x), 256):
        block = x[start:start + 256]
        lanes[: len(block)] = lanes[: len(block)] + block * block
    w = 128
    while w >= 1:
        lanes[:w] = lanes[:w] + lanes[w: 2 * w]
        w //= 2
    return lanes[0]


@pytest.mark.parametrize("case", ["ones-then-4096", "random-1", "random-257", "random-5120", "random-17409"])
def test_canonical_sum_matches_a_numpy_lane_emulation_bitwise(driver, tmp_path, case):
    if case == "ones-then-4096":
        x = np.concatenate([np.ones(256, F32), np.array([4096], F32)])
    else:
        n = int(case.split("-")[1])
        x = np.random.default_rng(n).uniform(-50, 50, n).astype(F32)
    read = driver(tmp_path, "sum_squares", {}, {"values.f32": x})
    got = read("out.f32", F32)
    assert bits(got[0]) == bits(lane_sum_squares(x))
    if case == "ones-then-4096":
        assert got[0] == F32(2**24 + 254)


# ---- activation quantisation ----


def test_quantiser_matches_torch_round_ties_to_even(driver, tmp_path):
    rng = np.random.default_rng(7)
    rows, cols = 6, 40
    x = rng.normal(size=(rows, cols)).astype(F32)
    x[0] = 0.0
    x[0, :2] = [0.5, -1.0]  # 63.5 rounds to 64
    x[1] = 0.0
    # Values that land exactly on .5 after scaling by 127 / 127 = 1.
    x[2] = (np.arange(cols, dtype=F32) - 20.0) + 0.5
    x[2, 0] = 127.0
    read = driver(tmp_path, "quantize", {"rows": rows, "cols": cols}, {"x.f32": x})
    q = read("q.f32", F32).reshape(rows, cols)
    scales = read("scales.f32", F32)

    t = torch.from_numpy(x)
    absmax = t.abs().amax(dim=1)
    m = torch.where(absmax > 0, torch.tensor(127.0) / absmax, torch.zeros(()))
    want = torch.round(t * m[:, None]).clamp(-128, 127)
    want_scales = absmax / torch.tensor(127.0)
    np.testing.assert_array_equal(bits(q), bits(want.numpy()))  # -0.5 rounds to -0.0 in both
    np.testing.assert_array_equal(bits(scales), bits(want_scales.numpy()))
    assert q[0, 0] == 64 and q[0, 1] == -127


# ---- partial rotary embedding ----


def test_partial_rope_matches_transformers_qwen35(driver, tmp_path):
    from transformers.models.qwen3_5.configuration_qwen3_5 import Qwen3_5TextConfig
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5TextRotaryEmbedding, apply_rotary_pos_emb

    heads, head_dim, theta = 4, 256, 10_000_000.0
    config = Qwen3_5TextConfig(
        hidden_size=1024, num_attention_heads=heads, head_dim=head_dim, max_position_embeddings=8192,
        rope_parameters={"rope_type": "default", "rope_theta": theta, "partial_rotary_factor": 0.25,
                         "mrope_section": [11, 11, 10], "mrope_interleaved": True},
    )
    rotary = Qwen3_5TextRotaryEmbedding(config)
    positions = np.array([0, 1, 2, 7, 31, 100, 511], dtype=np.uint64)
    x = np.random.default_rng(3).normal(size=(len(positions), heads, head_dim)).astype(F32)

    read = driver(tmp_path, "rope_partial",
                  {"heads": heads, "head_dim": head_dim, "rotary_dim": 64, "theta": theta},
                  {"values.f32": x, "positions.u64": positions})
    got = read("out.f32", F32).reshape(x.shape)

    t = torch.from_numpy(x)[None]  # batch, seq, heads, dim
    position_ids = torch.from_numpy(positions.astype(np.int64))[None]
    cos, sin = rotary(t, position_ids)
    assert cos.shape[-1] == 64
    # transformers' float32 angles, rotated in float64: near-zero outputs are differences of
    # products of the size of the inputs, so the bound is relative to the inputs' magnitude.
    want, _ = apply_rotary_pos_emb(t.double(), t.double(), cos.double(), sin.double(), unsqueeze_dim=2)
    want = want[0].numpy()
    assert_close(got[..., :64], want[..., :64], 8, scale=scale_of(x))
    np.testing.assert_array_equal(bits(got[..., 64:]), bits(x[..., 64:]))
    np.testing.assert_array_equal(bits(got[0]), bits(x[0]))  # position 0 is the identity


# ---- grouped-query attention ----


@pytest.mark.parametrize("tokens,kv_rows,past,heads,kv_heads,head_dim", [
    (5, 9, 4, 6, 2, 32),    # prefill after a cached prefix, more rows than visible
    (1, 12, 11, 24, 4, 64),  # one decode step, the Qwen head grouping
    (7, 7, 0, 4, 4, 16),    # plain causal prefill
])
def test_gqa_attention_matches_torch_eager(driver, tmp_path, tokens, kv_rows, past, heads, kv_heads, head_dim):
    rng = np.random.default_rng(tokens * 100 + heads)
    q = rng.normal(size=(tokens, heads, head_dim)).astype(F32)
    k = rng.normal(size=(kv_rows, kv_heads, head_dim)).astype(F32)
    v = rng.normal(size=(kv_rows, kv_heads, head_dim)).astype(F32)
    scale = float(F32(head_dim ** -0.5))
    read = driver(tmp_path, "attention",
                  {"tokens": tokens, "kv_rows": kv_rows, "past": past, "heads": heads, "kv_heads": kv_heads,
                   "head_dim": head_dim, "scale": scale},
                  {"q.f32": q, "k.f32": k, "v.f32": v})
    got = read("out.f32", F32).reshape(q.shape)

    group = heads // kv_heads
    tq = torch.from_numpy(q).double().transpose(0, 1)                                   # heads, tokens, dim
    tk = torch.from_numpy(k).double().transpose(0, 1).repeat_interleave(group, dim=0)   # heads, rows, dim
    tv = torch.from_numpy(v).double().transpose(0, 1).repeat_interleave(group, dim=0)
    scores = torch.matmul(tq, tk.transpose(1, 2)) * scale
    visible = torch.arange(kv_rows)[None, :] <= (past + torch.arange(tokens))[:, None]
    scores = scores.masked_fill(~visible, float("-inf"))
    want = torch.matmul(torch.softmax(scores, dim=-1), tv).transpose(0, 1).numpy()
    assert_close(got, want, 32)


# ---- host linear over packaged planes ----


def random_package_tensor(rng, rows, cols, group, codec, max_planes):
    coefficients = rows * cols
    tiles = -(-coefficients // 256)
    counts = rng.integers(1, max_planes + 1, size=tiles).astype(np.uint8)
    trits, scales, planes = [], [], []
    for t in range(tiles):
        length = min(256, coefficients - 256 * t)
        tile = []
        for _ in range(counts[t]):
            if codec == 2:  # S34: every group of four holds exactly one zero
                signs = rng.choice([-1, 1], size=4 * -(-length // 4))
                signs[np.arange(0, len(signs), 4) + rng.integers(0, 4, size=len(signs) // 4)] = 0
                plane = signs[:length].astype(np.int8)
            else:
                plane = rng.integers(-1, 2, size=length).astype(np.int8)
            s = rng.uniform(0.125, 4.0, size=-(-length // group)).astype(np.float16)
            trits.append(plane)
            scales.append(s.view(np.uint16))
            tile.append((plane, s.astype(F32)))
        planes.append(tile)
    return counts, np.concatenate(trits), np.concatenate(scales), planes


def ordered_numpy_product(planes, rows, cols, group, x):
    """float32 walk in the defined order, vectorised only across output and activation rows."""
    n = x.shape[0]
    coefficients = rows * cols
    trit = np.zeros((3, coefficients), np.int8)
    scale = np.zeros((3, coefficients), F32)
    present = np.zeros((3, coefficients), bool)
    for t, tile in enumerate(planes):
        for k, (plane, s) in enumerate(tile):
            span = slice(256 * t, 256 * t + len(plane))
            trit[k, span] = plane
            scale[k, span] = np.repeat(s, group)[: len(plane)]
            present[k, span] = True
    q = np.arange(rows)[:, None] * cols + np.arange(cols)[None, :]  # rows x cols coefficient index
    acc = np.zeros((n, rows), F32)
    partial = np.zeros((3, n, rows), F32)

    def flush(qs, mask):
        nonlocal acc
        for k in range(3):
            use = mask & present[k, qs]
            scaled = scale[k, qs][None, :] * partial[k]
            acc = np.where(use[None, :], acc + scaled, acc)
            partial[k] = np.where(mask[None, :], F32(0), partial[k])

    for c in range(cols):
        qs = q[:, c]
        if c > 0:
            starts = (qs % group) == 0
            flush(q[:, c - 1], starts)
        for k in range(3):
            t = trit[k, qs][None, :]
            a = x[:, c][:, None]
            partial[k] = np.where(t == 1, partial[k] + a, np.where(t == -1, partial[k] - a, partial[k]))
    flush(q[:, cols - 1], np.ones(rows, bool))
    return acc


@pytest.mark.parametrize("codec", [0, 1, 2], ids=["d2", "b3", "s34"])
@pytest.mark.parametrize("group", [64, 128])
@pytest.mark.parametrize("rows,cols,max_planes,n", [
    (3, 300, 3, 2),     # rows start inside tiles, a short last tile
    (129, 515, 2, 1),   # 260 tiles: a rank prefix, a short last tile
    (20, 1024, 3, 3),   # rows of whole tiles
    (4, 256, 1, 1),     # one plane everywhere
])
def test_host_linear_matches_numpy_in_order_and_the_dense_product(driver, tmp_path, codec, group, rows, cols,
                                                                 max_planes, n):
    rng = np.random.default_rng(rows * 7 + cols + group + codec)
    counts, trits, scales, planes = random_package_tensor(rng, rows, cols, group, codec, max_planes)
    x = rng.uniform(-3, 3, size=(n, cols)).astype(F32)
    read = driver(tmp_path, "host_linear",
                  {"rows": rows, "cols": cols, "group": group, "codec": codec, "n": n},
                  {"plane_counts.u8": counts, "trits.i8": trits, "scales.u16": scales, "x.f32": x})
    y = read("y.f32", F32).reshape(n, rows)
    dense = read("dense.f32", F32).reshape(rows, cols)

    np.testing.assert_array_equal(bits(y), bits(ordered_numpy_product(planes, rows, cols, group, x)))

    # Gathered rows: ((0 + s1·t1) + s2·t2) + s3·t3 in float32.
    want_dense = np.zeros(rows * cols, F32)
    exact = np.zeros(rows * cols, np.float64)
    for t, tile in enumerate(planes):
        span = slice(256 * t, 256 * t + len(tile[0][0]))
        for plane, s in tile:
            w = np.repeat(s, group)[: len(plane)] * plane.astype(F32)
            want_dense[span] = want_dense[span] + w
            exact[span] += w.astype(np.float64)
    np.testing.assert_array_equal(bits(dense.ravel()), bits(want_dense))

    # The float64 product of the rebuilt matrix, within the f32 rounding bound of the walk.
    w64 = exact.reshape(rows, cols)
    y64 = x.astype(np.float64) @ w64.T
    bound = (cols + 16) * 2.0**-24 * 1.01 * (np.abs(x.astype(np.float64)) @ np.abs(w64).T)
    assert np.all(np.abs(y.astype(np.float64) - y64) <= bound)
