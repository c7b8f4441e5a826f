"""quarvel.autograd: the torch Functions call the native forward and vjp functions."""

import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from quarvel import _quarvel  # noqa: E402
from quarvel.autograd import Conv1dFunction, FsqFunction, LsqFunction, SteQuantizeFunction  # noqa: E402


def _flat(t):
    return t.detach().reshape(-1).tolist()


def _leaf(a, dtype=torch.float32):
    return torch.tensor(a, dtype=dtype, requires_grad=True)


def test_import_quarvel_does_not_import_torch():
    code = "import sys; import quarvel; print('torch' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    code = "import sys; sys.modules['torch'] = None; import quarvel; print(quarvel.compiled_backends())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['cpu']"


def test_ste_quantize_forward_and_gradient():
    rng = np.random.default_rng(0)
    wf = _leaf(rng.normal(size=(4, 3, 5)))
    s = _leaf(np.abs(rng.normal(size=4)) + 0.1)
    y = SteQuantizeFunction.apply(wf, s)
    assert y.shape == wf.shape and y.dtype == torch.float32
    assert _flat(y) == _quarvel.ste_quantize_forward(_flat(wf), _flat(s), 4, 15)
    grad = torch.tensor(rng.normal(size=(4, 3, 5)), dtype=torch.float32)
    torch.autograd.backward(y, grad)
    assert _flat(wf.grad) == _quarvel.ste_quantize_vjp(_flat(wf), _flat(s), 4, 15, _flat(grad))
    assert s.grad is None


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64])
def test_tensors_cross_as_buffers_with_the_list_values(dtype):
    # The arrays handed to the native side hold exactly what tolist() would have given.
    rng = np.random.default_rng(7)
    values = rng.normal(size=(6, 7)) * 40
    values[0, :4] = [0.0, -0.0, 1e-7, 65519.0]
    wf = torch.tensor(values).to(dtype)
    s = torch.tensor(np.abs(rng.normal(size=6)) + 0.5).to(dtype if dtype.is_floating_point else torch.float64)
    y = SteQuantizeFunction.apply(wf.to(torch.float64 if dtype == torch.int64 else dtype), s)
    want = _quarvel.ste_quantize_forward(_flat(wf), _flat(s), 6, 7)
    assert _flat(y.to(torch.float32)) == want
    assert _quarvel.ste_absmean_scale(wf.reshape(-1).numpy() if dtype in (torch.float32, torch.float64)
                                      else _flat(wf), 6, 7) == _quarvel.ste_absmean_scale(_flat(wf), 6, 7)


def test_lsq_gradients_are_the_native_vjp():
    rng = np.random.default_rng(1)
    wf = _leaf(rng.normal(size=(3, 8)))
    alpha = _leaf([0.5, 1.2, 0.0])
    q = LsqFunction.apply(wf, alpha)
    assert _flat(q) == _quarvel.lsq_forward(_flat(wf), _flat(alpha), 3, 8)
    grad = torch.tensor(rng.normal(size=(3, 8)), dtype=torch.float32)
    (q * grad).sum().backward()
    g_wf, g_alpha = _quarvel.lsq_vjp(_flat(wf), _flat(alpha), 3, 8, _flat(grad))
    assert _flat(wf.grad) == g_wf and _flat(alpha.grad) == g_alpha


@pytest.mark.parametrize("ste_kind", ["hard", "soft", "stochastic"])
def test_fsq_gradient_is_the_native_vjp(ste_kind):
    rng = np.random.default_rng(2)
    x = _leaf(rng.normal(size=(3, 2, 4)), torch.float64)
    levels = (3, 5, 8)
    y = FsqFunction.apply(x, levels, "tanh", ste_kind, 0.4, 7)
    assert y.dtype == torch.float64 and y.shape == x.shape
    assert _flat(y) == _quarvel.fsq_forward(_flat(x), 3, 8, list(levels), "tanh", ste_kind, 0.4, 7)
    grad = torch.tensor(rng.normal(size=(3, 2, 4)), dtype=torch.float64)
    torch.autograd.backward(y, grad)
    assert _flat(x.grad) == _quarvel.fsq_vjp(_flat(x), _flat(grad), 3, 8, list(levels), "tanh", ste_kind, 0.4)


