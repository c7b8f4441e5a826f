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
  one busy process per CPU this process may run on keeps each of them busy; the tail is then
  measured again under the same load);
- the GEMM time of the layer's linears at torch's rate: torch matmul of the same shapes in the
  same dtype, interleaved with the forwards;
- the evidence builders fed one forward's inputs (the copies into their byte strings, the
  appends and the finish), beside a torch float64 Gram of the same distinct 128-column blocks
  (widening included) on the same threads.

Then the same layers run again under a Fisher kind (--fisher, default guided-fisher; "none"
leaves it out): the forward sweep keeping the inputs the backward reads from, the loss at the
language head (whose rows are filled too) and the drafter, and the backward sweep from the top
layer down, each layer's forward run again under autograd; once in segments of one layer (every
input kept) and once in the segments a 128-window capture would take (--segment-layers, by
default those the conversion chooses for the file system of --dir, or where no segments fit
there the ones that need the least), whose backward first runs each segment's forward again
from its stored input. The captures run in turn for --rounds rounds; per layer, its fastest
time in each Fisher capture (both sweeps and the forward again) is set beside its fastest time
in the input-Hessian capture, and each capture's peak RSS and scratch are printed.

It ends with the window's time over the GEMM time of all its linears, a projection for 128
windows on this machine, and last, for both Fisher captures, a window (every layer of the
schedule by its kind's mean, the layers the segments run forward again, and the tail) without
the costs paid once a capture (the waits for each layer's weights and the builders' finish),
its 128-window projection with those costs, the scratch 128 windows need, and the window over
the input-Hessian capture's and over the one-layer segments'.

    python bench/pinned_capture.py [--layers 0,1,2,3] [--sequences 1] [--dtype float32] [--reps 5]
                                   [--busy] [--fisher guided-fisher] [--segment-layers K] [--rounds 2]
                                   [--dir DIR]

Needs build/tools/pinned_checkpoint_writer (built by `make build`) and about 12 GB of disk (the
filled tensors and the records).
"""

import argparse
import contextlib
import json
import os
import pathlib
import shutil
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
from qwen36_road.facts import (CURVATURES, DAMPING, DECODER_LAYERS, DTYPE, DTYPES, LANGUAGE, TOKENS_PER_SEQUENCE,
    RoadError, shipped_road)
from qwen36_road.feed import CaptureContext, EvidenceKind, LayerCapture, Passes
from qwen36_road.layers import Shards, decoder_forward, decoder_layer, text_config
from qwen36_road.report import gb, peak_rss_bytes, reset_peak_rss
from qwen36_road.scratch import fisher_room, in_segments, scratch_arrays
from qwen36_road.sweeps import segments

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


def cpus():
    """The CPUs this process may run on (its affinity, as `taskset` sets it)."""
    return len(os.sched_getaffinity(0))


@contextlib.contextmanager
def busy(on):
    """One busy process per CPU this process may run on while entered, when `on` (each one
    inherits the affinity)."""
    procs = []
    if on:
        procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(cpus())]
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
    ap.add_argument("--layers", default="0,1,2,3",
                    help="the decoder layers the captures run, comma-separated (default 0,1,2,3: three DeltaNet "
                         "layers and a full-attention one); the others pass the hidden state through")
    ap.add_argument("--sequences", type=int, default=1, help="calibration windows the captures run (default 1)")
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE,
                    help=f"tokens of each window (default {TOKENS_PER_SEQUENCE}, a whole window)")
    ap.add_argument("--dtype", choices=DTYPES, default=DTYPE,
                    help=f"compute type of the forward passes and the GEMMs beside them (default {DTYPE})")
    ap.add_argument("--reps", type=int, default=5,
                    help="forwards (each beside its GEMMs) per layer kind in the yardstick (default 5)")
    ap.add_argument("--busy", action="store_true",
                    help="keep every CPU this process may run on busy during the yardstick's forwards and a run "
                         "of the tail")
    ap.add_argument("--fisher", choices=CURVATURES[1:] + ("none",), default="guided-fisher",
                    help="the Fisher kind whose capture is measured beside the input-Hessian one")
    ap.add_argument("--segment-layers", type=int, metavar="K",
                    help=f"the segments of the second Fisher capture, 1 to {DECODER_LAYERS} decoder layers (default: "
                         f"the conversion's choice for {WINDOWS} windows in the file system of --dir, or where none "
                         "fits there the segments that need the least)")
    ap.add_argument("--rounds", type=int, default=2, help="rounds of every capture, each layer's fastest kept")
    ap.add_argument("--dir", type=pathlib.Path,
                    help="where the sparse checkpoint, the pack, the records and the scratch go, in a temporary "
                         "directory removed at the end (default: the system's temporary directory)")
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build",
                    help="the build directory whose tools/pinned_checkpoint_writer writes the sparse checkpoint "
                         "(default: build/ of this tree)")
    a = ap.parse_args()
    import torch
    from quarvel import _quarvel

    road = shipped_road()
    layers = sorted({int(x) for x in a.layers.split(",")})
    print(f"{cpus()} CPUs this process may run on ({os.cpu_count()} in the machine), torch {torch.__version__} on "
          f"{torch.get_num_threads()} threads, CPU capability {torch.backends.cpu.get_cpu_capability()}, dtype "
          f"{a.dtype}; {load()}", flush=True)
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

        def capture(kind, name, segment=None, run=layers, loaded=False):
            """One capture of the layers `run` (and the tail), with `loaded` every CPU kept busy:
            its meter and the most bytes its scratch held."""
            meter = []
            passes = Passes(dtype=a.dtype, log=lambda line: print(line, flush=True), layers=set(run),
                            meter=meter, segment_layers=segment)
            session, missing, context = open_capture(
                road, model, root / "work", root / f"evidence-{name}", calibration,
                EvidenceKind(kind, DAMPING[kind]), passes)
            with torch.no_grad(), busy(loaded):
                held = stage(name, lambda: run_layers(shards, text, calibration, missing, context,
                                                      root / f"scratch-{name}", passes))
            made = sorted(p.name for p in (root / f"evidence-{name}").glob("*.d2kf"))
            print(f"{name} records made (the embedding, layers {list(run)}, the head and the drafter): {len(made)} of "
                  f"{session.counts[0]}; the scratch held at most {gb(held)}")
            print_meter(meter)
            return meter, held

        # The Fisher kinds' segments, as a capture of 128 windows at this geometry would take them.
        array = WINDOWS * a.tokens * text.hidden_size * 4
        needs = {k: scratch_arrays(text.num_hidden_layers, k, True) * array
                 for k in range(1, text.num_hidden_layers + 1)}
        length, why = a.segment_layers, "given"
        if a.fisher != "none" and length is None:
            try:
                length = fisher_room(root, text.num_hidden_layers, array, True).length
                why = f"the conversion's choice for {WINDOWS} windows in the file system of {root}"
            except RoadError:
                length = min(needs, key=lambda k: (needs[k], k))
                why = (f"those that need the least: {WINDOWS} windows fit in no segments in the file system of {root} "
                       f"({gb(shutil.disk_usage(root).free)} free)")
        if a.fisher != "none":
            print(f"{a.fisher} {in_segments(length)} ({why}); the scratch for {WINDOWS} windows "
                  f"{gb(needs[length])}, {in_segments(1)} {gb(needs[1])}", flush=True)

        # Rounds of every capture in turn, so that none alone meets a cold start or a busy spell.
        runs = [("input-hessian", "input-hessian", None)]
        if a.fisher != "none":
            runs += [(a.fisher, f"{a.fisher}-s1", 1)] + ([(a.fisher, f"{a.fisher}-s{length}", length)]
                                                         if length != 1 else [])
        meters, held = {name: [] for _, name, _ in runs}, {}
        for r in range(a.rounds):
            for kind, name, segment in runs:
                meter, held[name] = capture(kind, f"{name}-{r + 1}", segment)
                meters[name].append(meter)
        meter = meters["input-hessian"][-1]
        tail = meter[-1]
        if a.busy:
            # The tail under the yardstick's load: an input-Hessian capture of no decoder layer.
            tail = capture("input-hessian", "input-hessian-tail-busy", run=(), loaded=True)[0][-1]
        tail_window = tail.forward + tail.evidence["copies"] + tail.evidence["builders"]

        print(f"\nper layer kind, {a.reps} forwards{' while every CPU is kept busy' if a.busy else ''}; {load()}")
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
            print("\n(the forwards, the GEMMs and the tail below are those measured while every CPU was kept busy)")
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
            compare_fisher(a.fisher, meters, peaks, held, layers, text, calibration.tokens.shape, length, needs)


def per_window(t):
    """What a LayerTimes' layer costs every window: the scratch's waits, the passes, the copies
    and the builders' appends."""
    return t.scratch + t.forward + t.evidence.get("copies", 0.0) + t.evidence.get("builders", 0.0)


def per_capture(t):
    """What it costs once a capture however many windows it runs: the wait for the layer's
    weights (at 128 windows the next layer's read hides behind this one's windows) and the
    builders' finish."""
    return t.weights + t.evidence.get("finish", 0.0)


def print_meter(meter):
    print("| layer | kind | sweep | weights wait | scratch wait | passes | copies | builders | finish |")
    print("|---:|---|---|---:|---:|---:|---:|---:|---:|")
    for t in meter:
        e = dict.fromkeys(("copies", "builders", "finish"), 0.0) | t.evidence
        print(f"| {t.index} | {t.kind} | {t.sweep} | {t.weights:.2f} | {t.scratch:.2f} | {t.forward:.2f} "
              f"| {e['copies']:.2f} | {e['builders']:.2f} | {e['finish']:.2f} |")


def fastest(rounds, sweeps, of):
    """Per layer (and the tail), the fastest round's `of` summed over its entries in `sweeps`."""
    out = {}
    for meter in rounds:
        seconds = {}
        for t in meter:
            if t.sweep in sweeps:
                seconds[t.index] = seconds.get(t.index, 0.0) + of(t)
        for index, value in seconds.items():
            out[index] = min(out.get(index, value), value)
    return out


def schedule_window(rounds, text, layers, length, of):
    """`of` summed over a capture of every layer of the schedule, each by the mean of its kind's
    measured layers (both sweeps), the tail as run, and the layers that segments of `length`
    run forward again (over all the schedule's layers, each segment's but its top one), each by
    its kind's measured forward again, or where the run made none of that kind its forward in
    the forward sweep, the same work. Returns the total, the layers run forward again and their
    part of the total."""
    swept = fastest(rounds, ("forward", "backward"), of)
    again = fastest(rounds, ("recompute",), of)
    forward = fastest(rounds, ("forward",), of)
    recomputed = [text.layer_types[k] for start, end in segments(0, text.num_hidden_layers, length)
                  for k in range(start, end - 1)]
    total, recompute = swept[text.num_hidden_layers], 0.0
    for kind in set(text.layer_types):
        measured = [i for i in layers if text.layer_types[i] == kind]
        if not measured:
            continue
        total += text.layer_types.count(kind) * statistics.mean(swept[i] for i in measured)
        times = [again[i] for i in measured if i in again] or [forward[i] for i in measured]
        recompute += recomputed.count(kind) * statistics.mean(times)
    return total + recompute, len(recomputed), recompute


def compare_fisher(kind, meters, peaks, held, layers, text, shape, length, needs):
    """Per decoder layer (both sweeps and the forward again of each Fisher capture added up)
    and for the tail, the fastest round of each capture; then, for each capture, a window
    through the schedule without the costs paid once a capture, its 128-window projection
    with them, its scratch at 128 windows, and the ratios last."""
    names = list(meters)
    per = {name: fastest(meters[name], ("forward", "recompute", "backward"), per_window) for name in names}
    print(f"\n{kind} against input-hessian, per layer-window (every sweep added up, without the waits for weights "
          f"and the finishes), the fastest of {len(meters[names[0]])} rounds; {load()}")
    print("| layer | kind | " + " | ".join(f"{name} s" for name in names) + " | " +
          " | ".join(f"{name} / input-hessian" for name in names[1:]) + " |")
    print("|---:|---|" + "---:|" * (2 * len(names) - 1))
    hessian = per["input-hessian"]
    for index in sorted(hessian):
        what = text.layer_types[index] if index < text.num_hidden_layers else "tail"
        print(f"| {index} | {what} | " + " | ".join(f"{per[name][index]:.2f}" for name in names) + " | " +
              " | ".join(f"{per[name][index] / hessian[index]:.2f}x" for name in names[1:]) + " |")

    array = shape[0] * shape[1] * text.hidden_size * 4
    windows, recomputes = {}, {}
    for name in names:
        segment = None if name == "input-hessian" else int(name.rsplit("-s", 1)[1])
        window, again, recompute = schedule_window(meters[name], text, layers, segment or 1, per_window)
        once = schedule_window(meters[name], text, layers, segment or 1, per_capture)[0]
        windows[name], recomputes[name] = window, (again, recompute)
        peak = max(v for k, v in peaks.items() if k.startswith(f"{name}-"))
        hours = (WINDOWS * window + once) / 3600
        line = (f"{name}: a window through all {text.num_hidden_layers} layers and the tail {window:.0f} s, "
                f"{hours:.1f} h for {WINDOWS} windows ({WINDOWS} x {window:.0f} s, plus {once:.0f} s once: the waits "
                f"for weights and the finishes); peak RSS {gb(peak)}")
        if segment is not None:
            reckoned = scratch_arrays(len(layers), min(segment, len(layers)), True) * array
            line += (f"; {in_segments(segment)}, {again} layers run forward again ({recompute:.0f} s of the "
                     f"window); the scratch for "
                     f"{WINDOWS} windows {gb(needs[segment])} (this run's held {gb(held[name])}, reckoned "
                     f"{gb(reckoned)})")
        print(line)
    for name in names[1:]:
        print(f"{name} capture per window over input-hessian's: {windows[name] / windows['input-hessian']:.2f}x")
    if len(names) > 2:
        print(f"{names[2]} per window over {names[1]}'s: {windows[names[2]] / windows[names[1]]:.2f}x "
              f"(the scratch for {WINDOWS} windows {gb(needs[length])} against {gb(needs[1])}; {load()})")
        again, recompute = recomputes[names[2]]
        if again:
            # RECOMPUTE_SHARE in qwen36_road/facts.py, which the capture's line before its first layer uses.
            print(f"a layer's forward again over the time per layer of {names[1]}'s window: "
                  f"{recompute / again / (windows[names[1]] / text.num_hidden_layers):.2f}")


if __name__ == "__main__":
    main()
