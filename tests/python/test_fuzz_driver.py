"""The project's own fuzz loop (tests/fuzz/driver): each kind of failure is caught and its
input saved under a name that says the target and the kind, and a run is a function of its
seed. The targets themselves are replayed by ctest (fuzz_replay.*).

The faults only a sanitizer sees (a UBSan report, a leak) are planted in the sanitized build
of the same check target, which `make fuzz` builds and tests before it fuzzes: the tests
marked `sanitized` run where QUARVEL_FUZZ_BUILD names such a build, under the sanitizer
options of tests/fuzz/run.py."""

import importlib.util
import os
import pathlib
import re
import signal
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def load_run_script():
    spec = importlib.util.spec_from_file_location("fuzz_run", REPO / "tests" / "fuzz" / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def fuzz_dir(native):
    root = pathlib.Path(native.__file__).resolve().parents[2] / "fuzz"
    if not (root / "fuzz_driver_check").exists():
        pytest.skip("the fuzz executables are not built")
    return root


@pytest.fixture(scope="module")
def sanitized():
    """The sanitized check target and the environment run.py gives it, or a skip."""
    build = os.environ.get("QUARVEL_FUZZ_BUILD")
    exe = pathlib.Path(build, "fuzz", "fuzz_driver_check") if build else None
    if exe is None or not exe.exists():
        pytest.skip("no sanitized fuzz build (QUARVEL_FUZZ_BUILD) with fuzz_driver_check")
    return exe, {**os.environ, **load_run_script().SANITIZER_ENV}


def replay(exe, inputs, out, env=None):
    return subprocess.run([exe, "--replay", *inputs, "--timeout-ms", "500", "--alloc-limit-mb", "64",
                           "--rss-limit-mb", "128", "--artifacts", out], capture_output=True, text=True, env=env)


def assert_saved(run, out, kind, text):
    saved = sorted(out.iterdir()) if out.exists() else []
    if kind is None:
        assert saved == [], run.stderr
        return
    assert len(saved) == 1, run.stderr
    assert re.fullmatch(f"driver_check-{kind}-[0-9a-f]{{16}}", saved[0].name)
    assert saved[0].read_bytes() == text
    assert f"saved the input as {saved[0]}" in run.stderr


PLAIN = [
    (b"property broken", -signal.SIGABRT, "crash"),
    (b"throw", -signal.SIGABRT, "crash"),
    (b"segv", -signal.SIGSEGV, "crash"),
    (b"slow", 70, "timeout"),
    (b"big", 1, "oom"),  # one allocation above the ceiling
    (b"grow", 1, "oom"),  # resident memory above the ceiling, in small allocations
    (b"fine", 0, None),
]

# Under AddressSanitizer a fault is its report, which ends the process with status 1.
SANITIZED = [
    (b"property broken", -signal.SIGABRT, "crash"),
    (b"throw", -signal.SIGABRT, "crash"),
    (b"segv", 1, "crash"),
    (b"slow", 70, "timeout"),
    (b"big", 1, "oom"),
    (b"grow", 1, "oom"),
    (b"ubsan", -signal.SIGABRT, "crash"),
    (b"leak", 1, "leak"),
    (b"fine", 0, None),
]


@pytest.mark.parametrize("text, status, kind", PLAIN)
def test_a_failing_input_is_saved_under_its_target_and_kind(fuzz_dir, tmp_path, text, status, kind):
    given = tmp_path / "input"
    given.write_bytes(text)
    out = tmp_path / "findings"
    run = replay(fuzz_dir / "fuzz_driver_check", [given], out)
    assert run.returncode == status, run.stderr
    assert_saved(run, out, kind, text)


@pytest.mark.parametrize("text, status, kind", SANITIZED)
def test_sanitized_a_failing_input_is_saved_under_its_target_and_kind(sanitized, tmp_path, text, status, kind):
    exe, env = sanitized
    given = tmp_path / "input"
    given.write_bytes(text)
    out = tmp_path / "findings"
    run = replay(exe, [given], out, env)
    assert run.returncode == status, run.stderr
    assert_saved(run, out, kind, text)


def test_sanitized_a_ubsan_report_is_saved_without_abort_on_error(sanitized, tmp_path):
    # GCC's libubsan keeps a death callback of its own; the driver sets that one too.
    exe, env = sanitized
    given = tmp_path / "input"
    given.write_bytes(b"ubsan")
    out = tmp_path / "findings"
    run = replay(exe, [given], out, {**env, "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"})
    assert run.returncode == 1, run.stderr
    assert "runtime error: signed integer overflow" in run.stderr
    assert_saved(run, out, "crash", b"ubsan")


@pytest.mark.parametrize("mode", ["replay", "fuzz"])
def test_sanitized_a_leak_is_pinned_on_the_input_that_leaked(sanitized, tmp_path, mode):
    # The check runs after a window of inputs; a fresh process replays the window to find
    # which one leaked, and only that one is saved.
    exe, env = sanitized
    inputs = []
    for i, text in enumerate([b"fine", b"fine 2", b"leak", b"fine 3"]):
        inputs.append(tmp_path / "inputs" / f"{i}")
        inputs[-1].parent.mkdir(exist_ok=True)
        inputs[-1].write_bytes(text)
    out = tmp_path / "findings"
    if mode == "replay":
        run = replay(exe, inputs, out, env)
    else:
        run = subprocess.run([exe, "--runs", "200", "--leak-check-every", "50", "--corpus", tmp_path / "corpus",
                              *inputs, "--artifacts", out], capture_output=True, text=True, env=env)
    assert run.returncode == 1, run.stderr
    assert "LeakSanitizer: detected memory leaks" in run.stderr
    assert_saved(run, out, "leak", b"leak")
    assert not [p for p in out.iterdir() if p.name.startswith(".leak-replay-")]


def test_a_run_is_a_function_of_its_seed(fuzz_dir, tmp_path):
    def corpus(seed, name):
        d = tmp_path / name
        run = subprocess.run([fuzz_dir / "fuzz_json_document", "--runs", "3000", "--seed", str(seed),
                              "--corpus", d, "--artifacts", tmp_path / "findings"], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert "executions=3000 " in run.stdout
        return sorted(p.name for p in d.iterdir())

    first = corpus(9, "a")
    assert corpus(9, "b") == first
    assert corpus(10, "c") != first


def test_the_seeds_are_written_out_and_accepted(fuzz_dir, tmp_path):
    seeds = tmp_path / "seeds"
    subprocess.run([fuzz_dir / "fuzz_json_record", "--write-seeds", seeds], check=True)
    written = len(list(seeds.iterdir()))
    assert written > 0
    run = subprocess.run([fuzz_dir / "fuzz_json_record", "--replay", "--seeds", seeds, "--artifacts", tmp_path],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert f"replayed {2 * written} inputs" in run.stdout  # the built-in seeds, then the files


def test_a_regression_input_holds_its_outcome(fuzz_dir, tmp_path):
    given = tmp_path / "input"
    given.write_bytes(b"fine")
    (tmp_path / "input.outcome").write_text("<ok>\n")
    run = replay(fuzz_dir / "fuzz_driver_check", [tmp_path], tmp_path / "findings")
    assert run.returncode == 0, run.stderr
    assert "replayed 1 inputs" in run.stdout  # the outcome file is not an input
    (tmp_path / "input.outcome").write_text("refused\n")
    run = replay(fuzz_dir / "fuzz_driver_check", [tmp_path], tmp_path / "findings")
    assert run.returncode == 1
    assert 'gives "<ok>", where its outcome file says "refused"' in run.stderr
