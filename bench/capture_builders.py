"""The evidence builders of one decoder layer and calibration window, beside a torch float64
Gram of the same distinct 128-column blocks, at the Qwen3.6-27B geometry, in one run.

A layer's capture (examples/convert_qwen36.py, LayerCapture) feeds one shared-forward group
whose members are the layer's linear maps, in module order, with one stream per distinct
input: for a DeltaNet layer in_proj_qkv, in_proj_z, in_proj_b and in_proj_a read the normed
hidden state, out_proj its own input, gate_proj and up_proj the normed residual and down_proj
the 17408 columns of the MLP's inner state; for a full-attention layer q_proj, k_proj and
v_proj read the normed hidden state and o_proj its own input, the MLP as before. The window
(2048 tokens by default) goes in as the capture cuts it, whole samples under the group's batch
budget.

  append    append_group over the window: every per-sample digest and every copy the
            builders make is inside
  finish    the group's finish: the reduction into one record per member and its verified
            publication in a scratch evidence directory (`--dir`, the system's temporary
            directory by default), one member after another (each install writes, syncs,
            reads back and reopens its record; three syncs a record)
  builders  the two together
  torch     x.T @ x in float64 over each distinct 128-column block of the same activations
            (already float64, one batched product per stream, so the baseline is the Gram
            alone), with as many torch threads as this process may use cores

and prints builders / torch and append / torch per layer kind last, with the kernel path
that ran, the thread count and the load. Medians of `--repeat` runs. Run it under
`taskset -c 0,1` for two threads; `--path avx2` (or portable, avx512) forces a kernel path
through the test-only extension, which also names the path that runs by default. A forced
avx2 or portable path holds torch's MKL and ATen to the same class of machine
(MKL_ENABLE_INSTRUCTIONS=AVX2 or SSE4_2, ATEN_CPU_CAPABILITY=avx2 or default) unless
`--torch-native`.

    python bench/capture_builders.py [--tokens 2048] [--repeat 3] [--path avx2] [--layers deltanet,attention]

`measure(kind, ...)` runs one layer kind and returns its figures, for other benchmarks.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
from support.report import Report  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The pinned geometry (src/nn/qwen35_config.cpp, pinned_qwen36_27b): hidden 5120, MLP 17408;
# DeltaNet 16 key heads and 48 value heads of 128; full attention 24 query heads and 4
# key-value heads of 256, the query projection doubled by its output gate.
HIDDEN, INNER = 5120, 17408
DELTANET_KEY, DELTANET_VALUE = 16 * 128, 48 * 128
ATTENTION_Q, ATTENTION_KV = 24 * 256, 4 * 256
# (name, rows, columns, stream) in module order; streams in order of first use.
MLP = [("mlp.gate_proj", INNER, HIDDEN, 2), ("mlp.up_proj", INNER, HIDDEN, 2), ("mlp.down_proj", HIDDEN, INNER, 3)]
LAYERS = {
    "deltanet": [("linear_attn.in_proj_qkv", 2 * DELTANET_KEY + DELTANET_VALUE, HIDDEN, 0),
                 ("linear_attn.in_proj_z", DELTANET_VALUE, HIDDEN, 0),
                 ("linear_attn.in_proj_b", 48, HIDDEN, 0),
                 ("linear_attn.in_proj_a", 48, HIDDEN, 0),
                 ("linear_attn.out_proj", HIDDEN, DELTANET_VALUE, 1)] + MLP,
    "attention": [("self_attn.q_proj", 2 * ATTENTION_Q, HIDDEN, 0),
                  ("self_attn.k_proj", ATTENTION_KV, HIDDEN, 0),
                  ("self_attn.v_proj", ATTENTION_KV, HIDDEN, 0),
                  ("self_attn.o_proj", HIDDEN, ATTENTION_Q, 1)] + MLP,
}
GROUP_BATCH_BYTES = 268435456
# What a forced kernel path holds torch to: MKL's and ATen's names for the same machine class.
TORCH_ISA = {"avx2": ("AVX2", "avx2"), "portable": ("SSE4_2", "default")}
DIGESTS = ("11" * 32, "22" * 32, "33" * 32)


def threads():
    """The cores this process may run on: the pool's width and torch's."""
    return len(os.sched_getaffinity(0))


def streams_of(members, tokens, seed):
    """One float32 activation matrix per stream, tokens × columns, the same for the same seed."""
    import torch

    columns = {}
    for _, _, c, s in members:
        columns[s] = c
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(tokens, columns[s], generator=g) for s in range(len(columns))]


def batches_of(streams):
    """The little-endian byte strings the capture hands over: whole samples under the budget."""
    samples, per_sample = streams[0].shape[0], 4 * sum(s.shape[1] for s in streams)
    step = max(1, GROUP_BATCH_BYTES // per_sample)
    out = []
    for start in range(0, samples, step):
        n = min(step, samples - start)
        out.append(([s[start:start + n].numpy().astype("<f4").tobytes() for s in streams], n))
    return out


def run_builders(native, members, batches, scratch):
    """append_group over the batches, then finish; the wall seconds of each."""
    evidence = tempfile.mkdtemp(dir=scratch)
    try:
        group = native.KroneckerSharedForwardGroup(
            evidence, [(k, f"model.language_model.layers.0.{n}.weight", r, c, s) for k, (n, r, c, s) in
                       enumerate(members)], "input-hessian", *DIGESTS, 1e-4)
        start = time.perf_counter()
        for buffers, n in batches:
            group.append_group(buffers, n)
        appended = time.perf_counter()
        group.finish()
        return appended - start, time.perf_counter() - appended
    finally:
        shutil.rmtree(evidence)


def run_torch(stacks):
    """The float64 Gram of every block, one batched product per stream; the wall seconds."""
    import torch

    start = time.perf_counter()
    for b in stacks:
        torch.bmm(b.transpose(1, 2), b)
    return time.perf_counter() - start


def measure(kind, native=None, tokens=2048, repeat=3, scratch=None):
    """Builders and torch float64 Gram for one layer kind ("deltanet" or "attention"):
    {"append": s, "finish": s, "builders": s, "torch": s, "ratio": builders / torch,
    "append_ratio": append / torch, "members", "blocks", "group_blocks"}, the seconds being
    medians of `repeat` runs alternating between the builders and torch."""
    import torch

    if native is None:
        from quarvel import _quarvel as native
    torch.set_num_threads(threads())
    members = LAYERS[kind]
    streams = streams_of(members, tokens, seed=len(kind))
    batches = batches_of(streams)
    # One (blocks, tokens, 128) stack per stream: a loop of small products would measure
    # torch's threading of each call rather than its arithmetic.
    stacks = [torch.stack([s[:, c:c + 128] for c in range(0, s.shape[1], 128)]).double() for s in streams]
    ours, theirs = [], []
    run_builders(native, members, batches[:1] if len(batches) > 1 else batches, scratch)  # warm-up
    run_torch(stacks)
    for _ in range(repeat):
        ours.append(run_builders(native, members, batches, scratch))
        theirs.append(run_torch(stacks))
    a = statistics.median(x for x, _ in ours)
    f = statistics.median(y for _, y in ours)
    b = statistics.median(x + y for x, y in ours)
    t = statistics.median(theirs)
    return {"append": a, "finish": f, "builders": b, "torch": t, "ratio": b / t, "append_ratio": a / t,
            "members": len(members), "blocks": sum(b.shape[0] for b in stacks),
            "group_blocks": sum(c // 128 for _, _, c, _ in members)}


def testing_module():
    import importlib.util

    found = sorted((ROOT / "build" / "tests-python").glob("_quarvel_testing*.so"))
    if not found:
        raise SystemExit("--path needs the test-only extension build/tests-python/_quarvel_testing*.so")
    spec = importlib.util.spec_from_file_location("_quarvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tokens", type=int, default=2048)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--path", help="force a curvature kernel path (test-only extension)")
    ap.add_argument("--layers", default="deltanet,attention")
    ap.add_argument("--dir", help="scratch directory for the evidence records")
    ap.add_argument("--torch-native", action="store_true", help="leave torch's instruction set alone with --path")
    a = ap.parse_args()
    torch_isa = "native"
    if a.path in TORCH_ISA and not a.torch_native:
        # Before torch is loaded: MKL and ATen read these once.
        mkl, aten = TORCH_ISA[a.path]
        os.environ["MKL_ENABLE_INSTRUCTIONS"], os.environ["ATEN_CPU_CAPABILITY"] = mkl, aten
        torch_isa = f"MKL {mkl}, ATen {aten}"
    from quarvel import _quarvel as native

    if a.path:
        native = testing_module()
        if not native.force_curvature_kernel_path(a.path):
            raise SystemExit(f"kernel path {a.path} is not available here")
    try:
        path = (native if a.path else testing_module()).curvature_kernel_path()
    except SystemExit:
        path = "default"  # no test-only extension to name it
    report = Report()
    for kind in a.layers.split(","):
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        r = measure(kind, native, a.tokens, a.repeat, a.dir)
        print(f"{kind:<10} {r['members']} members, {r['group_blocks']} group blocks, {r['blocks']} distinct: "
              f"append {r['append']:.3f} s + finish {r['finish']:.3f} s = builders {r['builders']:.3f} s, "
              f"torch float64 Gram {r['torch']:.3f} s (torch {torch_isa}; load {load})", flush=True)
        where = f"{path} path, {threads()} threads, load {load}"
        report.ratio(f"{kind} append / torch f64 Gram ({where})", r["append_ratio"], at_most=1.5)
        report.ratio(f"{kind} builders / torch f64 Gram ({where})", r["ratio"], at_most=1.5)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
