"""Importing the module runs none of our code beyond registration: no thread is started."""

import os
import subprocess
import sys

import pytest

SCRIPT = """
import os
before = len(os.listdir("/proc/self/task"))
import quarvel._quarvel
after = len(os.listdir("/proc/self/task"))
print(before, after)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_import_starts_no_thread():
    out = subprocess.run([sys.executable, "-c", SCRIPT], check=True, capture_output=True, text=True, env=os.environ)
    before, after = map(int, out.stdout.split())
    assert after == before
