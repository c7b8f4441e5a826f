"""The tiny Qwen 3.5 geometry of the host-runtime tests, for transformers and our config.json."""

import copy
import json
import pathlib

import torch

PINNED_CONFIG = pathlib.Path(__file__).resolve().parents[1] / "data" / "qwen36-27b" / "config.json"


def tiny_config_json(layers, interval):
    """The pinned config.json with its axes shrunk, as the C++ tests shrink it."""
    root = json.loads(PINNED_CONFIG.read_text())
    text = root["text_config"]
    text.update(hidden_size=32, intermediate_size=64, vocab_size=96, num_hidden_layers=layers,
                full_attention_interval=interval, num_attention_heads=4, num_key_value_heads=2, head_dim=16,
                linear_conv_kernel_dim=4, linear_key_head_dim=8, linear_num_key_heads=2,
                linear_num_value_heads=4, linear_value_head_dim=8, max_position_embeddings=128)
    text["layer_types"] = ["full_attention" if (i + 1) % interval == 0 else "linear_attention" for i in range(layers)]
    text["rope_parameters"]["mrope_section"] = [1, 1, 0]
    return root


def hf_model(config_json):
    from transformers import Qwen3_5Config, Qwen3_5ForConditionalGeneration

    cfg = copy.deepcopy(config_json)
    # The vision tower is never run here; only its size matters, to keep the model small.
    cfg["vision_config"].update(depth=1, hidden_size=16, intermediate_size=32, num_heads=2,
                                out_hidden_size=32, deepstack_visual_indexes=[])
    config = Qwen3_5Config(**cfg)
    torch.manual_seed(0)
    model = Qwen3_5ForConditionalGeneration(config).to(torch.float32).eval()
    return model
