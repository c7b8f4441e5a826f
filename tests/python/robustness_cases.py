"""Batches of hostile calls into quarvel._quarvel, run by test_robustness.py in child
processes so that a crash ends one child, not the test session.

Every call must return or raise an ordinary Exception; `check` counts the calls and records
the exception types. A batch prints "calls=<n>" when it completes; any other ending (a
signal, an abort, a hang, a stray BaseException) fails its test. Run one batch by name:
`python robustness_cases.py <batch>`.
"""

import faulthandler
import gc
import inspect
import math
import os
import random
import sys
import threading

import numpy as np

from quarvel import _quarvel as q

faulthandler.enable()

CALLS = 0
TRACE = bool(os.environ.get("QUARVEL_FUZZ_TRACE"))
RAISED = {}


class Boom(BaseException):
    """Raised by hostile objects to check that a BaseException passes through unchanged."""


class Lazy:
    """A call's description, made only when an assertion needs it."""

    def __init__(self, make):
        self.make = make

    def __format__(self, spec):
        return self.make()


def check(fn, *args, expect=None, **kwargs):
    """One call: returns (result, None) or (None, exception). `expect` pins the outcome: an
    exception class the call must raise, or a predicate its result must satisfy."""
    global CALLS
    CALLS += 1
    wants_error = isinstance(expect, type) and issubclass(expect, BaseException)
    what = Lazy(lambda: f"{getattr(fn, '__name__', fn)}{args!r:.300}")
    try:
        result = fn(*args, **kwargs)
    except (Exception, Boom) as error:  # noqa: BLE001 - every ordinary exception is an answer
        RAISED[type(error).__name__] = RAISED.get(type(error).__name__, 0) + 1
        # The interpreter's word for a native function that failed without saying why.
        assert not isinstance(error, SystemError), f"{what} raised {error!r:.300}"
        if TRACE and isinstance(error, (RuntimeError, MemoryError)):
            print("  ", type(error).__name__, str(error)[:100], f"{what}", file=sys.stderr)
        if wants_error:
            assert isinstance(error, expect), f"{what} raised {error!r:.300}, wanted {expect.__name__}"
        elif expect is not None:
            raise AssertionError(f"{what} raised {error!r:.300}") from error
        return None, error
    if wants_error:
        raise AssertionError(f"{what} returned {result!r:.300}, wanted {expect.__name__}")
    if expect is not None:
        assert expect(result), f"{what} returned {result!r:.300}"
    return result, None


# ---------------------------------------------------------------------------------------
# Hostile values.


class RaisingLen:
    def __len__(self):
        raise RuntimeError("len")

    def __getitem__(self, i):
        if i < 3:
            return 1.0
        raise IndexError


class HugeLen:
    """A sequence that claims far more items than it yields."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < 4:
            return 0.5
        raise IndexError


class RaisingIter(list):
    def __iter__(self):
        raise RuntimeError("iter")


class IterYieldsThenRaises:
    def __len__(self):
        return 4

    def __getitem__(self, i):
        if i == 2:
            raise KeyError("item")
        return 1.0


class BoomIter:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom()


class RaisingFloat:
    def __float__(self):
        raise ValueError("float")


class RaisingIndex:
    def __index__(self):
        raise ValueError("index")


class WrongIndex:
    def __index__(self):
        return 1.5


class BoomIndex:
    def __index__(self):
        raise Boom()


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


class StrSubclass(str):
    pass


class NotASequence:
    pass


class BadQualnameMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("qualname")
        return super().__getattribute__(name)


class BadQualname(metaclass=BadQualnameMeta):
    pass


class Clearing:
    """An item whose conversion empties the list holding it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 1.0

    def __index__(self):
        self.owner.clear()
        return 1


class Growing:
    """An item whose first conversion appends another such item to the list holding it; the
    chain stops after `left` links, so the list stays bounded across calls."""

    def __init__(self, owner, left=64):
        self.owner, self.left = owner, left

    def grow(self):
        if self.left > 0:
            self.owner.append(Growing(self.owner, self.left - 1))
            self.left = 0

    def __float__(self):
        self.grow()
        return 2.0

    def __index__(self):
        self.grow()
        return 2


