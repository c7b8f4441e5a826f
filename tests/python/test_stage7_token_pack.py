"""The stage-7 token evidence pack from Python: strict admission of packs written by
stage7_fixture.py (whose identities come from hashlib and json alone), windows checked
against numpy views of the payload, the reader's states, its exceptions and its borrowing.
"""

import hashlib
import inspect
import json
import os
import threading

import numpy as np
import pytest

import stage7_fixture as fx


@pytest.fixture(scope="module")
def valid():
    return fx.build()


@pytest.fixture(scope="module")
def pack_dir(valid, tmp_path_factory):
    directory = tmp_path_factory.mktemp("stage7")
    valid.write(directory)
    return directory


def open_pack(native, path, pack):
    return native.Stage7TokenEvidencePack(str(path), *pack.expected())


def raises(native, kind, text, call, *args, **kwargs):
    with pytest.raises(getattr(native, kind)) as info:
        call(*args, **kwargs)
    assert str(info.value) == text
    return info.value


# ---- the classes and exceptions ----


def test_exceptions_are_module_types_with_fixed_documentation(native):
    table = [
        ("Stage7EvidenceContractError", ValueError, "A Stage-7 token pack violates its frozen evidence contract."),
        ("Stage7EvidenceIoError", RuntimeError, "A Stage-7 token pack could not be read or revalidated."),
        ("Stage7EvidenceStateError", RuntimeError, "A terminal Stage-7 token reader was used again."),
    ]
    for name, base, doc in table:
        cls = getattr(native, name)
        assert cls.__module__ == "quarvel._quarvel" and cls.__name__ == name and cls.__qualname__ == name
        assert cls.__mro__[1] is base and cls.__doc__ == doc
    assert not issubclass(native.Stage7EvidenceIoError, ValueError)
    assert not issubclass(native.Stage7EvidenceStateError, ValueError)


