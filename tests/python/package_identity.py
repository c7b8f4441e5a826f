"""Package identities computed by code nobody in this project wrote: Debian's b3sum and the
PyPI blake3 module, both in derive-key mode under the package-identity context, which is
read from the one header that holds every context string; and b3sum's plain digest of a
file."""

import pathlib
import re
import shutil
import subprocess

import pytest

CONTEXTS = pathlib.Path(__file__).resolve().parents[2] / "src" / "format" / "contexts.hpp"


def package_context():
    return re.search(r'kPackageId = "([^"]+)"', CONTEXTS.read_text()).group(1)


def b3sum(path):
    """The printed identity of a file's bytes, by b3sum."""
    if shutil.which("b3sum") is None:
        pytest.skip("b3sum is not installed")
    out = subprocess.run(["b3sum", "--no-names", "--derive-key", package_context(), str(path)],
                         capture_output=True, text=True, check=True)
    return "qvp1_" + out.stdout.strip()


def b3sum_plain(path):
    """A file's plain BLAKE3 digest in hex, by b3sum (no key, no context)."""
    if shutil.which("b3sum") is None:
        pytest.skip("b3sum is not installed")
    out = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def blake3_identity(data):
    """The printed identity of bytes held in memory, by the blake3 module."""
    import blake3

    return "qvp1_" + blake3.blake3(bytes(data), derive_key_context=package_context()).hexdigest()
