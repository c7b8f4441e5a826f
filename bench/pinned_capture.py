"""The layer-wise capture of examples/convert_qwen36.py at the Qwen3.6-27B geometry, beside the
limits measured in the same run: the yardstick of the capture stage.

Over a sparse checkpoint of the pinned geometry whose tensors the run reads are filled with
random values first (zeros would give all-zero Gram blocks, which the builders refuse), with
the shipped admission, capture session, token pack and builders, it runs the embedding, the
decoder layers named (by default the first four: three DeltaNet layers and one full-attention
layer, the two kinds of the schedule), the final norm, the language head's input and the
drafter, and prints where each layer's time went. The other layers' records stay missing, so
nothing is sealed.

Then, per layer kind, the same run measures:
- the layer's forward, as the capture runs it, median and slowest of --reps (with --busy, while
  one busy process per core keeps every core busy);
- the GEMM time of the layer's linears at torch's rate: torch matmul of the same shapes in the
  same dtype, interleaved with the forwards;
- the evidence builders fed one forward's inputs (the copies into their byte strings, the
  appends and the finish), beside a torch float64 Gram of the same distinct 128-column blocks
  (widening included) on the same threads.

Then the same layers run again under a Fisher kind (--fisher, default guided-fisher; "none"
leaves it out): the forward sweep keeping each layer's input, the loss at the language head
(whose rows are filled too) and the drafter, and the backward sweep from the top layer down,
each layer's forward run again under autograd. The two captures run in turn for --rounds
rounds; per layer, its fastest time in both sweeps (weights and scratch waits, passes,
builders) is set beside its fastest time in the input-Hessian capture, and each capture's
peak RSS is printed.

It ends with the window's time over the GEMM time of all its linears, a projection for 128
windows on this machine, and last the Fisher capture's time per window (every layer of the
schedule by its kind's mean, and the tail) over the input-Hessian capture's.

    python bench/pinned_capture.py [--layers 0,1,2,3] [--sequences 1] [--dtype float32] [--reps 5]
                                   [--busy] [--fisher guided-fisher] [--rounds 2] [--dir DIR]

Needs build/tools/pinned_checkpoint_writer (built by `make build`) and about 12 GB of disk (the
filled tensors and the records).
"""

import argparse
import contextlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import types
import zlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
from qwen36_road.calibration import read_calibration
from qwen36_road.capture import open_capture, run_layers
from qwen36_road.delta_rule import chunked_delta_rule
from qwen36_road.facts import CURVATURES, DAMPING, DTYPE, DTYPES, LANGUAGE, TOKENS_PER_SEQUENCE, shipped_road
from qwen36_road.feed import CaptureContext, EvidenceKind, LayerCapture, Passes
from qwen36_road.layers import Shards, decoder_forward, decoder_layer, text_config
from qwen36_road.report import gb, peak_rss_bytes, reset_peak_rss

WINDOWS = 128


