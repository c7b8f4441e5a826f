"""fit_kronecker_ternary: one evidence record's rows as ternary planes.

Records come from the Python evidence builder. Each block is compared bit for bit with
`fit_joint_ternary_dense` under a block metric built here with numpy from the record's bytes
(read with `struct`), its reconstruction recomputed in float32 from the returned scales and
trits, and its objective recomputed exactly with fractions.
"""

import inspect
import struct
from fractions import Fraction

import numpy as np
import pytest

from test_kronecker_evidence_oracles import parse_d2kf

DIGESTS = ("ab" * 32, "cd" * 32, "0f" * 32)
ROWS, COLUMNS = 3, 256
SIGNATURE = ("fit_kronecker_ternary(weights_f32le, evidence_d2kf, *, planes=3, max_iterations=16, ridge=1e-8, "
             "em_restarts=4, ridge_condition_limit=1e6, scale_precision=\"f16\", softened_relay=False, "
             "modulated_relay=False, row_start=0, row_count=None)")
DOC_LINES = [
    "Fit every row/group of one canonical D2KF record with native joint ternary search.",
    "",
    "This primitive consumes one already verified record and one row-major source",
    "matrix (optionally one bounded output-row window). It returns",
    "`(rows, columns, scales, trits, reconstruction, objective, record_digest)`,",
    "with scales flattened as `plane -> rows * (columns / 128)` and trits as",
    "`plane -> rows * columns`.",
    "It performs no source-model admission or package publication; callers must",
    "bind the returned record digest and solver settings into their own receipt.",
]
SETTINGS = dict(planes=2, max_iterations=6, em_restarts=2)


def f32(a):
    return np.ascontiguousarray(a, dtype="<f4").tobytes()


def build(native, root, rows=ROWS, columns=COLUMNS, curvature="guided-fisher", damping=0.03125, seed=4):
    rng = np.random.default_rng(seed)
    n = columns + 44
    builder = native.KroneckerEvidenceBuilder(str(root), 7, "layers.0.q_proj", rows, columns, curvature, *DIGESTS,
                                              damping)
    x = rng.uniform(-1, 1, (n, columns)).astype(np.float32)
    g = rng.uniform(-1, 1, (n, rows)).astype(np.float32)
    factors = None if curvature == "input-hessian" else f32(g)
    builder.append_batch(f32(x), n, output_factors_f32le=factors)
    builder.finish()
    return (root / "000007.d2kf").read_bytes()


@pytest.fixture(scope="module")
def record(native, tmp_path_factory):
    return build(native, tmp_path_factory.mktemp("evidence"))


@pytest.fixture(scope="module")
def weights():
    return np.random.default_rng(11).normal(0, 0.1, (ROWS, COLUMNS)).astype(np.float32)


def contract(native, text):
    return pytest.raises(native.KroneckerContractError, match="^" + text + "$")


def block_metric(fields, row, group):
    """G(g)[a][b] × c(row), then + λ on the diagonal and + 0.0 elsewhere."""
    m = fields["blocks"][group] * fields["output"][row] + 0.0
    m[np.diag_indices(128)] += fields["damping"]
    return m


def test_documentation_and_signature(native):
    f = native.fit_kronecker_ternary
    assert f.__doc__ == "\n".join(DOC_LINES)
    assert f.__text_signature__ == SIGNATURE[len("fit_kronecker_ternary"):]
    params = inspect.signature(f).parameters
    assert list(params) == ["weights_f32le", "evidence_d2kf", "planes", "max_iterations", "ridge", "em_restarts",
                            "ridge_condition_limit", "scale_precision", "softened_relay", "modulated_relay",
                            "row_start", "row_count"]
    assert [p.kind for p in params.values()][2:] == [inspect.Parameter.KEYWORD_ONLY] * 10
    assert params["scale_precision"].default == "f16" and params["row_count"].default is None


