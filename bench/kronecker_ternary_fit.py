"""fit_kronecker_ternary over one 64 x 1024 record (512 blocks, 3 planes, the default
settings) beside a Python loop of fit_joint_ternary_dense over the same blocks with the same
metrics (what the direct fit saves in conversion), and a numpy absmean ternary quantiser of
one plane as the quality floor (the ratio of the summed objectives e^T M e).
Run: PYTHONPATH=build/python .venv/bin/python bench/kronecker_ternary_fit.py
"""

import pathlib
import struct
import sys
import tempfile
import time

import numpy as np

from quarvel import _quarvel
from support.report import Report  # noqa: E402

ROWS, COLUMNS, GROUP = 64, 1024, 128


def make_record(root):
    rng = np.random.default_rng(0)
    n = 256
    builder = _quarvel.KroneckerEvidenceBuilder(root, 0, "bench.weight", ROWS, COLUMNS, "guided-fisher",
                                                "ab" * 32, "cd" * 32, "ef" * 32, 1e-3)
    x = rng.standard_normal((n, COLUMNS)).astype("<f4")
    g = rng.standard_normal((n, ROWS)).astype("<f4")
    builder.append_batch(x.tobytes(), n, output_factors_f32le=g.tobytes())
    builder.finish()
    return (pathlib.Path(root) / "000000.d2kf").read_bytes()


def fields(record):
    (name_len,) = struct.unpack_from("<I", record, 32)
    groups = COLUMNS // GROUP
    at = 184 + name_len
    grams = []
    for _ in range(groups):
        grams.append(np.frombuffer(record, dtype="<f8", count=GROUP * GROUP, offset=at + 4).reshape(GROUP, GROUP))
        at += 4 + 8 * GROUP * GROUP
    curvature = np.frombuffer(record, dtype="<f8", count=ROWS, offset=at)
    (damping,) = struct.unpack_from("<d", record, 48)
    return grams, curvature, damping


def main():
    report = Report()
    with tempfile.TemporaryDirectory() as root:
        record = make_record(root)
    weights = (0.05 * np.random.default_rng(1).standard_normal((ROWS, COLUMNS))).astype("<f4")
    grams, curvature, damping = fields(record)
    metrics = [[(grams[g] * curvature[r] + 0.0) + damping * np.eye(GROUP) for g in range(len(grams))]
               for r in range(ROWS)]
    blocks = ROWS * len(grams)

    t0 = time.perf_counter()
    out = _quarvel.fit_kronecker_ternary(weights.tobytes(), record)
    ours = time.perf_counter() - t0

    t0 = time.perf_counter()
    loop_objective = 0.0
    for r in range(ROWS):
        for g in range(len(grams)):
            m = metrics[r][g]
            block = weights[r, GROUP * g:GROUP * (g + 1)]
            fit = _quarvel.fit_joint_ternary_dense(block, m.ravel(), 3, 16, 1e-8, 4, 1e6, "f16", False, False)
            loop_objective += fit[3]
    loop = time.perf_counter() - t0
    if loop_objective != out[5]:
        report.fail(f"objectives differ: direct {out[5]!r}, loop {loop_objective!r}")

    absmean = 0.0
    for r in range(ROWS):
        for g in range(len(grams)):
            w = weights[r, GROUP * g:GROUP * (g + 1)].astype(np.float64)
            scale = np.float32(np.mean(np.abs(w)))
            t = np.clip(np.round(w / scale), -1, 1)
            e = w - (t * scale).astype(np.float32)
            absmean += float(e @ metrics[r][g] @ e)

    print(f"fit_kronecker_ternary {blocks / ours:9.1f} blocks/s; fit_joint_ternary_dense loop "
          f"{blocks / loop:9.1f} blocks/s; objective {out[5]:.6g} vs absmean {absmean:.6g}")
    report.ratio("fit_kronecker_ternary time / fit_joint_ternary_dense loop", ours / loop)
    report.ratio("fit_kronecker_ternary objective / absmean ternary objective", out[5] / absmean, at_most=1.0)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
