"""numpy f32 `W @ x` on dense matrices of the host-linear benchmark shapes.

The C++ benchmark (bench_host_drav_v2_linear) times the packaged product beside in-process
baselines; numpy cannot run inside it, so this prints the dense numpy time for the same
shapes and activation counts to set beside its ns_per_coef.
"""

import os
import time

# The host linear runs on the calling thread only; compare with one BLAS thread.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402


def best_of(f, reps=5):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(0)
    for rows, cols in [(17408, 5120), (5120, 17408)]:
        w = rng.standard_normal((rows, cols), dtype=np.float32)
        for n in (1, 8):
            x = rng.standard_normal((cols, n), dtype=np.float32)
            seconds = best_of(lambda: w @ x)
            print(f"numpy W@x {rows}x{cols} n={n}: {seconds * 1e3:.1f} ms, "
                  f"{seconds * 1e9 / (rows * cols * n):.3f} ns per coefficient")


if __name__ == "__main__":
    main()
