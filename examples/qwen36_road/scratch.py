"""The capture's scratch: one float32 array per layer input (and gradient) in a file, read and
written a batch of windows at a time on a thread of their own, in a staging directory of
the run's work directory; the room it needs, and under the Fisher kinds the segments of
layers that make it fit.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import pathlib
import time

import numpy as np

import staging

from .facts import RECOMPUTE_SHARE, SCRATCH_PREFIX, RoadError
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
    removed once nothing later reads it; `peak` counts the most arrays there at once."""

    def __init__(self, directory, shape):
        self.dir, self.shape, self.arrays, self.peak = pathlib.Path(directory), shape, {}, 0

    def array(self, name):
        if name not in self.arrays:
            self.arrays[name] = Activations(self.dir / f"{name}.f32", self.shape)
            self.peak = max(self.peak, len(self.arrays))
        return self.arrays[name]

    @property
    def array_bytes(self):
        return 4 * int(np.prod(self.shape))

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


def scratch_arrays(positions, length, drafter):
    """The most arrays the scratch holds at once when the backward sweep runs down `positions`
    decoder layers in segments of `length` (0 positions: input-Hessian curvature, or no layer
    record missing), `drafter` when the drafter's shifted embeddings are kept for the tail.
    The forward keeps each segment's first input; at its last layer it also holds that
    layer's input and output, and at the tail the final state and the top gradient in its
    place (with the drafter's embeddings throughout). Running down the top segment, its inner
    inputs are all there with two gradients; the segment below holds one stored input fewer
    and its own inner inputs."""
    if positions == 0:
        return 2 + drafter
    stored = -(-positions // length)
    top = positions - (stored - 1) * length
    below = stored + length if stored > 1 else 0
    return max(stored + 2 + drafter, stored + top + 1, below)


# The share of the free space the chosen segments leave free: the capture runs for a day or
# more at 128 windows, beside the evidence records it writes and whatever else shares the
# file system, and a scratch that fills it loses the forward's work (a rerun computes it
# again); past a few segments a longer one saves little scratch for its time.
SPARE_SHARE = 10


def in_segments(length):
    return f"in segments of {'one layer' if length == 1 else f'{length} layers'}"


@dataclasses.dataclass(frozen=True)
class Room:
    """The Fisher kinds' scratch at the segment length taken: the most bytes it holds at
    once, the bytes at every length it could take, the file system's free bytes, the layers
    the backward sweep runs down and those of them it runs forward again."""

    length: int
    need: int
    needs: dict
    free: int
    positions: int
    again: int

    def line(self, scratch, layers):
        """What the capture of `layers` decoder layers prints before its first one."""
        if self.positions == 0:
            return f"capture: the scratch needs up to {gb(self.need)} in {scratch} ({gb(self.free)} free)"
        said = (f"capture: the backward sweep runs {in_segments(self.length)}: the scratch needs up to "
                f"{gb(self.need)} in {scratch} ({gb(self.free)} free")
        if self.length == 1:
            return said + ")"
        more = RECOMPUTE_SHARE * self.again / layers
        return (f"{said}; {in_segments(1)} {gb(self.needs[1])}), and the backward runs {self.again} of its "
                f"{self.positions} layers forward again, about {100 * more:.0f} % more time than {in_segments(1)}")


def fisher_room(scratch, positions, array_bytes, drafter, asked=None):
    """The segment length of the backward sweep and the scratch it needs: `asked` (at most the
    layers the backward runs down), or the shortest whose scratch leaves a tenth of the
    file system's free space free, else the one that needs the least. Refuses a scratch
    that would not fit at all."""
    import shutil

    free = shutil.disk_usage(scratch).free
    lengths = range(1, max(positions, 1) + 1)
    needs = {k: scratch_arrays(positions, k, drafter) * array_bytes for k in lengths}
    least = min(lengths, key=lambda k: (needs[k], k))
    if asked is not None:
        length = min(asked, lengths[-1])
    else:
        length = next((k for k in lengths if needs[k] <= free - free // SPARE_SHARE), least)
    if needs[length] > free:
        said = f"the capture's scratch needs up to {gb(needs[length])} there and its file system has {gb(free)} free"
        if length == least:
            raise RoadError(f"{scratch}: {said} (its least, {in_segments(least)} of the backward sweep); free some "
                            "space, or give fewer --sequences")
        raise RoadError(f"{scratch}: {said} ({in_segments(length)}; {in_segments(least)} it needs the least, "
                        f"{gb(needs[least])}); give --segment-layers {least}, fewer --sequences, or free some space")
    again = positions - -(-positions // length) if positions else 0
    return Room(length, needs[length], needs, free, positions, again)
