"""The capture session from Python: its surface, the order of the constructor's checks, the
evidence-set digest recomputed with struct and blake3 from the record files, and (opt-in, slow)
a session over a sparse checkpoint of the pinned geometry.
"""

import math
import os
import shutil
import struct
import subprocess

import pytest

from build_cache import pinned_revision
from test_kronecker_evidence_oracles import CTX, derive

SIGNATURE = ("(model_dir, declared_revision, work_dir, evidence_dir, curvature, activation_cache_digest, "
             "token_stream_digest, damping, *, max_evidence_bytes=67108864)")
CACHE, STREAM = "ab" * 32, "CD" * 32


def test_surface(native):
    S, T, R = native.Qwen36KroneckerCaptureSession, native.Qwen36KroneckerCaptureTask, native.Qwen36KroneckerCaptureReceipt
    assert S.__text_signature__ == SIGNATURE
    assert S.__doc__ == "Stateful Python boundary for the native canonical pinned-Qwen scheduler."
    assert T.__doc__ == "One missing source-bound tensor in the canonical pinned-Qwen catalog."
    assert R.__doc__ == "Final ordered identity and resume accounting for the pinned-Qwen catalog."
    methods = {
        "next_request": ("($self)", "Return the next missing canonical tensor, idempotently while pending."),
        "next_requests": ("($self, max_tasks)", "Return a bounded missing-task window without advancing acceptance."),
        "accept_current": ("($self)", "Advance only after the current exact record strictly reopens."),
        "finish": ("($self)", "Seal only after every canonical record freshly validates."),
    }
    for name, (signature, doc) in methods.items():
        assert getattr(S, name).__text_signature__ == signature and getattr(S, name).__doc__ == doc
    assert S.counts.__doc__ == "Return total, newly accepted, and reused records for this invocation."
    assert [n for n in vars(T) if not n.startswith("_")] == [
        "tensor_index", "tensor_name", "rows", "columns", "scope", "role", "source_model_digest",
        "activation_cache_digest", "token_stream_digest", "curvature", "damping"]
    assert [n for n in vars(R) if not n.startswith("_")] == [
        "evidence_set_digest", "source_model_digest", "activation_cache_digest", "token_stream_digest", "curvature",
        "damping", "records", "produced", "reused"]
    for cls, name in ((T, "Qwen36KroneckerCaptureTask"), (R, "Qwen36KroneckerCaptureReceipt")):
        with pytest.raises(TypeError, match=rf"^cannot create 'quarvel\._quarvel\.{name}' instances$"):
            cls()


def test_constructor_checks_run_in_order(native, tmp_path):
    revision = pinned_revision(native)
    S = native.Qwen36KroneckerCaptureSession
    evidence = tmp_path / "evidence"
    args = dict(model_dir=str(tmp_path / "absent"), declared_revision=revision, work_dir=str(tmp_path / "work"),
                evidence_dir=str(evidence), curvature="guided-fisher", activation_cache_digest=CACHE,
                token_stream_digest=STREAM, damping=0.0)

    def raises(text, exc=None, **changes):
        with pytest.raises(exc or native.KroneckerContractError, match=f"^{text}$"):
            S(**{**args, **changes})

    bad = dict(curvature="diagonal-fisher", activation_cache_digest="x", damping=float("nan"))
    paths = ["model_dir", "declared_revision", "work_dir", "evidence_dir"]
    for i, name in enumerate(paths):
        raises(f"{name} must not be empty", **bad, **{k: "" for k in paths[i:]})
    pinned = f"declared_revision must equal the pinned Qwen3.6 revision {revision}"
    raises(pinned, declared_revision=revision.upper() if revision.upper() != revision else revision + "0", **bad)
    raises(pinned, declared_revision=revision[:-1], **bad)
    raises("max_evidence_bytes must be positive", max_evidence_bytes=0, **bad)
    for damping in (float("nan"), float("inf"), -1e-300, -1.0):
        raises("damping must be finite and greater than or equal to zero", **{**bad, "damping": damping})
    raises("curvature must be input-hessian, guided-fisher, or forward-kl-kronecker", **{**bad, "damping": -0.0})
    raises("activation_cache_digest must be exactly 64 hexadecimal characters", activation_cache_digest="0" * 63,
           token_stream_digest="x")
    raises("token_stream_digest must be exactly 64 hexadecimal characters", token_stream_digest="g" * 64)
    assert not evidence.exists() and not (tmp_path / "work").exists()  # nothing touched so far
    with pytest.raises(native.KroneckerContractError, match="^Qwen3.6 preflight failed: "):
        S(**args)
    assert not evidence.exists()
    with pytest.raises(OverflowError):
        S(**args, max_evidence_bytes=-1)
    with pytest.raises(TypeError):
        S(**{**args, "model_dir": tmp_path})
    with pytest.raises(TypeError):
        S(*args.values(), 1 << 20)  # the limit is keyword-only


