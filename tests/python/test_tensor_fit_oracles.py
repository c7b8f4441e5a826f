"""The tile-fit metric operations and the S34 plane search against numpy and Python.

The operations have no Python entry point of their own, so a native driver runs them on
inputs written here (see tests/tools/quantize_driver.cpp). Values are checked twice: against
float64 numpy formulas within a tolerance, and bit for bit against plain Python loops that
add the terms in the documented order (Python floats are IEEE doubles with one rounding per
operation).
"""


import numpy as np
import pytest

from array_exchange import exchange

F32 = np.float32
F64 = np.float64
METRICS = ["identity", "diag32", "diag64", "kfac", "dense"]


@pytest.fixture(scope="module")
def driver(native, native_tool):
    binary = native_tool("quantize_driver")

    def run(tmp_path, op, params, arrays):
        exchange(binary, tmp_path, [f"op {op}"] + [f"{key} {value}" for key, value in params.items()], arrays)
        return lambda name, dtype: np.fromfile(tmp_path / name, dtype=dtype)

    return run


class Metric:
    """One metric form with its driver encoding and its numpy meaning."""

    def __init__(self, kind, n, rng, scale=1.0):
        self.kind = kind
        self.params = {"metric": kind}
        self.arrays = {}
        if kind == "identity":
            self.weights = np.ones(n)
        elif kind == "diag32":
            d = (rng.uniform(0, 2, n) * scale).astype(F32)
            self.arrays["metric.f32"] = d
            self.weights = d.astype(F64)
        elif kind == "diag64":
            d = rng.uniform(0, 2, n) * scale
            self.arrays["metric.f64"] = d
            self.weights = d
        elif kind == "kfac":
            d = rng.uniform(0, 2, n) * scale
            oc, damping = float(rng.uniform(0.5, 2)), 1e-3
            self.arrays["metric.f64"] = d
            self.arrays["kfac.f64"] = np.array([oc, damping])
            self.weights = damping + oc * d
            self.oc, self.damping, self.diag = oc, damping, d
        else:
            a = rng.standard_normal((n + 3, n))
            m = a.T @ a / n * scale
            m = (m + m.T) / 2  # exactly symmetric, so the stored copy equals m
            self.params["dim"] = n
            self.arrays["metric.f64"] = m
            self.matrix = m
            self.weights = np.diag(m).copy()

    def dense(self):
        return self.matrix if self.kind == "dense" else np.diag(self.weights)

    # The documented term order, one Python float operation at a time.
    def ordered_objective(self, w, r):
        count = min(len(w), len(r))
        e = [float(F32(w[i])) - float(F32(r[i])) for i in range(count)]
        if self.kind == "dense":
            n = min(self.matrix.shape[0], count)
            m = self.matrix.tolist()
            s = 0.0
            for k in range(n):
                for i in range(n):
                    s += (e[k] * m[k][i]) * e[i]
            return s
        s = -0.0
        if self.kind == "identity":
            for x in e:
                s += x * x
        elif self.kind == "kfac":
            for i in range(min(count, len(self.diag))):
                s += e[i] * (e[i] * (self.damping + self.oc * float(self.diag[i])))
        else:
            for i in range(min(count, len(self.weights))):
                s += e[i] * (e[i] * float(self.weights[i]))
        return s

    def ordered_apply(self, v):
        v = [float(x) for x in v]
        if self.kind == "dense":
            n = self.matrix.shape[0]
            out = []
            for k in range(n):
                s = -0.0
                for j in range(min(n, len(v))):
                    s += float(self.matrix[k, j]) * v[j]
                out.append(s)
            return out
        if self.kind == "identity":
            return v
        if self.kind == "kfac":
            return [v[i] * (self.damping + self.oc * float(self.diag[i])) for i in range(min(len(v), len(self.diag)))]
        return [v[i] * float(self.weights[i]) for i in range(min(len(v), len(self.weights)))]


def bits64(values):
    return np.asarray(values, dtype=F64).view(np.uint64)


@pytest.mark.parametrize("kind", METRICS)
@pytest.mark.parametrize("n", [1, 5, 128])
def test_reconstruction_objective_matches_numpy(driver, tmp_path, kind, n):
    rng = np.random.default_rng(1000 + n + METRICS.index(kind))
    metric = Metric(kind, n, rng)
    w = rng.standard_normal(n).astype(F32)
    r = (w + rng.normal(0, 0.1, n)).astype(F32)
    read = driver(tmp_path, "objective", metric.params, {"weights.f32": w, "recon.f32": r, **metric.arrays})
    got = read("out.f64", F64)[0]
    e = w.astype(F64) - r.astype(F64)
    assert got == pytest.approx(e @ metric.dense() @ e, rel=1e-12, abs=1e-300)
    assert bits64(got) == bits64(metric.ordered_objective(w, r))


