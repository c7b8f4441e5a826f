"""Stage reporting: one line per stage with its wall time, the bytes it wrote and its peak
resident set, progress lines while a long native call runs, and the table at the end.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import threading
import time

from .facts import MASTER_CAMPAIGNS, store_root


def allocated_bytes(*roots) -> int:
    total = 0
    for root in roots:
        for base, dirs, files in os.walk(root):
            for name in dirs + files:
                with contextlib.suppress(FileNotFoundError):
                    total += os.lstat(os.path.join(base, name)).st_blocks * 512
    return total


def reset_peak_rss() -> None:
    # Writing 5 to clear_refs restarts the high-water mark, so each stage reports its own peak.
    with contextlib.suppress(OSError):
        pathlib.Path("/proc/self/clear_refs").write_text("5")


def peak_rss_bytes() -> int:
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def gb(n: float) -> str:
    """A byte count in the unit that shows it: kB, MB or GB (powers of ten)."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(n) >= scale:
            return f"{n / scale:.2f} {unit}"
    return f"{int(n)} B"


class Stages:
    """One line per stage (wall time, bytes it added on disk under the run's directories, peak
    resident set) and the table of them all at the end."""

    def __init__(self, roots, out=print):
        self.roots, self.out, self.rows = [pathlib.Path(r) for r in roots], out, []
        self.current = None

    @contextlib.contextmanager
    def stage(self, name, progress=None):
        self.current = name
        reset_peak_rss()
        before, start = allocated_bytes(*self.roots), time.monotonic()
        self.out(f"[{name}] ...", flush=True) if self.out is print else self.out(f"[{name}] ...")
        ticker = Ticker(name, progress, self.out) if progress is not None else contextlib.nullcontext()
        with ticker:
            yield
        wall, wrote, rss = time.monotonic() - start, allocated_bytes(*self.roots) - before, peak_rss_bytes()
        self.rows.append((name, wall, wrote, rss))
        self.out(f"[{name}] {wall:.1f} s, wrote {gb(max(wrote, 0))}, peak RSS {gb(rss)}")

    def table(self) -> str:
        lines = ["| stage | wall s | wrote | peak RSS |", "|---|---:|---:|---:|"]
        for name, wall, wrote, rss in self.rows:
            lines.append(f"| {name} | {wall:.1f} | {gb(max(wrote, 0))} | {gb(rss)} |")
        return "\n".join(lines)


class Ticker:
    """Prints a stage's progress line every interval while a native call runs without the
    interpreter lock."""

    def __init__(self, name, progress, out, interval=30.0):
        self.name, self.progress, self.out, self.interval = name, progress, out, interval
        self.done = threading.Event()

    def __enter__(self):
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(self.interval):
            self.out(f"[{self.name}] {time.monotonic() - self.start:.0f} s: {self.progress()}")

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def masters_progress(work: pathlib.Path, total: int):
    """How far the masters stage is, from what it made durable: the tensors read and planned
    into the weight spool, then the masters installed in the slot directory of the campaign
    being filled (the newest one)."""
    root = store_root(work)

    def entries(directory):
        with contextlib.suppress(OSError):
            return sum(1 for _ in os.scandir(directory))
        return 0

    def count():
        slots = [d for d in root.glob(f"{MASTER_CAMPAIGNS}/*/additive-slots") if d.is_dir()]
        newest = max(slots, key=lambda d: d.stat().st_mtime_ns, default=None)
        installed = entries(newest) if newest is not None else 0
        spools = [d for d in root.glob(".ptq-weight-spool-*") if d.is_dir()]
        if spools and not installed:
            return f"{max(entries(d) for d in spools)} of {total} tensors read and planned, none installed yet"
        return f"{installed} of {total} masters installed"

    return count
