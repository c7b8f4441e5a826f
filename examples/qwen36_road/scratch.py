"""The capture's scratch: one float32 array per layer input (and gradient) in a file, read and
written a batch of windows at a time on a thread of their own, in a staging directory of
the run's work directory.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import pathlib
import time

import numpy as np

import staging

from .facts import SCRATCH_PREFIX, RoadError
from .report import gb


class Activations:
    """One float32 array of (sequences, tokens, hidden) in a file, read and written a batch of
    sequences at a time with plain reads and writes (no mapping), so that its pages do not
    count in the resident set."""

    def __init__(self, path, shape):
        self.path, self.shape = pathlib.Path(path), tuple(shape)
        self.row_bytes = 4 * int(np.prod(self.shape[1:]))
        with open(self.path, "wb") as f:
            f.truncate(self.row_bytes * self.shape[0])

    def read(self, start, count):
        """Rows start to start + count, read straight into a fresh array that a tensor can
        take over without a copy."""
        out = np.empty((count, *self.shape[1:]), dtype="<f4")
        with open(self.path, "rb") as f:
            f.seek(start * self.row_bytes)
            if f.readinto(memoryview(out).cast("B")) != out.nbytes:
                raise RuntimeError(f"{self.path} ends before row {start + count}")
        return out

    def write(self, start, values):
        values = np.ascontiguousarray(values, dtype="<f4")
        with open(self.path, "r+b") as f:
            f.seek(start * self.row_bytes)
            f.write(memoryview(values).cast("B"))

    def remove(self):
        with contextlib.suppress(FileNotFoundError):
            self.path.unlink()


class ScratchFiles:
    """The capture's arrays in its scratch, each made on first use: `hidden(k)` the input of
    the k-th decoder layer run (past the last one, the final hidden state), `gradient(k)` the
    loss's gradient there, and `shifted` the drafter's shifted-token embeddings. An array is
    removed once nothing later reads it."""

    def __init__(self, directory, shape):
        self.dir, self.shape, self.arrays = pathlib.Path(directory), shape, {}

    def array(self, name):
        if name not in self.arrays:
            self.arrays[name] = Activations(self.dir / f"{name}.f32", self.shape)
        return self.arrays[name]

    def hidden(self, k):
        return self.array(f"h{k}")

    def gradient(self, k):
        return self.array(f"g{k}")

    @property
    def shifted(self):
        return self.array("shifted")

    def drop(self, *names):
        for name in names:
            array = self.arrays.pop(name, None)
            if array is not None:
                array.remove()

    def remove(self):
        self.drop(*list(self.arrays))


class Scratch:
    """The reads and writes of the scratch files, made on a thread of their own in the order
    asked: the next batch is read while the forward runs on this one, and each output is
    written while the next forward runs (one write in flight, so that outputs never pile up)."""

    def __init__(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="capture-scratch")
        self.writing, self.waited = None, 0.0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.flush()
        self.pool.shutdown()

    def batches(self, spans, *sources):
        """(start, [the rows of each source]) for each (start, count) of spans, the next ones
        read ahead."""

        def read(span):
            return [source.read(*span) for source in sources]

        ahead = self.pool.submit(read, spans[0]) if spans else None
        for j, (start, _) in enumerate(spans):
            began = time.monotonic()
            rows = ahead.result()
            self.waited += time.monotonic() - began
            ahead = self.pool.submit(read, spans[j + 1]) if j + 1 < len(spans) else None
            yield start, rows

    def write(self, target, start, values):
        self.flush()
        self.writing = self.pool.submit(target.write, start, values)

    def flush(self):
        """Waits for the write in flight, so that what was written can be read."""
        if self.writing is not None:
            writing, self.writing = self.writing, None
            began = time.monotonic()
            writing.result()
            self.waited += time.monotonic() - began


@contextlib.contextmanager
def capture_scratch(work, scratch=None):
    """Where the capture keeps its activations: the caller's directory when one is given,
    else a staging directory of this process under `work` (owned through its lock, as every
    staging area is), removed however the capture ends; one left by a process that died is
    swept by the next capture."""
    if scratch is not None:
        yield pathlib.Path(scratch)
        return
    with staging.StagingDirectory(work, SCRATCH_PREFIX) as owned:
        yield owned.path


def check_scratch_room(scratch, need):
    """Refuses a capture whose scratch would fill its file system hours in."""
    import shutil

    free = shutil.disk_usage(scratch).free
    if free < need:
        raise RoadError(f"{scratch}: the capture's scratch needs up to {gb(need)} there and its file system has "
                        f"{gb(free)} free; free some space, or give fewer --sequences")
