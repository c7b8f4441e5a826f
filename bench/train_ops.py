"""Training operators beside the equivalent torch CPU ops, one thread, in the same run.

Run with `make bench` (or `PYTHONPATH=build/python .venv/bin/python bench/train_ops.py`).
First, at about 1e6 elements, each row times on the same float32 data:
  torch      the torch CPU expression (one thread, like the native operators);
  quarvel    the autograd-layer path: tensors to arrays, the native call, results to tensors;
  convert    the tensor conversion of `quarvel.autograd` (inputs and first output), shown
             separately because it is paid by the Python boundary, not the kernel.
Then a whole training step (forward, backward) through `quarvel.autograd` on a 4096 × 4096
weight beside the same step written in torch, best of alternated runs; the ratio of the two
is printed last (target: at most 2).
"""

import math
import pathlib
import sys

import torch

from quarvel.autograd import LsqFunction, SteQuantizeFunction, _call, _flat, _like
from support.report import Report  # noqa: E402
from support.timing import best_seconds  # noqa: E402


def row(name, torch_fn, extra_args, inputs, output_shape):
    arrays = [_flat(t) for t in inputs]
    out_ref = torch.empty(0)

    def native():
        return _call(name, *arrays, *extra_args)

    def convert():
        for t in inputs:
            _flat(t)
        return _like(native_out, out_ref, output_shape)

    native_out = native()[0]
    t_torch = best_seconds(torch_fn, 5, warm_up=False)
    t_native = best_seconds(native, 5, warm_up=False)
    t_convert = best_seconds(convert, 5, warm_up=False)
    total = t_native + t_convert
    print(f"{name:<22} torch {t_torch * 1e3:9.2f} ms   quarvel {total * 1e3:9.2f} ms   "
          f"convert {t_convert * 1e3:8.2f} ms ({100 * t_convert / total:4.1f}%)")
    return f"{name} (about 1e6 values) / torch", total / t_torch


def step_ratio(name, ours, theirs, rounds=3):
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, best_seconds(ours, 2, warm_up=False))
        best_theirs = min(best_theirs, best_seconds(theirs, 2, warm_up=False))
    print(f"{name:<22} torch {best_theirs * 1e3:9.2f} ms   quarvel {best_ours * 1e3:9.2f} ms")
    return best_ours / best_theirs


def training_steps():
    g = torch.Generator().manual_seed(1)
    rows = cols = 4096
    wf = torch.randn(rows, cols, generator=g)
    s = wf.abs().mean(dim=1)
    alpha = s.clone()

    def ste_ours():
        w = wf.clone().requires_grad_(True)
        SteQuantizeFunction.apply(w, s).sum().backward()

    def ste_torch():
        w = wf.clone().requires_grad_(True)
        t = w / s[:, None]
        q = torch.where(t.abs() - t.abs().trunc() >= 0.5, t.trunc() + t.sign(), t.trunc()).clamp(-1, 1)
        (w + (q - w).detach()).sum().backward()

    def lsq_ours():
        w = wf.clone().requires_grad_(True)
        a = alpha.clone().requires_grad_(True)
        LsqFunction.apply(w, a).sum().backward()

    def lsq_torch():
        w = wf.clone().requires_grad_(True)
        a = alpha.clone().requires_grad_(True)
        grad_scale = 1.0 / math.sqrt(cols)
        a_s = a * grad_scale + (a - a * grad_scale).detach()
        t = (w / a_s[:, None]).clamp(-1, 1)
        q = t + (torch.round(t) - t).detach()
        (q * a_s[:, None]).sum().backward()

    ratios = [("ste training step 4096x4096", step_ratio("ste step", ste_ours, ste_torch)),
              ("lsq training step 4096x4096", step_ratio("lsq step", lsq_ours, lsq_torch))]
    return ratios


def main():
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(0)

    rows, cols = 1024, 1024
    wf = torch.randn(rows, cols, generator=g)
    s = wf.abs().mean(dim=1)

    def torch_ste():
        t = wf / s[:, None]
        return torch.where(t.abs() - t.abs().trunc() >= 0.5, t.trunc() + t.sign(), t.trunc()).clamp(-1, 1)

    ratios = []
    ratios.append(row("ste_quantize_forward", torch_ste, (rows, cols), [wf, s], (rows, cols)))

    # y and x of about 1e6 values: batch 4, 64 channels, length 4096, kernel 3, padding 1.
    batch, c_in, c_out, l_in, k, groups = 4, 64, 64, 4096, 3, 1
    geometry = (batch, c_in, c_out, l_in, k, 1, 1, 1, 1, groups)
    x = torch.randn(batch, c_in, l_in, generator=g)
    w = torch.randint(-1, 2, (c_out, c_in // groups, k), generator=g).float()
    scale = torch.rand(c_out, generator=g) + 0.5
    grad = torch.randn(batch, c_out, l_in, generator=g)

    def torch_conv():
        return scale[None, :, None] * torch.nn.functional.conv1d(x, w, padding=1, groups=groups)

    ratios.append(row("conv1d_forward", torch_conv, geometry, [x, w, scale], (batch, c_out, l_in)))

    xs, ws, ss = (t.clone().requires_grad_(True) for t in (x, w, scale))
    y = ss[None, :, None] * torch.nn.functional.conv1d(xs, ws, padding=1, groups=groups)

    def torch_conv_vjp():
        return torch.autograd.grad(y, (xs, ws, ss), grad, retain_graph=True)

    ratios.append(row("conv1d_vjp", torch_conv_vjp, geometry, [x, w, scale, grad], (batch, c_in, l_in)))

    report = Report()
    for name, ratio in ratios:
        report.ratio(name, ratio)
    for name, ratio in training_steps():
        report.ratio(f"quarvel.autograd / torch, {name}", ratio, at_most=2.0)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
