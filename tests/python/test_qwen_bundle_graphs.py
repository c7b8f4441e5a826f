"""The language and MTP graphs of a tiny bundle, written by our builder, in ONNX Runtime.

A random transformers Qwen 3.5 text model has every matrix quantised to one ternary plane
with f16 scales per 64 weights; the native driver (tests/tools/qwen_bundle_graphs_driver.cpp)
builds both graphs over one weight file from those planes. The graphs pass onnx.checker;
onnx's own external-data loader sees the shared embedding and head stored once, under
identical descriptors in both graphs; two builds are byte-identical by b3sum; and the
graphs, run in ONNX Runtime with the quarvel.ops domain over a prompt and a decode step
that feeds the states back, match transformers' Qwen3_5ForCausalLM (language) and a torch
composition of the MTP head over the same dequantised weights.
"""

import json
import shutil

import numpy as np
import onnx
import pytest
import torch

import onnx_op_fixture as fx
from array_exchange import run_driver
from float_bounds import assert_close
from package_identity import b3sum_plain as b3sum

F32, I64 = np.float32, np.int64
GEOMETRY = dict(hidden=64, inter=128, vocab=256, layers=4, interval=4, n_head=4, n_kv_head=2, head_dim=16,
                rotary_dim=8, kernel=4, nk=2, nv=4, dk=8, dv=8, eps=1e-6, theta=10000.0)
DRAV_FAMILY = [f"{p}.drav_{r}" for p in ("tok_embeddings", "lm_head")
               for r in ("payload", "scales", "allocation_map", "rank_prefixes")]


def text_config():
    from transformers.models.qwen3_5.configuration_qwen3_5 import Qwen3_5TextConfig

    g = GEOMETRY
    config = Qwen3_5TextConfig(
        vocab_size=g["vocab"], hidden_size=g["hidden"], intermediate_size=g["inter"],
        num_hidden_layers=g["layers"], num_attention_heads=g["n_head"], num_key_value_heads=g["n_kv_head"],
        head_dim=g["head_dim"], linear_conv_kernel_dim=g["kernel"], linear_num_key_heads=g["nk"],
        linear_num_value_heads=g["nv"], linear_key_head_dim=g["dk"], linear_value_head_dim=g["dv"],
        layer_types=["full_attention" if (i + 1) % g["interval"] == 0 else "linear_attention"
                     for i in range(g["layers"])],
        rms_norm_eps=g["eps"], hidden_act="silu", tie_word_embeddings=False, attention_bias=False,
        initializer_range=0.1, max_position_embeddings=4096,
        rope_parameters={"rope_type": "default", "rope_theta": g["theta"],
                         "partial_rotary_factor": g["rotary_dim"] / g["head_dim"],
                         "mrope_section": [2, 1, 1], "mrope_interleaved": True})
    config._attn_implementation = "eager"
    return config


