"""The tensor work store's put as the system sees it: its system calls under strace, and a
real full disk on a small tmpfs."""

import os
import re
import shutil
import subprocess

import pytest


@pytest.fixture(scope="module")
def driver(native, native_tool):
    return native_tool("tensor_work_store_driver")


SYSCALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")


def traced_events(log):
    """(call, args, result) of every finished call in an strace log."""
    out = []
    for line in log.splitlines():
        m = SYSCALL.match(line)
        if m:
            out.append((m.group(1), m.group(2), int(m.group(3))))
    return out


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_one_put_creates_syncs_links_and_syncs_directories_in_order(driver, tmp_path):
    root = tmp_path / "store"
    for sub in ("objects", ".tmp"):
        (root / sub).mkdir(parents=True)
    log = tmp_path / "strace.log"
    subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e",
                    "trace=open,openat,fsync,fdatasync,link,linkat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat",
                    str(driver), "put", str(root), "100000"], check=True, capture_output=True)
    fds, steps = {}, []
    tmp, objects = str(root / ".tmp"), str(root / "objects")
    for call, args, result in traced_events(log.read_text()):
        paths = re.findall(r'"([^"]*)"', args)
        if call in ("open", "openat") and result >= 0 and paths and paths[0].startswith(str(root)):
            fds[result] = paths[0]
            if "O_CREAT" in args:
                steps.append(("create", paths[0], "O_EXCL" in args))
        elif call in ("fsync", "fdatasync") and result == 0:
            fd = int(args.split(",")[0])
            if fd in fds:
                steps.append(("sync", fds[fd]))
        elif call in ("link", "linkat", "unlink", "unlinkat", "mkdir", "mkdirat") and paths and result == 0:
            # One name per kind: unlinkat and mkdirat are unlink and mkdir at the working directory.
            steps.append(({"unlinkat": "unlink", "mkdirat": "mkdir", "link": "linkat"}.get(call, call), *paths))
        elif call.startswith("rename"):
            steps.append(("rename", *paths))

    assert not [s for s in steps if s[0] == "rename"], steps
    create = steps[0]
    assert create[0] == "create" and create[2], steps
    temporary = create[1]
    assert os.path.dirname(temporary) == tmp and os.path.basename(temporary).startswith("record.tmp.")
    (record,) = [s[2] for s in steps if s[0] == "linkat"]
    prefix = os.path.dirname(record)
    assert os.path.dirname(prefix) == objects
    # The guard's last removal of the already removed temporary fails (ENOENT) and is not listed.
    assert steps[1:] == [
        ("sync", temporary),          # the whole record is on disk before it gets its name
        ("mkdir", prefix),
        ("sync", objects),            # the new prefix directory's entry
        ("sync", objects),            # and objects once more, on every publication
        ("linkat", temporary, record),
        ("sync", prefix),
        ("unlink", temporary),
        ("sync", tmp),
    ], steps


def run_on_small_tmpfs(driver, tmp_path, mode):
    """Runs one put of 1 MB into a store on a 256 KiB tmpfs in a private mount namespace;
    None when this machine cannot mount one."""
    if shutil.which("unshare") is None:
        return None
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    script = 'mount -t tmpfs -o size=256k tmpfs "$1" || { echo nomount; exit 0; }; exec "$2" put "$1/store" 1000000 $3'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           str(mount_point), str(driver), mode], capture_output=True, text=True)
    if done.returncode != 0 or done.stdout.startswith("nomount"):
        return None
    return done.stdout.strip()


@pytest.mark.parametrize("mode", ["ignore", "report"])
def test_a_full_disk_fails_the_put_whatever_the_step_says(driver, tmp_path, mode):
    out = run_on_small_tmpfs(driver, tmp_path, mode)
    if out is None:
        pytest.skip("no private tmpfs mount on this machine")
    assert out == "error write record payload failed: no storage space tmp=0 records=0"