@pytest.mark.parametrize("precision", ["f16", "f32"])
@pytest.mark.parametrize("planes", [1, 2, 3])
def test_every_block_equals_the_dense_fit_under_its_metric(native, record, weights, precision, planes):
    fields = parse_d2kf(record)
    settings = dict(planes=planes, max_iterations=5, ridge=1e-8, em_restarts=2, ridge_condition_limit=1e6,
                    scale_precision=precision, softened_relay=True, modulated_relay=planes == 3)
    rows, columns, scales, trits, recon, objective, digest = native.fit_kronecker_ternary(
        f32(weights), record, **settings)
    assert (rows, columns, digest) == (ROWS, COLUMNS, record[-32:].hex())
    assert len(scales) == len(trits) == planes
    assert all(len(s) == ROWS * 2 for s in scales) and all(len(t) == ROWS * COLUMNS for t in trits)
    total = 0.0
    for r in range(ROWS):
        for g in range(2):
            block = weights[r, 128 * g:128 * g + 128]
            m = block_metric(fields, r, g)
            s, t, rec, obj = native.fit_joint_ternary_dense(block, m.ravel(), *settings.values())
            at = slice(r * COLUMNS + 128 * g, r * COLUMNS + 128 * g + 128)
            assert [scales[p][r * 2 + g] for p in range(planes)] == s
            assert [trits[p][at] for p in range(planes)] == t
            assert recon[at] == rec
            total += obj
            # Independent recomputation: Σ_p s_p t_p in float32, and eᵀ M e exactly.
            planes_f32 = np.array(t, dtype=np.float32) * np.array(s, dtype=np.float32)[:, None]
            want = planes_f32[0]
            for p in range(1, planes):
                want = (want + planes_f32[p]).astype(np.float32)
            assert np.array_equal(np.array(rec, dtype=np.float32), want)
            e = block.astype(np.float64) - want.astype(np.float64)
            assert obj == pytest.approx(float(e @ m @ e), rel=1e-9, abs=1e-300)
            if r == g == 0:
                ef = [Fraction(float(x)) - Fraction(float(y)) for x, y in zip(block, want)]
                exact = sum(ef[a] * sum(Fraction(float(m[a, b])) * ef[b] for b in range(128)) for a in range(128))
                assert obj == pytest.approx(float(exact), rel=1e-12, abs=1e-300)
    assert objective == total
    assert set(np.unique(np.array(trits))) <= {-1, 0, 1}


def test_windows_concatenate_to_the_full_call(native, record, weights):
    full = native.fit_kronecker_ternary(f32(weights), record, **SETTINGS)
    head = native.fit_kronecker_ternary(f32(weights[:1]), record, row_count=1, **SETTINGS)
    tail = native.fit_kronecker_ternary(f32(weights[1:]), record, row_start=1, **SETTINGS)
    last = native.fit_kronecker_ternary(f32(weights[-1:]), record, row_start=ROWS - 1, row_count=1, **SETTINGS)
    assert (head[0], tail[0], last[0]) == (1, ROWS - 1, 1)
    for k in (2, 3):
        assert [h + t for h, t in zip(head[k], tail[k])] == full[k]
        assert [f[-len(x):] for f, x in zip(full[k], last[k])] == last[k]
    assert head[4] + tail[4] == full[4] and full[4][-COLUMNS:] == last[4]
    assert head[6] == tail[6] == last[6] == full[6]
    # The same call twice, and with the keyword defaults spelled out, gives the same tuple.
    assert native.fit_kronecker_ternary(f32(weights), record, **SETTINGS) == full
    defaults = native.fit_kronecker_ternary(f32(weights), record)
    assert defaults == native.fit_kronecker_ternary(
        f32(weights), record, planes=3, max_iterations=16, ridge=1e-8, em_restarts=4, ridge_condition_limit=1e6,
        scale_precision="f16", softened_relay=False, modulated_relay=False, row_start=0, row_count=None)
    assert len(defaults[2]) == 3


