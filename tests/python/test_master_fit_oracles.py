"""Tensor-master payloads against numpy, fitted by a native test driver.

The fit driver has no Python entry point, so a native test driver runs it on inputs written
here (tests/tools/master_fit_driver.cpp) and writes the payload. The frames are
decoded here from their documented layout, and every tile's curvature and plain losses are
recomputed from the decoded planes with numpy, group by group under the tensor's metric.
"""


import numpy as np
import pytest

from array_exchange import exchange

F32 = np.float32


@pytest.fixture(scope="module")
def driver(native, native_tool):
    binary = native_tool("master_fit_driver")

    def run(tmp_path, params, arrays):
        exchange(binary, tmp_path, [f"{key} {value}" for key, value in params.items()], arrays)
        return (tmp_path / "payload.u8").read_bytes()

    return run


def psd(n, rng):
    a = rng.standard_normal((n + 3, n))
    m = a.T @ a / n
    return (m + m.T) / 2  # exactly symmetric, so the fit's stored copy equals it


def b3_decode(data, n):
    digits = np.frombuffer(data, dtype=np.uint8).astype(np.int64)[:, None] // 3 ** np.arange(5) % 3
    return (digits.reshape(-1) - 1)[:n].astype(np.int8)


def decode_payload(payload, count, pmax):
    tiles, pos = [], 0
    for start in range(0, count, 256):
        n = min(256, count - start)
        admissible = payload[pos]
        pos += 1
        losses = np.frombuffer(payload[pos : pos + 16 * pmax], dtype="<f8").reshape(pmax, 2)
        pos += 16 * pmax
        planes = []
        for _ in range(pmax):
            b3 = (n + 4) // 5
            trits = b3_decode(payload[pos : pos + b3], n)
            pos += b3
            groups = (n + 127) // 128
            scales = np.frombuffer(payload[pos : pos + 2 * groups], dtype="<f2").astype(F32)
            pos += 2 * groups
            planes.append((trits, scales))
        tiles.append((admissible, losses, planes))
    assert pos == len(payload)
    return tiles


class Case:
    def __init__(self, geometry, rows, columns, codec, max_planes, seed):
        rng = np.random.default_rng(seed)
        self.count = rows * columns
        self.weights = (rng.standard_normal(self.count) * 0.05).astype(F32)
        self.params = dict(rows=rows, columns=columns, geometry=geometry, codec=codec, max_planes=max_planes,
                           em_restarts=2, sweeps=3)
        self.arrays = {"weights.f32": self.weights}
        self.codec, self.pmax = codec, max_planes
        if geometry == "diag":
            d = rng.uniform(0.1, 3.0, self.count).astype(F32)
            self.arrays["diag.f32"] = d
            self.metric = lambda g, n: np.diag(d[128 * g : 128 * g + n].astype(np.float64))
        elif geometry == "dense":
            ms = [psd(min(128, self.count - g0), rng) for g0 in range(0, self.count, 128)]
            self.arrays["dense.f64"] = np.concatenate([m.reshape(-1) for m in ms])
            self.metric = lambda g, n: ms[g]
        else:
            blocks = [psd(128, rng) for _ in range(columns // 128)]
            oc = rng.uniform(0.5, 2.0, rows)
            damping = 1e-3
            self.arrays["blocks.f64"] = np.concatenate([b.reshape(-1) for b in blocks])
            self.arrays["oc.f64"] = oc
            self.arrays["damping.f64"] = np.array([damping])
            per_row = columns // 128
            self.metric = lambda g, n: oc[g // per_row] * blocks[g % per_row] + damping * np.eye(128)


CASES = [
    ("diag", 3, 300, "B3", 3),
    ("dense", 2, 200, "B3", 2),
    ("kron", 3, 256, "B3", 3),
    ("diag", 1, 300, "S34", 3),
    ("kron", 2, 128, "S34", 2),
]


@pytest.mark.parametrize("geometry,rows,columns,codec,pmax", CASES)
def test_every_loss_recomputes_from_the_decoded_planes(driver, tmp_path, geometry, rows, columns, codec, pmax):
    case = Case(geometry, rows, columns, codec, pmax, seed=rows * columns + pmax)
    payload = driver(tmp_path, case.params, case.arrays)
    tiles = decode_payload(payload, case.count, pmax)
    for t, (admissible, losses, planes) in enumerate(tiles):
        start = 256 * t
        n = min(256, case.count - start)
        curvature = np.zeros(pmax)
        plain = np.zeros(pmax)
        for g0 in range(0, n, 128):
            m = min(128, n - g0)
            w = case.weights[start + g0 : start + g0 + m]
            metric = case.metric((start + g0) // 128, m)
            r = np.zeros(m, dtype=F32)
            for p, (trits, scales) in enumerate(planes):
                # f32 products and sums, one rounding each, plane after plane
                r = (r + scales[g0 // 128] * trits[g0 : g0 + m].astype(F32)).astype(F32)
                e = w.astype(np.float64) - r.astype(np.float64)
                curvature[p] += e @ metric @ e
                plain[p] += e @ e
        np.testing.assert_allclose(losses[:, 0], curvature, rtol=1e-9, atol=1e-15)
        np.testing.assert_allclose(losses[:, 1], plain, rtol=1e-9, atol=1e-15)
        assert np.all(np.isfinite(losses)) and not np.any(np.signbit(losses))

        c = losses[:, 0]
        if codec == "S34":
            # The family ends at the first prefix that does not strictly improve.
            assert 1 <= admissible <= pmax
            assert all(c[k] < c[k - 1] for k in range(1, admissible))
            assert admissible == pmax or c[admissible] >= c[admissible - 1]
            for trits, _ in planes:
                quads = trits[: n - n % 4].reshape(-1, 4)
                assert np.all((quads == 0).sum(axis=1) == 1)
                assert (trits[n - n % 4 :] == 0).sum() <= 1
        else:
            assert admissible == pmax
            assert all(c[k] <= c[k - 1] + max(abs(c[k - 1]) * 1e-12, 1e-12) for k in range(1, pmax))
        for _, scales in planes:
            assert np.all(np.isfinite(scales)) and np.all(scales >= 0)
