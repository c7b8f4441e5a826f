"""The native ternary linear layer over DLPack and its packed-weight cache, checked against
torch in float64."""

import gc

import pytest
import torch
from torch.utils.dlpack import from_dlpack

SMALLEST_NORMAL = 1.1754944e-38


class Owner(torch.nn.Module):
    pass


@pytest.fixture(autouse=True)
def clean_cache(native):
    native._ternary_linear_cache_clear()
    yield
    native._ternary_linear_cache_clear()


def ternary(master, scales):
    d = torch.clamp(scales.double(), min=SMALLEST_NORMAL)[:, None]
    t = torch.clamp(torch.round(master.double() / d), -1, 1)  # torch rounds half to even
    return torch.where(scales[:, None] == 0, torch.zeros_like(t), torch.nan_to_num(t, nan=0.0))


def strict_mask(master, scales):
    d = torch.clamp(scales.double(), min=SMALLEST_NORMAL)[:, None]
    return (torch.abs(master.double() / d) < 1) & (scales[:, None] > 0)


def forward(native, x, w, bias, scales, owner, version=0, storage=0):
    out = native._ternary_linear_cpu_dlpack(x, w, bias, scales, owner, version, storage)
    return None if out is None else from_dlpack(out)


def case(rows=5, cols=300, batch=(3,), seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(*batch, cols, generator=g)
    w = torch.randn(rows, cols, generator=g)
    s = torch.rand(rows, generator=g) + 0.25
    b = torch.randn(rows, generator=g)
    return x, w, s, b


@pytest.mark.parametrize("batch", [(), (3,), (2, 3)])
def test_forward_matches_float64_torch(native, batch):
    x, w, s, b = case(batch=batch)
    y = forward(native, x, w, b, s, Owner())
    expected = x.double() @ (s.double()[:, None] * ternary(w, s)).T + b.double()
    assert y.dtype == torch.float32
    assert y.shape == (*batch, 5)
    torch.testing.assert_close(y.double(), expected, rtol=1e-5, atol=1e-4)


def test_backward_matches_float64_autograd_with_strict_mask(native):
    x, w, s, b = case(batch=(2, 3))
    owner = Owner()
    g = torch.randn(2, 3, 5, generator=torch.Generator().manual_seed(9))
    assert forward(native, x, w, b, s, owner) is not None
    gi, gm, gb = (from_dlpack(t) for t in native._ternary_linear_backward_cpu_dlpack(g, x, w, s, owner, 0, 0, True))

    xd = x.double().requires_grad_()
    effective = (s.double()[:, None] * ternary(w, s)).requires_grad_()
    bd = b.double().requires_grad_()
    (xd @ effective.T + bd).backward(g.double())
    torch.testing.assert_close(gi.double(), xd.grad, rtol=1e-5, atol=1e-4)
    straight_through = g.double().reshape(-1, 5).T @ x.double().reshape(-1, 300)
    torch.testing.assert_close(gm.double(), straight_through * strict_mask(w, s), rtol=1e-5, atol=1e-4)
    torch.testing.assert_close(gb.double(), bd.grad, rtol=1e-5, atol=1e-4)
    assert gi.shape == x.shape and gm.shape == w.shape and gb.shape == (5,)


def test_ternarisation_ties_to_even_and_strict_mask(native):
    w = torch.tensor([[1.0, 3.0, -1.0, 2.0]])
    s = torch.tensor([2.0])
    owner = Owner()
    y = forward(native, torch.eye(4), w, None, s, owner)
    # Trits 0 (0.5 ties to 0), 1 (1.5 ties to 2, clamped), -0 packed as 0, 1; times the scale.
    assert y[:, 0].tolist() == [0.0, 2.0, 0.0, 2.0]
    _, gm, gb = native._ternary_linear_backward_cpu_dlpack(torch.ones(4, 1), torch.eye(4), w, None, owner, 0, 0, False)
    assert gb is None
    assert from_dlpack(gm).tolist() == [[1.0, 0.0, 1.0, 0.0]]


def test_zero_negative_and_tiny_scales(native):
    w = torch.tensor([[0.5, -0.25, 0.0], [0.5, -0.25, 0.0], [3.0, -3.0, 0.0]])
    s = torch.tensor([0.0, -1.0, 4.0])
    owner = Owner()
    y = forward(native, torch.eye(3), w, None, s, owner)
    # Row 0: all zero. Row 1 divides by the smallest normal: the signs, times -1.
    assert y[:, 0].tolist() == [0.0, 0.0, 0.0]
    assert y[:, 1].tolist() == [-1.0, 1.0, 0.0]
    assert y[:, 2].tolist() == [4.0, -4.0, 0.0]
    _, gm, _ = native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 3), torch.eye(3), w, None, owner, 0, 0, False)
    assert from_dlpack(gm).tolist() == [[0.0] * 3, [0.0] * 3, [1.0, 1.0, 1.0]]


