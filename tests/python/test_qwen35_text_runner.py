"""The host Qwen 3.5 text runner against transformers' own Qwen3.5 model.

A tiny Qwen3_5ForConditionalGeneration is built in-process with random weights: every
matrix is ternary trits times f16 scales (one per 64 weights), so the same f32 matrix is
exact on both sides, and every other tensor holds BF16-representable values, as a bundle's
preserved tensors do. The runner has no Python entry point of its own, so a test-only
driver (tests/tools/qwen35_runner_driver.cpp) runs it on the same weights and prints JSON.
"""

import json

import numpy as np
import pytest
import torch
from float_bounds import assert_close
from qwen35_tiny import hf_model, tiny_config_json

F32 = np.float32


@pytest.fixture(scope="module")
def driver(native, tool_command):
    command = tool_command("qwen35_runner_driver")
    return lambda directory: json.loads(command(directory))


def ternary(rng, shape, arrays, name):
    count = int(np.prod(shape))
    trits = rng.integers(-1, 2, size=count).astype(F32)
    scales = rng.uniform(0.02, 0.3, size=-(-count // 64)).astype(np.float16)
    arrays[name + ".trits"] = trits.reshape(shape)
    arrays[name + ".scales"] = scales
    dense = trits * np.repeat(scales.astype(F32), 64)[:count]
    return dense.reshape(shape)


def bf16_values(rng, shape, lo, hi):
    v = rng.uniform(lo, hi, size=shape).astype(F32)
    return (v.view(np.uint32) & np.uint32(0xFFFF0000)).view(F32)  # truncation is exact in BF16


def fill_weights(model, seed):
    """Random weights into the model; the arrays the driver reads."""
    rng = np.random.default_rng(seed)
    arrays = {}
    state = model.state_dict()
    for name, tensor in state.items():
        if name.startswith("model.visual."):
            continue
        shape = tuple(tensor.shape)
        if tensor.ndim == 2:
            values = ternary(rng, shape, arrays, name)
        else:
            lo, hi = -0.3, 0.3
            if name.endswith("A_log"):
                lo, hi = -1.0, 1.0
            elif name.endswith("linear_attn.norm.weight"):
                lo, hi = 0.7, 1.3
            values = bf16_values(rng, shape, lo, hi)
            arrays[name] = values
        with torch.no_grad():
            tensor.copy_(torch.from_numpy(np.ascontiguousarray(values)))
    return arrays


def reference_steps(model, prompt, decode):
    """Final hidden states and last-token logits of a prefill and single-token steps."""
    lm = model.model.language_model
    steps = []
    with torch.no_grad():
        out = lm(input_ids=torch.tensor([prompt]), use_cache=True)
        cache = out.past_key_values
        steps.append(out.last_hidden_state[0])
        for t in decode:
            out = lm(input_ids=torch.tensor([[t]]), cache=cache, use_cache=True)
            cache = out.past_key_values
            steps.append(out.last_hidden_state[0])
        return [(h.numpy(), model.lm_head(h[-1:]).numpy()[0]) for h in steps]


def reference_greedy(model, prompt, n):
    lm = model.model.language_model
    chosen = []
    with torch.no_grad():
        out = lm(input_ids=torch.tensor([prompt]), use_cache=True)
        for _ in range(n):
            token = int(torch.argmax(model.lm_head(out.last_hidden_state[0, -1])))
            chosen.append(token)
            out = lm(input_ids=torch.tensor([[token]]), cache=out.past_key_values, use_cache=True)
    return chosen


@pytest.mark.parametrize("layers,interval,seed", [(4, 2, 1), (3, 3, 2)])
def test_runner_matches_transformers(driver, tmp_path, layers, interval, seed):
    from safetensors.numpy import save_file

    config_json = tiny_config_json(layers, interval)
    model = hf_model(config_json)
    arrays = fill_weights(model, seed)
    (tmp_path / "config.json").write_text(json.dumps(config_json))
    save_file({k: np.ascontiguousarray(v) for k, v in arrays.items()}, str(tmp_path / "weights.safetensors"))
    prompt, decode = [3, 17, 90, 41, 5, 64], [12, 7, 88]
    (tmp_path / "script.txt").write_text(
        f"prompt {' '.join(map(str, prompt))}\ndecode {' '.join(map(str, decode))}\ngreedy 8\n")

    ours = driver(tmp_path)
    # The reference runs in float64 (transformers keeps a few steps, such as the delta rule, in
    # float32), so the bound covers our own float32 rounding through the layers, not torch's
    # summation order on this machine.
    model = model.double()
    theirs = reference_steps(model, prompt, decode)
    assert len(ours["steps"]) == len(theirs) == 1 + len(decode)
    starts = [0] + [len(prompt) + i for i in range(len(decode))]
    for step, (hidden, logits), start in zip(ours["steps"], theirs, starts):
        assert step["position_start"] == start
        # About 30 units of each vector's largest entry seen through three or four layers.
        assert_close(np.array(step["hidden"], dtype=F32).reshape(hidden.shape), hidden, 128)
        assert_close(np.array(step["logits"], dtype=F32), logits, 128)
    assert ours["greedy"] == reference_greedy(model, prompt, 8)


def test_the_language_schema_is_the_checkpoint_layout(native, tmp_path):
    # Every language tensor the runner's loaders name exists in transformers' model with the
    # same shape, and nothing else does (the MTP head is not part of transformers' model).
    config_json = tiny_config_json(4, 2)
    model = hf_model(config_json)
    names = {k: tuple(v.shape) for k, v in model.state_dict().items() if not k.startswith("model.visual.")}
    expected = {"model.language_model.embed_tokens.weight": (96, 32), "model.language_model.norm.weight": (32,),
                "lm_head.weight": (96, 32)}
    for i, kind in enumerate(config_json["text_config"]["layer_types"]):
        p = f"model.language_model.layers.{i}."
        expected.update({p + "input_layernorm.weight": (32,), p + "post_attention_layernorm.weight": (32,),
                         p + "mlp.gate_proj.weight": (64, 32), p + "mlp.up_proj.weight": (64, 32),
                         p + "mlp.down_proj.weight": (32, 64)})
        if kind == "full_attention":
            expected.update({p + "self_attn.q_proj.weight": (128, 32), p + "self_attn.k_proj.weight": (32, 32),
                             p + "self_attn.v_proj.weight": (32, 32), p + "self_attn.o_proj.weight": (32, 64),
                             p + "self_attn.q_norm.weight": (16,), p + "self_attn.k_norm.weight": (16,)})
        else:
            expected.update({p + "linear_attn.in_proj_qkv.weight": (64, 32),
                             p + "linear_attn.in_proj_z.weight": (32, 32),
                             p + "linear_attn.in_proj_b.weight": (4, 32), p + "linear_attn.in_proj_a.weight": (4, 32),
                             p + "linear_attn.out_proj.weight": (32, 32),
                             p + "linear_attn.conv1d.weight": (64, 1, 4), p + "linear_attn.norm.weight": (8,),
                             p + "linear_attn.dt_bias": (4,), p + "linear_attn.A_log": (4,)})
    assert names == expected
