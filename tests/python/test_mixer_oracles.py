"""The Qwen 3.5 mixers and feed-forward blocks against transformers and torch.

The layers have no Python entry point of their own, so a native test driver runs them on
weights and inputs written here (see tests/tools/mixer_driver.cpp). Every weight matrix is
ternary trits times f16 group scales, so the same f32 matrix goes into both sides exactly.
transformers' DeltaNet prefill uses a chunked rule; the comparison steps its recurrent rule
instead, token by token. The references run in float64 (but for the steps transformers keeps
in float32), so each bound covers our own float32 rounding (float_bounds.py).
"""


import numpy as np
import pytest
import torch
import torch.nn.functional as F

from array_exchange import run_driver
from float_bounds import assert_close
from qwen35_oracle import ternary_matrix, text_config

F32 = np.float32


@pytest.fixture(scope="module")
def driver(native, native_tool):
    binary = native_tool("mixer_driver")

    def run(tmp_path, op, params, arrays):
        out = run_driver(binary, tmp_path, op, params, arrays)
        return lambda name: np.fromfile(out / name, dtype=F32)

    return run


def bits(a):
    return np.asarray(a, dtype=F32).view(np.uint32)


# ---- Gated DeltaNet ----


def test_deltanet_matches_the_transformers_recurrent_rule(driver, tmp_path):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5GatedDeltaNet, torch_recurrent_gated_delta_rule

    hidden, kernel, nk, nv, dk, dv, n, eps = 32, 4, 2, 4, 16, 8, 9, 1e-6
    key_dim, value_dim = nk * dk, nv * dv
    conv_dim = 2 * key_dim + value_dim
    rng = np.random.default_rng(5)
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("qkv", conv_dim, hidden), ("z", value_dim, hidden), ("b", nv, hidden),
                                  ("a", nv, hidden), ("out", hidden, value_dim)]}
    conv1d = rng.uniform(-0.6, 0.6, (conv_dim, kernel)).astype(F32)
    norm = rng.uniform(0.5, 1.5, dv).astype(F32)
    dt_bias = rng.uniform(-1, 1, nv).astype(F32)
    a_log = rng.uniform(-2, 1, nv).astype(F32)
    x = rng.normal(size=(n, hidden)).astype(F32)
    arrays.update({"conv1d.f32": conv1d, "norm.f32": norm, "dt_bias.f32": dt_bias, "A_log.f32": a_log, "x.f32": x})
    read = driver(tmp_path, "deltanet", {"hidden": hidden, "kernel": kernel, "nk": nk, "nv": nv, "dk": dk, "dv": dv,
                                         "n": n, "eps": eps}, arrays)

    config = text_config(hidden_size=hidden, linear_conv_kernel_dim=kernel, linear_num_key_heads=nk,
                         linear_num_value_heads=nv, linear_key_head_dim=dk, linear_value_head_dim=dv,
                         rms_norm_eps=eps, hidden_act="silu", num_hidden_layers=1, layer_types=["linear_attention"])
    m = Qwen3_5GatedDeltaNet(config, 0).eval().double()
    with torch.no_grad():
        m.in_proj_qkv.weight.copy_(w["qkv"])
        m.in_proj_z.weight.copy_(w["z"])
        m.in_proj_b.weight.copy_(w["b"])
        m.in_proj_a.weight.copy_(w["a"])
        m.out_proj.weight.copy_(w["out"])
        m.conv1d.weight.copy_(torch.from_numpy(conv1d)[:, None, :])
        m.norm.weight.copy_(torch.from_numpy(norm))
        m.dt_bias.copy_(torch.from_numpy(dt_bias))
        m.A_log.copy_(torch.from_numpy(a_log))

        h = torch.from_numpy(x).double()[None]
        mixed = m.in_proj_qkv(h).transpose(1, 2)
        # The causal-conv fallback, as transformers runs it without the optional kernels.
        mixed = F.silu(F.conv1d(mixed, m.conv1d.weight, padding=kernel - 1, groups=conv_dim)[:, :, :n]).transpose(1, 2)
        q, k, v = torch.split(mixed, [key_dim, key_dim, value_dim], dim=-1)
        q, k, v = q.reshape(1, n, nk, dk), k.reshape(1, n, nk, dk), v.reshape(1, n, nv, dv)
        beta = m.in_proj_b(h).sigmoid()
        g = -m.A_log.exp() * F.softplus(m.in_proj_a(h) + m.dt_bias)
        core, state = torch_recurrent_gated_delta_rule(q, k, v, g=g, beta=beta, initial_state=None,
                                                       output_final_state=True, use_qk_l2norm_in_kernel=True)
        z = m.in_proj_z(h).reshape(-1, dv)
        want = m.out_proj(m.norm(core.reshape(-1, dv), z).reshape(1, n, -1))[0].numpy()

    got = read("y_prefill.f32").reshape(n, hidden)
    assert_close(got, want, 32)
    assert_close(read("state_prefill.f32").reshape(nv, dk, dv), state[0].numpy(), 32)
    # The same sequence one token at a time gives the same bits.
    np.testing.assert_array_equal(bits(read("y_steps.f32")), bits(got.reshape(-1)))
    np.testing.assert_array_equal(bits(read("state_steps.f32")), bits(read("state_prefill.f32")))