def test_declines(native):
    x, w, s, _ = case()
    owner = Owner()
    bad_x = x.clone()
    bad_x[1, 7] = float("nan")
    assert forward(native, bad_x, w, None, s, owner) is None
    assert native._ternary_linear_cache_info()["misses"] == 0
    # Without scales and without a cached weight: declined, nothing counted.
    assert forward(native, x, w, None, None, owner) is None
    assert native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 5), x, w, None, owner, 0, 0, False) is None
    assert native._ternary_linear_cache_info() == {"capacity": 4096, "entries": 0, "hits": 0, "invalidations": 0, "misses": 0}
    # Non-finite scales are declined before the cache is touched.
    for value in (float("nan"), float("inf"), -float("inf")):
        bad_s = s.clone()
        bad_s[2] = value
        assert forward(native, x, w, None, bad_s, owner) is None
        assert native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 5), x, w, bad_s, owner, 0, 0, False) is None
    assert native._ternary_linear_cache_info()["misses"] == 0
    # An infinite master declines both with scales, and does not matter without them.
    assert forward(native, x, w, None, s, owner) is not None
    bad_w = w.clone()
    bad_w[0, 0] = float("inf")
    assert forward(native, x, bad_w, None, s, owner) is None
    assert native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 5), x, bad_w, s, owner, 0, 0, False) is None
    # The backward does not test its input for NaN.
    assert native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 5), bad_x, w, s, owner, 0, 0, False) is not None


def test_cached_weight_serves_calls_without_scales_and_uses_its_own_scales(native):
    x, w, s, _ = case()
    owner = Owner()
    first = forward(native, x, w, None, s, owner)
    again = forward(native, x, w, None, None, owner)
    rescaled = forward(native, x, w, None, s * 3, owner)
    assert torch.equal(first, again) and torch.equal(first, rescaled)
    assert native._ternary_linear_cache_info() == {"capacity": 4096, "entries": 1, "hits": 2, "invalidations": 0, "misses": 1}


def test_cache_hits_invalidations_and_dead_owners(native):
    x, w, s, _ = case()
    owner = Owner()
    forward(native, x, w, None, s, owner)
    forward(native, x, w, None, s, owner)
    assert native._ternary_linear_cache_info() == {"capacity": 4096, "entries": 1, "hits": 1, "invalidations": 0, "misses": 1}
    forward(native, x, w, None, s, owner, version=1)
    assert native._ternary_linear_cache_info() == {"capacity": 4096, "entries": 1, "hits": 1, "invalidations": 1, "misses": 2}
    # A stale key is dropped even by a call that cannot rebuild it.
    assert forward(native, x, w, None, None, owner, storage=5) is None
    assert native._ternary_linear_cache_info()["entries"] == 0
    assert native._ternary_linear_cache_info()["invalidations"] == 2
    # A new master storage address is a new key too.
    forward(native, x, w, None, s, owner)
    forward(native, x, w.clone(), None, s, owner)
    assert native._ternary_linear_cache_info()["invalidations"] == 3
    del owner
    gc.collect()
    assert native._ternary_linear_cache_info()["entries"] == 0
    native._ternary_linear_cache_clear()
    assert native._ternary_linear_cache_info() == {"capacity": 4096, "entries": 0, "hits": 0, "invalidations": 0, "misses": 0}


def test_capacity_drops_the_least_recently_used(native):
    x, w, s, _ = case(rows=2, cols=4)
    owners = [Owner() for _ in range(4097)]
    for owner in owners:
        forward(native, x, w, None, s, owner)
    info = native._ternary_linear_cache_info()
    assert info["entries"] == 4096 and info["misses"] == 4097
    forward(native, x, w, None, s, owners[0])
    assert native._ternary_linear_cache_info()["misses"] == 4098
    forward(native, x, w, None, s, owners[-1])
    assert native._ternary_linear_cache_info()["hits"] == 1


def test_owner_without_weak_references_raises_and_inserts_nothing(native):
    x, w, s, _ = case()
    with pytest.raises(TypeError):
        forward(native, x, w, None, s, object())
    assert native._ternary_linear_cache_info()["entries"] == 0
    assert native._ternary_linear_cache_info()["misses"] == 1
    assert forward(native, x, w, None, None, object()) is None


