"""The host projections beside numpy's f32 BLAS product of the same shape, in one run.

Run with `make bench` (or `.venv/bin/python bench/projections.py [build-dir]`). For 1 and 2
threads it times, on random data:
  numpy     x @ W.T in float32 through the BLAS numpy links (OpenBLAS limited to that many
            threads, in a child process so the limit takes effect), the dense baseline of
            each product: 2560 x 6912 weights with 1 and 32 activation rows, and the tied head
            over a 128256 x 2560 table with one hidden state;
  quarvel   bench_projections from the build (Google Benchmark, real time), on the same
            shapes and pool thread counts;
and prints quarvel / numpy per row (below 1 means we are faster).
"""

import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402
ROWS, COLS = 2560, 6912
VOCAB, HIDDEN = 128256, 2560


def numpy_times():
    import numpy as np

    rng = np.random.default_rng(0)
    w = rng.standard_normal((ROWS, COLS), dtype=np.float32)
    out = {}
    for n in (1, 32):
        x = rng.standard_normal((n, COLS), dtype=np.float32)
        out[f"proj/{n}"] = best_seconds(lambda: x @ w.T, 5)
    del w
    table = rng.standard_normal((VOCAB, HIDDEN), dtype=np.float32)
    h = rng.standard_normal(HIDDEN, dtype=np.float32)
    out["head/1"] = best_seconds(lambda: table @ h, 5)
    return out


def quarvel_times(build, threads):
    binary = pathlib.Path(build) / "bench_projections"
    done = subprocess.run([str(binary), f"--benchmark_filter=/{threads}/real_time$", "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    times = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        name, n, _threads = b["name"].split("/")[:3]
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        times[(name, int(n))] = b["real_time"] * unit
    return times


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--numpy-child":
        print(json.dumps(numpy_times()))
        return 0
    build = sys.argv[1] if len(sys.argv) > 1 else ROOT / "build"
    rows = [("BM_TernaryForward", 1, "proj/1"), ("BM_TernaryForward", 32, "proj/32"),
            ("BM_Q2Forward", 1, "proj/1"), ("BM_Q2Forward", 32, "proj/32"),
            ("BM_UnembedExact", 1, "head/1")]
    report = Report()
    for threads in (1, 2):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                   MKL_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, __file__, "--numpy-child"], env=env, capture_output=True, text=True,
                               check=True)
        base = json.loads(child.stdout)
        ours = quarvel_times(build, threads)
        for name, n, key in rows:
            mine = ours[(name, n)]
            print(f"{name:<18} n={n:<3} threads={threads}   numpy {base[key] * 1e3:9.2f} ms   "
                  f"quarvel {mine * 1e3:9.2f} ms")
            report.ratio(f"{name} n={n} threads={threads} / numpy", mine / base[key])
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
