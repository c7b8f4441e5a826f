"""Decoder-layer blocks emitted by the graph builder, run in ONNX Runtime.

A native driver (tests/tools/layer_graph_driver.cpp) writes one-block models with the
builder and our encoder. The standard-operator subgraphs (norms, query/gate split, sequence
geometry, causal mask, rotary tables and step, dynamic cache with grouped-query expansion)
run in the Python onnxruntime package against numpy and transformers' rotary functions,
and pass onnx.checker. Blocks with packed projections and the DeltaNet node need the
quarvel.ops domain and run through the session driver (onnx_op_fixture) against numpy on
the dequantised weights and transformers' Qwen 3.5 decoder layers, over a prompt and a
continuation that feeds the emitted cache and states back.
"""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch

import onnx_op_fixture as fx
from array_exchange import run_driver
from float_bounds import assert_close, scale_of
from qwen35_oracle import ternary_matrix, text_config

F32, I64 = np.float32, np.int64


@pytest.fixture(scope="module")
def build(native_tool):
    binary = native_tool("layer_graph_driver")

    def write(directory, op, params, arrays):
        run_driver(binary, directory, op, params, arrays)
        return directory / "model.onnx"

    return write


@pytest.fixture(scope="module")
def session_driver(native_tool):
    return native_tool("ort_session_driver")


def run_blocks(driver, directory, model_path, feeds, outputs):
    """One run of the model with quarvel.ops registered; (outputs by name, counts)."""
    model = onnx.load(str(model_path))  # the weight file's bytes come along
    case = fx.Case("block", model, feeds, tuple(outputs))
    outcome = fx.run_cases(driver, directory, [case])["block"]
    assert outcome.create == "ok", outcome.create
    assert outcome.runs == ["ok"], outcome.runs
    return outcome.outputs, outcome.counts


def rms_norm(x, w, eps):
    x = x.astype(np.float64)
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


# ---- standard-operator subgraphs ----


