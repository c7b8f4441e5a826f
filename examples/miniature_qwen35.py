"""A miniature random Qwen 3.5 checkpoint in the layout of Qwen/Qwen3.6-27B: the pinned
config.json with every axis shrunk (two decoder layers, DeltaNet then full attention; one MTP
layer; a one-block vision tower), BF16 safetensors written by transformers' own model plus the
MTP tensors transformers leaves out, and the Hugging Face assets a bundle carries. Nothing is
downloaded; the weights are random, so the model means nothing, but every stage of the
conversion runs over it exactly as over the real checkpoint.
"""

from __future__ import annotations

import copy
import dataclasses
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
PINNED_CONFIG = ROOT / "tests" / "data" / "qwen36-27b" / "config.json"


@dataclasses.dataclass(frozen=True)
class Geometry:
    """The axes of a small Qwen 3.5 model: every converted matrix must read a multiple of 128
    input columns, as the evidence records need (the hidden size, the intermediate size,
    heads x head_dim and the linear-attention value heads x their dimension); layer i is full
    attention when i + 1 is a multiple of `interval`, DeltaNet otherwise."""

    hidden: int = 128
    intermediate: int = 256
    layers: int = 2
    interval: int = 2
    heads: int = 2
    kv_heads: int = 1
    head_dim: int = 64
    linear_key_heads: int = 2
    linear_key_dim: int = 32
    linear_value_heads: int = 4
    linear_value_dim: int = 32


MINIATURE = Geometry()
HIDDEN, INTERMEDIATE, LAYERS, INTERVAL = MINIATURE.hidden, MINIATURE.intermediate, MINIATURE.layers, MINIATURE.interval
VOCAB = 384
ASSETS = {
    "chat_template.jinja": "{% for m in messages %}{{ m.content }}{% endfor %}\n",
    "configuration.json": json.dumps({"framework": "pytorch", "task": "text-generation"}),
    "generation_config.json": json.dumps({"bos_token_id": 1, "eos_token_id": 2, "do_sample": False}),
}


def config_json(vocab=VOCAB, geometry=MINIATURE):
    """The pinned config.json with every axis shrunk."""
    g = geometry
    root = json.loads(PINNED_CONFIG.read_text())
    text = root["text_config"]
    text.update(hidden_size=g.hidden, intermediate_size=g.intermediate, vocab_size=vocab, num_hidden_layers=g.layers,
                full_attention_interval=g.interval, num_attention_heads=g.heads, num_key_value_heads=g.kv_heads,
                head_dim=g.head_dim, linear_conv_kernel_dim=4, linear_key_head_dim=g.linear_key_dim,
                linear_num_key_heads=g.linear_key_heads, linear_num_value_heads=g.linear_value_heads,
                linear_value_head_dim=g.linear_value_dim, max_position_embeddings=4096, bos_token_id=1, eos_token_id=2)
    text["layer_types"] = ["full_attention" if (i + 1) % g.interval == 0 else "linear_attention"
                           for i in range(g.layers)]
    text["rope_parameters"]["mrope_section"] = [3, 3, 2]
    root["vision_config"].update(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, patch_size=4,
                                 num_position_embeddings=16, out_hidden_size=g.hidden)
    for key in ("image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"):
        root[key] = vocab - 1
    return root


def bf16_round(t):
    import torch

    return t.to(torch.bfloat16).to(torch.float32)