@pytest.mark.parametrize("kind", METRICS)
def test_reconstruction_objective_keeps_its_term_order_on_adversarial_values(driver, tmp_path, kind):
    # Residuals spanning 30 orders of magnitude with cancelling signs: any other order of
    # the sums changes low bits.
    rng = np.random.default_rng(77 + METRICS.index(kind))
    n = 64
    metric = Metric(kind, n, rng, scale=1.0)
    w = (rng.standard_normal(n) * 10.0 ** rng.integers(-15, 15, n)).astype(F32)
    r = (w * F32(0.5) + (rng.standard_normal(n) * 10.0 ** rng.integers(-15, 15, n)).astype(F32)).astype(F32)
    read = driver(tmp_path, "objective", metric.params, {"weights.f32": w, "recon.f32": r, **metric.arrays})
    got = read("out.f64", F64)[0]
    assert bits64(got) == bits64(metric.ordered_objective(w, r))


@pytest.mark.parametrize("kind", METRICS)
@pytest.mark.parametrize("length", [0, 7, 16])
def test_apply_metric_matches_numpy(driver, tmp_path, kind, length):
    rng = np.random.default_rng(500 + length + METRICS.index(kind))
    n = 16
    metric = Metric(kind, n, rng)
    v = rng.standard_normal(length) * 10.0 ** rng.integers(-8, 8, length)
    read = driver(tmp_path, "apply", metric.params, {"v.f64": v, **metric.arrays})
    got = read("out.f64", F64)
    expected = metric.ordered_apply(v)
    assert bits64(got).tolist() == bits64(expected).tolist()
    if kind == "dense":
        assert len(got) == n
        np.testing.assert_allclose(got, metric.matrix[:, :length] @ v, rtol=1e-9, atol=1e-9 * np.abs(v).max(initial=0))
        if length == 0:
            assert bits64(got).tolist() == bits64([-0.0] * n).tolist()
    else:
        assert len(got) == length
        np.testing.assert_allclose(got, metric.weights[:length] * v, rtol=1e-15)


# ---- the S34 plane search ----


