"""QuarvelQwenDeltaNet in real ONNX Runtime sessions, against a Python model of its
arithmetic (every operation rounded to f32 through struct, glibc's expf and log1pf through
ctypes) byte for byte, and against transformers' torch fallbacks for the Qwen 3.5 Gated
DeltaNet (convolution update, recurrent gated delta rule with q/k L2 norms, gated RMS norm)
to within float tolerance."""

import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest

import onnx_op_fixture as fx
from float_bounds import assert_close

F32 = np.float32
NAMES = ["raw_qkv", "z", "beta_logits", "decay_logits", "conv_weight", "norm_weight", "dt_bias", "a_log",
         "conv_state", "recurrent_state", "epsilon"]
OUTS = ("normalized_core", "next_conv", "next_recurrent")

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "log1pf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def f(x):
    """x rounded to f32 (an exact operation on two f32 values, done in double, rounds once)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expf(x):
    return _libm.expf(x)


def sigmoid(x):
    return f(1.0 / f(expf(f(-x)) + 1.0))


def softplus(x):
    if x > 20.0:
        return x
    return _libm.log1pf(expf(x))


def fsum(terms, start):
    acc = start
    for t in terms:
        acc = f(acc + t)
    return acc


def reference_step(geo, inp):
    """The kernel's arithmetic, one f32 operation at a time, on nested lists."""
    K, nk, nv, dk, dv = (geo[k] for k in ("conv_kernel_dim", "num_key_heads", "num_value_heads", "key_head_dim",
                                          "value_head_dim"))
    key_width, value_width = nk * dk, nv * dv
    width = 2 * key_width + value_width
    raw, z, beta_l, decay_l = inp["raw_qkv"], inp["z"], inp["beta_logits"], inp["decay_logits"]
    conv_w, norm_w, dt_bias, a_log = inp["conv_weight"], inp["norm_weight"], inp["dt_bias"], inp["a_log"]
    eps = float(inp["epsilon"])
    state = [[float(v) for v in row] for row in inp["conv_state"]]
    S = [[[float(v) for v in row] for row in head] for head in inp["recurrent_state"]]
    T = len(raw)
    conv = [[0.0] * width for _ in range(T)]
    for t in range(T):
        for c in range(width):
            state[c] = state[c][1:] + [float(raw[t][c])]
            p = fsum((f(state[c][j] * float(conv_w[c][j])) for j in range(K)), -0.0)
            conv[t][c] = f(p * sigmoid(p))
    core = []
    for t in range(T):
        y = [0.0] * value_width
        for h in range(nv):
            kh = h // (nv // nk)
            q = conv[t][kh * dk:(kh + 1) * dk]
            k = conv[t][key_width + kh * dk:key_width + (kh + 1) * dk]
            v = conv[t][2 * key_width + h * dv:2 * key_width + (h + 1) * dv]
            Q = fsum((f(a * a) for a in q), -0.0)
            R = fsum((f(a * a) for a in k), -0.0)
            beta = sigmoid(float(beta_l[t][h]))
            A = expf(float(a_log[h]))
            x = f(float(decay_l[t][h]) + float(dt_bias[h]))
            g = expf(f(softplus(x) * -A))
            for j in range(dk):
                for i in range(dv):
                    S[h][j][i] = f(S[h][j][i] * g)
            q_scale = f(f(1.0 / f(math.sqrt(float(dk)))) * f(1.0 / f(math.sqrt(f(Q + f(1e-6))))))
            k_scale = f(1.0 / f(math.sqrt(f(R + f(1e-6)))))
            for i in range(dv):
                kv = fsum((f(f(k_scale * k[j]) * S[h][j][i]) for j in range(dk)), 0.0)
                delta = f(beta * f(v[i] - kv))
                for j in range(dk):
                    S[h][j][i] = f(S[h][j][i] + f(delta * f(k_scale * k[j])))
                y[h * dv + i] = fsum((f(f(q_scale * q[j]) * S[h][j][i]) for j in range(dk)), 0.0)
        row = [0.0] * value_width
        for h in range(nv):
            yh = y[h * dv:(h + 1) * dv]
            ss = fsum((f(a * a) for a in yh), -0.0)
            r = f(1.0 / f(math.sqrt(f(eps + f(ss / float(dv))))))
            for i in range(dv):
                zz = float(z[t][h * dv + i])
                row[h * dv + i] = f(f(float(norm_w[i]) * f(r * yh[i])) * f(zz * sigmoid(zz)))
        core.append(row)
    return (np.array(core, F32), np.array(state, F32), np.array(S, F32))


