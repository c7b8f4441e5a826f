"""The derived files of a run directory that a check finds damaged, before the first stage: an
evidence record that no longer reads is moved aside under OUT/damaged/, said in one line,
and the capture makes it again. The evidence directory never replaces a record and its session
never removes one; the record is derived from the checkpoint and the pack, so taking it out of
the way is the road's to do, and keeping its bytes aside loses nothing.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import re
import stat

import staging

from .facts import DAMAGED, RoadError, reason

RECORD = re.compile(r"[0-9]{6}\.d2kf")
STAGING = ".staging"


def plain_file(path):
    with contextlib.suppress(OSError):
        return stat.S_ISREG(os.lstat(path).st_mode)
    return False


def aside_name(directory, name):
    """A free name for `name` in `directory`: the name itself, then name.2, name.3, ..."""
    path, n = directory / name, 1
    while os.path.lexists(path):
        n += 1
        path = directory / f"{name}.{n}"
    return path


def set_aside_damaged_evidence(shipped, out, evidence, log):
    """Every record of `evidence` read strictly, as the capture and the master stage read
    them; one that does not read while its bytes do (the file is there and readable: its
    content is what fails) is moved to OUT/damaged/evidence/ and named. A record whose bytes
    cannot be read at all is left for its stage to report, and a name that is no record is
    refused: the evidence directory holds nothing else. Returns the paths moved aside."""
    evidence = pathlib.Path(evidence)
    try:
        names = sorted(os.listdir(evidence))
    except FileNotFoundError:
        return []
    except OSError as e:
        raise RoadError(f"{evidence}: the evidence directory does not read ({reason(e)})") from e
    foreign = [n for n in names if n != STAGING and not (RECORD.fullmatch(n) and plain_file(evidence / n))]
    if foreign:
        raise RoadError(f"{evidence} holds {', '.join(foreign)} beside its records: the evidence directory holds only "
                        "the records (000000.d2kf, ..., each a plain file) and .staging; move the others out of it "
                        "and rerun")
    moved = []
    for name in names:
        if name == STAGING:
            continue
        path = evidence / name
        try:
            shipped._inspect_qwen36_ptq_evidence_record(str(evidence), int(name[:6]))
            continue
        except (RuntimeError, ValueError) as e:
            refusal = e
        try:
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
        except OSError:
            continue
        aside = pathlib.Path(out) / DAMAGED / "evidence"
        aside.mkdir(parents=True, exist_ok=True)
        target = aside_name(aside, name)
        os.rename(path, target)
        staging.sync_directory(aside)
        staging.sync_directory(evidence)
        moved.append(target)
        log(f"{path}: the evidence record of tensor {int(name[:6])} is damaged ({reason(refusal)}); moved to {target}, "
            "and the capture makes it again")
    return moved