def mtp_tensors(generator, geometry=MINIATURE):
    """The MTP drafter's tensors, which the checkpoint carries and transformers does not."""
    import torch

    g = geometry
    h, intermediate, q, kv = g.hidden, g.intermediate, 2 * g.heads * g.head_dim, g.kv_heads * g.head_dim

    def normal(*shape, scale=0.05):
        return torch.randn(*shape, generator=generator) * scale

    prefix = "mtp.layers.0."
    return {
        "mtp.fc.weight": normal(h, 2 * h),
        "mtp.norm.weight": normal(h, scale=0.1),
        "mtp.pre_fc_norm_hidden.weight": normal(h, scale=0.1),
        "mtp.pre_fc_norm_embedding.weight": normal(h, scale=0.1),
        prefix + "input_layernorm.weight": normal(h, scale=0.1),
        prefix + "post_attention_layernorm.weight": normal(h, scale=0.1),
        prefix + "mlp.gate_proj.weight": normal(intermediate, h),
        prefix + "mlp.up_proj.weight": normal(intermediate, h),
        prefix + "mlp.down_proj.weight": normal(h, intermediate),
        prefix + "self_attn.q_proj.weight": normal(q, h),
        prefix + "self_attn.k_proj.weight": normal(kv, h),
        prefix + "self_attn.v_proj.weight": normal(kv, h),
        prefix + "self_attn.o_proj.weight": normal(h, q // 2),
        prefix + "self_attn.q_norm.weight": normal(g.head_dim, scale=0.1),
        prefix + "self_attn.k_norm.weight": normal(g.head_dim, scale=0.1),
    }


def new_model(config):
    import torch
    import transformers

    return transformers.Qwen3_5ForConditionalGeneration(transformers.Qwen3_5Config(**copy.deepcopy(
        config))).to(torch.float32).eval()


class MiniatureCheckpoint:
    """The checkpoint on disk, and the transformers model and drafter that hold its exact
    values (BF16 values widened to float32). `train`, when given, takes the model with its
    random values and trains it in place before they are rounded and written."""

    def __init__(self, directory, tokenizer_writer=None, vocab=VOCAB, seed=0, geometry=MINIATURE, train=None):
        import torch
        from safetensors.torch import save_file

        from qwen36_road.layers import Mtp

        self.dir = pathlib.Path(directory)
        self.config = config_json(vocab, geometry)
        self.dir.mkdir(parents=True)
        torch.manual_seed(seed)
        self.model = new_model(self.config)
        generator = torch.Generator().manual_seed(seed + 1)
        with torch.no_grad():
            for name, value in self.model.state_dict().items():
                # Norm weights start at zero; give them values, so that a wrong norm shows.
                if value.ndim == 1 and "norm" in name:
                    value.add_(torch.randn(value.shape, generator=generator) * 0.1)
        if train is not None:
            train(self.model)
            self.model.eval()
        tensors = {}
        with torch.no_grad():
            for name, value in self.model.state_dict().items():
                value.copy_(bf16_round(value))
                tensors[name] = value.to(torch.bfloat16)
        mtp = {k: bf16_round(v) for k, v in mtp_tensors(generator, geometry).items()}
        tensors.update({k: v.to(torch.bfloat16) for k, v in mtp.items()})
        self.mtp = Mtp(self.model.config.text_config, mtp)
        # Written to a name of its own and renamed last, so that a checkpoint whose weights are
        # there is whole (a benchmark keeps a trained one to reuse).
        (self.dir / "config.json").write_text(json.dumps(self.config, indent=2))
        for name, text in ASSETS.items():
            (self.dir / name).write_text(text)
        if tokenizer_writer is not None:
            tokenizer_writer(self.dir)
        save_file(tensors, str(self.dir / "model.safetensors.partial"), metadata={"format": "pt"})
        (self.dir / "model.safetensors.partial").rename(self.dir / "model.safetensors")

    @classmethod
    def load(cls, directory):
        """A checkpoint this class wrote earlier, read back from its directory."""
        import torch
        from safetensors.torch import load_file

        from qwen36_road.layers import Mtp

        self = cls.__new__(cls)
        self.dir = pathlib.Path(directory)
        self.config = json.loads((self.dir / "config.json").read_text())
        self.model = new_model(self.config)
        tensors = {k: v.to(torch.float32) for k, v in load_file(str(self.dir / "model.safetensors")).items()}
        mtp = {k: tensors.pop(k) for k in [k for k in tensors if k.startswith("mtp.")]}
        self.model.load_state_dict(tensors, strict=True)
        self.mtp = Mtp(self.model.config.text_config, mtp)
        return self

    def linear_modules(self):
        """Every converted matrix but the embedding: its checkpoint name and its torch module."""
        import torch

        out = {name + ".weight": module for name, module in self.model.named_modules()
               if isinstance(module, torch.nn.Linear)}
        out.update(self.mtp.named_linears())
        return out

    def mtp_logits(self, language, drafter, shifted_tokens, target_hidden):
        text = language.model.language_model
        return drafter.logits(text.embed_tokens, language.lm_head, shifted_tokens, target_hidden)
