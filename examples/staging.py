"""Staging entries of the example scripts, owned as quarvel's own are: a staging directory
"<prefix><pid>-<n>" belongs to the process that holds an exclusive flock on its lock file
"<prefix><pid>-<n>.lock", made new and locked before the directory, and let go only after
the directory was renamed away or removed. A lock outlives a crash only as long as the
crashed process does, so a later run removes every entry of the kind whose lock it can
take, and leaves a live owner's. A directory of the kind without a lock file is never
taken. The same rule covers the staging directories quarvel's publishers leave beside a
bundle, so a run that reuses what they published can sweep after them.

A staging file ("<prefix><pid>-<n>", the lock on the file itself) serves a small file that
is written whole and then renamed over its final name."""

from __future__ import annotations

import contextlib
import fcntl
import itertools
import os
import pathlib
import re
import shutil
import stat

LOCK_SUFFIX = ".lock"
_counter = itertools.count()


def _pattern(prefix, suffix=""):
    """The names of a kind: `prefix` is the text before "<pid>-<n>", or a compiled pattern of it
    for a kind whose names vary (the staging of a directory of any name)."""
    head = prefix.pattern if isinstance(prefix, re.Pattern) else re.escape(prefix)
    return re.compile(head + r"(?:0|[1-9][0-9]*)-(?:0|[1-9][0-9]*)" + re.escape(suffix))


def _take(path):
    """An open descriptor of `path` holding its lock, or None when a live process holds it
    (or the name is gone or is no plain file)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError("not a file")
    except OSError:
        os.close(fd)
        return None
    return fd


def _remove_tree(path):
    """Removes a directory and all it holds without following a link; a link or file under
    the name is only unlinked."""
    with contextlib.suppress(FileNotFoundError):
        if os.path.islink(path) or not os.path.isdir(path):
            os.unlink(path)
        else:
            shutil.rmtree(path, ignore_errors=True)


def sweep(parent, prefix) -> int:
    """Removes the staging directories of `prefix` (a text, or a pattern as `_pattern` takes)
    in `parent` whose lock no live process holds (each directory first, then its lock file);
    returns how many went. Best effort: an entry that cannot be removed is left for the next
    sweep."""
    names = _pattern(prefix, LOCK_SUFFIX)
    removed = 0
    try:
        entries = os.listdir(parent)
    except OSError:
        return 0
    for name in entries:
        if not names.fullmatch(name):
            continue
        lock = os.path.join(parent, name)
        fd = _take(lock)
        if fd is None:
            continue
        try:
            _remove_tree(lock[:-len(LOCK_SUFFIX)])
            with contextlib.suppress(OSError):
                os.unlink(lock)
            removed += 1
        finally:
            os.close(fd)
    return removed


def sweep_files(parent, prefix) -> int:
    """Removes the staging files of `prefix` in `parent` whose lock no live process holds."""
    names = _pattern(prefix)
    removed = 0
    with contextlib.suppress(OSError):
        for name in os.listdir(parent):
            if names.fullmatch(name):
                fd = _take(os.path.join(parent, name))
                if fd is not None:
                    with contextlib.suppress(OSError):
                        os.unlink(os.path.join(parent, name))
                    os.close(fd)
                    removed += 1
    return removed


def _own_new(path):
    """A new file at `path`, created and locked, or None when the name is taken (it exists,
    or a sweep took the lock of the one just made and removed it)."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except FileExistsError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.fstat(fd).st_ino != os.lstat(path).st_ino:
            raise FileNotFoundError(path)
    except OSError:
        os.close(fd)
        return None
    return fd


class StagingDirectory:
    """A staging directory of this process in `parent`, made after a sweep of the kind;
    `close` (or leaving the `with` block, however it is left) removes what is still under
    its name, then its lock file, then lets the lock go."""

    def __init__(self, parent, prefix, attempts=64):
        parent = pathlib.Path(parent)
        parent.mkdir(parents=True, exist_ok=True)
        sweep(parent, prefix)
        for _ in range(attempts):
            path = parent / f"{prefix}{os.getpid()}-{next(_counter)}"
            fd = _own_new(str(path) + LOCK_SUFFIX)
            if fd is None:
                continue
            try:
                path.mkdir()
            except FileExistsError:
                # A directory of the kind left without a lock: never ours to take.
                os.unlink(str(path) + LOCK_SUFFIX)
                os.close(fd)
                continue
            except BaseException:
                os.unlink(str(path) + LOCK_SUFFIX)
                os.close(fd)
                raise
            self.path, self._fd = path, fd
            return
        raise FileExistsError(f"no free staging name {prefix}<pid>-<n> in {parent}")

    def close(self):
        if self._fd is None:
            return
        _remove_tree(self.path)
        with contextlib.suppress(OSError):
            os.unlink(str(self.path) + LOCK_SUFFIX)
        os.close(self._fd)
        self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_file(path, data: bytes):
    """Writes `path` whole: into a locked staging file beside it (after a sweep of dead
    ones), synced, then renamed over the name and the directory synced."""
    path = pathlib.Path(path)
    prefix = f".{path.name}.staging-"
    sweep_files(path.parent, prefix)
    for _ in range(64):
        staged = path.with_name(f"{prefix}{os.getpid()}-{next(_counter)}")
        fd = _own_new(str(staged))
        if fd is not None:
            break
    else:
        raise FileExistsError(f"no free staging name {prefix}<pid>-<n> in {path.parent}")
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.replace(staged, path)
        sync_directory(path.parent)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(staged)
        raise
    finally:
        os.close(fd)


def sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
