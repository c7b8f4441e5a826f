"""Bad input never crashes the process: every function of quarvel._quarvel, called with wrong
arities, wrong types, hostile objects, extreme counts and shapes, malformed DLPack tensors
and lists that change while being converted, answers with a Python exception or its result.

The calls live in robustness_cases.py and run in child interpreters, one batch each, so a
segfault, abort or hang fails one test instead of killing the session. Children run with
Python's development mode and debug allocator (which catch reference-count and memory
misuse on the interpreter's side) and under an address-space limit, so that an allocation
too large for the limit fails as MemoryError quickly instead of exhausting the machine.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

CASES = pathlib.Path(__file__).with_name("robustness_cases.py")
ADDRESS_SPACE_LIMIT = 6 << 30
TIMEOUT_SECONDS = 120

# Batch name, and the fewest calls it must complete (a guard against a batch that silently
# stops making calls).
BATCHES = [
    ("arity", 200),
    ("substitution", 8000),
    ("random", 1700),
    ("train_dlpack", 2000),
    ("extreme_shapes", 300),
    ("memory", 35),
    ("lying_sequences", 12),
    ("reentry", 2000),
    ("dlpack", 500),
    ("dlpack_random", 800),
    ("crafted", 300),
    ("memory_dlpack", 7),
    ("threads", 700),
    ("files", 1800),
    ("stage7", 850),
    ("kronecker", 3000),
    ("onnx_model", 750),
    ("capture", 800),
    ("onnx_bundle", 900),
    ("publish", 80),
    ("kronecker_fit", 700),
    ("evidence_inspection", 100),
    ("ptq", 300),
    ("ptq_packages", 1000),
    ("argument_names", 400),
]

LAUNCH = f"""
import resource, runpy, sys
resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_SPACE_LIMIT}, {ADDRESS_SPACE_LIMIT}))
sys.argv = [{str(CASES)!r}, sys.argv[1]]
runpy.run_path({str(CASES)!r}, run_name="__main__")
"""


def child_environment():
    import quarvel

    env = dict(os.environ)
    package_root = str(pathlib.Path(quarvel.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([package_root, env.get("PYTHONPATH", "")])
    env["PYTHONMALLOC"] = "debug"
    env.pop("QUARVEL_FUZZ_TRACE", None)
    # One worker thread per pool keeps the children small when several run side by side.
    env.setdefault("OMP_NUM_THREADS", "1")
    return env


@pytest.mark.parametrize(("batch", "min_calls"), BATCHES, ids=[name for name, _ in BATCHES])
def test_batch_ends_cleanly(batch, min_calls, tmp_path):
    # Hostile strings reach functions that take paths; relative ones must land in a scratch
    # directory, never in the directory the tests were started from.
    try:
        done = subprocess.run([sys.executable, "-X", "dev", "-c", LAUNCH, batch], env=child_environment(),
                              cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"batch {batch} hung past {TIMEOUT_SECONDS} s; stderr tail:\n{(e.stderr or b'')[-4000:]}")
    detail = f"exit {done.returncode}; stderr tail:\n{done.stderr[-4000:]}"
    assert done.returncode == 0, detail
    found = re.search(r"^calls=(\d+)", done.stdout, re.M)
    assert found, detail
    assert int(found.group(1)) >= min_calls, done.stdout
