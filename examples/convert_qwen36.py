#!/usr/bin/env python3
"""Convert Qwen3.6-27B to ternary form with quarvel: from the Hugging Face checkpoint to a
published bundle of two profiles, run on the host runtime and in ONNX Runtime.

The stages, each resumable (a rerun reuses what is already durable):

  admission   the checkpoint is opened, content-identified and its proof written in OUT/work
  capture     the calibration windows of the stage-7 token pack run through the model one
              decoder layer at a time; every converted matrix gets its curvature evidence
              record in OUT/evidence
  masters     every matrix is fitted tile by tile as 1 to 3 ternary planes (the long stage)
  packages    the plane counts of both profiles are selected under the byte ceilings, both
              packages are written, admitted and published with the preserved BF16 tensors
              and the Hugging Face assets as a new bundle directory OUT/bundle
  verify      the published packages, preserved tensors and assets are verified again
  host        both profiles are loaded in the host runtime and run the prompt
  export      each profile is exported as an ONNX bundle, OUT/onnx-<profile>
  onnx        the prompt runs through QwenOnnxModel in ONNX Runtime

Nothing is downloaded: the checkpoint, the token pack and the datasets it was cut from are
local directories.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import dataclasses
import gc
import hashlib
import json
import os
import pathlib
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import stage7_token_pack  # noqa: E402  (beside this script)

# The public commit of Qwen/Qwen3.6-27B that quarvel is pinned to; admission refuses any other.
PINNED_REVISION = "6a9e13bd6fc8f0983b9b99948120bc37f49c13e9"
PROFILES = ("compact-v1", "near-lossless-v1")
PROFILE_FILES = {"compact-v1": "compact.qdrav2", "near-lossless-v1": "near-lossless.qdrav2"}
CURVATURES = ("input-hessian", "guided-fisher", "forward-kl-kronecker")
TOKENS_PER_SEQUENCE = 2048
# The default byte budget of one shared-forward batch; samples are cut to stay under it.
GROUP_BATCH_BYTES = 268435456
LANGUAGE = "model.language_model."
CAPTURE_RECIPE = "quarvel.layerwise-capture.v2"
# The forward's compute type: float32, or bfloat16 (the checkpoint's own), recorded in the
# activation-cache digest.
DTYPES = ("float32", "bfloat16")
DTYPE = "float32"
# The torch threads that widen the next layer's weights beside the forward, and those that run
# the forward's passes between its matrix products (`few_threads_between_products`).
LOADER_THREADS = 4
PASS_THREADS = 8

# The closed-form package size of whole-tile tensors: a fixed part set by the geometry and a
# part linear in the total plane count. These are the format's own constants: the header, one
# record per tensor (plus its name and dimensions), the presence map of two bits a tile, and
# per plane of 256 trits its payload under the codec and two f16 scales of 128 weights.
HEADER_BYTES, RECORD_BYTES, TILE = 24, 64, 256
PLANE_PAYLOAD_BYTES = {"d2": 64, "b3": 52, "s34": 40}
PLANE_SCALE_BYTES = 4


# --- the functions a conversion calls ----------------------------------------------------------


@dataclasses.dataclass
class Road:
    """Where the conversion's functions come from. `pinned` holds those that enforce the
    checkpoint pin (admission, the capture session, the two reconciliations, the asset check,
    the host model, the ONNX export); `shipped` the rest (evidence builders, the token pack,
    the package and preserved-tensor verifiers, QwenOnnxModel). A real conversion takes both
    from quarvel._quarvel, whose pin is Qwen/Qwen3.6-27B at its public commit."""

    pinned: object
    shipped: object
    revision: str = PINNED_REVISION
    note: str = ""


def shipped_road(revision=PINNED_REVISION) -> Road:
    from quarvel import _quarvel

    return Road(_quarvel, _quarvel, revision)


# --- stage reporting ---------------------------------------------------------------------------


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

    @contextlib.contextmanager
    def stage(self, name, progress=None):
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
    """The number of masters installed so far, from the campaign's slot directory."""

    def count():
        slots = sum(1 for _ in work.glob("master-campaigns/*/additive-slots/*"))
        return f"{slots} of {total} masters installed"

    return count


# --- the calibration window --------------------------------------------------------------------


@dataclasses.dataclass
class Calibration:
    tokens: np.ndarray  # (sequences, tokens) int64
    pack_id: str
    start_sequence: int

    @property
    def token_stream_digest(self) -> str:
        """SHA-256 of the token ids fed, as little-endian u32 in feeding order: for whole
        windows this is the window's own ordered_token_sha256."""
        return hashlib.sha256(self.tokens.astype("<u4").tobytes()).hexdigest()


def read_calibration(shipped, manifest, pack_id, tokenizer_digest, vocab_size, sequences, tokens, start=0):
    """The first calibration windows of the pack, each cut to its first `tokens` ids; the
    reader rehashes the whole payload before the window is used."""
    reader = shipped.Stage7TokenEvidencePack(str(manifest), pack_id, tokenizer_digest, vocab_size)
    batch = reader.read_sequences("calibration", start, sequences)
    reader.finish()
    ids = np.frombuffer(batch.tokens_u32le, dtype="<u4").reshape(sequences, TOKENS_PER_SEQUENCE)
    calibration = Calibration(ids[:, :tokens].astype(np.int64), pack_id, start)
    if tokens == TOKENS_PER_SEQUENCE:
        assert "sha256:" + calibration.token_stream_digest == batch.ordered_token_sha256
    return calibration