def quantise(weight, name, arrays):
    """One ternary plane, one f16 scale (the mean magnitude) per 64 consecutive weights; the
    weight becomes exactly what the planes stand for."""
    w = weight.detach().numpy().astype(F32).reshape(-1)
    groups = -(-w.size // 64)
    padded = np.zeros(groups * 64, F32)
    padded[: w.size] = w
    scales = np.maximum(np.abs(padded).reshape(groups, 64).mean(1), 1e-3).astype(np.float16)
    wide = np.repeat(scales.astype(F32), 64)[: w.size]
    trits = np.clip(np.rint(w / wide), -1, 1).astype(np.int8)
    arrays[f"{name}.trits.i8"] = trits
    arrays[f"{name}.scales.u16"] = scales.view(np.uint16)
    with torch.no_grad():
        weight.copy_(torch.from_numpy((trits.astype(F32) * wide).reshape(weight.shape)))


def vector(param, name, arrays, low, high, rng):
    values = rng.uniform(low, high, param.shape).astype(F32)
    with torch.no_grad():
        param.copy_(torch.from_numpy(values))
    arrays[f"{name}.f32"] = values.reshape(-1)


def stage_attention(attn, layer, prefix, arrays, rng):
    for name in "qkvo":
        quantise(getattr(attn, f"{name}_proj").weight, prefix + name, arrays)
    vector(attn.q_norm.weight, prefix + "q_norm", arrays, -0.3, 0.3, rng)
    vector(attn.k_norm.weight, prefix + "k_norm", arrays, -0.3, 0.3, rng)
    stage_common(layer, prefix, arrays, rng)


def stage_common(layer, prefix, arrays, rng):
    for name in ("gate", "up", "down"):
        quantise(getattr(layer.mlp, f"{name}_proj").weight, prefix + name, arrays)
    vector(layer.input_layernorm.weight, prefix + "attention_norm", arrays, -0.3, 0.3, rng)
    vector(layer.post_attention_layernorm.weight, prefix + "ffn_norm", arrays, -0.3, 0.3, rng)


class TinyBundle:
    """The transformers model, the torch MTP head, and the arrays the driver reads."""

    def __init__(self):
        from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5DecoderLayer, Qwen3_5ForCausalLM

        torch.manual_seed(0)
        rng = np.random.default_rng(56)
        self.config = text_config()
        self.model = Qwen3_5ForCausalLM(self.config).to(torch.float32).eval()
        arrays = {}
        m = self.model.model
        quantise(m.embed_tokens.weight, "embed", arrays)
        quantise(self.model.lm_head.weight, "lm_head", arrays)
        vector(m.norm.weight, "final_norm", arrays, -0.3, 0.3, rng)
        for i, layer in enumerate(m.layers):
            p = f"layer{i}."
            if self.config.layer_types[i] == "full_attention":
                stage_attention(layer.self_attn, layer, p, arrays, rng)
                continue
            a = layer.linear_attn
            for name, proj in [("qkv", a.in_proj_qkv), ("z", a.in_proj_z), ("b", a.in_proj_b), ("a", a.in_proj_a),
                               ("out", a.out_proj)]:
                quantise(proj.weight, p + name, arrays)
            vector(a.conv1d.weight, p + "conv1d", arrays, -0.6, 0.6, rng)
            vector(a.norm.weight, p + "norm", arrays, 0.5, 1.5, rng)
            vector(a.dt_bias, p + "dt_bias", arrays, -1.0, 1.0, rng)
            vector(a.A_log, p + "A_log", arrays, -2.0, 1.0, rng)
            stage_common(layer, p, arrays, rng)

        h = GEOMETRY["hidden"]
        self.pre_embedding = torch.nn.Parameter(torch.zeros(h))
        self.pre_hidden = torch.nn.Parameter(torch.zeros(h))
        self.mtp_norm = torch.nn.Parameter(torch.zeros(h))
        vector(self.pre_embedding, "mtp.pre_embedding", arrays, -0.3, 0.3, rng)
        vector(self.pre_hidden, "mtp.pre_hidden", arrays, -0.3, 0.3, rng)
        vector(self.mtp_norm, "mtp.norm", arrays, -0.3, 0.3, rng)
        self.fc = torch.nn.Linear(2 * h, h, bias=False)
        torch.nn.init.normal_(self.fc.weight, std=0.1)
        quantise(self.fc.weight, "mtp.fc", arrays)
        full = self.config.layer_types.index("full_attention")
        self.mtp_layer = Qwen3_5DecoderLayer(self.config, full).eval()
        for module in self.mtp_layer.modules():
            if isinstance(module, torch.nn.Linear):
                torch.nn.init.normal_(module.weight, std=0.1)
        stage_attention(self.mtp_layer.self_attn, self.mtp_layer, "mtp.layer.", arrays, rng)
        self.arrays = arrays
        # The references run in float64 (but for the steps transformers keeps in float32), so
        # the comparisons' bounds cover ONNX Runtime's and our float32 rounding, not torch's.
        for module in (self.model, self.fc, self.mtp_layer):
            module.double()
        for name in ("pre_embedding", "pre_hidden", "mtp_norm"):
            setattr(self, name, torch.nn.Parameter(getattr(self, name).double()))

    def rms(self, x, weight):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + GEOMETRY["eps"]) * (1.0 + weight)

    def mtp(self, shifted, target):
        """The MTP head over a whole sequence from position 0: (logits, final hidden)."""
        from transformers.models.qwen3_5.modeling_qwen3_5 import Qwen3_5TextRotaryEmbedding

        n = len(shifted)
        with torch.no_grad():
            e = self.rms(self.model.model.embed_tokens(torch.from_numpy(shifted)), self.pre_embedding)
            t = self.rms(torch.from_numpy(target).double(), self.pre_hidden)
            x = self.fc(torch.cat([e, t], dim=-1))[None]
            cos, sin = Qwen3_5TextRotaryEmbedding(self.config)(x, torch.arange(n)[None])
            mask = torch.full((n, n), float("-inf")).triu(1)[None, None]
            y = self.mtp_layer(x, position_embeddings=(cos, sin), attention_mask=mask)
            y = y[0] if isinstance(y, tuple) else y
            final = self.rms(y[0], self.mtp_norm)
            return self.model.lm_head(final).numpy(), final.numpy()


