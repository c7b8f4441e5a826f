"""allocate_planes: validation, error texts, and agreement with a plain greedy written from the rules."""

import heapq
import inspect
import math
import random
import struct

import pytest

BITS_PER_PLANE = 1.5849625007211563


def total_order_key(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def reference_allocate(sizes, sens, curves, target_bpw, t_min, t_max):
    """The greedy spelled out directly: floor first, then the best gain per bit, ties to the lower group."""
    total = sum(sizes)
    budget = target_bpw * float(total)
    bits = [float(s) * BITS_PER_PLANE for s in sizes]
    acc = -0.0
    for b in bits:
        acc = acc + b
    base = acc * float(t_min)
    if base > budget + 1e-9 * max(base, 1.0):
        raise ValueError(f"base allocation needs {base:.1f} bits but budget is {budget:.1f}")
    planes = [t_min] * len(sizes)
    used = base
    heap = []

    def offer(i, p):
        c = curves[i]
        last = len(c) - 1
        r = c[min(p, last)] - c[min(p + 1, last)]
        if not r <= 0:
            # heapq is a min-heap: negate the rank, lower group index first on ties.
            heapq.heappush(heap, (-total_order_key(r * sens[i] / bits[i]), i))

    if t_min < t_max:
        for i in range(len(sizes)):
            offer(i, t_min)
    while heap:
        _, i = heapq.heappop(heap)
        if used + bits[i] > budget:
            continue
        planes[i] += 1
        used = used + bits[i]
        if planes[i] < t_max:
            offer(i, planes[i])
    s = -0.0
    for size, p in zip(sizes, planes):
        s = s + float(size) * BITS_PER_PLANE * float(p)
    return planes, s / float(total)


def random_case(rng):
    n = rng.randint(1, 12)
    t_max = rng.randint(0, 4)
    t_min = rng.randint(0, t_max)
    sizes = [rng.choice([1, 2, 3, 64, 100, 128, 256, rng.randint(1, 1000)]) for _ in range(n)]
    sens = [rng.choice([0.0, -0.0, 1.0, 0.5, rng.random() * 3]) for _ in range(n)]
    curves = []
    for _ in range(n):
        length = t_max + 1 + rng.randint(0, 2)
        if rng.random() < 0.5:
            vals = sorted((rng.choice([rng.random() * 10, 1.0, 2.0, 0.0]) for _ in range(length)), reverse=True)
        else:  # non-convex, flat steps and rises are all legal evidence
            vals = [rng.choice([rng.random() * 10, 1.0, 2.0, 0.0]) for _ in range(length)]
        curves.append(vals)
    target = rng.choice([0.5, 1.0, 1.6, 2.0, 3.0, 4.8, rng.random() * 6 + 0.01])
    return sizes, sens, curves, target, t_min, t_max


def test_matches_plain_greedy_on_random_inputs(native):
    rng = random.Random(20261215)
    compared = 0
    for _ in range(3000):
        case = random_case(rng)
        try:
            expected = reference_allocate(*case)
        except ValueError as e:
            with pytest.raises(ValueError) as got:
                native.allocate_planes(*case)
            assert str(got.value) == str(e)
            continue
        planes, bpw = native.allocate_planes(*case)
        assert planes == expected[0]
        assert struct.pack("<d", bpw) == struct.pack("<d", expected[1])
        compared += 1
    assert compared > 2000


def test_signature_and_doc(native):
    assert str(inspect.signature(native.allocate_planes)) == (
        "(group_sizes, sensitivities, error_curves, target_bpw, t_min, t_max)"
    )
    assert native.allocate_planes.__doc__ == (
        "Allocate additive ternary planes from measured group error curves.\n"
        "\n"
        "Curves contain `err(0..=t_max)` for each group. The native allocator owns\n"
        "deterministic water-filling and tie-breaking; Python only supplies bounded\n"
        "numeric evidence and receives plane counts plus the achieved logical bpw."
    )


def test_keywords_and_result_types(native):
    planes, bpw = native.allocate_planes(
        t_max=2, t_min=1, target_bpw=3.0, error_curves=[(5, 3, 1), (5, 4, 0)], sensitivities=(1, 1), group_sizes=[10, 20]
    )
    # Equal gain per bit (group 1 costs exactly twice as much and removes twice as much): the lower group wins.
    assert planes == [2, 1]
    assert all(type(p) is int for p in planes)
    assert type(bpw) is float
    assert bpw == (10 * BITS_PER_PLANE * 2 + 20 * BITS_PER_PLANE * 1) / 30
    with pytest.raises(TypeError):
        native.allocate_planes([1], [1.0], [[1.0]], 1.0, 0)


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [], [], 1.0, 0, 1), "group_sizes must not be empty"),
        (([1], [1.0, 2.0], [[1, 0]], 1.0, 0, 1), "group_sizes, sensitivities, and error_curves must have equal lengths"),
        (([1], [1.0], [], 1.0, 0, 1), "group_sizes, sensitivities, and error_curves must have equal lengths"),
        (([1], [1.0], [[1, 0]], 0.0, 0, 1), "target_bpw must be finite and positive"),
        (([1], [1.0], [[1, 0]], -1.0, 0, 1), "target_bpw must be finite and positive"),
        (([1], [1.0], [[1, 0]], math.inf, 0, 1), "target_bpw must be finite and positive"),
        (([1], [1.0], [[1, 0]], math.nan, 0, 1), "target_bpw must be finite and positive"),
        (([1], [1.0], [[1, 0]], 1.0, 2, 1), "t_min must not exceed t_max"),
        (([1, 0], [1.0, 1.0], [[1, 0], [1, 0]], 1.0, 0, 1), "group_sizes[1] must be positive"),
        (([2**63, 2**63], [1.0, 1.0], [[1, 0], [1, 0]], 1.0, 0, 1), "group_sizes total exceeds platform usize"),
        (([1, 1], [1.0, math.nan], [[1, 0], [1, 0]], 1.0, 0, 1), "sensitivities[1] must be finite and nonnegative"),
        (([1], [-1e-300], [[1, 0]], 1.0, 0, 1), "sensitivities[0] must be finite and nonnegative"),
        (([1], [math.inf], [[1, 0]], 1.0, 0, 1), "sensitivities[0] must be finite and nonnegative"),
        (([1, 1], [1.0, 1.0], [[1, 0], [1]], 1.0, 0, 1), "error_curves[1] must contain t_max + 1 values"),
        (([1], [1.0], [[1, 0, -1.0]], 1.0, 0, 1), "error_curves[0] must contain finite nonnegative values"),
        (([1], [1.0], [[1, math.inf]], 1.0, 0, 1), "error_curves[0] must contain finite nonnegative values"),
        (([1], [1.0], [[1, 0]], 1.0, 1, 1), "base allocation needs 1.6 bits but budget is 1.0"),
        (([4], [1.0], [[1, 0, 0]], 1.0, 1, 2), "base allocation needs 6.3 bits but budget is 4.0"),
    ],
)
def test_validation_messages(native, args, message):
    with pytest.raises(ValueError) as e:
        native.allocate_planes(*args)
    assert str(e.value) == message