def test_exception_types_are_made_once_per_process(native):
    import importlib.util

    spec = importlib.util.spec_from_file_location("quarvel._quarvel", native.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.Stage7EvidenceIoError is native.Stage7EvidenceIoError
    assert again.Stage7EvidenceContractError is native.Stage7EvidenceContractError


def test_class_documentation_signatures_and_properties(native):
    pack = native.Stage7TokenEvidencePack
    assert pack.__doc__ == "Stateful, same-handle Stage-7 token evidence reader."
    assert str(inspect.signature(pack)) == (
        "(manifest_path, expected_pack_id, expected_tokenizer_digest, expected_tokenizer_vocab_size)")
    assert str(inspect.signature(pack.read_sequences)) == "(self, /, partition, start_sequence, sequence_count)"
    assert pack.read_sequences.__doc__ == "Read one nonempty bounded sequence window from retained payload handle."
    assert pack.finish.__doc__ == "Terminally rehash retained payload handle and close reader."
    assert pack.receipt.__doc__ == "Construction-time content identity."
    batch = native.Stage7TokenBatch
    assert batch.__doc__ == "One bounded sequence window read from retained Stage-7 payload handle."
    assert [k for k in vars(batch) if not k.startswith("__")] == [
        "partition", "sampling_seed", "start_sequence", "sequence_count", "tokens_per_sequence", "token_count",
        "sequence_ids", "ordered_token_sha256", "tokens_u32le"]
    assert batch.tokens_u32le.__doc__ == "Canonical little-endian `u32` token payload without Python scalar expansion."
    receipt = native.Stage7TokenEvidenceReceipt
    assert receipt.__doc__ == "Immutable identity established by strict Stage-7 pack admission."
    assert [k for k in vars(receipt) if not k.startswith("__")] == [
        "pack_id", "tokenizer_digest", "tokenizer_vocab_size", "token_payload_sha256"]
    assert receipt.tokenizer_vocab_size.__doc__ == "Vocabulary ceiling enforced during admission and every read."
    for cls in (batch, receipt):
        with pytest.raises(TypeError, match=rf"^cannot create 'quarvel\._quarvel\.{cls.__name__}' instances$"):
            cls()
    for cls in (pack, batch, receipt):
        with pytest.raises(TypeError):
            cls.extra = 1
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# ---- admission ----


def test_valid_pack_opens_with_its_receipt(native, valid, pack_dir):
    reader = open_pack(native, pack_dir / "manifest.json", valid)
    assert repr(reader) == "Stage7TokenEvidencePack(active=true)"
    receipt = reader.receipt
    assert receipt is not reader.receipt
    assert receipt.pack_id == fx.pack_id(valid.manifest) == valid.manifest["pack_id"]
    assert receipt.tokenizer_digest == fx.TOKENIZER_DIGEST
    assert receipt.token_payload_sha256 == hashlib.sha256(valid.payload).hexdigest()
    assert receipt.tokenizer_vocab_size == fx.VOCAB
    assert repr(receipt) == f"Stage7TokenEvidenceReceipt(pack_id='{receipt.pack_id}', tokenizer_vocab_size={fx.VOCAB})"
    with pytest.raises(AttributeError):
        receipt.pack_id = "x"
    final = reader.finish()
    assert (final.pack_id, final.tokenizer_digest, final.token_payload_sha256, final.tokenizer_vocab_size) == (
        receipt.pack_id, receipt.tokenizer_digest, receipt.token_payload_sha256, receipt.tokenizer_vocab_size)
    assert repr(reader) == "Stage7TokenEvidencePack(active=false)"
    assert receipt.pack_id == final.pack_id  # snapshots outlive the reader


def test_arguments_by_keyword_and_their_conversions(native, valid, pack_dir):
    path = str(pack_dir / "manifest.json")
    identity, tokenizer, vocab = valid.expected()
    reader = native.Stage7TokenEvidencePack(expected_tokenizer_vocab_size=vocab, manifest_path=path,
                                            expected_tokenizer_digest=tokenizer, expected_pack_id=identity)
    reader.finish()
    cls = native.Stage7TokenEvidencePack
    with pytest.raises(TypeError, match="manifest_path"):
        cls(pack_dir / "manifest.json", identity, tokenizer, vocab)
    with pytest.raises(TypeError, match="expected_pack_id"):
        cls(path, identity.encode(), tokenizer, vocab)
    with pytest.raises(TypeError, match="expected_tokenizer_vocab_size"):
        cls(path, identity, tokenizer, float(vocab))
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            cls(path, identity, tokenizer, bad)
    with pytest.raises(TypeError):
        cls(path, identity, tokenizer)
    with pytest.raises(TypeError):
        cls(path, identity, tokenizer, vocab, extra=1)


def test_expected_values_are_checked_before_the_files(native, valid, pack_dir):
    identity, tokenizer, vocab = valid.expected()
    missing = str(pack_dir / "absent" / "manifest.json")
    contract = "Stage7EvidenceContractError"
    raises(native, contract, "manifest_path must not be empty", native.Stage7TokenEvidencePack, "", "x", "y", 0)
    raises(native, contract, "expected token evidence pack id is not canonical SHA-256",
           native.Stage7TokenEvidencePack, missing, identity.upper(), tokenizer, vocab)
    raises(native, contract, "expected token evidence pack id is not canonical SHA-256",
           native.Stage7TokenEvidencePack, missing, identity[7:], tokenizer, vocab)
    raises(native, contract, "expected tokenizer digest is not canonical SHA-256",
           native.Stage7TokenEvidencePack, missing, identity, tokenizer + "0", vocab)
    raises(native, contract, "expected tokenizer vocabulary is empty", native.Stage7TokenEvidencePack, missing,
           identity, tokenizer, 0)
    raises(native, "Stage7EvidenceIoError", "canonicalize manifest parent: No such file or directory (os error 2)",
           native.Stage7TokenEvidencePack, missing, identity, tokenizer, vocab)
    other = fx.prefixed(b"another campaign")
    raises(native, contract, "token evidence pack differs from expected campaign", native.Stage7TokenEvidencePack,
           str(pack_dir / "manifest.json"), other, tokenizer, vocab)
    raises(native, contract, "token evidence pack tokenizer identity differs", native.Stage7TokenEvidencePack,
           str(pack_dir / "manifest.json"), identity, tokenizer, vocab - 1)


@pytest.mark.parametrize("name,change,text", fx.FAULTS, ids=[f[0] for f in fx.FAULTS])
def test_one_fault_each(native, valid, tmp_path, name, change, text):
    pack = change(valid.copy())
    path = pack.write(tmp_path)
    # The caller expects the campaign the manifest names, or the one it hashes to when the
    # name itself is not canonical.
    expected = pack.manifest["pack_id"]
    if expected.lower() != expected:
        expected = fx.pack_id(pack.manifest)
    call = native.Stage7TokenEvidencePack
    if text is None:
        call(str(path), expected, fx.TOKENIZER_DIGEST, fx.VOCAB).finish()
        return
    raises(native, "Stage7EvidenceContractError", text, call, str(path), expected, fx.TOKENIZER_DIGEST, fx.VOCAB)


def test_identity_ignores_the_spelling_of_the_file(native, valid, tmp_path):
    """Re-indented, reordered, with "dataset_data_dir" left out and escapes spelled
    differently, the manifest keeps its identity; a changed seed changes it."""
    manifest = json.loads(json.dumps(valid.manifest))
    for s in manifest["partitions"]["refinement"]["sequences"]:
        if s["dataset_data_dir"] is None:
            del s["dataset_data_dir"]
    reordered = {k: manifest[k] for k in reversed(list(manifest))}
    text = json.dumps(reordered, separators=(" , ", " : "), ensure_ascii=True).replace("/", "\\/").encode()
    path = valid.write(tmp_path, text=b"\n\t " + text + b" \r\n")
    open_pack(native, path, valid).finish()
    manifest["partitions"]["calibration"]["sampling_seed"] += 1
    assert fx.pack_id(manifest) != valid.manifest["pack_id"]


def test_a_partition_named_twice_keeps_its_later_object(native, valid, tmp_path):
    manifest = valid.manifest
    good = manifest["partitions"]["calibration"]
    stale = dict(good, sampling_seed=99)
    others = json.dumps({k: v for k, v in manifest["partitions"].items() if k != "calibration"})[1:-1]
    head = json.dumps({k: v for k, v in manifest.items() if k != "partitions"})[:-1]

    def text(first, later):
        return (f'{head}, "partitions": {{"calibration": {json.dumps(first)}, {others}, '
                f'"calibration": {json.dumps(later)}}}}}').encode()

    # The later object is the one checked and hashed: a stale earlier copy is harmless.
    open_pack(native, valid.write(tmp_path, text=text(stale, good)), valid).finish()
    raises(native, "Stage7EvidenceContractError", "token evidence pack id differs", open_pack, native,
           valid.write(tmp_path, text=text(good, stale)), valid)


@pytest.mark.parametrize("text,fragment", [
    (b"", None),
    (b"{", "end of input while parsing an object"),
    (b"[]", "invalid length 0"),
    (b'{"schema": 1}', "invalid type: integer `1`"),
    (b'{"schema": "a", "schema": "b"}', "duplicate field `schema`"),
    (b'{"extra": 1}', "unknown field `extra`"),
    (b'{"schema": "a"}', "missing field `pack_id`"),
])
def test_unparsable_manifests(native, valid, tmp_path, text, fragment):
    path = valid.write(tmp_path, text=text)
    if fragment is None:
        raises(native, "Stage7EvidenceContractError", "Stage-7 manifest must be a bounded nonempty file", open_pack,
               native, path, valid)
        return
    with pytest.raises(native.Stage7EvidenceContractError) as info:
        open_pack(native, path, valid)
    assert str(info.value).startswith("parse Stage-7 evidence manifest: ")
    assert fragment in str(info.value) and " at line " in str(info.value)


def test_structural_faults_of_records_are_parse_failures(native, valid, tmp_path):
    cases = [
        (lambda m: m["tokens"].update(extra=1), "unknown field `extra`"),
        (lambda m: m["partitions"]["calibration"]["sequences"][3].pop("token_count"), "missing field `token_count`"),
        (lambda m: m["partitions"]["calibration"]["sequences"][3]["source_rows"][0].update(row_index=-1),
         "invalid"),
        (lambda m: m["partitions"]["validation"].update(sampling_seed=2**64), "invalid"),
        (lambda m: m["partitions"]["validation"]["sequences"][0].update(dataset_data_dir=0), "invalid type"),
        (lambda m: m.update(partitions=[]), "invalid type"),
    ]
    for change, fragment in cases:
        manifest = json.loads(json.dumps(valid.manifest))
        change(manifest)
        path = valid.write(tmp_path, text=json.dumps(manifest).encode())
        with pytest.raises(native.Stage7EvidenceContractError) as info:
            open_pack(native, path, valid)
        assert str(info.value).startswith("parse Stage-7 evidence manifest: ") and fragment in str(info.value)
    path = valid.write(tmp_path, text=valid.manifest_text() + b" x")
    with pytest.raises(native.Stage7EvidenceContractError, match="trailing characters"):
        open_pack(native, path, valid)


def test_manifest_size_bounds(native, valid, tmp_path):
    text = valid.manifest_text()
    padded = text + b" " * (fx.MANIFEST_LIMIT - len(text))
    open_pack(native, valid.write(tmp_path, text=padded), valid).finish()
    raises(native, "Stage7EvidenceContractError", "Stage-7 manifest must be a bounded nonempty file", open_pack,
           native, valid.write(tmp_path, text=padded + b" "), valid)


def test_manifest_paths(native, valid, pack_dir, tmp_path, monkeypatch):
    monkeypatch.chdir(pack_dir)
    open_pack(native, "manifest.json", valid).finish()
    (tmp_path / "sub").mkdir()
    raises(native, "Stage7EvidenceContractError", "Stage-7 manifest path has no file name", open_pack, native,
           f"{tmp_path}/sub/..", valid)
    # A link among the directories above is followed, the manifest itself must not be one.
    os.symlink(pack_dir, tmp_path / "linked")
    open_pack(native, tmp_path / "linked" / "manifest.json", valid).finish()
    os.symlink(pack_dir / "manifest.json", tmp_path / "link.json")
    shown = os.path.join(os.path.realpath(tmp_path), "link.json")
    raises(native, "Stage7EvidenceContractError", f"{shown} must be an ordinary file", open_pack, native,
           tmp_path / "link.json", valid)
    raises(native, "Stage7EvidenceContractError", f"{os.path.realpath(tmp_path)}/sub must be an ordinary file",
           open_pack, native, tmp_path / "sub", valid)
    raises(native, "Stage7EvidenceIoError", "open Stage-7 manifest: file name contained an unexpected NUL byte",
           open_pack, native, f"{pack_dir}/manifest\0.json", valid)


def test_payload_file_faults(native, valid, tmp_path):
    path = valid.write(tmp_path)
    payload = tmp_path / fx.PAYLOAD_NAME
    os.rename(payload, tmp_path / "real.u32le")
    raises(native, "Stage7EvidenceIoError", "open token payload: No such file or directory (os error 2)", open_pack,
           native, path, valid)
    os.symlink(tmp_path / "real.u32le", payload)
    raises(native, "Stage7EvidenceContractError", f"{os.path.realpath(tmp_path)}/{fx.PAYLOAD_NAME} must be an "
           "ordinary file", open_pack, native, path, valid)


# ---- windows ----


def test_windows_against_the_payload(native, valid, pack_dir):
    reader = open_pack(native, pack_dir / "manifest.json", valid)
    tokens = np.frombuffer(bytes(valid.payload), "<u4")
    for p, name in enumerate(fx.PARTITIONS):
        for start, count in ((0, 1), (500, 12), (3, 200), (511, 1)):
            batch = reader.read_sequences(name, start, count)
            records = valid.manifest["partitions"][name]["sequences"][start:start + count]
            first = (p * fx.SEQUENCES + start) * fx.TOKENS_PER_SEQUENCE
            assert batch.tokens_u32le == tokens[first:first + count * fx.TOKENS_PER_SEQUENCE].tobytes()
            assert batch.tokens_u32le is not batch.tokens_u32le
            assert batch.sequence_ids == [r["id"] for r in records]
            assert batch.sequence_ids is not batch.sequence_ids
            blocks = b"".join(valid.block(r) for r in records)
            assert batch.ordered_token_sha256 == "sha256:" + hashlib.sha256(blocks).hexdigest()
            assert (batch.partition, batch.start_sequence, batch.sequence_count) == (name, start, count)
            assert batch.sampling_seed == fx.SAMPLING_SEEDS[name]
            assert batch.tokens_per_sequence == 2048 and batch.token_count == 2048 * count
            assert repr(batch) == f"Stage7TokenBatch(partition='{name}', start_sequence={start}, sequence_count={count})"
            if count == 1:
                assert batch.ordered_token_sha256 == records[0]["token_sha256"]
    whole = reader.read_sequences("evaluation", 0, 512)
    assert whole.token_count == 1048576 and len(whole.tokens_u32le) == 4194304
    assert whole.sequence_ids == [r["id"] for r in valid.manifest["partitions"]["evaluation"]["sequences"]]
    reader.finish()
    assert whole.tokens_u32le[:8] == tokens[3 * 1048576:3 * 1048576 + 2].tobytes()  # outlives the reader


def test_window_bounds_and_names(native, valid, pack_dir):
    reader = open_pack(native, pack_dir / "manifest.json", valid)
    contract = "Stage7EvidenceContractError"
    raises(native, contract, "Stage-7 sequence window must be nonempty", reader.read_sequences, "calibration", 0, 0)
    raises(native, contract, "Stage-7 sequence window exceeds partition", reader.read_sequences, "calibration", 500, 13)
    raises(native, contract, "Stage-7 sequence window exceeds partition", reader.read_sequences, "calibration",
           2**64 - 1, 2)
    assert reader.read_sequences("calibration", 500, 12).token_count == 24576
    for bad in ("Calibration", "train", "", "calibration "):
        raises(native, contract, "partition is outside frozen Stage-7 inventory", reader.read_sequences, bad, 0, 1)
    with pytest.raises(OverflowError):
        reader.read_sequences("calibration", -1, 1)
    with pytest.raises(OverflowError):
        reader.read_sequences("calibration", 0, 2**64)
    with pytest.raises(TypeError, match="partition"):
        reader.read_sequences(b"calibration", 0, 1)
    assert reader.read_sequences(partition="refinement", sequence_count=2, start_sequence=1).sequence_count == 2
    assert repr(reader) == "Stage7TokenEvidencePack(active=true)"
    reader.finish()


def test_terminal_reader(native, valid, pack_dir):
    reader = open_pack(native, pack_dir / "manifest.json", valid)
    reader.finish()
    state = "Stage7EvidenceStateError"
    raises(native, state, "Stage-7 token reader is already terminal", reader.finish)
    raises(native, state, "Stage-7 token reader is already terminal", reader.read_sequences, "calibration", 0, 1)
    raises(native, state, "Stage-7 token reader is already terminal", getattr, reader, "receipt")
    raises(native, "Stage7EvidenceContractError", "partition is outside frozen Stage-7 inventory",
           reader.read_sequences, "Calibration", 0, 1)
    assert repr(reader) == "Stage7TokenEvidencePack(active=false)"


def test_a_block_rewritten_after_admission(native, valid, tmp_path):
    path = valid.write(tmp_path)
    reader = open_pack(native, path, valid)
    record = valid.sequence("validation", 40)
    with open(tmp_path / fx.PAYLOAD_NAME, "r+b") as f:
        f.seek(4 * record["token_offset"] + 12)
        f.write(b"\x01\x00\x00\x00")
    assert reader.read_sequences("validation", 0, 40).sequence_count == 40
    for start, count in ((40, 1), (0, 512), (39, 2)):
        raises(native, "Stage7EvidenceContractError", "selected token sequence changed after admission",
               reader.read_sequences, "validation", start, count)
    assert repr(reader) == "Stage7TokenEvidencePack(active=true)"
    assert reader.read_sequences("validation", 41, 1).sequence_count == 1
    raises(native, "Stage7EvidenceContractError", "token payload identity differs", reader.finish)
    assert repr(reader) == "Stage7TokenEvidencePack(active=false)"
    raises(native, "Stage7EvidenceStateError", "Stage-7 token reader is already terminal", reader.finish)


def test_a_payload_grown_after_admission(native, valid, tmp_path):
    path = valid.write(tmp_path)
    reader = open_pack(native, path, valid)
    with open(tmp_path / fx.PAYLOAD_NAME, "r+b") as f:
        f.truncate(fx.PAYLOAD_BYTES + 1)
    raises(native, "Stage7EvidenceContractError", "token payload byte geometry differs from opened file",
           reader.finish)


def test_a_reader_dropped_while_active_closes_its_handle(native, valid, pack_dir):
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(8):
        reader = open_pack(native, pack_dir / "manifest.json", valid)
        reader.read_sequences("refinement", 0, 1)
        del reader
    assert len(os.listdir("/proc/self/fd")) == before
    with pytest.raises(native.Stage7EvidenceContractError):
        native.Stage7TokenEvidencePack(str(pack_dir / "manifest.json"), fx.prefixed(b"x"), fx.TOKENIZER_DIGEST,
                                       fx.VOCAB)
    assert len(os.listdir("/proc/self/fd")) == before


def test_readers_of_one_pack_run_in_parallel(native, valid, pack_dir):
    readers = [open_pack(native, pack_dir / "manifest.json", valid) for _ in range(3)]
    results = [None] * 3

    def run(i):
        results[i] = [readers[i].read_sequences("calibration", k, 64).ordered_token_sha256 for k in range(0, 448, 64)]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == results[1] == results[2] and len(results[0]) == 7
    for r in readers:
        r.finish()


def test_one_call_at_a_time(native, valid, pack_dir):
    """While a read runs without the interpreter lock, a second call fails at once with
    "Already borrowed" and the representation or the receipt with "Already mutably borrowed"."""
    reader = open_pack(native, pack_dir / "manifest.json", valid)
    running = threading.Event()
    stop = threading.Event()
    reads = []

    def reads_forever():
        running.set()
        while not stop.is_set() and len(reads) < 2000:
            reads.append(reader.read_sequences("evaluation", 0, 512).sequence_count)

    seen = set()
    worker = threading.Thread(target=reads_forever)
    worker.start()
    running.wait()
    calls = {
        "Already borrowed": lambda: reader.read_sequences("evaluation", 0, 1),
        "Already mutably borrowed": lambda: repr(reader),
        "receipt": lambda: reader.receipt,
    }
    try:
        while len(seen) < 3 and worker.is_alive():
            for key, call in calls.items():
                try:
                    call()
                except RuntimeError as e:
                    assert type(e) is RuntimeError
                    assert str(e) == ("Already borrowed" if key == "Already borrowed" else "Already mutably borrowed")
                    seen.add(key)
    finally:
        stop.set()
        worker.join()
    assert seen == set(calls)
    assert set(reads) == {512}
    reader.finish()
