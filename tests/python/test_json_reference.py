"""The JSON reference table that the C++ reader tests read is what Python's json makes today."""

import pathlib
import subprocess
import sys

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "json"


def test_reference_table_matches_python_json():
    script = DATA / "python_reference.py"
    run = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
