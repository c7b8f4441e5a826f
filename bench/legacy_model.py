"""The legacy GGUF model and ternary_matmul beside their floors, in one run.

Run with `make bench` (or `.venv/bin/python bench/legacy_model.py [build-dir]`). It
  - writes a 2560-wide, 4-layer model with TQ2_0 projections through gguf-py, loads it with
    Model.load and times Model.generate per new token (the prompt's prefill subtracted);
    beside it bench_legacy_model's BM_ProjectionFloor, the sum of the TernaryLinear forwards
    one token passes through, from the same run; the ratio shows what the rest of the model
    (norms, attention, rotary, head, list conversion) costs on top of its projections;
  - times ternary_matmul on 64 x 2560 activations against 2560 x 2560 weights beside numpy's
    f32 matmul of the same shape; the ratio shows the list-conversion and packing overhead.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import legacy_gguf_fixture as fx  # noqa: E402
from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402
from quarvel import _quarvel as native  # noqa: E402


def native_times(build, gguf_path):
    binary = pathlib.Path(build) / "bench_legacy_model"
    env = dict(os.environ, QUARVEL_BENCH_GGUF=str(gguf_path))
    done = subprocess.run([str(binary), "--benchmark_format=json"], capture_output=True, text=True, check=True,
                          env=env)
    times = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        times[b["name"].split("/")[0]] = b["real_time"] * unit
    return times


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else ROOT / "build"
    geometry = fx.Geometry(n_embd=2560, n_head=20, n_head_kv=5, n_ff=6912, layers=4, vocab=4096, n_ctx=256)
    prompt, new = [1, 2, 3, 4, 5, 6, 7, 8], 32
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "bench.gguf"
        fx.write_model(path, kind="tq2", tied=True, geometry=geometry)
        model = native.Model.load(str(path))
        prefill = best_seconds(lambda: model.generate(prompt, 0), 3)
        full = best_seconds(lambda: model.generate(prompt, new, eos=2**32 - 1), 3)
        times = native_times(build, path)
    per_token = (full - prefill) / new
    floor, step = times["BM_ProjectionFloor"], times["BM_DecodeStep"]
    print(f"Model.generate      {1 / per_token:8.1f} tokens/s   {per_token * 1e3:8.2f} ms/token   "
          f"decode step {step * 1e3:8.2f} ms   projection floor {floor * 1e3:8.2f} ms")
    report = Report()
    report.ratio("Model.generate per token / projection floor", per_token / floor)
    report.ratio("runner decode step / projection floor", step / floor)

    rng = np.random.default_rng(0)
    x = rng.standard_normal((64, 2560), dtype=np.float32)
    w = rng.integers(-1, 2, size=(2560, 2560))
    xl, wl = x.tolist(), w.tolist()
    wf = w.astype(np.float32)
    ours = best_seconds(lambda: native.ternary_matmul(xl, wl, 0.5), 3)
    base = best_seconds(lambda: x @ wf.T * np.float32(0.5), 3)
    print(f"ternary_matmul      64x2560 @ 2560x2560   numpy {base * 1e3:8.2f} ms   quarvel {ours * 1e3:8.2f} ms")
    report.ratio("ternary_matmul 64x2560 @ 2560x2560 / numpy", ours / base)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