class Replacing:
    """An item whose conversion replaces the other items with fresh, unrelated objects."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner[:] = [object()] * len(self.owner)
        gc.collect()
        return 3.0


def mutating_lists(kind):
    out = []
    for cls in (Clearing, Growing):
        lst = [1.0, 2.0] if kind == "float" else [3, 4]
        lst.insert(1, cls(lst))
        out.append(lst)
    if kind == "float":
        lst = [1.0, 2.0, 3.0]
        lst.insert(1, Replacing(lst))
        out.append(lst)
    return out


NAN, INF = float("nan"), float("inf")

SCALARS = [
    None, True, False, 0, 1, -1, 2, 3, 2**31, 2**32, 2**53 + 1, 2**63, 2**64 - 1, 2**64, 2**200, -(2**63), -(2**200),
    0.0, -0.0, 1.5, NAN, INF, -INF, 1e308, 5e-324, "", "x", "tanh", "f32", "\udcff", StrSubclass("hard"), b"\x00",
    bytearray(b"ab"), {}, {"a": 1}, set(), object(), NotASequence(), BadQualname(), RaisingFloat(), RaisingIndex(),
    WrongIndex(), BoomIndex(), IntSubclass(2), FloatSubclass(0.25), 1 + 2j, np.float32(0.5), np.float64(NAN),
    np.int64(-1), np.uint64(2**64 - 1), np.int32(3), np.bool_(True), np.array(2.0), math, lambda: None,
]

SEQUENCES = [
    [], [[]], [[1.0, 2.0]], [None], ["1.0"], [b"x"], [1, "a"], [NAN, INF, -INF], [2**64], [2**1100], [-1],
    [True, False], (1.0, 2.0), range(3), range(2**62, 2**62 + 2), "abc", b"abc", bytearray(3), memoryview(b"ab"),
    RaisingLen(), HugeLen(2**62), HugeLen(2**40), HugeLen(2**31), RaisingIter([1.0]), IterYieldsThenRaises(),
    BoomIter(), np.zeros(3, np.float32), np.zeros((2, 2)), np.array([np.nan]), np.array(["a"]),
    np.zeros(0), np.arange(4, dtype=np.int64), [RaisingFloat()], [RaisingIndex()], [BoomIndex()], [np.float32(1)],
    [[1.0], [2.0, RaisingFloat()]], [[[]]],
] + mutating_lists("float") + mutating_lists("int")

POOL = SCALARS + SEQUENCES


# ---------------------------------------------------------------------------------------
# Valid calls of each list function, the base every mutation starts from.


def conv_args():
    # batch 1, c_in 2, c_out 2, l_in 4, k 3, stride 1, dilation 1, pad 1/1, groups 1: l_out 4
    x = [0.1 * i for i in range(8)]
    w = [(-1.0) ** i * 0.2 * i for i in range(12)]
    return [x, w, [0.5, 2.0], 1, 2, 2, 4, 3, 1, 1, 1, 1, 1]


LIST_FUNCTIONS = {
    "ste_absmean_scale": [[0.5, -1.0, 2.0, 0.0], 2, 2],
    "ste_quantize_forward": [[0.5, -1.0, 2.0, 0.0], [1.0, 2.0], 2, 2],
    "ste_quantize_vjp": [[0.5, -1.0, 2.0, 0.0], [1.0, 2.0], 2, 2, [1.0, 1.0, 1.0, 1.0]],
    "lsq_forward": [[0.5, -1.0, 2.0, 0.0], [1.0, 2.0], 2, 2],
    "lsq_vjp": [[0.5, -1.0, 2.0, 0.0], [1.0, 2.0], 2, 2, [1.0, 1.0, 1.0, 1.0]],
    "fsq_forward": [[0.1, -0.4, 0.9, 2.0, -3.0, 0.0], 2, 3, [3, 5], "tanh", "stochastic", 0.5, 7],
    "fsq_vjp": [[0.1, -0.4, 0.9, 2.0, -3.0, 0.0], [1.0] * 6, 2, 3, [3, 5], "clamp", "soft", 0.5],
    "conv1d_forward": conv_args(),
    "conv1d_vjp": conv_args()[:3] + [[1.0] * 8] + conv_args()[3:],
    "allocate_planes": [[4, 8], [1.0, 0.5], [[4.0, 2.0, 1.0], [3.0, 2.0, 1.5]], 3.0, 0, 2],
    "fit_joint_ternary_dense": [[0.5, -0.2], [1.0, 0.25, 0.25, 1.0], 2, 4, 1e-6, 2, 1e6, "f32", True, True],
    "ternary_matmul": [[[1.0, 2.0], [3.0, 4.0]], [[1, -1], [0, 1], [1, 1]], 0.5, "cpu"],
    "_drav_v2_package_bytes": ["b3", [("a.weight", [2, 256]), ("b.weight", [4, 128])], 5],
}

NO_ARGUMENT_FUNCTIONS = ["source_identity", "compiled_backends", "_qwen36_pinned_source",
                         "_ternary_linear_cache_clear", "_ternary_linear_cache_info", "_evidence_curvature_kinds"]


def parameter_names(fn):
    return list(inspect.signature(fn).parameters)


def required_count(fn):
    return sum(p.default is inspect.Parameter.empty for p in inspect.signature(fn).parameters.values())


def arity_cases(fn, valid):
    names = parameter_names(fn)
    assert len(names) == len(valid), (fn.__name__, names)
    check(fn, *valid)  # the base call itself must be accepted
    for n in range(len(valid) + 3):
        if n < required_count(fn) or n > len(valid):
            check(fn, *(valid * 2)[:n], expect=TypeError)
    check(fn, *valid, bogus=1, expect=TypeError)
    check(fn, *valid[:-1], **{names[-1]: valid[-1]})
    check(fn, *valid, **{names[0]: valid[0]}, expect=TypeError)  # given twice
    check(fn, **dict(zip(names, valid)))
    check(fn, *valid[:1], **dict(list(zip(names, valid))[2:]), expect=TypeError)  # one missing
    check(fn, *valid, **{"\udcff": 1}, expect=TypeError)


def batch_arity():
    for name, valid in LIST_FUNCTIONS.items():
        arity_cases(getattr(q, name), valid)
    for name in NO_ARGUMENT_FUNCTIONS:
        fn = getattr(q, name)
        check(fn)
        for bad in ([1], [None], [None, None]):
            check(fn, *bad, expect=TypeError)
        check(fn, x=1, expect=TypeError)


def batch_substitution():
    """Each argument of each list function replaced, one at a time, by every hostile value."""
    for name, valid in LIST_FUNCTIONS.items():
        fn = getattr(q, name)
        for position in range(len(valid)):
            for index, bad in enumerate(POOL):
                args = list(valid)
                args[position] = bad
                if TRACE:
                    print(name, position, index, file=sys.stderr, flush=True)
                check(fn, *args)


def batch_random():
    """Several hostile arguments at once, from a fixed seed."""
    rng = random.Random(20261216)
    counts = [0, 1, 2, 3, 4, 6, 8, 2**31, 2**32 - 1, 2**63, 2**64 - 1]
    for name, valid in LIST_FUNCTIONS.items():
        fn = getattr(q, name)
        for _ in range(150):
            args = []
            for v in valid:
                roll = rng.random()
                if roll < 0.55:
                    args.append(v)
                elif roll < 0.75 and isinstance(v, int) and not isinstance(v, bool):
                    args.append(rng.choice(counts))
                elif roll < 0.85 and isinstance(v, list):
                    args.append(rng.choice([[], v[:1], v + v, [rng.choice([0.0, -1.0, NAN, INF, 1e-45])] * len(v)]))
                else:
                    args.append(rng.choice(POOL))
            check(fn, *args)


def batch_train_dlpack():
    """The capsule form of the training operators: each argument replaced by hostile values,
    hostile operator names and argument containers; capsules left unconsumed are freed."""
    fn = q._train_op_dlpack
    rng = random.Random(20261217)
    for name, valid in LIST_FUNCTIONS.items():
        if name in ("allocate_planes", "fit_joint_ternary_dense", "ternary_matmul", "_drav_v2_package_bytes"):
            continue
        check(fn, name, tuple(valid), expect=lambda r: isinstance(r, tuple) and len(r) in (1, 2, 3))
        for position in range(len(valid)):
            for bad in rng.sample(POOL, 30):
                args = list(valid)
                args[position] = bad
                check(fn, name, tuple(args))
        check(fn, name, tuple(valid) + (1,), expect=TypeError)
        check(fn, name, tuple(valid[:-1]), expect=TypeError)
    for op in SCALARS + ["", "lsq_vjp\x00", "_train_op_dlpack", "allocate_planes"]:
        check(fn, op, ())
    for args in POOL:
        check(fn, "ste_absmean_scale", args)
    check(fn, "ste_absmean_scale", expect=TypeError)
    check(fn, op="ste_absmean_scale", args=([1.0], 1, 1))
    check(fn, "ste_absmean_scale", ([1.0], 1, 1), bogus=1, expect=TypeError)


def batch_extreme_shapes():
    """Counts at and past the 32- and 64-bit edges, with lists that match small products."""
    big = [2**31, 2**32, 2**62, 2**63, 2**64 - 1]
    for rows, cols in [(0, 0), (0, 2**63), (2**63, 0), (2**32, 2**32), (2**63, 2), (2, 2**63), (2**64 - 1, 1)]:
        check(q.ste_absmean_scale, [], rows, cols)
        for fn in (q.ste_quantize_forward, q.lsq_forward):
            check(fn, [], [], rows, cols, expect=(lambda r: r == []) if rows == 0 else ValueError)
            check(fn, [1.0] * 4, [1.0] * 2, rows, cols)
        for fn in (q.ste_quantize_vjp, q.lsq_vjp):
            check(fn, [], [], rows, cols, [])
    # rows·cols wraps to 0 modulo 2^64 and must not pass for an empty list
    check(q.ste_absmean_scale, [], 2**32, 2**32, expect=ValueError)
    check(q.ste_quantize_forward, [], [], 2**32, 2**32, expect=ValueError)
    check(q.fsq_forward, [], 2**32, 2**32, [], "tanh", "hard", 0.0, 0, expect=ValueError)
    check(q.fsq_vjp, [], [], 0, 2**64 - 1, [], "clamp", "hard", 0.0, expect=lambda r: r == [])
    check(q.fsq_forward, [0.0], 1, 1, [2**32 - 1], "clamp", "soft", NAN, 2**64 - 1)
    check(q.fsq_forward, [0.0], 1, 1, [2**32], "clamp", "soft", 0.0, 0, expect=OverflowError)
    # conv1d geometry: every count at the edges, lists matching the smallest honest case
    x, w, s = [1.0], [1.0], [1.0]
    for field in range(10):
        for value in [0] + big:
            geometry = [1, 1, 1, 1, 1, 1, 1, 0, 0, 1]
            geometry[field] = value
            check(q.conv1d_forward, x, w, s, *geometry)
            check(q.conv1d_vjp, x, w, s, [1.0], *geometry)
            check(q.conv1d_forward, [], [], [], *geometry)
            check(q.conv1d_vjp, [], [], [], [], *geometry)
    # an empty group (c_in 0) with a kernel far wider than any buffer: the output is one value
    for k in (2**20, 2**31, 2**40, 2**62):
        geometry = [1, 0, 1, 1, k, 1, 1, k, 0, 1]
        check(q.conv1d_forward, [], [], [2.0], *geometry, expect=lambda r: r == [0.0, 0.0])
        check(q.conv1d_vjp, [], [], [2.0], [1.0, 1.0], *geometry, expect=lambda r: r == ([], [], [0.0]))
    # groups far larger than any channel count, channels 0
    check(q.conv1d_forward, [], [], [], 1, 0, 0, 1, 1, 1, 1, 0, 0, 2**64 - 1, expect=lambda r: r == [])
    check(q.conv1d_vjp, [], [], [], [], 2**63, 0, 0, 1, 1, 1, 1, 0, 0, 2**63)
    # allocate_planes with t_max at the edges
    for t_min, t_max in [(0, 2**63), (2**63, 2**64 - 1), (2**64 - 1, 2**64 - 1), (0, 0)]:
        check(q.allocate_planes, [1], [1.0], [[1.0, 0.5]], 1e308, t_min, t_max)
    check(q.allocate_planes, [2**63, 2**63], [1.0, 1.0], [[1.0, 0.5]] * 2, 2.0, 0, 1, expect=ValueError)
    check(q.allocate_planes, [2**64 - 1], [0.0], [[1.0, 0.5]], INF, 0, 1, expect=ValueError)
    check(q.allocate_planes, [2**64 - 1], [0.0], [[1.0, 0.5]], 1e300, 0, 1)
    # fit_joint_ternary_dense with counts at the edges
    base = LIST_FUNCTIONS["fit_joint_ternary_dense"]
    for position in (2, 3, 5):
        for value in [0, 1, 3, 4] + big:
            args = list(base)
            args[position] = value
            check(q.fit_joint_ternary_dense, *args)


def refused_as(text, fn, *args):
    """The call, directly and through the capsule entry, raises ValueError with `text`."""
    for call in (lambda: fn(*args), lambda: q._train_op_dlpack(fn.__name__, args)):
        _, error = check(call, expect=ValueError)
        assert str(error) == text, (fn.__name__, args[3:], str(error))


def batch_memory():
    """Outputs too large to allocate raise MemoryError; the process carries on. A result or a
    work buffer no memory of this machine holds is a bad argument instead: a ValueError that
    names the arguments making it so, raised before anything is allocated."""
    # 2^31 values: 8 GiB natively, 64 GiB as a list, refused before either is made
    for rows in (2**64 - 1, 2**58, 2**33, 2**31):
        refused_as(f"rows {rows} is too large: one scale per row would not fit in memory",
                   q.ste_absmean_scale, [], rows, 0)
    # l_out from the padding alone, up to past 64 bits: pad_left + 1 + pad_right - 1 + 1
    for pad_left, pad_right in [(2**31, 0), (2**32, 0), (0, 2**32), (2**33, 0), (2**59, 0), (2**32, 2**63),
                                (2**63, 2**63), (2**64 - 1, 2**64 - 1)]:
        padded = pad_left + 1 + pad_right
        refused_as(f"conv1d output of {padded} values (batch*c_out*l_out, l_out {padded} from pad_left + l_in + "
                   f"pad_right = {padded}) would not fit in memory",
                   q.conv1d_forward, [1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, pad_left, pad_right, 1)
    # an empty input (c_in 0) of 2^40 items and positions, two output channels
    refused_as(f"conv1d output of {2 * 2**80} values (batch*c_out*l_out, l_out {2**40} from pad_left + l_in + "
               f"pad_right = {2**40}) would not fit in memory",
               q.conv1d_forward, [], [], [1.0, 1.0], 2**40, 0, 2, 2**40, 1, 1, 1, 0, 0, 1)
    # a patch of 2^17 positions by 2^17 taps (2^34 values, twice over in the backward) from lists
    # of 2^17 values: the output and the gradients would fit, the patch never would
    taps = 2**17
    geometry = (1, 1, 1, 1, taps, 1, 1, 2 * taps - 2, 0, 1)
    patch = f"conv1d patch of {taps * taps} values (l_out*(c_in/groups)*k, l_out {taps}) would not fit in memory"
    refused_as(patch, q.conv1d_forward, [1.0], [1.0] * taps, [1.0], *geometry)
    refused_as(patch, q.conv1d_vjp, [1.0], [1.0] * taps, [1.0], [1.0] * taps, *geometry)
    # a real mismatch is still reported as one, before any size
    check(q.conv1d_forward, [1.0], [1.0, 1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 2**64 - 1, 2**64 - 1, 1,
          expect=ValueError)
    assert str(check(q.conv1d_forward, [1.0], [1.0, 1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 2**32, 0, 1)[1]) == (
        "conv1d shape mismatch: x=1, w=2, scale=1 (expected x=1, w=1, scale=1)")
    # as many restarts as no memory can hold: a failure of the fit, with the allocator's text
    fit = list(LIST_FUNCTIONS["fit_joint_ternary_dense"])
    for restarts in (2**22, 2**40, 2**62, 2**64 - 1):
        fit[5] = restarts
        _, error = check(q.fit_joint_ternary_dense, *fit, expect=ValueError)
        assert str(error).startswith("memory allocation failed because "), error
    # and it still works afterwards
    check(q.ste_absmean_scale, [1.0, -3.0], 1, 2, expect=lambda r: r == [2.0])


def batch_memory_dlpack():
    """An output or a packed weight too large to allocate raises MemoryError and leaves the
    packed-weight cache working (the child runs under a 6 GiB address-space limit)."""
    import torch
    from torch.utils.dlpack import from_dlpack

    x, w, s, b, go = dlpack_bases(torch)
    owner = Owner()
    check(ternary_forward, x, w, b, s, owner, expect=lambda r: r is not None)
    # 2^16 x 2^16 outputs: 16 GiB
    tall = torch.zeros(2**16, 1)
    check(ternary_forward, tall, tall, None, torch.ones(2**16), Owner(), expect=MemoryError)
    # 2^26 rows of one column pack to 66 bytes a row: 4.4 GB, built under the cache lock
    rows = 2**26
    check(ternary_forward, torch.zeros(1, 1), torch.zeros(rows, 1), None, torch.ones(rows), Owner(),
          expect=MemoryError)
    check(q._ternary_linear_cache_info, expect=lambda r: r["entries"] == 1)
    y, _ = check(ternary_forward, x, w, b, None, owner, expect=lambda r: r is not None)  # still cached
    assert torch.equal(from_dlpack(y), from_dlpack(ternary_forward(x, w, b, s, Owner())))
    check(q._ternary_linear_backward_cpu_dlpack, go, x, w, None, owner, 0, 0, True, expect=lambda r: r is not None)
    check(q._ternary_linear_cache_clear, expect=lambda r: r is None)


class Reenters:
    """An item whose conversion calls back into the module with itself, so conversions nest
    until the interpreter's recursion limit ends them."""

    def __float__(self):
        return float(q.ste_absmean_scale([self], 1, 1)[0])

    def __index__(self):
        q.conv1d_forward([1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 0, 0, self)
        return 1


def batch_reentry():
    check(q.ste_absmean_scale, [Reenters()], 1, 1, expect=RecursionError)
    check(q.conv1d_forward, [1.0], [1.0], [1.0], 1, 1, 1, 1, 1, 1, 1, 0, 0, Reenters(), expect=RecursionError)
    check(q.allocate_planes, [1], [Reenters()], [[1.0]], 1.0, 0, 0, expect=RecursionError)
    import torch

    x, w, s, b, go = dlpack_bases(torch)
    owner = Owner()

    class Nested:
        """A tensor whose export runs the layer and clears its cache meanwhile."""

        def __init__(self, t, depth):
            self.t, self.depth = t, depth

        def __dlpack__(self):
            if self.depth > 0:
                inner = Nested(self.t, self.depth - 1)
                check(q._ternary_linear_cpu_dlpack, inner, w, b, s, owner, self.depth, 0)
                check(q._ternary_linear_backward_cpu_dlpack, go, x, inner, s, owner, 0, 0, True)
                check(q._ternary_linear_cache_clear)
                check(q._ternary_linear_cache_info)
            return self.t.__dlpack__()

    for depth in (1, 3, 8):  # two nested calls a level: 2^depth exports
        check(q._ternary_linear_cpu_dlpack, Nested(x, depth), w, b, s, owner, 0, 0, expect=lambda r: r is not None)
        check(q._ternary_linear_backward_cpu_dlpack, go, x, Nested(w, depth), s, owner, 0, 0, False,
              expect=lambda r: r is not None)


def batch_lying_sequences():
    """A sequence that claims 2^62 items but yields four converts as the four it yields."""
    for claimed in (2**31, 2**40, 2**62, 2**63 - 1):
        check(q.ste_absmean_scale, HugeLen(claimed), 2, 2, expect=lambda r: r == [0.5, 0.5])
        check(q.allocate_planes, HugeLen(claimed), [1.0], [[1.0]], 1.0, 0, 0, expect=TypeError)
        check(q.fit_joint_ternary_dense, HugeLen(claimed), [1.0] * 16, 1, 1, 1e-6, 1, 1e6, "f32", False, False)


# ---------------------------------------------------------------------------------------
# DLPack functions.


def dlpack_pool(torch):
    import ctypes

    from torch.utils.dlpack import from_dlpack, to_dlpack

    consumed = to_dlpack(torch.zeros(2, 3))
    from_dlpack(consumed)

    class DlpackRaises:
        def __dlpack__(self, *a, **k):
            raise RuntimeError("no dlpack")

    class DlpackBoom:
        def __dlpack__(self, *a, **k):
            raise Boom()

    class DlpackNotCapsule:
        def __dlpack__(self, *a, **k):
            return 3

    class DlpackWantsArgs:
        def __dlpack__(self, stream):
            return None

    class DlpackConsumed:
        def __dlpack__(self):
            return consumed

    class DlpackCollects:
        def __init__(self, t):
            self.t = t

        def __dlpack__(self):
            capsule = to_dlpack(self.t)
            self.t = None
            gc.collect()
            return capsule

    make_capsule = ctypes.pythonapi.PyCapsule_New
    make_capsule.restype = ctypes.py_object
    make_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    int_holder = ctypes.c_int64(0)
    capsules = [
        lambda: make_capsule(ctypes.addressof(int_holder), b"other", None),
        lambda: make_capsule(ctypes.addressof(int_holder), None, None),
        lambda: make_capsule(ctypes.addressof(int_holder), b"used_dltensor", None),
    ]

    g = torch.Generator().manual_seed(5)
    base = torch.randn(4, 8, generator=g)
    fresh = [
        lambda: torch.randn(3, 8, generator=g),
        lambda: torch.randn(8, generator=g),
        lambda: torch.randn(2, 3, 8, generator=g),
        lambda: torch.randn(4, generator=g),
        lambda: torch.zeros(0, 8),
        lambda: torch.zeros(4, 0),
        lambda: torch.zeros(0),
        lambda: torch.zeros(()),
        lambda: torch.zeros(1, 1, 1, 1, 1, 1, 1, 1),
        lambda: torch.zeros(4, 8, dtype=torch.float64),
        lambda: torch.zeros(4, 8, dtype=torch.float16),
        lambda: torch.zeros(4, 8, dtype=torch.bfloat16),
        lambda: torch.zeros(4, 8, dtype=torch.int32),
        lambda: torch.zeros(4, 8, dtype=torch.bool),
        lambda: torch.zeros(4, 8, dtype=torch.complex64),
        lambda: torch.zeros(4, 8, dtype=torch.uint8),
        lambda: base.t(),
        lambda: base[:, ::2],
        lambda: base[1:],
        lambda: base.reshape(-1)[1:].reshape(31)[:8],
        lambda: torch.zeros(8).expand(4, 8),
        lambda: torch.zeros(1).expand(8),
        lambda: torch.full((4, 8), float("nan")),
        lambda: torch.full((4, 8), float("inf")),
        lambda: torch.full((4,), -1.0),
        lambda: torch.zeros(4),
        lambda: torch.zeros(4, 8, requires_grad=True),
        lambda: torch.zeros(4, 8, device="meta"),
        lambda: torch.zeros(4, 8).to_sparse(),
        lambda: torch.zeros(4, 8, dtype=torch.complex64).conj(),
        lambda: torch.zeros(4, 8)._neg_view() if hasattr(torch.Tensor, "_neg_view") else torch.zeros(4, 8),
        lambda: to_dlpack(torch.randn(4, 8, generator=g)),
        lambda: to_dlpack(torch.randn(3, 8, generator=g)),
        lambda: to_dlpack(torch.zeros(4, 8, dtype=torch.int64)),
        lambda: consumed,
        lambda: DlpackRaises(),
        lambda: DlpackBoom(),
        lambda: DlpackNotCapsule(),
        lambda: DlpackWantsArgs(),
        lambda: DlpackConsumed(),
        lambda: DlpackCollects(torch.randn(4, 8, generator=g)),
        lambda: np.zeros((4, 8), np.float32),
        lambda: np.zeros((4, 8), np.float32)[:, ::2],
        lambda: np.zeros((4, 8), np.float64),
        lambda: None,
        lambda: 1.0,
        lambda: "tensor",
        lambda: [1.0, 2.0],
    ] + capsules
    return fresh


class Owner:
    pass


class Slotted:
    __slots__ = ()


def dlpack_bases(torch):
    g = torch.Generator().manual_seed(1)
    x, w = torch.randn(3, 8, generator=g), torch.randn(4, 8, generator=g)
    s, b = torch.rand(4, generator=g) + 0.25, torch.randn(4, generator=g)
    go = torch.randn(3, 4, generator=g)
    return x, w, s, b, go


def ternary_forward(x, w, b, s, owner, version=0, storage=0):
    return q._ternary_linear_cpu_dlpack(x, w, b, s, owner, version, storage)


def batch_dlpack():
    import torch
    from torch.utils.dlpack import from_dlpack

    x, w, s, b, go = dlpack_bases(torch)
    owner = Owner()
    fresh = dlpack_pool(torch)
    owners = [owner, Owner(), None, 1, "owner", object(), Slotted(), torch.nn.Linear(1, 1), x]
    ints = [0, 1, 2**63, 2**64 - 1, 2**64, -1, True, None, 1.0, "0", np.uint64(1), IntSubclass(3), RaisingIndex()]
    q._ternary_linear_cache_clear()
    y, _ = check(ternary_forward, x, w, b, s, owner, expect=lambda r: r is not None)
    from_dlpack(y)
    forward_valid = [x, w, b, s, owner, 0, 0]
    backward_valid = [go, x, w, s, owner, 0, 0, True]
    arity_cases(q._ternary_linear_cpu_dlpack, forward_valid)
    arity_cases(q._ternary_linear_backward_cpu_dlpack, backward_valid)
    tensor_positions = {q._ternary_linear_cpu_dlpack: (forward_valid, [0, 1, 2, 3]),
                        q._ternary_linear_backward_cpu_dlpack: (backward_valid, [0, 1, 2, 3])}
    for fn, (valid, positions) in tensor_positions.items():
        for position in positions:
            for make in fresh:
                args = list(valid)
                args[position] = make()
                check(fn, *args)
        for position, pool in ((4, owners), (5, ints), (6, ints)):
            for bad in pool:
                args = list(valid)
                args[position] = bad
                check(fn, *args)
        for bad in POOL[:30]:
            args = list(valid)
            args[-1] = bad
            check(fn, *args)
    # the same capsule twice: the second import fails, the first is released
    from torch.utils.dlpack import to_dlpack

    capsule = to_dlpack(torch.randn(4, 8))
    check(ternary_forward, capsule, capsule, None, s, Owner(), expect=ValueError)
    capsule = to_dlpack(torch.randn(3, 8))
    check(q._ternary_linear_backward_cpu_dlpack, go, capsule, capsule, s, Owner(), 0, 0, False, expect=ValueError)
    # results can be consumed once
    y, _ = check(ternary_forward, x, w, None, s, owner)
    from_dlpack(y)
    check(from_dlpack, y, expect=Exception)
    check(ternary_forward, y, w, None, s, owner, expect=ValueError)
    # a result passed back in as an argument
    y, _ = check(ternary_forward, x, w, None, s, owner)
    check(ternary_forward, y, torch.randn(4, 4), None, s, Owner())
    grads, _ = check(q._ternary_linear_backward_cpu_dlpack, go, x, w, s, owner, 0, 0, True)
    check(ternary_forward, grads[0], grads[1], grads[2], s, Owner())
    del grads
    check(q._ternary_linear_cache_info, expect=lambda r: isinstance(r, dict))
    check(q._ternary_linear_cache_clear, expect=lambda r: r is None)


def batch_dlpack_random():
    import torch

    rng = random.Random(7)
    x, w, s, b, go = dlpack_bases(torch)
    fresh = dlpack_pool(torch)
    owners = [Owner() for _ in range(6)]
    for i in range(400):
        backward = rng.random() < 0.5
        valid = [go, x, w, s, None, 0, 0, True] if backward else [x, w, b, s, None, 0, 0]
        args = []
        for position, v in enumerate(valid):
            roll = rng.random()
            if position == 4:
                args.append(rng.choice(owners) if roll < 0.9 else rng.choice([None, object()]))
            elif position in (5, 6):
                args.append(rng.choice([0, 0, 1, 2**64 - 1]) if roll < 0.9 else rng.choice(POOL))
            elif roll < 0.6:
                args.append(v)
            else:
                args.append(rng.choice(fresh)())
        fn = q._ternary_linear_backward_cpu_dlpack if backward else q._ternary_linear_cpu_dlpack
        check(fn, *args)
        if i % 50 == 0:
            owners[rng.randrange(len(owners))] = Owner()  # an owner dies with its entry cached
            gc.collect()
        if i % 97 == 0:
            check(q._ternary_linear_cache_clear)
        check(q._ternary_linear_cache_info)


def crafted_capsule(torch, *, ndim, shape, strides=None, data=True, dtype=(2, 32, 1), device=(1, 0), offset=0):
    """A capsule over a hand-built DLManagedTensor whose fields may be anything; the data, when
    present, is a real buffer large enough for any non-overflowing small shape used here."""
    import ctypes

    class DLDevice(ctypes.Structure):
        _fields_ = [("device_type", ctypes.c_int), ("device_id", ctypes.c_int)]

    class DLDataType(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]

    class DLTensor(ctypes.Structure):
        _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                    ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                    ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]

    class DLManagedTensor(ctypes.Structure):
        _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]

    keep = []
    buffer = (ctypes.c_float * 64)()
    keep.append(buffer)
    managed = DLManagedTensor()
    keep.append(managed)
    t = managed.dl_tensor
    t.data = ctypes.addressof(buffer) if data is True else data
    t.device = DLDevice(*device)
    t.ndim = ndim
    t.dtype = DLDataType(*dtype)
    if shape is not None:
        arr = (ctypes.c_int64 * max(len(shape), 1))(*shape)
        keep.append(arr)
        t.shape = ctypes.cast(arr, ctypes.POINTER(ctypes.c_int64))
    if strides is not None:
        arr = (ctypes.c_int64 * max(len(strides), 1))(*strides)
        keep.append(arr)
        t.strides = ctypes.cast(arr, ctypes.POINTER(ctypes.c_int64))
    t.byte_offset = offset
    managed.deleter = None
    make = ctypes.pythonapi.PyCapsule_New
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capsule = make(ctypes.addressof(managed), b"dltensor", None)
    KEEP.append(keep)  # the fields must outlive the call
    return capsule


