"""fit_joint_ternary_dense beside numpy evaluating as many dense quadratic forms.

A fit at n = 128, P = 3 with four deterministic restarts runs at most 3 * (E + 2) starts,
each evaluating at most 1 + 2 * max_iterations objectives (e - r)^T M (e - r). numpy
evaluates that many candidate reconstructions, one at a time as the solver does, and the
ratio of the two times is printed. Run: PYTHONPATH=build/python .venv/bin/python bench/joint_fit_dense.py
"""

import pathlib
import sys
import time

import numpy as np

from quarvel import _quarvel
from support.report import Report  # noqa: E402

N, PLANES, RESTARTS, ITERATIONS = 128, 3, 4, 8


def main():
    report = Report()
    rng = np.random.default_rng(0)
    a = rng.standard_normal((N + 16, N))
    m = a.T @ a / (N + 16)
    m = (m + m.T) / 2
    metric = m.ravel().tolist()
    groups = [(0.05 * rng.standard_normal(N)).astype(np.float32) for _ in range(16)]
    weights = [g.tolist() for g in groups]
    for relays in (False, True):
        starts = PLANES * (RESTARTS + (2 if relays else 0))
        candidates = starts * (1 + 2 * ITERATIONS)
        t0 = time.perf_counter()
        for w in weights:
            _quarvel.fit_joint_ternary_dense(w, metric, PLANES, ITERATIONS, 1e-6, RESTARTS, 1e6, "f16", relays,
                                             relays)
        ours = (time.perf_counter() - t0) / len(weights)
        recon = [(g + 0.01 * rng.standard_normal(N)).astype(np.float32) for g in groups]
        t0 = time.perf_counter()
        for g, r in zip(groups, recon):
            w64 = g.astype(np.float64)
            for _ in range(candidates):
                e = w64 - r.astype(np.float64)
                float(e @ m @ e)
        numpy = (time.perf_counter() - t0) / len(groups)
        print(f"relays={relays}: fit {1 / ours:9.1f} groups/s, numpy {candidates} quadratic forms "
              f"{1 / numpy:9.1f} groups/s")
        report.ratio(f"fit_joint_ternary_dense relays={relays} / numpy quadratic forms", ours / numpy)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
