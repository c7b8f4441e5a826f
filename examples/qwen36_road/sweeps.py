"""The sweeps over the decoder layers: the forward, and under the Fisher kinds the backward from
the top layer down in segments of layers, each segment's forward run again from its stored
input, through one loop; and the tail (the final norm, the language head and the drafter),
where the Fisher kinds' backward begins.
"""

from __future__ import annotations

import gc
import time

from .facts import LANGUAGE
from .feed import LayerCapture, LayerTimes, Passes
from .layers import Mtp, decoder_forward, few_threads_between_products, materialized, mtp_weights
from .losses import head_gradient


class Sweep:
    """What one sweep over the decoder layers does with each batch of windows; `run_layers`
    drives every sweep through one loop. The forward reads each layer's input and writes its
    output, the next layer's input; under input-Hessian curvature its linears' inputs feed the
    builders, and under the Fisher kinds it only keeps the inputs the backward will read from
    (`kept`, the first position of each segment). The "recompute" sweep is that forward again
    over a segment, from the segment's stored input, keeping every input it makes for the
    backward. The backward (from the top layer down) reads a layer's input and the loss's
    gradient at its output, runs the layer's forward again with autograd, takes the gradient
    back through it, feeds the builders each linear's input and output gradient, and writes
    the gradient at the layer's input for the layer below."""

    def __init__(self, files, context, missing, feeder, text, rotary, passes: Passes, name="forward", kept=()):
        self.files, self.context, self.missing, self.feeder = files, context, missing, feeder
        self.text, self.rotary, self.device, self.dtype = text, rotary, passes.device, passes.dtype
        self.name, self.kept = name, frozenset(kept)
        self.backward = name == "backward"

    def sources(self, k):
        return (self.files.hidden(k), self.files.gradient(k + 1)) if self.backward else (self.files.hidden(k),)

    def target(self, k):
        return self.files.gradient(k) if self.backward else self.files.hidden(k + 1)

    def capture(self, index, layer):
        import torch

        if not self.backward and self.context.fisher:
            return None
        linears = {f"{LANGUAGE}layers.{index}.{n}.weight": mod for n, mod in layer.named_modules()
                   if isinstance(mod, torch.nn.Linear)}
        return LayerCapture(self.context, linears, self.missing, self.feeder)

    def tensor(self, rows):
        import torch

        return torch.from_numpy(rows).to(device=self.device, dtype=getattr(torch, self.dtype))

    def run(self, layer, kind, rows):
        """One batch: the layer's output, or the loss's gradient at its input."""
        import torch

        x = self.tensor(rows[0])
        if not self.backward:
            return decoder_forward(layer, x, self.text, self.rotary, kind).to(device="cpu", dtype=torch.float32)
        x.requires_grad_()
        with torch.enable_grad():
            decoder_forward(layer, x, self.text, self.rotary, kind).backward(self.tensor(rows[1]))
        return x.grad.to(device="cpu", dtype=torch.float32)

    def done(self, k):
        """Removes what no later step reads."""
        if self.backward:
            self.files.drop(f"h{k}", f"g{k + 1}")
        elif self.name == "forward" and k not in self.kept:
            self.files.drop(f"h{k}")


def segments(first, end, length):
    """The positions first to end - 1 the backward sweep runs down, cut from the bottom up into
    segments of `length` (the top one shorter when they do not divide): (start, end) pairs."""
    return [(start, min(start + length, end)) for start in range(first, end, length)]


def backward_steps(parts, again, backward):
    """The backward sweep's steps from the top segment down: in each segment the forward again
    (`again`) from its stored input up to the input of its top layer, then the backward
    (`backward`) from its top layer down to its first."""
    steps = []
    for start, end in reversed(parts):
        steps += [(k, again) for k in range(start, end - 1)] + [(k, backward) for k in range(end - 1, start - 1, -1)]
    return steps


def run_sweep(loader, steps, io, spans, passes: Passes):
    """The one loop over decoder layers, for every sweep: `steps` the (position, Sweep) pairs in
    turn, each layer from the loader (the next one read ahead), on the device, its batches of
    windows through its Sweep with the scratch read ahead and written behind, its linears'
    capture fed and finished, its times metered and logged."""
    if not steps:
        return
    text, meter, fisher = steps[0][1].text, passes.meter, steps[0][1].context.fisher
    start, evidence_seconds, weights_seen = time.monotonic(), 0.0, 0.0
    for done, ((k, step), (index, layer)) in enumerate(zip(steps, loader), 1):
        weights_waited, weights_seen, scratch_seen = loader.waited - weights_seen, loader.waited, io.waited
        layer = layer.to(passes.device)
        kind, forward = text.layer_types[index], 0.0
        capture = step.capture(index, layer)
        for s, rows in io.batches(spans, *step.sources(k)):
            began = time.monotonic()
            out = step.run(layer, kind, rows)
            forward += time.monotonic() - began
            if capture is not None:
                capture.feed()
            io.write(step.target(k), s, out.numpy())
        seconds = {}
        if capture is not None:
            capture.finish()
            seconds = capture.seconds
        io.flush()
        step.done(k)
        if meter is not None:
            meter.append(LayerTimes(index, kind, weights_waited, io.waited - scratch_seen, forward, seconds,
                                    step.name))
        evidence_seconds += sum(seconds.values())
        del layer, capture
        gc.collect()
        elapsed = time.monotonic() - start
        left = len(steps) - done
        what = ("forward sweep, " if step.name == "forward" else "backward sweep, ") if fisher else ""
        again = " forward again" if step.name == "recompute" else ""
        passes.log(f"capture: {what}layer {index + 1} of {text.num_hidden_layers} ({kind}){again}, {elapsed:.0f} s "
            f"({evidence_seconds:.0f} s of it in the evidence builders), about {elapsed / done * left:.0f} s left "
            f"for the {'sweep' if fisher else 'layers'}")


