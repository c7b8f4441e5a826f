"""Plane codecs, plane rules, layout records and tensor sizes of the native library,
compared with the independent model in drav_v2_reference over random and edge cases."""

import random

import pytest

import drav_v2_reference as ref


@pytest.fixture(scope="module")
def exchange(native_tool, tmp_path_factory):
    return ref.Exchange(native_tool("format_exchange_driver"), tmp_path_factory.mktemp("format-exchange"))


def random_plane(rng, n, s34_shaped):
    if not s34_shaped:
        return [rng.choice((-1, 0, 1)) for _ in range(n)]
    out = []
    for g in range(ref.ceil_div(n, 4)):
        group = [rng.choice((-1, 1)) for _ in range(4)]
        group[rng.randrange(4)] = 0
        out += group
    return out[:n]


def outcome(fn, *args):
    try:
        return fn(*args)
    except ref.FormatError as e:
        return e


def same(a, b):
    if isinstance(a, ref.FormatError) or isinstance(b, ref.FormatError):
        return type(a) is type(b) and str(a) == str(b)
    return a == b


def test_the_model_reproduces_the_documented_codes():
    assert ref.s34_pack([1, 0, -1, 1]) == bytes([0b10101])
    assert ref.b3_pack([1] * 5) == bytes([242])
    assert len(ref.d2_pack([0] * 255)) == 64 and len(ref.b3_pack([0] * 255)) == 51
    assert ref.s34_pack([1, 0, -1, 1, 1, -1]) == ref.s34_pack([1, 0, -1, 1, 1, -1, 0, -1])
    assert ref.s34_pack([1, 0, -1, 1, 0, 1]) == ref.s34_pack([1, 0, -1, 1, 0, 1, -1, -1])


@pytest.mark.parametrize("codec", ref.CODECS)
def test_random_planes_pack_and_unpack_byte_for_byte(exchange, codec):
    rng = random.Random(f"planes-{codec}")
    planes = []
    for n in list(range(1, 257)) + [rng.randint(1, 256) for _ in range(200)]:
        trits = random_plane(rng, n, s34_shaped=(codec == "S34" or rng.random() < 0.3))
        planes.append(trits)
        exchange.pack(codec, trits)
        exchange.unpack(codec, ref.pack(codec, trits), n)
    results = exchange.run()
    for i, trits in enumerate(planes):
        packed, unpacked = results[2 * i], results[2 * i + 1]
        assert packed == ref.pack(codec, trits), (codec, trits)
        assert unpacked == trits, (codec, trits)


@pytest.mark.parametrize("codec", ref.CODECS)
def test_corrupted_payloads_fail_with_the_same_first_error(exchange, codec):
    rng = random.Random(f"corrupt-{codec}")
    cases = []
    for _ in range(1500):
        n = rng.randint(1, 256)
        payload = bytearray(ref.pack(codec, random_plane(rng, n, s34_shaped=True)))
        for _ in range(rng.randint(1, 3)):
            payload[rng.randrange(len(payload))] = rng.randrange(256)
        if rng.random() < 0.05:
            payload = payload[:-1] if rng.random() < 0.5 else payload + b"\x00"
        cases.append((bytes(payload), n))
        exchange.unpack(codec, payload, n)
    results = exchange.run()
    failures = 0
    for (payload, n), got in zip(cases, results):
        want = outcome(ref.unpack, codec, payload, n)
        assert same(got, want), (codec, payload.hex(), n, got, want)
        failures += isinstance(want, ref.FormatError)
    assert failures > 300  # the corruption really exercises the error paths


def test_s34_tails_and_zero_counts(exchange):
    cases = [[1, 0, -1, 1, 0, 0], [1, 1, -1, 1], [0, 0, 0], [1, 0, 0, 1, 1], [1, -1, 1], [0]]
    for trits in cases:
        exchange.pack("S34", trits)
    for trits, got in zip(cases, exchange.run()):
        assert same(got, outcome(ref.s34_pack, trits)), trits
    assert str(outcome(ref.s34_pack, [1, 0, -1, 1, 0, 0])) == "S34 group 1 has 2 zeros in 2 logical trits"


