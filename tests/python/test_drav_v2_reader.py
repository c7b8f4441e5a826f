"""Packages laid down by the Python model of the format, opened by the native strict
reader; then corrupted by a mutator that works from the byte tables alone, each mutation
with the error the rules name. No corruption may crash the reader or let it allocate
without bound."""

import random
import shutil
import struct
import subprocess

import pytest

import drav_v2_reference as ref

PACKAGE_CONTEXT = "quarvel 2026-12-01 package id v1"
MEMORY_LIMIT = 2 << 30


@pytest.fixture(scope="module")
def exchange(native_tool, tmp_path_factory):
    return ref.Exchange(native_tool("format_exchange_driver"), tmp_path_factory.mktemp("reader-exchange"))


@pytest.fixture
def files(tmp_path):
    counter = iter(range(1 << 30))

    def write(data):
        path = tmp_path / f"p{next(counter)}.qdrav2"
        path.write_bytes(bytes(data))
        return path
    return write


def tensor(rng, name, shape, group=128, planes=None):
    t = ref.Tensor(name, shape, group, None if rng.random() < 0.5 else (rng.getrandbits(64), rng.getrandbits(64)), [])
    t.tiles = [[ref.random_plane(rng, n, group) for _ in range(planes or rng.randint(1, 3))]
               for n in ref.tile_lengths(t.coefficients)]
    return t


def sample(rng, group_64=False):
    return [tensor(rng, b"blk.1.ffn_up", [3, 300]), tensor(rng, b"a", [1]),
            tensor(rng, b"blk.0.ffn_up", [4, 256], 64 if group_64 else 128), tensor(rng, b"z\xc3\xa9", [5, 64], planes=1),
            tensor(rng, b"tok_embd", [2, 3, 300], 64 if group_64 else 128)]


def parse(data):
    """Offsets from the byte tables: per record (record, name, name length, payload, payload
    length, scales, scale length, coefficients), the map offset and the alignment start."""
    n = struct.unpack_from("<I", data, 12)[0] & ((1 << 26) - 1)
    pos, records, full = 24, [], 0
    for _ in range(n):
        name_len, rank, c, _, p_len, s_len = struct.unpack_from("<IIQQQQ", data, pos)
        name_at = pos + 64
        payload_at = name_at + name_len + 8 * rank
        records.append(dict(record=pos, name=name_at, name_len=name_len, payload=payload_at, payload_len=p_len,
                            scales=payload_at + p_len, scale_len=s_len, coefficients=c, first_full=full))
        full += c // 256
        pos = payload_at + p_len + s_len
    return records, pos, pos + (2 * full) // 8, full


def set_total(data):
    data[16:24] = struct.pack("<Q", len(data))
    return data


def open_all(exchange, files, datas, memory_limit=None):
    for d in datas:
        exchange.open_strict(files(d))
    return exchange.run(memory_limit=memory_limit)


def message(result):
    assert isinstance(result, ref.FormatError), result
    return str(result)


@pytest.mark.parametrize("codec", ref.CODECS)
def test_model_packages_open_with_their_ledger(exchange, files, codec):
    rng = random.Random(f"open-{codec}")
    cases = [sample(rng, group_64) for group_64 in (False, True)]
    written = [ref.write_package(codec, tensors) for tensors in cases]
    results = open_all(exchange, files, [d for d, _ in written])
    for tensors, (data, ledger), result in zip(cases, written, results):
        assert not isinstance(result, ref.FormatError), result
        package_id, got_ledger, got = result
        assert got_ledger == ledger
        assert [name for name, _, _ in got] == sorted(t.name for t in tensors)
        planes = {t.name: sum(len(tile) for tile in t.tiles) for t in tensors}
        assert all(count == planes[name] for name, _, count in got)
        if shutil.which("b3sum"):
            path = files(data)
            out = subprocess.run(["b3sum", "--no-names", "--derive-key", PACKAGE_CONTEXT, str(path)],
                                 check=True, capture_output=True, text=True).stdout
            assert package_id.hex() == out.split()[0]


def test_semantic_digests_follow_content_not_codec_or_name(exchange, files):
    rng = random.Random("semantic")
    tensors = sample(rng, True)
    datas = [ref.write_package(codec, tensors)[0] for codec in ref.CODECS]
    # Two equal-length names swapped: each name now carries the other's content.
    records, *_ = parse(datas[0])
    swapped = bytearray(datas[0])
    a, b = records[0], records[2]
    assert a["name_len"] == b["name_len"] == 12
    swapped[a["name"] + 4], swapped[b["name"] + 4] = swapped[b["name"] + 4], swapped[a["name"] + 4]
    results = open_all(exchange, files, datas + [swapped])
    digests = [{name: digest for name, digest, _ in r[2]} for r in results]
    assert digests[0] == digests[1] == digests[2]
    assert digests[3][b"blk.0.ffn_up"] == digests[0][b"blk.1.ffn_up"]
    assert digests[3][b"blk.1.ffn_up"] == digests[0][b"blk.0.ffn_up"]
    assert len(set(digests[0].values())) == len(tensors)
    assert results[0][0] != results[1][0] != results[2][0]


