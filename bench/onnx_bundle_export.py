"""The ONNX bundle functions beside the tools that read the same bytes, run by hand.

    PYTHONPATH=build/python .venv/bin/python bench/onnx_bundle_export.py [--bundle DIR] [--verify-mib N]

verify: verify_qwen35_onnx_bundle over a fixed-geometry bundle written by third-party tools
(tests/python/onnx_bundle_fixture.py) whose weight file is about N MiB, beside one b3sum of
that file: the verifier hashes every file once and reads the weight file's padding, so its
floor is one hashing pass.

export (with --bundle, a published bundle of the pinned geometry, such as the one
tests/python/test_qwen_model_pinned.py writes): export_qwen35_onnx_bundle end to end
(strict read, staging, three decode passes, weight writes and the hashing passes over
weights.bin) beside b3sum, b3sum --num-threads 1, Python blake3 and dd over the weights.bin
it wrote, all in the same run. Ratios are printed last.
"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from quarvel import _quarvel  # noqa: E402
from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def python_blake3(path):
    import blake3

    h = blake3.blake3(max_threads=blake3.blake3.AUTO)
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            h.update(chunk)
    return h.hexdigest()


def verify_bench(root, mib):
    import onnx_bundle_fixture as fx

    # Embedding and head of `vocab` TQ2_0 rows of 66 bytes each make up the weight file.
    vocab = max(48, (mib << 20) // (2 * 66))
    bundle = fx.build_bundle(root / "fixed", geometry=fx.Geometry(vocab=vocab))
    files = bundle.write()
    digests = {f"{k}_blake3": v for k, v in files.digests.items()}
    args = [str(files.language), str(files.mtp), str(files.weights)]
    ours = best_seconds(lambda: _quarvel.verify_qwen35_onnx_bundle(*args, **digests), 3, warm_up=False)
    b3 = best_seconds(lambda: run("b3sum", str(files.weights)), 3, warm_up=False)
    print(f"verify   {files.weights_bytes / 2**20:8.1f} MiB   ours {ours * 1e3:9.1f} ms   b3sum {b3 * 1e3:9.1f} ms")
    return [("verify / b3sum", ours / b3)]


def export_bench(root, bundle):
    out = root / "export"
    t0 = time.perf_counter()
    _quarvel.export_qwen35_onnx_bundle(str(bundle), str(out))
    ours = time.perf_counter() - t0
    weights = out / "weights.bin"
    size = weights.stat().st_size
    baselines = {
        "b3sum": lambda: run("b3sum", str(weights)),
        "b3sum --num-threads 1": lambda: run("b3sum", "--num-threads", "1", str(weights)),
        "python blake3": lambda: python_blake3(weights),
        "dd": lambda: run("dd", f"if={weights}", "of=/dev/null", "bs=8M"),
    }
    times = {name: best_seconds(fn, 1, warm_up=False) for name, fn in baselines.items()}
    print(f"export   weights.bin {size / 2**30:6.2f} GiB   ours {ours:8.2f} s")
    for name, t in times.items():
        print(f"         {name:22s} {t:8.2f} s")
    return [(f"export / {name}", ours / t) for name, t in times.items()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", type=pathlib.Path)
    parser.add_argument("--verify-mib", type=int, default=64)
    options = parser.parse_args()
    if shutil.which("b3sum") is None:
        sys.exit("b3sum is not installed")
    ratios = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        ratios += verify_bench(root, options.verify_mib)
        if options.bundle:
            ratios += export_bench(root, options.bundle)
    report = Report()
    for name, ratio in ratios:
        report.ratio(name, ratio)
    sys.exit(report.finish())


if __name__ == "__main__":
    main()
