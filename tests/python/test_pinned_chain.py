"""Every stage after the fit at the pinned Qwen3.6-27B geometry, over a sparse checkpoint of it
(opt-in: `make test-pinned`, or QUARVEL_PINNED_TESTS=1; `make test-slow` runs it too).

The native tool pinned_chain runs, in one process and under the built-in pin: the checkpoint,
admission, the workspace, a campaign of synthetic masters of two planes a tile (the fit is
benchmarked apart), the seal, the nested selection, materialisation and admission of both
profiles, and the publication of the bundle; then it removes its work directory. The shipped
Python functions follow, each in a process of its own: QwenModel loading the compact profile,
the ONNX export, and QwenOnnxModel loading it and running one language and one MTP step.

Each stage reports its wall time, its peak resident set and the peak bytes on disk under the
run's root; the table is printed and, when QUARVEL_PINNED_REPORT names a file, written there.
Memory targets: every streaming stage (seal, selection, packages, publication) under 4 GB of
peak resident set, and each load under what it holds plus 1 GiB: the host runtime its
resident bytes, ONNX Runtime one copy of weights.bin. The export is held to the host load's
bound, not the streaming one: its package source is defined as an in-memory object that owns
every packed matrix and widened preserved vector of the profile before any graph is built.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

pytestmark = pytest.mark.skipif(
    os.environ.get("QUARVEL_PINNED_TESTS") != "1" and os.environ.get("QUARVEL_SLOW_TESTS") != "1",
    reason="set QUARVEL_PINNED_TESTS=1 (make test-pinned) to run the pinned-scale chain")

PACKING = "b3"
GB, GIB = 10**9, 2**30
STREAMING_RSS = 4 * GB
DISK_NEEDED = 75 * GB
STREAMING = ("seal", "selection", "packages", "publication")
H, V = 5120, 248320


def allocated_bytes(root):
    total = 0
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            try:
                total += os.lstat(os.path.join(base, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def measured(root, argv, label):
    """Runs argv as a child: its standard output, wall seconds, peak resident set (from wait4)
    and the peak bytes allocated under root, sampled every quarter second. Its output and
    errors are kept beside root as <label>.out and <label>.err."""
    peak, done = [allocated_bytes(root)], threading.Event()

    def sample():
        while not done.wait(0.25):
            peak[0] = max(peak[0], allocated_bytes(root))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, err = root.parent / f"{label}.out", root.parent / f"{label}.err"
    start = time.monotonic()
    with open(out, "w") as o, open(err, "w") as e:
        child = subprocess.Popen(argv, stdout=o, stderr=e, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - start
    done.set()
    sampler.join()
    peak[0] = max(peak[0], allocated_bytes(root))
    assert child.returncode == 0, f"{argv} exited {child.returncode}:\n{err.read_text()[-4000:]}"
    return out.read_text(), seconds, usage.ru_maxrss * 1024, peak[0]


def python_stage(root, label, code, *args):
    """One shipped Python call in a fresh interpreter; its JSON answer and measurements."""
    text, seconds, rss, disk = measured(root, [sys.executable, "-c", code, *map(str, args)], label)
    return json.loads(text.splitlines()[-1]), {"seconds": seconds, "peak_rss_bytes": rss, "peak_disk_bytes": disk}


LOAD = """
import json, sys, quarvel
model = quarvel.QwenModel.load(sys.argv[1], "compact-v1")
print(json.dumps({"resident_bytes": model.resident_bytes, "profile": model.profile}))
"""

EXPORT = """
import json, sys, quarvel
r = quarvel.export_qwen35_onnx_bundle(sys.argv[1], sys.argv[2], profile="compact-v1")
print(json.dumps({"weights_bytes": r.weights_bytes, "language_layers": r.language_layers}))
"""

RUN_ONNX = """
import json, math, sys, quarvel
model = quarvel.QwenOnnxModel.load(sys.argv[1])
out = model.forward_language([1, 2])
mtp = model.forward_mtp([2], [0.25] * int(sys.argv[2]))
finite = all(math.isfinite(x) for x in out.logits) and all(math.isfinite(x) for x in mtp.logits)
print(json.dumps({"logits_shape": out.logits_shape, "mtp_logits_shape": mtp.logits_shape, "finite": finite,
                  "states": len(out.states), "counts": model.operator_counts().drav_v2_mpgemm}))
