"""ternary_matmul: argument checks in their order, and the product against a numpy reference
of the same int8 activation quantisation, bit for bit, under both packed row formats."""

import numpy as np
import pytest

from onnx_op_fixture import sequential_ternary_dot


def reference(activations, weights, scale):
    """Per-row absmax int8 quantisation, an exact integer sum per output, then
    (f32 scale x sum) x activation scale, each product rounded to f32."""
    x = np.asarray(activations, dtype=np.float32)
    w = np.asarray(weights, dtype=np.int64)
    out = np.zeros((x.shape[0], w.shape[0]), dtype=np.float32)
    for i, row in enumerate(x):
        absmax = np.float32(0.0)
        for v in row:
            if np.abs(v) > absmax:
                absmax = np.abs(v)
        if absmax == 0:
            continue
        inv = np.float32(127.0) / absmax
        q = np.clip(np.rint(row * inv), -128, 127).astype(np.float32)
        act_scale = absmax / np.float32(127.0)
        for j, wr in enumerate(w):
            total = sequential_ternary_dot(q, wr)
            out[i, j] = np.float32(np.float32(np.float32(scale) * total) * act_scale)
    return out


def bits(rows):
    return np.asarray(rows, dtype=np.float32).view(np.uint32)


def test_documented_example(native):
    out = native.ternary_matmul([[1.0, 2.0]], [[1, -1], [0, 1]], 0.5)
    assert len(out) == 1 and len(out[0]) == 2
    assert all(type(v) is float for v in out[0])
    assert np.array_equal(bits(out), bits(reference([[1.0, 2.0]], [[1, -1], [0, 1]], 0.5)))


@pytest.mark.parametrize("weights_env", ["tq1", "tq2"])
def test_matches_the_reference_bitwise_in_both_formats(weights_env, monkeypatch, native):
    monkeypatch.setenv("QUARVEL_WEIGHTS", weights_env)
    rng = np.random.default_rng(7)
    for m, n, k in [(1, 1, 1), (3, 5, 300), (4, 7, 513), (2, 3, 256)]:
        x = rng.standard_normal((m, k)).astype(np.float32)
        x[0, 0] = 0.0
        if m > 2:
            x[2] = 0.0  # an all-zero activation row gives +0.0 outputs
        w = rng.integers(-1, 2, size=(n, k))
        scale = 0.37
        out = native.ternary_matmul(x.tolist(), w.tolist(), scale)
        assert np.array_equal(bits(out), bits(reference(x, w, scale))), (m, n, k)


def test_bad_weights_variable_is_a_runtime_error(monkeypatch, native):
    monkeypatch.setenv("QUARVEL_WEIGHTS", "TQ1")
    with pytest.raises(RuntimeError, match='^backend error: QUARVEL_WEIGHTS="TQ1" — use tq1 or tq2$'):
        native.ternary_matmul([[1.0]], [[1]], 1.0)


DEVICE_CUDA = "this Quarvel wheel was not compiled with CUDA support"
DEVICE_BAD_CUDA = "CUDA device must be `cuda` or `cuda:<ordinal>`"
DEVICE_UNKNOWN = "device must be `cpu`, `cuda`, or `cuda:<ordinal>`"


@pytest.mark.parametrize(
    "args, message",
    [
        (([[1.0]], [[1]], 1.0, "cuda"), DEVICE_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:0"), DEVICE_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:+007"), DEVICE_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:18446744073709551615"), DEVICE_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:18446744073709551616"), DEVICE_BAD_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:"), DEVICE_BAD_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:x"), DEVICE_BAD_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:+"), DEVICE_BAD_CUDA),
        (([[1.0]], [[1]], 1.0, "cuda:-1"), DEVICE_BAD_CUDA),
        (([[1.0]], [[1]], 1.0, "gpu"), DEVICE_UNKNOWN),
        (([[1.0]], [[1]], 1.0, "CPU"), DEVICE_UNKNOWN),
        (([[1.0]], [[1]], 1.0, "cuda0"), DEVICE_UNKNOWN),
        (([[1.0]], [[1]], 1.0, ""), DEVICE_UNKNOWN),
        (([], [[1]], 1.0, "gpu"), DEVICE_UNKNOWN),  # the device is checked first
        (([], [[1]], 1.0), "activations must have at least one row"),
        (([[1.0]], [], 1.0), "weights must have at least one row"),
        (([[]], [[1]], 1.0), "activation rows must be non-empty"),
        (([[1.0], [1.0, 2.0]], [[1]], 1.0), "all activation rows must have the same length K"),
        (([[1.0, 2.0]], [[1, 0, 1]], 1.0), "every weight row must have length K = 2 (the activation width)"),
        (([[1.0, 2.0]], [[1, 2], [1]], 1.0), "every weight row must have length K = 2 (the activation width)"),
        (([[1.0, 2.0]], [[1, 2]], 1.0), "weight value 2 is not ternary (must be -1, 0, or 1)"),
        (([[1.0, 2.0]], [[0, 0], [-5, 1]], 1.0), "weight value -5 is not ternary (must be -1, 0, or 1)"),
    ],
)
def test_value_errors_in_their_order(args, message, native):
    with pytest.raises(ValueError) as info:
        native.ternary_matmul(*args)
    assert str(info.value) == message


def test_conversion_errors_name_the_argument(native):
    with pytest.raises(TypeError, match="argument 'device'"):
        native.ternary_matmul([[1.0]], [[1]], 1.0, 3)
    with pytest.raises(TypeError, match="argument 'weights'"):
        native.ternary_matmul([[1.0]], [[1.5]], 1.0)
    with pytest.raises(TypeError, match="argument 'scale'"):
        native.ternary_matmul([[1.0]], [[1]], "x")
    assert native.ternary_matmul(activations=[[2.0]], weights=[[1]], scale=1, device="cpu") == [[2.0]]


def test_text_signature_and_doc(native):
    fn = native.ternary_matmul
    assert fn.__text_signature__ == '(activations, weights, scale, device="cpu")'
    assert fn.__doc__.splitlines()[0] == "Run one ternary mpGEMM: `out[m, n] = scale · Σ_k act[m, k] · w[n, k]`."
    assert fn.__doc__.splitlines()[-1] == "panic."

