"""PyTorch autograd functions over the native training operators.

Each function hands flat arrays to one forward function of :mod:`quarvel._quarvel` and, in
its backward pass, to the matching vector-Jacobian function; results come back as tensors of
the input's dtype and device (the native side hands its result buffers over through DLPack,
with exactly the values the list-returning functions give). Arguments and defaults are those
of the native functions; the native side checks every shape and configuration and computes
in float32.

Weights of the straight-through and LSQ functions are ``[rows, ...]``: the first dimension is
the row, everything after it one row's columns. FSQ inputs are ``[channels, ...]`` in the
same way. Conv1d takes ``x [B, C_in, L_in]``, ``w [C_out, C_in/groups, K]`` and
``scale [C_out]``.

This module imports torch; ``import quarvel`` alone does not.
"""

import math

import torch

from . import _quarvel

__all__ = ["SteQuantizeFunction", "LsqFunction", "FsqFunction", "Conv1dFunction"]


def _flat(t):
    # A flat float32 or float64 array, which the native side reads as one buffer with exactly
    # the values tolist() would give one by one: half and bfloat16 widen exactly to float32,
    # and any other dtype goes through float64, as a Python number would.
    t = t.detach().reshape(-1)
    if t.dtype not in (torch.float32, torch.float64):
        t = t.to(torch.float32 if t.is_floating_point() else torch.float64)
    return t.cpu().contiguous().numpy()


def _call(op, *args):
    # The native function `op` called with `args`: the same checks, errors and values, with each
    # result a flat float32 tensor over the native buffer instead of a list of Python floats.
    return [torch.from_dlpack(capsule) for capsule in _quarvel._train_op_dlpack(op, args)]


def _like(flat, ref, shape):
    return flat.to(dtype=ref.dtype, device=ref.device).reshape(shape)


def _rows_cols(wf):
    if wf.dim() == 0:
        raise ValueError("weights need a row dimension")
    return wf.shape[0], math.prod(wf.shape[1:])


class SteQuantizeFunction(torch.autograd.Function):
    """Trits of ``wf`` under the per-row scale ``s_q``; the scale gets no gradient."""

    @staticmethod
    def forward(ctx, wf, s_q):
        rows, cols = _rows_cols(wf)
        ctx.save_for_backward(wf, s_q)
        return _like(*_call("ste_quantize_forward", _flat(wf), _flat(s_q), rows, cols), wf, wf.shape)

    @staticmethod
    def backward(ctx, grad):
        wf, s_q = ctx.saved_tensors
        rows, cols = _rows_cols(wf)
        (g_wf,) = _call("ste_quantize_vjp", _flat(wf), _flat(s_q), rows, cols, _flat(grad))
        return _like(g_wf, wf, wf.shape), None


class LsqFunction(torch.autograd.Function):
    """LSQ ternary quantization of ``wf`` with the learned per-row step ``alpha``."""

    @staticmethod
    def forward(ctx, wf, alpha):
        rows, cols = _rows_cols(wf)
        ctx.save_for_backward(wf, alpha)
        return _like(*_call("lsq_forward", _flat(wf), _flat(alpha), rows, cols), wf, wf.shape)

    @staticmethod
    def backward(ctx, grad):
        wf, alpha = ctx.saved_tensors
        rows, cols = _rows_cols(wf)
        g_wf, g_alpha = _call("lsq_vjp", _flat(wf), _flat(alpha), rows, cols, _flat(grad))
        return _like(g_wf, wf, wf.shape), _like(g_alpha, alpha, alpha.shape)


class FsqFunction(torch.autograd.Function):
    """FSQ of ``x [channels, ...]`` onto per-channel grids of ``levels`` points."""

    @staticmethod
    def forward(ctx, x, levels, bound, ste_kind, alpha, seed):
        channels, length = _rows_cols(x)
        levels = list(levels)
        ctx.save_for_backward(x)
        ctx.config = (channels, length, levels, bound, ste_kind, alpha)
        (y,) = _call("fsq_forward", _flat(x), channels, length, levels, bound, ste_kind, alpha, seed)
        return _like(y, x, x.shape)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        channels, length, levels, bound, ste_kind, alpha = ctx.config
        (g_x,) = _call("fsq_vjp", _flat(x), _flat(grad), channels, length, levels, bound, ste_kind, alpha)
        return _like(g_x, x, x.shape), None, None, None, None, None


class Conv1dFunction(torch.autograd.Function):
    """``scale[None, :, None] * conv1d(x, w)`` with explicit left and right padding."""

    @staticmethod
    def forward(ctx, x, w, scale, stride, dilation, pad_left, pad_right, groups):
        batch, c_in, l_in = x.shape
        c_out, _, k = w.shape
        geometry = (batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups)
        (y,) = _call("conv1d_forward", _flat(x), _flat(w), _flat(scale), *geometry)
        l_out = (pad_left + l_in + pad_right - (dilation * (k - 1) + 1)) // stride + 1
        ctx.save_for_backward(x, w, scale)
        ctx.geometry = geometry
        return _like(y, x, (batch, c_out, l_out))

    @staticmethod
    def backward(ctx, grad):
        x, w, scale = ctx.saved_tensors
        g_x, g_w, g_scale = _call("conv1d_vjp", _flat(x), _flat(w), _flat(scale), _flat(grad), *ctx.geometry)
        need = ctx.needs_input_grad
        return (
            _like(g_x, x, x.shape) if need[0] else None,
            _like(g_w, w, w.shape) if need[1] else None,
            _like(g_scale, scale, scale.shape) if need[2] else None,
            None, None, None, None, None,
        )
