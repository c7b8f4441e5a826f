"""The nested selection of small sealed campaigns against an exhaustive optimum.

The native driver (tests/tools/nested_selection_driver.cpp) seals a campaign whose tiles carry
the admitted prefixes and Hessian losses given here, runs the selection with ceilings of exact
plane counts and prints both maps. Here every allocation is enumerated over exact fractions
(the planner's brute force of test_uniform_planner.py: compact from one plane per tile,
near-lossless from the compact choice), the receipt file is re-read with struct, each map
record is found by its content identity (b3sum in derive-key mode) and its payload unpacked,
and no spool of Hessian curves is left anywhere.
"""

import pathlib
import random
import shutil
import struct
import subprocess
from fractions import Fraction

import pytest

from test_selected_allocation import context, line_driver
from test_uniform_planner import brute_force


@pytest.fixture(scope="module")
def driver(native_tool):
    return line_driver(native_tool("nested_selection_driver"))


def h(x):
    return struct.pack("<d", x)[::-1].hex()


def convex_losses(rng):
    """Three non-increasing losses with non-increasing steps, exact in binary."""
    first = rng.randint(0, 12)
    second = rng.randint(0, first)
    third = max(0, second - rng.randint(0, first - second))
    if rng.random() < 0.2:  # a bundle: the second step removes more than the first
        third = rng.randint(0, second)
    return [first / 8, second / 8, third / 8]


def select_line(root, codec, dc, dn, tiles):
    parts = ["select", str(root), codec, str(dc), str(dn), str(len(tiles))]
    for admitted, losses in tiles:
        parts.append(str(admitted))
        parts.extend(h(x) for x in losses)
    return " ".join(parts)


def hessian_curve(admitted, losses):
    return [Fraction(losses[min(k, admitted) - 1]) for k in (1, 2, 3)]


def record_files(root):
    return [p for p in pathlib.Path(root).rglob("*") if p.is_file() and p.name.startswith("qdc1_")]


def b3sum_content_id(path):
    out = subprocess.run(["b3sum", "--no-names", "--derive-key", context("kContentId"), str(path)],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def unpack(payload, tiles):
    return "".join(str(((payload[t // 4] >> (2 * (t % 4))) & 3) + 1) for t in range(tiles))


def check_on_disk(root, compact, near):
    """The receipt and both maps as files: struct for the receipt, b3sum for the records."""
    (receipt_path,) = pathlib.Path(root).rglob("selected-allocation.qv36a")
    data = receipt_path.read_bytes()
    assert data[:8] == b"QDQ36AL\0" and struct.unpack_from("<HH", data, 8) == (1, 0)
    spec_len = struct.unpack_from("<I", data, 180)[0]
    tensors, tiles = struct.unpack_from("<QQ", data, 184 + spec_len)
    assert tiles == len(compact)
    at = 232 + spec_len
    planes = []
    for _ in range(2):
        planes.append(struct.unpack_from("<Q", data, at + 64)[0])
        record_len = struct.unpack_from("<I", data, at + 72)[0]
        at += 76 + record_len
    assert at == len(data) - 32
    assert planes == [sum(map(int, compact)), sum(map(int, near))]
    # Each map record is the file whose content identity the receipt carries, in order.
    store = receipt_path.parent
    found = []
    for path in record_files(store / "objects"):
        ident = path.name[5:69]
        assert b3sum_content_id(path) == ident
        offset = data.find(bytes.fromhex(ident))
        if offset >= 0:
            found.append((offset, path))
    assert len(found) == 2
    packed = (tiles + 3) // 4
    maps = [unpack(p.read_bytes()[-32 - packed:-32], tiles) for _, p in sorted(found)]
    assert maps == [compact, near]


@pytest.mark.parametrize("seed, codec", [(3708, "B3"), (3709, "D2"), (3710, "S34")])
def test_selection_is_the_exhaustive_optimum(driver, tmp_path, seed, codec):
    rng = random.Random(seed)
    cases, lines = [], []
    for i in range(24 if codec == "B3" else 8):
        n = rng.randint(1, 8)
        tiles = [(rng.randint(1, 3), convex_losses(rng)) for _ in range(n)]
        dc = rng.randint(n, 3 * n)
        dn = rng.randint(dc, 3 * n)
        root = tmp_path / f"case{i}"
        cases.append((root, tiles, dc, dn))
        lines.append(select_line(root, codec, dc, dn, tiles))
    answers = driver(lines)
    for (root, tiles, dc, dn), answer in zip(cases, answers):
        assert answer.startswith("ok "), answer
        _, compact, near = answer.split()
        curves = [hessian_curve(a, l) for a, l in tiles]
        n = len(tiles)
        best_compact, _ = brute_force([1] * n, curves, dc - n)
        assert compact == "".join(map(str, best_compact)), (tiles, dc)
        best_near, _ = brute_force(list(best_compact), curves, dn - sum(best_compact))
        assert near == "".join(map(str, best_near)), (tiles, dc, dn)
        # No tile gets more planes than it admits.
        assert all(int(c) <= int(m) <= a for c, m, (a, _) in zip(compact, near, tiles))
        if shutil.which("b3sum"):
            check_on_disk(root, compact, near)
        assert not [p for p in pathlib.Path(root).rglob(".selected-hessian-curves*")]


def test_spool_refuses_a_rising_curve_that_the_master_tolerates(driver, tmp_path):
    # Within the master's tolerance the seal accepts a second loss a hair above the first;
    # the strict curve check of the spool does not, and names the tile's spool position.
    rise = 1.0 + 2.0**-50
    tiles = [(3, [1.0, 0.5, 0.25]), (2, [1.0, rise, 0.5])]
    (answer,) = driver([select_line(tmp_path / "rise", "B3", 2, 6, tiles)])
    assert answer == (
        "err physical allocation solver failed: uniform allocation failed: group 1 P=2 increases cumulative distortion"
    )
    assert not list((tmp_path / "rise").rglob(".selected-hessian-curves*"))