KEEP = []


def batch_crafted():
    """DLPack producers whose tensor headers are wrong in every field this module checks."""
    import ctypes

    import torch

    x, w, s, b, go = dlpack_bases(torch)
    null = ctypes.c_void_p(None).value
    cases = [
        dict(ndim=-1, shape=[4]),
        dict(ndim=-(2**31), shape=None),
        dict(ndim=2, shape=None),
        dict(ndim=2, shape=[4, -1]),
        dict(ndim=2, shape=[-(2**63), 8]),
        dict(ndim=2, shape=[2**32, 2**32]),
        dict(ndim=2, shape=[2**62, 2]),
        dict(ndim=2, shape=[2**61, 1]),
        dict(ndim=2, shape=[2**63 - 1, 2**63 - 1]),
        dict(ndim=2, shape=[0, 2**63 - 1]),
        dict(ndim=2, shape=[2**63 - 1, 0]),
        dict(ndim=3, shape=[2**40, 2**40, 0]),
        dict(ndim=3, shape=[0, 2**62, 8]),
        dict(ndim=3, shape=[2**62, 0, 8]),
        dict(ndim=4, shape=[0, 2**31, 2**31, 8]),
        dict(ndim=3, shape=[0, 2**62, 4], data=null),
        dict(ndim=2, shape=[4, 8], data=null),
        dict(ndim=2, shape=[0, 8], data=null),
        dict(ndim=2, shape=[4, 8], offset=2),
        dict(ndim=2, shape=[4, 8], offset=2**64 - 4),
        dict(ndim=2, shape=[4, 8], data=2**64 - 4, offset=0),
        dict(ndim=2, shape=[4, 8], data=2**64 - 64),
        dict(ndim=2, shape=[4, 8], strides=[8, 1]),
        dict(ndim=2, shape=[4, 8], strides=[1, 4]),
        dict(ndim=2, shape=[4, 8], strides=[0, 0]),
        dict(ndim=2, shape=[4, 8], strides=[-8, 1]),
        dict(ndim=2, shape=[4, 8], strides=[2**63 - 1, 1]),
        dict(ndim=2, shape=[4, 8], dtype=(2, 32, 2)),
        dict(ndim=2, shape=[4, 8], dtype=(2, 16, 1)),
        dict(ndim=2, shape=[4, 8], dtype=(200, 32, 1)),
        dict(ndim=2, shape=[4, 8], dtype=(2, 0, 0)),
        dict(ndim=2, shape=[4, 8], device=(2, 0)),
        dict(ndim=2, shape=[4, 8], device=(-1, -1)),
        dict(ndim=2, shape=[4, 8], device=(2**31 - 1, 0)),
        dict(ndim=2, shape=[4, 8]),
        dict(ndim=1, shape=[8]),
        dict(ndim=1, shape=[4]),
        dict(ndim=0, shape=None),
    ]
    for case in cases:
        for fn, valid, positions in (
            (q._ternary_linear_cpu_dlpack, [x, w, b, s, Owner(), 0, 0], (0, 1, 2, 3)),
            (q._ternary_linear_backward_cpu_dlpack, [go, x, w, s, Owner(), 0, 0, True], (0, 1, 2, 3)),
        ):
            for position in positions:
                args = list(valid)
                args[position] = crafted_capsule(torch, **case)
                check(fn, *args)
    # a capsule holding a null pointer cannot be made by PyCapsule_New; a renamed one can
    for name in (b"DLTENSOR", b"used_dltensor", b"dltensor_"):
        make = ctypes.pythonapi.PyCapsule_New
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        holder = ctypes.c_int64(0)
        check(ternary_forward, make(ctypes.addressof(holder), name, None), w, None, s, Owner())


