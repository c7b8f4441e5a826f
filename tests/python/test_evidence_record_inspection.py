"""_inspect_qwen36_ptq_evidence_record: the header facts of one evidence record, read strictly
as the master stage reads it, over records the Python evidence builder writes (every
curvature kind, several geometries, a directory still being filled). Each answer is held to
what the builder was given and to the record's own bytes at the offsets of its layout, read
with `struct`."""

import inspect
import struct

import numpy as np
import pytest

DIGESTS = ("ab" * 32, "cd" * 32, "0f" * 32)
CASES = [  # index, name, rows, columns, curvature, damping
    (0, "model.language_model.layers.0.mlp.down_proj.weight", 1, 128, "input-hessian", 0.0),
    (1, "w", 3, 256, "guided-fisher", 0.0625),
    (2, "model.language_model.layers.1.self_attn.q_proj.weight", 5, 384, "forward-kl-kronecker", 1e-3),
    (7, "é" * 40, 2, 128, "guided-fisher", 2.5),
]
CURVATURES = ("input-hessian", "guided-fisher", "forward-kl-kronecker")


def build(native, root, index, name, rows, columns, curvature, damping):
    rng = np.random.default_rng(index)
    n = 160
    builder = native.KroneckerEvidenceBuilder(str(root), index, name, rows, columns, curvature, *DIGESTS, damping)
    x = rng.uniform(-1, 1, (n, columns)).astype("<f4").tobytes()
    g = None if curvature == "input-hessian" else rng.uniform(-1, 1, (n, rows)).astype("<f4").tobytes()
    builder.append_batch(x, n, output_factors_f32le=g)
    builder.finish()
    return root / f"{index:06d}.d2kf"


def header_facts(path):
    """The same facts from the record's bytes: the kind at 7, rows at 16, columns at 24, the
    name's length at 32, the damping at 48, the three digests at 56, 88 and 120, the name at
    184."""
    data = path.read_bytes()
    rows, columns, length = struct.unpack_from("<QQI", data, 16)
    return (data[184:184 + length].decode(), rows, columns, CURVATURES[data[7] - 1],
            struct.unpack_from("<d", data, 48)[0], data[56:88].hex(), data[88:120].hex(), data[120:152].hex())


@pytest.fixture(scope="module")
def evidence(native, tmp_path_factory):
    root = tmp_path_factory.mktemp("record-inspection") / "evidence"
    for case in CASES:
        build(native, root, *case)
    return root


def test_surface(native):
    f = native._inspect_qwen36_ptq_evidence_record
    assert f.__text_signature__ == "(evidence_dir, tensor_index, *, max_evidence_bytes=67108864)"
    assert inspect.signature(f).parameters["max_evidence_bytes"].kind is inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize("case", CASES, ids=[str(c[0]) for c in CASES])
def test_each_record_gives_what_it_was_made_from(native, evidence, case):
    index, name, rows, columns, curvature, damping = case
    facts = native._inspect_qwen36_ptq_evidence_record(str(evidence), index)
    assert facts == (name, rows, columns, curvature, damping, *DIGESTS)
    assert facts == header_facts(evidence / f"{index:06d}.d2kf")
    # The limit bounds the record: it passes at its exact length and fails one byte short.
    length = (evidence / f"{index:06d}.d2kf").stat().st_size
    assert native._inspect_qwen36_ptq_evidence_record(str(evidence), index, max_evidence_bytes=length) == facts
    with pytest.raises(RuntimeError) as short:
        native._inspect_qwen36_ptq_evidence_record(str(evidence), tensor_index=index, max_evidence_bytes=length - 1)
    assert type(short.value) is RuntimeError
    assert str(short.value) == (f"Qwen3.6 PTQ tensor {index} evidence failed: "
                                f"Kronecker evidence exceeds the {length - 1}-byte input limit")


@pytest.mark.parametrize("args, kind, text", [
    (("absent", 0), RuntimeError, "^Qwen3.6 PTQ inspect evidence directory failed: NotFound$"),
    ((None, 3), RuntimeError, "^Qwen3.6 PTQ tensor 3 inspect evidence record failed: NotFound$"),
    (("", 0), ValueError, "^evidence_dir must not be empty$"),
    ((None, -1), OverflowError, "tensor_index"),
    ((None, "0"), TypeError, "tensor_index"),
])
def test_refusals(native, evidence, args, kind, text):
    path = str(evidence) if args[0] is None else (str(evidence.parent / args[0]) if args[0] else "")
    with pytest.raises(kind, match=text) as raised:
        native._inspect_qwen36_ptq_evidence_record(path, *args[1:])
    assert type(raised.value) is kind
    with pytest.raises(ValueError, match="^max_evidence_bytes must be positive$"):
        native._inspect_qwen36_ptq_evidence_record(str(evidence), 0, max_evidence_bytes=0)


def test_a_damaged_record_fails_its_strict_read(native, evidence, tmp_path):
    import shutil

    copy = tmp_path / "evidence"
    shutil.copytree(evidence, copy)
    path = copy / "000001.d2kf"
    data = bytearray(path.read_bytes())
    data[200] ^= 1
    path.chmod(0o644)
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match="^Qwen3.6 PTQ tensor 1 evidence failed: "):
        native._inspect_qwen36_ptq_evidence_record(str(copy), 1)
    assert native._inspect_qwen36_ptq_evidence_record(str(copy), 0)[0] == CASES[0][1]
