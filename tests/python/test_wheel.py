"""The package as users install it: from a fresh clone, the source archive built, the wheel
built from it and repaired to a manylinux tag (scripts/build_wheel.py), then installed into
a fresh virtual environment that sees neither this tree nor its build, imported and run,
also with the system's copies of the build's libraries hidden; and installed with its convert
extra into another one, where the example scripts run (the demo with the test module of this
tree's build, which no wheel carries).

Enabled by QUARVEL_SLOW_TESTS=1 (or `make test-slow`): it compiles the extension once more
and installs the tools and the wheel's dependencies from the package index.
"""

import json
import os
import re
import runpy
import subprocess
import sys
import tarfile
import venv
from pathlib import Path

import numpy as np
import pytest

from test_ternary_matmul import reference

pytestmark = pytest.mark.skipif(os.environ.get("QUARVEL_SLOW_TESTS") != "1",
                                reason="set QUARVEL_SLOW_TESTS=1 to build, repair and install the wheel")

ROOT = Path(__file__).resolve().parents[2]
SONAMES = {soname for _, soname, _ in
           runpy.run_path(str(ROOT / "python/quarvel/_shared_libraries.py"))["WHEEL_LIBRARIES"]}


@pytest.fixture(scope="module")
def revision():
    result = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", "HEAD"], capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip("this tree is not a git checkout")
    return result.stdout.strip()


@pytest.fixture(scope="module")
def clone(tmp_path_factory, revision):
    """A fresh clone of this checkout's HEAD (what is committed, not what is only in the
    working tree)."""
    clone = tmp_path_factory.mktemp("clone")
    subprocess.run(["git", "clone", "-q", "--no-local", str(ROOT), str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "-q", revision], check=True)
    return clone


@pytest.fixture(scope="module")
def built(tmp_path_factory, clone):
    """The archive and wheels of the clone."""
    out = tmp_path_factory.mktemp("wheel")
    result = subprocess.run([sys.executable, str(clone / "scripts/build_wheel.py"), str(out)],
                            stdout=subprocess.PIPE, text=True, check=True)
    return out, Path(result.stdout.splitlines()[-1])


def test_the_source_archive_names_its_revision(built, revision):
    out, _ = built
    (archive,) = (out / "dist").glob("*.tar.gz")
    with tarfile.open(archive) as tar:
        top = tar.getmembers()[0].name.split("/")[0]
        assert tar.extractfile(f"{top}/cmake/source-revision.txt").read() == f"{revision}\n".encode()


def test_the_repaired_wheel_is_manylinux(built):
    out, wheel = built
    assert "-cp310-abi3-manylinux_" in wheel.name
    tools = out / "tools" / "bin"
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    shown = json.loads(subprocess.run([str(tools / "auditwheel"), "show", "--json", str(wheel)], env=env,
                                      capture_output=True, text=True, check=True).stdout)
    assert shown["sym_tag"].startswith("manylinux_") and shown["sym_tag"] in wheel.name
    # Everything the module needs outside the policy comes from a declared wheel: fmt and
    # libcrypto are linked in, so neither is named here.
    assert set(shown["external_libs"]) <= SONAMES, shown["external_libs"]
    assert set(shown["policy_upgrades"][shown["sym_tag"]]["libs_to_eliminate"]) <= SONAMES


RUN = """
import ctypes, json, os, sys
import numpy as np
import quarvel
from quarvel import _quarvel
x, w = np.load(sys.argv[1]), np.load(sys.argv[2])
product = _quarvel.ternary_matmul(x.tolist(), w.tolist(), 0.37)
# ONNX Runtime comes from the onnxruntime wheel, opened by soname.
step = _quarvel.QwenOnnxModel.load(sys.argv[3]).forward_language([5, 1])
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps if ".so" in line.rsplit("/", 1)[-1]})
loadable = []  # of the hidden system libraries: none, where hiding worked
for path in os.environ.get("QUARVEL_HIDE", "").split():
    try:
        ctypes.CDLL(path)
        loadable.append(path)
    except OSError:
        pass
print(json.dumps({"package": quarvel.__file__, "path": sys.path, "identity": _quarvel.source_identity(),
                  "product": np.asarray(product, dtype=np.float32).view(np.uint32).tolist(),
                  "logits": np.asarray(step.logits, dtype=np.float32).view(np.uint32).tolist(),
                  "libraries": libraries, "loadable": loadable}))
"""


