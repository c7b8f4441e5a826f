"""The capture's two compute types side by side on the demo's miniature chain: the conversion
script's layer-wise capture (examples/convert_qwen36.py) of the miniature checkpoint over the
token pack the demo cuts, once in float32 and once in bfloat16, and how far the bfloat16
evidence lies from the float32 evidence: per record, the relative Frobenius distance of its
input Gram blocks, ||G_bf16 - G_f32||_F / ||G_f32||_F over all its blocks. Beside it, the same
distance between the float32 evidence of the first and of the second half of the windows: how
much the evidence moves with the calibration sample itself.

    python bench/capture_dtype.py [--sequences 4] [--tokens 128]

The times at the miniature scale say little about the pinned one; bench/pinned_capture.py
--dtype gives those.
"""

import argparse
import pathlib
import struct
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
from qwen36_road.calibration import Calibration, read_calibration
from qwen36_road.capture import capture_evidence
from qwen36_road.facts import DTYPES, Road
import demo  # noqa: E402
import miniature_qwen35 as miniature  # noqa: E402
import sample_corpus  # noqa: E402
import stage7_token_pack  # noqa: E402


def gram_blocks(path):
    """A D2KF record's tensor name and its input Gram blocks as one (groups, 128, 128) array."""
    data = path.read_bytes()
    groups, length = struct.unpack_from("<I", data, 36)[0], struct.unpack_from("<I", data, 32)[0]
    name, at = data[184:184 + length].decode(), 184 + length
    blocks = [np.frombuffer(data, dtype="<f8", count=128 * 128, offset=at + 4 + g * (4 + 8 * 128 * 128))
              for g in range(groups)]
    return name, np.stack(blocks)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sequences", type=int, default=demo.SEQUENCES,
                    help=f"calibration windows of the demo's pack each capture runs, the first ones (default "
                         f"{demo.SEQUENCES}; halves of them are compared too)")
    ap.add_argument("--tokens", type=int, default=demo.TOKENS,
                    help=f"tokens of each window, its first ones (default {demo.TOKENS})")
    a = ap.parse_args()
    from quarvel import _quarvel as shipped

    testing = demo.testing_module(shipped)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        datasets = sample_corpus.write_sample_datasets(root / "datasets")
        checkpoint = miniature.MiniatureCheckpoint(
            root / "checkpoint",
            tokenizer_writer=lambda d: sample_corpus.write_sample_tokenizer(d, miniature.VOCAB - 64))
        pack = stage7_token_pack.write_token_pack(checkpoint.dir, datasets, root / "pack", log=lambda *_: None)
        revision = demo.build_revision(shipped)
        road = Road(testing, shipped, revision)
        # The prefix's windows, so that the two halves are runs of the partition.
        calibration = read_calibration(shipped, pack.manifest_path, pack.pack_id, pack.tokenizer_digest,
                                       pack.tokenizer_vocab_size, a.sequences, a.tokens, order="prefix")
        testing.set_pin(str(checkpoint.dir / "config.json"))
        seconds = {}
        try:
            testing.admit_qwen36_source(str(checkpoint.dir), revision, str(root / "work"))
            for dtype in DTYPES:
                began = time.monotonic()
                capture_evidence(road, checkpoint.dir, root / "work", root / dtype, calibration,
                                 batch_sequences=a.sequences, dtype=dtype, log=lambda *_: None)
                seconds[dtype] = time.monotonic() - began
            half = a.sequences // 2
            for name, part in (("first", slice(0, half)), ("second", slice(half, None))):
                window = Calibration(calibration.tokens[part], calibration.pack_id, part.start or half)
                capture_evidence(road, checkpoint.dir, root / "work", root / name, window,
                                 batch_sequences=a.sequences, log=lambda *_: None)
        finally:
            testing.set_pin(None)
        rows = []
        for path in sorted((root / "float32").glob("*.d2kf")):
            name, want = gram_blocks(path)
            got, first, second = (gram_blocks(root / d / path.name)[1] for d in ("bfloat16", "first", "second"))
            rows.append((np.linalg.norm(got - want) / np.linalg.norm(want),
                         np.linalg.norm(second - first) / np.linalg.norm(first), name))
        rows.sort()
        print(f"capture of {a.sequences} x {a.tokens} tokens: " +
              ", ".join(f"{d} {s:.1f} s" for d, s in seconds.items()))
        print("relative Frobenius distance of the Gram blocks, per record: bfloat16 from float32, and (float32)")
        print(f"the second {a.sequences - half} windows from the first {half}")
        for dtype_distance, sample_distance, name in rows:
            print(f"  {dtype_distance:.2e}  {sample_distance:.2e}  {name}")
        for column, label in ((0, "bfloat16 from float32"), (1, "second half from first half")):
            values = sorted(r[column] for r in rows if r[0] > 0)
            print(f"{label}: median {np.median(values):.2e}, largest {values[-1]:.2e} over {len(values)} records")


if __name__ == "__main__":
    main()
