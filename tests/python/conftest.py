import pytest


@pytest.fixture(scope="session")
def native():
    from quarvel import _quarvel

    return _quarvel


@pytest.fixture(scope="session")
def native_tool(native):
    """The path of a native test driver built beside the extension (in <build>/tools), or a skip."""
    import os
    import pathlib

    base = os.environ.get("QUARVEL_TEST_TOOLS_DIR")
    root = pathlib.Path(base) if base else pathlib.Path(native.__file__).resolve().parents[2] / "tools"

    def find(name):
        path = root / name
        if not path.exists():
            pytest.skip(f"native test driver {name} is not built")
        return path

    return find
