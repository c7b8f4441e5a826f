"""The source revision a build embeds, outside a git checkout: from the setting, then from
the revision file a source archive carries, then from git; checked alike wherever it comes
from, and a tree with none of them fails while it is configured."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
A, B = "0123456789abcdef0123456789abcdef01234567", "fedcba9876543210fedcba9876543210fedcba98"
UNKNOWN = ("quarvel: the source revision is unknown: build from a git checkout with at least one commit, "
           "or set -DQUARVEL_SOURCE_REVISION=<40 lowercase hex digits>")
FROM_FILE = "quarvel: source revision from the file cmake/source-revision.txt"


def run_identity(tree, setting=""):
    out = tree / "identity.hpp"
    result = subprocess.run(["cmake", f"-DSOURCE_DIR={tree}", f"-DREVISION={setting}", f"-DOUT={out}",
                             "-P", str(ROOT / "cmake/BuildIdentity.cmake")], capture_output=True, text=True)
    return (out.read_text() if result.returncode == 0 else None), " ".join(result.stderr.split())


def git(tree, *args):
    subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@t", *args],
                   check=True, capture_output=True)


@pytest.mark.parametrize("setting, content, revision, error", [
    ("", None, None, UNKNOWN),
    ("", A + "\n", A, None),
    ("", A, A, None),
    (B, A + "\n", B, None),  # the setting wins
    ("", A.upper() + "\n", None, f"{FROM_FILE} is not lowercase hex: {A.upper()}"),
    ("", A[:39] + "\n", None, f"{FROM_FILE} must have 40 hex digits, has 39: {A[:39]}"),
    ("", A + "\n\n", None, f"{FROM_FILE} is not lowercase hex"),
    ("", " " + A + "\n", None, f"{FROM_FILE} is not lowercase hex"),
    ("", "\n", None, UNKNOWN),
])
def test_revision_from_the_file(tmp_path, setting, content, revision, error):
    (tmp_path / "cmake").mkdir()
    if content is not None:
        (tmp_path / "cmake/source-revision.txt").write_text(content)
    header, stderr = run_identity(tmp_path, setting)
    if error is None:
        assert header == f'#pragma once\n#define QUARVEL_SOURCE_REVISION "{revision}"\n', stderr
    else:
        assert header is None
        assert error in stderr


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_a_checkout_names_its_head_unless_the_file_says_otherwise(tmp_path):
    (tmp_path / "cmake").mkdir()
    git(tmp_path, "init", "-q")
    git(tmp_path, "commit", "-q", "--allow-empty", "-m", "one")
    head = subprocess.run(["git", "-C", str(tmp_path), "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()
    assert run_identity(tmp_path)[0] == f'#pragma once\n#define QUARVEL_SOURCE_REVISION "{head}"\n'
    # A revision file means an unpacked archive, whatever checkout it was unpacked into.
    (tmp_path / "cmake/source-revision.txt").write_text(A + "\n")
    assert A in run_identity(tmp_path)[0]


@pytest.mark.skipif(shutil.which("ninja") is None, reason="needs ninja")
@pytest.mark.parametrize("content", [None, A + "\n"])
def test_configuring_a_tree_without_checkout(tmp_path, content, native):
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    for part in ("cmake", "src", "python"):
        shutil.copytree(ROOT / part, tree / part, ignore=shutil.ignore_patterns("source-revision.txt", "__pycache__"))
    if content is not None:
        (tree / "cmake/source-revision.txt").write_text(content)
    build = tmp_path / "build"
    # The ONNX Runtime headers this build fetched serve the copy too, so the test fetches nothing.
    headers = Path(native.__file__).resolve().parents[2] / "_deps/onnxruntime-dev/usr/include/onnxruntime"
    result = subprocess.run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja", "-DQUARVEL_BUILD_TESTS=OFF",
                             "-DQUARVEL_BUILD_BENCH=OFF", f"-DPython_EXECUTABLE={sys.executable}",
                             f"-DQUARVEL_ORT_INCLUDE_DIR={headers}"],
                            capture_output=True, text=True)
    if content is None:
        assert result.returncode != 0
        assert UNKNOWN in " ".join(result.stderr.split())
        assert not (build / "build.ninja").exists()
    else:
        assert result.returncode == 0, result.stderr
        assert A in (build / "generated/quarvel_build_identity.hpp").read_text()
