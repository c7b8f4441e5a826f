"""The run directory's lock: one conversion at a time on a run directory. A second run on the
same directory is refused at once, naming the directory and the process that holds it, rather
than meeting the first one's campaign, proof or publication hours in.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import pathlib

from .facts import RUN_LOCK, RoadError, reason


def _holder(fd):
    """The process id the holder wrote into the lock file, or None."""
    with contextlib.suppress(OSError, ValueError):
        return int(os.pread(fd, 32, 0).decode("ascii").strip())
    return None


class RunLock:
    """Holds an exclusive flock on `<out>/.convert-qwen36.lock` from the first check that
    reads the run directory to the end of the run, creating the directory when it is missing.
    The holder writes its process id into the file and removes the file before it lets the
    lock go, so a finished run leaves nothing behind; a run that died leaves a file no one
    holds, which the next run takes. A run that took a file whose name was removed or replaced
    meanwhile takes the new one instead. When the run ends otherwise than by finishing, the
    directories it created and left empty go again, so a refused run leaves no --out behind."""

    def __init__(self, out, attempts=16):
        self.out, self.attempts = pathlib.Path(out), attempts
        self.path, self.fd, self.created = self.out / RUN_LOCK, None, []

    def __enter__(self):
        if self.out.exists() and not self.out.is_dir():
            raise RoadError(f"--out {self.out}: exists and is not a directory")
        missing = self.out
        while not missing.exists():
            self.created.append(missing)
            missing = missing.parent
        try:
            self.out.mkdir(parents=True, exist_ok=True)
            self.fd = self._take()
        except OSError as e:
            self._remove_created()
            raise RoadError(f"--out {self.out}: the run directory cannot be made or locked ({reason(e)}); give a "
                            "directory this user can write, on a file system that takes locks") from e
        except BaseException:
            self._remove_created()
            raise
        return self

    def _take(self):
        for _ in range(self.attempts):
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                holder = _holder(fd)
                os.close(fd)
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise
                who = f"process {holder}" if holder else "another process"
                raise RoadError(f"--out {self.out} is in use: {who} is converting into it and holds {self.path}; "
                                "one conversion at a time per run directory: wait for it to end (then rerun the "
                                "same command to resume), or give another --out") from None
            try:
                held, named = os.fstat(fd), os.lstat(self.path)
                if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
                    return fd
            except FileNotFoundError:
                pass
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise RoadError(f"--out {self.out}: its lock {self.path} keeps changing under this run: another program "
                        "is working in the run directory")

    def _remove_created(self):
        for directory in self.created:
            with contextlib.suppress(OSError):
                directory.rmdir()

    def __exit__(self, kind, value, trace):
        if self.fd is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.path)
            os.close(self.fd)
            self.fd = None
        if kind is not None:
            self._remove_created()
