"""allocate_planes at 100,000 groups beside the plain-Python greedy loop it replaces.

Run with the build on the path: PYTHONPATH=build/python .venv/bin/python bench/allocate_planes.py
Prints both times (best of five) and their ratio; the two results are checked equal.
"""

import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from quarvel import _quarvel  # noqa: E402
from test_allocate_planes import reference_allocate  # noqa: E402
from support.report import Report  # noqa: E402



def main(groups=100_000, repeats=5):
    rng = random.Random(1)
    sizes = [rng.choice([128, 256, 512]) for _ in range(groups)]
    sens = [rng.random() * 2 for _ in range(groups)]
    curves = []
    for _ in range(groups):
        e = rng.random() * 10
        curve = [e]
        for _ in range(4):
            e *= 0.2 + 0.6 * rng.random()
            curve.append(e)
        curves.append(curve)
    args = (sizes, sens, curves, 3.2, 1, 4)

    def best(fn):
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            result = fn(*args)
            times.append(time.perf_counter() - t0)
        return min(times), result

    native_s, native = best(_quarvel.allocate_planes)
    python_s, python = best(reference_allocate)
    assert native[0] == python[0] and native[1] == python[1]
    print(f"allocate_planes  groups={groups}  native={native_s * 1e3:.1f} ms  python={python_s * 1e3:.1f} ms")
    report = Report()
    report.ratio(f"allocate_planes {groups} groups / the plain-Python loop", native_s / python_s)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
