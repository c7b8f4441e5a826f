"""_drav_v2_package_bytes, the format's closed-form package size, held to packages the native
writer makes: for many shapes and plane counts under every codec, the figure it gives for
the total plane count is the written file's length and the strict reader's resident bytes
(the packer's receipt, itself checked against the file elsewhere)."""

import pathlib
import random
import sys

import numpy as np
import pytest
import module_conversion as mc  # noqa: E402

CODECS = ("d2", "b3", "s34")


def shapes(seed, count):
    """Whole-tile matrices with scale groups of 128: columns a multiple of 128, rows even
    where the columns are an odd multiple, each with one to three planes."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        columns = 128 * rng.choice([1, 2, 3, 4, 5, 8])
        rows = rng.choice([1, 2, 3, 4, 7, 9, 16]) * (2 if columns % 256 else 1)
        out.append((f"model.layers.{i}.w{rng.randrange(1000)}.weight", rows, columns, rng.randint(1, 3)))
    return out


CASES = [shapes(seed, count) for seed, count in [(1, 1), (2, 2), (3, 3), (4, 5), (5, 8), (6, 13)]] + [
    [("one.tile", 2, 128, 1)],
    [("one.tile", 1, 256, 3)],
    # a tensor of more than 256 tiles, so the resident map carries its rank prefixes
    [("wide", 33, 2048, 2), ("x" * 300, 2, 128, 3)],
]


@pytest.mark.parametrize("case", range(len(CASES)))
@pytest.mark.parametrize("packing", CODECS)
def test_the_figure_is_what_the_writer_makes(native, tmp_path, case, packing):
    specs = CASES[case]
    rng = np.random.default_rng(case)
    weights = [mc.random_weight(rng, name, rows, columns, 128, planes) for name, rows, columns, planes in specs]
    mc.write_conversion(tmp_path / "c", weights)
    output = tmp_path / "p.qdrav2"
    receipt = native.pack_module_conversion_drav_v2(str(tmp_path / "c"), str(output), packing=packing)
    tensors = [(name, [rows, columns]) for name, rows, columns, _ in specs]
    planes = sum(rows * columns // 256 * p for _, rows, columns, p in specs)
    assert native._drav_v2_package_bytes(packing, tensors, planes) == (output.stat().st_size, receipt.resident_bytes)
    assert receipt.serialized_bytes == output.stat().st_size
    # Every plane costs the same, wherever it sits: the figure depends on the total alone.
    tiles = sum(rows * columns // 256 for _, rows, columns, _ in specs)
    low = native._drav_v2_package_bytes(packing, tensors, tiles)
    high = native._drav_v2_package_bytes(packing, tensors, 3 * tiles)
    assert low[0] <= output.stat().st_size <= high[0] and low[1] <= receipt.resident_bytes <= high[1]
    assert (high[1] - low[1]) % (2 * tiles) == 0


def test_keyword_arguments_and_the_tensor_order(native):
    tensors = [("b", [2, 128]), ("a", [4, 256])]
    figure = native._drav_v2_package_bytes("b3", tensors, 6)
    assert native._drav_v2_package_bytes(packing="b3", tensors=tensors[::-1], planes=6) == figure
    assert native._drav_v2_package_bytes("b3", [("b", (2, 128)), ("a", (4, 256))], 6) == figure


@pytest.mark.parametrize("args, kind, text", [
    (("q4", [("a", [2, 128])], 1), ValueError, "packing must be one of 'd2', 'b3', or 's34'"),
    (("B3", [("a", [2, 128])], 1), ValueError, "packing must be one of 'd2', 'b3', or 's34'"),
    (("b3", [], 1), ValueError, "DRAV V2 uniform rate model: "),
    (("b3", [("a", [3, 128])], 1), ValueError,
     "DRAV V2 tensor `a` has 384 coefficients, not full 256-coefficient allocation tiles"),
    (("b3", [("a", [2, 128]), ("a", [2, 128])], 2), ValueError, "DRAV V2 uniform rate model: "),
    (("b3", [("a", [2, 0, 128])], 1), ValueError, "DRAV V2 uniform rate model: "),
    (("b3", [("a", [])], 1), ValueError, "DRAV V2 uniform rate model: "),
    (("b3", [("a", [2, 128])], 0), ValueError, "planes 0 outside 1..=3: every tile holds one to three planes"),
    (("b3", [("a", [2, 128])], 4), ValueError, "planes 4 outside 1..=3: every tile holds one to three planes"),
    (("b3", [("a", [2**40, 2**40])], 1), ValueError, "DRAV V2 uniform rate model: "),
    (("b3", [["a", [2, 128]]], 1), TypeError, "argument 'tensors'"),
    (("b3", [("a", [2, 128], 1)], 1), TypeError, "argument 'tensors'"),
    (("b3", [(1, [2, 128])], 1), TypeError, "argument 'tensors'"),
    (("b3", [("a", [2, -128])], 1), OverflowError, "argument 'tensors'"),
    (("b3", [("a", [2, 128])], -1), OverflowError, "argument 'planes'"),
])
def test_refusals(native, args, kind, text):
    with pytest.raises(kind) as raised:
        native._drav_v2_package_bytes(*args)
    assert type(raised.value) is kind and str(raised.value).startswith(text), str(raised.value)
