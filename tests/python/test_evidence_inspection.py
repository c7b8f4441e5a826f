"""inspect_qwen36_ptq_evidence over directories the Python evidence builder writes: the
complete 506-record namespace, each record's checks, damaged and foreign entries, and the
content identity of the tree recomputed with the PyPI `blake3` package."""

import inspect
import os
import pathlib
import shutil
import struct
import tempfile

import numpy as np
import pytest

from test_kronecker_evidence_oracles import CTX

blake3 = pytest.importorskip("blake3")

COUNT = 506
DIGESTS = ("AB" * 32, "cd" * 32, "0f" * 32)
CURVATURE = "forward-kl-kronecker"
TREE_TAG = b"QDTREE\x00\x01"


def name_of(i):
    return f"model.layers.{i}.mlp.down_proj.weight"


def build(native, root, index, name=None, curvature=CURVATURE, digests=DIGESTS, rows=1):
    """One record of `rows` rows and 128 columns from 160 samples decided by its index."""
    rng = np.random.default_rng(index)
    n = 160
    builder = native.KroneckerEvidenceBuilder(str(root), index, name or name_of(index), rows, 128, curvature,
                                              *digests, 0.0625)
    x = rng.uniform(-1, 1, (n, 128)).astype("<f4").tobytes()
    g = None if curvature == "input-hessian" else rng.uniform(-1, 1, (n, rows)).astype("<f4").tobytes()
    builder.append_batch(x, n, output_factors_f32le=g)
    builder.finish()
    return root / f"{index:06d}.d2kf"


@pytest.fixture(scope="module")
def scratch():
    # Every install fully syncs its record and two directories; on a memory file system
    # those syncs cost nothing, so 506 installs take seconds rather than a minute.
    shm = "/dev/shm"
    base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    root = pathlib.Path(tempfile.mkdtemp(prefix="quarvel-inspection-", dir=base))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def complete(native, scratch):
    root = scratch / "complete" / "evidence"
    for i in range(COUNT):
        build(native, root, i)
    return root


@pytest.fixture
def copy(complete, scratch, request):
    where = scratch / request.node.name
    target = where / "evidence"
    shutil.copytree(complete, target, symlinks=True)
    yield target
    shutil.rmtree(where, ignore_errors=True)


def tree_identity(root):
    """The content identity of a tree: its regular files under their byte-sorted relative
    paths, each as length-prefixed path, length and bytes, after a fixed tag."""
    files = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            files.append((os.path.relpath(path, root).encode(), path))
    h = blake3.blake3(derive_key_context=CTX["kContentTree"])
    h.update(TREE_TAG)
    for relative, path in sorted(files):
        data = open(path, "rb").read()
        h.update(struct.pack("<Q", len(relative)) + relative + struct.pack("<Q", len(data)) + data)
    return "qdc1_" + h.hexdigest()


def failure(native, root, **kw):
    with pytest.raises(ValueError) as caught:
        native.inspect_qwen36_ptq_evidence(str(root), **kw)
    assert type(caught.value) is ValueError
    return str(caught.value)


def test_surface(native):
    f = native.inspect_qwen36_ptq_evidence
    assert f.__doc__ == "Validate and content-bind the complete pinned 506-record evidence namespace."
    assert f.__text_signature__ == "(evidence_dir, *, max_evidence_bytes=67108864)"
    params = inspect.signature(f).parameters
    assert params["max_evidence_bytes"].kind is inspect.Parameter.KEYWORD_ONLY


def test_a_complete_directory(native, complete):
    out = native.inspect_qwen36_ptq_evidence(str(complete))
    assert out == (tree_identity(complete), CURVATURE, COUNT, DIGESTS[0].lower(), DIGESTS[1], DIGESTS[2])
    # The limit bounds each record: the longest passes at its exact length.
    longest = max(p.stat().st_size for p in complete.glob("*.d2kf"))
    assert native.inspect_qwen36_ptq_evidence(str(complete), max_evidence_bytes=longest) == out
    length = (complete / "000000.d2kf").stat().st_size
    assert failure(native, complete, max_evidence_bytes=length - 1) == (
        f"Qwen3.6 PTQ tensor 0 evidence failed: Kronecker evidence exceeds the {length - 1}-byte input limit")
    assert sorted(os.listdir(complete)) == [".staging"] + [f"{i:06d}.d2kf" for i in range(COUNT)]


def test_the_identity_covers_staging(native, copy, complete):
    before = native.inspect_qwen36_ptq_evidence(str(copy))
    (copy / ".staging" / "000003.d2kf.tmp").write_bytes(b"stale")
    after = native.inspect_qwen36_ptq_evidence(str(copy))
    assert after[0] != before[0] and after[1:] == before[1:]
    assert after[0] == tree_identity(copy)
    (copy / ".staging" / "000003.d2kf.tmp").write_bytes(b"stalf")
    assert native.inspect_qwen36_ptq_evidence(str(copy))[0] not in (before[0], after[0])


