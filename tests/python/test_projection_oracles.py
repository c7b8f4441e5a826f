"""The quantized projections against gguf-py and numpy.

The projections have no Python entry point of their own, so a native test driver runs them on
inputs written here (see tests/tools/projection_driver.cpp). QUARVEL_WEIGHTS reaches the
driver through the environment of its process, the way the program reads it.
"""

import os

import numpy as np
import pytest
from gguf import GGMLQuantizationType
from gguf.quants import quantize

from array_exchange import run_driver

F32 = np.float32


@pytest.fixture(scope="module")
def driver(native, native_tool):
    binary = native_tool("projection_driver")

    def run(tmp_path, op, params, arrays, weights=None):
        env = {k: v for k, v in os.environb.items() if k != b"QUARVEL_WEIGHTS"}
        if weights is not None:
            env[b"QUARVEL_WEIGHTS"] = weights
        return run_driver(binary, tmp_path, op, params, arrays, env)

    return run


def bits(a):
    return np.asarray(a, dtype=F32).view(np.uint32)


def random_trits(rng, rows, cols, zero_blocks=()):
    trits = rng.integers(-1, 2, size=(rows, cols)).astype(np.int8)
    for r, start in zero_blocks:
        trits[r, start:start + 256] = 0
    return trits


# ---- QUARVEL_WEIGHTS ----


@pytest.mark.parametrize("value, result", [
    (None, "tq2"),
    (b"", "tq2"),
    (b"tq2", "tq2"),
    (b"tq1", "tq1"),
    (b"TQ1", 'backend error: QUARVEL_WEIGHTS="TQ1" — use tq1 or tq2'),
    (b"tq1\n", 'backend error: QUARVEL_WEIGHTS="tq1\\n" — use tq1 or tq2'),
    (b"tq\xff", "backend error: QUARVEL_WEIGHTS: environment variable was not valid unicode"),
])
def test_weights_format_reads_the_process_environment(driver, tmp_path, value, result):
    out = driver(tmp_path, "weights_format", {}, {}, weights=value)
    assert (out / "result.txt").read_text(encoding="utf-8") == result


# ---- packed rows against gguf-py ----


@pytest.mark.parametrize("fmt, qtype, block", [("tq1", GGMLQuantizationType.TQ1_0, 54),
                                               ("tq2", GGMLQuantizationType.TQ2_0, 66)])
def test_packed_rows_are_ggufs_blocks(driver, tmp_path, fmt, qtype, block):
    rng = np.random.default_rng(3)
    rows, cols = 6, 700  # three blocks per row, the last one partial
    trits = random_trits(rng, rows, cols, zero_blocks=[(1, 256), (4, 0)])
    out = driver(tmp_path, "pack_rows", {"rows": rows, "cols": cols, "format": fmt}, {"trits.i8": trits})
    ours = np.fromfile(out / "packed.u8", dtype=np.uint8).reshape(rows, 3, block)
    padded = np.zeros((rows, 768), dtype=np.float32)
    padded[:, :cols] = trits
    theirs = quantize(padded, qtype).reshape(rows, 3, block)
    one = np.array([0x00, 0x3C], dtype=np.uint8)
    for r in range(rows):
        for b in range(3):
            if np.any(padded[r, 256 * b:256 * (b + 1)] != 0):
                assert np.array_equal(ours[r, b], theirs[r, b]), (r, b)
            else:
                # gguf-py gives an all-zero block the scale 0; the row scale is kept outside
                # our blocks, so every one of ours carries 1.0.
                assert np.array_equal(ours[r, b, :-2], theirs[r, b, :-2]), (r, b)
                assert np.array_equal(theirs[r, b, -2:], [0, 0])
            assert np.array_equal(ours[r, b, -2:], one)


# ---- the products against numpy ----


def quantize_rows(x):
    """Per-row absmax int8 levels (ties to even) and scales, in f32 as the runtime computes them."""
    x = np.asarray(x, dtype=F32)
    absmax = np.max(np.abs(x), axis=1)
    q = np.zeros_like(x)
    scales = np.zeros(len(x), dtype=F32)
    for i, a in enumerate(absmax):
        if a == 0:
            continue
        inv = F32(127) / a
        q[i] = np.clip(np.rint(x[i] * inv), -128, 127)
        scales[i] = a / F32(127)
    return q, scales


