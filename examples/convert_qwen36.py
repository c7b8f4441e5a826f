#!/usr/bin/env python3
"""Convert Qwen3.6-27B to ternary form with quarvel: from the Hugging Face checkpoint to a
published bundle of two profiles, run on the host runtime and in ONNX Runtime.

The stages, each resumable (a rerun reuses what is already durable):

  admission   the checkpoint is opened, content-identified and its proof written in OUT/work
  capture     the calibration windows of the stage-7 token pack run through the model one
              decoder layer at a time (under the Fisher kinds a forward sweep, the loss at
              the heads and a backward sweep from the top layer down: "curvature kinds"
              below); every converted matrix gets its curvature evidence record in
              OUT/evidence (the long stage)
  masters     every matrix is fitted tile by tile as 1 to 3 ternary planes (hours)
  packages    the plane counts of both profiles are selected under the byte ceilings, both
              packages are written, admitted and published with the preserved BF16 tensors
              and the Hugging Face assets as a new bundle directory OUT/bundle
  verify      the published packages, preserved tensors and assets are verified again
  host        both profiles are loaded in the host runtime and run the prompt
  export      each profile is exported as an ONNX bundle, OUT/onnx-<profile>
  onnx        the prompt runs through QwenOnnxModel in ONNX Runtime

Every option and input is checked before the first stage: the ranges, the Hugging Face
files the bundle carries, the pack against its id and the checkpoint's tokenizer, the device,
and a run directory's earlier settings. Nothing is downloaded: the checkpoint, the token pack
and the datasets it was cut from are local directories.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import dataclasses
import gc
import hashlib
import json
import math
import os
import pathlib
import re
import stat
import struct
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import stage7_token_pack  # noqa: E402  (beside this script)
import staging  # noqa: E402
from quarvel import _quarvel  # noqa: E402

# The checkpoint quarvel is pinned to, as admission holds a source to it: Qwen/Qwen3.6-27B at
# its public commit; admission refuses any other.
PINNED_REPOSITORY, PINNED_REVISION = _quarvel.qwen36_pinned_source()
PROFILES = ("compact-v1", "near-lossless-v1")
PROFILE_FILES = {"compact-v1": "compact.qdrav2", "near-lossless-v1": "near-lossless.qdrav2"}
# The curvature kinds of the evidence format, in the order of their byte in a record (from 1);
# the capture makes all three.
CURVATURES = ("input-hessian", "guided-fisher", "forward-kl-kronecker")
TOKENS_PER_SEQUENCE = stage7_token_pack.TOKENS_PER_SEQUENCE
CALIBRATION_SEQUENCES = stage7_token_pack.SEQUENCES_PER_PARTITION
# The default byte budget of one shared-forward batch; samples are cut to stay under it.
GROUP_BATCH_BYTES = 268435456
# The damping of each kind when none is given, in the units of its curvature (the help says why).
DAMPING = {"input-hessian": 1e-4, "guided-fisher": 1e-10, "forward-kl-kronecker": 1e-10}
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

# The package codecs, and the weights of one tile (the package's size comes from the format's
# own closed form, `drav_v2_package_bytes`).
PACKINGS = ("d2", "b3", "s34")
TILE = 256

# The Hugging Face files a bundle carries beside the weights, each with its byte cap: JSON
# files must parse, the others be UTF-8. The packages stage copies all of them.
HF_ASSETS = {"chat_template.jinja": 1 << 20, "config.json": 1 << 20, "configuration.json": 1 << 16,
             "generation_config.json": 1 << 20, "merges.txt": 8 << 20, "tokenizer.json": 32 << 20,
             "tokenizer_config.json": 1 << 20, "vocab.json": 16 << 20}
# What this script keeps in a run's directory, and the staging it owns there.
RUN_RECORD = "run.json"
RUN_RECORD_SCHEMA = "quarvel.convert-qwen36.run.v1"
SCRATCH_PREFIX = ".capture-scratch-"
# Where the work store keeps its records under a run's work directory: the native store owns
# this layout and no function gives it, so these names are its one home here (held to the
# directories a conversion makes by tests/python/test_conversion_chain.py).
STORE_ROOT = ("tensor-work", "v1")
MASTER_CAMPAIGNS = "master-campaigns"
SELECTION = "selected-allocation"
STORE_OBJECTS = "objects"
# The staging directories quarvel's publishers make beside a bundle and an ONNX directory.
PUBLICATION_STAGING = (".quarvel-stage-", ".quarvel-onnx-stage-")
BUNDLE_PACKAGE_RECORDS = {"compact-v1": "drav-v2-compact.package", "near-lossless-v1": "drav-v2-near-lossless.package"}
ONNX_FILES = ("language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin")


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
    # What admission is told to admit, when the receipt's own names would mislead (a
    # miniature checkpoint admitted under a pin set to it names the pinned repository).
    admits: str = ""


def shipped_road(revision=PINNED_REVISION) -> Road:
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
    if not 1 <= tokens <= TOKENS_PER_SEQUENCE:
        raise RoadError(f"--tokens {tokens}: a window holds {TOKENS_PER_SEQUENCE} tokens; give 1 to "
                        f"{TOKENS_PER_SEQUENCE}")
    reader = shipped.Stage7TokenEvidencePack(str(manifest), pack_id, tokenizer_digest, vocab_size)
    batch = reader.read_sequences("calibration", start, sequences)
    reader.finish()
    ids = np.frombuffer(batch.tokens_u32le, dtype="<u4").reshape(sequences, TOKENS_PER_SEQUENCE)
    calibration = Calibration(ids[:, :tokens].astype(np.int64), pack_id, start)
    if tokens == TOKENS_PER_SEQUENCE:
        assert "sha256:" + calibration.token_stream_digest == batch.ordered_token_sha256
    return calibration


def activation_cache_digest(calibration: Calibration, device: str, dtype: str = DTYPE, curvature="input-hessian",
                            seed=0) -> str:
    """SHA-256 of the canonical JSON of how the activations (and under the Fisher kinds the
    output gradients) were made: the recipe, the pack and its window, the compute type, the
    device kind, the torch and transformers versions, and a Fisher kind's loss (and the seed
    of forward-kl-kronecker's labels). A resumed capture must make the same activations:
    records made otherwise are another evidence set, which a run directory never mixes with
    its own (the script refuses the run before its first stage and names what differs)."""
    import torch
    import transformers

    recipe = {"recipe": CAPTURE_RECIPE, "pack_id": calibration.pack_id, "partition": "calibration",
              "start_sequence": calibration.start_sequence, "sequences": int(calibration.tokens.shape[0]),
              "tokens_per_sequence": int(calibration.tokens.shape[1]), "dtype": dtype, "attention": "sdpa",
              "device": torch.device(device).type, "torch": torch.__version__,
              "transformers": transformers.__version__}
    if curvature in LOSSES:
        recipe.update(Loss(curvature, seed).recipe())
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
    # The capture takes gradients at activations only, never at weights.
    module.requires_grad_(False)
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

    # The scan keeps every chunk's state and correction as a new tensor (no output buffers
    state = torch.zeros(heads, key_dim, value_dim, dtype=f32, device=q.device) if initial_state is None else \
        initial_state.reshape(heads, key_dim, value_dim).to(f32)
    # written in place), and takes the chunks apart once (autograd gathers their gradients
    # in one pass, where indexing would write each one into a zeroed whole).
    before, corrections = [], []
    for values, keys, decays, written in zip(new_values.unbind(), decayed_keys.unbind(), chunk_decay.unbind(),
                                             k.unbind()):
        # What the chunk writes is what its values add to what the state already predicts.
        before.append(state)
        corrections.append(torch.baddbmm(values, keys, state, alpha=-1))
        state = torch.baddbmm(state * decays, written.mT, corrections[-1])
    # Every chunk's reading of the state before it and of its own positions, at once.
    flat = chunks * heads
    corrected, before = torch.stack(corrections), torch.stack(before)
    out = torch.baddbmm(attention.reshape(flat, c, c) @ corrected.reshape(flat, c, value_dim),
                        q.reshape(flat, c, key_dim), before.reshape(flat, key_dim, value_dim))
    result = torch.empty(batch, chunks, c, value_heads, value_dim, dtype=dtype, device=q.device)
    result.copy_(out.view(chunks, batch, value_heads, c, value_dim).permute(1, 0, 3, 2, 4))
    result = result.view(batch, chunks * c, value_heads, value_dim)[:, :tokens].contiguous()
    final = state.reshape(batch, value_heads, key_dim, value_dim).clone() if output_final_state else None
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


# --- the Fisher kinds' loss --------------------------------------------------------------------

# The heads a loss is taken at, by the position their label lies ahead of the one predicting
# it: the language head predicts the next token, the drafter the one after.
HEAD_OFFSETS = {"language": 1, "drafter": 2}
# What each Fisher kind's loss is, as the activation-cache digest records it.
LOSSES = {"guided-fisher": "calibration-next-token-cross-entropy-sum",
          "forward-kl-kronecker": "sampled-next-token-cross-entropy-sum"}


def uniform_draws(seed, head, window, positions):
    """One number in [0, 1) per position of a window: the top 53 bits of the BLAKE2b digest
    (8 bytes, little-endian) of "SEED/HEAD/WINDOW/POSITION", the window by its index in the
    pack's calibration partition. A function of those alone, so that a draw does not depend
    on how the capture batches its windows, nor on any library's random stream."""
    return [(int.from_bytes(hashlib.blake2b(f"{seed}/{head}/{window}/{p}".encode(), digest_size=8).digest(), "little")
             >> 11) / 2.0 ** 53 for p in range(positions)]


