"""Writes joint_vectors.txt: reference results computed with numpy for the joint-fit tests.

Run from this directory with the development venv: `python make_joint_vectors.py`.
Every float is written with float.hex(), so the C++ side reads the exact values back.
Each record is one line: a tag, then whitespace-separated fields (see the writers below).
"""

import itertools

import numpy as np

rng = np.random.default_rng(20261215)
out = []


def hx(values):
    return " ".join(float(v).hex() for v in np.ravel(values))


def ints(values):
    return " ".join(str(int(v)) for v in np.ravel(values))


# psd <n> <verdict 0|1> <n*n values>: clear-cut verdicts by eigvalsh.
def psd_record(m):
    m = np.asarray(m, dtype=np.float64)
    eig = np.linalg.eigvalsh(m)
    top = max(abs(eig).max(), 1e-300)
    if eig.min() >= -1e-12 * top:
        verdict = 1
    elif eig.min() <= -1e-3 * top:
        verdict = 0
    else:
        return
    out.append(f"psd {m.shape[0]} {verdict} {hx(m)}")


for n in (1, 2, 3, 5, 8, 12):
    for _ in range(4):
        k = max(1, n // 2)
        a = rng.standard_normal((k, n))
        psd_record(a.T @ a)  # rank deficient for n >= 2
        b = rng.standard_normal((n, n))
        g = b.T @ b
        psd_record(g + 0.1 * np.eye(n))
        lam = np.linalg.eigvalsh(g).max()
        psd_record(g - 0.05 * lam * np.eye(n))
        c = rng.standard_normal((n, n))
        psd_record((c + c.T) / 2)


def random_psd(n, rank=None):
    a = rng.standard_normal((rank or n, n))
    m = a.T @ a / n
    return (m + m.T) / 2


def gram(w, planes, metric_kind, metric):
    t = np.array(planes, dtype=np.float64)
    w64 = np.asarray(w, dtype=np.float32).astype(np.float64)
    if metric_kind == "dense":
        m = metric
    else:
        m = np.diag(metric)
    return t @ m @ t.T, t @ m @ w64


# solve <P> <n> <kind> <ridge> <limit> | w | trits | metric | lambda_min lambda_max rho x...
# kind: identity (metric of ones), diag, dense. x solves (G + rho I) x = b.
def solve_record(w, planes, kind, metric, ridge, limit):
    P, n = len(planes), len(w)
    G, b = gram(w, planes, kind, metric)
    eig = np.linalg.eigvalsh(G)
    lmin, lmax = eig.min(), eig.max()
    l0 = max(lmin, 0.0)
    extra = 0.0
    if lmax != 0:
        cond = lmax / l0 if l0 > 0 else np.inf
        if cond > limit:
            extra = max((lmax - limit * l0) / (limit - 1), 0.0)
    rho = max(ridge, extra)
    x = np.linalg.solve(G + rho * np.eye(P), b)
    out.append(
        f"solve {P} {n} {kind} {float(ridge).hex()} {float(limit).hex()} | {hx(w)} | {ints(planes)} | "
        f"{hx(metric)} | {hx([lmin, lmax, rho])} {hx(x)}"
    )


for P in (1, 2, 3):
    for n in (4, 9, 24):
        for kind in ("identity", "diag", "dense"):
            for trial in range(3):
                w = rng.standard_normal(n).astype(np.float32)
                planes = rng.integers(-1, 2, size=(P, n))
                if trial == 2 and P >= 2:
                    planes[1] = planes[0]  # singular normal equations: the ridge is raised
                if kind == "identity":
                    metric = np.ones(n)
                elif kind == "diag":
                    metric = rng.uniform(0.0, 3.0, n)
                else:
                    metric = random_psd(n)
                solve_record(w, planes, kind, metric, 1e-6, 1e6)

# assign <P> <n> | scales | w | trits: per weight, the first nearest digit combination.
digits = np.array([0, -1, 1])
for P in (1, 2, 3):
    for trial in range(6):
        n = 64
        scales = np.sort(rng.uniform(0.0, 2.0, P).astype(np.float32))[::-1].copy()
        if trial == 1 and P >= 2:
            scales[1] = scales[0]  # equal scales: many combinations tie
        if trial == 2:
            scales[-1] = np.float32(0.0)
        w = rng.uniform(-3, 3, n).astype(np.float32)
        # exact midpoints between candidates test the first-best rule
        w[: P * 2] = np.float32(scales[0] / 2)
        combos = [tuple(digits[(c // 3**p) % 3] for p in range(P)) for c in range(3**P)]
        cand = []
        for combo in combos:
            r = np.float32(0.0)
            for p in range(P):
                r = np.float32(r + np.float32(scales[p] * np.float32(combo[p])))
            cand.append(r)
        cand = np.array(cand, dtype=np.float32).astype(np.float64)
        err = (w.astype(np.float64)[:, None] - cand[None, :]) ** 2
        best = np.argmin(err, axis=1)
        trits = np.array([[combos[c][p] for c in best] for p in range(P)])
        out.append(f"assign {P} {n} | {hx(scales)} | {hx(w)} | {ints(trits)}")

# objective <n> | w | r | dense metric | (w - r)^T M (w - r)
for n in (1, 3, 8, 24):
    for _ in range(3):
        w = rng.standard_normal(n).astype(np.float32)
        r = (w + 0.1 * rng.standard_normal(n)).astype(np.float32)
        m = random_psd(n)
        e = w.astype(np.float64) - r.astype(np.float64)
        out.append(f"objective {n} | {hx(w)} | {hx(r)} | {hx(m)} | {float(e @ m @ e).hex()}")


# bound <P> <n> <kind> | w | metric | the least objective over every trit assignment with
# unconstrained least-squares scales (a lower bound for any fit).
def lower_bound(w, P, m):
    n = len(w)
    w64 = w.astype(np.float64)
    best = np.inf
    for flat in itertools.product((-1, 0, 1), repeat=n * P):
        t = np.array(flat, dtype=np.float64).reshape(P, n)
        G = t @ m @ t.T
        b = t @ m @ w64
        s = np.linalg.lstsq(G, b, rcond=None)[0]
        e = w64 - s @ t
        best = min(best, float(e @ m @ e))
    return max(best, 0.0)


for P, n in ((1, 4), (1, 6), (2, 3), (2, 4)):
    for kind in ("identity", "diag", "dense"):
        w = rng.standard_normal(n).astype(np.float32)
        if kind == "identity":
            metric, m = np.ones(n), np.eye(n)
        elif kind == "diag":
            metric = rng.uniform(0.1, 3.0, n)
            m = np.diag(metric)
        else:
            metric = random_psd(n) + 0.05 * np.eye(n)
            metric = (metric + metric.T) / 2
            m = metric
        out.append(f"bound {P} {n} {kind} | {hx(w)} | {hx(metric)} | {float(lower_bound(w, P, m)).hex()}")

with open("joint_vectors.txt", "w") as f:
    f.write("\n".join(out) + "\n")
print(len(out), "records")
