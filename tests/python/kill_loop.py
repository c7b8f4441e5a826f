"""Kill -9 at random points of a publishing operation, then a look at what is left and a rerun.

`kill_loop` serves every operation that publishes something: a child process runs the
operation and is killed with SIGKILL after a random delay within the time one whole run
takes (a quarter of the delays fall in its last 30 %, where the publication itself is),
and `settle` then checks what the killed run left (the output absent, or complete and
verified), reruns the operation into the same place, and checks that the rerun succeeded
and that no staging leftover of the killed run survived it.

A child is a native driver's command line (`Command`) or one call of the extension made in a
process forked from a `ForkServer`, which imported quarvel._quarvel and nothing that starts a
thread, so no kill waits for an interpreter to start. The loop runs a few dozen kills per
operation; with QUARVEL_SLOW_TESTS=1 it runs many more.

This module imports nothing beyond the standard library at its top: the fork server imports it
for `stage_and_publish`.
"""

import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

SLOW = os.environ.get("QUARVEL_SLOW_TESTS") == "1"
KILLS = 240 if SLOW else 40


class Child:
    """One run of an operation in another process."""

    def __init__(self, pid, wait):
        self.pid = pid
        self._wait = wait

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:  # it had finished
            pass

    def wait(self):
        """The exit status as `os.waitstatus_to_exitcode` gives it (-9 for a kill)."""
        return self._wait()


class Command:
    """A native driver's command line as the operation."""

    def __init__(self, *argv):
        self.argv = [str(a) for a in argv]

    def __call__(self):
        process = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Child(process.pid, process.wait)


_SERVER = r"""
import importlib, json, os, sys, traceback
import quarvel._quarvel
for line in sys.stdin:
    request = json.loads(line)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            module = importlib.import_module(request["module"])
            getattr(module, request["function"])(*request["args"], **request["kwargs"])
            code = 0
        except BaseException:
            traceback.print_exc()
        os._exit(code)
    print(pid, flush=True)
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


class ForkServer:
    """A process that imported quarvel._quarvel and forks one child per call; `call` makes an
    operation of one function call (module, name, JSON-able arguments)."""

    def __init__(self, log_path):
        env = dict(os.environ)
        here = str(pathlib.Path(__file__).resolve().parent)
        env["PYTHONPATH"] = os.pathsep.join([here, *filter(None, [env.get("PYTHONPATH")])])
        self.log_path = pathlib.Path(log_path)
        self._log = open(self.log_path, "wb")
        self._process = subprocess.Popen([sys.executable, "-c", _SERVER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self._log, env=env, text=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._process.stdin.close()
        self._process.wait()
        self._log.close()

    def call(self, module, function, *args, **kwargs):
        request = json.dumps({"module": module, "function": function, "args": args, "kwargs": kwargs})

        def start():
            self._process.stdin.write(request + "\n")
            self._process.stdin.flush()
            pid = int(self._read())
            return Child(pid, lambda: int(self._read()))

        return start

    def _read(self):
        line = self._process.stdout.readline()
        if not line:
            raise RuntimeError("the fork server ended:\n" + self.log_path.read_text(errors="replace"))
        return line



def kill_loop(start, settle, *, kills=KILLS, seed=0):
    """Times three whole runs of `start()` (each must succeed, and is settled like the rest
    with `settle(False)`), then `kills` times starts a run, kills it after a random delay
    within the quickest of those runs and calls `settle(killed)`, `killed` telling whether
    the kill found the run still going. Returns how many kills did."""
    rng = random.Random(seed)
    span = None
    for _ in range(3):
        child = start()
        began = time.monotonic()  # from the child's start: a fork server's own start-up is not the run's
        status = child.wait()
        took = time.monotonic() - began
        assert status == 0, f"an uninterrupted run failed with status {status}"
        span = took if span is None else min(span, took)
        settle(False)
    timed = span
    landed = 0
    for k in range(kills):
        child = start()
        delay = rng.uniform(0.7 * span, span) if k % 4 == 3 else rng.uniform(0, span)
        time.sleep(delay)
        child.kill()
        status = child.wait()
        assert status in (0, -signal.SIGKILL), f"kill {k}: the run failed with status {status}"
        killed = status == -signal.SIGKILL
        landed += killed
        if not killed:
            # The run took less than `delay`: runs timed on a busy machine must not send the
            # rest of the kills after the end.
            span = max(min(span, delay), 0.3 * timed)
        settle(killed)
    return landed


def hidden_entries(directory, *prefixes):
    """The names in `directory` that begin with one of `prefixes`: staging leftovers."""
    return sorted(n for n in os.listdir(directory) if n.startswith(prefixes))


# ---- operations run in the fork server ----


def _sync_directory(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def stage_and_publish(parent, name, files):
    """A caller of publish_directory_noreplace: stages `files` ({name: text}) in its own
    directory beside the target, syncs them and that directory, publishes, syncs the parent."""
    from quarvel import _quarvel

    staging = os.path.join(parent, ".caller-staging")
    os.mkdir(staging)
    for file, text in files.items():
        with open(os.path.join(staging, file), "wb") as f:
            f.write(text.encode())
            f.flush()
            os.fsync(f.fileno())
    _sync_directory(staging)
    _quarvel.publish_directory_noreplace(staging, os.path.join(parent, name))
    _sync_directory(parent)


def write_pack_files(manifest_path, payload_path, out):
    """The pack writer's publication of a pack read back from files: its staging directory
    under its lock, the files synced, the directory published."""
    import stage7_token_pack

    manifest = json.loads(pathlib.Path(manifest_path).read_text())
    stage7_token_pack.write_pack(manifest, pathlib.Path(payload_path).read_bytes(), out)


def write_whole_file(path, size):
    """The example scripts' whole-file write (a run's record): `size` bytes of a pattern."""
    import staging

    staging.write_file(path, bytes(range(256)) * (size // 256))
