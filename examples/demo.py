"""quarvel on a small built-in example: a ternary conversion in miniature.

A small weight matrix is fitted, group by group, as 1 to 3 additive ternary planes with
half-precision scales under the curvature of its own calibration activations; the
measured error curves then decide how many planes every group keeps under a
bits-per-weight budget. This is the conversion's core on a toy scale: no checkpoint, no
download.
"""

import random

import quarvel
from quarvel import _quarvel

ROWS, GROUP, SAMPLES = 8, 64, 256
TARGET_BPW = 3.2


def calibration_metric(rng):
    # Input Gram matrix of correlated activations, XᵀX / N: the curvature a group is fitted under.
    mix = [[rng.gauss(0.0, 1.0) * (0.5 if i != j else 1.0) for j in range(GROUP)] for i in range(GROUP)]
    gram = [0.0] * (GROUP * GROUP)
    for _ in range(SAMPLES):
        z = [rng.gauss(0.0, 1.0) for _ in range(GROUP)]
        x = [sum(mix[i][k] * z[k] for k in range(GROUP)) for i in range(GROUP)]
        for i in range(GROUP):
            xi = x[i] / SAMPLES
            row = i * GROUP
            for j in range(GROUP):
                gram[row + j] += xi * x[j]
    return gram


def main() -> None:
    rng = random.Random(7)
    print(f"quarvel {quarvel.__version__}  ({_quarvel.source_identity()})")
    print("compiled backends:", ", ".join(_quarvel.compiled_backends()))
    metric = calibration_metric(rng)
    weights = [[rng.gauss(0.0, 0.02) for _ in range(GROUP)] for _ in range(ROWS)]

    curves = []
    print(f"\nfitting {ROWS} groups of {GROUP} weights under their activation curvature")
    for row, w in enumerate(weights):
        base = sum(wi * sum(metric[i * GROUP + j] * w[j] for j in range(GROUP)) for i, wi in enumerate(w))
        curve = [base]
        for planes in (1, 2, 3):
            scales, trits, _, objective = _quarvel.fit_joint_ternary_dense(
                w, metric, planes, 25, 1e-6, 4, 1e12, "f16", False, False)
            curve.append(objective)
        curves.append(curve)
        rel = "  ".join(f"{p} plane{'s' if p > 1 else ' '}: {c / base:6.2%}" for p, c in zip((1, 2, 3), curve[1:]))
        print(f"  group {row}: relative curvature error  {rel}")

    counts, bpw = _quarvel.allocate_planes([GROUP] * ROWS, [1.0] * ROWS, curves, TARGET_BPW, 1, 3)
    print(f"\nplane counts under a {TARGET_BPW} bits-per-weight budget: {counts} ({bpw:.2f} bpw)")


if __name__ == "__main__":
    main()