def test_argument_and_shape_errors(native):
    x, w, s, b = case()
    owner = Owner()
    errors = [
        ((x, w, b[:, None], s), "ternary Linear bias shape does not match output width"),
        ((x, w, b.double(), s), "bias must be a compact CPU float32 DLPack tensor: dtype mismatch: expected float32, got float64"),
        ((x, w.T.contiguous().T, None, s), "master must be a compact CPU float32 DLPack tensor: strides are not row-major"),
        ((torch.tensor(1.0), w, None, s), "ternary Linear input must have at least one dimension"),
        ((x, w[0], None, s), "ternary Linear master must have rank 2"),
        ((x[:, :10], w, None, s), "ternary Linear input width does not match master weight"),
        ((x, w, None, s[:4]), "projection scale shape does not match output width"),
        ((x, w, None, s.to(torch.float16)), "projection scales must be a compact CPU float32 DLPack tensor: dtype mismatch"),
        ((x.to(torch.int64), w, None, s), "input must be a compact CPU float32 DLPack tensor: dtype mismatch: expected float32, got int64"),
    ]
    for args, message in errors:
        with pytest.raises(ValueError) as info:
            native._ternary_linear_cpu_dlpack(*args, owner, 0, 0)
        assert str(info.value).startswith(message), (message, str(info.value))
    with pytest.raises(ValueError, match="ternary Linear grad_output shape does not match forward output"):
        native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 4), x, w, s, owner, 0, 0, False)
    capsule = torch.utils.dlpack.to_dlpack(x)
    with pytest.raises(ValueError, match="DLPack capsule has already been consumed"):
        native._ternary_linear_cpu_dlpack(capsule, capsule, None, s, owner, 0, 0)
    with pytest.raises(TypeError):
        native._ternary_linear_cpu_dlpack(x, w, None, s, owner, "0", 0)
    with pytest.raises(OverflowError):
        native._ternary_linear_cpu_dlpack(x, w, None, s, owner, -1, 0)
    with pytest.raises(OverflowError):
        native._ternary_linear_cpu_dlpack(x, w, None, s, owner, 0, 2**64)
    with pytest.raises(TypeError):
        native._ternary_linear_backward_cpu_dlpack(torch.ones(3, 5), x, w, s, owner, 0, 0, 1)
    with pytest.raises(TypeError):
        native._ternary_linear_cpu_dlpack(x, w, None, s, owner, 0)
    with pytest.raises(ValueError, match="native ternary Linear requires non-empty weight dimensions"):
        native._ternary_linear_cpu_dlpack(torch.ones(3, 0), torch.ones(4, 0), None, torch.ones(4), owner, 0, 0)
    assert native._ternary_linear_cpu_dlpack(torch.ones(3, 0), torch.ones(4, 0), None, None, owner, 0, 0) is None


def test_capsules_are_consumed_once_and_names_follow_the_protocol(native):
    x, w, s, _ = case()
    capsule = native._ternary_linear_cpu_dlpack(
        torch.utils.dlpack.to_dlpack(x), torch.utils.dlpack.to_dlpack(w), None, s, Owner(), 0, 0
    )
    assert "dltensor" in repr(capsule)
    y = from_dlpack(capsule)
    assert "used_dltensor" in repr(capsule)
    with pytest.raises(Exception):
        from_dlpack(capsule)
    assert y.stride() == (5, 1)
    # An output nobody consumes is freed with its capsule.
    del capsule
    native._ternary_linear_cpu_dlpack(x, w, None, s, Owner(), 0, 0)


def test_docstrings(native):
    assert native._ternary_linear_cpu_dlpack.__text_signature__ == (
        "(input, master, bias, projection_scales, master_owner, parameter_version, storage_identity)"
    )
    assert native._ternary_linear_cpu_dlpack.__doc__ == (
        "Run one compact CPU float32 ternary Linear and return a single-use DLPack capsule."
    )
    assert native._ternary_linear_backward_cpu_dlpack.__doc__ == (
        "Run one compact CPU float32 ternary Linear VJP from cached packed weights."
    )
    assert native._ternary_linear_cache_info.__doc__ == (
        "Return bounded-cache diagnostics used by conformance and performance gates."
    )
    assert native._ternary_linear_cache_clear.__doc__ == (
        "Reset native packed-weight cache and deterministic diagnostics counters."
    )
    assert native._ternary_linear_cache_clear.__text_signature__ == "()"


def test_empty_batch_and_numpy_producers(native):
    import numpy as np

    _, w, s, _ = case()
    owner = Owner()
    y = forward(native, torch.zeros(0, 300), w, None, s, owner)
    assert y.shape == (0, 5)
    gi, gm, gb = (
        from_dlpack(t)
        for t in native._ternary_linear_backward_cpu_dlpack(torch.zeros(0, 5), torch.zeros(0, 300), w, s, owner, 0, 0, True)
    )
    assert gi.shape == (0, 300) and not gm.any() and not gb.any()
    x = np.ones((2, 300), dtype=np.float32)
    from_numpy = forward(native, x, w.numpy(), None, s.numpy(), Owner())
    torch.testing.assert_close(from_numpy, forward(native, torch.from_numpy(x), w, None, s, Owner()), rtol=0, atol=0)
