"""Packing a module conversion directory beside the floor of its own digests, in one run.

Run with `make bench` (or `.venv/bin/python bench/module_conversion_pack.py`). One 4096 x
4096 weight of 3 planes (48 MiB of trits and 768 KiB of f16 scales, one per 128 weights)
is written by the demo's generator and packed with B3. A successful pack reads every plane
file through SHA-256 five times (admission, the write's opening and its check, the
verification's opening and its check) and tile by tile twice; the baseline is five
`sha256sum` runs over the same plane files from the same run. The ratio printed last is
the pack's wall time over the baseline's: what streaming, encoding, the strict re-read and
the semantic comparison cost on top of the digests the run must take anyway. Where strace
is installed, the system calls of one pack are counted too (`strace -c`).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import timeit

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
import module_conversion as mc  # noqa: E402
from quarvel import _quarvel as native  # noqa: E402
from support.report import Report  # noqa: E402

ROWS = COLUMNS = 4096
PLANES = 3


def syscall_counts(directory, output):
    """The calls of one pack in a child interpreter under strace -c: (total, the five most frequent)."""
    code = ("import sys; from quarvel import _quarvel as q; "
            "q.pack_module_conversion_drav_v2(sys.argv[1], sys.argv[2])")
    summary = pathlib.Path(output).with_suffix(".strace")
    subprocess.run(["strace", "-f", "-c", "-o", str(summary), sys.executable, "-c", code, str(directory), str(output)],
                   check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    # "% time  seconds  usecs/call  calls  [errors]  syscall", then a "total" row.
    rows, total = [], None
    for line in summary.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[3].isdigit():
            if parts[-1] == "total":
                total = int(parts[3])
            else:
                rows.append((int(parts[3]), parts[-1]))
    return total, sorted(rows, reverse=True)[:5]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        directory = tmp / "conversion"
        weight = mc.random_weight(np.random.default_rng(1), "model.layers.0.mlp.up_proj.weight", ROWS, COLUMNS, 128,
                                  PLANES)
        mc.write_conversion(directory, [weight])
        plane_files = sorted(str(p) for p in directory.glob("weight-*-plane-*"))
        size = sum(os.path.getsize(p) for p in plane_files)
        print(f"one {ROWS} x {COLUMNS} weight, {PLANES} planes: {size / 2**20:.1f} MiB of plane files")

        outputs = iter(range(1 << 20))

        def pack():
            output = tmp / f"out-{next(outputs)}.qdrav2"
            native.pack_module_conversion_drav_v2(str(directory), str(output), packing="b3")
            output.unlink()

        def digests():
            for _ in range(5):
                subprocess.run(["sha256sum", *plane_files], check=True, stdout=subprocess.DEVNULL)

        pack_time = min(timeit.repeat(pack, number=1, repeat=3))
        baseline = min(timeit.repeat(digests, number=1, repeat=3))
        print(f"pack (b3):            {pack_time * 1e3:9.1f} ms")
        print(f"5 x sha256sum:        {baseline * 1e3:9.1f} ms")
        if shutil.which("strace"):
            total, top = syscall_counts(directory, tmp / "traced.qdrav2")
            print(f"system calls of one pack: {total} (" + ", ".join(f"{name} {n}" for n, name in top) + ")")
        else:
            print("system calls: strace is not installed")
        report = Report()
        report.ratio("pack_module_conversion_drav_v2 / 5 x sha256sum", pack_time / baseline)
        return report.finish()


if __name__ == "__main__":
    sys.exit(main())
