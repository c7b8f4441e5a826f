"""How far a float32 result may stand from a floating-point reference computed elsewhere.

Two float32 computations of one sum that add in different orders (torch on another thread
count or vector width, our own kernels, ONNX Runtime) differ by a few units in the last place
of the terms they add, not of the result: an entry that cancels to nearly zero carries the
absolute error of the largest terms. A bound relative to each entry therefore breaks on
whichever entry happens to sit near zero on some machine. The bounds here are relative to the
magnitude of the compared array (its largest absolute entry, or a scale the caller names),
counted in float32 units in the last place of that magnitude: `ulps` of 64 allows each entry
an error of 64 x 2^-23 x max|reference|. Where the reference can be computed in float64 the
tests do so, so that the bound only has to cover our own float32 rounding.

With QUARVEL_FLOAT_BOUNDS_LOG naming a file, every comparison appends one JSON line: the
test's source line, the bound in units and the error seen in units. `make test-shake` runs the
suite over torch's thread counts and CPU capabilities with it and prints the worst case per
comparison (python tests/python/float_bounds.py LOG).
"""

import inspect
import json
import os
import sys

import numpy as np

FP32_UNIT = 2.0 ** -23


def scale_of(reference) -> float:
    """The magnitude the bound is relative to: the largest absolute entry."""
    a = np.abs(np.asarray(reference, dtype=np.float64))
    return float(a.max(initial=0.0))


def assert_close(got, reference, ulps, *, scale=None, err_msg=""):
    """Every entry of `got` within `ulps` float32 units of `scale` (by default the largest
    absolute entry of `reference`) of the reference."""
    got = np.asarray(got, dtype=np.float64)
    reference = np.asarray(reference, dtype=np.float64)
    assert got.shape == reference.shape, (got.shape, reference.shape, err_msg)
    magnitude = scale_of(reference) if scale is None else float(scale)
    assert magnitude > 0.0, "a bound relative to an all-zero reference means nothing"
    unit = FP32_UNIT * magnitude
    seen = float(np.abs(got - reference).max(initial=0.0)) / unit
    log = os.environ.get("QUARVEL_FLOAT_BOUNDS_LOG")
    if log:
        caller = inspect.stack()[1]
        site = f"{os.path.basename(caller.filename)}:{caller.lineno}"
        with open(log, "a") as f:
            f.write(json.dumps({"site": site, "ulps": ulps, "seen": seen}) + "\n")
    np.testing.assert_allclose(got, reference, rtol=0, atol=ulps * unit,
                               err_msg=f"{err_msg} (bound {ulps} float32 units of {magnitude:.6g}; "
                                       f"worst entry {seen:.1f} units)")


def summary(paths):
    """The worst error seen per comparison over the logs given, beside its bound."""
    worst, bound = {}, {}
    for path in paths:
        with open(path) as f:
            for line in f:
                row = json.loads(line)
                worst[row["site"]] = max(worst.get(row["site"], 0.0), row["seen"])
                bound[row["site"]] = row["ulps"]
    width = max((len(s) for s in worst), default=4)
    lines = [f"{'comparison':<{width}}  bound  worst  margin"]
    for site in sorted(worst, key=lambda s: worst[s] / bound[s], reverse=True):
        margin = bound[site] / worst[site] if worst[site] else float("inf")
        lines.append(f"{site:<{width}}  {bound[site]:>5}  {worst[site]:>5.1f}  {margin:>6.1f}x")
    return "\n".join(lines)


if __name__ == "__main__":
    print(summary(sys.argv[1:]))
