"""The layer-wise capture of examples/convert_qwen36.py at the Qwen3.6-27B geometry: its peak
resident set and its time per decoder layer, over a sparse checkpoint of the pinned geometry.

The sparse checkpoint's weights are zeros, whose activations give all-zero Gram blocks that
the evidence builders refuse, so the tensors the capture reads are replaced by random values
of their own shape and dtype as they are read: the memory and the arithmetic are those of the
real checkpoint. Admission, the capture session, the token pack and every builder are the
shipped ones. It runs the embedding, the decoder layers named (by default the first four: three
DeltaNet layers and one full-attention layer, the two kinds of the schedule), the final norm,
the language head's input and the drafter; the other layers' records are left missing, so
nothing is sealed.

    python bench/pinned_capture.py [--layers 0,1,2,3] [--sequences 1] [--tokens 2048] [--dir DIR]

Needs about 4 GB of disk for the records it makes. Prints one line per stage (wall seconds,
peak resident set) and the figures a full capture extrapolates to.
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import convert_qwen36 as convert  # noqa: E402


class RandomShards(convert.Shards):
    """The sparse checkpoint's tensors with random values of their shape and dtype, the same
    for the same name."""

    def load(self, prefix, strip=True, widen=True):
        import torch
        from safetensors import safe_open

        out = {}
        for name, shard in sorted(self.weight_map.items()):
            if not name.startswith(prefix):
                continue
            with safe_open(str(self.dir / shard), framework="pt") as f:
                piece = f.get_slice(name)
                shape, dtype = piece.get_shape(), piece.get_dtype()
            generator = torch.Generator().manual_seed(zlib.crc32(name.encode()))
            # Made a slice of rows at a time, so that making the 2.5 GB embedding table costs no
            # more memory than reading it would.
            t = torch.empty(shape, dtype=torch.bfloat16 if dtype == "BF16" else torch.float32)
            flat = t.view(shape[0], -1) if len(shape) > 1 else t.view(1, -1)
            for start in range(0, flat.shape[0], 4096):
                rows = flat[start:start + 4096]
                rows.copy_(torch.randn(rows.shape, generator=generator) * 0.02)
            out[name.removeprefix(prefix) if strip else name] = t.float() if widen else t
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--layers", default="0,1,2,3")
    ap.add_argument("--sequences", type=int, default=1)
    ap.add_argument("--tokens", type=int, default=convert.TOKENS_PER_SEQUENCE)
    ap.add_argument("--dir", type=pathlib.Path)
    ap.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    a = ap.parse_args()
    from quarvel import _quarvel

    road = convert.shipped_road()
    layers = {int(x) for x in a.layers.split(",")}
    if a.dir:
        a.dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=a.dir) as tmp:
        root = pathlib.Path(tmp)
        subprocess.run([str(a.build / "tools" / "pinned_checkpoint_writer"), str(root / "model")], check=True)
        fixture = subprocess.run([sys.executable, str(ROOT / "tests" / "python" / "stage7_fixture.py"),
                                  str(root / "pack")], check=True, capture_output=True, text=True)
        expected = json.loads(fixture.stdout)
        rows = []

        def stage(name, fn):
            convert.reset_peak_rss()
            start = time.monotonic()
            value = fn()
            rows.append((name, time.monotonic() - start, convert.peak_rss_bytes()))
            print(f"{name}: {rows[-1][1]:.1f} s, peak RSS {convert.gb(rows[-1][2])}", flush=True)
            return value

        stage("admission", lambda: road.pinned.admit_qwen36_source(str(root / "model"), road.revision,
                                                                   str(root / "work")))
        calibration = convert.read_calibration(_quarvel, root / "pack" / "manifest.json", expected["pack_id"],
                                               expected["tokenizer_digest"], expected["tokenizer_vocab_size"],
                                               a.sequences, a.tokens)
        session, missing, context = convert.open_capture(road, root / "model", root / "work", root / "evidence",
                                                         calibration, "input-hessian", 1e-4, "cpu",
                                                         convert.GROUP_BATCH_BYTES, print)
        shards = RandomShards(root / "model")
        text = convert.text_config(root / "model")
        times = []

        def log(line):
            print(line, flush=True)
            times.append((time.monotonic(), line))

        import torch

        with torch.no_grad():
            stage(f"capture of the embedding, layers {sorted(layers)}, the head and the drafter",
                  lambda: convert.run_layers(shards, text, calibration, missing, context, "cpu", 1,
                                             root / "scratch", log, layers=layers))
        made = sorted(p.name for p in (root / "evidence").glob("*.d2kf"))
        print(f"records made: {len(made)} of {session.counts[0]}")
        layer_lines = [t for t, line in times if line.startswith("capture: layer")]
        if len(layer_lines) > 1:
            per_layer = (layer_lines[-1] - layer_lines[0]) / (len(layer_lines) - 1)
            print(f"time per decoder layer and window of {a.tokens} tokens: about {per_layer:.0f} s; "
                  f"a window through all {text.num_hidden_layers} layers: about "
                  f"{per_layer * text.num_hidden_layers / 3600:.1f} h on this machine")


if __name__ == "__main__":
    main()