@pytest.mark.parametrize("n_head, n_kv, head_dim, rotary_dim, theta", [
    (24, 4, 256, 64, 1e7),  # the pinned attention geometry: partial rotary, group of six
    (4, 2, 16, 16, 1e4),    # whole-head rotary
])
def test_standard_subgraphs_match_numpy_and_transformers(build, tmp_path, n_head, n_kv, head_dim, rotary_dim, theta):
    from transformers.models.qwen3_5.modeling_qwen3_5 import apply_rotary_pos_emb

    hidden, eps = 48, 1e-6
    rng = np.random.default_rng(11)
    norm_w = rng.uniform(-0.5, 0.5, hidden).astype(F32)
    head_w = rng.uniform(-0.5, 0.5, head_dim).astype(F32)
    path = build(tmp_path, "setup", {"hidden": hidden, "n_head": n_head, "n_kv_head": n_kv, "head_dim": head_dim,
                                     "rotary_dim": rotary_dim, "theta": theta, "eps": eps},
                 {"norm_weight.f32": norm_w, "head_weight.f32": head_w})
    onnx.checker.check_model(str(path), full_check=True)
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    group = n_head // n_kv

    # A prompt of five tokens, then one decode step at past 7 over a cache of capacity 10
    # whose rows past 7 are NaN: they must never be read.
    for past, tokens, capacity in [(0, 5, 0), (7, 1, 10), (4, 3, 6)]:
        x = rng.normal(size=(tokens, hidden)).astype(F32)
        heads = rng.normal(size=(tokens, n_head, head_dim)).astype(F32)
        fused = rng.normal(size=(tokens, 2 * n_head * head_dim)).astype(F32)
        key = rng.normal(size=(tokens, n_kv, head_dim)).astype(F32)
        value = rng.normal(size=(tokens, n_kv, head_dim)).astype(F32)
        past_k = np.full((capacity, n_kv, head_dim), np.nan, F32)
        past_v = np.full((capacity, n_kv, head_dim), np.nan, F32)
        # Distinct values per cache head, so a wrong head mapping cannot go unseen.
        past_k[:past] = (np.arange(past)[:, None, None] * 100 + np.arange(n_kv)[None, :, None] * 10
                         + rng.uniform(0, 1, (past, n_kv, head_dim)))
        past_v[:past] = -past_k[:past]
        out = dict(zip(names, session.run(None, {
            "tokens": np.zeros(tokens, I64), "past_tokens": np.array(past, I64), "x": x, "heads": heads,
            "fused": fused, "key": key, "value": value, "past_k.0": past_k, "past_v.0": past_v})))

        total = past + tokens
        np.testing.assert_array_equal(out["sequence.positions"], np.arange(past, total))
        np.testing.assert_array_equal(out["sequence.key_positions"], np.arange(total))
        np.testing.assert_array_equal(out["sequence.past_count_vector"], [past])
        want_mask = np.where(np.arange(total)[None, :] <= np.arange(past, total)[:, None], 0.0, -1e9)[None]
        np.testing.assert_array_equal(out["attention.attention_mask.output"], want_mask.astype(F32))
        assert out["attention.attention_mask.output"].shape == (1, tokens, total)

        np.testing.assert_allclose(out["norm_direct.output"], rms_norm(x, norm_w, eps), rtol=2e-6, atol=1e-6)
        np.testing.assert_allclose(out["norm_zero.output"], rms_norm(x, 1.0 + norm_w.astype(np.float64), eps),
                                   rtol=2e-6, atol=1e-6)
        # A head_dim weight over [T, heads, head_dim] normalises every head alone.
        np.testing.assert_allclose(out["head_norm.output"], rms_norm(heads, 1.0 + head_w.astype(np.float64), eps),
                                   rtol=2e-6, atol=1e-6)

        per_head = fused.reshape(tokens, n_head, 2, head_dim)
        np.testing.assert_array_equal(out["split.query"], per_head[:, :, 0].reshape(tokens, -1))
        np.testing.assert_array_equal(out["split.gate"], per_head[:, :, 1].reshape(tokens, -1))

        # transformers' tables (inv_freq in f32 from theta^(2i/d)) and its rotate-half step
        # with the partial tail passed through.
        inv_freq = 1.0 / (theta ** (torch.arange(0, rotary_dim, 2, dtype=torch.float) / rotary_dim))
        angles = torch.arange(past, total, dtype=torch.float)[:, None] * inv_freq[None]
        emb = torch.cat((angles, angles), dim=-1)
        np.testing.assert_allclose(out["rope.cos"], emb.cos()[:, None].numpy(), atol=2e-6)
        np.testing.assert_allclose(out["rope.sin"], emb.sin()[:, None].numpy(), atol=2e-6)
        assert out["rope.cos"].shape == (tokens, 1, rotary_dim)
        h = torch.from_numpy(heads).double().transpose(0, 1)[None]  # [1, heads, T, head_dim]
        # The float32 tables, rotated in float64; an output near zero is a difference of
        # products of the inputs' size, so the bound is relative to the inputs' magnitude.
        want_rot, _ = apply_rotary_pos_emb(h, h, emb.cos().double()[None], emb.sin().double()[None])
        want_rot = want_rot[0].transpose(0, 1).numpy()
        assert_close(out["query_rope.output"], want_rot, 8, scale=scale_of(heads))
        np.testing.assert_array_equal(out["query_rope.output"][..., rotary_dim:], heads[..., rotary_dim:])

        present_k = np.concatenate([past_k[:past], key])
        present_v = np.concatenate([past_v[:past], value])
        np.testing.assert_array_equal(out["present_k.0"], present_k)
        np.testing.assert_array_equal(out["present_v.0"], present_v)
        assert out["layer.0.expanded_k"].shape == (total, n_head, head_dim)
        for q_head in range(n_head):
            np.testing.assert_array_equal(out["layer.0.expanded_k"][:, q_head], present_k[:, q_head // group])
            np.testing.assert_array_equal(out["layer.0.expanded_v"][:, q_head], present_v[:, q_head // group])
        if n_head == 24:
            # Query heads 0..5 read cache head 0, 18..23 cache head 3.
            assert group == 6
            np.testing.assert_array_equal(out["layer.0.expanded_k"][:, 5], present_k[:, 0])
            np.testing.assert_array_equal(out["layer.0.expanded_k"][:, 18], present_k[:, 3])


# ---- packed projections and blocks ----


def test_projection_and_embedding_match_the_dequantised_matrix(build, session_driver, tmp_path):
    rows, cols = 37, 300  # tiles and scale groups cross row ends
    rng = np.random.default_rng(12)
    arrays = {}
    w = ternary_matrix(rng, "w", rows, cols, arrays).numpy()
    path = build(tmp_path / "model", "projection", {"rows": rows, "cols": cols}, arrays)
    onnx.checker.check_model(str(path))
    x = rng.normal(size=(4, cols)).astype(F32)
    tokens = np.array([0, 36, 5, 5], I64)
    out, counts = run_blocks(session_driver, tmp_path / "run", path, {"x": x, "tokens": tokens}, ["y", "e"])
    np.testing.assert_allclose(out["y"], x.astype(np.float64) @ w.T.astype(np.float64), rtol=1e-5, atol=1e-5)
    # One plane per tile: every embedded value is scale times trit, exactly.
    np.testing.assert_array_equal(out["e"], w[tokens])
    assert counts["drav_v2_mpgemm"] == 1 and counts["drav_v2_embedding"] == 1


@pytest.mark.parametrize("activation, sub_norm, zero_centered", [("silu", False, True), ("relu2", True, False)])
def test_feed_forward_block(build, session_driver, tmp_path, activation, sub_norm, zero_centered):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5MLP, Qwen3_5RMSNorm

    hidden, inter, n, eps = 32, 48, 5, 1e-6
    rng = np.random.default_rng(13)
    arrays = {}
    w = {name: ternary_matrix(rng, name, r, c, arrays)
         for name, r, c in [("gate", inter, hidden), ("up", inter, hidden), ("down", hidden, inter)]}
    ffn_norm = rng.uniform(-0.5, 0.5, hidden).astype(F32)
    arrays["ffn_norm.f32"] = ffn_norm
    params = {"hidden": hidden, "inter": inter, "eps": eps, "activation": activation,
              "zero_centered": int(zero_centered)}
    sub = rng.uniform(0.5, 1.5, inter).astype(F32)
    if sub_norm:
        arrays["sub_norm.f32"] = sub
        params["sub_norm"] = 1
    path = build(tmp_path / "model", "ffn", params, arrays)
    x = (2 * rng.normal(size=(n, hidden))).astype(F32)
    out, counts = run_blocks(session_driver, tmp_path / "run", path, {"layer.0.post_attention": x}, ["y"])
    assert counts["drav_v2_mpgemm"] == 3

    # The reference in float64, so the bound covers ONNX Runtime's and our float32 rounding.
    t, w = torch.from_numpy(x).double(), {k: v.double() for k, v in w.items()}
    with torch.no_grad():
        if activation == "silu":
            norm = Qwen3_5RMSNorm(hidden, eps=eps).double()
            norm.weight.copy_(torch.from_numpy(ffn_norm))
            mlp = Qwen3_5MLP(text_config(hidden_size=hidden, hidden_act="silu"), inter).eval().double()
            for name in ("gate", "up", "down"):
                getattr(mlp, f"{name}_proj").weight.copy_(w[name])
            want = t + mlp(norm(t))
        else:
            def norm(v, weight):
                return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + eps) * weight

            h = norm(t, torch.from_numpy(ffn_norm).double())
            g = torch.relu(h @ w["gate"].T) ** 2 * (h @ w["up"].T)
            want = t + norm(g, torch.from_numpy(sub).double()) @ w["down"].T
    assert_close(out["y"], want.numpy(), 32)


def deltanet_layer(rng, hidden, inter, kernel, nk, nv, dk, dv, eps):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5DecoderLayer

    key_dim, value_dim = nk * dk, nv * dv
    conv_dim = 2 * key_dim + value_dim
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("qkv", conv_dim, hidden), ("z", value_dim, hidden), ("b", nv, hidden),
                                  ("a", nv, hidden), ("out", hidden, value_dim), ("gate", inter, hidden),
                                  ("up", inter, hidden), ("down", hidden, inter)]}
    vectors = {"conv1d": rng.uniform(-0.6, 0.6, (conv_dim, kernel)), "norm": rng.uniform(0.5, 1.5, dv),
               "dt_bias": rng.uniform(-1, 1, nv), "A_log": rng.uniform(-2, 1, nv),
               "attention_norm": rng.uniform(-0.5, 0.5, hidden), "ffn_norm": rng.uniform(-0.5, 0.5, hidden)}
    vectors = {k: v.astype(F32) for k, v in vectors.items()}
    arrays.update({f"{k}.f32": v for k, v in vectors.items()})
    config = text_config(hidden_size=hidden, intermediate_size=inter, linear_conv_kernel_dim=kernel,
                         linear_num_key_heads=nk, linear_num_value_heads=nv, linear_key_head_dim=dk,
                         linear_value_head_dim=dv, rms_norm_eps=eps, hidden_act="silu", num_hidden_layers=1,
                         layer_types=["linear_attention"])
    # In float64 (but for the steps transformers keeps in float32), so that a comparison's bound
    # covers ONNX Runtime's and our float32 rounding, not torch's.
    layer = Qwen3_5DecoderLayer(config, 0).eval().double()
    m = layer.linear_attn
    with torch.no_grad():
        for name, target in [("qkv", m.in_proj_qkv), ("z", m.in_proj_z), ("b", m.in_proj_b), ("a", m.in_proj_a),
                             ("out", m.out_proj), ("gate", layer.mlp.gate_proj), ("up", layer.mlp.up_proj),
                             ("down", layer.mlp.down_proj)]:
            target.weight.copy_(w[name])
        m.conv1d.weight.copy_(torch.from_numpy(vectors["conv1d"])[:, None, :])
        m.norm.weight.copy_(torch.from_numpy(vectors["norm"]))
        m.dt_bias.copy_(torch.from_numpy(vectors["dt_bias"]))
        m.A_log.copy_(torch.from_numpy(vectors["A_log"]))
        layer.input_layernorm.weight.copy_(torch.from_numpy(vectors["attention_norm"]))
        layer.post_attention_layernorm.weight.copy_(torch.from_numpy(vectors["ffn_norm"]))
    return layer, arrays


def test_deltanet_block_matches_the_transformers_layer_across_two_runs(build, session_driver, tmp_path):
    from transformers.models.qwen3_5.modeling_qwen3_5 import torch_recurrent_gated_delta_rule

    hidden, inter, kernel, nk, nv, dk, dv, eps = 32, 40, 4, 2, 4, 16, 8, 1e-6
    key_dim, value_dim = nk * dk, nv * dv
    conv_dim = 2 * key_dim + value_dim
    rng = np.random.default_rng(14)
    layer, arrays = deltanet_layer(rng, hidden, inter, kernel, nk, nv, dk, dv, eps)
    path = build(tmp_path / "model", "deltanet", {"hidden": hidden, "inter": inter, "kernel": kernel, "nk": nk,
                                                  "nv": nv, "dk": dk, "dv": dv, "eps": eps}, arrays)
    onnx.checker.check_model(str(path))
    graph = onnx.load(str(path), load_external_data=False).graph
    assert [(v.name, [d.dim_value for d in v.type.tensor_type.shape.dim]) for v in graph.input[1:]] == [
        ("conv_state.0", [conv_dim, kernel]), ("recurrent_state.0", [nv, dk, dv])]
    assert [o.name for o in graph.output] == ["layer.1.input", "next_conv.0", "next_recurrent.0"]

    x = rng.normal(size=(5, hidden)).astype(F32)
    outputs = ["layer.1.input", "next_conv.0", "next_recurrent.0"]
    # A prompt of three tokens from zero states, then two more tokens from the states it left.
    first, counts = run_blocks(session_driver, tmp_path / "run0", path, {
        "layer.0.input": x[:3], "conv_state.0": np.zeros((conv_dim, kernel), F32),
        "recurrent_state.0": np.zeros((nv, dk, dv), F32)}, outputs)
    assert counts["qwen_deltanet"] == 1 and counts["drav_v2_mpgemm"] == 8
    second, _ = run_blocks(session_driver, tmp_path / "run1", path, {
        "layer.0.input": x[3:], "conv_state.0": first["next_conv.0"],
        "recurrent_state.0": first["next_recurrent.0"]}, outputs)

    with torch.no_grad():
        h = torch.from_numpy(x).double()[None]
        want = layer(h, position_embeddings=None)[0].numpy()
        # The state after all five tokens, by transformers' recurrent rule.
        m = layer.linear_attn
        normed = layer.input_layernorm(h)
        raw = m.in_proj_qkv(normed)
        mixed = torch.nn.functional.conv1d(raw.transpose(1, 2), m.conv1d.weight, padding=kernel - 1,
                                           groups=conv_dim)[:, :, :5]
        mixed = torch.nn.functional.silu(mixed).transpose(1, 2)
        q, k, v = torch.split(mixed, [key_dim, key_dim, value_dim], dim=-1)
        q, k, v = q.reshape(1, 5, nk, dk), k.reshape(1, 5, nk, dk), v.reshape(1, 5, nv, dv)
        beta = m.in_proj_b(normed).sigmoid()
        g = -m.A_log.exp() * torch.nn.functional.softplus(m.in_proj_a(normed) + m.dt_bias)
        _, state = torch_recurrent_gated_delta_rule(q, k, v, g=g, beta=beta, initial_state=None,
                                                    output_final_state=True, use_qk_l2norm_in_kernel=True)
    got = np.concatenate([first["layer.1.input"], second["layer.1.input"]])
    assert_close(got, want, 32)
    assert_close(second["next_recurrent.0"], state[0].numpy(), 32)
    # The convolution state holds the last four raw projections of each channel, oldest first.
    assert_close(second["next_conv.0"], raw[0, 1:].T.numpy(), 32)


def test_attention_block_matches_the_transformers_layer_with_a_dynamic_cache(build, session_driver, tmp_path):
    from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5DecoderLayer, Qwen3_5TextRotaryEmbedding

    hidden, inter, heads, kv_heads, head_dim, rotary_dim, theta, eps, index = 32, 40, 4, 2, 16, 4, 10000.0, 1e-6, 3
    q_width, kv_width = heads * head_dim, kv_heads * head_dim
    rng = np.random.default_rng(15)
    arrays = {}
    w = {name: ternary_matrix(rng, name, rows, cols, arrays)
         for name, rows, cols in [("q", 2 * q_width, hidden), ("k", kv_width, hidden), ("v", kv_width, hidden),
                                  ("o", hidden, q_width), ("gate", inter, hidden), ("up", inter, hidden),
                                  ("down", hidden, inter)]}
    vectors = {"q_norm": rng.uniform(-0.5, 0.5, head_dim), "k_norm": rng.uniform(-0.5, 0.5, head_dim),
               "attention_norm": rng.uniform(-0.5, 0.5, hidden), "ffn_norm": rng.uniform(-0.5, 0.5, hidden)}
    vectors = {k: v.astype(F32) for k, v in vectors.items()}
    arrays.update({f"{k}.f32": v for k, v in vectors.items()})
    path = build(tmp_path / "model", "attention", {
        "hidden": hidden, "inter": inter, "n_head": heads, "n_kv_head": kv_heads, "head_dim": head_dim,
        "rotary_dim": rotary_dim, "theta": theta, "eps": eps, "layer": index}, arrays)
    onnx.checker.check_model(str(path))
    graph = onnx.load(str(path), load_external_data=False).graph
    assert [v.name for v in graph.input] == ["tokens", "past_tokens", "layer.3.input", "past_k.3", "past_v.3"]
    assert [o.name for o in graph.output] == ["layer.4.input", "present_k.3", "present_v.3"]
    assert graph.input[1].type.tensor_type.HasField("shape") and not graph.input[1].type.tensor_type.shape.dim

    x = rng.normal(size=(6, hidden)).astype(F32)
    outputs = ["layer.4.input", "present_k.3", "present_v.3"]
    past_k = np.zeros((0, kv_heads, head_dim), F32)
    past_v = past_k
    got = []
    # A prompt of three tokens, one decode step over a cache with two spare NaN rows, then
    # two tokens over the exact cache.
    for k, (start, stop, spare) in enumerate([(0, 3, 0), (3, 4, 2), (4, 6, 0)]):
        pad = np.full((spare, kv_heads, head_dim), np.nan, F32)
        out, counts = run_blocks(session_driver, tmp_path / f"run{k}", path, {
            "tokens": np.zeros(stop - start, I64), "past_tokens": np.array(start, I64),
            "layer.3.input": x[start:stop], "past_k.3": np.concatenate([past_k, pad]),
            "past_v.3": np.concatenate([past_v, pad])}, outputs)
        assert counts["drav_v2_mpgemm"] == 7
        assert out["present_k.3"].shape == (stop, kv_heads, head_dim)
        past_k, past_v = out["present_k.3"], out["present_v.3"]
        got.append(out["layer.4.input"])

    config = text_config(hidden_size=hidden, intermediate_size=inter, num_attention_heads=heads,
                         num_key_value_heads=kv_heads, head_dim=head_dim, rms_norm_eps=eps, attention_bias=False,
                         num_hidden_layers=1, layer_types=["full_attention"], max_position_embeddings=4096,
                         hidden_act="silu",
                         rope_parameters={"rope_type": "default", "rope_theta": theta,
                                          "partial_rotary_factor": rotary_dim / head_dim,
                                          "mrope_section": [1, 1, 0], "mrope_interleaved": True})
    config._attn_implementation = "eager"
    layer = Qwen3_5DecoderLayer(config, 0).eval().double()  # float64: the bounds cover float32 rounding
    a = layer.self_attn
    with torch.no_grad():
        for name in "qkvo":
            getattr(a, f"{name}_proj").weight.copy_(w[name])
        for name in ("gate", "up", "down"):
            getattr(layer.mlp, f"{name}_proj").weight.copy_(w[name])
        a.q_norm.weight.copy_(torch.from_numpy(vectors["q_norm"]))
        a.k_norm.weight.copy_(torch.from_numpy(vectors["k_norm"]))
        layer.input_layernorm.weight.copy_(torch.from_numpy(vectors["attention_norm"]))
        layer.post_attention_layernorm.weight.copy_(torch.from_numpy(vectors["ffn_norm"]))
        h = torch.from_numpy(x).double()[None]
        cos, sin = Qwen3_5TextRotaryEmbedding(config)(h, torch.arange(6)[None])
        mask = torch.full((6, 6), float("-inf")).triu(1)[None, None]
        want = layer(h, position_embeddings=(cos, sin), attention_mask=mask)[0].numpy()
        # The cache rows are the rotated, normalised keys and the plain values.
        k_rows = a.k_norm(a.k_proj(layer.input_layernorm(h)).view(1, 6, kv_heads, head_dim))
    assert_close(np.concatenate(got), want, 32)
    assert_close(past_k[..., rotary_dim:], k_rows[0, :, :, rotary_dim:].numpy(), 32)
    assert_close(past_v, (layer.input_layernorm(h) @ w["v"].double().T).view(6, kv_heads, head_dim).detach()
                 .numpy(), 32)
