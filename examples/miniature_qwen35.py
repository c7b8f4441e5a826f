"""A miniature random Qwen 3.5 checkpoint in the layout of Qwen/Qwen3.6-27B: the pinned
config.json with every axis shrunk (two decoder layers, DeltaNet then full attention; one MTP
layer; a one-block vision tower), BF16 safetensors written by transformers' own model plus the
MTP tensors transformers leaves out, and the Hugging Face assets a bundle carries. Nothing is
downloaded; the weights are random, so the model means nothing, but every stage of the
conversion runs over it exactly as over the real checkpoint.
"""

from __future__ import annotations

import copy
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
PINNED_CONFIG = ROOT / "tests" / "data" / "qwen36-27b" / "config.json"

# Every converted matrix reads a multiple of 128 input columns, as the evidence records need.
HIDDEN, INTERMEDIATE, LAYERS, INTERVAL = 128, 256, 2, 2
VOCAB = 384
ASSETS = {
    "chat_template.jinja": "{% for m in messages %}{{ m.content }}{% endfor %}\n",
    "configuration.json": json.dumps({"framework": "pytorch", "task": "text-generation"}),
    "generation_config.json": json.dumps({"bos_token_id": 1, "eos_token_id": 2, "do_sample": False}),
}


def config_json(vocab=VOCAB):
    """The pinned config.json with every axis shrunk."""
    root = json.loads(PINNED_CONFIG.read_text())
    text = root["text_config"]
    text.update(hidden_size=HIDDEN, intermediate_size=INTERMEDIATE, vocab_size=vocab, num_hidden_layers=LAYERS,
                full_attention_interval=INTERVAL, num_attention_heads=2, num_key_value_heads=1, head_dim=64,
                linear_conv_kernel_dim=4, linear_key_head_dim=32, linear_num_key_heads=2, linear_num_value_heads=4,
                linear_value_head_dim=32, max_position_embeddings=4096, bos_token_id=1, eos_token_id=2)
    text["layer_types"] = ["full_attention" if (i + 1) % INTERVAL == 0 else "linear_attention" for i in range(LAYERS)]
    text["rope_parameters"]["mrope_section"] = [3, 3, 2]
    root["vision_config"].update(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, patch_size=4,
                                 num_position_embeddings=16, out_hidden_size=HIDDEN)
    for key in ("image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"):
        root[key] = vocab - 1
    return root


def bf16_round(t):
    import torch

    return t.to(torch.bfloat16).to(torch.float32)


def mtp_tensors(generator, intermediate=INTERMEDIATE):
    """The MTP drafter's tensors, which the checkpoint carries and transformers does not."""
    import torch

    h, q = HIDDEN, 2 * 2 * 64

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
        prefix + "self_attn.k_proj.weight": normal(64, h),
        prefix + "self_attn.v_proj.weight": normal(64, h),
        prefix + "self_attn.o_proj.weight": normal(h, 128),
        prefix + "self_attn.q_norm.weight": normal(64, scale=0.1),
        prefix + "self_attn.k_norm.weight": normal(64, scale=0.1),
    }


class MiniatureCheckpoint:
    """The checkpoint on disk, and the transformers model and drafter that hold its exact
    values (BF16 values widened to float32)."""

    def __init__(self, directory, tokenizer_writer=None, vocab=VOCAB, seed=0):
        import torch
        import transformers
        from safetensors.torch import save_file

        from qwen36_road.layers import Mtp

        self.dir = pathlib.Path(directory)
        self.config = config_json(vocab)
        self.dir.mkdir(parents=True)
        torch.manual_seed(seed)
        self.model = transformers.Qwen3_5ForConditionalGeneration(transformers.Qwen3_5Config(**copy.deepcopy(
            self.config))).to(torch.float32).eval()
        generator = torch.Generator().manual_seed(seed + 1)
        tensors = {}
        with torch.no_grad():
            for name, value in self.model.state_dict().items():
                # Norm weights start at zero; give them values, so that a wrong norm shows.
                if value.ndim == 1 and "norm" in name:
                    value.add_(torch.randn(value.shape, generator=generator) * 0.1)
                value.copy_(bf16_round(value))
                tensors[name] = value.to(torch.bfloat16)
        mtp = {k: bf16_round(v) for k, v in mtp_tensors(generator).items()}
        tensors.update({k: v.to(torch.bfloat16) for k, v in mtp.items()})
        self.mtp = Mtp(self.model.config.text_config, mtp)
        save_file(tensors, str(self.dir / "model.safetensors"), metadata={"format": "pt"})
        (self.dir / "config.json").write_text(json.dumps(self.config, indent=2))
        for name, text in ASSETS.items():
            (self.dir / name).write_text(text)
        if tokenizer_writer is not None:
            tokenizer_writer(self.dir)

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