def random_inputs(rng, geo, T, zero_states=False):
    K, nk, nv, dk, dv = (geo[k] for k in ("conv_kernel_dim", "num_key_heads", "num_value_heads", "key_head_dim",
                                          "value_head_dim"))
    width = 2 * nk * dk + nv * dv
    g = lambda *s: rng.standard_normal(s).astype(F32)  # noqa: E731
    inp = {
        "raw_qkv": g(T, width), "z": g(T, nv * dv), "beta_logits": g(T, nv), "decay_logits": g(T, nv),
        "conv_weight": (0.5 * g(width, K)).astype(F32), "norm_weight": g(dv), "dt_bias": g(nv),
        "a_log": (0.5 * g(nv)).astype(F32), "conv_state": g(width, K),
        "recurrent_state": (0.2 * g(nv, dk, dv)).astype(F32), "epsilon": np.array(1e-6, F32),
    }
    if zero_states:
        inp["conv_state"][:] = 0
        inp["recurrent_state"][:] = 0
    return inp


def model(geo):
    return fx.one_node_model("QuarvelQwenDeltaNet", [(n, F32) for n in NAMES], OUTS, **geo)


def case(name, geo_or_model, feed, runs=1):
    m = geo_or_model if not isinstance(geo_or_model, dict) else model(geo_or_model)
    return fx.Case(name, m, feed, outputs=OUTS, runs=runs)


@pytest.fixture(scope="module")
def driver(native_tool):
    return native_tool("ort_session_driver")


def bits(a):
    return np.ascontiguousarray(a, F32).view(np.uint32).tolist()


TINY = dict(conv_kernel_dim=3, num_key_heads=2, num_value_heads=4, key_head_dim=3, value_head_dim=2)


def test_bit_exact_against_the_python_model(driver, tmp_path):
    rng = np.random.default_rng(11)
    inp = random_inputs(rng, TINY, 3)
    # decay + dt_bias of 25 takes 25 itself, of exactly 20 the log1p branch.
    inp["dt_bias"][:2] = 0
    inp["decay_logits"][0, 0] = 25.0
    inp["decay_logits"][1, 1] = 20.0
    # A -0.0 that only the -0.0 start of the convolution sum makes: zero inputs over
    # negative taps give a -0.0 value channel, whose update keeps a -0.0 state -0.0.
    neg = {k: np.array(v, copy=True) for k, v in inp.items()}
    width = 2 * 2 * 3 + 4 * 2
    neg["raw_qkv"] = neg["raw_qkv"][:1].copy()
    for n in ("z", "beta_logits", "decay_logits"):
        neg[n] = neg[n][:1].copy()
    neg["raw_qkv"][0, 12:] = 0.0
    neg["conv_state"][12:] = 0.0
    neg["conv_weight"][12:] = -np.abs(neg["conv_weight"][12:]) - 0.1
    neg["recurrent_state"][:] = -0.0
    cases = [case("a", TINY, inp), case("neg", TINY, neg)]
    out = fx.run_cases(driver, tmp_path, cases)
    for name, feed in (("a", inp), ("neg", neg)):
        assert out[name].runs == ["ok"], out[name].runs
        want = reference_step(TINY, feed)
        for o, w in zip(OUTS, want):
            assert out[name].outputs[o].shape == w.shape
            assert bits(out[name].outputs[o]) == bits(w), (name, o)
        assert out[name].counts["qwen_deltanet"] == 1
    got = out["neg"].outputs["next_recurrent"]
    negative_zero = np.signbit(got) & (got == 0)
    assert negative_zero.any(), "the case must keep some state at -0.0"
    assert width == out["neg"].outputs["next_conv"].shape[0]


def transformers_step(geo, inp):
    """The same step with transformers' torch fallbacks, in float64 (but for the delta rule and
    the gated norm, which transformers runs in float32)."""
    import torch
    from transformers.models.qwen3_5 import modeling_qwen3_5 as q35

    conv_update = getattr(q35, "torch_causal_conv1d_update", None) or q35.causal_conv1d_update
    K, nk, nv, dk, dv = (geo[k] for k in ("conv_kernel_dim", "num_key_heads", "num_value_heads", "key_head_dim",
                                          "value_head_dim"))
    T = inp["raw_qkv"].shape[0]
    t = lambda a: torch.from_numpy(np.array(a, copy=True, dtype=np.float64))  # noqa: E731
    conv_state = t(inp["conv_state"])[None]
    mixed = conv_update(t(inp["raw_qkv"]).T[None].contiguous(), conv_state, t(inp["conv_weight"]), None, "silu")
    mixed = mixed[0].T  # [T, width]
    q = mixed[:, :nk * dk].reshape(1, T, nk, dk)
    k = mixed[:, nk * dk:2 * nk * dk].reshape(1, T, nk, dk)
    v = mixed[:, 2 * nk * dk:].reshape(1, T, nv, dv)
    beta = torch.sigmoid(t(inp["beta_logits"]))[None]
    g = -t(inp["a_log"]).exp() * torch.nn.functional.softplus(t(inp["decay_logits"]) + t(inp["dt_bias"]))
    core, state = q35.torch_recurrent_gated_delta_rule(q, k, v, g=g[None], beta=beta,
                                                        initial_state=t(inp["recurrent_state"])[None],
                                                        output_final_state=True, use_qk_l2norm_in_kernel=True)
    norm = q35.Qwen3_5RMSNormGated(dv, eps=float(inp["epsilon"])).double()
    with torch.no_grad():
        norm.weight.copy_(t(inp["norm_weight"]))
        out = norm(core.reshape(T * nv, dv), t(inp["z"]).reshape(T * nv, dv))
    return out.reshape(T, nv * dv).numpy(), conv_state[0].numpy(), state[0].numpy()