def recompute(out, evidence, kind, damping_bits, count):
    """The evidence-set digest from the driver's digests and the record files' last 32 bytes."""
    source = derive("kCurvatureSourceId", b"".join(bytes.fromhex(out[k]) for k in ("model", "cache", "stream")))
    data = source + bytes([kind]) + struct.pack("<QQ", damping_bits, count)
    for i in range(count):
        data += struct.pack("<Q", i) + (evidence / f"{i:06}.d2kf").read_bytes()[-32:]
    assert len(data) == 32 + 1 + 8 + 8 + 40 * count
    digest = derive("kQwen36PtqEvidenceSet", data).hex()
    if shutil.which("b3sum"):
        done = subprocess.run(["b3sum", "--no-names", "--derive-key", CTX["kQwen36PtqEvidenceSet"]], input=data,
                              capture_output=True, check=True)
        assert done.stdout.decode().strip() == digest
    return digest


def test_evidence_set_digest_from_the_record_files(native_tool, tmp_path):
    driver = native_tool("capture_session_driver")
    seen = {}
    for name, kind, bits, seed in [("base", 2, 0x3FC0000000000000, 0), ("kind", 3, 0x3FC0000000000000, 0),
                                   ("damping", 2, 0x3FC0000000000001, 0), ("records", 2, 0x3FC0000000000000, 5),
                                   ("again", 2, 0x3FC0000000000000, 0)]:
        work = tmp_path / name
        work.mkdir()
        (work / "params.txt").write_text(f"damping_bits {bits:x}\nkind {kind}\nseed {seed}\n")
        done = subprocess.run([str(driver), str(work)], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        out = dict(line.split(" ", 1) for line in done.stdout.splitlines())
        assert (out["produced"], out["reused"]) == ("2", "1")
        assert out["digest"] == recompute(out, work / "evidence", kind, bits, 3)
        seen[name] = out["digest"]
    assert seen["again"] == seen["base"]
    assert len({seen[k] for k in ("base", "kind", "damping", "records")}) == 4


# --- over the sparse pinned checkpoint (opt-in) ----------------------------------------------

slow = pytest.mark.skipif(os.environ.get("QUARVEL_SLOW_TESTS") != "1",
                          reason="set QUARVEL_SLOW_TESTS=1 to admit a sparse checkpoint of the pinned geometry")


@slow
def test_a_session_over_the_pinned_catalog(native, native_tool, tmp_path):
    import numpy as np

    model = tmp_path / "model"
    subprocess.run([str(native_tool("pinned_checkpoint_writer")), str(model)], check=True)
    evidence = tmp_path / "evidence"
    session = native.Qwen36KroneckerCaptureSession(str(model), pinned_revision(native), str(tmp_path / "work"),
                                                   str(evidence), "guided-fisher", CACHE, STREAM, -0.0)
    assert session.counts == (506, 0, 0) and os.listdir(evidence) == []
    assert repr(session) == "Qwen36KroneckerCaptureSession(records=506, produced=0, reused=0)"
    task = session.next_request()
    assert repr(task) == "Qwen36KroneckerCaptureTask(tensor_index=0, tensor_name='lm_head.weight', rows=248320, columns=5120)"
    assert (task.scope, task.role, task.curvature, task.damping) == ("language", "output-head", "guided-fisher", 0.0)
    assert math.copysign(1.0, task.damping) == 1.0  # the -0.0 given is held as +0.0
    assert (task.activation_cache_digest, task.token_stream_digest) == (CACHE, STREAM.lower())
    assert len(task.source_model_digest) == 64 and task.source_model_digest == task.source_model_digest.lower()
    assert session.next_request().tensor_index == 0  # idempotent while pending
    window = session.next_requests(4)
    assert [t.tensor_index for t in window] == [0, 1, 2, 3]
    names = [t.tensor_name for t in window]
    assert names == sorted(names) and names[2].endswith("in_proj_a.weight")
    with pytest.raises(native.KroneckerContractError, match="^max_tasks must be positive$"):
        session.next_requests(0)

    def build(t, index=None, damping=0.0):
        n = 160
        rng = np.random.default_rng(t.tensor_index)
        b = native.KroneckerEvidenceBuilder(str(evidence), t.tensor_index if index is None else index, t.tensor_name,
                                            t.rows, t.columns, t.curvature, t.source_model_digest,
                                            t.activation_cache_digest, t.token_stream_digest, damping)
        b.append_batch(rng.standard_normal((n, t.columns)).astype("<f4").tobytes(), n,
                       output_factors_f32le=rng.standard_normal((n, t.rows)).astype("<f4").tobytes())
        return b.finish()

    # A look-ahead record, then the current one: acceptance moves only the cursor's task.
    build(window[3])
    assert [t.tensor_index for t in session.next_requests(3)] == [0, 1, 2]
    assert session.accept_current() is False and session.counts == (506, 0, 0)
    assert session.finish() is None
    for k in (0, 1, 2):
        assert session.next_request().tensor_index == k
        receipt = build(window[k])
        assert receipt.bytes == (evidence / f"{k:06}.d2kf").stat().st_size
        assert session.accept_current() is True
    assert session.next_request().tensor_index == 4  # 3 was installed ahead: reused
    assert session.counts == (506, 3, 1)
    assert session.finish() is None
    # A record of the wrong damping under the pending task fails the scan, and keeps failing.
    build(session.next_request(), damping=0.5)
    for _ in range(2):
        with pytest.raises(native.KroneckerConflictError,
                           match="^Qwen3.6 PTQ tensor 4 evidence mismatches curvature damping$"):
            session.accept_current()
    assert session.counts == (506, 3, 1)
