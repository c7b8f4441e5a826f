"""The checkpoint, one decoder layer at a time: the shards read a few tensors at a time, a
layer or the drafter built on the meta device and given its weights, the loader that reads
the next layer beside the forward of this one, and one layer's forward as transformers'
model runs it.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import json
import pathlib
import time

from .facts import LANGUAGE, LOADER_THREADS, PASS_THREADS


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
