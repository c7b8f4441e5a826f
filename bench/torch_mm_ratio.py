#!/usr/bin/env python3
"""Our ternary forward product beside torch.mm in float32 on the same dense trit matrix.

Runs build/bench_cpu_mpgemm (or the binary given as the first argument) for the forward
cases, times torch.mm on a dense float32 matrix of the same shape with the same thread
count in this process, and prints our time over torch's.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parent.parent


def torch_ms(m: int, nk: int, threads: int) -> float:
    torch.set_num_threads(threads)
    w = torch.randint(-1, 2, (nk, nk), dtype=torch.float32)
    x = torch.randn(m, nk, dtype=torch.float32)
    for _ in range(3):
        torch.mm(x, w.T)
    best = float("inf")
    for _ in range(10):
        start = time.perf_counter()
        torch.mm(x, w.T)
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def main() -> int:
    binary = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "bench_cpu_mpgemm"
    out = subprocess.run(
        [str(binary), "--benchmark_filter=BM_Mpgemm", "--benchmark_format=json", "--benchmark_min_time=0.2"],
        check=True,
        capture_output=True,
        text=True,
    )
    cache: dict[tuple[int, int, int], float] = {}
    print(f"{'case':45s} {'ours ms':>10s} {'torch ms':>10s} {'ratio':>8s}")
    for bench in json.loads(out.stdout)["benchmarks"]:
        fields = dict(part.split(":") for part in bench["name"].split("/")[1:])
        m, nk, threads = int(fields["m"]), int(fields["nk"]), int(fields["threads"])
        key = (m, nk, threads)
        if key not in cache:
            cache[key] = torch_ms(m, nk, threads)
        ours = bench["real_time"]  # milliseconds, the benchmark's unit
        print(f"{bench['name']:45s} {ours:10.3f} {cache[key]:10.3f} {ours / cache[key]:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
