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


@pytest.fixture(scope="session")
def tool_command(native_tool):
    """A native test driver as a function: its arguments in, its standard output out; a run
    that exits non-zero fails the test with the driver's output."""
    import subprocess

    def command(name):
        exe = native_tool(name)

        def run(*args):
            done = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True)
            assert done.returncode == 0, done.stdout + done.stderr
            return done.stdout

        return run

    return command


@pytest.fixture(scope="session")
def testing_module(native):
    """The test-only extension _quarvel_testing built beside the shipped one. A build configured
    with its tests must have it, so its absence there fails; elsewhere (an installed wheel) the
    tests that need it skip."""
    import importlib.util
    import pathlib

    build = pathlib.Path(native.__file__).resolve().parents[2]
    base = build / "tests-python"
    found = sorted(base.glob("_quarvel_testing*.so"))
    if not found:
        cache = build / "CMakeCache.txt"
        if cache.exists() and "QUARVEL_BUILD_TESTS:BOOL=ON" in cache.read_text():
            pytest.fail(f"_quarvel_testing is missing from {base}, though this build has its tests")
        pytest.skip("_quarvel_testing is not built")
    spec = importlib.util.spec_from_file_location("_quarvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def pytest_report_header(config):
    """The torch settings the floating-point comparisons ran under (make test-shake varies them)."""
    import os

    import torch

    capability = torch.backends.cpu.get_cpu_capability()
    return (f"torch {torch.__version__}: {torch.get_num_threads()} intra-op threads, CPU capability {capability} "
            f"(ATEN_CPU_CAPABILITY={os.environ.get('ATEN_CPU_CAPABILITY', 'unset')})")
