"""Values the build fixed, read back from its CMake cache for tests that must agree with them."""

import pathlib
import subprocess

import pytest


def pinned_revision(native):
    """The pinned Qwen3.6-27B revision this extension was built with."""
    build = pathlib.Path(native.__file__).resolve().parents[2]
    out = subprocess.run(["cmake", "-L", "-N", str(build)], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("QUARVEL_QWEN36_27B_REVISION:STRING="):
            return line.split("=", 1)[1]
    pytest.skip("pinned revision not found in the build cache")
