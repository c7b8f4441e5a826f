"""Packages written by the native streaming writer, compared byte for byte with packages
laid down by the Python model of the format, parsed back with `struct`, and their ledgers
recomputed independently."""

import random

import pytest

import drav_v2_reference as ref


@pytest.fixture(scope="module")
def exchange(native_tool, tmp_path_factory):
    return ref.Exchange(native_tool("format_exchange_driver"), tmp_path_factory.mktemp("writer-exchange"))


def random_tensor(rng, index, group):
    shape = rng.choice(([rng.randint(1, 700)], [rng.randint(1, 4), rng.choice((64, 128, 256, 100))],
                        [2, 3, rng.randint(1, 60)], [256], [4, 64]))
    transform = None if rng.random() < 0.5 else (rng.getrandbits(64), rng.getrandbits(64))
    name = f"layers.{index}.w{rng.randint(0, 9)}".encode()
    if rng.random() < 0.1:
        name = "résumé.€".encode() + bytes([index])
    t = ref.Tensor(name, shape, group, transform, [])
    t.tiles = [[ref.random_plane(rng, n, group) for _ in range(rng.randint(1, 3))] for n in ref.tile_lengths(t.coefficients)]
    return t


def test_the_small_package(exchange):
    rng = random.Random("small")
    trits, scales = ref.random_plane(rng, 256, 128)
    tensor = ref.Tensor(b"w", [256], 128, None, [[(trits, scales)]])
    exchange.write_package("D2", [tensor])
    (data, ledger), = exchange.run()
    assert len(data) == 168
    assert data[:24] == b"QDRV2PKG" + bytes([1, 0, 1, 0, 1, 0, 0, 0, 168, 0, 0, 0, 0, 0, 0, 0])
    assert data[24:64] == bytes([1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1] + [0] * 7 + [64] + [0] * 7 + [4] + [0] * 7)
    assert data[64:88] == bytes(24)
    assert data[88:97] == b"w" + (256).to_bytes(8, "little")
    assert data[97:161] == ref.d2_pack(trits)
    assert data[161:165] == bytes([scales[0] & 0xFF, scales[0] >> 8, scales[1] & 0xFF, scales[1] >> 8])
    assert data[165:] == bytes(3)
    assert ledger == (73, 24, 0, 2, 2, 0, 1, 256, 64, 4, 3, 165, 168, 0, 0, 2)


def test_three_planes_and_a_ragged_tile_in_the_words(exchange):
    rng = random.Random("words")
    full = ref.Tensor(b"a", [2, 128], 128, None, [[ref.random_plane(rng, 256, 128) for _ in range(3)]])
    ragged = ref.Tensor(b"b", [300], 128, None, [[ref.random_plane(rng, 256, 128)], [ref.random_plane(rng, 44, 128)] * 2])
    exchange.write_package("D2", [full])
    exchange.write_package("D2", [ragged])
    (data_full, _), (data_ragged, _) = exchange.run()
    assert int.from_bytes(data_full[12:16], "little") == 1 + (3 << 26)
    assert int.from_bytes(data_ragged[40:48], "little") == 2 + (1 << 62)


@pytest.mark.parametrize("codec", ref.CODECS)
def test_random_packages_match_the_model(exchange, codec):
    rng = random.Random(f"packages-{codec}")
    cases = []
    for _ in range(40):
        group_64 = rng.random() < 0.4
        tensors = [random_tensor(rng, i, 64 if group_64 and rng.random() < 0.6 else 128) for i in range(rng.randint(1, 6))]
        names = set()
        tensors = [t for t in tensors if not (t.name in names or names.add(t.name))]
        cases.append(tensors)
        exchange.write_package(codec, tensors)
    for tensors, (data, ledger) in zip(cases, exchange.run()):
        want_data, want_ledger = ref.write_package(codec, tensors)
        assert data == want_data
        assert ledger == want_ledger
        parsed_codec, parsed = ref.read_package(data)
        assert parsed_codec == codec
        assert parsed == tensors


def test_writer_refusals_carry_package_messages(exchange):
    rng = random.Random("refusals")
    t = random_tensor(rng, 0, 128)
    exchange.write_package("B3", [t, ref.Tensor(t.name, [256], 128, None, [[ref.random_plane(rng, 256, 128)]])])
    exchange.write_package("B3", [])
    duplicate, empty = exchange.run()
    assert isinstance(duplicate, ref.FormatError) and isinstance(empty, ref.FormatError)
    assert str(duplicate) == f"duplicate tensor name `{t.name.decode()}`"
    assert str(empty) == "DRAV V2 package contains no tensors"
