"""transformers reads the hand-written Qwen3.6-27B config.json fixture as the pinned geometry.

The C++ tests hold the built-in pin and the validator to the same geometry table, so this
proves the fixture (and thus the validator) uses the key names the real checkpoint uses.
"""

import json
import os
import pathlib

import pytest

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "data" / "qwen36-27b"


@pytest.fixture(scope="module")
def hf_config():
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    transformers = pytest.importorskip("transformers")
    return transformers.AutoConfig.from_pretrained(str(FIXTURE))


@pytest.fixture(scope="module")
def geometry():
    return json.loads((FIXTURE / "pinned_geometry.json").read_text())


def test_wrapper(hf_config, geometry):
    assert type(hf_config).__name__ == "Qwen3_5Config"
    assert hf_config.model_type == "qwen3_5"
    assert hf_config.architectures == ["Qwen3_5ForConditionalGeneration"]
    assert hf_config.tie_word_embeddings is geometry["tie_word_embeddings"]
    assert hf_config.vision_config is not None


def test_text_geometry(hf_config, geometry):
    t = hf_config.text_config
    assert t.model_type == "qwen3_5_text"
    for key in ("num_hidden_layers", "hidden_size", "intermediate_size", "vocab_size", "max_position_embeddings",
                "num_attention_heads", "num_key_value_heads", "head_dim", "linear_conv_kernel_dim",
                "linear_num_key_heads", "linear_num_value_heads", "linear_key_head_dim", "linear_value_head_dim",
                "mtp_num_hidden_layers", "mtp_use_dedicated_embeddings", "tie_word_embeddings", "rms_norm_eps"):
        assert getattr(t, key) == geometry[key], key
    assert t.layer_types == geometry["layer_types"] * geometry["layer_types_repeat"]
    assert t.full_attention_interval == geometry["full_attention_interval"]


def test_rotary_geometry(hf_config, geometry):
    rope = hf_config.text_config.rope_parameters
    assert rope["rope_type"] == "default"
    assert rope["rope_theta"] == geometry["rope_theta"]
    assert rope["partial_rotary_factor"] == geometry["partial_rotary_factor"]
    assert rope["mrope_section"] == geometry["mrope_section"]
    assert rope["mrope_interleaved"] is geometry["mrope_interleaved"]
    head_dim = hf_config.text_config.head_dim
    assert rope["partial_rotary_factor"] * head_dim == geometry["rotary_dim"]
    assert 2 * sum(rope["mrope_section"]) == geometry["rotary_dim"]