def test_semantic_decoder_takes_long_runs(exchange):
    rng = random.Random("long")
    cases = []
    for codec in ref.CODECS:
        for n in (257, 1000, 4096 + 3):
            trits = random_plane(rng, n, s34_shaped=True)
            cases.append(trits)
            exchange.unpack(codec, ref.pack(codec, trits), n)
    assert exchange.run() == cases


def test_plane_rules(exchange):
    rng = random.Random("plane-rules")
    cases = []
    for _ in range(400):
        group = rng.choice((64, 128, 64, 128, 32))
        n = rng.choice((0, 1, 63, 64, 65, 128, 200, 256, 257))
        trits = [rng.choice((-1, 0, 1)) if rng.random() < 0.97 else rng.choice((2, -2, 127, -128)) for _ in range(n)]
        if rng.random() < 0.3:
            zero_group = rng.randrange(4)
            trits = [0 if i // group == zero_group else t for i, t in enumerate(trits)]
        count = ref.ceil_div(n, group) + (rng.choice((-1, 1)) if rng.random() < 0.05 else 0)
        scales = [rng.choice((0x3C00, 0x3C00, 0x0000, 0x8000, 0x7C00, 0x7E01, 0xBC00, 0x0001)) for _ in range(max(count, 0))]
        cases.append((trits, scales, group))
        exchange.plane(trits, scales, group)
    for (trits, scales, group), got in zip(cases, exchange.run()):
        assert same(got, outcome(ref.check_plane, trits, scales, group)), (trits, scales, group)


def test_layout_records(exchange):
    rng = random.Random("layouts")
    written = []
    for version, group in ((1, 128), (2, 128), (2, 64)):
        for transform in (None, (0, 0), (rng.getrandbits(64), rng.getrandbits(64))):
            written.append((version, transform, group))
            exchange.layout(version, transform, group)
    for (version, transform, group), got in zip(written, exchange.run()):
        assert got == ref.layout_record(version, transform, group)

    records = []
    for _ in range(300):
        record = bytearray(ref.layout_record(2, (rng.getrandbits(64), rng.getrandbits(64)), 128))
        record[0] = rng.choice((0, 1, 1, 2, 255))
        record[1] = rng.choice((0, 1, 2))
        if rng.random() < 0.5:
            record[8:24] = bytes(16)
        if rng.random() < 0.1:
            record[rng.randrange(2, 8)] = rng.randrange(1, 256)
        version = rng.choice((1, 2))
        records.append((bytes(record), version))
        exchange.read_layout(record, version)
    for (record, version), got in zip(records, exchange.run()):
        assert same(got, outcome(ref.read_layout, record, version)), (record.hex(), version)


def test_tensor_sizes(exchange):
    rng = random.Random("sizes")
    cases = []
    for _ in range(300):
        codec = rng.choice(ref.CODECS)
        coefficients = rng.choice((1, 44, 255, 256, 257, 300, 512, 1000, rng.randint(1, 5000)))
        group = rng.choice((64, 128))
        tiles = ref.ceil_div(coefficients, 256)
        counts = [rng.choice((1, 2, 3)) for _ in range(tiles)]
        if rng.random() < 0.1:
            counts[rng.randrange(tiles)] = rng.choice((0, 4))
        if rng.random() < 0.05:
            counts.append(1)
        cases.append((codec, coefficients, counts, group))
        exchange.expected(codec, coefficients, counts, group)
        exchange.minimum(codec, coefficients, group)
    results = exchange.run()
    for i, (codec, coefficients, counts, group) in enumerate(cases):
        assert same(results[2 * i], outcome(ref.tensor_physical, codec, coefficients, counts, group))
        tiles = ref.ceil_div(coefficients, 256)
        assert results[2 * i + 1] == ref.tensor_physical(codec, coefficients, [1] * tiles, group)