@pytest.mark.parametrize("weights, fmt", [(b"tq1", "tq1"), (b"tq2", "tq2"), (None, "tq2")])
def test_ternary_forward_matches_numpy_bitwise(driver, tmp_path, weights, fmt):
    rng = np.random.default_rng(11)
    n, rows, cols = 5, 29, 700
    trits = random_trits(rng, rows, cols)
    scales = rng.uniform(0.01, 2.0, rows).astype(F32)
    x = rng.uniform(-4, 4, (n, cols)).astype(F32)
    x[2] = 0
    x[3, 17] = 1000  # one dominant value: most levels round to small integers
    out = driver(tmp_path, "ternary_forward", {"rows": rows, "cols": cols, "n": n},
                 {"trits.i8": trits, "scales.f32": scales, "x.f32": x}, weights=weights)
    assert (out / "format.txt").read_text() == fmt
    got = np.fromfile(out / "y.f32", dtype=F32).reshape(n, rows)
    q, act = quantize_rows(x)
    sums = (q.astype(np.int64) @ trits.T.astype(np.int64)).astype(F32)  # exact: |sum| < 2^24
    want = (scales[None, :] * sums).astype(F32) * act[:, None]
    assert np.array_equal(bits(got), bits(want))
    assert np.all(bits(got[2]) == 0)


def q2_blocks(rng, rows, blocks_per_row, uniform=None, zero_scales=()):
    codes = rng.integers(0, 3, size=(rows, blocks_per_row, 64)).astype(np.uint8)
    if uniform is None:
        scales = rng.uniform(-1.5, 1.5, (rows, blocks_per_row)).astype(np.float16)
    else:
        scales = np.full((rows, blocks_per_row), np.float16(uniform))
    for r, b, z in zero_scales:
        scales[r, b] = np.float16(z)
    packed = np.zeros((rows, blocks_per_row, 18), dtype=np.uint8)
    packed[:, :, 0:2] = scales.view(np.uint8).reshape(rows, blocks_per_row, 2)
    c = codes.reshape(rows, blocks_per_row, 16, 4)
    packed[:, :, 2:] = c[..., 0] | (c[..., 1] << 2) | (c[..., 2] << 4) | (c[..., 3] << 6)
    return packed, codes, scales


@pytest.mark.parametrize("uniform", [None, 0.3])
def test_q2_forward_matches_numpy_bitwise(driver, tmp_path, uniform):
    rng = np.random.default_rng(21)
    n, rows, per_row = 4, 37, 13
    cols = 64 * per_row
    zero = [(0, 3, 0.0), (5, 0, -0.0), (36, 12, -0.0)]
    packed, codes, scales = q2_blocks(rng, rows, per_row, uniform, zero)
    x = rng.uniform(-3, 3, (n, cols)).astype(F32)
    x[1] = 0
    params = {"rows": rows, "cols": cols, "n": n}
    if uniform is not None:
        params["uniform"] = uniform
    out = driver(tmp_path, "q2_forward", params, {"blocks.u8": packed, "x.f32": x})
    got = np.fromfile(out / "y.f32", dtype=F32).reshape(n, rows)

    q, act = quantize_rows(x)
    weights = codes.astype(np.int64) - 1
    skip = (scales.view(np.uint16) & 0x7FFF) == 0
    want = np.zeros((n, rows), dtype=F32)
    for i in range(n):
        qb = q[i].astype(np.int64).reshape(per_row, 64)
        block_sums = np.einsum("rbe,be->rb", weights, qb).astype(F32)  # exact integers
        total = np.zeros(rows, dtype=F32)
        for b in range(per_row):  # block after block, as the runtime adds them
            if uniform is None:
                term = block_sums[:, b] * scales[:, b].astype(F32)
            else:
                term = block_sums[:, b]
            total = total + np.where(skip[:, b], F32(0), term)
        if uniform is not None:
            total = total * F32(uniform)
        want[i] = total * act[i]
    assert np.array_equal(bits(got), bits(want))
    assert np.all(bits(got[1]) == 0)
