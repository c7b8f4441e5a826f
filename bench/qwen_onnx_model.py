"""QwenOnnxModel: loading a bundle with a large weight file, one step of a tiny bundle, and
the logits getter at the pinned vocabulary, each beside a fair baseline from the same run.

Run with `make bench` (or `PYTHONPATH=build/python .venv/bin/python bench/qwen_onnx_model.py`).
Bundles are the test generator's (tests/python/onnx_bundle_fixture.py), written into a
temporary directory.

- load: `QwenOnnxModel.load` of a bundle whose embedding and head make weights.bin about
  QUARVEL_BENCH_ONNX_MIB MiB (default 1024; skipped without three times that much free
  disk): two full verifications, each hashing every file once, and two ONNX Runtime
  sessions that read the initializers. Baseline: one `b3sum` of the three files.
- step: `forward_language` of one token on the tiny bundle with its cache of one token fed
  back. Baseline: the same arithmetic in numpy (the fixture's reference), which skips the
  graph, the sessions and the argument conversion.
- logits: the `logits` getter of one step at vocabulary 248320, a new list of Python floats.
  Baseline: `numpy.frombuffer(...).tolist()` over the same 248320 floats.
Ratios are our time over the baseline's (lower is better).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import timeit

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import onnx_bundle_fixture as fx  # noqa: E402
from quarvel import _quarvel as native  # noqa: E402
from support.report import Report  # noqa: E402

REPEAT = 3
PINNED_VOCAB = 248320


def publish(directory, **options):
    bundle = fx.build_bundle(directory, **options)
    files = bundle.write()
    fx.write_manifest(bundle, files)
    return bundle


def large_bundle(directory, mib):
    """A dynamic bundle whose TQ2_0 embedding and head fill about `mib` MiB. Their rows are
    written directly (every code the zero trit, unit block scales) rather than by gguf, whose
    float input would take four bytes per weight."""
    hidden = 4096
    row_bytes = hidden // 256 * 66
    vocab = max(256, (mib << 20) // (2 * row_bytes))
    saved = fx.ternary_matrix, fx.tq2_rows

    def zeros(rng, rows, cols):
        return np.broadcast_to(np.int8(0), (rows, cols)), np.ones(rows, np.float32)

    def rows_of(trits):
        block = np.frombuffer(b"\x55" * 64 + b"\x00\x3c", np.uint8)
        return np.tile(block, (trits.shape[0], -(-trits.shape[1] // 256)))  # rows padded to whole blocks

    fx.ternary_matrix, fx.tq2_rows = zeros, rows_of
    try:
        return publish(directory, dynamic=True, geometry=fx.Geometry(hidden=hidden, vocab=vocab, layers=1))
    finally:
        fx.ternary_matrix, fx.tq2_rows = saved


def bench_load(root):
    mib = int(os.environ.get("QUARVEL_BENCH_ONNX_MIB", "1024"))
    if shutil.disk_usage(root).free < 3 * (mib << 20):
        print(f"load: skipped, less than {3 * mib} MiB free in {root}")
        return None
    directory = pathlib.Path(root) / "large"
    large_bundle(directory, mib)
    files = [str(directory / n) for n in ("language.onnx", "mtp.onnx", "weights.bin")]
    size = sum(os.path.getsize(f) for f in files)
    ours = min(timeit.repeat(lambda: native.QwenOnnxModel.load(str(directory)), number=1, repeat=REPEAT))
    b3sum = min(timeit.repeat(lambda: subprocess.run(["b3sum", *files], check=True, capture_output=True),
                              number=1, repeat=REPEAT))
    print(f"load ({size / 2**20:.0f} MiB bundle):   {ours * 1e3:9.1f} ms")
    print(f"  b3sum of the three files:   {b3sum * 1e3:9.1f} ms")
    shutil.rmtree(directory)
    return ours / b3sum


def bench_step(root):
    bundle = publish(pathlib.Path(root) / "tiny", dynamic=True)
    model = native.QwenOnnxModel.load(str(bundle.directory))
    prompt = model.forward_language([5])
    g = bundle.geometry
    past = [(np.asarray(prompt.states[2 * i], np.float32).reshape(prompt.state_shapes[2 * i]),
             np.asarray(prompt.states[2 * i + 1], np.float32).reshape(prompt.state_shapes[2 * i + 1]))
            for i in range(g.layers)]
    step = model.forward_language([7], prompt.states)
    logits, _ = bundle.reference_language(np.array([7]), past)
    assert np.array_equal(np.asarray(step.logits, np.float32).reshape(step.logits_shape), logits)
    ours = min(timeit.repeat(lambda: model.forward_language([7], prompt.states), number=20, repeat=REPEAT)) / 20
    numpy = min(timeit.repeat(lambda: bundle.reference_language(np.array([7]), past), number=20,
                              repeat=REPEAT)) / 20
    print(f"tiny step (1 token, cached):  {ours * 1e6:9.1f} us")
    print(f"  numpy reference:            {numpy * 1e6:9.1f} us")
    return ours / numpy


def bench_logits(root):
    bundle = publish(pathlib.Path(root) / "vocab", dynamic=True,
                     geometry=fx.Geometry(vocab=PINNED_VOCAB, layers=1))
    model = native.QwenOnnxModel.load(str(bundle.directory))
    out = model.forward_language([1])
    raw = np.asarray(out.logits, np.float32).tobytes()
    assert np.frombuffer(raw, np.float32).tolist() == out.logits
    ours = min(timeit.repeat(lambda: out.logits, number=10, repeat=REPEAT)) / 10
    frombuffer = min(timeit.repeat(lambda: np.frombuffer(raw, np.float32).tolist(), number=10, repeat=REPEAT)) / 10
    print(f"logits getter ({PINNED_VOCAB}):     {ours * 1e3:9.2f} ms")
    print(f"  numpy.frombuffer().tolist(): {frombuffer * 1e3:9.2f} ms")
    return ours / frombuffer


def main():
    with tempfile.TemporaryDirectory() as root:
        ratios = {"step / numpy": bench_step(root), "logits / frombuffer": bench_logits(root),
                  "load / b3sum": bench_load(root)}
    report = Report()
    for name, ratio in ratios.items():
        if ratio is not None:
            report.ratio(name, ratio)
    sys.exit(report.finish())


if __name__ == "__main__":
    main()