def fresh_env(directory, requirement):
    """A new virtual environment holding `requirement` and what it declares: (its directory,
    its python)."""
    venv.EnvBuilder(with_pip=True, clear=True).create(directory)
    python = directory / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", requirement], check=True)
    return directory, python


def outside_env():
    """This process's environment without what would lead a child to this tree or its build."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")}
    env["PYTHONNOUSERSITE"] = "1"
    return env


@pytest.fixture(scope="module")
def installed(built, tmp_path_factory):
    """A fresh virtual environment holding the repaired wheel and what it declares."""
    return fresh_env(tmp_path_factory.mktemp("env"), str(built[1]))


@pytest.fixture(scope="module")
def installed_for_examples(built, tmp_path_factory):
    """A fresh virtual environment holding the repaired wheel with its convert extra, what
    `pip install ".[convert]"` installs."""
    return fresh_env(tmp_path_factory.mktemp("env-convert"), f"{built[1]}[convert]")


# The libraries of the Debian packages the build uses, which a user's machine need not have.
SYSTEM_LIBRARIES = ("libfmt.so*", "libtbb*.so*", "libcrypto.so*", "libssl.so*")


def system_libraries():
    found = set()
    for base in ("/lib", "/usr/lib", "/lib64", "/usr/lib64"):
        for pattern in SYSTEM_LIBRARIES:
            found.update(str(p.resolve()) for p in Path(base).glob(f"*/{pattern}"))
            found.update(str(p.resolve()) for p in Path(base).glob(pattern))
    return sorted(found)


def hiding(paths):
    """A command prefix that runs the command in a mount namespace of its own where each
    path reads as an empty file, or None where this process may not make one."""
    prefix = ["unshare", "-m", "sh", "-c",
              'for f in $QUARVEL_HIDE; do mount --bind /dev/null "$f" || exit 97; done; exec "$@"', "sh"]
    probe = subprocess.run([*prefix, "true"], env=dict(os.environ, QUARVEL_HIDE=" ".join(paths)),
                           capture_output=True)
    return prefix if probe.returncode == 0 else None


@pytest.mark.parametrize("hide", [False, True], ids=["plain", "system-libraries-hidden"])
def test_the_wheel_runs_in_a_fresh_venv(installed, revision, tmp_path, hide):
    env_dir, python = installed
    rng = np.random.default_rng(5)
    x = rng.standard_normal((3, 300)).astype(np.float32)
    w = rng.integers(-1, 2, size=(5, 300))
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "w.npy", w)
    import onnx_bundle_fixture as fx

    bundle = fx.build_bundle(tmp_path / "bundle", dynamic=True)
    fx.write_manifest(bundle, bundle.write())
    logits, _ = bundle.reference_language(np.array([5, 1]))
    env = outside_env()
    prefix = []
    if hide:
        hidden = system_libraries()
        assert hidden, "no system copy of the build's libraries to hide"
        prefix = hiding(hidden)
        if prefix is None:
            pytest.skip("cannot make a mount namespace here (needs root or user namespaces)")
        env["QUARVEL_HIDE"] = " ".join(hidden)
    done = subprocess.run([*prefix, str(python), "-c", RUN, str(tmp_path / "x.npy"), str(tmp_path / "w.npy"),
                           str(tmp_path / "bundle")], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout)
    assert Path(out["package"]).is_relative_to(env_dir)
    assert not [p for p in out["path"] if p and Path(p).resolve().is_relative_to(ROOT)]
    assert out["identity"] == f"source-git:{revision}"
    assert out["product"] == reference(x, w, 0.37).view(np.uint32).tolist()
    libraries = out["libraries"]
    tbb = [lib for lib in libraries if Path(lib).name.startswith("libtbb.so")]
    assert tbb and all(Path(lib).is_relative_to(env_dir) for lib in tbb), tbb
    assert out["logits"] == logits.reshape(-1).view(np.uint32).tolist()
    ort = [lib for lib in libraries if Path(lib).name.startswith("libonnxruntime.so")]
    assert ort and all(Path(lib).is_relative_to(env_dir) for lib in ort), ort
    assert not [lib for lib in libraries if "libfmt" in lib or Path(lib).is_relative_to(ROOT)]
    assert out["loadable"] == []


def run_example(python, clone, script, *args, cwd):
    return subprocess.run([str(python), str(clone / "examples" / script), *map(str, args)], cwd=cwd,
                          env=outside_env(), capture_output=True, text=True)


def one_line(done, status):
    """The stderr of a script that stopped as it should: `status`, one line, nothing else."""
    assert done.returncode == status and done.stdout == "", (done.returncode, done.stdout, done.stderr)
    assert len(done.stderr.splitlines()) == 1, done.stderr
    return done.stderr


def test_the_examples_name_what_the_wheel_alone_lacks(installed, clone, tmp_path):
    """Beside the wheel without its convert extra, each script stops before any work with one
    line naming the missing modules and the install that brings them."""
    _, python = installed
    cases = [
        ("stage7_token_pack.py", 1, ("transformers", "pyarrow"),
         ["--checkpoint", "ckpt", "--c4", "c4", "--open-web-math", "owm", "--starcoderdata", "sc", "--out", "pack"]),
        ("convert_qwen36.py", 2, ("torch", "transformers", "safetensors"),
         ["ckpt", "--pack", "pack/manifest.json", "--pack-id", "sha256:" + "0" * 64, "--out", "run"]),
        ("demo.py", 2, ("torch", "transformers", "safetensors", "tokenizers", "pyarrow"), []),
    ]
    for script, status, missing, args in cases:
        line = one_line(run_example(python, clone, script, *args, cwd=tmp_path), status)
        assert line.startswith(f"{script.removesuffix('.py')}: {', '.join(missing)} are not installed"), line
        assert 'pip install ".[convert]"' in line, line
    assert list(tmp_path.iterdir()) == []


def test_the_demo_runs_in_a_fresh_venv_with_the_convert_extra(installed_for_examples, clone, testing_module, tmp_path):
    """`make demo`'s example where nothing but the wheel and its convert extra is installed.
    The conversion's pinned functions come from the test build's module, which no wheel
    carries: without it the demo says so in one line, and given this tree's build of it
    (compiled from the same sources) it runs every stage."""
    env_dir, python = installed_for_examples
    line = one_line(run_example(python, clone, "demo.py", cwd=tmp_path), 2)
    assert line.startswith("demo: the conversion's pinned functions come from the test build's module") and \
        "--testing-module" in line, line
    kept = tmp_path / "kept"
    done = run_example(python, clone, "demo.py", "--testing-module", testing_module.__file__, "--keep", kept,
                       cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    # Every runtime against transformers over the same planes, each profile and step kind.
    rows = re.findall(r"^  (\S+)\s+(host|onnx|onnx mtp)\s+vs planes\s+(\S+) \(\s*(\S+)\)", done.stdout, re.M)
    assert len(rows) == 6, done.stdout
    for profile, runtime, diff, scale in rows:
        assert float(diff) <= 1e-4 * float(scale), (profile, runtime, diff, scale)
    for name in ("bundle", "onnx-compact-v1", "onnx-near-lossless-v1"):
        assert (kept / "run" / name).is_dir(), name
