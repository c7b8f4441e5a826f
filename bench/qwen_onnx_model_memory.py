"""QwenOnnxModel: the memory a loaded model holds, at the tiny test bundle and at a bundle
whose weights.bin is about QUARVEL_BENCH_ONNX_MIB MiB (default 1024; skipped without twice
that much free disk).

Run with `make bench` (or `PYTHONPATH=build/python .venv/bin/python bench/qwen_onnx_model_memory.py`).
Each bundle is loaded in a fresh child process, which reports from /proc/self/status: the
resident set before the load, the peak (VmHWM) and the resident set after it (anonymous and
file-backed apart), and again after one language step and one MTP step. The sessions hold
weights.bin as the bytes that were verified, read once into memory and shared by both, so
the steady anonymous growth should be about one weights.bin; the ratio line is that growth
over the file's length (lower is better, 1 is one copy).

Baseline, from the same run: the same two graphs opened as sessions from their files
(<build>/tools/onnx_file_sessions_driver), as ONNX Runtime opens any graph with external
data, reading or mapping weights.bin itself, then one step of each. Its weights are
file-backed pages, shared with the page cache and with whatever else maps the file, and they
change whenever the file does. The other ratio lines are our peak growth over the baseline's
after the steps, and the baseline's file-backed growth over the file's length.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import onnx_bundle_fixture as fx  # noqa: E402
from qwen_onnx_model import large_bundle, publish  # noqa: E402
from support.report import Report  # noqa: E402

CHILD = r"""
import sys
from quarvel import _quarvel as native

def status():
    fields = {}
    for line in open("/proc/self/status"):
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
            fields[key] = int(value.split()[0]) * 1024
    return fields

hidden = int(sys.argv[2])
before = status()
model = native.QwenOnnxModel.load(sys.argv[1])
loaded = status()
out = model.forward_language([1])
model.forward_mtp([1], [0.0] * hidden)
stepped = status()
for name, s in (("before", before), ("loaded", loaded), ("stepped", stepped)):
    print(name, s["VmHWM"], s["VmRSS"], s["RssAnon"], s["RssFile"])
"""


def measure(directory, hidden):
    run = subprocess.run([sys.executable, "-c", CHILD, str(directory), str(hidden)], capture_output=True,
                         text=True, env=os.environ)
    if run.returncode != 0:
        raise RuntimeError(f"the measuring child failed ({run.returncode}): {run.stderr.strip()}")
    rows = {}
    for line in run.stdout.splitlines():
        name, *values = line.split()
        rows[name] = dict(zip(("peak", "rss", "anon", "file"), map(int, values)))
    return rows


def file_sessions_tool():
    """The baseline's driver beside the extension's build, or None when it was not built."""
    from quarvel import _quarvel as native

    tool = pathlib.Path(native.__file__).resolve().parents[2] / "tools" / "onnx_file_sessions_driver"
    return tool if tool.exists() else None


def measure_file_sessions(tool, directory):
    run = subprocess.run([str(tool), str(directory)], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"the baseline failed ({run.returncode}): {run.stderr.strip()}")
    rows = {}
    for line in run.stdout.splitlines():
        name, *values = line.split()
        rows[name] = dict(zip(("peak", "rss", "anon", "file"), map(int, values)))
    return rows


def mib(n):
    return f"{n / 2**20:9.1f}"


def print_rows(title, rows, names):
    base = rows["before"]
    print(f"  {title}")
    for name in names:
        r = rows[name]
        print(f"    {name:<8} {mib(r['peak'] - base['rss'])} {mib(r['rss'] - base['rss'])} "
              f"{mib(r['anon'] - base['anon'])} {mib(r['file'] - base['file'])}")


def show(label, directory, hidden, tool):
    """Prints both loads' growth; returns our steady anonymous growth over weights.bin and,
    without the baseline None, else our peak growth over the baseline's after the steps and
    the baseline's file-backed growth over weights.bin."""
    weights = os.path.getsize(directory / "weights.bin")
    rows = measure(directory, hidden)
    print(f"{label}: weights.bin {mib(weights)} MiB")
    print("               peak MiB   rss MiB  anon MiB  file MiB   (growth over the process before load)")
    print_rows("QwenOnnxModel.load (the verified bytes in memory)", rows, ("loaded", "stepped"))
    ours = (rows["stepped"]["anon"] - rows["before"]["anon"]) / weights
    if tool is None:
        print("  sessions from the files: skipped, onnx_file_sessions_driver is not built")
        return ours, None
    baseline = measure_file_sessions(tool, directory)
    print_rows("sessions from the files (weights.bin read or mapped by ONNX Runtime)", baseline,
               ("loaded", "stepped"))
    peak = lambda r: r["stepped"]["peak"] - r["before"]["rss"]  # noqa: E731
    mapped = (baseline["stepped"]["file"] - baseline["before"]["file"]) / weights
    return ours, (peak(rows) / max(peak(baseline), 1), mapped)


def main():
    report = Report()
    tool = file_sessions_tool()
    with tempfile.TemporaryDirectory() as root:
        tiny = pathlib.Path(root) / "tiny"
        publish(tiny, dynamic=True)
        show("tiny bundle", tiny, fx.Geometry().hidden, tool)
        size = int(os.environ.get("QUARVEL_BENCH_ONNX_MIB", "1024"))
        if shutil.disk_usage(root).free < 2 * (size << 20):
            print(f"large bundle: skipped, less than {2 * size} MiB free in {root}")
        else:
            large = pathlib.Path(root) / "large"
            bundle = large_bundle(large, size)
            ours, baseline = show("large bundle", large, bundle.geometry.hidden, tool)
            report.ratio("steady anonymous growth / weights.bin (large bundle)", ours)
            if baseline is not None:
                report.ratio("peak growth, ours / sessions from the files (large bundle)", baseline[0])
                report.ratio("file-backed growth of the file sessions / weights.bin (large bundle)", baseline[1])
    sys.exit(report.finish())


if __name__ == "__main__":
    main()