def test_checks_in_their_order(native, record, weights):
    good = f32(weights)
    flipped = bytearray(record)
    flipped[300] ^= 1
    flipped = bytes(flipped)
    cases = [
        (dict(weights_f32le=b"\0" * 13, evidence_d2kf=flipped, scale_precision="F16"),
         "scale_precision must be 'f32' or 'f16'"),
        (dict(weights_f32le=b"\0" * 13, evidence_d2kf=flipped), "weights requires 12 bytes, got 13"),
        (dict(weights_f32le=b"\0" * 13, evidence_d2kf=b"junk"), "weights requires 12 bytes, got 13"),
        (dict(weights_f32le=good, evidence_d2kf=record, row_start=ROWS + 1, planes=0),
         "row_start exceeds D2KF output rows"),
        (dict(weights_f32le=good, evidence_d2kf=record, row_start=ROWS),
         "row_count must select at least one row within D2KF output rows"),
        (dict(weights_f32le=good, evidence_d2kf=record, row_count=0),
         "row_count must select at least one row within D2KF output rows"),
        (dict(weights_f32le=good, evidence_d2kf=record, row_start=2, row_count=2),
         "row_count must select at least one row within D2KF output rows"),
        (dict(weights_f32le=good, evidence_d2kf=record, row_start=1, row_count=1, planes=0),
         "weights requires 256 f32 values, got 768"),
        (dict(weights_f32le=good, evidence_d2kf=record, planes=0), r"joint ternary plane count must be in 1\.\.=3, got 0"),
        (dict(weights_f32le=good, evidence_d2kf=record, planes=4), r"joint ternary plane count must be in 1\.\.=3, got 4"),
    ]
    for call, message in cases:
        with contract(native, message):
            native.fit_kronecker_ternary(call.pop("weights_f32le"), call.pop("evidence_d2kf"), **call)
    with pytest.raises(native.KroneckerContractError, match="checksum") as caught:
        native.fit_kronecker_ternary(good, flipped)
    assert isinstance(caught.value, ValueError)
    with pytest.raises(native.KroneckerContractError, match="^malformed Kronecker evidence"):
        native.fit_kronecker_ternary(good, record[:-1])
    # A NaN in block 1 of row 2, at index 9 of that block.
    poisoned = weights.copy()
    poisoned[2, 128 + 9] = np.nan
    with contract(native, "weight at index 9 is not finite"):
        native.fit_kronecker_ternary(f32(poisoned), record, **SETTINGS)
    with contract(native, "max_iterations must be greater than zero"):
        native.fit_kronecker_ternary(good, record, max_iterations=0)
    with contract(native, "memory allocation failed because .*"):
        native.fit_kronecker_ternary(good, record, em_restarts=2 ** 63)


def test_argument_faults_name_the_argument(native, record, weights):
    good = f32(weights)
    f = native.fit_kronecker_ternary
    for args, kwargs, error, text in [
        ((bytearray(good), record), {}, TypeError, "weights_f32le"),
        ((memoryview(good), record), {}, TypeError, "weights_f32le"),
        ((good, bytearray(record)), {}, TypeError, "evidence_d2kf"),
        ((good, record), dict(planes=-1), OverflowError, ""),
        ((good, record), dict(planes="3"), TypeError, "planes"),
        ((good, record), dict(max_iterations=2 ** 64), OverflowError, ""),
        ((good, record), dict(ridge="x"), TypeError, "ridge"),
        ((good, record), dict(em_restarts=1.0), TypeError, "em_restarts"),
        ((good, record), dict(scale_precision=b"f16"), TypeError, "scale_precision"),
        ((good, record), dict(softened_relay=1), TypeError, "softened_relay"),
        ((good, record), dict(modulated_relay=None), TypeError, "modulated_relay"),
        ((good, record), dict(row_start=-1), OverflowError, ""),
        ((good, record), dict(row_count=-1), OverflowError, ""),
        ((good, record), dict(row_count="1"), TypeError, "row_count"),
        ((good, record, 3), {}, TypeError, ""),
        ((good,), {}, TypeError, ""),
        ((good, record), dict(rows=1), TypeError, ""),
    ]:
        with pytest.raises(error, match=text or None):
            f(*args, **kwargs)


def test_bytes_subclasses_and_input_immutability(native, record, weights):
    class Blob(bytes):
        pass

    w, r = Blob(f32(weights)), Blob(record)
    before = (bytes(w), bytes(r))
    out = native.fit_kronecker_ternary(w, r, **SETTINGS)
    assert out == native.fit_kronecker_ternary(f32(weights), record, **SETTINGS)
    assert (bytes(w), bytes(r)) == before


def test_input_hessian_records(native, tmp_path, weights):
    # An input-Hessian record has unit output curvature: each block's metric is G + λI.
    record = build(native, tmp_path, curvature="input-hessian", damping=0.5)
    fields = parse_d2kf(record)
    assert list(fields["output"]) == [1.0] * ROWS
    out = native.fit_kronecker_ternary(f32(weights), record, **SETTINGS)
    s, t, rec, obj = native.fit_joint_ternary_dense(weights[1, :128], block_metric(fields, 1, 0).ravel(), 2, 6,
                                                    1e-8, 2, 1e6, "f16", False, False)
    assert out[4][COLUMNS:COLUMNS + 128] == rec