def fill_random(model_dir, wanted, rows_of=None):
    """Writes random values (normal, scale 0.02, rounded to the tensor's BF16) into the bytes of
    every tensor of the sparse checkpoint that `wanted` accepts, the same for the same name;
    `rows_of` maps a tensor to the only rows to fill (the embedding rows a window looks up)."""
    import torch

    written = 0
    for shard in sorted(pathlib.Path(model_dir).glob("*.safetensors")):
        with open(shard, "r+b") as f:
            length = int.from_bytes(f.read(8), "little")
            header = json.loads(f.read(length))
            base = 8 + length
            for name, entry in header.items():
                if name == "__metadata__" or not wanted(name):
                    continue
                assert entry["dtype"] == "BF16", name
                begin, end = entry["data_offsets"]
                rng = np.random.default_rng(zlib.crc32(name.encode()))
                row_bytes = 2 * int(np.prod(entry["shape"][1:]))
                spans = [(base + r * row_bytes, row_bytes) for r in rows_of[name]] if rows_of and name in rows_of \
                    else [(base + at, min(1 << 25, end - at)) for at in range(begin, end, 1 << 25)]
                for offset, count in spans:
                    values = torch.from_numpy(rng.standard_normal(count // 2, dtype=np.float32) * 0.02)
                    f.seek(offset)
                    f.write(values.to(torch.bfloat16).view(torch.int16).numpy().tobytes())
                    written += count
    return written


@contextlib.contextmanager
def busy(on):
    """One busy process per core while entered, when `on`."""
    procs = []
    if on:
        procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]
        time.sleep(1.0)
    try:
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


def load():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def linears_of(module):
    import torch

    return {n: mod for n, mod in module.named_modules() if isinstance(mod, torch.nn.Linear)}


def gemm_seconds(shapes, samples, dtype):
    """torch matmul of (samples, in) by the (out, in) weight of every shape, in dtype."""
    import torch

    pairs = [(torch.randn(samples, columns).to(dtype), torch.randn(rows, columns).to(dtype) * 0.02)
             for rows, columns in shapes]
    began = time.monotonic()
    for a, w in pairs:
        torch.matmul(a, w.t())
    return time.monotonic() - began


def gram_seconds(streams):
    """A torch float64 Gram of every 128-column block of every stream, each stream widened once."""
    import torch

    began = time.monotonic()
    for s in streams:
        x = s.double()
        blocks = x.view(x.shape[0], -1, 128).transpose(0, 1)
        torch.bmm(blocks.mT, blocks)
    return time.monotonic() - began


def yardstick(native, text, shards, index, dtype, samples_shape, reps, loaded, evidence):
    """Per layer kind: forward (median and slowest of reps) beside the GEMM time of its linears,
    and the builders fed one forward's inputs beside a float64 Gram of the same blocks."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    kind = text.layer_types[index]
    layer = decoder_layer(text, shards, index, "cpu", dtype)
    rotary = m.Qwen3_5TextRotaryEmbedding(text)
    x = torch.randn(*samples_shape, text.hidden_size).to(getattr(torch, dtype))
    samples = samples_shape[0] * samples_shape[1]
    shapes = [tuple(mod.weight.shape) for mod in linears_of(layer).values()]
    forwards, gemms = [], []
    with torch.no_grad(), chunked_delta_rule():
        decoder_forward(layer, x, text, rotary, kind)
        with busy(loaded):
            for _ in range(reps):
                began = time.monotonic()
                decoder_forward(layer, x, text, rotary, kind)
                forwards.append(time.monotonic() - began)
                gemms.append(gemm_seconds(shapes, samples, getattr(torch, dtype)))
        # One forward's inputs to builders of every linear, in a scratch evidence directory.
        linears = {f"{LANGUAGE}layers.{index}.{n}.weight": mod for n, mod in linears_of(layer).items()}
        tasks = {name: types.SimpleNamespace(tensor_index=i, tensor_name=name, rows=mod.weight.shape[0],
                                             columns=mod.weight.shape[1])
                 for i, (name, mod) in enumerate(linears.items())}
        context = CaptureContext(native, evidence / kind, types.SimpleNamespace(source_model_digest="ab" * 32),
                                 EvidenceKind(), "cd" * 32, "ef" * 32)
        capture = LayerCapture(context, linears, tasks)
        decoder_forward(layer, x, text, rotary, kind)
    streams = list({t.data_ptr(): t for t in capture.inputs.values()}.values())
    blocks = sum(s.shape[1] // 128 for s in streams)
    capture.feed()
    capture.finish()
    gram = min(gram_seconds(streams) for _ in range(3))
    return dict(kind=kind, forward=statistics.median(forwards), slowest=max(forwards), forwards=forwards,
                gemm=statistics.median(gemms), gemms=gemms,
                paired=statistics.median(f / g for f, g in zip(forwards, gemms)), members=len(tasks), streams=len(streams), blocks=blocks, gram=gram, **capture.seconds)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--layers", default="0,1,2,3")
    ap.add_argument("--sequences", type=int, default=1)
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE)
    ap.add_argument("--dtype", choices=DTYPES, default=DTYPE)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--busy", action="store_true", help="keep every core busy during the repeated forwards")
    ap.add_argument("--fisher", choices=CURVATURES[1:] + ("none",), default="guided-fisher",
                    help="the Fisher kind whose capture is measured beside the input-Hessian one")
    ap.add_argument("--rounds", type=int, default=2, help="rounds of both captures, each layer's fastest kept")
    ap.add_argument("--dir", type=pathlib.Path)
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    a = ap.parse_args()
    import torch
    from quarvel import _quarvel

    road = shipped_road()
    layers = sorted({int(x) for x in a.layers.split(",")})
    print(f"{os.cpu_count()} cores, torch {torch.__version__} on {torch.get_num_threads()} threads, "
          f"CPU capability {torch.backends.cpu.get_cpu_capability()}, dtype {a.dtype}; {load()}", flush=True)
    if a.dir:
        a.dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        root = pathlib.Path(tmp)
        model = root / "model"
        subprocess.run([str(a.build / "tools" / "pinned_checkpoint_writer"), str(model)], check=True)
        fixture = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "stage7_fixture.py"),
                                  str(root / "pack")], check=True, capture_output=True, text=True)
        expected = json.loads(fixture.stdout)
        calibration = read_calibration(_quarvel, root / "pack" / "manifest.json", expected["pack_id"],
                                       expected["tokenizer_digest"], expected["tokenizer_vocab_size"],
                                       a.sequences, a.tokens)
        prefixes = tuple(f"{LANGUAGE}layers.{i}." for i in layers) + ("mtp.", f"{LANGUAGE}norm.")
        if a.fisher != "none":
            # The Fisher kinds' loss multiplies by the language head's rows.
            prefixes += ("lm_head.",)
        embedding = f"{LANGUAGE}embed_tokens.weight"
        began = time.monotonic()
        written = fill_random(model, lambda n: n.startswith(prefixes) or n == embedding,
                              {embedding: sorted(set(calibration.tokens.ravel().tolist()))})
        print(f"filled {gb(written)} of the checkpoint's tensors with random values in "
              f"{time.monotonic() - began:.0f} s", flush=True)

        peaks, walls = {}, {}

        def stage(name, fn):
            reset_peak_rss()
            began = time.monotonic()
            value = fn()
            walls[name], peaks[name] = time.monotonic() - began, peak_rss_bytes()
            print(f"{name}: {walls[name]:.1f} s, peak RSS {gb(peaks[name])}", flush=True)
            return value

        stage("admission", lambda: road.pinned.admit_qwen36_source(str(model), road.revision, str(root / "work")))
        shards = Shards(model)
        text = text_config(model)

        def capture(kind, name):
            meter = []
            passes = Passes(dtype=a.dtype, log=lambda line: print(line, flush=True), layers=set(layers),
                            meter=meter)
            session, missing, context = open_capture(
                road, model, root / "work", root / f"evidence-{name}", calibration,
                EvidenceKind(kind, DAMPING[kind]), passes)
            with torch.no_grad():
                stage(name, lambda: run_layers(shards, text, calibration, missing, context,
                                               root / f"scratch-{name}", passes))
            made = sorted(p.name for p in (root / f"evidence-{name}").glob("*.d2kf"))
            print(f"{name} records made (the embedding, layers {layers}, the head and the drafter): {len(made)} of "
                  f"{session.counts[0]}")
            print_meter(meter)
            return meter

        # Rounds of both captures in turn, so that neither alone meets a cold start or a busy spell.
        kinds_run = ("input-hessian",) + (() if a.fisher == "none" else (a.fisher,))
        meters = {kind: [] for kind in kinds_run}
        for r in range(a.rounds):
            for kind in kinds_run:
                meters[kind].append(capture(kind, f"{kind}-{r + 1}"))
        meter = meters["input-hessian"][-1]
        tail = meter[-1]
        tail_window = tail.forward + tail.evidence["copies"] + tail.evidence["builders"]

        print(f"\nper layer kind, {a.reps} forwards{' while every core is kept busy' if a.busy else ''}; {load()}")
        kinds = {}
        for index in layers:
            kind = text.layer_types[index]
            if kind not in kinds:
                kinds[kind] = yardstick(_quarvel, text, shards, index, a.dtype, calibration.tokens.shape, a.reps,
                                        a.busy, root / "yardstick")
        for kind, r in kinds.items():
            print(f"{kind}: forward median {r['forward']:.2f} s, slowest {r['slowest']:.2f} s "
                  f"({r['slowest'] / r['forward']:.2f}x the median; {' '.join(f'{t:.2f}' for t in r['forwards'])}), "
                  f"GEMM of its linears at torch's rate {r['gemm']:.2f} s ({' '.join(f'{t:.2f}' for t in r['gemms'])})"
                  f": forward over GEMM {r['forward'] / r['gemm']:.2f}x (median of the forwards over each one's GEMM "
                  f"{r['paired']:.2f}x)")
            print(f"{kind}: builders of {r['members']} members on {r['streams']} streams ({r['blocks']} distinct "
                  f"128-column blocks) {r['builders']:.2f} s beside a torch float64 Gram of the same blocks "
                  f"{r['gram']:.3f} s ({r['builders'] / r['gram']:.1f}x); copies {r['copies']:.2f} s, finish "
                  f"{r['finish']:.2f} s")

        # The window: every layer of the schedule by its kind's figures, and the tail as run.
        count = {kind: text.layer_types.count(kind) for kind in kinds}
        per_window = {kind: r["forward"] + r["copies"] + r["builders"] for kind, r in kinds.items()}
        window = sum(count[k] * per_window[k] for k in kinds) + tail_window
        # The drafter's linears: its fusion `fc` and a full-attention decoder layer's. The language
        # head's rows are never multiplied: the capture needs only its input.
        fc = [(text.hidden_size, 2 * text.hidden_size)]
        window_gemm = sum(count[k] * kinds[k]["gemm"] for k in kinds) + kinds.get(
            "full_attention", {"gemm": 0.0})["gemm"] + gemm_seconds(fc, calibration.tokens.size,
                                                                   getattr(torch, a.dtype))
        finish = sum(count[k] * kinds[k]["finish"] for k in kinds) + tail.evidence["finish"]
        layer_times = meter[:-1]
        waits = sum(t.weights for t in layer_times) / len(layer_times) * text.num_hidden_layers + tail.weights
        if a.busy:
            print("\n(the forwards and GEMMs below are those measured while every core was kept busy)")
        print(f"\nwindow of {calibration.tokens.shape[1]} tokens through all {text.num_hidden_layers} layers "
              f"({', '.join(f'{count[k]} {k}' for k in kinds)}) and the tail (the final norm, the head's input and "
              f"the drafter, {tail_window:.1f} s): {window:.0f} s, of which "
              f"{sum(count[k] * kinds[k]['builders'] for k in kinds):.0f} s in the builders and "
              f"{sum(count[k] * kinds[k]['copies'] for k in kinds):.0f} s in copies; the GEMM time of its linears "
              f"{window_gemm:.0f} s; {load()}")
        hours = (WINDOWS * window + finish + waits) / 3600
        print(f"projection for {WINDOWS} windows on this machine: {hours:.1f} h ({WINDOWS} x {window:.0f} s, "
              f"plus {finish:.0f} s of finishes and {waits:.0f} s waiting for weights, once)")
        print(f"window over its GEMM time ({a.dtype}, torch on {torch.backends.cpu.get_cpu_capability()}): "
              f"{window / window_gemm:.2f}x")
        if a.fisher != "none":
            compare_fisher(a.fisher, meters["input-hessian"], meters[a.fisher], peaks, layers, text)


def layer_seconds(t):
    """A LayerTimes' whole time: the waits, the passes and the builders."""
    return t.weights + t.scratch + t.forward + sum(t.evidence.values())


def print_meter(meter):
    print("| layer | kind | sweep | weights wait | scratch wait | passes | copies | builders | finish |")
    print("|---:|---|---|---:|---:|---:|---:|---:|---:|")
    for t in meter:
        e = dict.fromkeys(("copies", "builders", "finish"), 0.0) | t.evidence
        print(f"| {t.index} | {t.kind} | {t.sweep} | {t.weights:.2f} | {t.scratch:.2f} | {t.forward:.2f} "
              f"| {e['copies']:.2f} | {e['builders']:.2f} | {e['finish']:.2f} |")


def compare_fisher(kind, hessian, fisher, peaks, layers, text):
    """Per decoder layer (both sweeps of the Fisher capture added up) and for the tail, the
    fastest round of each capture; then a window of both, every layer of the schedule by the
    mean of its kind's layers, and their ratio last."""
    def fastest(rounds):
        out = {}
        for meter in rounds:
            seconds = {}
            for t in meter:
                seconds[t.index] = seconds.get(t.index, 0.0) + layer_seconds(t)
            for index, value in seconds.items():
                out[index] = min(out.get(index, value), value)
        return out

    h, f = fastest(hessian), fastest(fisher)
    print(f"\n{kind} against input-hessian, per layer-window (both sweeps added up), the fastest of "
          f"{len(hessian)} rounds; {load()}")
    print("| layer | kind | input-hessian s | " + kind + " s | ratio |")
    print("|---:|---|---:|---:|---:|")
    for index in sorted(h):
        what = text.layer_types[index] if index < text.num_hidden_layers else "tail"
        print(f"| {index} | {what} | {h[index]:.2f} | {f[index]:.2f} | {f[index] / h[index]:.2f}x |")

    def window(seconds):
        total = seconds[text.num_hidden_layers]
        for what in set(text.layer_types):
            measured = [seconds[i] for i in layers if text.layer_types[i] == what]
            if measured:
                total += text.layer_types.count(what) * statistics.mean(measured)
        return total

    peak = {name: max(v for k, v in peaks.items() if k.startswith(f"{name}-")) for name in ("input-hessian", kind)}
    for name, seconds in (("input-hessian", h), (kind, f)):
        print(f"{name}: a window through all {text.num_hidden_layers} layers and the tail {window(seconds):.0f} s, "
              f"peak RSS {gb(peak[name])}")
    print(f"{kind} capture per window over input-hessian's: {window(f) / window(h):.2f}x "
          f"(peak RSS {gb(peak[kind])}; {load()})")

if __name__ == "__main__":
    main()