@pytest.fixture(scope="module")
def tiny():
    return TinyBundle()


@pytest.fixture(scope="module")
def written(native_tool, tiny, tmp_path_factory):
    """Two builds of the same bundle."""
    driver = native_tool("qwen_bundle_graphs_driver")
    dirs = []
    for k in range(2):
        d = tmp_path_factory.mktemp(f"bundle{k}")
        run_driver(driver, d, "bundle", GEOMETRY, tiny.arrays)
        dirs.append(d / "bundle")
    return dirs


@pytest.fixture(scope="module")
def session_driver(native_tool):
    return native_tool("ort_session_driver")


FILES = ["language.onnx", "mtp.onnx", "weights.bin"]


def test_two_builds_are_byte_identical_and_the_manifest_names_them(written):
    first, second = written
    assert sorted(p.name for p in first.iterdir()) == sorted(FILES + ["quarvel-onnx-manifest.json"])
    for name in FILES:
        assert b3sum(first / name) == b3sum(second / name), name
    manifest = json.loads((first / "quarvel-onnx-manifest.json").read_text())
    assert manifest["language"]["blake3"] == b3sum(first / "language.onnx")
    assert manifest["mtp"]["blake3"] == b3sum(first / "mtp.onnx")
    assert manifest["weights"]["blake3"] == b3sum(first / "weights.bin")
    assert manifest["weights"]["bytes"] == (first / "weights.bin").stat().st_size
    assert manifest["sequence_mode"] == "dynamic-cache-v1"


def test_both_graphs_pass_the_checker_and_share_the_embedding_and_head(written):
    bundle = written[0]
    size = (bundle / "weights.bin").stat().st_size
    for name in ("language.onnx", "mtp.onnx"):
        onnx.checker.check_model(str(bundle / name), full_check=True)
        meta = {p.key: p.value for p in onnx.load(str(bundle / name), load_external_data=False).metadata_props}
        assert meta["quarvel.external_data.bytes"] == str(size)
        assert meta["quarvel.external_data.blake3"] == b3sum(bundle / "weights.bin")
    lm = onnx.load(str(bundle / "language.onnx"), load_external_data=False).graph
    mtp = onnx.load(str(bundle / "mtp.onnx"), load_external_data=False).graph

    def descriptors(graph):
        return {t.name: [(e.key, e.value) for e in t.external_data] for t in graph.initializer if t.external_data}

    lm_d, mtp_d = descriptors(lm), descriptors(mtp)
    for name in DRAV_FAMILY:
        assert lm_d[name] == mtp_d[name], name
    # Every other MTP range lies beyond the language graph's last byte: the file grew by the
    # MTP graph's own tensors only.
    def end(d):
        d = dict(d)
        return int(d["offset"]) + int(d["length"])

    language_end = max(end(d) for d in lm_d.values())
    own = [d for n, d in mtp_d.items() if n not in DRAV_FAMILY]
    assert all(int(dict(d)["offset"]) >= language_end for d in own)
    assert max(end(d) for d in own) == size

    loaded_lm = onnx.load(str(bundle / "language.onnx"), load_external_data=True).graph
    loaded_mtp = onnx.load(str(bundle / "mtp.onnx"), load_external_data=True).graph
    lm_values = {t.name: onnx.numpy_helper.to_array(t) for t in loaded_lm.initializer}
    mtp_values = {t.name: onnx.numpy_helper.to_array(t) for t in loaded_mtp.initializer}
    for name in DRAV_FAMILY:
        np.testing.assert_array_equal(lm_values[name], mtp_values[name])


