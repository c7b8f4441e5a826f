"""The PTQ evidence directory's install as the system sees it: the system calls of one first
install under strace, in their order, and what the directory holds afterwards."""

import os
import re
import shutil
import subprocess

import pytest

SYSCALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")


@pytest.fixture(scope="module")
def driver(native, native_tool):
    return native_tool("evidence_install_driver")


def install_calls(log, root):
    """The install's calls as (call, what) steps, `what` naming the file by its role; runs of
    reads or writes of one file, and the lstat walk over the root's ancestors, count once."""
    root = str(root)
    staging = root + "/.staging"
    final = root + "/000007.d2kf"

    def role(path):
        if path == root:
            return "root"
        if path == staging:
            return "staging"
        if path == final:
            return "final"
        if path.startswith(staging + "/.d2kf."):
            return "temp"
        if root.startswith(path.rstrip("/") + "/") or path == "/":
            return "ancestor"
        return path

    fds, steps, inside = {}, [], False
    for line in log.splitlines():
        m = SYSCALL.match(line)
        if not m:
            continue
        call, args, result = m.group(1), m.group(2), int(m.group(3))
        paths = re.findall(r'"([^"]*)"', args)
        if call in ("access", "faccessat", "faccessat2") and paths:
            inside = paths[0].endswith("/.install-begin") or (inside and not paths[0].endswith("/.install-end"))
            continue
        if not inside or call in ("mmap", "munmap", "lseek"):
            continue
        first = args.split(",")[0].strip()
        if call == "fcntl":
            if "F_DUPFD" in args:  # a second descriptor of the same file (the one a lock is held by)
                fds[result] = fds[int(first)]
            continue
        if call == "newfstatat" and "AT_EMPTY_PATH" in args or call == "fstat":
            step = ("fstat", fds[int(first)])
        elif call in ("newfstatat", "lstat") and paths:
            step = ("lstat", role(paths[0]))
        elif call in ("open", "openat"):
            kind = "create" if "O_CREAT" in args else "open"
            if kind == "create":
                assert "O_EXCL" in args, line
            fds[result] = role(paths[0])
            step = (kind, fds[result])
        elif call in ("read", "write", "fsync", "close", "flock", "getdents64"):
            step = (call, fds[int(first)])
        elif call in ("link", "linkat"):
            step = ("link", role(paths[0]), role(paths[1]))
            assert args.endswith(", 0"), line  # no flags: it never replaces a name
        elif call in ("unlink", "unlinkat"):
            step = ("unlink", role(paths[0]))
        else:
            step = (call, *[role(p) for p in paths])
        if steps and step == steps[-1] and (call in ("read", "write") or step == ("lstat", "ancestor")):
            continue
        steps.append(step)
    return steps


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_one_first_install_makes_its_calls_in_order(driver, tmp_path):
    root = tmp_path / "ev"
    log = tmp_path / "strace.log"
    out = subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=%file,%desc", str(driver), str(root)],
                         check=True, capture_output=True, text=True).stdout
    assert out.startswith("ok "), out
    rs, fs = ("lstat", "staging"), ("fstat", "staging")
    expected = [
        ("lstat", "root"), ("lstat", "final"),                                   # root check, destination
        ("lstat", "ancestor"), ("lstat", "root"), rs,                            # .staging ensured durable
        ("lstat", "root"), rs, ("open", "staging"), fs, ("lstat", "root"),       # .staging pinned
        ("open", "staging"), fs, ("getdents64", "staging"), ("getdents64", "staging"),
        ("close", "staging"),                                                    # swept: no dead install's temporary
        ("create", "temp"), ("flock", "temp"), ("fstat", "temp"),                # locked before anything is written
        rs, fs,                                                                  # staging check
        ("write", "temp"), ("fsync", "temp"), ("close", "temp"),
        ("lstat", "temp"), ("open", "temp"), ("fstat", "temp"), ("read", "temp"), ("fstat", "temp"),
        ("lstat", "temp"),                                                       # the staged bytes verified
        ("lstat", "root"), rs, fs,
        ("link", "temp", "final"),
        ("fstat", "temp"), ("lstat", "final"),                                   # the final name shows them
        ("lstat", "root"),
        ("open", "root"), ("fsync", "root"), ("close", "root"),
        rs, fs, ("unlink", "temp"), rs, fs, ("fsync", "staging"),                # settled
        ("lstat", "root"), ("lstat", "final"), ("open", "final"), ("fstat", "final"), ("read", "final"),
        ("fstat", "final"), ("lstat", "final"), ("close", "final"), ("lstat", "root"),  # strict reopen
        ("close", "temp"), ("flock", "temp"), ("close", "temp"),                 # the lock let go after the unlink
        ("close", "staging"),
    ]
    assert install_calls(log.read_text(), root) == expected
    # Three full syncs per record: the file, the root and the staging directory.
    assert sum(1 for s in expected if s[0] == "fsync") == 3


def test_after_an_install_the_directory_holds_one_record(driver, tmp_path):
    root = tmp_path / "ev"
    first = subprocess.run([str(driver), str(root)], check=True, capture_output=True, text=True).stdout.split()
    assert first[0] == "ok"
    record = root / "000007.d2kf"
    st = os.lstat(record)
    assert (st.st_nlink, st.st_size) == (1, int(first[2]))
    assert sorted(os.listdir(root)) == [".staging", "000007.d2kf"]
    assert os.listdir(root / ".staging") == []
    with open(record, "rb") as f:
        data = f.read()
    assert data[:4] == b"D2KF" and data[-32:].hex() == first[1]
    # A second process installing the identical record changes nothing.
    again = subprocess.run([str(driver), str(root)], check=True, capture_output=True, text=True).stdout.split()
    assert again == first
    st2 = os.lstat(record)
    assert (st2.st_dev, st2.st_ino, st2.st_nlink, st2.st_mtime_ns) == (st.st_dev, st.st_ino, 1, st.st_mtime_ns)
    assert sorted(os.listdir(root)) == [".staging", "000007.d2kf"] and os.listdir(root / ".staging") == []