def test_each_corruption_gets_its_rule(exchange, files):
    rng = random.Random("mutator")
    tensors = sample(rng) + [tensor(rng, b"one", [2, 128], planes=2)]
    good, _ = ref.write_package("D2", tensors)
    records, map_at, align_at, full = parse(good)
    alignment = len(good) - align_at
    assert alignment > 0 and full % 4 != 3
    cases = []

    def case(edit, want):
        data = bytearray(good)
        edit(data)
        cases.append((bytes(data), want))

    for value in (1, 0x40, 0xFF):
        case(lambda d, v=value: d.__setitem__(11, v), f"DRAV V2 package: DRAV V2 package reserved flags are {value:#04x}")
    case(lambda d: d.__setitem__(slice(8, 10), b"\x02\x00"),
         "DRAV V2 package: DRAV V2 package version 2 is noncanonical; expected 1")
    # Alignment: eight zero bytes too many, none at all, a nonzero one.
    case(lambda d: set_total(d.extend(bytes(8)) or d),
         f"DRAV V2 package: {alignment + 8} bytes remain where {alignment} alignment bytes are canonical")
    case(lambda d: set_total(d.__delitem__(slice(align_at, None)) or d),
         f"DRAV V2 package: 0 bytes remain where {alignment} alignment bytes are canonical")
    case(lambda d: d.__setitem__(len(d) - 1, 1), "DRAV V2 package: DRAV V2 package alignment padding is not zero")
    # A name made equal to another of the same length.
    case(lambda d: d.__setitem__(records[2]["name"] + 4, ord("1")), "DRAV V2 package: duplicate tensor name `blk.1.ffn_up`")
    # The presence map: the count-word tail bit above the used ones, plane three alone.
    used = 2 * (full % 4)
    case(lambda d: d.__setitem__(15, d[15] | (1 << (2 + used))),
         "DRAV V2 package: optional-plane map has nonzero padding bits")
    map_bits = int.from_bytes(good[map_at:align_at], "little") | (good[15] >> 2) << (8 * (align_at - map_at))
    lonely = next(i for i in range(full) if not (map_bits >> (2 * i)) & 1)

    def set_bit(d, bit):
        if bit < 8 * (align_at - map_at):
            d[map_at + bit // 8] |= 1 << (bit % 8)
        else:
            d[15] |= 1 << (2 + bit - 8 * (align_at - map_at))
    case(lambda d: set_bit(d, 2 * lonely + 1), f"DRAV V2 package: tile {lonely} has plane three without plane two")
    # Plane two switched on for a one-plane tile: its tensor's payload is one plane short.
    owner = next(r for r in records if r["first_full"] <= lonely < r["first_full"] + r["coefficients"] // 256)
    t = next(t for t in tensors if t.name == good[owner["name"]:owner["name"] + owner["name_len"]])
    counts = [len(tile) for tile in t.tiles]
    counts[lonely - owner["first_full"]] += 1
    canonical = ref.tensor_physical("D2", t.coefficients, counts, t.group)[0]
    case(lambda d: set_bit(d, 2 * lonely),
         f"DRAV V2 package: declared payload bytes is {owner['payload_len']}, canonical value is {canonical}")
    # A payload byte that holds code 3 in its first slot.
    case(lambda d: d.__setitem__(records[0]["payload"], d[records[0]["payload"]] | 3),
         "DRAV V2 package: DRAV V2 codec error: invalid D2 code 0b11 at physical trit slot 0")

    results = open_all(exchange, files, [d for d, _ in cases])
    for (_, want), result in zip(cases, results):
        assert message(result) == want


def test_truncation_anywhere_is_reported(exchange, files):
    rng = random.Random("truncate")
    good, _ = ref.write_package("S34", sample(rng))
    cuts = list(range(len(good)))
    datas = [good[:n] for n in cuts] + [set_total(bytearray(good[:n])) for n in cuts if n >= 24]
    results = open_all(exchange, files, datas, memory_limit=MEMORY_LIMIT)
    for n, result in zip(cuts, results):
        if n < 24:
            assert message(result) == f"DRAV V2 package: truncated DRAV V2 package: need 24 bytes, {n} remain"
        else:
            assert message(result) == f"DRAV V2 package: DRAV V2 package declares {len(good)} bytes but received {n}"
    for result in results[len(cuts):]:
        assert message(result).startswith("DRAV V2 ")


def test_random_corruption_never_crashes(exchange, files):
    rng = random.Random("fuzz")
    datas = []
    for codec in ref.CODECS:
        good, _ = ref.write_package(codec, sample(rng, True))
        for _ in range(150):
            data = bytearray(good)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data)) if rng.random() < 0.7 else rng.randrange(min(len(data), 120))
                data[at] = rng.randrange(256) if rng.random() < 0.5 else data[at] ^ (1 << rng.randrange(8))
            datas.append(data)
    results = open_all(exchange, files, datas, memory_limit=MEMORY_LIMIT)
    assert len(results) == len(datas)
    for result in results:
        if isinstance(result, ref.FormatError):
            assert str(result).startswith("DRAV V2 ")