def run_graph(driver, directory, bundle, graph, feeds, outputs):
    """One session run over the bundle's own files (the weight file beside the graph)."""
    directory.mkdir(parents=True)
    shutil.copyfile(bundle / "weights.bin", directory / "weights.bin")
    model = onnx.load(str(bundle / graph), load_external_data=False)
    case = fx.Case("graph", model, feeds, tuple(outputs))
    outcome = fx.run_cases(driver, directory, [case])["graph"]
    assert outcome.create == "ok", outcome.create
    assert outcome.runs == ["ok"], outcome.runs
    return outcome.outputs, outcome.counts


def language_states(config):
    g = GEOMETRY
    conv = 2 * g["nk"] * g["dk"] + g["nv"] * g["dv"]
    states = {}
    for i, kind in enumerate(config.layer_types):
        if kind == "full_attention":
            states[f"past_k.{i}"] = np.zeros((0, g["n_kv_head"], g["head_dim"]), F32)
            states[f"past_v.{i}"] = np.zeros((0, g["n_kv_head"], g["head_dim"]), F32)
        else:
            states[f"conv_state.{i}"] = np.zeros((conv, g["kernel"]), F32)
            states[f"recurrent_state.{i}"] = np.zeros((g["nv"], g["dk"], g["dv"]), F32)
    return states


NEXT = {"conv_state": "next_conv", "recurrent_state": "next_recurrent", "past_k": "present_k",
        "past_v": "present_v"}


def test_the_language_graph_matches_transformers_over_a_prompt_and_a_decode_step(written, tiny, session_driver,
                                                                                  tmp_path):
    tokens = np.array([3, 77, 201, 5, 140, 9], I64)
    with torch.no_grad():
        want = tiny.model(torch.from_numpy(tokens)[None]).logits[0].numpy()

    states = language_states(tiny.config)
    outputs = ["logits"] + [NEXT[k.split(".")[0]] + "." + k.split(".")[1] for k in states]
    got = []
    for k, (start, stop) in enumerate([(0, 5), (5, 6)]):
        feeds = {"tokens": tokens[start:stop], "past_tokens": np.array(start, I64), **states}
        out, counts = run_graph(session_driver, tmp_path / f"run{k}", written[0], "language.onnx", feeds, outputs)
        assert counts["qwen_deltanet"] == 3 and counts["drav_v2_embedding"] == 1
        assert out["logits"].shape == (stop - start, GEOMETRY["vocab"])
        assert out["present_k.3"].shape == (stop, GEOMETRY["n_kv_head"], GEOMETRY["head_dim"])
        states = {name: out[NEXT[name.split(".")[0]] + "." + name.split(".")[1]] for name in states}
        got.append(out["logits"])
    got = np.concatenate(got)
    assert np.abs(want).max() > 0.5  # the comparison is not one of near-zero numbers
    assert_close(got, want, 64)
    np.testing.assert_array_equal(got.argmax(-1), want.argmax(-1))


def test_the_mtp_graph_matches_a_torch_composition_across_two_calls(written, tiny, session_driver, tmp_path):
    g = GEOMETRY
    rng = np.random.default_rng(57)
    shifted = np.array([17, 250, 4, 99, 128], I64)
    target = rng.normal(size=(5, g["hidden"])).astype(F32)
    want_logits, want_hidden = tiny.mtp(shifted, target)
    # Swapping the two halves of the fusion input changes the result: the order is seen.
    with torch.no_grad():
        swapped = torch.nn.Linear(2 * g["hidden"], g["hidden"], bias=False, dtype=torch.float64)
        swapped.weight.copy_(torch.cat([tiny.fc.weight[:, g["hidden"]:], tiny.fc.weight[:, :g["hidden"]]], 1))
        original, tiny.fc = tiny.fc, swapped
        other, _ = tiny.mtp(shifted, target)
        tiny.fc = original
    assert np.abs(other - want_logits).max() > 1e-2

    past_k = np.zeros((0, g["n_kv_head"], g["head_dim"]), F32)
    past_v = past_k
    logits, hidden = [], []
    # Three tokens from an empty cache, then two more over the cache it returned.
    for k, (start, stop) in enumerate([(0, 3), (3, 5)]):
        feeds = {"shifted_tokens": shifted[start:stop], "target_hidden": target[start:stop],
                 "past_tokens": np.array(start, I64), "past_k.0": past_k, "past_v.0": past_v}
        out, counts = run_graph(session_driver, tmp_path / f"run{k}", written[0], "mtp.onnx", feeds,
                                ["mtp.logits", "mtp.final_hidden", "present_k.0", "present_v.0"])
        assert counts["drav_v2_embedding"] == 1 and counts["qwen_deltanet"] == 0
        assert out["mtp.logits"].shape == (stop - start, g["vocab"])
        assert out["present_k.0"].shape == (stop, g["n_kv_head"], g["head_dim"])
        past_k, past_v = out["present_k.0"], out["present_v.0"]
        logits.append(out["mtp.logits"])
        hidden.append(out["mtp.final_hidden"])
    assert_close(np.concatenate(hidden), want_hidden, 64)
    assert_close(np.concatenate(logits), want_logits, 64)
    np.testing.assert_array_equal(np.concatenate(logits).argmax(-1), want_logits.argmax(-1))


