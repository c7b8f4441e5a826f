"""What the capture hands the native evidence builders: the settings every record shares, the
inputs (and under the Fisher kinds the output gradients) of each layer's linear maps,
grouped by the input they read, and the token embedding's rows.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import pathlib
import time

import numpy as np

from .facts import DTYPE, GROUP_BATCH_BYTES, LOSSES, RoadError, reason
from .losses import Loss


class Feeder:
    """Makes the evidence builders' calls in the order given: at once, or with `overlap` on a
    thread of their own, one call in flight, so that the builders of one batch run beside the
    device's forward of the next. The builders release the interpreter lock for their native
    work, and the records are the same either way: every group sees the same batches in the
    same order."""

    def __init__(self, overlap):
        self.pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="capture-builders") if overlap else None
        self.pending = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.wait()
        if self.pool is not None:
            self.pool.shutdown()

    def __call__(self, work, *args):
        if self.pool is None:
            work(*args)
            return
        self.wait()
        self.pending = self.pool.submit(work, *args)

    def wait(self):
        """Waits for the call in flight and raises what it raised."""
        if self.pending is not None:
            pending, self.pending = self.pending, None
            pending.result()


def float32_bytes(t):
    """A CPU tensor's values as little-endian float32 bytes in one copy, its buffer handed
    over as it is when it already holds float32 values (other dtypes are widened first)."""
    import torch

    if t.dtype != torch.float32:
        t = t.float()
    return np.asarray(t.numpy(), dtype="<f4").tobytes()


@dataclasses.dataclass(frozen=True)
class EvidenceKind:
    """What a capture's records are made under: the curvature kind, its damping, the seed of
    the forward-KL kind's samples, and the byte budget of one batch fed to the builders."""

    curvature: str = "input-hessian"
    damping: float = 1e-4
    seed: int = 0
    batch_bytes: int = GROUP_BATCH_BYTES


@dataclasses.dataclass(frozen=True)
class Passes:
    """How a capture's passes run: on which device and in which dtype, how many windows a
    batch, whether the builders run beside the forward (by default on a device, not on the
    host), where its lines go, and under the Fisher kinds how many decoder layers a segment
    of the backward sweep holds (None: the scratch's room chooses). `layers` and `meter` are
    for measurements: only those decoder layers run (the others pass the hidden state and the
    gradient through), and `meter`, a list, receives one `LayerTimes` per decoder layer and
    sweep and one for the tail."""

    device: str = "cpu"
    dtype: str = DTYPE
    batch_sequences: int = 1
    overlap: bool | None = None
    log: object = print
    layers: object = None
    meter: list | None = None
    segment_layers: int | None = None


class CaptureContext:
    """What every evidence record of one capture shares; `loss` (a Loss) under the Fisher
    kinds."""

    def __init__(self, shipped, evidence, task, kind: EvidenceKind, cache_digest, stream_digest):
        self.shipped, self.evidence = shipped, str(evidence)
        self.source = task.source_model_digest
        self.curvature, self.cache, self.stream, self.damping = kind.curvature, cache_digest, stream_digest, kind.damping
        self.batch_bytes = kind.batch_bytes
        self.loss = Loss(kind.curvature, kind.seed) if kind.curvature in LOSSES else None

    @property
    def fisher(self):
        return self.curvature != "input-hessian"

    def group(self, members):
        return self.shipped.KroneckerSharedForwardGroup(self.evidence, members, self.curvature, self.source,
                                                        self.cache, self.stream, self.damping,
                                                        max_batch_bytes=self.batch_bytes)

    def builder(self, task):
        """The indexed-output builder of an embedding table."""
        return self.shipped.KroneckerEvidenceBuilder(
            self.evidence, task.tensor_index, task.tensor_name, task.rows, task.columns, self.curvature, self.source,
            self.cache, self.stream, self.damping, max_batch_bytes=self.batch_bytes, indexed_output=True)

    @contextlib.contextmanager
    def refusing(self, members):
        """The builders' refusal of what they were fed, as one line naming the tensor: the first
        of `members` ((index, name), in the order the records are installed) whose record is
        not installed, the one that failed. The values fed come from the checkpoint's weights
        through the road's own passes, so what a builder refuses there (a Gram block that is
        zero, not finite or not positive semidefinite: "input group metric"; a non-finite
        value) is the checkpoint's doing."""
        try:
            yield
        except self.shipped.KroneckerContractError as e:
            index, name = next(((i, n) for i, n in members
                                if not (pathlib.Path(self.evidence) / f"{i:06}.d2kf").exists()), members[0])
            raise RoadError(f"tensor {index} {name}: its curvature evidence cannot be made from what the calibration "
                            f"windows give its inputs ({reason(e)}): a matrix whose inputs are all zero, or not "
                            "finite, has no curvature to fit by, as a checkpoint of zero or non-finite weights makes "
                            "them; check that the checkpoint holds its trained weights, and convert those into a new "
                            "--out (this one holds what was made of these)") from e