def capture_tail(context, shards, text, missing, files, position, spans, passes: Passes, *, io, feeder, calibration,
                 drafter=True):
    """The final norm, the language head and the drafter. Under input-Hessian curvature the
    head's input (the output of the final norm) and the drafter's maps feed their records.
    Under the Fisher kinds this is where the backward begins: per batch of windows, the loss of
    the language head and its gradient down through the final norm, written for the top layer
    (`files.gradient(position)`); the drafter's loss, from its own head (the language head's
    rows again) back through its maps, whose gradient stops at the drafter's inputs, so that
    the main model's records weigh the language head's loss alone and the drafter's its own.
    `passes.meter` receives their `LayerTimes` (kind "tail")."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    device, dtype, meter = passes.device, passes.dtype, passes.meter
    ids, windows = calibration.tokens, calibration.windows
    began, scratch_seen = time.monotonic(), io.waited
    fisher, hidden, vocab = context.fisher, text.hidden_size, text.vocab_size
    norm = materialized(lambda: m.Qwen3_5RMSNorm(hidden, eps=text.rms_norm_eps),
                        {"weight": shards.tensor(f"{LANGUAGE}norm.weight")}, device, dtype)
    if fisher:
        head = materialized(lambda: torch.nn.Linear(hidden, vocab, bias=False),
                            {"weight": shards.tensor("lm_head.weight", widen=dtype == "float32")}, device, dtype)
    else:
        # Only the language head's input is needed, so its rows are never read.
        head = torch.nn.Linear(hidden, vocab, bias=False, device="meta")
    seconds = dict.fromkeys(("copies", "builders", "finish"), 0.0)
    head_capture = LayerCapture(context, {"lm_head.weight": head}, {k: v for k, v in missing.items()
                                                                    if k == "lm_head.weight"}, feeder, seconds)
    mtp = Mtp(text, mtp_weights(shards, widen=dtype == "float32"), device, dtype) if drafter else None
    mtp_capture = LayerCapture(context, mtp.named_linears(), missing, feeder, seconds) if drafter else None
    weights, forward = time.monotonic() - began, 0.0
    # Slices of positions whose inputs and logits' gradients stay under the byte budget.
    step = max(1, context.batch_bytes // (4 * (hidden + vocab)))
    as_tensor = lambda rows: torch.from_numpy(rows).to(device=device, dtype=getattr(torch, dtype))  # noqa: E731
    sources = (files.hidden(position),) + ((files.shifted,) if drafter else ())
    for s, rows in io.batches(spans, *sources):
        began, fed = time.monotonic(), sum(seconds.values())
        final = as_tensor(rows[0])
        if not fisher:
            final = norm(final)
            head_capture.keep("lm_head.weight", final)
            with few_threads_between_products(mtp.module):
                # The drafter's state is on the host once this returns, so the forward is over.
                mtp.hidden(as_tensor(rows[1]), final).cpu()
            forward += time.monotonic() - began
            head_capture.feed()
            mtp_capture.feed()
            continue
        window = ids[s:s + len(rows[0])]
        final.requires_grad_()
        with torch.enable_grad():
            normed = norm(final)
        targets = context.loss.targets("language", window, windows[s:s + len(window)])
        flat = normed.detach().reshape(-1, hidden)
        normed.backward(head_gradient(head, flat, context.loss, targets, step, head_capture).view_as(normed))
        io.write(files.gradient(position), s, final.grad.to(device="cpu", dtype=torch.float32).numpy())
        if drafter:
            # The drafter reads the language model's state as a leaf of its own, which is what
            # autograd's graph of the drafter starts from: the drafter's loss never reaches the
            # main model.
            with torch.enable_grad():
                with few_threads_between_products(mtp.module):
                    state = mtp.module.norm(mtp.hidden(as_tensor(rows[1]), normed.detach().requires_grad_()))
            # The drafter's head is the language head's rows without its capture's hooks.
            targets = context.loss.targets("drafter", window, windows[s:s + len(window)])
            state.backward(head_gradient(lambda t: torch.nn.functional.linear(t, head.weight),
                                         state.detach().reshape(-1, hidden), context.loss, targets, step).view_as(state))
            mtp_capture.feed()
        forward += time.monotonic() - began - (sum(seconds.values()) - fed)
    head_capture.finish()
    if drafter:
        mtp_capture.finish()
    io.flush()
    if meter is not None:
        meter.append(LayerTimes(text.num_hidden_layers, "tail", weights, io.waited - scratch_seen, forward, seconds,
                                "backward" if fisher else "forward"))
    passes.log("capture: language head and drafter" if drafter else "capture: language head")