def test_native_errors_pass_through():
    with pytest.raises(ValueError, match="unknown FSQ bound"):
        FsqFunction.apply(torch.zeros(1, 2), [3], "Tanh", "hard", 0.0, 0)
    with pytest.raises(ValueError, match="c_in and c_out must both be divisible by groups"):
        Conv1dFunction.apply(torch.zeros(1, 3, 4), torch.zeros(2, 1, 1), torch.ones(2), 1, 1, 0, 0, 2)


GEOMETRIES = [
    # (batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups)
    (2, 4, 6, 11, 3, 1, 1, 1, 1, 2),
    (1, 3, 3, 9, 2, 2, 2, 0, 3, 3),
    (3, 2, 4, 7, 4, 3, 1, 2, 0, 1),
    (1, 1, 2, 5, 3, 1, 2, 0, 0, 1),
]


def _inputs(g, seed, dtype):
    batch, c_in, c_out, l_in, k, *_rest, groups = g
    rng = np.random.default_rng(seed)
    x = _leaf(rng.normal(size=(batch, c_in, l_in)), dtype)
    w = _leaf(rng.integers(-1, 2, size=(c_out, c_in // groups, k)), dtype)
    scale = _leaf(rng.uniform(0.5, 1.5, size=c_out), dtype)
    return x, w, scale


def _reference(x, w, scale, g):
    _, _, _, _, _, stride, dilation, pad_left, pad_right, groups = g
    xp = torch.nn.functional.pad(x, (pad_left, pad_right))
    return scale[None, :, None] * torch.nn.functional.conv1d(xp, w, stride=stride, dilation=dilation, groups=groups)


@pytest.mark.parametrize("g", GEOMETRIES)
def test_conv1d_gradients_equal_native_and_match_torch(g):
    x, w, scale = _inputs(g, 3, torch.float64)
    y = Conv1dFunction.apply(x, w, scale, *g[5:])
    want = _reference(x, w, scale, g)
    assert y.shape == want.shape
    torch.testing.assert_close(y, want, rtol=1e-5, atol=1e-5)
    grad = torch.randn(y.shape, dtype=torch.float64, generator=torch.Generator().manual_seed(4))
    torch.autograd.backward(y, grad)
    native = _quarvel.conv1d_vjp(_flat(x), _flat(w), _flat(scale), _flat(grad), *g)
    assert [_flat(x.grad), _flat(w.grad), _flat(scale.grad)] == list(native)
    ref = [t.detach().clone().requires_grad_(True) for t in (x, w, scale)]
    torch.autograd.backward(_reference(*ref, g), grad)
    for ours, theirs in zip((x, w, scale), ref):
        torch.testing.assert_close(ours.grad, theirs.grad, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("g", GEOMETRIES[:2])
def test_conv1d_gradcheck(g):
    # The product is linear in each input, so wide finite differences are exact up to the
    # float32 rounding of the native forward.
    x, w, scale = _inputs(g, 5, torch.float64)
    assert torch.autograd.gradcheck(lambda a, b, c: Conv1dFunction.apply(a, b, c, *g[5:]), (x, w, scale),
                                    eps=1e-2, atol=1e-3, rtol=1e-3)


def test_conv1d_only_requested_gradients():
    g = GEOMETRIES[0]
    x, w, scale = _inputs(g, 6, torch.float32)
    w.requires_grad_(False)
    Conv1dFunction.apply(x, w, scale, *g[5:]).sum().backward()
    assert w.grad is None and x.grad is not None and scale.grad is not None


def _conv_args(grad=False):
    # batch 2, c_in 2, c_out 2, l_in 5, k 3, stride 1, dilation 2, pad 2/1, groups 2: l_out 4
    x = [0.1 * i - 0.4 for i in range(20)]
    w = [1.0, -1.0, 0.0, 0.5, 1.0, -1.0]
    head = [x, w, [0.5, 2.0]] + ([[float(i % 3) - 1.0 for i in range(16)]] if grad else [])
    return head + [2, 2, 2, 5, 3, 1, 2, 2, 1, 2]


_SPECIAL = [0.5, -1.0, 2.0, 0.0, float("nan"), float("inf"), -float("inf"), -0.0, 1e-45, -3.25, 0.75, 7.0]

# Each training operator with arguments that reach its kernel, special values included.
_OP_CALLS = [
    ("ste_absmean_scale", (_SPECIAL, 3, 4)),
    ("ste_quantize_forward", (_SPECIAL, [1.0, 0.5, 2.0], 3, 4)),
    ("ste_quantize_vjp", (_SPECIAL, [1.0, 0.5, 2.0], 3, 4, _SPECIAL[::-1])),
    ("lsq_forward", (_SPECIAL, [1.0, 0.0, 2.0], 3, 4)),
    ("lsq_vjp", (_SPECIAL, [1.0, 0.5, 2.0], 3, 4, _SPECIAL[::-1])),
    ("fsq_forward", (_SPECIAL, 3, 4, [3, 5, 2], "tanh", "stochastic", 0.5, 7)),
    ("fsq_vjp", (_SPECIAL, _SPECIAL[::-1], 3, 4, [3, 5, 2], "clamp", "soft", 0.5)),
    ("conv1d_forward", tuple(_conv_args())),
    ("conv1d_vjp", tuple(_conv_args(grad=True))),
]


def _bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


@pytest.mark.parametrize(("op", "args"), _OP_CALLS, ids=[op for op, _ in _OP_CALLS])
def test_dlpack_results_are_the_lists_bit_for_bit(op, args):
    listed = getattr(_quarvel, op)(*args)
    listed = list(listed) if isinstance(listed, tuple) else [listed]
    tensors = [torch.from_dlpack(c) for c in _quarvel._train_op_dlpack(op, args)]
    assert all(t.dtype == torch.float32 and t.dim() == 1 for t in tensors)
    assert [_bits(t.numpy()) for t in tensors] == [_bits(v) for v in listed]


def test_dlpack_calls_fail_as_the_functions_do():
    bad = [
        ("ste_quantize_forward", ([1.0] * 4, [1.0], 2, 2)),  # shape
        ("lsq_vjp", ([1.0],)),  # arity
        ("fsq_forward", ([0.0] * 4, 2, 2, [3, 1], "tanh", "hard", 0.5, 0)),  # level
        ("fsq_vjp", ([0.0] * 2, [0.0] * 2, 1, 2, [3], "box", "hard", 0.5)),  # bound
        ("conv1d_forward", ([0.0] * 3, [0.0], [1.0], 1, 1, 1, 3, 1, 0, 1, 0, 0, 1)),  # stride
        ("conv1d_vjp", tuple(_conv_args(grad=True)[:3] + [[1.0]] + _conv_args()[3:])),
        ("ste_absmean_scale", ("abc", 1, 3)),  # conversion
        ("ste_absmean_scale", ([1.0], -1, 1)),
    ]
    for op, args in bad:
        with pytest.raises(Exception) as direct:
            getattr(_quarvel, op)(*args)
        with pytest.raises(type(direct.value)) as through:
            _quarvel._train_op_dlpack(op, args)
        assert str(through.value) == str(direct.value)
    with pytest.raises(ValueError, match='^unknown training operator "ternary_matmul"$'):
        _quarvel._train_op_dlpack("ternary_matmul", ())
    with pytest.raises(TypeError, match="args must be a tuple"):
        _quarvel._train_op_dlpack("lsq_forward", [[1.0], [1.0], 1, 1])


def test_empty_results_become_empty_tensors():
    w = torch.zeros(0, 5, requires_grad=True)
    SteQuantizeFunction.apply(w, torch.zeros(0)).sum().backward()
    assert w.grad.shape == (0, 5)
    (scale,) = _quarvel._train_op_dlpack("ste_absmean_scale", ([], 0, 5))
    assert torch.from_dlpack(scale).shape == (0,)