class Loss:
    """The loss whose output gradients a Fisher kind's records take, at the language head and
    at the drafter (the definitions are the script's help's): the cross-entropy of each
    position's label, summed over positions and windows. guided-fisher's labels are the
    calibration tokens; forward-kl-kronecker's are drawn from the model's own distribution at
    each position, by the inverse of its cumulative distribution at `uniform_draws`."""

    def __init__(self, curvature, seed=0):
        self.curvature, self.seed = curvature, seed

    def targets(self, head, ids, first_window):
        """Per position of the windows `ids` (windows, tokens), flattened: the label (-100 where
        the window holds none), or the draw that picks it (-1 where the head predicts nothing:
        the drafter's last position reads no shifted token of the window)."""
        import torch

        offset, (windows, tokens) = HEAD_OFFSETS[head], ids.shape
        if self.curvature == "guided-fisher":
            labels = torch.full((windows, tokens), -100, dtype=torch.int64)
            labels[:, :tokens - offset] = torch.as_tensor(ids)[:, offset:]
            return labels.reshape(-1)
        draws = torch.tensor([uniform_draws(self.seed, head, first_window + w, tokens) for w in range(windows)],
                             dtype=torch.float64)
        draws[:, tokens - offset + 1:] = -1.0
        return draws.reshape(-1)

    def labels(self, targets, logits):
        """The labels of positions whose logits are given, from their `targets`."""
        import torch

        if self.curvature == "guided-fisher":
            return targets
        cumulative = torch.softmax(logits.double(), dim=-1).cumsum(-1)
        picked = torch.searchsorted(cumulative, (targets * cumulative[:, -1]).unsqueeze(-1), right=True).squeeze(-1)
        return torch.where(targets < 0, -100, picked.clamp(max=logits.shape[-1] - 1))

    @staticmethod
    def of(labels, logits):
        """The loss of the labelled positions: each one's cross-entropy, summed (no mean, so
        that a position's gradient is the same however many share its pass)."""
        import torch

        return torch.nn.functional.cross_entropy(logits.float(), labels, ignore_index=-100, reduction="sum")

    def recipe(self):
        """What the activation-cache digest binds of the loss."""
        out = {"loss": LOSSES[self.curvature]}
        if self.curvature == "forward-kl-kronecker":
            out["label_seed"] = self.seed
        return out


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
    host), and where its lines go. `layers` and `meter` are for measurements: only those
    decoder layers run (the others pass the hidden state and the gradient through), and
    `meter`, a list, receives one `LayerTimes` per decoder layer and sweep and one for the
    tail."""

    device: str = "cpu"
    dtype: str = DTYPE
    batch_sequences: int = 1
    overlap: bool | None = None
    log: object = print
    layers: object = None
    meter: list | None = None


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
        samples = streams[0].shape[0]
        per_sample = 4 * (sum(s.shape[1] for s in streams) + sum(f.shape[1] for f in factors))
        step = max(1, self.context.batch_bytes // per_sample)
        for start in range(0, samples, step):
            n = min(step, samples - start)
            began = time.monotonic()
            buffers = [float32_bytes(s[start:start + n]) for s in streams]
            output = [float32_bytes(f[start:start + n]) for f in factors] if factors else None
            copied = time.monotonic()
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


def capture_evidence(road, checkpoint, work, evidence, calibration, *, curvature="input-hessian", damping=1e-4,
                     device="cpu", batch_sequences=1, scratch=None, batch_bytes=GROUP_BATCH_BYTES, log=print,
                     dtype=DTYPE, overlap=None, seed=0):
    """Runs the capture session over the calibration window, layer by layer: the embedding of
    the window, each decoder layer in turn (its weights read from the shards, its inputs fed to
    the builders, its outputs kept for the next), the final norm (the language head's input)
    and the drafter; under the Fisher kinds the forward keeps every layer's input, the loss is
    taken at the heads and a backward sweep feeds the builders from the top layer down. Only
    the tasks whose records are missing are fed; the passes run only as far as a missing
    record needs. Returns the session's receipt."""
    import torch

    # The scratch of a capture that died is its own staging directory, taken here.
    staging.sweep(work, SCRATCH_PREFIX)
    passes = Passes(device, dtype, batch_sequences, overlap, log)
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


@dataclasses.dataclass
class LayerTimes:
    """Where one decoder layer's time went in one sweep ("forward", or the Fisher kinds'
    "backward"), in seconds: waiting for its weights, waiting for the scratch, its passes
    (the forward, or the forward again and the backward; the device's outputs back on the
    host), and the evidence (`LayerCapture.seconds`, complete once the capture returns)."""

    index: int
    kind: str
    weights: float
    scratch: float
    forward: float
    evidence: dict
    sweep: str = "forward"


class LayerLoader:
    """The decoder layers in the order given, each read from the shards and widened (on the
    host) on a thread of its own while the one before runs: one layer ahead, so that at most
    two layers' weights are in memory. The thread widens on a few of torch's threads, not on
    all of those the forward runs on."""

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


class Sweep:
    """What one sweep over the decoder layers does with each batch of windows; `run_layers`
    drives every sweep through one loop. The forward (`backward` False) reads each layer's
    input and writes its output, the next layer's input; under input-Hessian curvature its
    linears' inputs feed the builders, and under the Fisher kinds it only keeps the inputs the
    backward will read (`keep`, the first position kept). The backward (from the top layer
    down) reads a layer's input and the loss's gradient at its output, runs the layer's
    forward again with autograd, takes the gradient back through it, feeds the builders each
    linear's input and output gradient, and writes the gradient at the layer's input for the
    layer below."""

    def __init__(self, files, context, missing, feeder, text, rotary, passes: Passes, backward=False, keep=0):
        self.files, self.context, self.missing, self.feeder = files, context, missing, feeder
        self.text, self.rotary, self.device, self.dtype = text, rotary, passes.device, passes.dtype
        self.backward, self.keep = backward, keep
        self.name = "backward" if backward else "forward"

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
        elif k < self.keep:
            self.files.drop(f"h{k}")


def run_layers(shards, text, calibration, missing, context, scratch, passes: Passes):
    """The passes of the capture, in `passes.dtype` (float32 or bfloat16), their activations
    kept in `scratch`. With `passes.layers` given, only those decoder layers run: a
    measurement of time and memory per layer, never a capture (the records of the layers left
    out stay missing). The builders run beside the forward when `passes.overlap` says so: by
    default on a device and not on the host, whose cores the forward already keeps busy."""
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
        return

    scratch.mkdir(parents=True, exist_ok=True)
    files = ScratchFiles(scratch, (sequences, tokens, text.hidden_size))
    spans = [(s, min(passes.batch_sequences, sequences - s)) for s in range(0, sequences, passes.batch_sequences)]
    overlap = torch.device(device).type != "cpu" if passes.overlap is None else passes.overlap
    run = [i for i in range(last + 1) if layers is None or i in layers]
    drafter = tail and (not context.fisher or any(n.startswith("mtp.") for n in missing))
    # The layers whose inputs no backward reads (all of them under input-Hessian curvature).
    keep = sum(1 for i in run if i < lowest) if context.fisher else len(run)
    # At most, as the tail runs: every input the backward still reads, the final hidden
    # state, the drafter's embeddings and the top gradient (two layers' arrays and the
    # drafter's under input-Hessian curvature).
    check_scratch_room(scratch, (len(run) - keep + 3) * sequences * tokens * text.hidden_size * 4)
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

            def sweep(positions, **how):
                step = Sweep(files, context, missing, feeder, text, rotary, passes, **how)
                run_sweep(LayerLoader(text, shards, [run[k] for k in positions], dtype), positions, step, io, spans,
                          passes)

            sweep(range(len(run)), keep=keep)
            if tail or context.fisher:
                capture_tail(context, shards, text, missing, files, len(run), spans, passes, io=io, feeder=feeder,
                             calibration=calibration, drafter=drafter)
                files.drop(f"h{len(run)}", "shifted")
            if context.fisher:
                sweep(range(len(run) - 1, keep - 1, -1), backward=True)
        if context.fisher and embedding in missing:
            token_embedding(context, missing[embedding], calibration.tokens, files.gradient(0))
            log("capture: token embedding")
    finally:
        files.remove()
    with contextlib.suppress(OSError):
        scratch.rmdir()


def check_scratch_room(scratch, need):
    """Refuses a capture whose scratch would fill its file system hours in."""
    import shutil

    free = shutil.disk_usage(scratch).free
    if free < need:
        raise RoadError(f"{scratch}: the capture's scratch needs up to {gb(need)} there and its file system has "
                        f"{gb(free)} free; free some space, or give fewer --sequences")


def run_sweep(loader, positions, step, io, spans, passes: Passes):
    """The one loop over decoder layers, for every sweep: each layer from the loader (the next
    one read ahead), on the device, its batches of windows through `step` (a Sweep) with the
    scratch read ahead and written behind, its linears' capture fed and finished, its times
    metered and logged."""
    text, meter, fisher = step.text, passes.meter, step.context.fisher
    start, evidence_seconds, weights_seen = time.monotonic(), 0.0, 0.0
    for done, (k, (index, layer)) in enumerate(zip(positions, loader), 1):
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
        left = len(positions) - done
        what = f"{step.name} sweep, " if fisher else ""
        passes.log(f"capture: {what}layer {index + 1} of {text.num_hidden_layers} ({kind}), {elapsed:.0f} s "
            f"({evidence_seconds:.0f} s of it in the evidence builders), about {elapsed / done * left:.0f} s left "
            f"for the {'sweep' if fisher else 'layers'}")


def head_gradient(head, z, loss, targets, step, capture=None):
    """The gradient of the loss at a head's input z (positions, hidden), in slices of `step`
    positions: each slice's logits, labels, summed cross-entropy and backward. `capture` (the
    language head's) takes each slice's input and output gradient."""
    import torch

    grad = torch.empty_like(z)
    for a in range(0, len(z), step):
        zs = z[a:a + step].detach().requires_grad_()
        with torch.enable_grad():
            logits = head(zs)
            loss.of(loss.labels(targets[a:a + step], logits.detach()), logits).backward()
        grad[a:a + step] = zs.grad
        if capture is not None:
            capture.feed()
    return grad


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
    ids, first = calibration.tokens, calibration.start_sequence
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
        targets = context.loss.targets("language", window, first + s)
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
            targets = context.loss.targets("drafter", window, first + s)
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


# --- the byte ceilings -------------------------------------------------------------------------


def package_bytes(packing, tensors, planes):
    """The serialized and resident bytes of a package of these (name, rows, columns) tensors
    holding `planes` planes in all: the format's closed form for whole-tile tensors."""
    return _quarvel.drav_v2_package_bytes(packing, [(name, (rows, columns)) for name, rows, columns in tensors], planes)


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
            raise RoadError(f"{per_tile} planes per tile: they lie between 1 and 3")
        return package_bytes(packing, tensors, int(tiles * per_tile))

    compact, near = at(compact_planes_per_tile, compact_bytes), at(near_lossless_planes_per_tile, near_lossless_bytes)
    if compact[0] > near[0]:
        raise RoadError(f"the compact-v1 ceiling {compact[0]} bytes exceeds the near-lossless-v1 one {near[0]}: "
                        "compact-v1 nests inside near-lossless-v1")
    return dict(compact_max_bytes=compact[0], compact_max_resident_bytes=compact[1],
                near_lossless_max_bytes=near[0], near_lossless_max_resident_bytes=near[1])


def evidence_records(evidence):
    """The tensor ordinals of the evidence records in `evidence`, in order."""
    return [int(p.stem) for p in sorted(pathlib.Path(evidence).glob("*.d2kf")) if p.stem.isdigit()]


def evidence_record(evidence, ordinal):
    """What one evidence record says of itself, read strictly as the master stage reads it:
    (tensor name, rows, columns, curvature, damping, and the source-model, activation-cache
    and token-stream digests)."""
    return _quarvel.inspect_qwen36_ptq_evidence_record(str(evidence), ordinal)


def evidence_tensors(evidence):
    """The converted tensors as (name, rows, columns), from their evidence records."""
    return [evidence_record(evidence, i)[:3] for i in evidence_records(evidence)]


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
    damping: float | None = None  # the kind's own default when not given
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
    seed: int = 0

    def __post_init__(self):
        if self.damping is None:
            self.damping = DAMPING.get(self.curvature, DAMPING["input-hessian"])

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


# --- the checks before the work -----------------------------------------------------------------


class RoadError(Exception):
    """A conversion that cannot go on as asked. The text names what differs (both values, or
    the path) and what to do; the command prints it as one line and exits with status 2."""


class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a stage: what the stage installed stays, and a rerun resumes."""

    def __init__(self, stage):
        super().__init__(stage)
        self.stage = stage


def reason(e):
    """The first line of an exception's text, with its kind."""
    return stage7_token_pack.reason(e)


SHA256_ID = re.compile(r"sha256:[0-9a-f]{64}")


def id_problem(option, value):
    if value is None or SHA256_ID.fullmatch(value):
        return None
    if value.startswith("sha256:sha256:"):
        return f"{option} {value}: the printed id already begins with sha256:; give it as printed"
    return f"{option} {value}: an id is sha256: and 64 lowercase hex digits, as the pack writer prints it"


def check_options(o):
    """Every option's range, before anything is read; all problems in one message."""
    problems = []

    def need(ok, text):
        if not ok:
            problems.append(text)

    need(1 <= o.sequences <= CALIBRATION_SEQUENCES, f"--sequences {o.sequences}: the pack's calibration partition "
         f"holds {CALIBRATION_SEQUENCES} windows; give 1 to {CALIBRATION_SEQUENCES}")
    need(1 <= o.tokens <= TOKENS_PER_SEQUENCE,
         f"--tokens {o.tokens}: a window holds {TOKENS_PER_SEQUENCE} tokens; give 1 to {TOKENS_PER_SEQUENCE}")
    need(o.batch >= 1, f"--batch {o.batch}: give at least 1 window a forward pass")
    need(math.isfinite(o.damping) and o.damping >= 0, f"--damping {o.damping}: give a finite value of 0 or more")
    need(o.curvature in CURVATURES, f"--curvature {o.curvature}: not a curvature kind; give "
         f"{', '.join(CURVATURES[:-1])} or {CURVATURES[-1]}")
    # A row no position's gradient reaches (the embedding row of a token no window holds)
    # has no curvature, and its record is refused without damping.
    need(not (o.curvature in LOSSES and o.damping == 0), f"--damping {o.damping} with --curvature {o.curvature}: "
         "the embedding rows of tokens no window holds get no curvature, and their record needs damping above 0")
    need(0 <= o.seed < 1 << 64, f"--seed {o.seed}: give 0 to {(1 << 64) - 1}")
    need(o.packing in PACKINGS, f"--packing {o.packing}: one of {', '.join(PACKINGS)}")
    if o.ceilings is None:
        for option, planes, target, size in (("compact", o.compact_planes, o.compact_bytes, "--compact-gb"),
                                             ("near-lossless", o.near_lossless_planes, o.near_lossless_bytes,
                                              "--near-lossless-gb")):
            if target is None:
                need(math.isfinite(planes) and 1.0 <= planes <= 3.0, f"--{option}-planes {planes}: planes per tile lie "
                     "between 1 (every tile keeps one plane) and 3 (every plane the fit makes)")
            else:
                need(target > 0, f"{size} {target / 1e9:g}: give a size above 0")
        if o.compact_bytes is None and o.near_lossless_bytes is None:
            need(not o.compact_planes > o.near_lossless_planes,
                 f"--compact-planes {o.compact_planes} exceeds --near-lossless-planes {o.near_lossless_planes}: "
                 "compact-v1 nests inside near-lossless-v1")
        if o.compact_bytes is not None and o.near_lossless_bytes is not None:
            need(o.compact_bytes <= o.near_lossless_bytes, f"--compact-gb {o.compact_bytes / 1e9:g} exceeds "
                 f"--near-lossless-gb {o.near_lossless_bytes / 1e9:g}: compact-v1 nests inside near-lossless-v1")
    else:
        c = o.ceilings
        need(all(v > 0 for v in c.values()), f"--ceilings {' '.join(map(str, c.values()))}: give four sizes above 0")
        need(c["compact_max_bytes"] <= c["near_lossless_max_bytes"] and
             c["compact_max_resident_bytes"] <= c["near_lossless_max_resident_bytes"],
             f"--ceilings {' '.join(map(str, c.values()))}: compact-v1 nests inside near-lossless-v1, so neither of its "
             "ceilings may exceed near-lossless-v1's")
    need(o.new_tokens >= 0, f"--new-tokens {o.new_tokens}: give 0 or more")
    need(o.vocab_size is None or 1 <= o.vocab_size <= 1 << 32, f"--vocab-size {o.vocab_size}: give 1 to {1 << 32}")
    for option, value in (("--pack-id", o.pack_id), ("--tokenizer-digest", o.tokenizer_digest)):
        problem = id_problem(option, value)
        if problem:
            problems.append(problem)
    need(re.fullmatch(r"[0-9a-f]{40}", o.revision or "") is not None,
         f"--revision {o.revision}: a commit is 40 lowercase hex digits")
    need(o.stop_after in (None, "capture", "masters", "packages"), f"--stop-after {o.stop_after}: capture, masters or "
         "packages")
    if problems:
        raise RoadError("; ".join(problems))


def check_hf_assets(checkpoint):
    """Every Hugging Face file the bundle will carry, as the packages stage will take it: an
    ordinary file within its cap, JSON that parses or UTF-8 text."""
    problems = []
    for name, cap in HF_ASSETS.items():
        path = pathlib.Path(checkpoint) / name
        try:
            st = path.lstat()
        except FileNotFoundError:
            problems.append(f"{name} is missing")
            continue
        if not stat.S_ISREG(st.st_mode):
            problems.append(f"{name} is not an ordinary file" + (" (a symbolic link)" if stat.S_ISLNK(st.st_mode) else ""))
            continue
        if not 0 < st.st_size <= cap:
            problems.append(f"{name} holds {st.st_size} bytes, where the bundle takes 1 to {cap}")
            continue
        try:
            text = path.read_bytes().decode("utf-8")
            if name.endswith(".json"):
                json.loads(text)
        except (OSError, ValueError) as e:
            problems.append(f"{name} cannot be taken: {reason(e)}")
    if problems:
        raise RoadError(f"{checkpoint}: the bundle carries the checkpoint's Hugging Face files, and " + "; ".join(problems)
                        + " (download them with the weights, at the same commit)")


def check_pack(road, o, digest, vocab):
    """The pack against the expected id and the checkpoint's tokenizer, both read from its
    manifest first so that a mismatch names both values; then the calibration window, read
    and rehashed by the shipped reader."""
    path = o.pack
    if not path.is_file():
        hint = f" (the manifest is {path / stage7_token_pack.MANIFEST_NAME})" if path.is_dir() else ""
        raise RoadError(f"--pack {path}: no such file{hint}; give the manifest_path the pack writer printed")
    try:
        manifest = json.loads(path.read_text())
        pack_id, cut_with, cut_vocab = manifest["pack_id"], manifest["tokenizer_digest"], manifest["tokenizer_vocab_size"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RoadError(f"--pack {path}: not a stage-7 token pack manifest ({reason(e)})") from e
    if pack_id != o.pack_id:
        raise RoadError(f"--pack-id {o.pack_id} is not the id of the pack {path}, which is {pack_id}: give the id the "
                        "pack writer printed for this pack")
    if cut_with != digest:
        whose = "--tokenizer-digest" if o.tokenizer_digest else f"the tokenizer of {o.checkpoint}"
        raise RoadError(f"the pack {path} was cut with the tokenizer {cut_with}, and {whose} is {digest}: cut the pack "
                        f"again with this checkpoint (stage7_token_pack.py --checkpoint {o.checkpoint})")
    if cut_vocab != vocab:
        raise RoadError(f"the pack {path} was cut with a vocabulary of {cut_vocab} ids, and the tokenizer's is {vocab}")
    try:
        return read_calibration(road.shipped, path, o.pack_id, digest, vocab, o.sequences, o.tokens)
    except RoadError:
        raise
    except Exception as e:  # the reader's contract errors and the system's
        raise RoadError(f"--pack {path}: the pack does not read: {reason(e)}") from e


def check_device(device):
    """The torch device, made to hold a tensor before the capture counts on it."""
    import torch

    try:
        where = torch.device(device)
    except (RuntimeError, ValueError, TypeError) as e:
        raise RoadError(f"--device {device}: not a torch device ({reason(e)})") from e
    if where.type == "cuda" and not torch.cuda.is_available():
        raise RoadError(f"--device {device}: this torch {torch.__version__} sees no CUDA device "
                        "(torch.cuda.is_available() is False); give --device cpu, or run where a GPU is")
    try:
        torch.ones(1, device=where).add_(1).cpu()
    except Exception as e:  # torch's kinds vary with the backend
        raise RoadError(f"--device {device}: torch cannot use it ({reason(e)})") from e


@dataclasses.dataclass
class Inputs:
    """What the checks read, for the stages to use."""

    tokenizer: object
    tokenizer_digest: str
    vocab_size: int
    calibration: Calibration
    prompt: list
    prompt_is_text: bool


def capture_done(o, record):
    """Whether the run's record says its capture finished, and every record it counted is
    there: a run moved to another machine after the capture needs no forward, so no device."""
    done = record.get("capture", {}).get("records")
    return bool(done) and all((pathlib.Path(o.evidence) / f"{i:06}.d2kf").is_file() for i in range(done))


def check_inputs(road, o, prompt_tokens=None, record=None):
    """Every input the stages will take, before admission reads the checkpoint."""
    checkpoint = pathlib.Path(o.checkpoint)
    if not (checkpoint / "config.json").is_file():
        what = "no config.json in" if checkpoint.is_dir() else "no such checkpoint directory"
        raise RoadError(f"{checkpoint}: {what}; give the local directory of {PINNED_REPOSITORY} at commit {road.revision}")
    out = o.out.absolute()
    if out == checkpoint.absolute() or checkpoint.absolute() in out.parents:
        raise RoadError(f"--out {o.out} lies inside the checkpoint {checkpoint}; give a directory beside it")
    if o.out.exists() and not o.out.is_dir():
        raise RoadError(f"--out {o.out}: exists and is not a directory")
    check_hf_assets(checkpoint)
    try:
        tokenizer = stage7_token_pack.load_tokenizer(checkpoint)
        digest = o.tokenizer_digest or stage7_token_pack.tokenizer_digest(checkpoint)
    except stage7_token_pack.PackWriterError as e:
        raise RoadError(str(e)) from e
    vocab = o.vocab_size if o.vocab_size is not None else stage7_token_pack.tokenizer_vocab_size(tokenizer)
    calibration = check_pack(road, o, digest, vocab)
    prompt = list(prompt_tokens) if prompt_tokens is not None else tokenizer(o.prompt)["input_ids"]
    if not prompt:
        raise RoadError(f"--prompt {o.prompt!r}: it has no tokens")
    if not capture_done(o, record or {}):
        check_device(o.device)
    return Inputs(tokenizer, digest, vocab, calibration, prompt, prompt_tokens is None)


# --- what a run directory already holds ----------------------------------------------------------


def read_run_record(o):
    path = o.out / RUN_RECORD
    if not path.exists():
        return {}
    try:
        record = json.loads(path.read_text())
        if record.get("schema") != RUN_RECORD_SCHEMA:
            raise ValueError(f"schema {record.get('schema')!r}")
    except (OSError, ValueError, AttributeError) as e:
        raise RoadError(f"{path}: not this script's run record ({reason(e)}); move it away to go on") from e
    return record


def write_run_record(o, record):
    """The run's settings, written whole (a staging file renamed over the name)."""
    record["schema"] = RUN_RECORD_SCHEMA
    staging.write_file(o.out / RUN_RECORD, (json.dumps(record, indent=1, sort_keys=True) + "\n").encode())


def evidence_settings(road, o, inputs):
    """Everything the evidence records are made from, and the digests they carry."""
    import torch
    import transformers

    c = inputs.calibration
    settings = {"revision": road.revision, "pack_id": c.pack_id, "tokenizer_digest": inputs.tokenizer_digest,
                "vocab_size": inputs.vocab_size, "sequences": int(c.tokens.shape[0]), "tokens": int(c.tokens.shape[1]),
                "start_sequence": c.start_sequence, "curvature": o.curvature, "damping": o.damping,
                "dtype": o.dtype, "device": torch.device(o.device).type, "torch": torch.__version__,
                "transformers": transformers.__version__,
                "activation_cache_digest": activation_cache_digest(c, o.device, o.dtype, o.curvature, o.seed),
                "token_stream_digest": c.token_stream_digest}
    if o.curvature in LOSSES:
        settings.update(Loss(o.curvature, o.seed).recipe())
    return settings


def evidence_head(evidence, ordinal):
    """What an evidence record says it was made from: the curvature, the damping and the
    source-model, activation-cache and token-stream digests."""
    try:
        _, _, _, curvature, damping, source, cache, stream = evidence_record(evidence, ordinal)
    except (RuntimeError, ValueError) as e:
        raise RoadError(f"{evidence}: the evidence record of tensor {ordinal} does not read ({reason(e)}); "
                        "give a new --out, or remove the run's evidence to capture it again") from e
    return {"curvature": curvature, "damping": damping, "source_model": source,
            "activation_cache_digest": cache, "token_stream_digest": stream}


def check_evidence_settings(o, settings, record):
    """The evidence already in the run's directory must be of this run's settings: refused up
    front, with what differs, when it is not."""
    records = evidence_records(o.evidence)
    if not records:
        return
    head = evidence_head(o.evidence, records[0])
    keys = ("curvature", "damping", "activation_cache_digest", "token_stream_digest")
    if all(head[k] == settings[k] for k in keys):
        return
    recorded = record.get("evidence", {})
    differs = [f"{k} {recorded.get(k)!r} (this run: {v!r})" for k, v in settings.items()
               if recorded and recorded.get(k) != v and not k.endswith("_digest")]
    differs += [f"{k} {head[k]!r} (this run: {settings[k]!r})" for k in keys if head[k] != settings[k]]
    raise RoadError(f"{o.evidence} holds {len(records)} evidence records made with other settings: "
                    + ", ".join(differs) + ". The records of one run directory are one evidence set: rerun with the "
                    "settings they were made with to resume, or give a new --out to capture another set")


def check_evidence_source(o, admitted):
    """The records already there must be of the checkpoint just admitted."""
    records = evidence_records(o.evidence)
    source = evidence_head(o.evidence, records[0])["source_model"] if records else None
    if records and source != admitted.source_model_id:
        raise RoadError(f"{o.evidence} holds evidence records of the source model "
                        f"{source}, and {o.checkpoint} is "
                        f"{admitted.source_model_id}: give a new --out for this checkpoint")


def codec_class(packing):
    """The masters of d2 and b3 are fitted alike (any trits); s34's under its own constraint
    (one zero in every group of four), so they make another campaign."""
    return "s34" if packing == "s34" else "d2-b3"


def store_root(work):
    return pathlib.Path(work).joinpath(*STORE_ROOT)


def campaign_dir(o, campaign_id):
    return store_root(o.work) / MASTER_CAMPAIGNS / campaign_id


def selection_bound(o, campaign_id):
    return (campaign_dir(o, campaign_id) / SELECTION / "selected-allocation.qv36a").exists()


def planned_ceilings(o):
    return o.ceilings or ceilings_for(o.packing, evidence_tensors(o.evidence), o.compact_planes,
                                      o.near_lossless_planes, o.compact_bytes, o.near_lossless_bytes)


def targets_differ(o, chosen, ceilings, what):
    """The refusal of other plane targets than those `chosen` was made with, or None."""
    asked = {"packing": o.packing, "ceilings": ceilings}
    if chosen == asked:
        return None
    differs = []
    if chosen["packing"] != o.packing:
        differs.append(f"--packing {chosen['packing']} (this run: {o.packing})")
    for k, v in chosen["ceilings"].items():
        if ceilings.get(k) != v:
            differs.append(f"{k} {v} (this run: {ceilings.get(k)})")
    return f"{what} was made with other plane targets: {', '.join(differs)}. " + reselect_advice(o)


def reselect_advice(o):
    s34 = "" if o.packing == "s34" else "; --packing s34 fits masters of its own, so its selection could be made here"
    return ("A campaign's selection is made once: rerun with the targets it was made with, or keep the evidence and "
            f"select anew in a new run directory (copy {o.evidence} to NEW/evidence and give --out NEW: the capture "
            f"reuses every record, and the masters are fitted again){s34}")


def check_plane_targets(o, record, campaign_id=None):
    """A selection, once bound in a campaign, and a published bundle hold their plane
    targets for good: a run asking for others is refused with what differs and what to do.
    Before the masters stage the campaign is the recorded one of this run's codec class;
    after it, the campaign the stage returned."""
    selections = record.get("selections", {})
    bound = {c: s for c, s in selections.items() if selection_bound(o, c)
             and (c == campaign_id if campaign_id else codec_class(s["packing"]) == codec_class(o.packing))}
    manifest = None
    if (o.bundle / "quarvel.json").is_file():
        with contextlib.suppress(OSError, ValueError):
            manifest = json.loads((o.bundle / "quarvel.json").read_text())
    if manifest is not None and manifest.get("packing") != o.packing:
        raise RoadError(f"{o.bundle} was published with --packing {manifest.get('packing')} (this run: {o.packing}); "
                        "a published bundle is never replaced: rerun with its settings, or give a new --out (copy "
                        f"{o.evidence} there to keep the evidence)")
    if not bound:
        return
    ceilings = planned_ceilings(o)
    for campaign, chosen in bound.items():
        what = f"the selection of campaign {campaign}" + (f", published as {o.bundle}," if manifest and
                                                           manifest.get("campaign_id") == campaign else "")
        problem = targets_differ(o, chosen, ceilings, what)
        if problem:
            raise RoadError(problem)


def record_plane_targets(o, record, campaign_id, ceilings):
    """Records the targets this run's selection is made with, before the stage binds it."""
    selections = record.setdefault("selections", {})
    if selections.get(campaign_id) != {"packing": o.packing, "ceilings": ceilings}:
        selections[campaign_id] = {"packing": o.packing, "ceilings": ceilings}
        write_run_record(o, record)


# --- a bundle and ONNX directories an earlier run published ----------------------------------------


WORK_RECORD_MAGIC = b"QDTWORK\0"


def work_records(directory):
    """The records of a tensor work store's object directory as {name: [(path, payload
    offset, payload length)]}, from each record's fixed header: its length (u64 at 12), its
    payload's (u64 at 20), its name's (u32 at 124) and the name (at 136); the payload ends
    32 bytes before the record does."""
    out = {}
    for path in sorted(pathlib.Path(directory).glob("*/*.twr")):
        with open(path, "rb") as f:
            head = f.read(136)
            if len(head) < 136 or head[:8] != WORK_RECORD_MAGIC:
                continue
            length, payload = struct.unpack_from("<QQ", head, 12)
            name = f.read(struct.unpack_from("<I", head, 124)[0]).decode("utf-8", "replace")
        out.setdefault(name, []).append((path, length - payload - 32, payload))
    return out


def same_bytes(path, offset, length, other, other_offset=0, chunk=1 << 24):
    """Whether `length` bytes of `path` at `offset` equal those of `other` at `other_offset`."""
    with open(path, "rb") as a, open(other, "rb") as b:
        a.seek(offset)
        b.seek(other_offset)
        while length:
            n = min(chunk, length)
            if a.read(n) != b.read(n):
                return False
            length -= n
    return True


@dataclasses.dataclass
class PublishedBundle:
    """The receipt of a bundle an earlier run published, as far as the later stages use it."""

    artifact_dir: pathlib.Path
    campaign_id: str
    completion_id: str
    selection_id: str
    admission_id: str
    source_model_id: str
    compact_path: pathlib.Path
    compact_package_id: str
    compact_serialized_bytes: int
    compact_resident_bytes: int
    near_lossless_path: pathlib.Path
    near_lossless_package_id: str
    near_lossless_serialized_bytes: int
    near_lossless_resident_bytes: int
    preserved_path: pathlib.Path
    preserved_package_id: str
    preserved_tensor_count: int
    preserved_payload_bytes: int
    preserved_total_bytes: int
    reused: bool = True


def reuse_bundle(road, o, masters):
    """The bundle in OUT/bundle, checked against what this run holds before it is reused:
    its manifest against the sealed campaign, its file list against the manifest, both
    packages byte for byte against the package records of the campaign's selection, and
    every preserved tensor against the workspace's record of it. The verify stage then
    proves every file against the manifest again."""
    bundle = o.bundle
    advice = (f"a published bundle is never replaced: move {bundle} away and rerun to publish this run's, or give a "
              "new --out")

    def refuse(what):
        raise RoadError(f"{bundle} does not belong to this run: {what}; {advice}")

    try:
        m = json.loads((bundle / "quarvel.json").read_text())
        profiles, preserved, assets = m["profiles"], m["preserved"], m["hf_assets"]
        files = {profiles[p]["file"] for p in PROFILES} | {preserved["file"]} | {a["file"] for a in assets}
    except (OSError, ValueError, KeyError, TypeError) as e:
        refuse(f"its quarvel.json does not read ({reason(e)})")
    for key, want in (("campaign_id", masters.campaign_id), ("completion_id", masters.completion_id),
                      ("source_model_id", masters.source_model_id), ("source_revision", road.revision),
                      ("packing", o.packing)):
        if m.get(key) != want:
            refuse(f"its manifest's {key} is {m.get(key)}, this run's {want}")
    present = set(os.listdir(bundle))
    if present != files | {"quarvel.json"}:
        refuse(f"it holds {sorted(present - files - {'quarvel.json'})} beside the manifest's files and lacks "
               f"{sorted((files | {'quarvel.json'}) - present)}")
    selection = work_records(campaign_dir(o, masters.campaign_id) / SELECTION / STORE_OBJECTS)
    for profile in PROFILES:
        entry, path = profiles[profile], bundle / profiles[profile]["file"]
        held = selection.get(BUNDLE_PACKAGE_RECORDS[profile], [])
        size = path.stat().st_size
        if not any(n == size and same_bytes(p, at, n, path) for p, at, n in held):
            refuse(f"its {profile} package {path} is not the package this run's selection holds")
        if entry.get("serialized_bytes") != size:
            refuse(f"its manifest gives {profile} {entry.get('serialized_bytes')} bytes, the file holds {size}")
    workspace = work_records(store_root(o.work) / STORE_OBJECTS)
    path = bundle / preserved["file"]
    try:
        with open(path, "rb") as f:
            header_bytes = struct.unpack("<Q", f.read(8))[0]
            header = json.loads(f.read(header_bytes))
    except (OSError, ValueError, struct.error) as e:
        refuse(f"its preserved tensors {path} do not read ({reason(e)})")
    tensors = {k: v for k, v in header.items() if k != "__metadata__"}
    if len(tensors) != preserved.get("tensors"):
        refuse(f"its preserved file holds {len(tensors)} tensors, its manifest says {preserved.get('tensors')}")
    for name, t in tensors.items():
        start, end = t["data_offsets"]
        if not any(n == end - start and same_bytes(p, at, n, path, 8 + header_bytes + start)
                   for p, at, n in workspace.get(name, [])):
            refuse(f"its preserved tensor {name} is not the one this run's workspace holds")
    return PublishedBundle(
        bundle, m["campaign_id"], m["completion_id"], m.get("selection_id"), m.get("admission_id"), m["source_model_id"],
        bundle / profiles["compact-v1"]["file"], profiles["compact-v1"]["package_id"],
        profiles["compact-v1"]["serialized_bytes"], profiles["compact-v1"]["resident_bytes"],
        bundle / profiles["near-lossless-v1"]["file"], profiles["near-lossless-v1"]["package_id"],
        profiles["near-lossless-v1"]["serialized_bytes"], profiles["near-lossless-v1"]["resident_bytes"],
        path, preserved["package_id"], preserved["tensors"], preserved["payload_bytes"], preserved["serialized_bytes"])


def reuse_onnx(road, o, profile):
    """An ONNX directory an earlier run exported, checked before it is reused: its files
    those of an ONNX bundle, its manifest bound to this run's bundle (the profile's package
    and the conversion's identities), and every file proven against the manifest by
    QwenOnnxModel's own load."""
    directory = o.onnx(profile)
    advice = f"an exported directory is never replaced: move {directory} away and rerun to export this run's"
    bundle = json.loads((o.bundle / "quarvel.json").read_text())
    try:
        m = json.loads((directory / "quarvel-onnx-manifest.json").read_text())
        identity, conversion = m["identity"], m["conversion"]
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RoadError(f"{directory}: its manifest does not read ({reason(e)}); {advice}") from e
    present = sorted(os.listdir(directory))
    if present != sorted(ONNX_FILES):
        raise RoadError(f"{directory} holds {present}, an ONNX bundle {sorted(ONNX_FILES)}; {advice}")
    want = bundle["profiles"][profile]["package_id"]
    if identity.get("package_id") != want:
        raise RoadError(f"{directory} was exported from the package {identity.get('package_id')}, this run's {profile} "
                        f"is {want}; {advice}")
    for key in ("admission_id", "campaign_id", "completion_id", "selection_id"):
        if conversion.get(key) != bundle.get(key):
            raise RoadError(f"{directory}: its conversion's {key} is {conversion.get(key)}, the bundle's "
                            f"{bundle.get(key)}; {advice}")
    try:
        road.shipped.QwenOnnxModel.load(str(directory))
    except Exception as e:  # the loader's refusals
        raise RoadError(f"{directory} does not verify: {reason(e)}; {advice}") from e
    gc.collect()



def convert(road: Road, o: Options, log=print, prompt_tokens=None) -> Result:
    """The whole road, each stage reusing what an earlier run made durable: rerun the same
    command after a crash, a Ctrl-C or a finished run and it goes on from where it stopped
    to the same bytes. Every option and input is checked before the first stage; what
    cannot go on is a RoadError, and Ctrl-C an Interrupted naming the stage."""
    check_options(o)
    record = read_run_record(o)
    inputs = check_inputs(road, o, prompt_tokens, record)
    settings = evidence_settings(road, o, inputs)
    check_evidence_settings(o, settings, record)
    check_plane_targets(o, record)
    o.out.mkdir(parents=True, exist_ok=True)
    result, stages = Result(), Stages([o.out], log)
    result.stages = stages
    try:
        return run_stages(road, o, inputs, record, settings, result, stages, log)
    except KeyboardInterrupt as e:
        if isinstance(e, Interrupted):
            raise
        raise Interrupted(stages.current) from e


def run_stages(road, o, inputs, record, settings, result, stages, log):
    if road.note:
        log(road.note)

    with stages.stage("admission"):
        result.admitted = road.pinned.admit_qwen36_source(str(o.checkpoint), road.revision, str(o.work))
    a = result.admitted
    records = a.additive_tensors
    admitted = road.admits or f"{a.repository}@{a.revision}"
    log(f"admitted {admitted}: {records} tensors to convert")
    check_evidence_source(o, a)

    with stages.stage("capture"):
        if record.get("evidence") != settings:
            record["evidence"] = settings
            write_run_record(o, record)
        result.captured = capture_evidence(road, o.checkpoint, o.work, o.evidence, inputs.calibration,
                                           curvature=o.curvature, damping=o.damping, device=o.device,
                                           batch_sequences=o.batch, log=log, dtype=o.dtype, seed=o.seed)
    # The session counts a record as reused when it is already installed as its cursor reaches
    # it, which is every record but the first when the layers install them ahead of the cursor;
    # the line before the capture said how many this run had to make.
    log(f"evidence set {result.captured.evidence_set_digest} over {result.captured.records} records")
    captured = {"evidence_set_digest": result.captured.evidence_set_digest, "records": result.captured.records}
    if record.get("capture") != captured:
        record["capture"] = captured
        write_run_record(o, record)
    if o.stop_after == "capture":
        return result

    with stages.stage("masters", progress=masters_progress(o.work, records)):
        result.masters = road.pinned.reconcile_qwen36_ptq_masters(str(o.checkpoint), road.revision, str(o.work),
                                                                  str(o.evidence), packing=o.packing)
    log(f"master campaign {result.masters.campaign_id} sealed as {result.masters.completion_id}")
    if o.stop_after == "masters":
        return result

    ceilings = planned_ceilings(o)
    log("ceilings: " + ", ".join(f"{k} {v}" for k, v in ceilings.items()))
    check_plane_targets(o, record, result.masters.campaign_id)
    with stages.stage("packages", progress=lambda: f"{gb(allocated_bytes(o.out))} under {o.out}"):
        if o.bundle.exists():
            result.packages = reuse_bundle(road, o, result.masters)
            for prefix in PUBLICATION_STAGING:
                staging.sweep(o.out, prefix)
            log(f"{o.bundle} was published by an earlier run: it holds this run's packages and preserved tensors, "
                "and is reused")
        else:
            record_plane_targets(o, record, result.masters.campaign_id, ceilings)
            try:
                result.packages = road.pinned.reconcile_qwen36_ptq_packages(
                    str(o.checkpoint), road.revision, str(o.work), str(o.evidence), str(o.bundle), packing=o.packing,
                    **ceilings)
            except RuntimeError as e:
                if "selected allocation policy" not in str(e):
                    raise
                raise RoadError(f"the selection of campaign {result.masters.campaign_id} was made with other plane "
                                f"targets than this run's (--packing {o.packing}, ceilings {ceilings}) ({e}). "
                                + reselect_advice(o)) from e
    p = result.packages
    log(f"bundle {o.bundle}: compact-v1 {gb(p.compact_serialized_bytes)}, near-lossless-v1 "
        f"{gb(p.near_lossless_serialized_bytes)}, preserved {gb(p.preserved_total_bytes)}")

    with stages.stage("verify"):
        assets = verify_bundle(road, p, o.bundle, records)
    log(f"verified both packages, the preserved tensors and {assets} assets")
    if o.stop_after == "packages":
        return result

    ids = inputs.prompt
    with stages.stage("host"):
        for profile in PROFILES:
            result.host[profile] = host_logits(road, o.bundle, profile, ids)
            log(f"host runtime {profile}: next token {int(np.argmax(result.host[profile][-1]))}")
            gc.collect()

    with stages.stage("export"):
        for prefix in PUBLICATION_STAGING:
            staging.sweep(o.out, prefix)
        for profile in PROFILES:
            if o.onnx(profile).exists():
                reuse_onnx(road, o, profile)
                log(f"{o.onnx(profile)} was exported by an earlier run from this bundle, and is reused")
            else:
                road.pinned.export_qwen35_onnx_bundle(str(o.bundle), str(o.onnx(profile)), profile=profile)
            result.exported[profile] = o.onnx(profile)

    with stages.stage("onnx"):
        for profile in PROFILES:
            _, result.onnx[profile] = onnx_logits(road.shipped, o.onnx(profile), ids)
        continuation = generate(road.shipped, o.onnx("compact-v1"), ids, o.new_tokens)
    if inputs.prompt_is_text:
        log(f"compact-v1 in ONNX Runtime continues {o.prompt!r} with {inputs.tokenizer.decode(continuation)!r}")
    else:
        log(f"compact-v1 in ONNX Runtime continues {list(ids)} with {continuation}")
    log(stages.table())
    return result


HELP_EPILOG = """
stages at Qwen3.6-27B (the README's table has the figures, from bench/pinned_capture.py,
  bench/master_fit_profile.md and bench/pinned_chain.md): the capture is the long stage, the
  masters' fit next (6.2 to 8 h with d2 or b3 on 8 cores, 12.6 to 16.7 h with s34), then the
  packages and publication (about 20 minutes), the rest minutes each.

curvature kinds (--curvature, default input-hessian): what weighs a matrix's error in its fit.
  Every record holds the mean input Gram block of each 128 input columns and one output
  curvature per row; the kinds differ in what the rows are weighted by.
  input-hessian          every row's output curvature is 1: the fit minimises the error of
                         each matrix's outputs on the calibration activations. Cost: one
                         forward sweep (each layer's weights read once); the scratch holds two
                         hidden-state arrays (2 x 5.4 GB at 128 windows).
  guided-fisher          the loss is the next-token cross-entropy of the calibration tokens,
                         summed over every position that has a next token in its window. A
                         row's output curvature is the mean over positions of the squared
                         gradient of that loss at the row's output, and the Gram blocks are
                         those of the same inputs, so the fit weighs each row's error by how
                         much it moves the loss.
  forward-kl-kronecker   the loss is the KL divergence from the model's own next-token
                         distribution: at every position one label is drawn from the model's
                         distribution there (by a hash of --seed, the window and the
                         position, so a resumed capture draws the same), and the gradient is
                         that label's cross-entropy gradient: over the draws its square
                         averages to the KL's curvature at the source model (the model's own
                         Fisher). It needs no labels from the text.
  Both Fisher kinds take the gradients layer-wise: a forward sweep keeps every decoder layer's
  input in the scratch (float32), the loss is taken at the language head, and a backward sweep
  from the top layer down reloads one layer at a time, runs its forward again from the stored
  input under autograd, takes the gradient from the layer above back through it and feeds each
  linear its inputs and its output gradient. The token embedding's rows are weighted by the
  gradient at its output (one row per token), the language head's by the gradient of the
  logits (one row per vocabulary entry, in slices under the batch budget), and the drafter's
  by the same loss of its own prediction (the token after next), which stops at the drafter's
  inputs. Cost: each layer's weights read twice, the language head's rows read, and per layer
  a forward, a forward again and a backward: on a 16-core CPU a window took 3.19 times the
  input-Hessian capture's time, 381 s against 119 s (bench/pinned_capture.py), at a peak
  resident set of 11.2 GB against 7.5 GB (the language head is widened to float32). The
  scratch holds every layer's input until the backward has passed it, 2.7 GB per 2048-token
  window at Qwen3.6-27B (349 GB at 128 windows), in OUT/work; a capture whose scratch would
  not fit there is refused before its first layer.

damping (--damping, default 1e-4, or 1e-10 under the Fisher kinds): the fit weighs each
  128-weight group by output curvature x Gram + damping x I, so the damping (in the units of
  output curvature x Gram: the activations' squared units, times the squared gradients' under
  the Fisher kinds, which are far smaller) keeps directions the calibration never excites,
  such as the embedding rows of tokens no window holds, from being fitted as if they cost
  nothing; under the Fisher kinds those rows have no curvature at all, so it must be above 0.
  Every record carries it, so a resumed capture must use the same value.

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
                    "torch", "transformers" (the versions)}, and under the Fisher kinds the
                    loss: "loss" ("%s" or
                    "%s") and, for
                    forward-kl-kronecker, "label_seed" (--seed).

profile ceilings: compact-v1 nests inside near-lossless-v1; each has a ceiling on its file
  size (serialized bytes) and on its bytes in memory (resident bytes). Without --ceilings, both
  ceilings of a profile come from its target size (--compact-gb, --near-lossless-gb) or else its
  planes per tile (--compact-planes, default 1.25; --near-lossless-planes, default 3), through
  the package format's closed-form size. At Qwen3.6-27B (506 tensors, 106,711,040 tiles) with
  b3 packing, 1.25 planes a tile is a ceiling of 7.50 GB and 3 planes a tile one of 17.95 GB.
  The selection stops where more planes stop paying and the fit keeps only the planes that
  pay, so near-lossless-v1 is mostly well under its ceiling: over synthetic masters of two
  planes a tile bench/pinned_chain.md measured 10.48 GB.

resuming: every stage is durable and reuses what is there: rerun the same command after a
  crash, a Ctrl-C or a finished run and it goes on from where it stopped, to the same bytes.
  Installed evidence records, masters, the sealed campaign and the selection are reused; a
  published bundle is checked against the run's records (its manifest, both packages and the
  preserved tensors) and reused, and so is an exported ONNX directory after QwenOnnxModel
  verified it, so the stages after them run. Ctrl-C stops a stage within seconds, keeping what
  it installed (exit status 130). A run directory holds one evidence set, and a campaign one
  selection: a rerun with other evidence settings or plane targets is refused before the
  first stage, with what differs and what to do (exit status 2, as for every refusal).
  OUT/run.json records the settings.
""" % (CAPTURE_RECIPE, LOSSES["guided-fisher"], LOSSES["forward-kl-kronecker"])


def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=__doc__, epilog=HELP_EPILOG,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint", type=pathlib.Path, help=f"the local {PINNED_REPOSITORY} checkpoint at the pinned commit")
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
    ap.add_argument("--tokens", type=int, default=TOKENS_PER_SEQUENCE,
                    help=f"tokens of each window to use, its first ones (1 to {TOKENS_PER_SEQUENCE}; default all)")
    ap.add_argument("--batch", type=int, default=1, help="windows per forward pass (default 1)")
    ap.add_argument("--device", default="cpu", help="torch device of the forward passes (cpu, cuda, cuda:1, ...)")
    ap.add_argument("--dtype", choices=DTYPES, default=DTYPE,
                    help=f"compute type of the forward passes (default {DTYPE}; bfloat16 is the checkpoint's own)")
    ap.add_argument("--curvature", choices=CURVATURES, default="input-hessian",
                    help="the curvature evidence the capture makes, and the loss the Fisher kinds take (see below; "
                         "default input-hessian)")
    ap.add_argument("--damping", type=float,
                    help="the damping every evidence record carries, 0 or more (see below; default "
                         f"{DAMPING['input-hessian']:g} for input-hessian, {DAMPING['guided-fisher']:g} for the Fisher "
                         "kinds)")
    ap.add_argument("--seed", type=int, default=0,
                    help="the seed of the labels forward-kl-kronecker draws from the model's own distribution "
                         "(default 0; recorded, so a resumed capture draws the same)")
    ap.add_argument("--packing", choices=PACKINGS, default="b3",
                    help="the plane codec of masters and packages (default b3)")
    ap.add_argument("--compact-planes", type=float, default=1.25,
                    help="compact-v1's size as planes per tile, 1 to 3 (default 1.25)")
    ap.add_argument("--near-lossless-planes", type=float, default=3.0,
                    help="near-lossless-v1's size as planes per tile, 1 to 3 (default 3, every plane the fit keeps)")
    ap.add_argument("--compact-gb", type=float, help="compact-v1's ceiling in GB (10^9 bytes), instead of its planes")
    ap.add_argument("--near-lossless-gb", type=float,
                    help="near-lossless-v1's ceiling in GB (10^9 bytes), instead of its planes")
    ap.add_argument("--ceilings", type=int, nargs=4, metavar=("COMPACT", "COMPACT_RESIDENT", "NEAR", "NEAR_RESIDENT"),
                    help="the four byte ceilings, given outright")
    ap.add_argument("--prompt", default="The capital of France is",
                    help="the text both runtimes run at the end (default: %(default)r)")
    ap.add_argument("--new-tokens", type=int, default=8,
                    help="tokens ONNX Runtime generates after the prompt (default 8)")
    ap.add_argument("--stop-after", choices=("capture", "masters", "packages"),
                    help="stop after this stage (capture: to fit elsewhere, moving the whole of OUT there and giving "
                         "the same options, --device included)")
    return ap


def parse(argv=None) -> Options:
    a = parser().parse_args(argv)
    ceilings = None
    if a.ceilings:
        ceilings = dict(zip(("compact_max_bytes", "compact_max_resident_bytes", "near_lossless_max_bytes",
                             "near_lossless_max_resident_bytes"), a.ceilings))
    return Options(
        checkpoint=a.checkpoint, pack=a.pack, pack_id=a.pack_id, out=a.out, tokenizer_digest=a.tokenizer_digest,
        vocab_size=a.vocab_size, sequences=a.sequences, tokens=a.tokens, batch=a.batch, device=a.device,
        dtype=a.dtype, curvature=a.curvature, damping=a.damping, packing=a.packing, compact_planes=a.compact_planes,
        near_lossless_planes=a.near_lossless_planes,
        compact_bytes=None if a.compact_gb is None else int(a.compact_gb * 1e9),
        near_lossless_bytes=None if a.near_lossless_gb is None else int(a.near_lossless_gb * 1e9),
        ceilings=ceilings, prompt=a.prompt, new_tokens=a.new_tokens, stop_after=a.stop_after, revision=a.revision,
        seed=a.seed)


def main(argv=None):
    o = parse(argv)
    try:
        convert(shipped_road(o.revision), o)
    except RoadError as e:
        print(f"convert_qwen36: {e}", file=sys.stderr)
        sys.exit(2)
    except KeyboardInterrupt as e:
        where = f"during the {e.stage} stage" if isinstance(e, Interrupted) and e.stage else "before the first stage"
        print(f"convert_qwen36: interrupted {where}; what is installed stays: rerun the same command to resume",
              file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    main()