class LayerCapture:
    """The evidence of one pass of the calibration samples through some linear maps: forward
    pre-hooks keep each map's input, and one shared-forward group takes one stream per
    distinct input (the maps that read the same tensor share it), fed in slices of whole
    samples that stay under the group's byte budget. Under the Fisher kinds a hook on each
    map's output keeps the gradient autograd brings back to it (the sum over everything that
    reads the output), which is that member's dense output factors. Maps whose records exist
    are left out. The group's calls go through the feeder; `seconds` (a new dict, or the one
    given) adds up their time: the copies into the builders' byte strings, the builders'
    appends and their finish."""

    def __init__(self, context, linears, tasks, feeder=None, seconds=None):
        self.context, self.group, self.inputs, self.gradients = context, None, {}, {}
        self.feeder = feeder if feeder is not None else Feeder(False)
        self.seconds = seconds if seconds is not None else dict.fromkeys(("copies", "builders", "finish"), 0.0)
        self.tasks = [tasks[name] for name in linears if name in tasks]
        self.shapes = {name: tuple(linears[name].weight.shape) for name in linears}
        self.hooks = [linears[t.tensor_name].register_forward_pre_hook(self.keeper(t.tensor_name)) for t in self.tasks]
        if context.fisher:
            self.hooks += [linears[t.tensor_name].register_forward_hook(self.gradient_keeper(t.tensor_name))
                           for t in self.tasks]

    def keeper(self, name):
        def keep(module, args):
            self.keep(name, args[0])

        return keep

    def keep(self, name, x):
        x = x.detach()
        self.inputs[name] = x.reshape(-1, x.shape[-1])

    def gradient_keeper(self, name):
        def keep(g):
            self.gradients[name] = g.detach().reshape(-1, g.shape[-1])

        def watch(module, args, output):
            if output.requires_grad:
                output.register_hook(keep)

        return watch

    def feed(self):
        """Hands the inputs (and output gradients) of the last pass to the group."""
        if not self.tasks:
            return
        streams, stream_of, members, factors = [], {}, [], []
        for t in self.tasks:
            if (t.rows, t.columns) != self.shapes[t.tensor_name]:
                raise RuntimeError(f"{t.tensor_name}: the capture task's shape differs from the module's")
            x = self.inputs[t.tensor_name]
            key = (x.data_ptr(), tuple(x.shape), str(x.device))
            if key not in stream_of:
                stream_of[key] = len(streams)
                streams.append(x)
            members.append((t.tensor_index, t.tensor_name, t.rows, t.columns, stream_of[key]))
            if self.context.fisher:
                if t.tensor_name not in self.gradients:
                    raise RuntimeError(f"{t.tensor_name}: no gradient of the loss reached its output")
                factors.append(self.gradients[t.tensor_name])
        self.inputs.clear()
        self.gradients.clear()
        # A device's inputs come over here, where this thread waits for the device anyway.
        self.feeder(self.append, [s.cpu() for s in streams], members, [f.cpu() for f in factors])

    def append(self, streams, members, factors):
        if self.group is None:
            self.group = self.context.group(members)
            self.members = [(m[0], m[1]) for m in members]
        samples = streams[0].shape[0]
        per_sample = 4 * (sum(s.shape[1] for s in streams) + sum(f.shape[1] for f in factors))
        step = max(1, self.context.batch_bytes // per_sample)
        for start in range(0, samples, step):
            n = min(step, samples - start)
            began = time.monotonic()
            buffers = [float32_bytes(s[start:start + n]) for s in streams]
            output = [float32_bytes(f[start:start + n]) for f in factors] if factors else None
            copied = time.monotonic()
            with self.context.refusing(self.members):
                self.group.append_group(buffers, n, output_factors_f32le=output)
            self.seconds["copies"] += copied - began
            self.seconds["builders"] += time.monotonic() - copied

    def finish(self):
        for h in self.hooks:
            h.remove()
        self.feeder(self.close)

    def close(self):
        began = time.monotonic()
        if self.group is not None:
            with self.context.refusing(self.members):
                self.group.finish()
        self.seconds["finish"] += time.monotonic() - began


def token_embedding(context, task, tokens, gradients=None):
    """The token embedding's record: every token selects its row. Under input-Hessian
    curvature the row's input is the identity (its curvature the share of tokens that read
    it); under the Fisher kinds it is the loss's gradient at the embedding's output, since
    the table's columns face the model where a linear map's face its input (`gradients`, an
    Activations of them, read a window at a time and fed in slices under the byte budget)."""
    builder = context.builder(task)
    step = max(1, context.batch_bytes // (8 if gradients is None else 4 * task.columns + 12))
    with context.refusing([(task.tensor_index, task.tensor_name)]):
        for s in range(tokens.shape[0]):
            ids = tokens[s].astype("<u8")
            g = None if gradients is None else gradients.read(s, 1).reshape(-1, task.columns)
            for a in range(0, len(ids), step):
                chosen = ids[a:a + step]
                if g is None:
                    builder.append_indexed_identity_batch(chosen.tobytes(), len(chosen))
                else:
                    builder.append_indexed_batch(g[a:a + step].tobytes(), chosen.tobytes(), len(chosen))
        builder.finish()


@dataclasses.dataclass
class LayerTimes:
    """Where one decoder layer's time went in one sweep ("forward", or the Fisher kinds'
    "recompute" and "backward"), in seconds: waiting for its weights, waiting for the scratch,
    its passes (the forward, or the forward again and the backward; the device's outputs back
    on the host), and the evidence (`LayerCapture.seconds`, complete once the capture
    returns)."""

    index: int
    kind: str
    weights: float
    scratch: float
    forward: float
    evidence: dict
    sweep: str = "forward"