"""


def table(rows):
    lines = ["| stage | wall s | peak RSS GB | peak disk GB |", "|---|---:|---:|---:|"]
    for name, r in rows.items():
        lines.append(f"| {name} | {r['seconds']:.1f} | {r['peak_rss_bytes'] / GB:.2f} | {r['peak_disk_bytes'] / GB:.1f} |")
    return "\n".join(lines) + "\n"


def test_every_stage_after_the_fit_at_the_pinned_scale(native_tool, tmp_path):
    if shutil.disk_usage(tmp_path).free < DISK_NEEDED:
        pytest.skip(f"the pinned chain needs about {DISK_NEEDED // GB} GB of free disk")
    root = tmp_path / "chain"
    root.mkdir()
    text, _, _, _ = measured(root, [str(native_tool("pinned_chain")), str(root), PACKING], "chain")
    lines = [json.loads(line) for line in text.splitlines()]
    rows = {line.pop("stage"): line for line in lines[:-1]}
    summary = lines[-1]
    assert list(rows) == ["checkpoint", "admission", "workspace", "masters", "seal", "selection", "packages",
                          "publication"]
    bundle = pathlib.Path(summary["bundle"])
    assert not (root / "work").exists()
    assert summary["compact_serialized_bytes"] <= summary["ceilings"][0]
    assert summary["compact_serialized_bytes"] < summary["near_lossless_serialized_bytes"] <= summary["ceilings"][2]
    manifest = json.loads((bundle / "quarvel.json").read_text())
    assert manifest["packing"] == PACKING
    assert manifest["profiles"]["compact-v1"]["resident_bytes"] == summary["compact_resident_bytes"]

    loaded, rows["load (host runtime)"] = python_stage(root, "load", LOAD, bundle)
    assert loaded == {"resident_bytes": loaded["resident_bytes"], "profile": "compact-v1"}
    exported, rows["export"] = python_stage(root, "export", EXPORT, bundle, root / "onnx")
    assert exported["language_layers"] == 64
    ran, rows["load and steps (ONNX Runtime)"] = python_stage(root, "onnx", RUN_ONNX, root / "onnx", H)
    assert ran["logits_shape"] == [2, V] and ran["mtp_logits_shape"] == [1, V] and ran["finite"]
    assert ran["counts"] > 0

    report = table(rows)
    report += (f"\nPacking {PACKING}; compact-v1 {summary['compact_serialized_bytes'] / GB:.2f} GB serialized, "
               f"{summary['compact_resident_bytes'] / GB:.2f} GB resident in the host runtime "
               f"({loaded['resident_bytes'] / GB:.2f} GB with the preserved tensors in fp32); near-lossless-v1 "
               f"{summary['near_lossless_serialized_bytes'] / GB:.2f} GB; weights.bin "
               f"{exported['weights_bytes'] / GB:.2f} GB. Whole run: {sum(r['seconds'] for r in rows.values()):.0f} s, "
               f"peak disk {max(r['peak_disk_bytes'] for r in rows.values()) / GB:.1f} GB.\n")
    print("\n" + report)
    if os.environ.get("QUARVEL_PINNED_REPORT"):
        pathlib.Path(os.environ["QUARVEL_PINNED_REPORT"]).write_text(report)

    over = {name: r["peak_rss_bytes"] for name, r in rows.items() if name in STREAMING and r["peak_rss_bytes"] > STREAMING_RSS}
    assert not over, f"streaming stages over 4 GB of resident set: {over}"
    assert rows["load (host runtime)"]["peak_rss_bytes"] <= loaded["resident_bytes"] + GIB
    assert rows["export"]["peak_rss_bytes"] <= loaded["resident_bytes"] + GIB
    assert rows["load and steps (ONNX Runtime)"]["peak_rss_bytes"] <= exported["weights_bytes"] + GIB
