"""Shared libraries the extension takes from other installed wheels.

The extension names each one by soname, as any dependency, but a wheel keeps its libraries
in its own folder, where the dynamic loader never looks. Loading each one first, from the
path its distribution recorded at install, lets the loader find it by soname when the
extension is loaded, wherever the installer put the wheels. Where a distribution is not
installed (a build against the system's libraries), nothing is loaded here and the
loader's own search applies.
"""

import ctypes
import fnmatch
from importlib import metadata

# (distribution, soname the extension needs, file name pattern in the distribution's
# record). A wheel build leaves each soname out of the wheel (scripts/build_wheel.py reads
# this table), and pyproject.toml declares each distribution a dependency.
WHEEL_LIBRARIES = (
    ("tbb", "libtbb.so.12", "libtbb.so.12"),
    ("onnxruntime", "libonnxruntime.so.1", "libonnxruntime.so.1.*"),
)


def load():
    for distribution, _, pattern in WHEEL_LIBRARIES:
        try:
            files = metadata.distribution(distribution).files or ()
        except metadata.PackageNotFoundError:
            continue
        for entry in files:
            if fnmatch.fnmatchcase(entry.name, pattern):
                ctypes.CDLL(str(entry.locate()))
                break
