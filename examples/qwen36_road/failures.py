"""The failures of the machine a stage meets during its work, as one line each: a full disk
(the stage, the file system, what it needed when that is known, what is free), and any other
failure of a stage's native calls (the stage, the native text, and what to do). What the stage
installed stays: the same command resumes once the cause is gone.
"""

from __future__ import annotations

import contextlib
import errno
import os
import pathlib

from .facts import RoadError, RunFailure, reason
from .report import gb

# The kinds of a failed system call that mean the file system is full, as the native texts end
# with them: the kind's name, or (in the work store's texts) its description.
FULL = {errno.ENOSPC: ("StorageFull", "no storage space"), errno.EDQUOT: ("QuotaExceeded", "quota exceeded")}


def full_disk(e) -> bool:
    """Whether `e` is a write refused for want of space: a Python I/O error of that errno, or
    a native failure whose system-error kind is one of those."""
    if isinstance(e, OSError):
        return e.errno in FULL
    text = str(e).rstrip()
    return isinstance(e, (RuntimeError, ValueError)) and any(text.endswith(f"failed: {kind}")
                                                               for kinds in FULL.values() for kind in kinds)


def mount_of(path):
    """The mount point holding `path` (its nearest existing ancestor), and the file system's
    type as /proc/self/mounts gives it (None where that does not say)."""
    path = pathlib.Path(os.path.realpath(path))
    while not path.exists():
        path = path.parent
    device = path.stat().st_dev
    while path.parent != path and path.parent.stat().st_dev == device:
        path = path.parent
    kind = None
    with contextlib.suppress(OSError):
        for line in pathlib.Path("/proc/self/mounts").read_text().splitlines():
            fields = line.split()
            if len(fields) > 2 and fields[1].encode().decode("unicode_escape") == str(path):
                kind = fields[2]
    return path, kind


def file_system(path) -> str:
    """The file system of `path` as a user finds it: where it is mounted, its type, what is
    free of what."""
    mount, kind = mount_of(path)
    with contextlib.suppress(OSError):
        st = os.statvfs(mount)
        return (f"the file system at {mount}" + (f" ({kind})" if kind else "") +
                f" has {gb(st.f_bavail * st.f_frsize)} free of {gb(st.f_blocks * st.f_frsize)}")
    return f"the file system at {mount}"


def out_of_space(stage, out, e, needs=None) -> RunFailure:
    needed = f"; {needs}" if needs else ""
    return RunFailure(f"the {stage} stage ran out of disk space ({reason(e)}): {file_system(out)}{needed}. Free "
                      f"space there (or move {out} whole to a larger file system) and rerun the same command: it "
                      "resumes from what is installed")


NATIVE = (RuntimeError, ValueError, OSError)


@contextlib.contextmanager
def native(stage, out, remedy, needs=None, kinds=NATIVE):
    """The native calls of a stage: a full disk, and every other failure of the `kinds` they
    raise (by default the module's RuntimeErrors and ValueErrors and their kinds, and the
    system's I/O errors), become one line naming the stage, the native text and `remedy`;
    `needs` says what the stage needs on disk, when that is known. A refusal of the road's
    own, an interrupt and an error of the road's code (a TypeError, ...) pass unchanged."""
    try:
        yield
    except (RoadError, RunFailure):
        raise
    except kinds as e:
        if full_disk(e):
            raise out_of_space(stage, out, e, needs) from e
        raise RunFailure(f"the {stage} stage failed: {reason(e)}; {remedy}") from e
