"""A tiny Qwen 3.5 checkpoint saved by transformers itself, sharded with a real index.

Writes checkpoint/ (transformers' save_pretrained with max_shard_size="20KB": config.json,
model.safetensors.index.json and the shards) and records.json: every tensor as the
safetensors library reads the shards (name, dtype, shape, shard file), which the C++ shard
set must reproduce. The Python tests re-read the committed files and compare.
"""
import json
import os
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "checkpoint"


def tiny_config():
    from transformers import Qwen3_5Config

    text = dict(vocab_size=96, hidden_size=32, intermediate_size=64, num_hidden_layers=4, num_attention_heads=4,
                num_key_value_heads=2, head_dim=16, linear_conv_kernel_dim=4, linear_key_head_dim=8,
                linear_value_head_dim=8, linear_num_key_heads=2, linear_num_value_heads=4,
                max_position_embeddings=128, full_attention_interval=4, mtp_num_hidden_layers=1)
    vision = dict(depth=1, hidden_size=16, intermediate_size=32, num_heads=2, patch_size=4, out_hidden_size=32,
                  num_position_embeddings=16)
    return Qwen3_5Config(text_config=text, vision_config=vision, tie_word_embeddings=False)


def records(directory):
    from safetensors import safe_open

    out = {}
    for shard in sorted(p.name for p in directory.glob("*.safetensors")):
        with safe_open(str(directory / shard), "pt") as f:
            for name in f.keys():
                s = f.get_slice(name)
                out[name] = {"dtype": s.get_dtype(), "shape": list(s.get_shape()), "shard": shard}
    return dict(sorted(out.items()))


def main():
    import torch
    from transformers import Qwen3_5ForConditionalGeneration

    torch.manual_seed(0)
    model = Qwen3_5ForConditionalGeneration(tiny_config()).to(torch.bfloat16)
    if OUT.exists():
        shutil.rmtree(OUT)
    model.save_pretrained(str(OUT), max_shard_size="20KB", safe_serialization=True)
    for p in OUT.iterdir():
        if p.name not in ("config.json", "model.safetensors.index.json") and p.suffix != ".safetensors":
            p.unlink()
    (HERE / "records.json").write_text(json.dumps(records(OUT), indent=1) + "\n")


if __name__ == "__main__":
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    main()
