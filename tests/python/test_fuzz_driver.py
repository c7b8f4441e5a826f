"""The project's own fuzz loop (tests/fuzz/driver): each kind of failure is caught and its
input saved under a name that says the target and the kind, and a run is a function of its
seed. The targets themselves are replayed by ctest (fuzz_replay.*)."""

import pathlib
import re
import signal
import subprocess

import pytest


@pytest.fixture(scope="module")
def fuzz_dir(native):
    root = pathlib.Path(native.__file__).resolve().parents[2] / "fuzz"
    if not (root / "fuzz_driver_check").exists():
        pytest.skip("the fuzz executables are not built")
    return root


@pytest.mark.parametrize("text, status, kind", [
    (b"property broken", -signal.SIGABRT, "crash"),
    (b"throw", -signal.SIGABRT, "crash"),
    (b"segv", -signal.SIGSEGV, "crash"),
    (b"slow", 70, "timeout"),
    (b"big", 1, "oom"),
    (b"fine", 0, None),
])
def test_a_failing_input_is_saved_under_its_target_and_kind(fuzz_dir, tmp_path, text, status, kind):
    given = tmp_path / "input"
    given.write_bytes(text)
    out = tmp_path / "findings"
    run = subprocess.run([fuzz_dir / "fuzz_driver_check", "--replay", given, "--timeout-ms", "500",
                          "--alloc-limit-mb", "64", "--artifacts", out], capture_output=True, text=True)
    assert run.returncode == status, run.stderr
    saved = sorted(out.iterdir())
    if kind is None:
        assert saved == []
        return
    assert len(saved) == 1, run.stderr
    assert re.fullmatch(f"driver_check-{kind}-[0-9a-f]{{16}}", saved[0].name)
    assert saved[0].read_bytes() == text
    assert f"saved the input as {saved[0]}" in run.stderr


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