def test_close_to_transformers_with_grouped_heads(driver, tmp_path):
    geo = dict(conv_kernel_dim=4, num_key_heads=2, num_value_heads=6, key_head_dim=16, value_head_dim=8)
    rng = np.random.default_rng(12)
    inp = random_inputs(rng, geo, 5)
    out = fx.run_cases(driver, tmp_path, [case("a", geo, inp)])
    assert out["a"].runs == ["ok"]
    for o, w in zip(OUTS, transformers_step(geo, inp)):
        assert_close(out["a"].outputs[o], w, 32, err_msg=o)


def test_block_equals_steps_and_errors_in_a_session(driver, tmp_path):
    geo = dict(conv_kernel_dim=4, num_key_heads=1, num_value_heads=3, key_head_dim=8, value_head_dim=4)
    rng = np.random.default_rng(13)
    T = 4
    inp = random_inputs(rng, geo, T)
    m = model(geo)
    block = fx.run_cases(driver, tmp_path / "block", [case("block", m, inp)])["block"]
    conv, state, core = inp["conv_state"], inp["recurrent_state"], []
    for t in range(T):
        step_in = {**inp, "conv_state": conv, "recurrent_state": state}
        for n in ("raw_qkv", "z", "beta_logits", "decay_logits"):
            step_in[n] = inp[n][t:t + 1]
        one = fx.run_cases(driver, tmp_path / f"s{t}", [case("s", m, step_in)])["s"]
        core.append(one.outputs["normalized_core"])
        conv, state = one.outputs["next_conv"], one.outputs["next_recurrent"]
    assert bits(block.outputs["normalized_core"]) == bits(np.concatenate(core))
    assert bits(block.outputs["next_conv"]) == bits(conv)
    assert bits(block.outputs["next_recurrent"]) == bits(state)

    nan_a = {**inp, "a_log": inp["a_log"].copy()}
    nan_a["a_log"][0] = np.nan
    nan_beta = {**inp, "beta_logits": inp["beta_logits"].copy()}
    nan_beta["beta_logits"][0, 1] = np.nan
    cases = [
        case("eps_shape", m, {**inp, "epsilon": np.array([1e-6], F32)}),
        case("eps_zero", m, {**inp, "epsilon": np.array(0.0, F32)}),
        case("no_tokens", m, {**inp, "raw_qkv": inp["raw_qkv"][:0]}),
        case("nan_a", m, nan_a),
        case("nan_beta", m, nan_beta),
        case("z_shape", m, {**inp, "z": inp["z"][:2]}),
    ]
    out = fx.run_cases(driver, tmp_path / "errors", cases)
    texts = {
        "eps_shape": "quarvel-onnx: DeltaNet epsilon must be scalar, got shape [1]",
        "eps_zero": "quarvel-onnx: DeltaNet RMSNorm epsilon must be finite and positive",
        "no_tokens": "quarvel-onnx: DeltaNet token count must be positive",
        "nan_a": "quarvel-onnx: DeltaNet preserved parameters must be finite",
        "z_shape": "quarvel-onnx: DeltaNet z shape [2, 12] must be [4, 12]",
    }
    for name, text in texts.items():
        assert out[name].runs[0].endswith("Status Message: " + text), (name, out[name].runs)
        assert out[name].counts["qwen_deltanet"] == 0
    # A NaN write strength is no error: it spreads into head 1's state and output only.
    assert out["nan_beta"].runs == ["ok"]
    state = out["nan_beta"].outputs["next_recurrent"]
    assert np.isnan(state[1]).all() and not np.isnan(state[[0, 2]]).any()
    assert out["nan_beta"].counts["qwen_deltanet"] == 1


def test_pinned_geometry_shapes(driver, tmp_path):
    geo = dict(conv_kernel_dim=4, num_key_heads=16, num_value_heads=48, key_head_dim=128, value_head_dim=128)
    rng = np.random.default_rng(14)
    inp = random_inputs(rng, geo, 1)
    out = fx.run_cases(driver, tmp_path, [case("p", geo, inp, runs=2)])["p"]
    assert out.runs == ["ok", "ok"]
    assert out.outputs["normalized_core"].shape == (1, 6144)
    assert out.outputs["next_conv"].shape == (10240, 4)
    assert out.outputs["next_recurrent"].shape == (48, 128, 128)
    assert out.counts["qwen_deltanet"] == 2
