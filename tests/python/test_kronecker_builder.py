"""The evidence builder, its receipt and the shared-forward group from Python: their surface,
the order of their argument checks, their lifecycle and borrowing, and the records they
publish, read back from the evidence directory."""

import inspect
import os
import struct
import subprocess
import threading

import numpy as np
import pytest

from test_kronecker_evidence_oracles import CTX, derive, parse_d2kf

DIGESTS = ("ab" * 32, "CD" * 32, "0f" * 32)
ZERO = "0" * 64
SIG_BUILDER = ("KroneckerEvidenceBuilder(evidence_dir, tensor_index, tensor_name, rows, columns, curvature, "
               "source_model_digest, activation_cache_digest, token_stream_digest, damping, *, "
               "max_evidence_bytes=67108864, max_batch_bytes=..., indexed_output=False)")
SIG_GROUP = ("KroneckerSharedForwardGroup(evidence_dir, members, curvature, source_model_digest, "
             "activation_cache_digest, token_stream_digest, damping, *, max_evidence_bytes=67108864, "
             "max_batch_bytes=...)")


def record_bytes(name, rows, columns):
    return 184 + len(name.encode()) + 131076 * (columns // 128) + 8 * rows + 32


def make(native, root, index=3, name="layers.0.q_proj", rows=4, columns=128, curvature="guided-fisher",
         digests=DIGESTS, damping=0.0, **kw):
    return native.KroneckerEvidenceBuilder(str(root), index, name, rows, columns, curvature, *digests, damping, **kw)


def group(native, root, members, curvature="guided-fisher", digests=DIGESTS, damping=0.0, **kw):
    return native.KroneckerSharedForwardGroup(str(root), members, curvature, *digests, damping, **kw)


def f32(a):
    return np.ascontiguousarray(a, dtype="<f4").tobytes()


def data(seed, n, width):
    return np.random.default_rng(seed).standard_normal((n, width)).astype(np.float32)


def contract(native, text):
    return pytest.raises(native.KroneckerContractError, match=f"^{text}$")


# --- surface ---------------------------------------------------------------------------------


def test_class_documentation_signatures_and_defaults(native, tmp_path):
    B, G, R = native.KroneckerEvidenceBuilder, native.KroneckerSharedForwardGroup, native.KroneckerEvidenceReceipt
    assert B.__doc__ == ("One bounded native producer for a canonical grouped-curvature record.\n\n"
                         "Binary inputs use canonical little-endian IEEE-754 payloads so PyTorch can\n"
                         "pass `tensor.contiguous().cpu().numpy().tobytes()` without constructing\n"
                         "millions of Python scalar objects.")
    assert B.__text_signature__ == SIG_BUILDER[len("KroneckerEvidenceBuilder"):]
    assert G.__doc__ == ("Shared-forward producer group: one calibration batch feeds many tensors.\n\n"
                         "Dense output factors only; embedding tables keep the standalone\n"
                         "indexed-output [`KroneckerEvidenceBuilder`] path.")
    assert G.__text_signature__ == SIG_GROUP[len("KroneckerSharedForwardGroup"):]
    assert R.__doc__ == "Exact receipt for one atomically published grouped-curvature record."
    methods = {
        B.append_batch: ("($self, activations_f32le, samples, *, output_factors_f32le=None, token_weights_f64le=None, "
                         "token_mask_u8=None)", "Atomically append one row-major binary batch."),
        B.append_indexed_identity_batch: (
            "($self, output_indices_u64le, samples, *, token_weights_f64le=None, token_mask_u8=None)",
            "Atomically append one sparse indexed embedding batch using the\n"
            "input-Hessian identity-output contract."),
        B.append_indexed_batch: ("($self, activations_f32le, output_indices_u64le, samples, *, "
                                 "output_factors_f32le=None, token_weights_f64le=None, token_mask_u8=None)",
                                 "Atomically append one sparse indexed output-factor batch."),
        B.finish: ("($self)", "Finalize and atomically publish the canonical record."),
        B.abort: ("($self)", "Drop unpublished accumulator state and make this builder terminal."),
        G.append_group: ("($self, activations_f32le, samples, *, output_factors_f32le=None, "
                         "token_weights_f64le=None, token_mask_u8=None)",
                         "Atomically append one shared batch: one buffer per input stream, one\n"
                         "dense output-factor buffer per member (omitted for input-hessian)."),
        G.finish: ("($self)", "Finalize and atomically publish every member record in member order.\n\n"
                   "Reinstalling byte-identical records is idempotent, so a retryable\n"
                   "publication failure keeps the group active and a retried finish\n"
                   "republishes already-installed members without conflict."),
        G.abort: ("($self)", "Drop unpublished accumulator state and make this group terminal."),
    }
    for method, (signature, doc) in methods.items():
        assert method.__text_signature__ == signature and method.__doc__ == doc
    assert [n for n in vars(B) if not n.startswith("_")] == [
        "append_batch", "append_indexed_identity_batch", "append_indexed_batch", "finish", "abort", "active"]
    assert [n for n in vars(G) if not n.startswith("_")] == ["append_group", "finish", "abort", "active"]
    for cls in (B, G):
        assert cls.active.__doc__ == "Whether append/finalize operations are still admitted."
    docs = {n: getattr(R, n).__doc__ for n in ("tensor_index", "record_digest", "bytes")}
    assert docs == {"tensor_index": "Canonical additive-tensor ordinal.",
                    "record_digest": "Hex digest of the exact canonical D2KF record.",
                    "bytes": "Exact published bytes including checksum."}
    with pytest.raises(TypeError, match=r"^cannot create 'quarvel\._quarvel\.KroneckerEvidenceReceipt' instances$"):
        R()
    b = make(native, tmp_path, index=42)
    assert repr(b) == "KroneckerEvidenceBuilder(tensor_index=42, active=true, indexed_output=false, max_batch_bytes=268435456)"
    assert list(inspect.signature(B).parameters)[-3:] == ["max_evidence_bytes", "max_batch_bytes", "indexed_output"]
    # The default record limit: 512 groups make a record just above 64 MiB.
    with contract(native, f"Kronecker evidence requires {record_bytes('x', 4, 65536)} bytes, limit is 67108864"):
        make(native, tmp_path, name="x", columns=65536)
    assert os.listdir(tmp_path) == []  # nothing but missing directories is ever made by a constructor


# --- constructor ---------------------------------------------------------------------------


def test_constructor_checks_run_in_order(native, tmp_path):
    bad = dict(index=1000000, curvature="Input-hessian", digests=("x", "y", "z"), damping=float("nan"))
    with contract(native, "max_batch_bytes must be positive"):
        make(native, "", **bad, max_batch_bytes=0)
    with contract(native, "tensor_index must fit the six-digit Qwen evidence namespace"):
        make(native, "", **bad)
    bad["index"] = 999999
    with contract(native, "curvature must be input-hessian, guided-fisher, or forward-kl-kronecker"):
        make(native, "", **bad)
    bad["curvature"] = "forward-kl-kronecker"
    for k, name in enumerate(("source_model_digest", "activation_cache_digest", "token_stream_digest")):
        with contract(native, f"{name} must be exactly 64 hexadecimal characters"):
            make(native, "", **bad)
        bad["digests"] = tuple(ZERO if i <= k else d for i, d in enumerate(bad["digests"]))
    for k, what in enumerate(("source-model", "activation-cache", "token-stream")):
        with contract(native, f"curvature {what} digest must be present"):
            make(native, "", **bad)
        bad["digests"] = tuple(DIGESTS[i] if i <= k else d for i, d in enumerate(bad["digests"]))
    with contract(native, "malformed Kronecker builder damping"):
        make(native, "", **bad)
    bad["damping"] = 1
    with contract(native, "invalid PTQ evidence empty path or zero record byte limit"):
        make(native, "", **bad)
    b = make(native, tmp_path / "a" / "b", **bad)  # missing directories are created
    assert b.active and os.listdir(tmp_path / "a" / "b") == []


@pytest.mark.parametrize(("kwargs", "text"), [
    (dict(name=""), "malformed Kronecker builder tensor name"),
    (dict(name="x" * 1048577), "malformed Kronecker builder tensor name"),
    (dict(rows=0), "malformed Kronecker builder tensor geometry"),
    (dict(columns=0), "malformed Kronecker builder tensor geometry"),
    (dict(columns=192), "malformed Kronecker builder tensor geometry"),
    (dict(damping=-1.0), "malformed Kronecker builder damping"),
    (dict(damping=float("inf")), "malformed Kronecker builder damping"),
    (dict(max_evidence_bytes=0), "malformed Kronecker builder record byte limit"),
    (dict(name="ab", rows=3, max_evidence_bytes=record_bytes("ab", 3, 128) - 1),
     f"Kronecker evidence requires {record_bytes('ab', 3, 128)} bytes, limit is {record_bytes('ab', 3, 128) - 1}"),
])
def test_spec_failures(native, tmp_path, kwargs, text):
    with contract(native, text):
        make(native, tmp_path, **kwargs)


def test_argument_kinds(native, tmp_path):
    with pytest.raises(TypeError):
        native.KroneckerEvidenceBuilder(tmp_path, 3, "w", 4, 128, "guided-fisher", *DIGESTS, 0.0)
    with pytest.raises(TypeError):
        make(native, tmp_path, indexed_output=1)
    with pytest.raises(OverflowError):
        make(native, tmp_path, rows=1 << 64)
    with pytest.raises(OverflowError):
        make(native, tmp_path, index=-1)
    assert make(native, tmp_path, damping=2, digests=[d.upper() for d in DIGESTS]).active
    exact = make(native, tmp_path, name="ab", rows=3, max_evidence_bytes=record_bytes("ab", 3, 128))
    assert exact.active
    with pytest.raises(native.KroneckerPublicationError, match=r"^Qwen3\.6 PTQ workspace failed: "):
        make(native, tmp_path / "a\0b")
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(native.KroneckerContractError, match="^Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store "
                                                            "failed: invalid tensor work PTQ evidence directory$"):
        make(native, tmp_path / "file")


# --- appends -------------------------------------------------------------------------------


def test_node_counts_follow_the_sample_ordinals(native, tmp_path):
    b = make(native, tmp_path, rows=3, columns=256)
    x, g = data(1, 8, 256), data(2, 8, 3)
    assert b.append_batch(f32(x[:5]), 5, output_factors_f32le=f32(g[:5])) == (2 * 2, 2)  # 5 = 101b
    assert b.append_batch(f32(x[5:]), 3, output_factors_f32le=f32(g[5:])) == (2 * 1, 1)  # 8 = 1000b
    h = make(native, tmp_path, index=4, curvature="input-hessian")
    assert h.append_batch(f32(x[:7, :128]), 7) == (3, 0)


def test_append_batch_failures_leave_the_builder_unchanged(native, tmp_path):
    n, rows, columns = 6, 4, 128
    x, g = data(3, n, columns), data(4, n, rows)
    b = make(native, tmp_path / "a", rows=rows, columns=columns)
    exact = len(f32(x)) + len(f32(g)) + 8 * n + n
    tight = make(native, tmp_path / "b", rows=rows, columns=columns, max_batch_bytes=exact)
    weights, mask = np.full(n, 0.5).astype("<f8").tobytes(), bytes([1, 0, 1, 1, 1, 1])
    assert tight.append_batch(f32(x), n, output_factors_f32le=f32(g), token_weights_f64le=weights,
                              token_mask_u8=mask) == (2, 2)
    cases = [
        # The budget comes before any length check.
        ((f32(x), n), dict(output_factors_f32le=f32(g) + b"\0", token_weights_f64le=weights, token_mask_u8=mask),
         "batch exceeds max_batch_bytes", tight),
        ((f32(x), 1 << 62), {}, "activations element count overflows", b),
        ((f32(x), n), dict(output_factors_f32le=f32(g[:, :1])), r"output factors requires 96 bytes, got 24", b),
        ((f32(x)[:-1], n), dict(output_factors_f32le=f32(g)), "activations requires 3072 bytes, got 3071", b),
        ((f32(x), n), {}, "Fisher/KL builder requires output factors", b),
        ((b"", 0), dict(output_factors_f32le=b""),
         "Kronecker curvature failed: curvature batch must contain at least one sample", b),
        ((f32(x), n), dict(output_factors_f32le=f32(g), token_mask_u8=bytes([1, 2, 0, 0, 0, 0])),
         r"token_mask_u8 must contain exactly samples bytes in \{0,1\}", b),
        ((f32(x), n), dict(output_factors_f32le=f32(g), token_weights_f64le=weights[:-1]),
         "token weights requires 48 bytes, got 47", b),
        ((f32(x), n), dict(output_factors_f32le=f32(g), token_weights_f64le=np.full(n, -1.0).tobytes()),
         "Kronecker curvature failed: token weight at sample 0 is invalid", b),
    ]
    nan = x.copy()
    nan[4, 77] = np.nan
    cases.append(((f32(nan), n), dict(output_factors_f32le=f32(g)),
                  "Kronecker curvature failed: activation at sample 4, feature 77 is not finite", b))
    inf = g.copy()
    inf[5, 3] = -np.inf
    cases.append(((f32(x), n), dict(output_factors_f32le=f32(inf)),
                  "Kronecker curvature failed: gradient at sample 5, output row 3 is not finite", b))
    for args, kwargs, text, target in cases:
        with contract(native, text):
            target.append_batch(*args, **kwargs)
        assert target.active
    assert b.append_batch(f32(x), n, output_factors_f32le=f32(g)) == (2, 2)  # nothing was taken before
    h = make(native, tmp_path / "c", curvature="input-hessian")
    with contract(native, "input-Hessian builder rejects output factors"):
        h.append_batch(f32(x), n, output_factors_f32le=f32(g))
    assert h.active
    for kind in (bytearray, memoryview):
        with pytest.raises(TypeError):
            b.append_batch(kind(f32(x)), n, output_factors_f32le=f32(g))
        with pytest.raises(TypeError):
            b.append_batch(f32(x), n, output_factors_f32le=f32(g), token_mask_u8=kind(bytes(n)))

    class Sub(bytes):
        pass

    assert b.append_batch(Sub(f32(x)), n, output_factors_f32le=Sub(f32(g))) == (2, 2)  # 12 = 1100b


def test_encodings_and_the_identity_contract(native, tmp_path):
    dense = make(native, tmp_path, index=1)
    indexed = make(native, tmp_path, index=2, indexed_output=True)
    hessian_indexed = make(native, tmp_path, index=3, curvature="input-hessian", indexed_output=True)
    x = f32(data(5, 2, 128))
    rows = np.array([0, 3], "<u8").tobytes()
    mismatch = "Kronecker builder output-factor encoding does not match append operation"
    with contract(native, mismatch):
        indexed.append_batch(x, 2)
    with contract(native, mismatch):
        dense.append_indexed_batch(x, rows, 2)
    with contract(native, "Kronecker builder output-factor encoding does not match indexed identity operation"):
        dense.append_indexed_identity_batch(rows, 2)
    with contract(native, "indexed identity operation requires input-hessian curvature"):
        indexed.append_indexed_identity_batch(rows, 2)
    # Columns are at least 128, so the element count overflows long before the implicit factors' bytes.
    with contract(native, "activations element count overflows"):
        indexed.append_indexed_batch(b"", b"", 1 << 62)
    with contract(native, "Kronecker curvature failed: output row 4 is outside 0..4"):
        indexed.append_indexed_batch(x, np.array([0, 4], "<u8").tobytes(), 2)
    with contract(native, "output indices requires 16 bytes, got 8"):
        hessian_indexed.append_indexed_identity_batch(rows[:8], 2)
    assert hessian_indexed.append_indexed_identity_batch(rows, 2, token_mask_u8=b"\x01\x00") == (1, 1)
    # The implicit factors of 1.0 count against the budget as 4 bytes each.
    budget = len(x) + len(rows) + 8
    tight = make(native, tmp_path, index=4, indexed_output=True, max_batch_bytes=budget)
    assert tight.append_indexed_batch(x, rows, 2) == (1, 1)
    tighter = make(native, tmp_path, index=5, indexed_output=True, max_batch_bytes=budget - 1)
    with contract(native, "batch exceeds max_batch_bytes"):
        tighter.append_indexed_batch(x, rows, 2)
    # Terminal builders: the encoding error still comes first.
    for b in (dense, indexed):
        b.abort()
        assert not b.active and b.abort() is None
    with contract(native, mismatch):
        indexed.append_batch(x, 2)
    with pytest.raises(native.KroneckerStateError, match="^evidence builder is already finished$"):
        dense.append_batch(x, 2)
    with pytest.raises(native.KroneckerStateError, match="^evidence builder is already finished$"):
        indexed.finish()
    assert repr(dense) == "KroneckerEvidenceBuilder(tensor_index=1, active=false, indexed_output=false, max_batch_bytes=268435456)"


def test_implicit_indexed_factors_are_ones(native, tmp_path):
    x = f32(data(6, 9, 128))
    rows = (np.arange(9) % 5).astype("<u8").tobytes()
    receipts = []
    for k, factors in enumerate((None, f32(np.ones(9)))):
        b = make(native, tmp_path / str(k), rows=5, indexed_output=True)
        b.append_indexed_batch(x, rows, 9, output_factors_f32le=factors)
        receipts.append(b.finish())
    assert receipts[0].record_digest == receipts[1].record_digest
    assert (tmp_path / "0" / "000003.d2kf").read_bytes() == (tmp_path / "1" / "000003.d2kf").read_bytes()


# --- the curvature kinds ------------------------------------------------------------------


def test_curvature_kinds_are_the_ones_the_builder_takes_with_their_record_byte(native, tmp_path):
    kinds = native._evidence_curvature_kinds
    assert kinds.__text_signature__ == "()"
    assert kinds.__doc__ == ("The curvature kinds an evidence record holds, as a tuple of (text, byte) in record "
                             "order: the text the evidence builders and the capture session take and the byte a "
                             "record stores.")
    assert kinds() == (("input-hessian", 1), ("guided-fisher", 2), ("forward-kl-kronecker", 3))
    assert kinds() is not kinds() and kinds() == kinds()
    x, g = data(3, 8, 128), data(4, 8, 4)
    for index, (text, byte) in enumerate(kinds()):
        b = make(native, tmp_path, index=index, curvature=text)
        factors = {} if text == "input-hessian" else {"output_factors_f32le": f32(g)}
        b.append_batch(f32(x), 8, **factors)
        b.finish()
        assert parse_d2kf((tmp_path / f"{index:06d}.d2kf").read_bytes())["kind"] == byte
        assert native._inspect_qwen36_ptq_evidence_record(str(tmp_path), index)[3] == text
    with contract(native, "curvature must be input-hessian, guided-fisher, or forward-kl-kronecker"):
        make(native, tmp_path, index=9, curvature="diagonal-fisher")


# --- finish --------------------------------------------------------------------------------


def test_finish_publishes_the_record(native, tmp_path):
    name, rows, columns, n = "model.layers.7.mlp.down_proj", 6, 256, 40
    x, g = data(7, n, columns), data(8, n, rows)
    b = make(native, tmp_path, index=7, name=name, rows=rows, columns=columns, damping=0.25)
    b.append_batch(f32(x), n, output_factors_f32le=f32(g))
    receipt = b.finish()
    assert not b.active
    path = tmp_path / "000007.d2kf"
    blob = path.read_bytes()
    assert receipt.tensor_index == 7 and receipt.bytes == len(blob) == record_bytes(name, rows, columns)
    assert receipt.record_digest == blob[-32:].hex() and receipt.record_digest == receipt.record_digest.lower()
    assert repr(receipt) == f"KroneckerEvidenceReceipt(tensor_index=7, bytes={len(blob)}, record_digest='{receipt.record_digest}')"
    done = subprocess.run(["b3sum", "--no-names", "--derive-key", CTX["kKroneckerEvidenceChecksum"]],
                          input=blob[:-32], capture_output=True)
    if done.returncode == 0:
        assert done.stdout.decode().strip() == receipt.record_digest
    assert derive("kKroneckerEvidenceChecksum", blob[:-32]).hex() == receipt.record_digest
    r = parse_d2kf(blob)
    assert (r["ordinal"], r["rows"], r["columns"], r["name"], r["damping"], r["kind"]) == (7, rows, columns, name, 0.25, 2)
    assert r["source"] == [bytes.fromhex(d) for d in DIGESTS]
    x64, g64 = x.astype(np.float64), g.astype(np.float64)
    for k, block in enumerate(r["blocks"]):
        xs = x64[:, 128 * k: 128 * (k + 1)]
        np.testing.assert_allclose(block, xs.T @ xs / n, rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(r["output"], (g64 * g64).mean(0), rtol=1e-12)
    assert sorted(os.listdir(tmp_path)) == [".staging", "000007.d2kf"] and os.listdir(tmp_path / ".staging") == []
    assert os.lstat(path).st_nlink == 1
    for call in (b.finish, lambda: b.append_batch(f32(x), n)):
        with pytest.raises(native.KroneckerStateError, match="^evidence builder is already finished$"):
            call()

    # The same batches again: the same receipt, and nothing is written.
    before = os.lstat(path)
    again = make(native, tmp_path, index=7, name=name, rows=rows, columns=columns, damping=0.25)
    again.append_batch(f32(x[:13]), 13, output_factors_f32le=f32(g[:13]))
    again.append_batch(f32(x[13:]), n - 13, output_factors_f32le=f32(g[13:]))
    second = again.finish()
    assert (second.record_digest, second.bytes, second.tensor_index) == (receipt.record_digest, receipt.bytes, 7)
    after = os.lstat(path)
    assert (after.st_ino, after.st_mtime_ns, after.st_nlink) == (before.st_ino, before.st_mtime_ns, 1)

    # Other bytes under the same ordinal: a conflict, and the builder is terminal.
    other = make(native, tmp_path, index=7, name=name, rows=rows, columns=columns, damping=0.5)
    other.append_batch(f32(x), n, output_factors_f32le=f32(g))
    with pytest.raises(native.KroneckerConflictError,
                       match="^Qwen3.6 PTQ tensor 7 evidence mismatches immutable record identity$"):
        other.finish()
    assert not other.active and path.read_bytes() == blob


def test_a_failed_reduction_keeps_the_builder(native, tmp_path):
    b = make(native, tmp_path, curvature="input-hessian")
    b.append_batch(bytes(4 * 128 * 3), 3)  # an all-zero Gram cannot be finished
    with contract(native, "malformed Kronecker builder input group metric"):
        b.finish()
    assert b.active and os.listdir(tmp_path) == []
    b.append_batch(f32(data(9, 2, 128)), 2)
    assert b.finish().bytes == record_bytes("layers.0.q_proj", 4, 128)


def test_two_builders_in_two_threads_match_one_after_the_other(native, tmp_path):
    n, columns, rows = 512, 512, 16
    x, g = data(10, n, columns), data(11, n, rows)

    def run(root, index, out):
        b = make(native, root, index=index, rows=rows, columns=columns, curvature="forward-kl-kronecker")
        for a in range(0, n, 128):
            b.append_batch(f32(x[a:a + 128]), 128, output_factors_f32le=f32(g[a:a + 128]))
        out[index] = b.finish()

    together, alone = {}, {}
    threads = [threading.Thread(target=run, args=(tmp_path / "t", i, together)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in (0, 1):
        run(tmp_path / "s", i, alone)
    for i in (0, 1):
        assert together[i].record_digest == alone[i].record_digest
        assert (tmp_path / "t" / f"00000{i}.d2kf").read_bytes() == (tmp_path / "s" / f"00000{i}.d2kf").read_bytes()


def assert_one_call_at_a_time(native, long_call, calls):
    """While `long_call` runs again and again in a worker thread, each call of `calls` (which
    change nothing when they slip in between) fails at once with its text at least once."""
    running, stop = threading.Event(), threading.Event()
    done = []

    def repeat():
        running.set()
        while not stop.is_set() and len(done) < 200:
            done.append(long_call())

    worker = threading.Thread(target=repeat)
    worker.start()
    running.wait()
    seen = set()
    wanted = sum(len(fns) for fns in calls.values())
    try:
        while len(seen) < wanted and worker.is_alive():
            for text, fns in calls.items():
                for k, fn in enumerate(fns):
                    try:
                        fn()
                    except native.KroneckerContractError:
                        pass
                    except RuntimeError as e:
                        assert type(e) is RuntimeError and str(e) == text
                        seen.add((text, k))
    finally:
        stop.set()
        worker.join()
    assert len(seen) == wanted


def test_one_call_at_a_time(native, tmp_path):
    """While an append runs without the interpreter lock, a second call fails at once with
    "Already borrowed" and the representation or `active` with "Already mutably borrowed"."""
    n, columns, rows = 1024, 1024, 8
    x, g = f32(data(12, n, columns)), f32(data(13, n, rows))
    b = make(native, tmp_path, rows=rows, columns=columns)
    assert_one_call_at_a_time(native, lambda: b.append_batch(x, n, output_factors_f32le=g), {
        "Already borrowed": [lambda: b.append_batch(x, n), lambda: b.append_indexed_batch(x, b"", n),
                             lambda: b.append_indexed_identity_batch(b"", n)],
        "Already mutably borrowed": [lambda: repr(b), lambda: b.active]})
    assert b.active and b.finish().tensor_index == 3
    grp = group(native, tmp_path / "g", [(k, f"m{k}", rows, columns, 0) for k in range(3)])
    assert_one_call_at_a_time(native, lambda: grp.append_group([x], n, output_factors_f32le=[g] * 3), {
        "Already borrowed": [lambda: grp.append_group([], n)],
        "Already mutably borrowed": [lambda: repr(grp), lambda: grp.active]})
    assert [r.tensor_index for r in grp.finish()] == [0, 1, 2]


# --- the shared-forward group --------------------------------------------------------------

MEMBERS = [(2, "layers.0.q_proj", 8, 128, 0), (0, "layers.0.k_proj", 8, 128, 0), (1, "layers.0.o_proj", 16, 256, 1)]


def test_group_geometry(native, tmp_path):
    g = group(native, tmp_path, MEMBERS)
    assert repr(g) == "KroneckerSharedForwardGroup(members=3, streams=2, active=true, max_batch_bytes=268435456)"
    with contract(native, "members must not be empty"):
        group(native, tmp_path, [])
    with contract(native, "max_batch_bytes must be positive"):
        group(native, "", [], curvature="x", max_batch_bytes=0)
    cases = [
        ([(0, "a", 8, 128, 0), (1, "b", 8, 128, 0), (2, "c", 8, 128, 2)], "malformed Kronecker builder shared-forward stream coverage"),
        ([(0, "a", 8, 128, 0), (1, "b", 8, 128, 2)], "malformed Kronecker builder shared-forward stream index"),
        ([(0, "a", 8, 128, 0), (1, "b", 8, 256, 0)], "malformed Kronecker builder shared-forward stream columns"),
        ([(0, "a", 8, 128, 0), (0, "", 0, 0, 9)], "members must not repeat one global tensor ordinal"),
        ([(0, "a", 8, 128, 0), (1000000, "b", 8, 128, 0)], "tensor_index must fit the six-digit Qwen evidence namespace"),
        ([(0, "a", 8, 100, 0)], "malformed Kronecker builder tensor geometry"),
        ([(0, "a", 8, 128, 0), (1, "b", 8, 128, 0)],
         f"Kronecker evidence requires {record_bytes('a', 8, 128)} bytes, limit is {record_bytes('a', 8, 128) - 1}"),
    ]
    for k, (members, text) in enumerate(cases):
        kw = dict(max_evidence_bytes=record_bytes("a", 8, 128) - 1) if "limit" in text else {}
        with contract(native, text):
            group(native, tmp_path / str(k), members, **kw)
    with pytest.raises(ValueError, match=r"^expected tuple of length 5, but got tuple of length 4$"):
        group(native, tmp_path, [(0, "a", 8, 128)])
    for bad in ("abcde", [[0, "a", 8, 128, 0]], (0, "a", 8, 128, 0)):
        with pytest.raises(TypeError):
            group(native, tmp_path, bad)
    with pytest.raises(OverflowError):
        group(native, tmp_path, [(0, "a", 8, 128, -1)])
    with pytest.raises(TypeError):
        native.KroneckerSharedForwardGroup(tmp_path, MEMBERS, "guided-fisher", *DIGESTS, 0.0)


def test_group_append_checks(native, tmp_path):
    n = 5
    s0, s1 = f32(data(20, n, 128)), f32(data(21, n, 256))
    factors = [f32(data(22 + m, n, rows)) for m, (_, _, rows, _, _) in enumerate(MEMBERS)]
    g = group(native, tmp_path, MEMBERS)
    total = len(s0) + len(s1) + sum(map(len, factors))
    tight = group(native, tmp_path / "t", MEMBERS, max_batch_bytes=total)
    assert tight.append_group([s0, s1], n, output_factors_f32le=factors) == [(1 * 2, 2), (1 * 2, 2), (2 * 2, 2)]
    nan = bytearray(s1)
    nan[-4:] = struct.pack("<f", float("nan"))
    cases = [
        (([s0], n), dict(output_factors_f32le=factors), "activations_f32le requires 2 stream buffers, got 1"),
        (([s0, s1], n), {}, "output_factors_f32le requires 3 member buffers, got 0"),
        (([s0, s1], n), dict(output_factors_f32le=factors[:2]), "output_factors_f32le requires 3 member buffers, got 2"),
        (([s0, s1[:-1]], n), dict(output_factors_f32le=factors), "activations requires 5120 bytes, got 5119"),
        (([s0, s1], n), dict(output_factors_f32le=[factors[0], factors[1], factors[1]]),
         "output factors requires 320 bytes, got 160"),
        (([s0, bytes(nan)], n), dict(output_factors_f32le=factors),
         "Kronecker curvature failed: activation at sample 4, feature 255 is not finite"),
        (([s0, s1], n), dict(output_factors_f32le=factors, token_mask_u8=b"\x01" * 4),
         r"token_mask_u8 must contain exactly samples bytes in \{0,1\}"),
        (([b"", b""], 0), dict(output_factors_f32le=[b"", b"", b""]),
         "Kronecker curvature failed: curvature batch must contain at least one sample"),
    ]
    for args, kwargs, text in cases:
        with contract(native, text):
            g.append_group(*args, **kwargs)
        assert g.active
    with contract(native, "batch exceeds max_batch_bytes"):
        tight.append_group([s0, s1], n, output_factors_f32le=factors, token_mask_u8=b"\x01" * n)
    with pytest.raises(TypeError):
        g.append_group(s0, n, output_factors_f32le=factors)  # one byte string is not a sequence of them
    with pytest.raises(TypeError):
        g.append_group([s0, s1], n, output_factors_f32le=factors, token_weights_f64le=bytearray(8 * n))
    # Items may be bytearrays; nothing before this append was taken.
    assert g.append_group([bytearray(s0), s1], n, output_factors_f32le=[bytearray(f) for f in factors]) == [
        (2, 2), (2, 2), (4, 2)]
    h = group(native, tmp_path / "h", MEMBERS, curvature="input-hessian")
    with contract(native, "input-Hessian builder rejects output factors"):
        h.append_group([s0, s1], n, output_factors_f32le=[])
    assert h.append_group([s0, s1], n) == [(2, 0), (2, 0), (4, 0)]


def test_group_records_equal_standalone_builders(native, tmp_path):
    n = 37
    streams = [data(30, n, 128), data(31, n, 256)]
    factors = [data(32 + m, n, rows) for m, (_, _, rows, _, _) in enumerate(MEMBERS)]
    weights = np.random.default_rng(5).uniform(0.1, 2.0, n)
    mask = (np.arange(n) % 3 != 1).astype(np.uint8)
    g = group(native, tmp_path / "g", MEMBERS, damping=0.125)
    for a, b in ((0, 11), (11, n)):
        g.append_group([f32(s[a:b]) for s in streams], b - a, output_factors_f32le=[f32(f[a:b]) for f in factors],
                       token_weights_f64le=weights[a:b].astype("<f8").tobytes(), token_mask_u8=mask[a:b].tobytes())
    receipts = g.finish()
    assert [r.tensor_index for r in receipts] == [2, 0, 1]
    assert not g.active
    assert repr(g) == "KroneckerSharedForwardGroup(members=0, streams=0, active=false, max_batch_bytes=268435456)"
    for m, (index, name, rows, columns, stream) in enumerate(MEMBERS):
        b = make(native, tmp_path / "s", index=index, name=name, rows=rows, columns=columns, damping=0.125)
        b.append_batch(f32(streams[stream]), n, output_factors_f32le=f32(factors[m]),
                       token_weights_f64le=weights.astype("<f8").tobytes(), token_mask_u8=mask.tobytes())
        alone = b.finish()
        blob = (tmp_path / "g" / f"{index:06}.d2kf").read_bytes()
        assert blob == (tmp_path / "s" / f"{index:06}.d2kf").read_bytes()
        assert (receipts[m].record_digest, receipts[m].bytes) == (alone.record_digest, alone.bytes) == (
            blob[-32:].hex(), len(blob))
    for call in (g.finish, lambda: g.append_group([], 1)):
        with pytest.raises(native.KroneckerStateError, match="^evidence group is already finished$"):
            call()
    assert g.abort() is None
    a = group(native, tmp_path / "a", MEMBERS)
    assert a.abort() is None and not a.active and a.abort() is None
    with pytest.raises(native.KroneckerStateError, match="^evidence group is already finished$"):
        a.append_group([], 1)


# --- install failures through the file-system seam ----------------------------------------


@pytest.fixture
def seam(testing_module):
    yield testing_module
    testing_module.reset_fs()


def test_install_failures_keep_or_drop_the_state(seam, tmp_path):
    """Each failure injected into one install: the exception, whether the builder stays
    active, and that a retried finish then publishes the record."""
    t = seam
    T = "Qwen3.6 PTQ tensor 3 "
    store = "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: "
    # (operation, calls of it let through, errno, text); the store's own texts print the
    # kind's description, the evidence directory's its name.
    cases = [
        ("mkdir", 0, 28, store + "create tensor work directory failed: no storage space"),
        ("sync", 0, 5, store + "sync tensor work parent directory failed: uncategorized error"),
        ("open", 2, 24, store + "create temporary record failed: too many open files"),
        ("write", 0, 28, T + "evidence failed: Kronecker evidence write evidence failed: StorageFull"),
        ("sync", 1, 5, T + "evidence failed: Kronecker evidence sync evidence failed: Uncategorized"),
        ("read", 0, 5, T + "evidence failed: Kronecker evidence verify written evidence failed: Uncategorized"),
        ("stat", 1, 13, T + "inspect evidence destination failed: PermissionDenied"),
        ("open", 3, 13, T + "open staged evidence failed: PermissionDenied"),
        ("link", 0, 18, T + "publish evidence record failed: CrossesDevices"),
        ("sync", 2, 28, T + "sync evidence directory failed: StorageFull"),
        ("sync", 3, 5, T + "sync evidence staging directory failed: Uncategorized"),
        ("remove", 0, 16, T + "remove evidence staging link failed: ResourceBusy"),
        ("open", 5, 5, T + "open evidence record failed: Uncategorized"),
    ]
    x, g = f32(data(40, 4, 128)), f32(data(41, 4, 4))
    for k, (op, skip, errnum, text) in enumerate(cases):
        root = tmp_path / str(k)
        b = t.KroneckerEvidenceBuilder(str(root), 3, "w", 4, 128, "guided-fisher", *DIGESTS, 0.0)
        b.append_batch(x, 4, output_factors_f32le=g)
        t.fail_fs_after(op, skip, errnum)
        with pytest.raises(t.KroneckerPublicationError) as raised:
            b.finish()
        t.reset_fs()
        assert str(raised.value) == text and b.active
        receipt = b.finish()  # the retry publishes, or accepts what the failed attempt already linked
        blob = (root / "000003.d2kf").read_bytes()
        assert (receipt.bytes, receipt.record_digest) == (len(blob), blob[-32:].hex())
        # The temporary a failed unlink left is stale once its install gave up its lock: the
        # retry's opening of `.staging` removes it.
        assert os.listdir(root / ".staging") == []
    # A replaced root: a publication failure, yet terminal.
    root = tmp_path / "moved"
    b = t.KroneckerEvidenceBuilder(str(root), 3, "w", 4, 128, "guided-fisher", *DIGESTS, 0.0)
    b.append_batch(x, 4, output_factors_f32le=g)
    os.rename(root, tmp_path / "aside")
    os.mkdir(root)
    with pytest.raises(t.KroneckerPublicationError, match="^invalid PTQ evidence directory identity changed$"):
        b.finish()
    assert not b.active and os.listdir(root) == []


def test_a_group_retries_after_a_failed_third_install(seam, tmp_path):
    t = seam
    n = 4
    streams = [f32(data(50, n, 128)), f32(data(51, n, 256))]
    factors = [f32(data(52 + m, n, rows)) for m, (_, _, rows, _, _) in enumerate(MEMBERS)]
    g = t.KroneckerSharedForwardGroup(str(tmp_path), MEMBERS, "guided-fisher", *DIGESTS, 0.0)
    g.append_group(streams, n, output_factors_f32le=factors)
    t.fail_fs_after("link", 2, 5)  # the third member's publication
    with pytest.raises(t.KroneckerPublicationError,
                       match="^Qwen3.6 PTQ tensor 1 publish evidence record failed: Uncategorized$"):
        g.finish()
    t.reset_fs()
    assert g.active
    first = {i: os.lstat(tmp_path / f"{i:06}.d2kf") for i in (2, 0)}
    assert sorted(os.listdir(tmp_path)) == [".staging", "000000.d2kf", "000002.d2kf"]
    receipts = g.finish()
    assert [r.tensor_index for r in receipts] == [2, 0, 1] and not g.active
    for i, st in first.items():
        again = os.lstat(tmp_path / f"{i:06}.d2kf")
        assert (again.st_ino, again.st_mtime_ns) == (st.st_ino, st.st_mtime_ns)
    assert os.listdir(tmp_path / ".staging") == []
