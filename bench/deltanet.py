"""The Gated DeltaNet recurrence beside transformers' f32 torch recurrent rule, in one run.

Run with `make bench` (or `.venv/bin/python bench/deltanet.py [build-dir]`). At the pinned
model's state geometry (16 key heads, 48 value heads, 128 x 128 states) it times, for one token
and a 256-token prefill:
  torch     transformers' `torch_recurrent_gated_delta_rule` (l2-normalised q and k, f32, one
            torch thread) on random inputs of the same sizes;
  quarvel   bench_deltanet's recurrence from the build (our recurrence and gated norm: the
            torch row covers the recurrence only, so the ratio slightly favours torch);
and prints quarvel / torch. The committed -> staged state copy and a whole one-token step
are printed as measured.
"""

import json
import pathlib
import subprocess
import sys

from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def torch_times():
    import torch

    from transformers.models.qwen3_5.modeling_qwen3_5 import torch_recurrent_gated_delta_rule

    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(0)
    out = {}
    for n in (1, 256):
        q = torch.randn(1, n, 16, 128, generator=g)
        k = torch.randn(1, n, 16, 128, generator=g)
        v = torch.randn(1, n, 48, 128, generator=g)
        decay = -torch.rand(1, n, 48, generator=g)
        beta = torch.rand(1, n, 48, generator=g)
        state = torch.zeros(1, 48, 128, 128)

        def run():
            with torch.no_grad():
                torch_recurrent_gated_delta_rule(q, k, v, g=decay, beta=beta, initial_state=state,
                                                 output_final_state=True, use_qk_l2norm_in_kernel=True)

        out[n] = best_seconds(run, 3 if n > 1 else 20)
    return out


def quarvel_times(build):
    done = subprocess.run([str(pathlib.Path(build) / "bench_deltanet"), "--benchmark_format=json"],
                          capture_output=True, text=True, check=True)
    times = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        times[b["name"].removesuffix("/real_time")] = b["real_time"] * unit
    return times


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else ROOT / "build"
    base = torch_times()
    ours = quarvel_times(build)
    report = Report()
    for n in (1, 256):
        mine = ours[f"BM_DeltaNetRecurrence/{n}"]
        print(f"DeltaNet recurrence  n={n:<4} torch {base[n] * 1e3:9.3f} ms   quarvel {mine * 1e3:9.3f} ms")
        report.ratio(f"DeltaNet recurrence n={n} / torch recurrent rule", mine / base[n])
    print(f"committed -> staged copy        {ours['BM_DeltaNetStagedCopy'] * 1e6:9.1f} us")
    print(f"one-token step (hidden 64)      {ours['BM_DeltaNetStep'] * 1e3:9.3f} ms")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
