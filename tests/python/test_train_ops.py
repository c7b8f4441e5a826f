"""The training-operator functions against numpy/torch float32 formulas, libm and torch autograd."""

import ctypes
import ctypes.util
import inspect
import array
import math
import struct
import random

import numpy as np
import torch
import pytest

from float_bounds import assert_close, scale_of

F32 = np.float32
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
LIBM.tanhf.restype = LIBM.cosf.restype = ctypes.c_float
LIBM.tanhf.argtypes = LIBM.cosf.argtypes = [ctypes.c_float]


def f32(values):
    return np.asarray(values, dtype=F32)


def same_bits(got, want):
    got, want = f32(got), f32(want)
    assert got.shape == want.shape
    both_nan = np.isnan(got) & np.isnan(want)
    assert np.array_equal(got.view(np.uint32)[~both_nan], want.view(np.uint32)[~both_nan]), (got, want)


def nearest(v):
    """Round half away from zero, exactly."""
    with np.errstate(invalid="ignore"):
        t = np.trunc(v)
        return np.where(np.abs(v - t) >= F32(0.5), t + np.sign(v), t).astype(F32)


def clamp(v, lo, hi):
    return np.where(v < lo, F32(lo), np.where(v > hi, F32(hi), v)).astype(F32)


def rng_weights(rng, rows, cols, spread=2.0):
    w = rng.uniform(-spread, spread, size=(rows, cols)).astype(F32)
    # exact ties and boundaries: ±0.5·s, ±s, 0
    w.flat[:: max(1, w.size // 7)] = F32(0.5)
    return w


# ---------------------------------------------------------------------------------------
# Documentation, signatures and result shapes

DOCS = {
    "ste_absmean_scale": ("(wf, rows, cols)",
                          "Per-row AbsMean quantizer scale for `[rows, cols]` latent weights (the ternary conv weight is\n"
                          "reshaped `[C_out, (C_in/groups)·K]`, so this is the per-output-channel scale)."),
    "ste_quantize_forward": ("(wf, s_q, rows, cols)",
                             "STE forward: `trit = round(clamp(Wf/s_q, -1, 1))` in `{-1,0,+1}` (the quantized weight before scale)."),
    "ste_quantize_vjp": ("(wf, s_q, rows, cols, grad_out)",
                         "STE backward: `gWf = grad/s_q` masked to `|Wf/s_q| < 1` (stop-gradient on the scale)."),
    "lsq_forward": ("(wf, alpha, rows, cols)",
                    "LSQ forward: `q = round(clamp(Wf/α, -1, 1))·α` with a **learned** per-row step size `alpha:[rows]`."),
    "lsq_vjp": ("(wf, alpha, rows, cols, grad_out)",
                "LSQ backward: returns `(gWf, gAlpha)` — the STE weight gradient and the LSQ step-size estimator."),
    "fsq_forward": ("(x, channels, len, levels, bound, ste_kind, alpha, seed)",
                    "FSQ forward: round each channel of `x:[channels·len]` to its `L`-level grid. `ste_kind` is\n"
                    "`\"hard\"`/`\"soft\"`/`\"stochastic\"`; `bound` is `\"tanh\"`/`\"clamp\"`."),
    "fsq_vjp": ("(x, grad_out, channels, len, levels, bound, ste_kind, alpha)",
                "FSQ backward `gX`. `ste_kind` selects the straight-through estimator (`stochastic` uses the hard\n"
                "gradient); `alpha` is the soft-round annealing coefficient."),
    "conv1d_forward": ("(x, w, scale, batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups)",
                       "Ternary Conv1d forward `Y[B,C_out,L_out] = scale ⊙ conv1d(X, W)`, flat row-major buffers.\n"
                       "`x:[B·C_in·L_in]`, `w:[C_out·(C_in/groups)·K]`, `scale:[C_out]`. Returns `[B·C_out·L_out]`."),
    "conv1d_vjp": ("(x, w, scale, grad_out, batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups)",
                   "Ternary Conv1d backward. Returns `(gX, gW, gScale)` (same shapes as `x`, `w`, `scale`)."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_and_documentation(native, name):
    fn = getattr(native, name)
    signature, body = DOCS[name]
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == body
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


def test_result_shapes(native):
    wf, s = [0.3, -0.6], [1.0]
    assert isinstance(native.ste_quantize_vjp(wf, s, 1, 2, [1.0, 1.0]), list)
    out = native.lsq_vjp(wf, s, 1, 2, [1.0, 1.0])
    assert isinstance(out, tuple) and len(out) == 2 and all(isinstance(v, list) for v in out)
    out = native.conv1d_vjp([1.0, 2.0], [1.0], [1.0], [1.0, 1.0], 1, 1, 1, 2, 1, 1, 1, 0, 0, 1)
    assert isinstance(out, tuple) and [len(v) for v in out] == [2, 1, 1]
    assert all(type(v) is float for v in native.ste_absmean_scale([1, 2], 1, 2))


def test_keywords_and_any_number_sequence(native):
    want = native.ste_quantize_forward([1.0, -1.0, 6.0], [2.0], 1, 3)
    assert want == [1.0, -1.0, 1.0]
    assert native.ste_quantize_forward(cols=3, rows=1, s_q=(2,), wf=(1, -1, 6)) == want
    assert native.ste_quantize_forward(np.array([1, -1, 6], dtype=np.float32), range(2, 3), True, 3) == want
    assert native.ste_quantize_forward(bytearray([1, 255, 6]), [2.0], 1, 3) == [1.0, 1.0, 1.0]


def _elementwise(obj):
    # The same values handed over one Python object at a time.
    return [v for v in obj]


@pytest.mark.parametrize("make", [
    lambda v: np.asarray(v, dtype=np.float32),
    lambda v: np.asarray(v, dtype=np.float64),
    lambda v: array.array("f", v),
    lambda v: array.array("d", v),
    lambda v: torch.tensor(v, dtype=torch.float32).numpy(),
    lambda v: np.asarray(v, dtype=np.float64)[::2],            # not contiguous: the element path
    lambda v: np.asarray(v, dtype=">f4"),                      # not native order: the element path
    lambda v: np.asarray(v, dtype=np.float16),                 # another format: the element path
])
def test_float_buffers_give_the_element_values(native, make):
    # Awkward values: signed zeros, subnormals, f64 values that round in f32, infinities, NaN.
    values = [0.0, -0.0, 1e-45, 3e-39, 0.1, -2.5, 1e300, -1e300, 16777217.0, math.inf, -math.inf, math.nan,
              1.0000001, -7.25]
    with np.errstate(over="ignore"):
        obj = make(values)
    want = native.ste_absmean_scale(_elementwise(obj), 1, len(obj))
    got = native.ste_absmean_scale(obj, 1, len(obj))
    assert struct.pack(f"{len(want)}f", *want) == struct.pack(f"{len(got)}f", *got)
    # Through a function with two float arguments and a per-element result.
    with np.errstate(over="ignore"):
        wf = make(values)
        s_q = make([0.75] * len(wf)) if len(wf) == len(values) else make([0.75])
    rows = len(s_q) if len(s_q) == len(wf) else 1
    cols = len(wf) // rows
    a = native.ste_quantize_forward(wf, s_q, rows, cols)
    b = native.ste_quantize_forward(_elementwise(wf), _elementwise(s_q), rows, cols)
    assert struct.pack(f"{len(a)}f", *a) == struct.pack(f"{len(b)}f", *b)


def test_float_buffers_fail_as_their_elements_do(native):
    # A two-dimensional array is not read whole: its rows are elements, as before.
    with pytest.raises(TypeError) as whole:
        native.ste_absmean_scale(np.zeros((2, 3), dtype=np.float32), 2, 3)
    with pytest.raises(TypeError) as items:
        native.ste_absmean_scale(list(np.zeros((2, 3), dtype=np.float32)), 2, 3)
    assert str(whole.value) == str(items.value)
    # A torch tensor is no sequence and exports no buffer: refused as before.
    with pytest.raises(TypeError, match="'Tensor' object cannot be converted to 'Sequence'"):
        native.ste_absmean_scale(torch.zeros(3), 1, 3)
    # A buffer of the wrong length reaches the same length check.
    with pytest.raises(ValueError, match=r"^wf length must be rows\*cols$"):
        native.ste_absmean_scale(np.zeros(5, dtype=np.float32), 2, 3)
    # Nested float lists take buffers for their inner lists.
    levels_ok = native.fsq_forward(np.array([0.25, -0.5], dtype=np.float32), 1, 2, [3], "clamp", "hard", 0.0, 0)
    assert levels_ok == native.fsq_forward([0.25, -0.5], 1, 2, [3], "clamp", "hard", 0.0, 0)


def test_values_are_narrowed_to_f32(native):
    # 0.1 in f64 narrows to 0.100000001490116...
    assert native.ste_absmean_scale([0.1], 1, 1) == [float(F32(0.1))]
    assert native.ste_absmean_scale([1e300], 1, 1) == [math.inf]


# ---------------------------------------------------------------------------------------
# Argument conversion failures

@pytest.mark.parametrize("call, kind, text", [
    (lambda n: n.ste_absmean_scale("123", 1, 3), TypeError, "argument 'wf'"),
    (lambda n: n.ste_absmean_scale(5, 1, 1), TypeError, "argument 'wf'"),
    (lambda n: n.ste_absmean_scale([1.0, "x"], 1, 2), TypeError, "argument 'wf'"),
    (lambda n: n.ste_absmean_scale([1.0], 1.0, 1), TypeError, "argument 'rows'"),
    (lambda n: n.ste_absmean_scale([1.0], -1, 1), OverflowError, "can't convert negative int to unsigned"),
    (lambda n: n.ste_absmean_scale([1.0], 1, 2**64), OverflowError, "int too big to convert"),
    (lambda n: n.ste_quantize_forward([1.0], None, 1, 1), TypeError, "argument 's_q'"),
    (lambda n: n.lsq_vjp([1.0], [1.0], 1, 1, "1"), TypeError, "argument 'grad_out'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [2**32], "tanh", "hard", 0.0, 0), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [-1], "tanh", "hard", 0.0, 0), OverflowError, "negative int"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [2.0], "tanh", "hard", 0.0, 0), TypeError, "argument 'levels'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, "3", "tanh", "hard", 0.0, 0), TypeError, "argument 'levels'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [3], b"tanh", "hard", 0.0, 0), TypeError, "argument 'bound'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [3], "tanh", 1, 0.0, 0), TypeError, "argument 'ste_kind'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [3], "tanh", "hard", "0.5", 0), TypeError, "argument 'alpha'"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [3], "tanh", "hard", 0.0, -1), OverflowError, "negative int"),
    (lambda n: n.conv1d_forward([1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 0, 0, 1.5), TypeError, "argument 'groups'"),
    (lambda n: n.conv1d_vjp([1.0], [1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, -1, 0, 1), OverflowError, "negative int"),
])
def test_conversion_errors(native, call, kind, text):
    # a wrong type raises TypeError naming the argument; an int out of range its OverflowError
    with pytest.raises(kind, match=text):
        call(native)


def test_text_that_is_not_unicode_scalars_is_rejected(native):
    with pytest.raises(UnicodeEncodeError):
        native.fsq_forward([0.0], 1, 1, [3], "tanh\udcff", "hard", 0.0, 0)


def test_numbers_with_float_conversion(native):
    class Half:
        def __float__(self):
            return 0.5

    class Broken:
        def __float__(self):
            raise ZeroDivisionError("no value")

    assert native.ste_absmean_scale([Half(), np.float64(-1.5)], 1, 2) == [1.0]
    assert native.fsq_forward([0.5], 1, 1, [3], "clamp", "soft", Half(), 0) == [1.0]
    with pytest.raises(ZeroDivisionError):
        native.ste_absmean_scale([Broken()], 1, 1)


def test_a_list_changed_while_it_converts(native):
    values = [1.0, 2.0, 3.0]

    class Shrink:
        def __float__(self):
            values.clear()
            return 1.0

    values[0] = Shrink()
    # the items are iterated: a list emptied underway simply ends early
    with pytest.raises(ValueError, match=r"^wf length must be rows\*cols$"):
        native.ste_absmean_scale(values, 1, 3)


def test_type_error_texts(native):
    with pytest.raises(TypeError) as err:
        native.ste_absmean_scale("123", 1, 3)
    assert str(err.value) == "argument 'wf': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError) as err:
        native.ste_absmean_scale(5, 1, 3)
    assert str(err.value) == "argument 'wf': 'int' object cannot be converted to 'Sequence'"
    with pytest.raises(TypeError) as err:
        native.fsq_forward([0.0], 1, 1, [3], None, "hard", 0.0, 0)
    assert str(err.value) == "argument 'bound': 'NoneType' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as err:
        native.ste_absmean_scale([1.0], 1.5, 1)
    assert str(err.value).startswith("argument 'rows': ")


def test_first_failing_argument_raises(native):
    # Both wf and rows are bad: wf comes first in the signature.
    with pytest.raises(TypeError, match="argument 'wf'"):
        native.ste_absmean_scale("bad", -1, 1)
    # A conversion failure comes before any shape check.
    with pytest.raises(TypeError, match="argument 'seed'"):
        native.fsq_forward([0.0] * 5, 2, 3, [1], "Tanh", "hard", 0.0, "x")


def test_arguments_are_required(native):
    with pytest.raises(TypeError):
        native.ste_absmean_scale([1.0], 1)
    with pytest.raises(TypeError):
        native.ste_absmean_scale([1.0], 1, 1, rows=1)
    with pytest.raises(TypeError):
        native.ste_absmean_scale([1.0], 1, 1, 4)


# ---------------------------------------------------------------------------------------
# Validation messages

def _geom(**kw):
    g = dict(batch=1, c_in=2, c_out=2, l_in=4, k=3, stride=1, dilation=1, pad_left=0, pad_right=0, groups=1)
    g.update(kw)
    return g


@pytest.mark.parametrize("call, message", [
    (lambda n: n.ste_absmean_scale([1.0], 2, 1), "wf length must be rows*cols"),
    (lambda n: n.ste_quantize_forward([1.0, 2.0], [1.0, 1.0], 1, 2), "shape mismatch (wf=rows*cols, s_q=rows)"),
    (lambda n: n.ste_quantize_forward([1.0], [1.0], 1, 2), "shape mismatch (wf=rows*cols, s_q=rows)"),
    (lambda n: n.ste_quantize_vjp([1.0, 2.0], [1.0], 1, 2, [1.0]), "shape mismatch"),
    (lambda n: n.ste_quantize_vjp([1.0, 2.0], [], 1, 2, [1.0, 1.0]), "shape mismatch"),
    (lambda n: n.lsq_forward([1.0, 2.0], [], 1, 2), "shape mismatch (wf=rows*cols, alpha=rows)"),
    (lambda n: n.lsq_vjp([1.0], [1.0], 1, 1, []), "shape mismatch"),
    (lambda n: n.fsq_forward([0.0] * 3, 1, 3, [3], "Tanh", "hard", 0.0, 0),
     'unknown FSQ bound "Tanh" (want "tanh" or "clamp")'),
    # the bound is checked before the levels, the levels before the length
    (lambda n: n.fsq_forward([0.0], 2, 3, [3], "Tanh", "hard", 0.0, 0),
     'unknown FSQ bound "Tanh" (want "tanh" or "clamp")'),
    (lambda n: n.fsq_forward([0.0], 2, 3, [3], "tanh", "nope", 0.0, 0), "levels must have one entry per channel"),
    (lambda n: n.fsq_forward([0.0], 2, 3, [3, 3], "tanh", "nope", 0.0, 0), "fsq shape mismatch: x=1 (expected 6)"),
    (lambda n: n.fsq_forward([], 2, 0, [1], "a\"b\\c\n\x7f", "hard", 0.0, 0),
     'unknown FSQ bound "a\\"b\\\\c\\n\\u{7f}" (want "tanh" or "clamp")'),
    (lambda n: n.fsq_forward([0.0] * 2, 2, 1, [3], "clamp", "hard", 0.0, 0), "levels must have one entry per channel"),
    (lambda n: n.fsq_forward([0.0], 1, 1, [1], "clamp", "hard", 0.0, 0), "every FSQ level L must be >= 2"),
    (lambda n: n.fsq_forward([0.0] * 2, 2, 1, [0, 3], "clamp", "hard", 0.0, 0), "every FSQ level L must be >= 2"),
    (lambda n: n.fsq_forward([0.0] * 5, 2, 3, [3, 3], "clamp", "hard", 0.0, 0), "fsq shape mismatch: x=5 (expected 6)"),
    (lambda n: n.fsq_forward([0.0] * 6, 2, 3, [3, 3], "clamp", "Hard", 0.0, 0),
     'unknown FSQ STE "Hard" (want "hard", "soft", or "stochastic")'),
    (lambda n: n.fsq_vjp([0.0] * 6, [0.0] * 5, 2, 3, [3, 3], "clamp", "hard", 0.0), "fsq_vjp shape mismatch"),
    (lambda n: n.fsq_vjp([0.0] * 5, [0.0] * 5, 2, 3, [3, 3], "clamp", "hard", 0.0), "fsq_vjp shape mismatch"),
    (lambda n: n.fsq_vjp([0.0] * 6, [0.0] * 6, 2, 3, [3, 3], "clamp", "", 0.0),
     'unknown FSQ STE "" (want "hard", "soft", or "stochastic")'),
    (lambda n: n.fsq_vjp([0.0] * 6, [0.0] * 6, 2, 3, [3, 3], "tanh ", "hard", 0.0),
     'unknown FSQ bound "tanh " (want "tanh" or "clamp")'),
])
def test_validation_messages(native, call, message):
    with pytest.raises(ValueError) as err:
        call(native)
    assert str(err.value) == message


@pytest.mark.parametrize("geometry, message", [
    (_geom(groups=0), "groups/k/stride/dilation must be >= 1"),
    (_geom(k=0), "groups/k/stride/dilation must be >= 1"),
    (_geom(stride=0), "groups/k/stride/dilation must be >= 1"),
    (_geom(dilation=0), "groups/k/stride/dilation must be >= 1"),
    (_geom(c_in=3, groups=2), "c_in and c_out must both be divisible by groups"),
    (_geom(c_in=2, c_out=3, groups=2), "c_in and c_out must both be divisible by groups"),
    (_geom(l_in=2, k=3), "kernel (with dilation) is wider than the padded input (l_out == 0)"),
    (_geom(l_in=4, k=3, dilation=2), "kernel (with dilation) is wider than the padded input (l_out == 0)"),
    # the geometry is checked before the lengths
    (_geom(l_in=2, k=3, batch=7), "kernel (with dilation) is wider than the padded input (l_out == 0)"),
    # products past 64 bits never wrap into a small value
    (_geom(k=2**63 + 1, dilation=2, l_in=4), "kernel (with dilation) is wider than the padded input (l_out == 0)"),
])
def test_conv_geometry_messages(native, geometry, message):
    for fn, lists in ((native.conv1d_forward, 3), (native.conv1d_vjp, 4)):
        with pytest.raises(ValueError) as err:
            fn(*([[0.0]] * lists), **geometry)
        assert str(err.value) == message


def test_conv_shape_message_reports_actual_then_expected(native):
    g = _geom(l_in=4, k=3)  # x 8, w 12, scale 2
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([0.0] * 8, [0.0] * 5, [1.0] * 2, **dict(g, k=3, c_in=2, c_out=2, groups=2))
    assert str(err.value) == "conv1d shape mismatch: x=8, w=5, scale=2 (expected x=8, w=6, scale=2)"
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([0.0] * 8, [0.0] * 12, [1.0], **g)
    assert str(err.value) == "conv1d shape mismatch: x=8, w=12, scale=1 (expected x=8, w=12, scale=2)"
    ok = dict(x=[0.0] * 8, w=[0.0] * 12, scale=[1.0] * 2)
    for bad in ({"x": [0.0] * 7}, {"w": [0.0] * 13}, {"scale": [1.0]}, {"grad_out": [0.0] * 3}):
        args = dict(ok, grad_out=[0.0] * 4, **g)
        args.update(bad)
        with pytest.raises(ValueError) as err:
            native.conv1d_vjp(**args)
        assert str(err.value) == "conv1d_vjp shape mismatch (x/w/scale/grad_out inconsistent with geometry)"


def test_overflowing_products_are_shape_errors(native):
    big = 2**32
    # rows·cols wraps to 0 in 64 bits: it must not match an empty list
    with pytest.raises(ValueError, match=r"^wf length must be rows\*cols$"):
        native.ste_absmean_scale([], big, big)
    with pytest.raises(ValueError, match=r"^shape mismatch \(wf=rows\*cols, s_q=rows\)$"):
        native.ste_quantize_forward([], [], big, big)
    with pytest.raises(ValueError, match=r"^shape mismatch$"):
        native.ste_quantize_vjp([], [], big, big, [])
    with pytest.raises(ValueError, match=r"^shape mismatch \(wf=rows\*cols, alpha=rows\)$"):
        native.lsq_forward([], [], big, big)
    with pytest.raises(ValueError, match=r"^shape mismatch$"):
        native.lsq_vjp([], [], big, big, [])
    # channels·len = 2^64 wraps to 0; the expected count is printed exactly
    levels = [2] * 4
    with pytest.raises(ValueError) as err:
        native.fsq_forward([], 4, 2**62, levels, "tanh", "hard", 0.0, 0)
    assert str(err.value) == "fsq shape mismatch: x=0 (expected 18446744073709551616)"
    with pytest.raises(ValueError, match=r"^fsq_vjp shape mismatch$"):
        native.fsq_vjp([], [], 4, 2**62, levels, "tanh", "hard", 0.0)
    # batch·c_in·l_in = 2^64 wraps to 0; three factors past 64 bits print in full
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([], [0.0], [1.0], big, 1, 1, big, 1, 1, 1, 0, 0, 1)
    assert str(err.value) == ("conv1d shape mismatch: x=0, w=1, scale=1 "
                              "(expected x=18446744073709551616, w=1, scale=1)")
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([], [], [], 2**64 - 1, 2**64 - 1, 0, 2**64 - 1, 1, 1, 1, 0, 0, 1)
    assert str(err.value) == ("conv1d shape mismatch: x=0, w=0, scale=0 (expected x="
                              f"{(2**64 - 1) ** 3}, w=0, scale=0)")
    with pytest.raises(ValueError, match="conv1d_vjp shape mismatch"):
        native.conv1d_vjp([], [0.0], [1.0], [], big, 1, 1, big, 1, 1, 1, 0, 0, 1)
    # padding near 2^64 on both sides: the sum is exact, the output length passes 64 bits, and
    # the lists match, so it is the output's size that is refused, exactly
    huge = dict(batch=1, c_in=1, c_out=1, l_in=1, k=1, stride=1, dilation=1, pad_left=2**63, pad_right=2**63, groups=1)
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([1.0], [1.0], [1.0], **huge)
    assert str(err.value) == (f"conv1d output of {2**64 + 1} values (batch*c_out*l_out, l_out {2**64 + 1} from "
                              f"pad_left + l_in + pad_right = {2**64 + 1}) would not fit in memory")
    with pytest.raises(ValueError, match="conv1d_vjp shape mismatch"):
        native.conv1d_vjp([1.0], [1.0], [1.0], [1.0], **huge)


def test_padding_past_64_bits_with_a_wide_stride_is_exact(native):
    # padded = 2^64 + 1, stride 2^63: three positions, the first and last in the padding.
    g = dict(batch=1, c_in=1, c_out=1, l_in=1, k=1, stride=2**63, dilation=1, pad_left=2**63, pad_right=2**63,
             groups=1)
    assert native.conv1d_forward([5.0], [2.0], [1.0], **g) == [0.0, 10.0, 0.0]
    gx, gw, gs = native.conv1d_vjp([5.0], [2.0], [1.0], [1.0, 3.0, 7.0], **g)
    assert (gx, gw, gs) == ([6.0], [15.0], [30.0])


def test_outputs_no_memory_can_hold_are_refused_naming_their_arguments(native):
    with pytest.raises(ValueError, match=rf"^rows {2**62} is too large: one scale per row would not fit in memory$"):
        native.ste_absmean_scale([], 2**62, 0)
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 2**32, 0, 1)
    assert str(err.value) == ("conv1d output of 4294967297 values (batch*c_out*l_out, l_out 4294967297 from "
                              "pad_left + l_in + pad_right = 4294967297) would not fit in memory")
    # the padding on the right, a stride that halves it, two items of three channels
    with pytest.raises(ValueError) as err:
        native.conv1d_forward([1.0] * 6, [1.0] * 3, [1.0] * 3, 2, 3, 3, 1, 1, 2, 1, 0, 2**62, 3)
    assert str(err.value) == (f"conv1d output of {6 * (2**61 + 1)} values (batch*c_out*l_out, l_out {2**61 + 1} from "
                              f"pad_left + l_in + pad_right = {2**62 + 1}) would not fit in memory")


def test_empty_inputs(native):
    assert native.ste_absmean_scale([], 2, 0) == [0.0, 0.0]
    assert native.ste_absmean_scale([], 0, 5) == []
    assert native.ste_quantize_forward([], [], 0, 7) == []
    assert native.lsq_vjp([], [1.0, 2.0], 2, 0, []) == ([], [0.0, 0.0])
    assert native.fsq_forward([], 0, 9, [], "tanh", "hard", 0.0, 0) == []
    assert native.conv1d_forward([], [], [], 0, 0, 0, 1, 1, 1, 1, 0, 0, 1) == []


# ---------------------------------------------------------------------------------------
# Straight-through, AbsMean and LSQ against numpy float32

def test_ste_forward_and_vjp_match_numpy(native):
    rng = np.random.default_rng(1)
    rows, cols = 6, 17
    wf = rng_weights(rng, rows, cols)
    s = f32([0.5, 1.0, 0.0, -0.0, 0.3, 2.0])
    wf[4, :4] = [0.15, -0.15, 0.3, -0.3]  # ties at ±0.5 and the ±s boundary
    grad = rng.normal(size=(rows, cols)).astype(F32)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = wf / s[:, None]
        want_q = np.where(s[:, None] == 0, F32(0), clamp(nearest(t), -1, 1))
        want_g = np.where((s[:, None] != 0) & (np.abs(t) < 1), grad / s[:, None], F32(0))
    same_bits(native.ste_quantize_forward(wf.ravel().tolist(), s.tolist(), rows, cols), want_q.ravel())
    same_bits(native.ste_quantize_vjp(wf.ravel().tolist(), s.tolist(), rows, cols, grad.ravel().tolist()),
              want_g.ravel())


def test_ste_edge_cases(native):
    assert native.ste_quantize_forward([1.0, -1.0, 6.0, 0.99], [2.0], 1, 4) == [1.0, -1.0, 1.0, 0.0]
    assert native.ste_quantize_forward([1.0, -5.0], [0.0], 1, 2) == [0.0, 0.0]
    assert native.ste_quantize_vjp([2.0, -2.0, 1.0], [2.0], 1, 3, [1.0, 1.0, 4.0]) == [0.0, 0.0, 2.0]
    q = native.ste_quantize_forward([math.nan, -0.2], [1.0], 1, 2)
    assert math.isnan(q[0]) and math.copysign(1, q[1]) == -1


def test_absmean_matches_sequential_sum(native):
    rng = np.random.default_rng(2)
    wf = (rng.normal(size=(5, 301)) * 10.0 ** rng.integers(-3, 4, size=(5, 301))).astype(F32)
    want = np.cumsum(np.abs(wf), axis=1, dtype=F32)[:, -1] / F32(301)
    same_bits(native.ste_absmean_scale(wf.ravel().tolist(), 5, 301), want)
    assert native.ste_absmean_scale([1.0, -3.0], 1, 2) == [2.0]


def _lsq_reference(wf, alpha, grad):
    rows, cols = wf.shape
    with np.errstate(divide="ignore", invalid="ignore"):
        live = ~(alpha <= 0)[:, None]
        v = wf / alpha[:, None]
        q = np.where(live, alpha[:, None] * clamp(nearest(v), -1, 1), F32(0))
        inside = np.abs(v) < 1
        gw = np.where(live & inside, grad, F32(0))
        sgn = np.where(np.isnan(v), v, np.copysign(F32(1), v))
        terms = np.where(inside, grad * (nearest(v) - v), grad * sgn).astype(F32)
        acc = np.cumsum(terms, axis=1, dtype=F32)[:, -1]
        g = F32(1) / np.sqrt(F32(cols))
        ga = np.where(live[:, 0], g * acc, F32(0))
    return q, gw, ga


def test_lsq_matches_numpy(native):
    rng = np.random.default_rng(3)
    rows, cols = 7, 23
    wf = rng_weights(rng, rows, cols, spread=1.5)
    alpha = f32([0.5, 0.0, -1.0, 1.3, 0.25, math.nan, 2.0])
    wf[0, :4] = [-0.3, 0.2, 0.26, 5.0]
    wf[3, 0] = math.inf
    grad = rng.normal(size=(rows, cols)).astype(F32)
    q, gw, ga = _lsq_reference(wf, alpha, grad)
    got_q = native.lsq_forward(wf.ravel().tolist(), alpha.tolist(), rows, cols)
    same_bits(got_q, q.ravel())
    assert got_q[:4] == [-0.5, 0.0, 0.5, 0.5]
    got_gw, got_ga = native.lsq_vjp(wf.ravel().tolist(), alpha.tolist(), rows, cols, grad.ravel().tolist())
    same_bits(got_gw, gw.ravel())
    same_bits(got_ga, ga)
    assert math.isnan(got_ga[5])


def test_lsq_step_gradient_scale(native):
    # cols = 4: gAlpha = 0.5 · Σ grad·sgn for weights outside (-a, a)
    gw, ga = native.lsq_vjp([2.0, -3.0, 4.0, 1.0], [1.0], 1, 4, [1.0, 2.0, 3.0, 4.0])
    assert gw == [0.0, 0.0, 0.0, 0.0] and ga == [0.5 * (1 - 2 + 3 + 4)]


# ---------------------------------------------------------------------------------------
# FSQ against libm and a plain-Python generator

def _draw(seed, i):
    s = ((seed ^ ((i * 0x9E3779B97F4A7C15) & (2**64 - 1))) | 1) & (2**64 - 1)
    s ^= (s << 13) & (2**64 - 1)
    s ^= s >> 7
    s ^= (s << 17) & (2**64 - 1)
    return F32(s % 1000000) / F32(1000000.0)


def _fsq_reference(x, length, levels, bound, kind, seed=0):
    out = []
    for i, xi in enumerate(f32(x)):
        m = F32(levels[i // length] - 1)
        z = F32(LIBM.tanhf(xi)) if bound == "tanh" else clamp(xi, -1, 1)
        u = F32(F32(F32(z + F32(1)) * F32(0.5)) * m)
        if kind == "stochastic":
            u = clamp(u, 0, m)
            fl = np.floor(u)
            q = F32(fl + 1) if _draw(seed, i) < F32(u - fl) else fl
        else:
            q = np.floor(F32(u + F32(0.5))) if u >= 0 else np.ceil(F32(u - F32(0.5)))
        q = clamp(F32(q), 0, m)
        out.append(F32(F32(q / m) + F32(q / m)) - F32(1))
    return f32(out)


def _fsq_inputs():
    rng = np.random.default_rng(4)
    x = rng.normal(scale=1.5, size=3 * 40).astype(F32)
    x[:8] = [0.0, 0.5, -0.5, 1.0, -1.0, 7.0, -7.0, 2 * F32(0.49999997) - 1]
    return x, 40, [2, 3, 7]


@pytest.mark.parametrize("bound", ["tanh", "clamp"])
@pytest.mark.parametrize("kind", ["hard", "soft", "stochastic"])
def test_fsq_forward_matches_reference(native, bound, kind):
    x, length, levels = _fsq_inputs()
    got = native.fsq_forward(x.tolist(), 3, length, levels, bound, kind, 0.75, 987654321)
    same_bits(got, _fsq_reference(x, length, levels, bound, kind, 987654321))


def test_fsq_forward_edge_cases(native):
    assert native.fsq_forward([0.0, 0.5, 1.5, -3.0], 1, 4, [3], "clamp", "hard", 0.0, 0) == [0.0, 1.0, 1.0, -1.0]
    assert set(native.fsq_forward([-2.0, -0.1, 0.0, 0.1, 9.0], 1, 5, [2], "tanh", "hard", 0.0, 0)) == {-1.0, 1.0}
    # 0.49999997 + 0.5 is 1.0 in f32: u just below one half rounds up
    x = float(2 * F32(0.49999997) - 1)
    assert native.fsq_forward([x], 1, 1, [2], "clamp", "hard", 0.0, 0) == [1.0]
    # soft rounds like hard in the forward, whatever alpha
    x, length, levels = _fsq_inputs()
    assert native.fsq_forward(x.tolist(), 3, length, levels, "tanh", "soft", 123.0, 0) == \
        native.fsq_forward(x.tolist(), 3, length, levels, "tanh", "hard", -5.0, 9)


def test_fsq_stochastic_repeats_and_is_per_element(native):
    x = np.linspace(-1, 1, 257).astype(F32).tolist()
    a = native.fsq_forward(x, 1, 257, [6], "clamp", "stochastic", 0.0, 42)
    assert a == native.fsq_forward(x, 1, 257, [6], "clamp", "stochastic", 0.0, 42)
    assert a != native.fsq_forward(x, 1, 257, [6], "clamp", "stochastic", 0.0, 44)
    # the low bit of the seed is forced to 1 in every state: 42 and 43 draw alike
    assert a == native.fsq_forward(x, 1, 257, [6], "clamp", "stochastic", 0.0, 43)
    # element 100's draw depends on its index only
    assert native.fsq_forward(x[:101], 1, 101, [6], "clamp", "stochastic", 0.0, 42)[100] == a[100]
    # exact grid points never move
    grid = [-1.0, -0.5, 0.0, 0.5, 1.0]
    for seed in (0, 1, 2**64 - 1):
        assert native.fsq_forward(grid, 1, 5, [5], "clamp", "stochastic", 0.0, seed) == grid


def _fsq_vjp_reference(x, grad, length, levels, bound, kind, alpha):
    out = []
    for i, (xi, gi) in enumerate(zip(f32(x), f32(grad))):
        m = F32(levels[i // length] - 1)
        if bound == "clamp":
            gate = F32(1) if abs(xi) < 1 else F32(0)
            if kind == "soft":
                z = clamp(xi, -1, 1)
                theta = F32(F32(F32(F32(z + F32(1)) * F32(0.5)) * m) * F32(6.2831855))
                out.append(gate * F32(gi * F32(F32(1) - F32(F32(alpha) * F32(LIBM.cosf(theta))))))
            else:
                out.append(F32(gi * gate))
        else:
            t = F32(LIBM.tanhf(xi))
            d = F32(F32(1) - F32(t * t))
            if kind == "soft":
                theta = F32(F32(F32(F32(t + F32(1)) * F32(0.5)) * m) * F32(6.2831855))
                out.append(d * F32(gi * F32(F32(1) - F32(F32(alpha) * F32(LIBM.cosf(theta))))))
            else:
                out.append(F32(gi * d))
    return f32(out)


@pytest.mark.parametrize("bound", ["tanh", "clamp"])
@pytest.mark.parametrize("kind", ["hard", "soft", "stochastic"])
def test_fsq_vjp_matches_reference(native, bound, kind):
    x, length, levels = _fsq_inputs()
    grad = np.random.default_rng(5).normal(size=x.size).astype(F32)
    got = native.fsq_vjp(x.tolist(), grad.tolist(), 3, length, levels, bound, kind, 0.3)
    same_bits(got, _fsq_vjp_reference(x, grad, length, levels, bound, kind, 0.3))


def test_fsq_vjp_edge_cases(native):
    x, g = [-1.0, 1.0, 0.5, -2.0], [3.0, 3.0, 3.0, 3.0]
    hard = native.fsq_vjp(x, g, 1, 4, [3], "clamp", "hard", 0.0)
    assert hard == [0.0, 0.0, 3.0, 0.0]
    assert native.fsq_vjp(x, g, 1, 4, [3], "clamp", "stochastic", 0.9) == hard
    assert native.fsq_vjp(x, g, 1, 4, [3], "clamp", "soft", 0.0) == hard


def test_fsq_agrees_with_torch_within_rounding(native):
    torch = pytest.importorskip("torch")
    x, length, levels = _fsq_inputs()
    grad = np.random.default_rng(6).normal(size=x.size).astype(F32)
    # The derivative in float64. Near |x| = 7, 1 - tanh^2 cancels, so one unit in the last place
    # of a float32 tanh is a large share of it: the bound is relative to the gradient's magnitude.
    t = np.tanh(x.astype(np.float64))
    want = grad * (1 - t * t)
    got = f32(native.fsq_vjp(x.tolist(), grad.tolist(), 3, length, levels, "tanh", "hard", 0.0))
    assert_close(got, want, 4, scale=scale_of(grad))
    z = torch.clamp(torch.from_numpy(x), -1, 1)
    m = torch.tensor(np.repeat(np.array(levels, dtype=F32) - 1, length))
    u = (z + 1) * 0.5 * m
    q = torch.where(u >= 0, torch.floor(u + 0.5), torch.ceil(u - 0.5)).clamp(torch.zeros_like(m), m)
    y = (q / m + q / m) - 1
    assert native.fsq_forward(x.tolist(), 3, length, levels, "clamp", "hard", 0.0, 0) == y.tolist()


# ---------------------------------------------------------------------------------------
# conv1d against torch in float64 and a float32 literal sum

def _random_geometry(r):
    groups = r.choice([1, 1, 2, 3])
    k, dilation = r.randint(1, 4), r.randint(1, 3)
    span = dilation * (k - 1) + 1
    pad_left, pad_right = r.randint(0, 3), r.randint(0, 3)
    l_in = max(1, span - pad_left - pad_right) + r.randint(0, 9)
    return dict(batch=r.randint(1, 3), c_in=groups * r.randint(1, 3), c_out=groups * r.randint(1, 3), l_in=l_in,
                k=k, stride=r.randint(1, 3), dilation=dilation, pad_left=pad_left, pad_right=pad_right, groups=groups)


def _tensors(g, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(g["batch"], g["c_in"], g["l_in"])).astype(F32)
    w = rng.integers(-1, 2, size=(g["c_out"], g["c_in"] // g["groups"], g["k"])).astype(F32)
    scale = rng.uniform(0.2, 2.0, size=g["c_out"]).astype(F32)
    return x, w, scale


def _torch_conv(torch, x, w, scale, g):
    xp = torch.nn.functional.pad(x, (g["pad_left"], g["pad_right"]))
    y = torch.nn.functional.conv1d(xp, w, stride=g["stride"], dilation=g["dilation"], groups=g["groups"])
    return scale[None, :, None] * y


@pytest.mark.parametrize("seed", range(24))
def test_conv1d_matches_torch_float64(native, seed):
    torch = pytest.importorskip("torch")
    g = _random_geometry(random.Random(seed))
    x, w, scale = _tensors(g, seed)
    xt, wt, st = (torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in (x, w, scale))
    y = _torch_conv(torch, xt, wt, st, g)
    got = native.conv1d_forward(x.ravel().tolist(), w.ravel().tolist(), scale.tolist(), **g)
    np.testing.assert_allclose(got, y.detach().numpy().ravel(), rtol=1e-5, atol=1e-5)
    grad = np.random.default_rng(seed + 100).normal(size=y.shape).astype(F32)
    y.backward(torch.tensor(grad, dtype=torch.float64))
    gx, gw, gs = native.conv1d_vjp(x.ravel().tolist(), w.ravel().tolist(), scale.tolist(), grad.ravel().tolist(), **g)
    np.testing.assert_allclose(gx, xt.grad.numpy().ravel(), rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(gw, wt.grad.numpy().ravel(), rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(gs, st.grad.numpy().ravel(), rtol=1e-5, atol=1e-4)


def _literal_forward(x, w, scale, g):
    """The forward's fixed order in float32: ascending q from +0.0, then times the scale."""
    b_, c_in, l_in = x.shape
    c_out, cin_g, k = w.shape
    cout_g = c_out // g["groups"]
    padded = g["pad_left"] + l_in + g["pad_right"]
    l_out = (padded - (g["dilation"] * (k - 1) + 1)) // g["stride"] + 1
    y = np.zeros((b_, c_out, l_out), dtype=F32)
    for grp in range(g["groups"]):
        acc = np.zeros((b_, cout_g, l_out), dtype=F32)
        for j in range(cin_g):
            for r in range(k):
                col = np.zeros((b_, l_out), dtype=F32)
                for t in range(l_out):
                    p = t * g["stride"] + r * g["dilation"] - g["pad_left"]
                    if 0 <= p < l_in:
                        col[:, t] = x[:, grp * cin_g + j, p]
                wq = w[grp * cout_g:(grp + 1) * cout_g, j, r]
                acc = (col[:, None, :] * wq[None, :, None]).astype(F32) + acc
        y[:, grp * cout_g:(grp + 1) * cout_g] = acc * scale[None, grp * cout_g:(grp + 1) * cout_g, None]
    return y


@pytest.mark.parametrize("seed", range(6))
def test_conv1d_forward_is_the_literal_f32_sum(native, seed):
    g = _random_geometry(random.Random(1000 + seed))
    x, w, scale = _tensors(g, seed)
    w = np.random.default_rng(seed).normal(size=w.shape).astype(F32)  # non-ternary weights round
    got = native.conv1d_forward(x.ravel().tolist(), w.ravel().tolist(), scale.tolist(), **g)
    same_bits(got, _literal_forward(x, w, scale, g).ravel())


def test_conv1d_edge_cases(native):
    # dilation 2, k 3, l_in 5: one output reading positions 0, 2, 4
    assert native.conv1d_forward([1, 2, 3, 4, 5], [1, 10, 100], [1.0], 1, 1, 1, 5, 3, 1, 2, 0, 0, 1) == [531.0]
    # stride 2, l_in 6, k 2: three outputs
    assert len(native.conv1d_forward([0.0] * 6, [1, 1], [1.0], 1, 1, 1, 6, 2, 2, 1, 0, 0, 1)) == 3
    # pad_left 1, k 3: output 0 reads position -1 as zero
    assert native.conv1d_forward([1, 2], [100, 10, 1], [1.0], 1, 1, 1, 2, 3, 1, 1, 1, 0, 1) == [12.0]
    # groups 2, c_in = c_out = 2: each output channel sees its own input channel
    gx, gw, gs = native.conv1d_vjp([1, 2], [1, 1], [1.0, 2.0], [1.0, 1.0], 1, 2, 2, 1, 1, 1, 1, 0, 0, 2)
    assert native.conv1d_forward([1, 2], [1, 1], [1.0, 2.0], 1, 2, 2, 1, 1, 1, 1, 0, 0, 2) == [1.0, 4.0]
    assert (gx, gw, gs) == ([1.0, 2.0], [1.0, 4.0], [1.0, 2.0])
    # padded positions receive no gradient; covered positions sum their taps
    gx, _, _ = native.conv1d_vjp([1, 2, 3], [1, 1, 1], [1.0], [1.0, 1.0, 1.0], 1, 1, 1, 3, 3, 1, 1, 1, 1, 1)
    assert gx == [2.0, 3.0, 2.0]


def _literal_vjp(x, w, scale, grad, g):
    """The backward's fixed orders in float32: the scaled-matmul loops i, j, q per (b, group),
    block sums added over batch items in order, col2im in the order t, j, r."""
    b_, c_in, l_in = x.shape
    c_out, cin_g, k = w.shape
    groups, stride, dilation, pad_left = g["groups"], g["stride"], g["dilation"], g["pad_left"]
    cout_g, kw, l_out = c_out // groups, cin_g * k, grad.shape[2]
    gx = np.zeros_like(x)
    gw = np.zeros((c_out, kw), dtype=F32)
    gs = np.zeros(c_out, dtype=F32)
    wf = w.reshape(c_out, kw)
    for b in range(b_):
        for grp in range(groups):
            patch = np.zeros((l_out, kw), dtype=F32)
            for t in range(l_out):
                for j in range(cin_g):
                    for r in range(k):
                        p = t * stride + r * dilation - pad_left
                        if 0 <= p < l_in:
                            patch[t, j * k + r] = x[b, grp * cin_g + j, p]
            wg = wf[grp * cout_g:(grp + 1) * cout_g]
            sg = scale[grp * cout_g:(grp + 1) * cout_g]
            gp = np.zeros_like(patch)
            gwg = np.zeros_like(wg)
            gsg = np.zeros(cout_g, dtype=F32)
            for i in range(l_out):
                for o in range(cout_g):
                    gy = grad[b, grp * cout_g + o, i]
                    h = F32(gy * sg[o])
                    dot = F32(0)
                    for q in range(kw):
                        dot = F32(F32(patch[i, q] * wg[o, q]) + dot)
                    gp[i] = (h * wg[o]).astype(F32) + gp[i]
                    gwg[o] = (h * patch[i]).astype(F32) + gwg[o]
                    gsg[o] = F32(F32(gy * dot) + gsg[o])
            gs[grp * cout_g:(grp + 1) * cout_g] = gsg + gs[grp * cout_g:(grp + 1) * cout_g]
            gw[grp * cout_g:(grp + 1) * cout_g] = gwg + gw[grp * cout_g:(grp + 1) * cout_g]
            for t in range(l_out):
                for j in range(cin_g):
                    for r in range(k):
                        p = t * stride + r * dilation - pad_left
                        if 0 <= p < l_in:
                            gx[b, grp * cin_g + j, p] = F32(gp[t, j * k + r] + gx[b, grp * cin_g + j, p])
    return gx, gw, gs


@pytest.mark.parametrize("seed", range(10))
def test_conv1d_vjp_is_the_literal_f32_order(native, seed):
    g = _random_geometry(random.Random(2000 + seed))
    x, w, scale = _tensors(g, seed)
    rng = np.random.default_rng(seed + 7)
    w = rng.normal(size=w.shape).astype(F32)
    y = native.conv1d_forward(x.ravel().tolist(), w.ravel().tolist(), scale.tolist(), **g)
    l_out = len(y) // (g["batch"] * g["c_out"])
    grad = rng.normal(size=(g["batch"], g["c_out"], l_out)).astype(F32)
    got = native.conv1d_vjp(x.ravel().tolist(), w.ravel().tolist(), scale.tolist(), grad.ravel().tolist(), **g)
    for ours, want in zip(got, _literal_vjp(x, w, scale, grad, g)):
        same_bits(ours, want.ravel())