def batch_threads():
    """The linear layer and its cache from several threads at once, owners dying meanwhile."""
    import torch

    x, w, s, b, go = dlpack_bases(torch)
    owners = [Owner() for _ in range(4)]
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            for i in range(60):
                owner = owners[rng.randrange(len(owners))]
                version = rng.randrange(3)
                scales = s if rng.random() < 0.7 else None
                if rng.random() < 0.5:
                    check(q._ternary_linear_cpu_dlpack, x, w, b, scales, owner, version, 0)
                else:
                    check(q._ternary_linear_backward_cpu_dlpack, go, x, w, scales, owner, version, 0, True)
                if rng.random() < 0.1:
                    check(q._ternary_linear_cache_clear)
                if rng.random() < 0.1:
                    owners[rng.randrange(len(owners))] = Owner()
                check(q._ternary_linear_cache_info)
                check(q.conv1d_forward, *LIST_FUNCTIONS["conv1d_forward"])
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# ---------------------------------------------------------------------------------------
# Functions over files: valid calls over small files written here, then every argument
# replaced by hostile values and by paths that are not what they should be.


def file_bases(root):
    """Valid calls of each file function, over files written under `root`."""
    import struct

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import drav_v2_reference as ref
    from package_identity import blake3_identity

    trits = [1, 0, -1, 1] * 64
    data, _ = ref.write_package("B3", [ref.Tensor(b"w", [1, 256], 128, None, [[(trits, [0x3C00, 0x3C00])]])])
    package = os.path.join(root, "p.qdrav2")
    with open(package, "wb") as f:
        f.write(data)
    try:
        q.verify_drav_v2_package(package, blake3_identity(data), len(data), 0)
    except ValueError as e:  # the resident total, as the reader measured it
        resident = int(str(e).split(", ")[1].split(")")[0])
    header = b'{"__metadata__":{"format":"pt"},"s":{"dtype":"BF16","shape":[],"data_offsets":[0,2]}}'
    header += b" " * (-len(header) % 8)
    companion = struct.pack("<Q", len(header)) + header + b"\x80\x3f"
    preserved = os.path.join(root, "preserved.safetensors")
    with open(preserved, "wb") as f:
        f.write(companion)
    asset = os.path.join(root, "merges.txt")
    with open(asset, "wb") as f:
        f.write(b"a b\n")
    import module_conversion as mc

    conversion = os.path.join(root, "conversion")
    mc.write_conversion(conversion, mc.demo_weights(np.random.default_rng(3)))
    return {
        q.pack_module_conversion_drav_v2: [conversion, os.path.join(root, "module.qdrav2")],
        q.verify_drav_v2_package: [package, blake3_identity(data), len(data), resident],
        q.verify_preserved_safetensors: [preserved, blake3_identity(companion), 1, 2, len(companion)],
        q.verify_hf_asset: [asset, blake3_identity(b"a b\n"), 4],
    }


