"""The package's build backend: scikit-build-core's, except that every source archive also
carries the revision that the extension's source_identity() reports.

An archive has no git checkout to ask, so the revision of the tree it was made from is
written into it as cmake/source-revision.txt, which cmake/BuildIdentity.cmake reads and
checks as it checks -DQUARVEL_SOURCE_REVISION. The file is added to the finished archive
rather than to the tree, so no checkout ever holds one that could go stale.
"""

import gzip
import io
import os
import re
import subprocess
import tarfile
from pathlib import Path

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F401,F403  (every hook but build_sdist, as is)

REVISION_FILE = "cmake/source-revision.txt"
UNKNOWN = ("quarvel: the source revision is unknown: build from a git checkout with at least one commit, "
           "or set -DQUARVEL_SOURCE_REVISION=<40 lowercase hex digits>")


def source_revision(root, config_settings=None):
    """The revision a build of `root` embeds, from the same sources in the same order as
    the CMake build: the setting, the revision file, then the checkout's HEAD."""
    setting = (config_settings or {}).get("cmake.define.QUARVEL_SOURCE_REVISION")
    if setting:
        rev, origin = str(setting), "the QUARVEL_SOURCE_REVISION setting"
    elif (root / REVISION_FILE).is_file():
        rev, origin = (root / REVISION_FILE).read_text(encoding="ascii").removesuffix("\n"), f"the file {REVISION_FILE}"
    else:
        rev, origin = _checkout_head(root), "git"
    if not rev:
        raise RuntimeError(UNKNOWN)
    if not re.fullmatch(r"[0-9a-f]+", rev):
        raise RuntimeError(f"quarvel: source revision from {origin} is not lowercase hex: {rev}")
    if len(rev) != 40:
        raise RuntimeError(f"quarvel: source revision from {origin} must have 40 hex digits, has {len(rev)}: {rev}")
    return rev


def _checkout_head(root):
    # Only a checkout whose top is this tree names its revision, never one around it.
    try:
        top = subprocess.run(["git", "-C", str(root), "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if Path(top).resolve() != root.resolve():
            return ""
        return subprocess.run(["git", "-C", str(root), "rev-parse", "--verify", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def build_sdist(sdist_directory, config_settings=None):
    revision = source_revision(Path.cwd(), config_settings)
    name = _backend.build_sdist(sdist_directory, config_settings)
    _add_revision(Path(sdist_directory) / name, revision)
    return name


def _add_revision(archive, revision):
    """Rewrites the archive with the revision file added, every other member unchanged and
    the new one stamped like PKG-INFO, so a reproducible archive stays reproducible."""
    with tarfile.open(archive, "r:gz") as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]
    top = members[0][0].name.split("/", 1)[0]
    target = f"{top}/{REVISION_FILE}"
    members = [(m, data) for m, data in members if m.name != target]
    stamp = next(m for m, _ in members if m.name == f"{top}/PKG-INFO")
    info = tarfile.TarInfo(target)
    data = f"{revision}\n".encode("ascii")
    info.size, info.mtime, info.mode = len(data), stamp.mtime, stamp.mode
    info.uid, info.gid, info.uname, info.gname = stamp.uid, stamp.gid, stamp.uname, stamp.gname
    members.append((info, data))
    partial = archive.with_name(archive.name + ".partial")
    with open(partial, "wb") as raw, gzip.GzipFile(archive.name, fileobj=raw, mode="wb", compresslevel=9, mtime=stamp.mtime) as gz, \
            tarfile.TarFile(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for member, content in members:
            tar.addfile(member, io.BytesIO(content) if content is not None else None)
    os.replace(partial, archive)
