#!/usr/bin/env python3
"""The native ternary linear layer beside torch.nn.functional.linear in the same run.

Reports the per-call cost of a small forward with 1, 100 and 4096 live cache entries (the
purge and identity scan are linear in the entries), a miss (quantise, pack, upload) apart
from a hit, and a hit at input [32, 4096] x master [4096, 4096] as a ratio to float32
F.linear. Run with the build's python package on PYTHONPATH.
"""

from __future__ import annotations

import pathlib
import sys

import torch
import torch.nn.functional as F

from quarvel import _quarvel as native
from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402


class Owner(torch.nn.Module):
    pass


def per_call_overhead(report) -> None:
    x, w, s = torch.randn(1, 16), torch.randn(8, 16), torch.ones(8)
    for live in (1, 100, 4096):
        native._ternary_linear_cache_clear()
        owners = [Owner() for _ in range(live)]
        for owner in owners:
            native._ternary_linear_cpu_dlpack(x, w, None, s, owner, 0, 0)
        target = owners[0]  # the least recently used: the scan reaches the back of the queue
        t = best_seconds(lambda: native._ternary_linear_cpu_dlpack(x, w, None, s, target, 0, 0), 200, warm_up=False)
        base = best_seconds(lambda: F.linear(x, w), 200, warm_up=False)
        print(f"small hit, {live:5d} live entries: {t * 1e6:8.1f} us")
        report.ratio(f"small cache hit, {live} live entries / F.linear", t / base)


def large_layer(report) -> None:
    native._ternary_linear_cache_clear()
    x, w, s = torch.randn(32, 4096), torch.randn(4096, 4096), torch.rand(4096) + 0.5
    owners = iter([Owner() for _ in range(8)])
    miss = best_seconds(lambda: native._ternary_linear_cpu_dlpack(x, w, None, s, next(owners), 0, 0), 3, warm_up=False)
    owner = Owner()
    native._ternary_linear_cpu_dlpack(x, w, None, s, owner, 0, 0)
    hit = best_seconds(lambda: native._ternary_linear_cpu_dlpack(x, w, None, s, owner, 0, 0), 10, warm_up=False)
    base = best_seconds(lambda: F.linear(x, w), 10, warm_up=False)
    print(f"[32, 4096] x [4096, 4096] miss: {miss * 1e3:8.2f} ms")
    print(f"[32, 4096] x [4096, 4096] hit:  {hit * 1e3:8.2f} ms  (F.linear {base * 1e3:.2f} ms)")
    report.ratio("[32, 4096] x [4096, 4096] cache hit / F.linear", hit / base)


if __name__ == "__main__":
    report = Report()
    per_call_overhead(report)
    large_layer(report)
    sys.exit(report.finish())