def test_record_checks(native, copy, tmp_path):
    other = tmp_path / "other"
    cases = [
        # position, how the replacement is made, message
        (17, lambda: copy / "000018.d2kf", "evidence record 17 declares tensor ordinal 18"),
        (9, lambda: build(native, other / "a", 9, digests=(DIGESTS[0], DIGESTS[1], "11" * 32)),
         "evidence record 9 changes campaign curvature provenance"),
        (250, lambda: build(native, other / "b", 250, curvature="guided-fisher"),
         "evidence record 250 changes campaign curvature provenance"),
        (505, lambda: build(native, other / "c", 505, digests=("12" * 32, DIGESTS[1], DIGESTS[2])),
         "evidence record 505 changes campaign curvature provenance"),
        (30, lambda: build(native, other / "d", 30, name=name_of(2)),
         "evidence record 30 duplicates a tensor name"),
        # Two records of one name fail at the later one, whichever position holds it.
        (1, lambda: build(native, other / "e", 1, name=name_of(400)),
         "evidence record 400 duplicates a tensor name"),
    ]
    for position, make, message in cases:
        target = copy / f"{position:06d}.d2kf"
        saved = target.read_bytes()
        replacement = make().read_bytes()
        target.unlink()
        target.write_bytes(replacement)
        assert failure(native, copy) == message
        target.unlink()
        target.write_bytes(saved)
    native.inspect_qwen36_ptq_evidence(str(copy))


def test_damaged_and_foreign_entries(native, copy, complete):
    assert "NotFound" in failure(native, copy / "absent")
    # 505 records: the namespace fails before any record is read, so a damaged one is never
    # reached.
    (copy / "000505.d2kf").unlink()
    (copy / "000001.d2kf").unlink()
    (copy / "000001.d2kf").write_bytes(b"never read")
    incomplete = failure(native, copy)
    assert incomplete.startswith("invalid PTQ evidence"), incomplete
    (copy / "000001.d2kf").unlink()
    shutil.copyfile(complete / "000001.d2kf", copy / "000001.d2kf")

    def remove(path):
        if path.is_symlink() or path.is_file() or path.is_fifo():
            path.unlink()
        elif path.is_dir():
            path.rmdir()

    record = copy / "000505.d2kf"
    for label, entry, damage in [
        ("stray file", copy / "notes.txt", lambda p: p.write_bytes(b"x")),
        ("stray directory", copy / "000506.d2kf", lambda p: p.mkdir()),
        ("record past the namespace", copy / "000506.d2kf", lambda p: shutil.copyfile(complete / "000505.d2kf", p)),
        ("link for a record", record, lambda p: p.symlink_to(complete / "000505.d2kf")),
        ("directory for a record", record, lambda p: p.mkdir()),
        ("fifo for a record", record, lambda p: os.mkfifo(p)),
    ]:
        if entry != record:
            shutil.copyfile(complete / "000505.d2kf", record)
        damage(entry)
        text = failure(native, copy)
        assert text.startswith("invalid PTQ evidence") or text.startswith("Qwen3.6 PTQ"), (label, text)
        remove(entry)
        remove(record)
    shutil.copyfile(complete / "000505.d2kf", record)
    assert native.inspect_qwen36_ptq_evidence(str(copy))[0] == tree_identity(complete)


def test_a_damaged_record_fails_its_strict_reopen(native, copy, complete):
    rng = np.random.default_rng(108)
    data = (complete / "000040.d2kf").read_bytes()
    for _ in range(8):
        damaged = bytearray(data)
        damaged[int(rng.integers(0, len(data)))] ^= 1 << int(rng.integers(0, 8))
        (copy / "000040.d2kf").unlink()
        (copy / "000040.d2kf").write_bytes(bytes(damaged))
        text = failure(native, copy)
        assert text.startswith("Qwen3.6 PTQ tensor 40 evidence failed: "), text
    (copy / "000040.d2kf").unlink()
    (copy / "000040.d2kf").write_bytes(data + b"\0")
    assert "tensor 40" in failure(native, copy)
    # A record past the byte limit fails on the first reopen.
    (copy / "000040.d2kf").unlink()
    (copy / "000040.d2kf").write_bytes(data)
    assert "tensor 0" in failure(native, copy, max_evidence_bytes=1000)


def test_a_link_inside_staging_fails_the_tree_walk(native, copy):
    os.symlink("../000000.d2kf", copy / ".staging" / "link")
    assert failure(native, copy) == "invalid content tree symlink"


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("",), {}, ValueError, "^evidence_dir must not be empty$"),
    (("",), dict(max_evidence_bytes=0), ValueError, "^evidence_dir must not be empty$"),
    (("x",), dict(max_evidence_bytes=0), ValueError, "^max_evidence_bytes must be positive$"),
    ((b"x",), {}, TypeError, "evidence_dir"),
    (("x",), dict(max_evidence_bytes=-1), OverflowError, None),
    (("x",), dict(max_evidence_bytes=2 ** 64), OverflowError, None),
    (("x",), dict(max_evidence_bytes=1.0), TypeError, "max_evidence_bytes"),
    (("x", 5), {}, TypeError, None),
    ((), {}, TypeError, None),
    (("x",), dict(limit=5), TypeError, None),
])
def test_argument_faults(native, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        native.inspect_qwen36_ptq_evidence(*args, **kwargs)


def test_a_path_with_nul_is_refused(native):
    text = failure(native, "evidence\0dir")
    assert "InvalidInput" in text, text
