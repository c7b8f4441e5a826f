"""The capture stage: the capture session hands out the tasks whose records are missing, the
passes run as far as those records need, and the session checks and counts every record.
"""

from __future__ import annotations

import contextlib

import staging

from .calibration import activation_cache_digest
from .delta_rule import chunked_delta_rule
from .facts import DTYPE, GROUP_BATCH_BYTES, LANGUAGE, SCRATCH_PREFIX
from .feed import CaptureContext, EvidenceKind, Feeder, Passes, token_embedding
from .layers import LayerLoader, Shards, text_config
from .scratch import Scratch, ScratchFiles, capture_scratch, check_scratch_room, fisher_room, scratch_arrays
from .sweeps import Sweep, backward_steps, capture_tail, run_sweep, segments


def capture_evidence(road, checkpoint, work, evidence, calibration, *, curvature="input-hessian", damping=1e-4,
                     device="cpu", batch_sequences=1, scratch=None, batch_bytes=GROUP_BATCH_BYTES, log=print,
                     dtype=DTYPE, overlap=None, seed=0, segment_layers=None):
    """Runs the capture session over the calibration window, layer by layer: the embedding of
    the window, each decoder layer in turn (its weights read from the shards, its inputs fed to
    the builders, its outputs kept for the next), the final norm (the language head's input)
    and the drafter; under the Fisher kinds the forward keeps the input of the first layer of
    every segment of `segment_layers` (chosen for the scratch's room when None), the loss is
    taken at the heads and a backward sweep feeds the builders from the top layer down, each
    segment's forward run again from its stored input first. The records do not depend on
    the segments. Only the tasks whose records are missing are fed; the passes run only as
    far as a missing record needs. Returns the session's receipt."""
    import torch

    # The scratch of a capture that died is its own staging directory, taken here.
    staging.sweep(work, SCRATCH_PREFIX)
    passes = Passes(device, dtype, batch_sequences, overlap, log, segment_layers=segment_layers)
    session, missing, context = open_capture(road, checkpoint, work, evidence, calibration,
                                             EvidenceKind(curvature, damping, seed, batch_bytes), passes)
    if missing:
        with torch.no_grad(), capture_scratch(work, scratch) as where:
            run_layers(Shards(checkpoint), text_config(checkpoint), calibration, missing, context, where, passes)
    while session.next_request() is not None:
        if not session.accept_current():
            raise RuntimeError("a capture task's record was not installed")
    receipt = session.finish()
    if receipt is None:
        raise RuntimeError("the evidence set is incomplete")
    return receipt


def open_capture(road, checkpoint, work, evidence, calibration, kind: EvidenceKind, passes: Passes):
    """The capture session, the tasks whose records are missing (by tensor name) and what
    their records share."""
    cache = activation_cache_digest(calibration, passes.device, passes.dtype, kind.curvature, kind.seed)
    stream = calibration.token_stream_digest
    session = road.pinned.Qwen36KroneckerCaptureSession(str(checkpoint), road.revision, str(work), str(evidence),
                                                        kind.curvature, cache, stream, kind.damping)
    missing = {t.tensor_name: t for t in session.next_requests(1 << 20)}
    passes.log(f"capture: {len(missing)} of {session.counts[0]} evidence records to make")
    context = None
    if missing:
        context = CaptureContext(road.shipped, evidence, next(iter(missing.values())), kind, cache, stream)
    return session, missing, context


def run_layers(shards, text, calibration, missing, context, scratch, passes: Passes):
    """The passes of the capture, in `passes.dtype` (float32 or bfloat16), their activations
    kept in `scratch`. With `passes.layers` given, only those decoder layers run: a
    measurement of time and memory per layer, never a capture (the records of the layers left
    out stay missing). The builders run beside the forward when `passes.overlap` says so: by
    default on a device and not on the host, whose cores the forward already keeps busy.
    Returns the most bytes the scratch held at once."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    device, dtype, log, layers = passes.device, passes.dtype, passes.log, passes.layers

    ids = torch.from_numpy(calibration.tokens)
    sequences, tokens = ids.shape
    embedding, top = f"{LANGUAGE}embed_tokens.weight", text.num_hidden_layers - 1
    layer_of = {name: int(name.split(".")[3]) for name in missing if name.startswith(f"{LANGUAGE}layers.")}
    tail = any(not n.startswith(f"{LANGUAGE}layers.") and n != embedding for n in missing)
    if context.fisher:
        # Every gradient comes down from the heads: the forward runs to the top, and the
        # backward down to the lowest layer whose records are missing (the bottom for the
        # embedding's).
        last, lowest = top, 0 if embedding in missing else min(layer_of.values(), default=top + 1)
    else:
        last = top if tail else max(layer_of.values(), default=-1)
        if embedding in missing:
            token_embedding(context, missing[embedding], calibration.tokens)
            log("capture: token embedding")
    if last < 0:
        return 0

    scratch.mkdir(parents=True, exist_ok=True)
    files = ScratchFiles(scratch, (sequences, tokens, text.hidden_size))
    spans = [(s, min(passes.batch_sequences, sequences - s)) for s in range(0, sequences, passes.batch_sequences)]
    overlap = torch.device(device).type != "cpu" if passes.overlap is None else passes.overlap
    run = [i for i in range(last + 1) if layers is None or i in layers]
    drafter = tail and (not context.fisher or any(n.startswith("mtp.") for n in missing))
    if context.fisher:
        # The first position the backward reads (the layers below it have their records).
        first = sum(1 for i in run if i < lowest)
        room = fisher_room(scratch, len(run) - first, files.array_bytes, drafter, passes.segment_layers)
        log(room.line(scratch, len(run)))
        parts = segments(first, len(run), room.length)
    else:
        check_scratch_room(scratch, scratch_arrays(0, 1, drafter) * files.array_bytes)
        parts = []
    try:
        with Scratch() as io, Feeder(overlap) as feeder, chunked_delta_rule():
            # The table stays in BF16 (2.5 GB at 27B) and only the rows looked up are widened, exactly.
            table = shards.tensor(embedding, widen=False)
            for s in range(sequences):
                io.write(files.hidden(0), s, torch.nn.functional.embedding(ids[s:s + 1], table).float().numpy())
            if drafter:
                shifted = torch.cat([ids[:, 1:], ids[:, -1:]], dim=1)
                for s in range(sequences):
                    io.write(files.shifted, s, torch.nn.functional.embedding(shifted[s:s + 1], table).float().numpy())
            io.flush()
            del table

            rotary = m.Qwen3_5TextRotaryEmbedding(text).to(device)

            def sweep(steps):
                run_sweep(LayerLoader(text, shards, [run[k] for k, _ in steps], dtype), steps, io, spans, passes)

            def step(name, **how):
                return Sweep(files, context, missing, feeder, text, rotary, passes, name, **how)

            forward = step("forward", kept=[start for start, _ in parts])
            sweep([(k, forward) for k in range(len(run))])
            if tail or context.fisher:
                capture_tail(context, shards, text, missing, files, len(run), spans, passes, io=io, feeder=feeder,
                             calibration=calibration, drafter=drafter)
                files.drop(f"h{len(run)}", "shifted")
            if context.fisher:
                sweep(backward_steps(parts, step("recompute"), step("backward")))
        if context.fisher and embedding in missing:
            token_embedding(context, missing[embedding], calibration.tokens, files.gradient(0))
            log("capture: token embedding")
    finally:
        files.remove()
    with contextlib.suppress(OSError):
        scratch.rmdir()
    return files.peak * files.array_bytes
