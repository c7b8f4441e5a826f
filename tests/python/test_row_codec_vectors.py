"""The committed row-codec vectors are exactly what gguf and numpy produce today."""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_row_codec_vectors", ROOT / "scripts" / "gen_row_codec_vectors.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_vectors_match_their_generator():
    built = load_generator().build()
    directory = ROOT / "tests" / "data" / "row_codecs"
    assert sorted(p.name for p in directory.iterdir()) == sorted(built)
    for name, data in built.items():
        assert (directory / name).read_bytes() == data, name


def test_tq_vectors_decode_to_the_rows():
    import numpy as np
    from gguf import GGMLQuantizationType
    from gguf.quants import dequantize

    directory = ROOT / "tests" / "data" / "row_codecs"
    rows = np.frombuffer((directory / "tq_rows.i8").read_bytes(), dtype=np.int8).reshape(12, 768)
    for name, qtype, block in (("tq1_0", GGMLQuantizationType.TQ1_0, 54), ("tq2_0", GGMLQuantizationType.TQ2_0, 66)):
        packed = np.frombuffer((directory / f"{name}.bin").read_bytes(), dtype=np.uint8).reshape(12, 3 * block)
        assert np.array_equal(dequantize(packed, qtype), rows.astype(np.float32))