def activation_cache_digest(calibration: Calibration, device: str, dtype: str = DTYPE) -> str:
    """SHA-256 of the canonical JSON of how the activations were made: the recipe, the pack
    and its window, the compute type, the device kind and the torch and transformers
    versions. A resumed capture must make the same activations, so a change of any of these
    starts a new evidence set instead of mixing two."""
    import torch
    import transformers

    recipe = {"recipe": CAPTURE_RECIPE, "pack_id": calibration.pack_id, "partition": "calibration",
              "start_sequence": calibration.start_sequence, "sequences": int(calibration.tokens.shape[0]),
              "tokens_per_sequence": int(calibration.tokens.shape[1]), "dtype": dtype, "attention": "sdpa",
              "device": torch.device(device).type, "torch": torch.__version__,
              "transformers": transformers.__version__}
    return hashlib.sha256(json.dumps(recipe, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


# --- the checkpoint, one tensor group at a time ------------------------------------------------


class Shards:
    """The checkpoint's safetensors shards, read a few tensors at a time with safetensors' own
    reader, so that no more than one layer's weights are ever in memory."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        index = self.dir / "model.safetensors.index.json"
        if index.exists():
            weight_map = json.loads(index.read_text())["weight_map"]
        else:
            from safetensors import safe_open

            weight_map = {}
            for shard in sorted(self.dir.glob("*.safetensors")):
                with safe_open(str(shard), framework="pt") as f:
                    weight_map.update({k: shard.name for k in f.keys()})
        self.weight_map = weight_map

    def load(self, prefix, strip=True, widen=True):
        """Every tensor whose name starts with prefix, keyed without the prefix: widened to
        float32, or as stored (BF16) where the caller widens only the part it uses."""
        from safetensors import safe_open

        by_shard = {}
        for name, shard in self.weight_map.items():
            if name.startswith(prefix):
                by_shard.setdefault(shard, []).append(name)
        out = {}
        for shard, names in sorted(by_shard.items()):
            with safe_open(str(self.dir / shard), framework="pt") as f:
                for name in names:
                    t = f.get_tensor(name)
                    out[name.removeprefix(prefix) if strip else name] = t.float() if widen else t
        return out

    def tensor(self, name, widen=True):
        return self.load(name, strip=False, widen=widen)[name]


def text_config(checkpoint):
    import transformers

    config = transformers.Qwen3_5Config(**json.loads((pathlib.Path(checkpoint) / "config.json").read_text()))
    text = config.text_config
    # The attention a whole-model forward of transformers picks on this machine; the capture's
    # records equal that forward's only when both use the same kernel.
    text._attn_implementation = "sdpa"
    return text


def materialized(module_factory, weights, device, dtype="float32"):
    """A module built on the meta device and given the checkpoint's tensors, so that building
    a 27B layer costs no random initialisation; its floating tensors in `dtype` (float32, or
    bfloat16, the checkpoint's own)."""
    import torch

    with torch.device("meta"):
        module = module_factory()
    missing = module.load_state_dict(weights, strict=True, assign=True)
    del missing
    for name, t in list(module.named_parameters()) + list(module.named_buffers()):
        if t.is_meta:
            raise RuntimeError(f"checkpoint leaves `{name}` of {type(module).__name__} unset")
    return module.to(device=device, dtype=getattr(torch, dtype)).eval()


def decoder_layer(text, shards, index, device, dtype="float32"):
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    weights = shards.load(f"{LANGUAGE}layers.{index}.", widen=dtype == "float32")
    return materialized(lambda: m.Qwen3_5DecoderLayer(text, index), weights, device, dtype)


# --- the DeltaNet core -------------------------------------------------------------------------


def unit_lower_inverse(a):
    """The inverse of I + A for the strictly lower triangle A of each trailing (n, n) matrix of
    a (its diagonal and upper triangle are ignored), by doubling: the inverse of each diagonal
    block of size 2s is made from its two halves' inverses, [[P, 0], [-Q L P, Q]] where P and
    Q invert the halves and L is the block below the diagonal. Every step is a batched matrix
    product over all blocks at once, and in exact arithmetic it is forward substitution."""
    import torch

    n = a.shape[-1]
    width = 1 << (n - 1).bit_length()
    flat = a.reshape(-1, n, n)
    if width != n:
        # Zero rows and columns below and right: the padded inverse is [[inverse, 0], [0, I]].
        flat = torch.nn.functional.pad(flat, (0, width - n, 0, width - n))
    count = flat.shape[0]
    inverse = torch.ones(count, width, 1, 1, dtype=a.dtype, device=a.device)
    s = 1
    while s < width:
        k = width // (2 * s)
        # The k diagonal blocks of size 2s as (count, k, 2s, 2s), and in each the block below its diagonal.
        blocks = flat.view(count, k, 2 * s, k, 2 * s).diagonal(dim1=1, dim2=3).permute(0, 3, 1, 2)
        upper, lower = inverse[:, 0::2], inverse[:, 1::2]
        joined = torch.zeros(count, k, 2 * s, 2 * s, dtype=a.dtype, device=a.device)
        joined[..., :s, :s] = upper
        joined[..., s:, s:] = lower
        joined[..., s:, :s] = -(lower @ blocks[..., s:, :s] @ upper)
        inverse, s = joined, 2 * s
    return inverse.view(*a.shape[:-2], width, width)[..., :n, :n]


def chunk_gated_delta_rule(query, key, value, g, beta, chunk_size=64, initial_state=None, output_final_state=False,
                           use_qk_l2norm_in_kernel=False, **kwargs):
    """The gated delta rule over chunks of the sequence, as transformers' torch fallback
    computes it (same arguments and results), with its two batched triangular solves replaced
    by one inverse made of matrix products (`unit_lower_inverse`). On a CPU those solves run
    as many tiny parallel regions, which stall for whole scheduler slices whenever another
    process holds a core; here every step is a batched product or an elementwise pass, and the
    scan over chunks takes two products a chunk. Everything is laid out chunk first, so that
    one chunk's matrices are contiguous for the scan, and the products with keys and queries
    are made once per key head for the value heads that share it."""
    import torch
    import torch.nn.functional as F

    if kwargs.get("cu_seqlens") is not None or kwargs.get("seq_idx") is not None:
        raise ValueError("the chunked gated delta rule keeps no packed sequences apart")
    dtype, f32 = query.dtype, torch.float32
    batch, tokens, key_heads, key_dim = key.shape
    value_heads, value_dim = value.shape[-2:]
    group, c = value_heads // key_heads, chunk_size
    pad = -tokens % c
    chunks, heads = (tokens + pad) // c, batch * value_heads

    def by_chunk(x, per_key_head=False):
        """(batch, tokens, heads[, d]) as float32 (chunks, batch, key heads, 1 or group, c[, d])."""
        if pad:
            x = F.pad(x, (0, 0) * (x.dim() - 2) + (0, pad))
        x = x.unflatten(1, (chunks, c)).unflatten(3, (key_heads, 1 if per_key_head else group))
        x = x.permute((1, 0, 3, 4, 2) + tuple(range(5, x.dim())))
        return torch.empty(x.shape, dtype=f32, device=x.device).copy_(x)

    q, k = by_chunk(query, True), by_chunk(key, True)
    if use_qk_l2norm_in_kernel:
        q = q * torch.rsqrt((q * q).sum(-1, keepdim=True) + 1e-6)
        k = k * torch.rsqrt((k * k).sum(-1, keepdim=True) + 1e-6)
    q = q * key_dim ** -0.5
    v, beta, decay = by_chunk(value), by_chunk(beta), by_chunk(g).cumsum(-1)
    # The decay from position j to position i of a chunk, exp(decay_i - decay_j), for j <= i.
    later = torch.ones(c, c, dtype=torch.bool, device=q.device).triu(1)
    pairwise = (decay.unsqueeze(-1) - decay.unsqueeze(-2)).masked_fill(later, float("-inf")).exp()
    inverse = unit_lower_inverse((k @ k.mT) * beta.unsqueeze(-1) * pairwise)
    attention = (q @ k.mT) * pairwise
    growth = decay.exp()
    # The values and the decayed keys through the inverse, each scaled by beta first: the
    # scaling is a scaling of the inverse's columns, and the keys are shared by the group.
    new_values = (inverse * beta.unsqueeze(-2)) @ v
    decayed_keys = ((inverse * (beta * growth).unsqueeze(-2)).flatten(3, 4) @ k.squeeze(3)).unflatten(3, (group, c))
    q = q * growth.unsqueeze(-1)
    k = k * (decay[..., -1:] - decay).exp().unsqueeze(-1)
    chunk_decay = decay[..., -1].exp().reshape(chunks, heads, 1, 1)
    new_values = new_values.reshape(chunks, heads, c, value_dim)
    decayed_keys = decayed_keys.reshape(chunks, heads, c, key_dim)
    q, k = q.reshape(chunks, heads, c, key_dim), k.reshape(chunks, heads, c, key_dim)
    attention = attention.reshape(chunks, heads, c, c)

    # states[i] is the state before chunk i.
    states = torch.empty(chunks + 1, heads, key_dim, value_dim, dtype=f32, device=q.device)
    if initial_state is None:
        states[0].zero_()
    else:
        states[0].copy_(initial_state.reshape(heads, key_dim, value_dim))
    corrected = torch.empty(chunks, heads, c, value_dim, dtype=f32, device=q.device)
    for i in range(chunks):
        # What the chunk writes is what its values add to what the state already predicts.
        torch.baddbmm(new_values[i], decayed_keys[i], states[i], alpha=-1, out=corrected[i])
        torch.baddbmm(states[i] * chunk_decay[i], k[i].mT, corrected[i], out=states[i + 1])
    # Every chunk's reading of the state before it and of its own positions, at once.
    flat = chunks * heads
    out = torch.baddbmm(attention.reshape(flat, c, c) @ corrected.reshape(flat, c, value_dim),
                        q.reshape(flat, c, key_dim), states[:-1].reshape(flat, key_dim, value_dim))
    result = torch.empty(batch, chunks, c, value_heads, value_dim, dtype=dtype, device=q.device)
    result.copy_(out.view(chunks, batch, value_heads, c, value_dim).permute(1, 0, 3, 2, 4))
    result = result.view(batch, chunks * c, value_heads, value_dim)[:, :tokens].contiguous()
    final = states[-1].reshape(batch, value_heads, key_dim, value_dim).clone() if output_final_state else None
    return result, final


@contextlib.contextmanager
def chunked_delta_rule():
    """transformers' DeltaNet layers compute their core with `chunk_gated_delta_rule` while
    this is entered, on every device, so that the activations do not depend on which of
    transformers' kernels a machine has installed."""
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    saved = m.torch_chunk_gated_delta_rule
    m.torch_chunk_gated_delta_rule = chunk_gated_delta_rule
    try:
        yield
    finally:
        m.torch_chunk_gated_delta_rule = saved


@contextlib.contextmanager
def few_threads_between_products(module):
    """While entered, the module's linear maps multiply on all of torch's threads and every
    other pass of its forward (norms, gates, the convolution, the DeltaNet core) runs on at
    most PASS_THREADS. Those passes are many and small, a few milliseconds each: a parallel
    region waits for its slowest thread, so a pass spread over every core stalls for whole
    scheduler slices as soon as another process holds one of them, while the large products
    lose little. The values do not depend on it: these passes split their work by output."""
    import torch

    full = torch.get_num_threads()
    few = min(full, PASS_THREADS)
    hooks = []
    for linear in (mod for mod in module.modules() if isinstance(mod, torch.nn.Linear)):
        hooks.append(linear.register_forward_pre_hook(lambda *_: torch.set_num_threads(full)))
        hooks.append(linear.register_forward_hook(lambda *_: torch.set_num_threads(few)))
    torch.set_num_threads(few)
    try:
        yield
    finally:
        torch.set_num_threads(full)
        for hook in hooks:
            hook.remove()


class Mtp:
    """The drafter as the bundle's MTP graph runs it, built from transformers' own layers (which
    do not model it): the embedding of the shifted tokens and the target hidden state (the
    language model's output after its final norm), each normed, concatenated and fused by
    `fc`, then one full-attention decoder layer and the final norm; the language head gives
    the logits."""

    def __init__(self, text, weights, device="cpu", dtype="float32"):
        import torch
        from transformers.models.qwen3_5 import modeling_qwen3_5 as m

        hidden, eps = text.hidden_size, text.rms_norm_eps
        full = text.layer_types.index("full_attention")

        class Drafter(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.pre_fc_norm_embedding = m.Qwen3_5RMSNorm(hidden, eps=eps)
                self.pre_fc_norm_hidden = m.Qwen3_5RMSNorm(hidden, eps=eps)
                self.fc = torch.nn.Linear(2 * hidden, hidden, bias=False)
                self.layers = torch.nn.ModuleList([m.Qwen3_5DecoderLayer(text, full)])
                self.norm = m.Qwen3_5RMSNorm(hidden, eps=eps)

        self.module = materialized(Drafter, {k.removeprefix("mtp."): v for k, v in weights.items()}, device, dtype)
        self.rotary = m.Qwen3_5TextRotaryEmbedding(text).to(device)

    def hidden(self, embedded, target_hidden):
        """The drafter's state before its final norm, from the shifted tokens' embeddings."""
        import torch

        d = self.module
        x = d.fc(torch.cat([d.pre_fc_norm_embedding(embedded), d.pre_fc_norm_hidden(target_hidden)], dim=-1))
        positions = torch.arange(x.shape[1], device=x.device).view(1, 1, -1).expand(3, x.shape[0], -1)
        return d.layers[0](x, position_embeddings=self.rotary(x, positions), attention_mask=None)

    def logits(self, embed_tokens, lm_head, shifted_tokens, target_hidden):
        return lm_head(self.module.norm(self.hidden(embed_tokens(shifted_tokens), target_hidden)))

    def named_linears(self):
        import torch

        return {f"mtp.{n}.weight": mod for n, mod in self.module.named_modules() if isinstance(mod, torch.nn.Linear)}


def mtp_weights(shards, widen=True):
    return shards.load("mtp.", strip=False, widen=widen)


# --- the layer-wise capture --------------------------------------------------------------------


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

    def batches(self, source, spans):
        """(start, rows) for each (start, count) of spans, the next one read ahead."""
        ahead = self.pool.submit(source.read, *spans[0]) if spans else None
        for j, (start, _) in enumerate(spans):
            began = time.monotonic()
            rows = ahead.result()
            self.waited += time.monotonic() - began
            ahead = self.pool.submit(source.read, *spans[j + 1]) if j + 1 < len(spans) else None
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


class CaptureContext:
    """What every evidence record of one capture shares."""

    def __init__(self, shipped, evidence, task, curvature, cache_digest, stream_digest, damping, batch_bytes):
        self.shipped, self.evidence = shipped, str(evidence)
        self.source = task.source_model_digest
        self.curvature, self.cache, self.stream, self.damping = curvature, cache_digest, stream_digest, damping
        self.batch_bytes = batch_bytes

    def group(self, members):
        return self.shipped.KroneckerSharedForwardGroup(self.evidence, members, self.curvature, self.source,
                                                        self.cache, self.stream, self.damping,
                                                        max_batch_bytes=self.batch_bytes)


class LayerCapture:
    """The evidence of one pass of the calibration samples through some linear maps: forward
    pre-hooks keep each map's input, and one shared-forward group takes one stream per
    distinct input (the maps that read the same tensor share it), fed in slices of whole
    samples that stay under the group's byte budget. Maps whose records exist are left out.
    The group's calls go through the feeder; `seconds` (a new dict, or the one given) adds up
    their time: the copies into the builders' byte strings, the builders' appends and their
    finish."""

    def __init__(self, context, linears, tasks, feeder=None, seconds=None):
        self.context, self.group, self.inputs = context, None, {}
        self.feeder = feeder if feeder is not None else Feeder(False)
        self.seconds = seconds if seconds is not None else dict.fromkeys(("copies", "builders", "finish"), 0.0)
        self.tasks = [tasks[name] for name in linears if name in tasks]
        self.shapes = {name: tuple(linears[name].weight.shape) for name in linears}
        self.hooks = [linears[t.tensor_name].register_forward_pre_hook(self.keeper(t.tensor_name)) for t in self.tasks]

    def keeper(self, name):
        def keep(module, args):
            self.keep(name, args[0])

        return keep

    def keep(self, name, x):
        x = x.detach()
        self.inputs[name] = x.reshape(-1, x.shape[-1])

    def feed(self):
        """Hands the inputs of the last forward pass to the group."""
        if not self.tasks:
            return
        streams, stream_of, members = [], {}, []
        for t in self.tasks:
            if (t.rows, t.columns) != self.shapes[t.tensor_name]:
                raise RuntimeError(f"{t.tensor_name}: the capture task's shape differs from the module's")
            x = self.inputs[t.tensor_name]
            key = (x.data_ptr(), tuple(x.shape), str(x.device))
            if key not in stream_of:
                stream_of[key] = len(streams)
                streams.append(x)
            members.append((t.tensor_index, t.tensor_name, t.rows, t.columns, stream_of[key]))
        self.inputs.clear()
        # A device's inputs come over here, where this thread waits for the device anyway.
        self.feeder(self.append, [s.cpu() for s in streams], members)

    def append(self, streams, members):
        if self.group is None:
            self.group = self.context.group(members)
        samples, per_sample = streams[0].shape[0], 4 * sum(s.shape[1] for s in streams)
        step = max(1, self.context.batch_bytes // per_sample)
        for start in range(0, samples, step):
            n = min(step, samples - start)
            began = time.monotonic()
            buffers = [float32_bytes(s[start:start + n]) for s in streams]
            copied = time.monotonic()
            self.group.append_group(buffers, n)
            self.seconds["copies"] += copied - began
            self.seconds["builders"] += time.monotonic() - copied

    def finish(self):
        for h in self.hooks:
            h.remove()
        self.feeder(self.close)

    def close(self):
        began = time.monotonic()
        if self.group is not None:
            self.group.finish()
        self.seconds["finish"] += time.monotonic() - began


def capture_evidence(road, checkpoint, work, evidence, calibration, *, curvature="input-hessian", damping=1e-4,
                     device="cpu", batch_sequences=1, scratch=None, batch_bytes=GROUP_BATCH_BYTES, log=print,
                     dtype=DTYPE, overlap=None):
    """Runs the capture session over the calibration window, layer by layer: the embedding of
    the window, each decoder layer in turn (its weights read from the shards, its inputs fed to
    the builders, its outputs kept for the next), the final norm (the language head's input)
    and the drafter. Only the tasks whose records are missing are fed; the forward runs only as
    far as a missing record needs. Returns the session's receipt."""
    import torch

    session, missing, context = open_capture(road, checkpoint, work, evidence, calibration, curvature, damping,
                                             device, batch_bytes, log, dtype)
    if missing:
        with torch.no_grad():
            run_layers(Shards(checkpoint), text_config(checkpoint), calibration, missing, context, device,
                       batch_sequences, pathlib.Path(scratch) if scratch else pathlib.Path(work) / "capture-scratch",
                       log, dtype=dtype, overlap=overlap)
    while session.next_request() is not None:
        if not session.accept_current():
            raise RuntimeError("a capture task's record was not installed")
    receipt = session.finish()
    if receipt is None:
        raise RuntimeError("the evidence set is incomplete")
    return receipt


def open_capture(road, checkpoint, work, evidence, calibration, curvature, damping, device, batch_bytes, log,
                 dtype=DTYPE):
    """The capture session, the tasks whose records are missing (by tensor name) and what
    their records share."""
    if curvature != "input-hessian":
        raise SystemExit(f"{curvature} needs every row's output gradient of the loss, which a layer-by-layer forward "
                         "does not give; this script captures input-hessian evidence")
    cache, stream = activation_cache_digest(calibration, device, dtype), calibration.token_stream_digest
    session = road.pinned.Qwen36KroneckerCaptureSession(str(checkpoint), road.revision, str(work), str(evidence),
                                                        curvature, cache, stream, damping)
    missing = {t.tensor_name: t for t in session.next_requests(1 << 20)}
    log(f"capture: {len(missing)} of {session.counts[0]} evidence records to make")
    context = None
    if missing:
        context = CaptureContext(road.shipped, evidence, next(iter(missing.values())), curvature, cache, stream,
                                 damping, batch_bytes)
    return session, missing, context


@dataclasses.dataclass
class LayerTimes:
    """Where one decoder layer's time went, in seconds: waiting for its weights, waiting for
    the scratch, the forward passes (the device's outputs back on the host), and the
    evidence (`LayerCapture.seconds`, complete once the capture returns)."""

    index: int
    kind: str
    weights: float
    scratch: float
    forward: float
    evidence: dict


class LayerLoader:
    """The decoder layers in order, each read from the shards and widened (on the host) on a
    thread of its own while the one before runs: one layer ahead, so that at most two layers'
    weights are in memory. The thread widens on a few of torch's threads, not on all of those
    the forward runs on."""

    def __init__(self, text, shards, indices, dtype):
        self.text, self.shards, self.indices, self.dtype, self.waited = text, shards, list(indices), dtype, 0.0

    def build(self, index):
        import torch

        threads = torch.get_num_threads()
        torch.set_num_threads(min(threads, LOADER_THREADS))
        try:
            return decoder_layer(self.text, self.shards, index, "cpu", self.dtype)
        finally:
            torch.set_num_threads(threads)

    def __iter__(self):
        with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="capture-weights") as pool:
            pending = pool.submit(self.build, self.indices[0]) if self.indices else None
            for position, index in enumerate(self.indices):
                began = time.monotonic()
                layer, pending = pending.result(), None
                self.waited += time.monotonic() - began
                # The next read starts once the layer before this one was dropped.
                if position + 1 < len(self.indices):
                    pending = pool.submit(self.build, self.indices[position + 1])
                yield index, layer
                del layer


def decoder_forward(layer, x, text, rotary, kind):
    """One decoder layer's forward over a batch of whole sequences as transformers' model runs
    it: positions from 0, and the causal mask of full attention or the recurrent one of
    DeltaNet."""
    import torch
    from transformers.masking_utils import create_causal_mask, create_recurrent_attention_mask

    n, tokens = x.shape[:2]
    text_positions = torch.arange(tokens, device=x.device).view(1, -1).expand(n, -1)
    positions = text_positions[None].expand(3, n, -1)
    mask = (create_causal_mask if kind == "full_attention" else create_recurrent_attention_mask)(
        config=text, inputs_embeds=x, attention_mask=None, cache=None, position_ids=text_positions)
    with few_threads_between_products(layer):
        return layer(x, position_embeddings=rotary(x, positions), attention_mask=mask, position_ids=text_positions,
                     cache=None, use_cache=False)


def run_layers(shards, text, calibration, missing, context, device, batch_sequences, scratch, log, layers=None,
               dtype=DTYPE, overlap=None, meter=None):
    """The forward passes of the capture, in `dtype` (float32 or bfloat16). `layers`, when
    given, runs only those decoder layers and passes the hidden state through the others
    unchanged: a measurement of time and memory per layer, never a capture (the records of the
    layers left out stay missing). `overlap` runs the builders beside the forward; by default
    it does on a device and not on the host, whose cores the forward already keeps busy.
    `meter`, a list, receives one `LayerTimes` per decoder layer run and one for the tail."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    ids = torch.from_numpy(calibration.tokens)
    sequences, tokens = ids.shape
    samples = sequences * tokens
    layer_of = {}
    for name in missing:
        if name.startswith(f"{LANGUAGE}layers."):
            layer_of[name] = int(name.split(".")[3])
    tail = any(not n.startswith(f"{LANGUAGE}layers.") and n != f"{LANGUAGE}embed_tokens.weight" for n in missing)
    last = text.num_hidden_layers - 1 if tail else max(layer_of.values(), default=-1)

    embedding = f"{LANGUAGE}embed_tokens.weight"
    if embedding in missing:
        t = missing[embedding]
        builder = context.shipped.KroneckerEvidenceBuilder(
            context.evidence, t.tensor_index, t.tensor_name, t.rows, t.columns, context.curvature, context.source,
            context.cache, context.stream, context.damping, indexed_output=True)
        builder.append_indexed_identity_batch(calibration.tokens.astype("<u8").tobytes(), samples)
        builder.finish()
        log("capture: token embedding")
    if last < 0:
        return

    scratch.mkdir(parents=True, exist_ok=True)
    shape = (sequences, tokens, text.hidden_size)
    spans = [(s, min(batch_sequences, sequences - s)) for s in range(0, sequences, batch_sequences)]
    current, following = Activations(scratch / "a.f32", shape), Activations(scratch / "b.f32", shape)
    overlap = torch.device(device).type != "cpu" if overlap is None else overlap
    with Scratch() as io, Feeder(overlap) as feeder, chunked_delta_rule():
        # The table stays in BF16 (2.5 GB at 27B) and only the rows looked up are widened, exactly.
        table = shards.tensor(embedding, widen=False)
        for s in range(sequences):
            io.write(current, s, torch.nn.functional.embedding(ids[s:s + 1], table).float().numpy())
        shifted = torch.cat([ids[:, 1:], ids[:, -1:]], dim=1)
        drafted = None
        if tail:
            drafted = Activations(scratch / "shifted.f32", shape)
            for s in range(sequences):
                io.write(drafted, s, torch.nn.functional.embedding(shifted[s:s + 1], table).float().numpy())
        io.flush()
        del table

        rotary = m.Qwen3_5TextRotaryEmbedding(text).to(device)
        start, evidence_seconds = time.monotonic(), 0.0
        run = [i for i in range(last + 1) if layers is None or i in layers]
        loader, weights_seen = LayerLoader(text, shards, run, dtype), 0.0
        for done, (index, layer) in enumerate(loader, 1):
            weights_waited, weights_seen, scratch_seen = loader.waited - weights_seen, loader.waited, io.waited
            layer = layer.to(device)
            linears = {f"{LANGUAGE}layers.{index}.{n}.weight": mod for n, mod in layer.named_modules()
                       if isinstance(mod, torch.nn.Linear)}
            capture = LayerCapture(context, linears, missing, feeder)
            kind, forward = text.layer_types[index], 0.0
            for s, rows in io.batches(current, spans):
                x = torch.from_numpy(rows).to(device=device, dtype=getattr(torch, dtype))
                began = time.monotonic()
                y = decoder_forward(layer, x, text, rotary, kind).to(device="cpu", dtype=torch.float32)
                forward += time.monotonic() - began
                capture.feed()
                io.write(following, s, y.numpy())
            capture.finish()
            io.flush()
            if meter is not None:
                meter.append(LayerTimes(index, kind, weights_waited, io.waited - scratch_seen, forward,
                                        capture.seconds))
            evidence_seconds += sum(capture.seconds.values())
            del layer, capture
            gc.collect()
            current, following = following, current
            elapsed = time.monotonic() - start
            left = len(run) - done
            log(f"capture: layer {index + 1} of {text.num_hidden_layers} ({kind}), {elapsed:.0f} s "
                f"({evidence_seconds:.0f} s of it in the evidence builders), about {elapsed / done * left:.0f} s left "
                "for the layers")

        if tail:
            capture_tail(context, shards, text, missing, current, drafted, device, batch_sequences, sequences, log,
                         dtype=dtype, io=io, feeder=feeder, meter=meter)
    if tail:
        drafted.remove()
    current.remove()
    following.remove()
    with contextlib.suppress(OSError):
        scratch.rmdir()


def capture_tail(context, shards, text, missing, hidden, drafted, device, batch_sequences, sequences, log, *,
                 dtype, io, feeder, meter=None):
    """The language head's input (the output of the final norm) and the drafter's maps;
    `meter` receives their `LayerTimes` (kind "tail")."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as m

    began, scratch_seen = time.monotonic(), io.waited
    norm = materialized(lambda: m.Qwen3_5RMSNorm(text.hidden_size, eps=text.rms_norm_eps),
                        {"weight": shards.tensor(f"{LANGUAGE}norm.weight")}, device, dtype)
    # Only the language head's input is needed, so its rows are never read.
    head = torch.nn.Linear(text.hidden_size, text.vocab_size, bias=False, device="meta")
    seconds = dict.fromkeys(("copies", "builders", "finish"), 0.0)
    head_capture = LayerCapture(context, {"lm_head.weight": head}, {k: v for k, v in missing.items()
                                                                    if k == "lm_head.weight"}, feeder, seconds)
    mtp = Mtp(text, mtp_weights(shards, widen=dtype == "float32"), device, dtype)
    mtp_capture = LayerCapture(context, mtp.named_linears(), missing, feeder, seconds)
    weights, forward = time.monotonic() - began, 0.0
    spans = [(s, min(batch_sequences, sequences - s)) for s in range(0, sequences, batch_sequences)]
    for (_, final), (_, shifted) in zip(io.batches(hidden, spans), io.batches(drafted, spans)):
        began = time.monotonic()
        final = norm(torch.from_numpy(final).to(device=device, dtype=getattr(torch, dtype)))
        head_capture.keep("lm_head.weight", final)
        with few_threads_between_products(mtp.module):
            # The drafter's state is on the host once this returns, so the forward is over.
            mtp.hidden(torch.from_numpy(shifted).to(device=device, dtype=getattr(torch, dtype)), final).cpu()
        forward += time.monotonic() - began
        head_capture.feed()
        mtp_capture.feed()
    head_capture.finish()
    mtp_capture.finish()
    if meter is not None:
        meter.append(LayerTimes(text.num_hidden_layers, "tail", weights, io.waited - scratch_seen, forward, seconds))
    log("capture: language head and drafter")


# --- the byte ceilings -------------------------------------------------------------------------


def package_bytes(packing, tensors, planes):
    """The serialized and resident bytes of a package of these (name, rows, columns) tensors
    holding `planes` planes in all: the format's closed form for whole-tile tensors."""
    tiles = [rows * columns // TILE for _, rows, columns in tensors]
    per_plane = PLANE_PAYLOAD_BYTES[packing] + PLANE_SCALE_BYTES
    fixed = HEADER_BYTES + sum(RECORD_BYTES + len(name.encode()) + 16 for name, _, _ in tensors) + sum(tiles) // 4
    resident = sum(t // 4 + 4 * ((t - 1) // 256) for t in tiles)
    serialized = fixed + planes * per_plane
    return (serialized + 7) // 8 * 8, resident + planes * per_plane


def ceilings_for(packing, tensors, compact_planes_per_tile=1.25, near_lossless_planes_per_tile=3.0,
                 compact_bytes=None, near_lossless_bytes=None):
    """The four byte ceilings: each profile at a target size in bytes when one is given, else at
    its planes per tile (1 to 3; every tile keeps at least one plane, so 1.0 is the smallest
    package and 3.0 the whole master)."""
    tiles = sum(rows * columns // TILE for _, rows, columns in tensors)

    def at(per_tile, target):
        if target is not None:
            return target, target
        if not 1.0 <= per_tile <= 3.0:
            raise SystemExit("planes per tile must lie between 1 and 3")
        return package_bytes(packing, tensors, int(tiles * per_tile))

    compact, near = at(compact_planes_per_tile, compact_bytes), at(near_lossless_planes_per_tile, near_lossless_bytes)
    return dict(compact_max_bytes=compact[0], compact_max_resident_bytes=compact[1],
                near_lossless_max_bytes=near[0], near_lossless_max_resident_bytes=near[1])


def evidence_tensors(evidence):
    """The converted tensors as (name, rows, columns), read from the fixed header of each
    evidence record (rows at byte 16, columns at 24, the name's length at 32, the name at 184)."""
    out = []
    for path in sorted(pathlib.Path(evidence).glob("*.d2kf")):
        with open(path, "rb") as f:
            head = f.read(184)
            rows, columns, length = (int.from_bytes(head[o:o + w], "little") for o, w in ((16, 8), (24, 8), (32, 4)))
            out.append((f.read(length).decode(), rows, columns))
    return out


# --- after the capture -------------------------------------------------------------------------


def verify_bundle(road, packages, bundle, records):
    """The published files checked again from disk: both packages against their receipts, the
    preserved BF16 companion and every Hugging Face asset."""
    for profile in ("compact", "near_lossless"):
        package_id = getattr(packages, f"{profile}_package_id")
        measured = road.shipped.verify_drav_v2_package(
            str(getattr(packages, f"{profile}_path")), package_id, getattr(packages, f"{profile}_serialized_bytes"),
            getattr(packages, f"{profile}_resident_bytes"), expected_tensors=records)
        if measured[0] != package_id:
            raise RuntimeError(f"{profile} package identity differs from its receipt")
    road.shipped.verify_preserved_safetensors(str(packages.preserved_path), packages.preserved_package_id,
                                              packages.preserved_tensor_count, packages.preserved_payload_bytes,
                                              packages.preserved_total_bytes)
    assets = json.loads((pathlib.Path(bundle) / "quarvel.json").read_text())["hf_assets"]
    for entry in assets:
        road.pinned.verify_hf_asset(str(pathlib.Path(bundle) / entry["file"]), entry["package_id"], entry["bytes"])
    return len(assets)


def host_logits(road, bundle, profile, prompt):
    """The host runtime's logits for every position of the prompt (one token a transaction)."""
    model = road.pinned.QwenModel.load(str(bundle), profile)
    outs = model.reference_language([[t] for t in prompt], len(prompt))
    return np.array([o.last_logits for o in outs], dtype=np.float32)


def onnx_logits(shipped, directory, prompt, decodes=()):
    """ONNX Runtime's logits for every prompt position, then one row per cached decode step."""
    model = shipped.QwenOnnxModel.load(str(directory))
    out = model.forward_language(list(prompt))
    rows = [np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape)]
    states = out.states
    for token in decodes:
        step = model.forward_language([token], states)
        rows.append(np.asarray(step.logits, dtype=np.float32).reshape(step.logits_shape)[-1:])
        states = step.states
    return model, np.concatenate(rows)


def generate(shipped, directory, prompt, new_tokens):
    """Greedy continuation of the prompt through QwenOnnxModel's cached decode steps."""
    model = shipped.QwenOnnxModel.load(str(directory))
    out = model.forward_language(list(prompt))
    tokens = []
    for _ in range(new_tokens):
        logits = np.asarray(out.logits, dtype=np.float32).reshape(out.logits_shape)[-1]
        tokens.append(int(np.argmax(logits)))
        out = model.forward_language([tokens[-1]], out.states)
    return tokens


# --- the whole road ----------------------------------------------------------------------------


@dataclasses.dataclass
class Options:
    checkpoint: pathlib.Path
    pack: pathlib.Path
    pack_id: str
    out: pathlib.Path
    tokenizer_digest: str | None = None
    vocab_size: int | None = None
    sequences: int = 128
    tokens: int = TOKENS_PER_SEQUENCE
    batch: int = 1
    device: str = "cpu"
    dtype: str = DTYPE
    curvature: str = "input-hessian"
    damping: float = 1e-4
    packing: str = "b3"
    compact_planes: float = 1.25
    near_lossless_planes: float = 3.0
    compact_bytes: int | None = None
    near_lossless_bytes: int | None = None
    ceilings: dict | None = None
    prompt: str = "The capital of France is"
    new_tokens: int = 8
    stop_after: str | None = None
    revision: str = PINNED_REVISION

    @property
    def work(self):
        return self.out / "work"

    @property
    def evidence(self):
        return self.out / "evidence"

    @property
    def bundle(self):
        return self.out / "bundle"

    def onnx(self, profile):
        return self.out / f"onnx-{profile}"


@dataclasses.dataclass
class Result:
    admitted: object = None
    captured: object = None
    masters: object = None
    packages: object = None
    exported: dict = dataclasses.field(default_factory=dict)
    host: dict = dataclasses.field(default_factory=dict)
    onnx: dict = dataclasses.field(default_factory=dict)
    stages: Stages | None = None


def convert(road: Road, o: Options, log=print, prompt_tokens=None) -> Result:
    """The whole road, each stage reusing what an earlier run made durable."""
    o.out.mkdir(parents=True, exist_ok=True)
    result, stages = Result(), Stages([o.out], log)
    result.stages = stages
    if road.note:
        log(road.note)
    digest = o.tokenizer_digest or stage7_token_pack.tokenizer_digest(o.checkpoint)
    vocab = o.vocab_size if o.vocab_size is not None else stage7_token_pack.tokenizer_vocab_size(
        stage7_token_pack.load_tokenizer(o.checkpoint))

    with stages.stage("admission"):
        result.admitted = road.pinned.admit_qwen36_source(str(o.checkpoint), road.revision, str(o.work))
    records = result.admitted.additive_tensors
    log(f"admitted {result.admitted.repository}@{result.admitted.revision}: {records} tensors to convert")

    with stages.stage("capture"):
        calibration = read_calibration(road.shipped, o.pack, o.pack_id, digest, vocab, o.sequences, o.tokens)
        result.captured = capture_evidence(road, o.checkpoint, o.work, o.evidence, calibration,
                                           curvature=o.curvature, damping=o.damping, device=o.device,
                                           batch_sequences=o.batch, log=log, dtype=o.dtype)
    # The session counts a record as reused when it is already installed as its cursor reaches
    # it, which is every record but the first when the layers install them ahead of the cursor;
    # the line before the capture said how many this run had to make.
    log(f"evidence set {result.captured.evidence_set_digest} over {result.captured.records} records")
    if o.stop_after == "capture":
        return result

    with stages.stage("masters", progress=masters_progress(o.work, records)):
        result.masters = road.pinned.reconcile_qwen36_ptq_masters(str(o.checkpoint), road.revision, str(o.work),
                                                                  str(o.evidence), packing=o.packing)
    log(f"master campaign {result.masters.campaign_id} sealed as {result.masters.completion_id}")
    if o.stop_after == "masters":
        return result

    ceilings = o.ceilings or ceilings_for(o.packing, evidence_tensors(o.evidence), o.compact_planes,
                                          o.near_lossless_planes, o.compact_bytes, o.near_lossless_bytes)
    log("ceilings: " + ", ".join(f"{k} {v}" for k, v in ceilings.items()))
    with stages.stage("packages", progress=lambda: f"{gb(allocated_bytes(o.out))} under {o.out}"):
        if o.bundle.exists():
            log(f"{o.bundle} exists: a published bundle is never replaced; remove it or choose another --out")
        result.packages = road.pinned.reconcile_qwen36_ptq_packages(
            str(o.checkpoint), road.revision, str(o.work), str(o.evidence), str(o.bundle), packing=o.packing,
            **ceilings)
    p = result.packages
    log(f"bundle {o.bundle}: compact-v1 {gb(p.compact_serialized_bytes)}, near-lossless-v1 "
        f"{gb(p.near_lossless_serialized_bytes)}, preserved {gb(p.preserved_total_bytes)}")

    with stages.stage("verify"):
        assets = verify_bundle(road, p, o.bundle, records)
    log(f"verified both packages, the preserved tensors and {assets} assets")
    if o.stop_after == "packages":
        return result

    ids = prompt_tokens if prompt_tokens is not None else stage7_token_pack.load_tokenizer(o.checkpoint)(o.prompt)["input_ids"]
    with stages.stage("host"):
        for profile in PROFILES:
            result.host[profile] = host_logits(road, o.bundle, profile, ids)
            log(f"host runtime {profile}: next token {int(np.argmax(result.host[profile][-1]))}")
            gc.collect()

    with stages.stage("export"):
        for profile in PROFILES:
            if not o.onnx(profile).exists():
                road.pinned.export_qwen35_onnx_bundle(str(o.bundle), str(o.onnx(profile)), profile=profile)
            result.exported[profile] = o.onnx(profile)

    with stages.stage("onnx"):
        for profile in PROFILES:
            _, result.onnx[profile] = onnx_logits(road.shipped, o.onnx(profile), ids)
        continuation = generate(road.shipped, o.onnx("compact-v1"), ids, o.new_tokens)
    if prompt_tokens is None:
        log(f"compact-v1 in ONNX Runtime continues {o.prompt!r} with {stage7_token_pack.load_tokenizer(o.checkpoint).decode(continuation)!r}")
    else:
        log(f"compact-v1 in ONNX Runtime continues {list(ids)} with {continuation}")
    log(stages.table())
    return result


HELP_EPILOG = """
curvature kinds (--curvature):
  input-hessian          the mean input Gram block of every 128 input columns, every row's
                         output curvature 1; the fit then minimises the error of each matrix's
                         outputs on the calibration activations. It needs only the forward
                         pass, which is what this script runs, layer by layer.
  guided-fisher,         weight the rows by the squared output gradient of the loss (a Fisher
  forward-kl-kronecker   estimate, or the one of the KL divergence to the source model's own
                         predictions); they need a backward pass through the whole model, which a
                         layer-by-layer forward cannot give, so this script refuses them.

damping (--damping, default 1e-4): the fit weighs each 128-weight group by output curvature x
  Gram + damping x I, so the damping (in the activations' squared units) keeps directions the
  calibration never excites, such as the embedding rows of tokens no window holds, from being
  fitted as if they cost nothing. Every record carries it, so a resumed capture must use the
  same value.

compute type (--dtype, default float32): the forward runs in float32, or in bfloat16, the
  checkpoint's own, with the DeltaNet core in float32 either way. On a CPU with AMX (or on a
  GPU) bfloat16 halves the forward's time; on CPUs without bfloat16 matrix units its products
  are several times slower than float32's. Its evidence lies 0.1 to 0.5 %% (relative Frobenius
  distance of the Gram blocks) from float32's on the demo's miniature model, where two halves
  of the calibration windows lie 50 %% apart (bench/capture_dtype.py). The dtype is part of the
  activation-cache digest, so evidence of one never mixes with the other's.

digests the capture binds into every record:
  token stream      SHA-256 of the token ids fed, u32 little-endian in feeding order (for whole
                    2048-token windows, the window's own ordered_token_sha256);
  activation cache  SHA-256 of the canonical JSON (sorted keys, no spaces) of how the
                    activations were made: {"recipe": "%s", "pack_id",
                    "partition", "start_sequence", "sequences", "tokens_per_sequence",
                    "dtype" (float32 or bfloat16), "attention": "sdpa", "device" (cpu, cuda, ...),
                    "torch", "transformers" (the versions)}.

profile ceilings: compact-v1 nests inside near-lossless-v1; each has a ceiling on its file
  size (serialized bytes) and on its bytes in memory (resident bytes). Without --ceilings, both
  ceilings of a profile come from its target size (--compact-gb, --near-lossless-gb) or else its
  planes per tile (--compact-planes, default 1.25; --near-lossless-planes, default 3), through
  the package format's closed-form size. At Qwen3.6-27B with b3 packing, 1.25 planes a tile is
  7.50 GB and 3 planes a tile 10.48 GB at most (the selection stops where more planes stop
  paying).

resuming: every stage is durable and reuses what is there: rerun the same command after a crash
  or Ctrl-C; installed evidence records, masters, the sealed campaign and the selection are
  reused, and a published bundle or ONNX directory is kept as it is.
""" % CAPTURE_RECIPE


def parse(argv=None) -> Options:
    ap = argparse.ArgumentParser(description=__doc__, epilog=HELP_EPILOG,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint", type=pathlib.Path, help="the local Qwen/Qwen3.6-27B checkpoint at the pinned commit")
    ap.add_argument("--revision", default=PINNED_REVISION,
                    help="the commit the checkpoint was downloaded at (default: the pinned one, the only one admitted)")
    ap.add_argument("--pack", type=pathlib.Path, required=True, help="the stage-7 token pack's manifest.json")
    ap.add_argument("--pack-id", required=True, help="the pack id the pack writer printed (sha256:...)")
    ap.add_argument("--out", type=pathlib.Path, required=True,
                    help="the run's directory: work/, evidence/, bundle/ and onnx-<profile>/ go there")
    ap.add_argument("--tokenizer-digest", help="the tokenizer digest the pack was cut with (default: the "
                    "checkpoint's, as the pack writer computes it)")
    ap.add_argument("--vocab-size", type=int, help="the tokenizer's vocabulary size (default: the checkpoint's)")
    ap.add_argument("--sequences", type=int, default=128, help="calibration windows of 2048 tokens (1 to 512; "
                    "default 128, the smoke prefix)")
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE, help="tokens of each window to use")
    ap.add_argument("--batch", type=int, default=1, help="windows per forward pass")
    ap.add_argument("--device", default="cpu", help="torch device of the forward passes (cpu, cuda, cuda:1, ...)")
    ap.add_argument("--dtype", choices=DTYPES, default=DTYPE,
                    help=f"compute type of the forward passes (default {DTYPE}; bfloat16 is the checkpoint's own)")
    ap.add_argument("--curvature", choices=CURVATURES, default="input-hessian")
    ap.add_argument("--damping", type=float, default=1e-4)
    ap.add_argument("--packing", choices=tuple(PLANE_PAYLOAD_BYTES), default="b3",
                    help="the plane codec of masters and packages")
    ap.add_argument("--compact-planes", type=float, default=1.25)
    ap.add_argument("--near-lossless-planes", type=float, default=3.0)
    ap.add_argument("--compact-gb", type=float)
    ap.add_argument("--near-lossless-gb", type=float)
    ap.add_argument("--ceilings", type=int, nargs=4, metavar=("COMPACT", "COMPACT_RESIDENT", "NEAR", "NEAR_RESIDENT"),
                    help="the four byte ceilings, given outright")
    ap.add_argument("--prompt", default="The capital of France is")
    ap.add_argument("--new-tokens", type=int, default=8)
    ap.add_argument("--stop-after", choices=("capture", "masters", "packages"))
    a = ap.parse_args(argv)
    ceilings = None
    if a.ceilings:
        ceilings = dict(zip(("compact_max_bytes", "compact_max_resident_bytes", "near_lossless_max_bytes",
                             "near_lossless_max_resident_bytes"), a.ceilings))
    return Options(a.checkpoint, a.pack, a.pack_id, a.out, a.tokenizer_digest, a.vocab_size, a.sequences, a.tokens,
                   a.batch, a.device, a.dtype, a.curvature, a.damping, a.packing, a.compact_planes,
                   a.near_lossless_planes,
                   None if a.compact_gb is None else int(a.compact_gb * 1e9),
                   None if a.near_lossless_gb is None else int(a.near_lossless_gb * 1e9), ceilings, a.prompt,
                   a.new_tokens, a.stop_after, a.revision)


def main(argv=None):
    o = parse(argv)
    convert(shipped_road(o.revision), o)


if __name__ == "__main__":
    main()
