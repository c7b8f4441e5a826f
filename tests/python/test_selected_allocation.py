"""The selected allocation against code nobody in this project wrote: Python integers for the
feasibility of a definition's ceilings, a plain packing and b3sum for staged maps, and
struct and the blake3 module for the definition, the receipt file and the three kinds of
allocation identity, each written from the record layouts."""

import json
import pathlib
import random
import re
import shutil
import struct
import subprocess

import blake3
import pytest

CONTEXTS = pathlib.Path(__file__).resolve().parents[2] / "src" / "format" / "contexts.hpp"


def context(name):
    return re.search(name + r' = "([^"]+)"', CONTEXTS.read_text()).group(1)


def derive(name, data):
    return blake3.blake3(bytes(data), derive_key_context=context(name)).digest()


def line_driver(tool):
    """A driver that answers one line of stdout for each line of stdin."""

    def ask(lines):
        out = subprocess.run([str(tool)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
        answers = out.stdout.splitlines()
        assert len(answers) == len(lines), out.stdout
        return answers

    return ask


@pytest.fixture(scope="module")
def driver(native_tool):
    return line_driver(native_tool("selected_allocation_driver"))


def debug(pair):
    return f"PhysicalBytes {{ serialized: {pair[0]}, resident: {pair[1]} }}"


def feasible(l, m, h, tiles, ceiling):
    c8 = ceiling[0] // 8 * 8
    if c8 < l or ceiling[1] < m or h == 0:
        return False
    return min((ceiling[1] - m) // h, (c8 - l) // h, 3 * tiles) >= tiles


def test_feasibility_agrees_with_integer_arithmetic(driver):
    rng = random.Random(7107)
    cases, lines = [], []
    for _ in range(300):
        codec = rng.choice(["D2", "B3", "S34"])
        masters = []
        for i in range(rng.randint(1, 4)):
            shape = [rng.randint(1, 6), 256 * rng.randint(1, 5)] if rng.random() < 0.7 else [256 * rng.randint(1, 9)]
            masters.append((f"t{i}.{'x' * rng.randint(0, 9)}", shape))
        # Around the need of one plane per tile, which the driver's model reports.
        cases.append((codec, masters))
        spread = [rng.randint(-20, 20) for _ in range(4)]
        lines.append((codec, masters, spread))
    # First ask for the model of each campaign, then ceilings around its need.
    probes = [f"feasible {c} {len(ms)} " + " ".join(f"{n} {len(s)} " + " ".join(map(str, s)) for n, s in ms) +
              " 1 1 1 1" for c, ms, _ in lines]
    models = [tuple(map(int, a.split()[:4])) for a in driver(probes)]
    asks, expected = [], []
    for (codec, masters, spread), (l, m, h, tiles) in zip(lines, models):
        need = (l + tiles * h, m + tiles * h)
        compact = (max(1, need[0] + spread[0]), max(1, need[1] + spread[1]))
        near = (compact[0] + max(0, spread[2]), compact[1] + max(0, spread[3]))
        asks.append(f"feasible {codec} {len(masters)} " +
                    " ".join(f"{n} {len(s)} " + " ".join(map(str, s)) for n, s in masters) +
                    f" {compact[0]} {compact[1]} {near[0]} {near[1]}")
        required = ((need[0] + 7) // 8 * 8, need[1])
        if not feasible(l, m, h, tiles, compact):
            expected.append(f"{l} {m} {h} {tiles} err CompactV1 requires {debug(required)}, "
                            f"exceeding exact ceilings {debug(compact)}")
        elif not feasible(l, m, h, tiles, near):
            expected.append(f"{l} {m} {h} {tiles} err NearLosslessV1 requires {debug(required)}, "
                            f"exceeding exact ceilings {debug(near)}")
        else:
            expected.append(f"{l} {m} {h} {tiles} ok")
    answers = driver(asks)
    assert answers == expected
    assert any(a.endswith(" ok") for a in answers) and any(" err " in a for a in answers)


def pack(counts):
    out = bytearray((len(counts) + 3) // 4)
    for t, c in enumerate(counts):
        out[t // 4] |= (c - 1) << (2 * (t % 4))
    return bytes(out)


@pytest.mark.parametrize("tiles", [1, 4, 5, 7, 8, 4 * 65536 + 3])
def test_staged_map_is_the_plain_packing_and_b3sum_names_it(driver, tmp_path, tiles):
    rng = random.Random(tiles)
    counts = [rng.randint(1, 3) for _ in range(tiles)]
    root = tmp_path / "store"
    answer = driver([f"pack {root} {tiles} " + " ".join(map(str, counts))])[0]
    digest, read_back = answer.split()
    staged = (root / "map.bin").read_bytes()
    assert staged == pack(counts)
    assert read_back == "".join(map(str, counts))
    assert digest == blake3.blake3(staged).hexdigest()
    if shutil.which("b3sum"):
        out = subprocess.run(["b3sum", "--no-names", str(root / "map.bin")], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == digest
    # The store's temporary directory holds nothing once the staged map is gone.
    assert list((root / ".tmp").iterdir()) == []


def u64(v):
    return struct.pack("<Q", v)


def test_identity_feeds_from_the_layout(driver):
    for seed in range(12):
        case = json.loads(driver([f"identities {seed}"])[0])
        completion, campaign, master_set, spec_id = (bytes.fromhex(case[k]) for k in
                                                     ("completion_id", "campaign_id", "master_set_id", "spec_id"))
        n, tiles = case["tensor_count"], case["tile_count"]
        maps = {p: bytearray([code]) + completion + campaign + master_set + spec_id + u64(n) + u64(tiles)
                for p, code in (("c", 1), ("n", 2))}
        losses = {p: bytearray([code]) + completion + master_set + spec_id + u64(tiles) for p, code in (("c", 1), ("n", 2))}
        pair = bytearray(completion + master_set + spec_id + u64(n) + u64(tiles))
        for index, master in enumerate(case["masters"]):
            name = master["name"].encode()
            head = u64(index) + u64(len(name)) + name
            for p in "cn":
                maps[p] += head + u64(len(master["shape"])) + b"".join(map(u64, master["shape"])) + \
                    u64(master["tile_count"])
                losses[p] += head
            pair += head + u64(master["tile_count"])
            assert len(master["tiles"]) == master["tile_count"]
            for tile in master["tiles"]:
                for p in "cn":
                    k = tile[p]
                    maps[p].append(k)
                    # Prefix k is the k-th pair, counted from 1; the values' own bits.
                    losses[p] += b"".join(struct.pack("<Q", int(v, 16)) for v in tile["losses"][k - 1])
                pair += bytes([tile["c"], tile["n"]])
        assert derive("kQwen36SelectedAllocationMap", maps["c"]).hex() == case["compact_map_id"]
        assert derive("kQwen36SelectedAllocationMap", maps["n"]).hex() == case["near_map_id"]
        assert derive("kQwen36SelectedPrefixLoss", losses["c"]).hex() == case["compact_loss"]
        assert derive("kQwen36SelectedPrefixLoss", losses["n"]).hex() == case["near_loss"]
        assert derive("kQwen36NestedAllocationPair", pair).hex() == case["pair_id"]


def budget(ceiling, metadata, delta):
    present = delta is not None
    d = delta if present else (0, 0)
    return struct.pack("<4QB7x2Q", *ceiling, *metadata, int(present), *d)


def content_id(data):
    return derive("kContentId", data)


def test_definition_bytes_from_the_layout(driver):
    rng = random.Random(184)
    for _ in range(50):
        codec = rng.randrange(3)
        a, r = bytes(rng.randrange(1, 256) for _ in range(32)), bytes(rng.randrange(256) for _ in range(32))
        c = (rng.randrange(1, 2 ** 40), rng.randrange(1, 2 ** 40))
        n = (c[0] + rng.randrange(2 ** 20), c[1] + rng.randrange(2 ** 20))
        m = (rng.randrange(2 ** 64), rng.randrange(2 ** 64))
        delta = (rng.randrange(2 ** 64), rng.randrange(2 ** 64)) if rng.random() < 0.5 else None
        d = delta or (0, 0)
        answer = driver([f"spec {['D2', 'B3', 'S34'][codec]} {a.hex()} {r.hex()} {c[0]} {c[1]} {m[0]} {m[1]} "
                         f"{n[0]} {n[1]} {int(delta is not None)} {d[0]} {d[1]}"])[0]
        spec_hex, spec_id = answer.split()
        expected = struct.pack("<B7x", codec + 1) + a + r + budget(c, m, delta) + budget(n, m, delta)
        assert len(expected) == 184
        assert bytes.fromhex(spec_hex) == expected
        assert content_id(expected).hex() == spec_id


def test_receipt_bytes_from_the_layout(driver):
    for seed in range(20):
        fields = driver([f"receipt {seed}"])[0].split()
        receipt, spec, compact_record, near_record = (bytes.fromhex(x) for x in fields[:4])
        compact_planes, near_planes, tensors, tiles = map(int, fields[4:8])
        pair_id, compact_map, compact_loss, near_map, near_loss = (bytes.fromhex(x) for x in fields[8:13])
        parents = b"".join(bytes.fromhex(x) for x in fields[13:18])

        def profile(map_id, loss, planes, record):
            return map_id + loss + u64(planes) + struct.pack("<I", len(record)) + record

        body = (b"QDQ36AL\0" + struct.pack("<HH", 1, 0) + parents + b"\x01" + bytes(7) + struct.pack("<I", len(spec)) +
                spec + u64(tensors) + u64(tiles) + pair_id + profile(compact_map, compact_loss, compact_planes,
                                                                      compact_record) +
                profile(near_map, near_loss, near_planes, near_record))
        assert receipt == body + derive("kQwen36SelectionChecksum", body)