def test_qwen_onnx_model_over_the_bundle_matches_transformers(native, written, tiny, tmp_path):
    """The same bundle admitted whole by QwenOnnxModel.load (manifest, both verifications,
    the session interface): a prompt and a decode step with the returned states fed back agree
    with Qwen3_5ForCausalLM, the drafter with the torch composition, and the receipt with
    b3sum."""
    g = GEOMETRY
    bundle = tmp_path / "published"
    shutil.copytree(written[0], bundle)
    model = native.QwenOnnxModel.load(str(bundle))
    receipt = model.receipt
    assert (receipt.language_blake3, receipt.mtp_blake3, receipt.weights_blake3) == tuple(
        b3sum(bundle / name) for name in FILES)
    assert receipt.weights_bytes == (bundle / "weights.bin").stat().st_size
    assert (receipt.sequence_mode, receipt.language_layers, receipt.mtp_layers) == ("dynamic-cache-v1", g["layers"], 1)
    assert (receipt.conversion_mode, receipt.selection_id) == ("ptq", "tiny-selection")
    state_inputs = list(language_states(tiny.config))
    assert model.language_inputs == ["tokens", "past_tokens"] + state_inputs
    assert model.language_outputs == ["logits"] + [NEXT[k.split(".")[0]] + "." + k.split(".")[1] for k in state_inputs]

    tokens = [3, 77, 201, 5, 140, 9]
    with torch.no_grad():
        want = tiny.model(torch.tensor(tokens)[None]).logits[0].numpy()
    prompt = model.forward_language(tokens[:5])
    assert prompt.logits_shape == [5, g["vocab"]]
    assert prompt.state_names == model.language_outputs[1:]
    decode = model.forward_language(tokens[5:], prompt.states)
    assert decode.state_shapes[prompt.state_names.index("present_k.3")] == [6, g["n_kv_head"], g["head_dim"]]
    got = np.concatenate([np.asarray(prompt.logits, F32).reshape(prompt.logits_shape),
                          np.asarray(decode.logits, F32).reshape(decode.logits_shape)])
    assert np.abs(want).max() > 0.5
    assert_close(got, want, 64)
    np.testing.assert_array_equal(got.argmax(-1), want.argmax(-1))

    rng = np.random.default_rng(58)
    shifted = [17, 250, 4, 99, 128]
    target = rng.normal(size=(5, g["hidden"])).astype(F32)
    want_logits, want_hidden = tiny.mtp(np.array(shifted, I64), target)
    first = model.forward_mtp(shifted[:3], target[:3].reshape(-1).tolist())
    second = model.forward_mtp(shifted[3:], target[3:].reshape(-1).tolist(), first.states)
    assert second.state_shapes == [[5, g["n_kv_head"], g["head_dim"]]] * 2
    logits = np.concatenate([np.asarray(o.logits, F32).reshape(o.logits_shape) for o in (first, second)])
    hidden = np.concatenate([np.asarray(o.final_hidden, F32).reshape(o.final_hidden_shape) for o in (first, second)])
    assert_close(hidden, want_hidden, 64)
    assert_close(logits, want_logits, 64)
    np.testing.assert_array_equal(logits.argmax(-1), want_logits.argmax(-1))

    counts = model.operator_counts()
    assert (counts.qwen_deltanet, counts.drav_v2_embedding) == (2 * 3, 2 + 2)