def test_checks_run_group_by_group(native):
    # Group 0's bad curve is reported before group 1's zero size.
    with pytest.raises(ValueError, match=r"^error_curves\[0\] must contain t_max \+ 1 values$"):
        native.allocate_planes([1, 0], [1.0, 1.0], [[1], [1, 0]], 1.0, 0, 1)
    # Size checks precede the sensitivity of the same group.
    with pytest.raises(ValueError, match=r"^group_sizes\[0\] must be positive$"):
        native.allocate_planes([0], [math.nan], [[1]], 1.0, 0, 1)


@pytest.mark.parametrize(
    "position, value, exc, message",
    [
        (0, "abc", TypeError, "argument 'group_sizes': Can't extract `str` to `Vec`"),
        (0, 7, TypeError, "argument 'group_sizes': 'int' object cannot be converted to 'Sequence'"),
        (0, {1: 2}, TypeError, "argument 'group_sizes': 'dict' object cannot be converted to 'Sequence'"),
        (0, [1.5], TypeError, "argument 'group_sizes': 'float' object cannot be interpreted as an integer"),
        (0, [-1], OverflowError, None),
        (0, [2**64], OverflowError, None),
        (1, "x", TypeError, "argument 'sensitivities': Can't extract `str` to `Vec`"),
        (1, ["a"], TypeError, "argument 'sensitivities': must be real number, not str"),
        (2, ["ab"], TypeError, "argument 'error_curves': Can't extract `str` to `Vec`"),
        (2, [1.0], TypeError, "argument 'error_curves': 'float' object cannot be converted to 'Sequence'"),
        (3, "1.0", TypeError, "argument 'target_bpw': must be real number, not str"),
        (4, -1, OverflowError, None),
        (5, 1.0, TypeError, "argument 't_max': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_argument_conversion_errors(native, position, value, exc, message):
    args = [[1], [1.0], [[1.0, 0.0]], 2.0, 0, 1]
    args[position] = value
    with pytest.raises(exc) as e:
        native.allocate_planes(*args)
    if message is not None:
        assert str(e.value) == message


def test_accepts_any_sequence_and_number_forms(native):
    import numpy as np

    planes, _ = native.allocate_planes(np.array([4, 4]), (1, True), [np.array([3.0, 1.0]), range(3, 0, -1)], 2, 0, 1)
    assert planes == [1, 1]


@pytest.mark.parametrize(
    "sizes, sens, curves, target, t_min, t_max, planes",
    [
        # t_min == t_max: nobody moves.
        ([1, 1], [1.0, 1.0], [[9, 5, 1], [9, 5, 1]], 10.0, 1, 1, [1, 1]),
        # t_min == 0: the base costs nothing; only upgrades count.
        ([1, 1], [1.0, 1.0], [[9, 5, 1], [9, 8, 1]], 0.8, 0, 2, [1, 0]),
        # A big group that does not fit does not block a smaller, worse one.
        ([100, 1], [1.0, 1.0], [[100, 0], [1, 0.9]], 1.0, 0, 1, [0, 1]),
        # Zero sensitivity: gain 0, taken only after the positive gains, in group order ...
        ([1, 1, 1], [0.0, 1.0, 0.0], [[9, 0], [9, 8], [9, 0]], 1.6 * 2 / 3, 0, 1, [1, 1, 0]),
        # ... except that a gain of -0.0 ranks below +0.0.
        ([1, 1, 1], [-0.0, 1.0, 0.0], [[9, 0], [9, 8], [9, 0]], 1.6 * 2 / 3, 0, 1, [0, 1, 1]),
        ([1, 1, 1], [0.0, 1.0, 0.0], [[9, 0], [9, 8], [9, 0]], 1.6 * 3 / 3, 0, 1, [1, 1, 1]),
        # A flat step stops the group for good, even if the curve falls later.
        ([1, 1], [1.0, 1.0], [[9, 9, 0, 0], [9, 8.5, 8, 7]], 100.0, 0, 3, [0, 3]),
        # A curve shorter than a later step would need repeats its last value (accepted when longer than t_max).
        ([1], [1.0], [[4, 2, 1, 0.5]], 100.0, 0, 2, [2]),
    ],
)
def test_edge_cases(native, sizes, sens, curves, target, t_min, t_max, planes):
    assert native.allocate_planes(sizes, sens, curves, target, t_min, t_max)[0] == planes


def test_base_within_tolerance_is_accepted_without_upgrades(native):
    size = 1000
    base = size * BITS_PER_PLANE
    target = (base - base * 5e-10) / size  # budget just under base, inside 1e-9 * base
    planes, bpw = native.allocate_planes([size], [1.0], [[5, 1, 0]], target, 1, 2)
    assert planes == [1]
    assert bpw == BITS_PER_PLANE


def test_avg_bpw_at_two_planes(native):
    sizes = [3, 5, 7, 11]
    planes, bpw = native.allocate_planes(sizes, [1.0] * 4, [[2, 1, 0]] * 4, 3.2, 2, 2)
    assert planes == [2, 2, 2, 2]
    assert bpw == pytest.approx(2 * BITS_PER_PLANE, rel=1e-15)
