"""The directory exchange of the native oracle drivers: a params.txt of `key value` lines (f32
values as the hex of their bits, so they cross exactly) and one raw little-endian file per
array; the driver writes its results into the same directory."""

import os
import subprocess

import numpy as np


def exchange(binary, directory, lines, arrays, env=None):
    """Writes `lines` as params.txt and each array as its raw bytes into `directory`, then runs
    the driver over it; a non-zero exit fails the test with the driver's output."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "params.txt").write_text("\n".join(lines) + "\n")
    for name, array in arrays.items():
        (directory / name).write_bytes(np.ascontiguousarray(array).tobytes())
    done = subprocess.run([str(binary), str(directory)], env=env if env is not None else os.environb,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return directory


def run_driver(binary, directory, op, params, arrays, env=None):
    lines = [f"op {op}"]
    for key, value in params.items():
        if isinstance(value, float):
            value = format(np.array(value, dtype=np.float32).view(np.uint32).item(), "x")
        lines.append(f"{key} {value}")
    return exchange(binary, directory, lines, arrays, env)