def python_patterns(n):
    """Every digit vector of length n, least significant digit first, filtered and sorted."""
    kept = []
    for j in range(3**n):
        v = tuple([-1, 0, 1][(j // 3**k) % 3] for k in range(n))
        zeros = v.count(0)
        if (n == 4 and zeros == 1) or (n < 4 and zeros <= 1):
            kept.append(v)
    return sorted(kept)


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5])
def test_s34_patterns_match_a_python_enumeration(driver, tmp_path, n):
    got = driver(tmp_path, "patterns", {"n": n}, {})("out.i8", np.int8)
    expected = python_patterns(n)
    if n == 0:
        assert got.size == 0 and expected == [()]
        return
    assert [tuple(int(x) for x in row) for row in got.reshape(-1, n)] == expected
    if n == 4:
        assert len(expected) == 32 and expected[0] == (-1, -1, -1, 0) and expected[-1] == (1, 1, 1, 0)


def objective(metric, w, r):
    e = w.astype(F64) - r.astype(F64)
    return max(float(e @ metric.dense() @ e), 0.0)


@pytest.mark.parametrize("kind", ["identity", "diag32", "kfac", "dense"])
@pytest.mark.parametrize("restarts,sweeps", [(1, 1), (2, 3), (4, 10)])
def test_fit_s34_group_on_seeded_random_groups(driver, tmp_path, kind, restarts, sweeps):
    for seed in range(3):
        rng = np.random.default_rng(9000 + 31 * seed + restarts * 7 + sweeps)
        n = 128
        metric = Metric(kind, n, rng)
        w = (rng.standard_normal(n) * rng.uniform(0.01, 2.0)).astype(F32)
        params = dict(metric.params, em_restarts=restarts, sweeps=sweeps)
        arrays = {"weights.f32": w, **metric.arrays}
        runs = []
        for attempt in range(2):
            read = driver(tmp_path / f"{seed}-{attempt}", "fit_s34", params, arrays)
            runs.append((read("trits.i8", np.int8), read("scales.f32", F32), read("prefix.f64", F64)))
        trits, scales, prefix = runs[0]
        # Repeated runs are identical, bit for bit.
        for a, b in zip(runs[0], runs[1]):
            assert a.tobytes() == b.tobytes()
        planes = trits.reshape(3, n)
        # Every quad holds exactly one zero; scales are positive finite halves.
        assert ((planes.reshape(3, n // 4, 4) == 0).sum(axis=2) == 1).all()
        assert np.isin(planes, [-1, 0, 1]).all()
        assert (scales > 0).all() and np.isfinite(scales).all()
        assert (scales.astype(np.float16).astype(F32) == scales).all()
        # The prefix objectives are those of the f32 prefix reconstructions.
        r = np.zeros(n, dtype=F32)
        empty = objective(metric, w, r)
        previous = empty
        for p in range(3):
            r = (r + (scales[p] * planes[p].astype(F32)).astype(F32)).astype(F32)
            y = objective(metric, w, r)
            assert prefix[p] == pytest.approx(y, rel=1e-9, abs=1e-12)
            # Non-increasing within the tolerance max(|x| 1e-12, 1e-12).
            assert prefix[p] <= previous + max(abs(previous) * 1e-12, 1e-12)
            previous = prefix[p]
        assert prefix[2] < 0.25 * empty


def half_neighbours_best(metric, target, trits):
    """optimal_s34_scale as the search defines it, in Python floats and numpy halves."""
    t = [float(x) for x in trits]
    tgt = [float(F32(x)) for x in target]
    a = metric.ordered_apply(tgt)
    b = metric.ordered_apply(t)
    num, den = -0.0, -0.0
    for i in range(min(len(a), len(t))):
        num += a[i] * t[i]
    for i in range(min(len(b), len(t))):
        den += b[i] * t[i]
    s = num / den if num > 0 and den > 0 else 2.0**-24
    s = min(max(s, 2.0**-24), 65504.0)
    h = int(np.array(s, dtype=F64).astype(np.float16).view(np.uint16))
    best = None
    for c in (h - 1, h, h + 1):
        if c <= 0 or 0x7C00 <= c <= 0xFC00:
            continue  # zero is never offered; infinities, NaNs and negative halves are skipped
        scale = F32(np.array(c, dtype=np.uint16).view(np.float16))
        r = (scale * np.asarray(trits, dtype=F32)).astype(F32)
        y = max(metric.ordered_objective(np.asarray(target, dtype=F32), r), 0.0)
        if best is None or y < best[1]:
            best = (scale, y)
    return best


@pytest.mark.parametrize("kind", ["identity", "diag32", "kfac", "dense"])
@pytest.mark.parametrize("case", ["random", "tiny", "zero", "opposite", "huge"])
def test_optimal_s34_scale_matches_a_python_transcription(driver, tmp_path, kind, case):
    rng = np.random.default_rng(4000 + len(case) + METRICS.index(kind))
    n = 32
    metric = Metric(kind, n, rng)
    trits = np.array([p for _ in range(n // 4) for p in python_patterns(4)[rng.integers(32)]], dtype=np.int8)
    target = {
        "random": rng.standard_normal(n),
        "tiny": rng.standard_normal(n) * 1e-8,
        "zero": np.zeros(n),
        "opposite": -0.3 * trits,
        "huge": 1e6 * trits + rng.standard_normal(n),
    }[case].astype(F32)
    read = driver(tmp_path, "s34_scale", metric.params, {"target.f32": target, "trits.i8": trits, **metric.arrays})
    scale, score = read("scale.f32", F32)[0], read("score.f64", F64)[0]
    want_scale, want_score = half_neighbours_best(metric, target, trits)
    assert scale.view(np.uint32) == F32(want_scale).view(np.uint32)
    assert bits64(score) == bits64(want_score)
    assert scale >= F32(2.0**-24)
    if case in ("zero", "opposite"):
        assert scale == F32(2.0**-24)
    if case == "huge":
        assert scale == F32(65504.0)


@pytest.mark.parametrize("kind", ["identity", "diag32", "kfac", "dense"])
@pytest.mark.parametrize("restart", [0, 1, 3, 40])
def test_initial_s34_assignment_matches_a_python_transcription(driver, tmp_path, kind, restart):
    rng = np.random.default_rng(6000 + restart + METRICS.index(kind))
    n = 30  # seven quads and a short one of two
    metric = Metric(kind, n, rng)
    target = rng.standard_normal(n).astype(F32)
    scale = F32(np.float16(0.8))
    read = driver(
        tmp_path, "s34_initial", dict(metric.params, restart=restart),
        {"target.f32": target, "scale.f32": np.array([scale]), **metric.arrays},
    )
    got = read("out.i8", np.int8).tolist()
    want = []
    for start in range(0, n, 4):
        length = min(4, n - start)
        priced = []
        for p in python_patterns(length):
            cost = -0.0
            for i in range(length):
                e = float(target[start + i]) - float(scale) * p[i]
                cost += e * (e * float(metric.weights[start + i]))
            priced.append((cost, p))
        priced.sort(key=lambda cp: cp[0])  # stable: equal costs keep the smaller vector first
        want.extend(priced[min(restart, len(priced) - 1)][1])
    assert got == want
