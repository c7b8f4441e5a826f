"""The committed safetensors fixtures hold what expected.json says, as safetensors and torch read them.

The C++ reader tests compare their own reading with expected.json, so together these
check the reader against the safetensors library.
"""

import json
import pathlib

import pytest

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "safetensors"
EXPECTED = json.loads((DATA / "expected.json").read_text())


@pytest.mark.parametrize("file", sorted(EXPECTED))
def test_fixture_matches_safetensors(file):
    torch = pytest.importorskip("torch")
    from safetensors import safe_open

    want = EXPECTED[file]
    with safe_open(str(DATA / file), "pt") as f:
        assert sorted(f.keys()) == sorted(want)
        for name, entry in want.items():
            s = f.get_slice(name)
            assert list(s.get_shape()) == entry["shape"], name
            assert s.get_dtype() == entry["dtype"], name
            t = f.get_tensor(name)
            assert t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes().hex() == entry["bytes"], name
            if "f32_bits" in entry:
                bits = [int(v) & 0xFFFFFFFF for v in t.float().reshape(-1).view(torch.int32).tolist()]
                assert bits == entry["f32_bits"], name


def test_numpy_view_agrees():
    from safetensors import safe_open

    with safe_open(str(DATA / "numpy.safetensors"), "np") as f:
        assert sorted(f.keys()) == sorted(EXPECTED["numpy.safetensors"])