# ---- gated full attention ----


def test_full_attention_matches_transformers_eager(driver, tmp_path):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5Attention, Qwen3_5TextRotaryEmbedding

    hidden, heads, kv_heads, head_dim, rotary_dim, theta, eps, n = 32, 4, 2, 16, 4, 10000.0, 1e-6, 7
    q_width, kv_width = heads * head_dim, kv_heads * head_dim
    rng = np.random.default_rng(6)
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("q", 2 * q_width, hidden), ("k", kv_width, hidden), ("v", kv_width, hidden),
                                  ("o", hidden, q_width)]}
    q_norm = rng.uniform(-0.5, 0.5, head_dim).astype(F32)
    k_norm = rng.uniform(-0.5, 0.5, head_dim).astype(F32)
    x = rng.normal(size=(n, hidden)).astype(F32)
    arrays.update({"q_norm.f32": q_norm, "k_norm.f32": k_norm, "x.f32": x})
    read = driver(tmp_path, "attention", {"hidden": hidden, "heads": heads, "kv_heads": kv_heads,
                                          "head_dim": head_dim, "rotary_dim": rotary_dim, "theta": theta,
                                          "eps": eps, "n": n}, arrays)

    config = text_config(hidden_size=hidden, num_attention_heads=heads, num_key_value_heads=kv_heads,
                         head_dim=head_dim, rms_norm_eps=eps, attention_bias=False, num_hidden_layers=1,
                         layer_types=["full_attention"], max_position_embeddings=4096,
                         rope_parameters={"rope_type": "default", "rope_theta": theta,
                                          "partial_rotary_factor": rotary_dim / head_dim,
                                          "mrope_section": [11, 11, 10], "mrope_interleaved": True})
    config._attn_implementation = "eager"
    m = Qwen3_5Attention(config, 0).eval().double()
    with torch.no_grad():
        for name in "qkvo":
            getattr(m, f"{name}_proj").weight.copy_(w[name])
        m.q_norm.weight.copy_(torch.from_numpy(q_norm))
        m.k_norm.weight.copy_(torch.from_numpy(k_norm))
        h = torch.from_numpy(x).double()[None]
        cos, sin = Qwen3_5TextRotaryEmbedding(config)(h, torch.arange(n)[None])
        mask = torch.full((n, n), float("-inf")).triu(1)[None, None]
        want, _ = m(h, position_embeddings=(cos, sin), attention_mask=mask)
        want = want[0].numpy()

    got = read("y_prefill.f32").reshape(n, hidden)
    assert_close(got, want, 32)
    np.testing.assert_array_equal(bits(read("y_steps.f32")), bits(got.reshape(-1)))


# ---- feed-forward blocks ----


def test_swiglu_matches_transformers_mlp(driver, tmp_path):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5MLP

    hidden, inter, n = 32, 48, 5
    rng = np.random.default_rng(7)
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("gate", inter, hidden), ("up", inter, hidden), ("down", hidden, inter)]}
    x = (3 * rng.normal(size=(n, hidden))).astype(F32)
    arrays["x.f32"] = x
    read = driver(tmp_path, "swiglu", {"hidden": hidden, "inter": inter, "n": n}, arrays)
    m = Qwen3_5MLP(text_config(hidden_size=hidden, hidden_act="silu"), inter).eval().double()
    with torch.no_grad():
        for name in ("gate", "up", "down"):
            getattr(m, f"{name}_proj").weight.copy_(w[name])
        want = m(torch.from_numpy(x).double()).numpy()
    assert_close(read("y.f32").reshape(n, hidden), want, 32)


@pytest.mark.parametrize("with_norm", [False, True])
def test_relu2_matches_torch(driver, tmp_path, with_norm):
    hidden, inter, n, eps = 32, 48, 4, 1e-5
    rng = np.random.default_rng(8 + with_norm)
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("gate", inter, hidden), ("up", inter, hidden), ("down", hidden, inter)]}
    sub_norm = rng.uniform(0.5, 1.5, inter if with_norm else 0).astype(F32)
    x = rng.normal(size=(n, hidden)).astype(F32)
    arrays.update({"x.f32": x, "sub_norm.f32": sub_norm})
    read = driver(tmp_path, "relu2", {"hidden": hidden, "inter": inter, "n": n, "eps": eps}, arrays)
    t, w = torch.from_numpy(x).double(), {k: v.double() for k, v in w.items()}
    h = torch.relu(t @ w["gate"].T) ** 2 * (t @ w["up"].T)
    if with_norm:
        h = h * torch.rsqrt(h.pow(2).mean(-1, keepdim=True) + eps) * torch.from_numpy(sub_norm).double()
    want = (h @ w["down"].T).numpy()
    assert_close(read("y.f32").reshape(n, hidden), want, 32)
