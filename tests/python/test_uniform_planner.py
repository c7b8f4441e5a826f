"""Exact sums and the uniform-rate planner against exact fractions and brute force.

The native side is a small driver built beside the extension (tests/tools); it reads cases
on stdin and prints results, so every case here is checked against Python's own `Fraction`
arithmetic and an exhaustive search written independently of the planner.
"""

import itertools
import math
import random
import struct
import subprocess
import sys
from fractions import Fraction

import pytest

UNIT = Fraction(1, 2**1074)
MAX = sys.float_info.max
TINY = 5e-324


@pytest.fixture(scope="module")
def driver(native, native_tool):
    exe = native_tool("uniform_planner_driver")

    def run(lines):
        out = subprocess.run([str(exe)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
        return out.stdout.splitlines()

    return run


def h(x):
    return struct.pack(">d", x).hex()


def from_hex(s):
    return struct.unpack(">d", bytes.fromhex(s))[0]


def exact_units(values):
    return int(sum((Fraction(v) for v in values), Fraction(0)) / UNIT)


def rounded(value_fraction):
    try:
        return float(value_fraction)
    except OverflowError:
        return None


def random_double(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return struct.unpack("<d", struct.pack("<Q", rng.randrange(1, 2**52)))[0]  # subnormal
    if kind == 1:
        return MAX * rng.random()
    if kind == 2:
        return rng.choice([0.0, -0.0, TINY, MAX, 2.0**-1022, 1.0])
    if kind == 3:
        return rng.random() * 2.0 ** rng.randint(-1074, 1023)
    return rng.random() * 10.0 ** rng.randint(-30, 30)


def test_sums_match_fractions(driver):
    rng = random.Random(7)
    cases = []
    for _ in range(400):
        cases.append([random_double(rng) for _ in range(rng.randint(0, 40))])
    # Long sums near the top of the range, past 2^1024 and back below it by subnormal crumbs.
    cases.append([MAX] * 3000)
    cases.append([MAX, MAX * 2.0**-53])
    cases.append([2.0**1023, 2.0**1023 - 2.0**970])  # just under 2^1024 after exact addition
    cases.append([MAX, 2.0**970])                    # exactly halfway to 2^1024: rounds to even (overflow)
    cases.append([MAX, 2.0**970 - 2.0**918])         # below halfway: stays at MAX
    cases.append([1.0, 2.0**-53])                    # a tie that rounds to even (down)
    cases.append([1.0, 2.0**-53, TINY])              # just past the tie: up
    cases.append([1.0 + 2.0**-52, 2.0**-53])         # a tie that rounds to even (up)
    cases.append([TINY] * 5000)
    cases.append([2.0**-1022 - TINY, TINY])          # the subnormal/normal boundary
    out = driver(["sum %d %s" % (len(c), " ".join(h(x) for x in c)) for c in cases])
    assert len(out) == len(cases)
    for values, line in zip(cases, out):
        status, f64, value = line.split()
        assert status == "ok"
        exact = sum((Fraction(v) for v in values), Fraction(0))
        assert int(value, 16) == int(exact / UNIT)
        expected = rounded(exact)
        if expected is None:
            assert f64 == "none"
        else:
            assert from_hex(f64) == expected and math.copysign(1, from_hex(f64)) == 1


def test_sums_refuse_bad_terms(driver):
    cases = [[1.0, math.nan], [math.inf], [1.0, 2.0, -math.inf], [-1e-300], [-TINY]]
    out = driver(["sum %d %s" % (len(c), " ".join(h(x) for x in c)) for c in cases])
    assert out == ["fail 1", "fail 0", "fail 2", "fail 0", "fail 0"]
    assert driver(["sum 2 %s %s" % (h(-0.0), h(-0.0))]) == ["ok 0000000000000000 0"]


def test_subtraction_matches_fractions(driver):
    rng = random.Random(11)
    lines, expected = [], []
    for _ in range(300):
        a = [random_double(rng) for _ in range(rng.randint(0, 6))]
        b = [random_double(rng) for _ in range(rng.randint(0, 6))]
        lines.append("sub %d %s %d %s" % (len(a), " ".join(map(h, a)), len(b), " ".join(map(h, b))))
        d = exact_units(a) - exact_units(b)
        expected.append("none" if d < 0 else "%x" % d)
    assert driver(lines) == expected


def test_reduction_order_is_exact_on_rounded_ties(driver):
    rng = random.Random(13)
    lines, expected = [], []
    for _ in range(2000):
        pairs = []
        for _ in range(2):
            m = 1.0 + rng.randint(0, 3) * 2.0**-52
            s = rng.choice([0.0, 2.0**-54, 2.0**-53, 3 * 2.0**-55, rng.random() * 2.0**-52, TINY])
            pairs.append((m, s))
        (m1, s1), (m2, s2) = pairs
        lines.append("cmp %s %s %s %s" % (h(m1), h(s1), h(m2), h(s2)))
        a, b = Fraction(m1) - Fraction(s1), Fraction(m2) - Fraction(s2)
        expected.append(str((a > b) - (a < b)))
    out = driver(lines)
    assert out == expected
    ties = sum(1 for (line, e) in zip(lines, expected) if e != "0"
               and from_hex(line.split()[1]) - from_hex(line.split()[2]) == from_hex(line.split()[3]) - from_hex(line.split()[4]))
    assert ties > 100  # the rounded differences really did tie in many of these


# ---- the planner against brute force ----


def random_curve(rng):
    kind = rng.randrange(6)
    if kind == 0:  # flat pieces
        a = rng.choice([0.0, 1.0, 2.5])
        b = rng.choice([a, a * rng.random()])
        return [a, a, b] if rng.random() < 0.5 else [a, b, b]
    if kind == 1:  # strongly non-convex: a bundle
        a = rng.random() * 10
        b = a - rng.random() * 0.1 * a
        return [a, b, min(b, rng.random() * 0.1)]
    if kind == 2:
        return [rng.choice([0.0, -0.0]), -0.0, 0.0]
    values = sorted((rng.random() * 10 for _ in range(3)), reverse=True)
    if rng.random() < 0.3:  # exactly equal steps: 2 units, never a bundle
        a, step = rng.randint(0, 80), rng.randint(0, 40)
        values = [a / 8, (a - min(step, a // 2)) / 8, (a - 2 * min(step, a // 2)) / 8]
    return values


def plan_line(floors, curves, budget, profile=0):
    flat = " ".join(h(x) for c in curves for x in c)
    return "plan %d %d %d %s %s" % (len(floors), budget, profile, " ".join(map(str, floors)), flat)


def brute_force(floors, curves, budget):
    """Every map above the floor within the budget, best first: most error removed, fewest
    planes, then more planes at the lowest group where two maps differ."""
    best = None
    for counts in itertools.product(*[range(f, 4) for f in floors]):
        added = sum(counts) - sum(floors)
        if added > budget:
            continue
        removed = sum((Fraction(c[f - 1]) - Fraction(c[k - 1]) for c, f, k in zip(curves, floors, counts)), Fraction(0))
        key = (removed, -added, counts)
        if best is None or key > best[0]:
            best = (key, counts)
    return best[1], best[0][0]


def tie_heavy_curve(rng):
    """Small integers: equal reductions, totals and partial values everywhere."""
    a = rng.randint(0, 6)
    b = rng.randint(0, a)
    return [float(a), float(b), float(rng.randint(0, b))]


@pytest.mark.parametrize("make_curve, seed", [(random_curve, 2026), (tie_heavy_curve, 5)])
def test_finish_is_optimal_against_brute_force(driver, make_curve, seed):
    rng = random.Random(seed)
    cases = []
    for _ in range(800):
        n = rng.randint(1, 7)
        floors = [rng.choice([1, 1, 1, 2, 3]) for _ in range(n)]
        curves = [make_curve(rng) for _ in range(n)]
        cases.append((floors, curves, rng.randint(0, 14)))
    out = driver([plan_line(*c) for c in cases])
    for (floors, curves, budget), line in zip(cases, out):
        assert line.startswith("ok "), (line, floors, curves)
        status, digits, added, distortion, present = line.split()
        assert status == "ok", line
        counts = tuple(int(d) for d in digits)
        best_counts, best_removed = brute_force(floors, curves, budget)
        removed = sum((Fraction(c[f - 1]) - Fraction(c[k - 1]) for c, f, k in zip(curves, floors, counts)), Fraction(0))
        assert all(f <= k <= 3 for f, k in zip(floors, counts))
        assert int(added) == sum(counts) - sum(floors) <= budget
        assert removed == best_removed, (floors, curves, budget)
        assert int(present) == sum(counts)
        floor_error = sum((Fraction(c[f - 1]) for c, f in zip(curves, floors)), Fraction(0))
        assert from_hex(distortion) == float(floor_error - removed)
        # The tie rules pick one map: the brute force's order spells them out independently.
        assert counts == best_counts, (floors, curves, budget)


@pytest.mark.parametrize(
    "floors, curves, budget, expected",
    [
        ([1], [[5, 5, 5]], 4, "1"),
        ([1], [[5, 5, 1]], 2, "3"),
        ([1], [[5, 5, 1]], 1, "1"),            # flat first step: no partial offer
        ([1], [[10, 9, 0]], 1, "2"),           # the bundle does not fit; its first step does
        ([1], [[7, 5, 5]], 9, "2"),            # everything useful is taken, nothing more
        ([1, 1], [[4, 3, 2], [4, 4, 2]], 2, "31"),
        ([1, 1], [[5, 3, 1], [5, 3, 1]], 1, "21"),
        ([1, 2], [[10, 9, 0], [5, 5, 1]], 3, "33"),  # bundle (10) + unit (4) beats partial (1) + unit
        ([3, 2], [[1, 1, 1], [1, 1, 1]], 5, "32"),
    ],
)
def test_edge_cases(driver, floors, curves, budget, expected):
    status, digits, *_ = driver([plan_line(floors, curves, budget)])[0].split()
    assert status == "ok" and digits == expected


def test_errors_name_group_and_plane(driver):
    lines = [
        plan_line([1], [[1, 2, 0]], 1),
        plan_line([1, 1], [[1, 1, 0], [1, math.nan, 0]], 1),
        plan_line([1], [[1, 0, -1]], 1),
        plan_line([1], [[math.inf, 0, 0]], 1),
        plan_line([1], [[1, 0, 0.5]], 1, profile=1),
        plan_line([1], [[MAX, 0, 0]], 0) + "",
    ]
    out = driver(lines)
    assert out[:5] == [
        "err uniform allocation failed: group 0 P=2 increases cumulative distortion",
        "err uniform allocation failed: group 1 P=2 has invalid distortion NaN",
        "err uniform allocation failed: group 0 P=3 has invalid distortion -1",
        "err uniform allocation failed: group 0 P=1 has invalid distortion inf",
        "err uniform allocation failed: group 0 P=3 increases cumulative distortion",
    ]
    assert out[5].split()[:2] == ["ok", "1"]


def exact_optimum(floors, curves, budget):
    """The planner's order by dynamic programming, for lists far longer than brute force
    reaches: curves are integers, sdp[g][p] is the most error groups g.. remove with exactly
    p added planes, and the map is then built group by group taking the highest count that
    still completes to the optimum."""
    n = len(floors)
    options = [[(k - f, c[f - 1] - c[k - 1], k) for k in range(f, 4)] for f, c in zip(floors, curves)]
    none = None
    sdp = [[none] * (budget + 1) for _ in range(n + 1)]
    sdp[n][0] = 0
    for g in range(n - 1, -1, -1):
        row, nxt = sdp[g], sdp[g + 1]
        for p in range(budget + 1):
            best = none
            for a, r, _ in options[g]:
                if a <= p and nxt[p - a] is not none:
                    v = nxt[p - a] + r
                    if best is none or v > best:
                        best = v
            row[p] = best
    best_p = max((p for p in range(budget + 1) if sdp[0][p] is not none), key=lambda p: (sdp[0][p], -p))
    removed, left = sdp[0][best_p], best_p
    counts = []
    for g in range(n):
        for a, r, k in sorted(options[g], key=lambda o: -o[2]):
            if a <= left and sdp[g + 1][left - a] is not none and sdp[g + 1][left - a] + r == removed:
                counts.append(k)
                removed -= r
                left -= a
                break
    return tuple(counts)


@pytest.mark.parametrize("seed", range(6))
def test_long_lists_match_dynamic_programming(driver, seed):
    rng = random.Random(100 + seed)
    lines, cases = [], []
    for _ in range(4):
        n = rng.randint(200, 380)
        floors = [rng.choice([1, 1, 1, 2, 3]) for _ in range(n)]
        curves = []
        for _ in range(n):
            a = rng.randint(0, 12)
            if rng.random() < 0.5:  # a bundle: the second step removes more than the first
                b = a - rng.randint(0, a // 3)
                c = max(0, b - rng.randint(a - b + 1, a + 1)) if b > a - b else 0
                curves.append([a, b, min(b, c)])
            else:
                b = rng.randint(0, a)
                curves.append([a, b, rng.randint(0, b)])
        remaining = sum(3 - f for f in floors)
        budget = rng.choice([0, 1, 2, remaining // 3, remaining // 2, remaining - 1, remaining, remaining + 5])
        cases.append((floors, curves, budget))
        lines.append(plan_line(floors, [[float(v) / 8 for v in c] for c in curves], budget))
    out = driver(lines)
    for (floors, curves, budget), line in zip(cases, out):
        status, digits, added, distortion, present = line.split()
        assert status == "ok"
        assert tuple(int(d) for d in digits) == exact_optimum(floors, curves, min(budget, sum(3 - f for f in floors)))