def hostile_paths(root):
    fifo = os.path.join(root, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    link = os.path.join(root, "loop")
    if not os.path.lexists(link):
        os.symlink(link, link)
    return ["", "\0", "a\0b", "/", ".", "..", root, fifo, link, "/dev/zero", "/dev/null", "/proc/self/mem",
            "x" * 5000, "/" + "a/" * 3000, "\udcff", "\U0001F600", os.path.join(root, "absent", "x")]


def batch_files():
    import tempfile

    with tempfile.TemporaryDirectory() as root:
        bases = file_bases(root)
        paths = hostile_paths(root)
        receipt, _ = check(q.pack_module_conversion_drav_v2, *bases[q.pack_module_conversion_drav_v2],
                           expect=lambda r: isinstance(r, q.ModuleDravV2Receipt))
        for name in ("package_id", "packing", "serialized_bytes", "resident_bytes", "tensors", "__repr__"):
            check(getattr, receipt, name)
        check(setattr, receipt, "tensors", 1, expect=AttributeError)
        check(q.ModuleDravV2Receipt, expect=TypeError)
        for fn, valid in bases.items():
            if fn is not q.pack_module_conversion_drav_v2:
                check(fn, *valid, expect=lambda r: isinstance(r, tuple))
            if len(parameter_names(fn)) == len(valid):
                arity_cases(fn, valid)
            else:  # keyword-only options follow the positional ones
                for n in range(len(valid) + 2):
                    if n != len(valid):
                        check(fn, *(valid * 2)[:n], expect=TypeError)
                check(fn, *valid, bogus=1, expect=TypeError)
            for position in range(len(valid)):
                for bad in POOL + (paths if isinstance(valid[position], str) else []):
                    args = list(valid)
                    args[position] = bad
                    check(fn, *args)
        fn, valid = q.verify_drav_v2_package, bases[q.verify_drav_v2_package]
        for bad in POOL:
            check(fn, *valid, expected_tensors=bad)
        check(fn, *valid, expected_tensors=1, expect=lambda r: isinstance(r, tuple))
        fn, valid = q.pack_module_conversion_drav_v2, bases[q.pack_module_conversion_drav_v2]
        for i, bad in enumerate(POOL + paths):
            fresh = [valid[0], os.path.join(root, f"out-{i}.qdrav2")]
            check(fn, *fresh, packing=bad)
            check(fn, *fresh, max_payload_bytes=bad)


def batch_publish():
    """The directory publisher with each argument replaced by hostile values and paths, and
    from several threads onto one target: every refusal leaves the staged directory alone."""
    import tempfile

    with tempfile.TemporaryDirectory() as root:
        paths = hostile_paths(root)
        staged = os.path.join(root, "stage")
        os.mkdir(staged)
        target = os.path.join(root, "out")
        fn = q.publish_directory_noreplace
        arity_cases(fn, [staged, target])  # the base call publishes; the rest are refusals
        os.rename(target, staged)
        for position in range(2):
            for bad in POOL + paths:
                args = [staged, os.path.join(root, "never")]
                args[position] = bad
                check(fn, *args)
                if os.path.lexists(os.path.join(root, "never")):
                    os.rename(os.path.join(root, "never"), staged)
        assert os.path.isdir(staged)
        for i in range(8):
            os.mkdir(os.path.join(root, f"s{i}"))
        in_threads(lambda seed: [check(fn, os.path.join(root, f"s{seed * 2 + k}"), target) for k in range(2)])
        assert len([i for i in range(8) if not os.path.exists(os.path.join(root, f"s{i}"))]) == 1


def in_threads(target, count=4):
    """`target(seed)` on `count` threads at once, seeds 0 to count - 1."""
    threads = [threading.Thread(target=target, args=(seed,)) for seed in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def batch_stage7():
    """The stage-7 reader over a generated pack: every argument of its constructor and of
    read_sequences replaced by hostile values and paths, its getters, its batches and
    receipts, calls from several threads at once on one reader, and a finished reader."""
    import tempfile

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import stage7_fixture as fx

    with tempfile.TemporaryDirectory() as root:
        pack = fx.build()
        valid = [str(pack.write(root)), *pack.expected()]
        cls = q.Stage7TokenEvidencePack
        arity_cases(cls, valid)
        for position in range(len(valid)):
            for bad in POOL + (hostile_paths(root) if position == 0 else []):
                args = list(valid)
                args[position] = bad
                check(cls, *args)
        reader, _ = check(cls, *valid, expect=lambda r: isinstance(r, cls))
        window = ["calibration", 5, 3]
        arity_cases(reader.read_sequences, window)
        for position in range(len(window)):
            for bad in POOL:
                args = list(window)
                args[position] = bad
                check(reader.read_sequences, *args)
        batch, _ = check(reader.read_sequences, *window, expect=lambda b: isinstance(b, q.Stage7TokenBatch))
        receipt, _ = check(getattr, reader, "receipt", expect=lambda r: isinstance(r, q.Stage7TokenEvidenceReceipt))
        for obj in (reader, batch, receipt):
            for name in [n for n in dir(type(obj)) if not n.startswith("_")] + ["__repr__"]:
                if name not in ("read_sequences", "finish"):
                    check(getattr, obj, name)
            check(setattr, obj, "partition", "x", expect=AttributeError)
        check(q.Stage7TokenBatch, expect=TypeError)
        check(q.Stage7TokenEvidenceReceipt, expect=TypeError)

        def hammer(seed):
            rng = random.Random(seed)
            for _ in range(40):
                start = rng.randrange(520)
                calls = [lambda: reader.read_sequences("validation", start, rng.randrange(1, 40)),
                         lambda: repr(reader), lambda: reader.receipt]
                check(rng.choice(calls))

        in_threads(hammer)
        check(reader.finish, expect=lambda r: isinstance(r, q.Stage7TokenEvidenceReceipt))
        check(reader.finish, expect=q.Stage7EvidenceStateError)
        check(reader.read_sequences, *window, expect=q.Stage7EvidenceStateError)
        check(getattr, reader, "receipt", expect=q.Stage7EvidenceStateError)
        check(getattr, batch, "tokens_u32le", expect=lambda b: len(b) == 3 * 8192)


def batch_kronecker():
    """The evidence builder, the shared-forward group and their receipts: every argument of
    the constructors and of the appends replaced by hostile values (and hostile paths for the
    directory), hostile member lists and buffer sequences, calls from several threads at once
    on one builder, and finished objects."""
    import tempfile

    digests = ["ab" * 32, "cd" * 32, "ef" * 32]
    rng = np.random.default_rng(3)
    x = rng.standard_normal(2 * 128).astype("<f4").tobytes()
    g = rng.standard_normal(2 * 4).astype("<f4").tobytes()
    with tempfile.TemporaryDirectory() as root:
        evidence = os.path.join(root, "evidence")
        cls = q.KroneckerEvidenceBuilder
        valid = [evidence, 3, "w", 4, 128, "guided-fisher", *digests, 0.0]
        keywords = {"max_evidence_bytes": 1 << 20, "max_batch_bytes": 1 << 20, "indexed_output": False}
        check(cls, *valid, expect=lambda b: isinstance(b, cls))
        check(cls, *valid[:-1], expect=TypeError)
        check(cls, *valid, 1, expect=TypeError)
        check(cls, *valid, bogus=1, expect=TypeError)
        for position in range(len(valid)):
            for bad in POOL + (hostile_paths(root) if position == 0 else []):
                args = list(valid)
                args[position] = bad
                check(cls, *args)
        for key in keywords:
            for bad in POOL:
                check(cls, *valid, **{key: bad})
        builder, _ = check(cls, *valid, expect=lambda b: isinstance(b, cls))
        indexed, _ = check(cls, *valid[:1], 4, *valid[2:], indexed_output=True, expect=lambda b: isinstance(b, cls))
        rows = np.array([0, 3], "<u8").tobytes()
        calls = [
            (builder.append_batch, [x, 2], {"output_factors_f32le": g, "token_weights_f64le": np.ones(2).tobytes(),
                                            "token_mask_u8": b"\x01\x00"}),
            (indexed.append_indexed_batch, [x, rows, 2], {"output_factors_f32le": g[:8], "token_weights_f64le": None,
                                                          "token_mask_u8": None}),
            (indexed.append_indexed_identity_batch, [rows, 2], {"token_weights_f64le": None, "token_mask_u8": None}),
        ]
        for fn, args, kwargs in calls:
            check(fn, *args, **kwargs)
            check(fn, expect=TypeError)
            for position in range(len(args)):
                for bad in POOL:
                    changed = list(args)
                    changed[position] = bad
                    check(fn, *changed, **kwargs)
            for key in kwargs:
                for bad in POOL:
                    check(fn, *args, **{**kwargs, key: bad})

        def hammer(seed):
            rng = random.Random(seed)
            for _ in range(60):
                count = rng.randrange(3)
                choices = [lambda: builder.append_batch(x[:count * 512], count, output_factors_f32le=g[:count * 16]),
                           lambda: repr(builder), lambda: builder.active]
                check(rng.choice(choices))

        threads = [threading.Thread(target=hammer, args=(seed,)) for seed in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        receipt, _ = check(builder.finish, expect=lambda r: isinstance(r, q.KroneckerEvidenceReceipt))
        check(builder.finish, expect=q.KroneckerStateError)
        check(builder.append_batch, x, 2, expect=q.KroneckerStateError)
        check(builder.abort, expect=lambda r: r is None)
        for obj in (builder, receipt):
            for name in [n for n in dir(type(obj)) if not n.startswith("_")] + ["__repr__"]:
                if name not in ("finish", "abort") and not name.startswith("append"):
                    check(getattr, obj, name)
            check(setattr, obj, "tensor_index", 1, expect=AttributeError)
        check(q.KroneckerEvidenceReceipt, expect=TypeError)

        cls = q.KroneckerSharedForwardGroup
        members = [(10, "a", 4, 128, 0), (11, "b", 4, 128, 0)]
        valid = [evidence, members, "guided-fisher", *digests, 0.0]
        check(cls, *valid, expect=lambda r: isinstance(r, cls))
        for position in range(len(valid)):
            for bad in POOL + (hostile_paths(root) if position == 0 else []):
                args = list(valid)
                args[position] = bad
                check(cls, *args)
        for bad in POOL:
            check(cls, *valid, max_batch_bytes=bad)
            check(cls, evidence, [members[0], bad], *valid[2:])
            check(cls, evidence, [(10, "a", 4, 128, bad)], *valid[2:])
        check(cls, evidence, [(10, "a", 4, 128, 0, 1)], *valid[2:], expect=ValueError)
        grp, _ = check(cls, *valid, expect=lambda r: isinstance(r, cls))
        kwargs = {"output_factors_f32le": [g, g], "token_weights_f64le": None, "token_mask_u8": None}
        check(grp.append_group, [x], 2, **kwargs, expect=lambda r: isinstance(r, list))
        for bad in POOL:
            check(grp.append_group, bad, 2, **kwargs)
            check(grp.append_group, [bad], 2, **kwargs)
            check(grp.append_group, [x], bad, **kwargs)
            for key in kwargs:
                check(grp.append_group, [x], 2, **{**kwargs, key: bad})
            check(grp.append_group, [x], 2, **{**kwargs, "output_factors_f32le": [g, bad]})
        receipts, _ = check(grp.finish, expect=lambda r: isinstance(r, list) and len(r) == 2)
        check(grp.finish, expect=q.KroneckerStateError)
        check(grp.append_group, [x], 2, **kwargs, expect=q.KroneckerStateError)
        check(repr, grp, expect=lambda r: "members=0" in r)
def batch_onnx_model():
    """QwenOnnxModel over a tiny third-party bundle: load with hostile paths and devices, both
    steps with every argument replaced by hostile values, its getters and results, and steps
    from several threads at once."""
    import tempfile

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import onnx_bundle_fixture as fx

    cls = q.QwenOnnxModel
    with tempfile.TemporaryDirectory() as root:
        bundle = fx.build_bundle(os.path.join(root, "bundle"), dynamic=True)
        files = bundle.write()
        fx.write_manifest(bundle, files)
        directory = str(bundle.directory)
        model, _ = check(cls.load, directory, expect=lambda m: isinstance(m, cls))
        for bad in POOL + hostile_paths(root):
            check(cls.load, bad)
            check(cls.load, directory, device=bad)
        check(cls.load, directory, "cpu", expect=TypeError)
        check(cls, expect=TypeError)
        hidden = bundle.geometry.hidden
        prompt, _ = check(model.forward_language, [1, 2], expect=lambda o: isinstance(o, q.QwenOnnxLanguageOutput))
        steps = [(model.forward_language, [[3], prompt.states]),
                 (model.forward_mtp, [[3], [0.5] * hidden, None])]
        arity_cases(model.forward_mtp, steps[1][1])
        check(model.forward_language, expect=TypeError)
        check(model.forward_language, [3], prompt.states, None, expect=TypeError)
        check(model.forward_language, [3], prompt.states, bogus=1, expect=TypeError)
        check(model.forward_language, token_ids=[3], states=prompt.states)
        for fn, valid in steps:
            for position in range(len(valid)):
                for bad in POOL:
                    args = list(valid)
                    args[position] = bad
                    check(fn, *args)
        drafted, _ = check(model.forward_mtp, [3], [0.5] * hidden, None,
                           expect=lambda o: isinstance(o, q.QwenOnnxMtpOutput))
        counts, _ = check(model.operator_counts, expect=lambda o: isinstance(o, q.QwenOnnxOperatorCounts))
        check(q.QwenOnnxMtpOutput, expect=TypeError)
        check(q.QwenOnnxOperatorCounts, expect=TypeError)
        for obj in (model, prompt, drafted, counts, model.receipt):
            for name in [n for n in dir(type(obj)) if not n.startswith("_")] + ["__repr__"]:
                if name not in ("load", "forward_language", "forward_mtp", "operator_counts"):
                    check(getattr, obj, name)
            check(setattr, obj, "logits", [], expect=AttributeError)

        def hammer(seed):
            rng = random.Random(seed)
            for _ in range(10):
                calls = [lambda: model.forward_language([rng.randrange(48)], prompt.states),
                         lambda: model.forward_mtp([rng.randrange(48)], [0.25] * hidden),
                         lambda: model.operator_counts().ternary_mpgemm, lambda: model.language_inputs,
                         lambda: model.receipt.weights_blake3]
                check(rng.choice(calls))

        in_threads(hammer)


def batch_capture():
    """The capture session's constructor with each argument replaced by hostile values (and
    hostile paths for the four paths), over a model directory that fails admission at once,
    and its two classes without constructors."""
    import tempfile

    with tempfile.TemporaryDirectory() as root:
        cls = q.Qwen36KroneckerCaptureSession
        revision = None
        try:
            cls("m", "r", "w", "e", "guided-fisher", "ab" * 32, "cd" * 32, 0.0)
        except q.KroneckerContractError as e:
            revision = str(e).rsplit(" ", 1)[-1]
        valid = [os.path.join(root, "absent"), revision, os.path.join(root, "work"), os.path.join(root, "evidence"),
                 "guided-fisher", "ab" * 32, "cd" * 32, 0.0]
        check(cls, *valid, expect=q.KroneckerContractError)
        check(cls, *valid[:-1], expect=TypeError)
        check(cls, *valid, 1, expect=TypeError)
        for position in range(len(valid)):
            for bad in POOL + (hostile_paths(root) if position in (0, 2, 3) else []):
                args = list(valid)
                args[position] = bad
                check(cls, *args)
        for bad in POOL:
            check(cls, *valid, max_evidence_bytes=bad)
        check(q.Qwen36KroneckerCaptureTask, expect=TypeError)
        check(q.Qwen36KroneckerCaptureReceipt, expect=TypeError)
def batch_onnx_bundle():
    """The three ONNX bundle functions with every argument replaced by hostile values and
    paths, positionally and by keyword, from inside a scratch directory (any relative output
    lands there); the receipt class cannot be made."""
    import tempfile

    check(q.QwenOnnxBundleReceipt, expect=TypeError)
    digest = "0" * 64
    with tempfile.TemporaryDirectory() as root:
        cwd = os.getcwd()
        os.chdir(root)
        try:
            paths = hostile_paths(root)
            missing = os.path.join(root, "absent")
            keys = {"language_blake3": digest, "mtp_blake3": digest, "weights_blake3": digest}
            bases = {
                q.verify_qwen35_onnx_bundle: ([missing, missing, missing], keys),
                q.stage_qwen35_onnx_bundle: ([missing, missing, missing, os.path.join(root, "out")], keys),
                q.export_qwen35_onnx_bundle: ([missing, os.path.join(root, "out")], {}),
            }
            for fn, (valid, kw) in bases.items():
                check(fn, *valid, **kw, expect=(RuntimeError if fn is not q.verify_qwen35_onnx_bundle
                                                else ValueError))
                check(fn, *valid, **kw, bogus=1, expect=TypeError)
                check(fn, *(valid + valid), **kw, expect=TypeError)
                for position in range(len(valid)):
                    for bad in POOL + paths:
                        args = list(valid)
                        args[position] = bad
                        check(fn, *args, **kw)
                options = [n for n, p in inspect.signature(fn).parameters.items() if p.kind == p.KEYWORD_ONLY]
                for name in options:
                    for bad in POOL + paths[:6]:
                        check(fn, *valid, **{**kw, name: bad})
            leftovers = [n for n in os.listdir(root) if n.startswith(".quarvel-onnx-stage-") or n == "out"]
            assert not leftovers, leftovers
        finally:
            os.chdir(cwd)



def small_evidence_record(root, index=0, name="w", rows=2):
    """One canonical record of `rows` rows and 128 columns, made by the Python builder."""
    rng = np.random.default_rng(5 + index)
    n = 160
    builder = q.KroneckerEvidenceBuilder(root, index, name, rows, 128, "guided-fisher", "ab" * 32, "cd" * 32,
                                         "ef" * 32, 0.125)
    builder.append_batch(rng.uniform(-1, 1, n * 128).astype("<f4").tobytes(), n,
                         output_factors_f32le=rng.uniform(-1, 1, n * rows).astype("<f4").tobytes())
    builder.finish()
    with open(os.path.join(root, f"{index:06d}.d2kf"), "rb") as f:
        return f.read()


def batch_kronecker_fit():
    """The direct fit with each argument replaced by hostile values, records cut at many
    lengths and with bytes flipped at fixed-seed positions, and hostile windows."""
    import tempfile

    with tempfile.TemporaryDirectory() as root:
        record = small_evidence_record(root)
    weights = np.random.default_rng(1).standard_normal(2 * 128).astype("<f4").tobytes()
    fn = q.fit_kronecker_ternary
    small = {"planes": 1, "max_iterations": 2, "em_restarts": 1}
    check(fn, weights, record, **small, expect=lambda r: isinstance(r, tuple) and len(r) == 7)
    for bad in POOL:
        check(fn, bad, record, **small)
        check(fn, weights, bad, **small)
    for name in ["planes", "max_iterations", "ridge", "em_restarts", "ridge_condition_limit", "scale_precision",
                 "softened_relay", "modulated_relay", "row_start", "row_count"]:
        for bad in POOL + [float("nan"), float("inf"), -0.0, 2 ** 63, 2 ** 64 - 1, "f32", "f16"]:
            check(fn, weights, record, **{**small, name: bad})
    for cut in list(range(0, 400, 7)) + list(range(len(record) - 300, len(record) + 1, 11)):
        check(fn, weights, record[:cut], **small, expect=q.KroneckerContractError)
    rng = np.random.default_rng(47)
    for _ in range(150):
        damaged = bytearray(record)
        for at in rng.integers(0, len(record), rng.integers(1, 4)):
            damaged[at] ^= int(rng.integers(1, 256))
        check(fn, weights, bytes(damaged), **small, expect=q.KroneckerContractError)
    for start, count in [(0, 2 ** 64 - 1), (2 ** 64 - 1, 1), (2 ** 64 - 1, None), (1, 2 ** 63), (2, None)]:
        check(fn, weights, record, **small, row_start=start, row_count=count, expect=q.KroneckerContractError)
    special = np.array([np.nan, np.inf, -np.inf, 3e38, -0.0, 1e-45], dtype="<f4")
    for value in special:
        w = np.frombuffer(weights, dtype="<f4").copy()
        w[77] = value
        check(fn, w.tobytes(), record, **small)


def batch_evidence_inspection():
    """The evidence inspection over hostile paths and limits, and over small directories with
    foreign entries of every kind."""
    import tempfile

    fn = q.inspect_qwen36_ptq_evidence
    with tempfile.TemporaryDirectory() as root:
        evidence = os.path.join(root, "evidence")
        small_evidence_record(evidence, 0)
        small_evidence_record(evidence, 1, "v")
        check(fn, evidence, expect=ValueError)
        check(fn, expect=TypeError)
        check(fn, evidence, 1, expect=TypeError)
        check(fn, evidence, bogus=1, expect=TypeError)
        for bad in POOL + hostile_paths(root):
            check(fn, bad)
            check(fn, evidence, max_evidence_bytes=bad)
        for limit in [1, 184, 2 ** 64 - 1]:
            check(fn, evidence, max_evidence_bytes=limit, expect=ValueError)
        os.mkfifo(os.path.join(evidence, "000002.d2kf"))
        os.symlink("000000.d2kf", os.path.join(evidence, "000003.d2kf"))
        os.mkdir(os.path.join(evidence, "000004.d2kf"))
        check(fn, evidence, expect=ValueError)
        # One record by its index: the two good ones, the foreign entries and the absent ones.
        record = q._inspect_qwen36_ptq_evidence_record
        check(record, evidence, 0, expect=lambda r: r[:4] == ("w", 2, 128, "guided-fisher"))
        check(record, evidence, 1, max_evidence_bytes=2 ** 64 - 2, expect=lambda r: r[0] == "v")
        for index in [2, 3, 4, 5, 999999, 10 ** 6, 2 ** 64 - 1]:
            check(record, evidence, index, expect=RuntimeError)
        check(record, evidence, expect=TypeError)
        check(record, evidence, 0, 1, expect=TypeError)
        check(record, evidence, 0, bogus=1, expect=TypeError)
        for bad in POOL + hostile_paths(root):
            check(record, bad, 0)
            check(record, evidence, bad)
            check(record, evidence, 0, max_evidence_bytes=bad)
        for limit in [1, 184, 2 ** 64 - 1]:
            check(record, evidence, 0, max_evidence_bytes=limit, expect=RuntimeError)
def pinned_revision():
    """The pinned revision, as the refusal of any other one names it."""
    try:
        q.admit_qwen36_source("m", "r", "w")
    except ValueError as e:
        return str(e).rsplit(" ", 1)[-1]
    return None


def batch_ptq():
    """Source admission and master reconciliation with every argument replaced by hostile
    values (hostile paths for the paths), positionally and by keyword, over a model directory
    and an evidence directory that do not exist; the two receipt classes cannot be made."""
    import tempfile

    check(q.Qwen36SourceAdmissionReceipt, expect=TypeError)
    check(q.Qwen36PtqMasterReceipt, expect=TypeError)
    with tempfile.TemporaryDirectory() as root:
        revision = pinned_revision()
        missing, work = os.path.join(root, "absent"), os.path.join(root, "work")
        bases = {
            q.admit_qwen36_source: [missing, revision, work],
            q.reconcile_qwen36_ptq_masters: [missing, revision, work, os.path.join(root, "evidence")],
        }
        for fn, valid in bases.items():
            check(fn, *valid, expect=RuntimeError)
            check(fn, *valid, bogus=1, expect=TypeError)
            check(fn, *(valid + valid), expect=TypeError)
            for position in range(len(valid)):
                for bad in POOL + (hostile_paths(root) if position != 1 else []):
                    args = list(valid)
                    args[position] = bad
                    check(fn, *args)
        for name in ("packing", "max_evidence_bytes"):
            for bad in POOL + ["d2", "s34", "B3", "\0", 1, 0, -1, 1 << 64]:
                check(q.reconcile_qwen36_ptq_masters, *bases[q.reconcile_qwen36_ptq_masters], **{name: bad})
        assert not os.path.exists(work)


def batch_ptq_packages():
    """Package reconciliation with every argument replaced by hostile values (hostile paths
    for the paths), positionally and by keyword, over inputs that do not exist and output
    paths of every kind; no staging directory is ever left and the receipt cannot be made."""
    import tempfile

    check(q.Qwen36PtqPackageReceipt, expect=TypeError)
    fn = q.reconcile_qwen36_ptq_packages
    ceilings = dict(compact_max_bytes=1, compact_max_resident_bytes=1, near_lossless_max_bytes=1,
                    near_lossless_max_resident_bytes=1)
    with tempfile.TemporaryDirectory() as root:
        revision = pinned_revision()
        work = os.path.join(root, "work")
        valid = [os.path.join(root, "absent"), revision, work, os.path.join(root, "evidence"),
                 os.path.join(root, "out")]
        check(fn, *valid, **ceilings, expect=RuntimeError)
        check(fn, *valid, expect=TypeError)
        check(fn, *valid, bogus=1, **ceilings, expect=TypeError)
        check(fn, *(valid + valid), **ceilings, expect=TypeError)
        for position in range(len(valid)):
            for bad in POOL + (hostile_paths(root) if position != 1 else []):
                args = list(valid)
                args[position] = bad
                check(fn, *args, **ceilings)
        for name in list(ceilings) + ["packing", "max_evidence_bytes"]:
            for bad in POOL + ["d2", "s34", "B3", "\0", 1, 0, -1, 1 << 64]:
                check(fn, *valid, **{**ceilings, name: bad})
        assert not os.path.exists(work)
        assert not [n for n in os.listdir(root) if n.startswith(".quarvel-stage-")]


# ---------------------------------------------------------------------------------------
# Conversion errors name their argument: an unsigned int given -1 or 2^64 (2^32 where it is
# 32 bits wide), a list of them holding one such value, and a str holding a lone surrogate
# each fail before anything runs, with the binding layer's error naming the argument.

U32_ARGUMENTS = {"levels", "expected_tokenizer_vocab_size", "eos"}
UNSIGNED_LISTS = {"group_sizes", "levels"}  # token ids are signed, and checked by the call


def naming_bases(root):
    """Every callable that takes an unsigned int or a str (a path, most often), with arguments
    of the right types given by keyword; they need not make a call that succeeds, as every
    case replaces one of them by a value that does not convert."""
    import legacy_gguf_fixture
    import stage7_fixture

    path = lambda name: os.path.join(root, name)  # noqa: E731
    digest = "0" * 64
    digests = dict(source_model_digest="ab" * 32, activation_cache_digest="cd" * 32, token_stream_digest="ef" * 32)
    ceilings = dict(compact_max_bytes=1, compact_max_resident_bytes=1, near_lossless_max_bytes=1,
                    near_lossless_max_resident_bytes=1)
    onnx_digests = dict(language_blake3=digest, mtp_blake3=digest, weights_blake3=digest, max_graph_bytes=1,
                        max_weights_bytes=1)
    ptq = dict(model_dir=path("m"), declared_revision="r", work_dir=path("w"), evidence_dir=path("e"))
    builder = q.KroneckerEvidenceBuilder(path("evidence"), 3, "w", 4, 128, "guided-fisher", *digests.values(), 0.0,
                                         indexed_output=True)
    group = q.KroneckerSharedForwardGroup(path("evidence"), [(10, "a", 4, 128, 0)], "guided-fisher",
                                          *digests.values(), 0.0)
    reader = q.Stage7TokenEvidencePack(str(stage7_fixture.build().write(root)), *stage7_fixture.build().expected())
    legacy_gguf_fixture.write_model(path("model.gguf"))
    model = q.Model.load(path("model.gguf"))
    bases = [(getattr(q, name), dict(zip(parameter_names(getattr(q, name)), valid)))
             for name, valid in LIST_FUNCTIONS.items()]
    return bases + [
        (q._train_op_dlpack, dict(op="ste_absmean_scale", args=([1.0], 1, 1))),
        (q._ternary_linear_cpu_dlpack, dict(input=None, master=None, bias=None, projection_scales=None,
                                            master_owner=None, parameter_version=0, storage_identity=0)),
        (q._ternary_linear_backward_cpu_dlpack, dict(grad_output=None, input=None, master=None, projection_scales=None,
                                                     master_owner=None, parameter_version=0, storage_identity=0,
                                                     has_bias=True)),
        (q.verify_drav_v2_package, dict(path=path("p"), expected_package_id="x", expected_serialized_bytes=1,
                                        expected_resident_bytes=1, expected_tensors=1)),
        (q.verify_preserved_safetensors, dict(path=path("p"), expected_package_id="x", expected_tensor_count=1,
                                              expected_payload_bytes=1, expected_total_bytes=1)),
        (q.verify_hf_asset, dict(path=path("p"), expected_package_id="x", expected_bytes=1)),
        (q.pack_module_conversion_drav_v2, dict(conversion_dir=path("c"), output_file=path("o"), packing="b3",
                                                max_payload_bytes=1)),
        (q.publish_directory_noreplace, dict(source=path("s"), target=path("t"))),
        (q.inspect_qwen36_ptq_evidence, dict(evidence_dir=path("e"), max_evidence_bytes=1)),
        (q._inspect_qwen36_ptq_evidence_record, dict(evidence_dir=path("e"), tensor_index=0, max_evidence_bytes=1)),
        (q.admit_qwen36_source, dict(model_dir=path("m"), declared_revision="r", work_dir=path("w"))),
        (q.reconcile_qwen36_ptq_masters, dict(**ptq, packing="b3", max_evidence_bytes=1)),
        (q.reconcile_qwen36_ptq_packages, dict(**ptq, output_dir=path("o"), **ceilings, packing="b3",
                                               max_evidence_bytes=1)),
        (q.export_qwen35_onnx_bundle, dict(bundle_dir=path("b"), output_dir=path("o"), profile="compact-v1",
                                           tokens=1, past_tokens=0, max_package_bytes=1, max_preserved_bytes=1,
                                           max_drav_resident_bytes=1, max_preserved_fp32_bytes=1)),
        (q.stage_qwen35_onnx_bundle, dict(language_path=path("l"), mtp_path=path("m"), weights_path=path("w"),
                                          output_dir=path("o"), **onnx_digests)),
        (q.verify_qwen35_onnx_bundle, dict(language_path=path("l"), mtp_path=path("m"), weights_path=path("w"),
                                           **onnx_digests)),
        (q.fit_kronecker_ternary, dict(weights_f32le=b"", evidence_d2kf=b"", planes=1, max_iterations=1, ridge=1.0,
                                       em_restarts=1, ridge_condition_limit=2.0, scale_precision="f32",
                                       softened_relay=False, modulated_relay=False, row_start=0, row_count=1)),
        (q.KroneckerEvidenceBuilder, dict(evidence_dir=path("e"), tensor_index=0, tensor_name="w", rows=1,
                                          columns=128, curvature="guided-fisher", **digests, damping=0.0,
                                          max_evidence_bytes=1, max_batch_bytes=1, indexed_output=False)),
        (q.KroneckerSharedForwardGroup, dict(evidence_dir=path("e"), members=[(0, "w", 1, 128, 0)],
                                             curvature="guided-fisher", **digests, damping=0.0, max_evidence_bytes=1,
                                             max_batch_bytes=1)),
        (q.Qwen36KroneckerCaptureSession, dict(**ptq, curvature="guided-fisher",
                                               activation_cache_digest="cd" * 32, token_stream_digest="ef" * 32,
                                               damping=0.0, max_evidence_bytes=1)),
        (builder.append_batch, dict(activations_f32le=b"", samples=0)),
        (builder.append_indexed_batch, dict(activations_f32le=b"", output_indices_u64le=b"", samples=0)),
        (builder.append_indexed_identity_batch, dict(output_indices_u64le=b"", samples=0)),
        (group.append_group, dict(activations_f32le=[b""], samples=0)),
        (q.Stage7TokenEvidencePack, dict(manifest_path=path("manifest.json"), expected_pack_id="x",
                                         expected_tokenizer_digest="y", expected_tokenizer_vocab_size=1)),
        (reader.read_sequences, dict(partition="calibration", start_sequence=0, sequence_count=1)),
        (q.Model.load, dict(gguf_path=path("model.gguf"))),
        (model.generate, dict(token_ids=[1], max_new_tokens=1, greedy=True, eos=1)),
        (q.QwenModel.load, dict(bundle_dir=path("b"), profile="compact-v1", device="cpu")),
        (q.QwenOnnxModel.load, dict(artifact_dir=path("b"), device="cpu")),
    ]


def naming_substitutes(name, value):
    """The values that must fail to convert in place of `value`, and the error each raises."""
    if isinstance(value, str):
        return [("\udcff", UnicodeEncodeError), (value + "\ud800", UnicodeEncodeError)]
    if isinstance(value, bool):
        return []
    wide = [2**32] if name in U32_ARGUMENTS else []
    if isinstance(value, int):
        return [(bad, OverflowError) for bad in [-1, 2**64, 2**200] + wide]
    if name in UNSIGNED_LISTS:
        return [([*value, bad], OverflowError) for bad in [-1, 2**64] + wide]
    if name == "members":
        return [([(bad, "w", 1, 128, 0)], OverflowError) for bad in (-1, 2**64)] + [
            ([(0, "\udcff", 1, 128, 0)], UnicodeEncodeError)]
    return []


def batch_argument_names():
    import tempfile

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory() as root:
        named = set()
        for fn, kwargs in naming_bases(root):
            params = parameter_names(fn)
            assert [p for p in params if p in kwargs] == list(kwargs), (fn, params)  # in signature order
            for name, value in kwargs.items():
                for bad, kind in naming_substitutes(name, value):
                    _, error = check(fn, **{**kwargs, name: bad}, expect=kind)
                    assert type(error) is kind and f"argument '{name}'" in str(error), (fn, name, error)
                    named.add(name)
        assert {"rows", "em_restarts", "parameter_version", "path", "tensor_name", "members"} <= named, named
        # the wording, once for each kind
        text = lambda call: str(check(call, expect=Exception)[1])  # noqa: E731
        assert text(lambda: q.ste_absmean_scale([1.0], -1, 1)) == (
            "argument 'rows': can't convert negative int to unsigned")
        assert text(lambda: q.ste_absmean_scale([1.0], 1, 2**64)) == "argument 'cols': int too big to convert"
        assert text(lambda: q.verify_hf_asset("a\udcff", "x", 1)) == (
            "'utf-8' codec can't encode character '\\udcff' in position 1: surrogates not allowed in argument 'path'")


BATCHES = {name[len("batch_"):]: fn for name, fn in globals().items() if name.startswith("batch_")}


def main(names):
    for name in names:
        BATCHES[name]()
    gc.collect()
    print(f"calls={CALLS} raised={sorted(RAISED.items())}")


if __name__ == "__main__":
    main(sys.argv[1:])
