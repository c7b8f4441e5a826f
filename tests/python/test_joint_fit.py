"""fit_joint_ternary_dense: the joint ternary fit under one dense metric, checked with numpy."""

import inspect
import itertools

import numpy as np
import pytest

DOC_SIGNATURE = (
    "fit_joint_ternary_dense(weights, metric, planes, max_iterations, ridge, em_restarts, "
    "ridge_condition_limit, scale_precision, softened_relay, modulated_relay)"
)


def fit(native, weights, metric, planes=1, max_iterations=4, ridge=1e-6, em_restarts=2,
        ridge_condition_limit=1e6, scale_precision="f32", softened_relay=False, modulated_relay=False):
    return native.fit_joint_ternary_dense(
        weights, metric, planes, max_iterations, ridge, em_restarts, ridge_condition_limit,
        scale_precision, softened_relay, modulated_relay)


def random_group(rng, n):
    w = rng.standard_normal(n).astype(np.float32)
    a = rng.standard_normal((n + 3, n))
    m = a.T @ a / n
    m = (m + m.T) / 2
    return w, m


def test_documentation_and_signature(native):
    f = native.fit_joint_ternary_dense
    assert f.__doc__.startswith("Fit additive ternary planes against one dense PSD curvature group.\n\n")
    assert f.__doc__.endswith("intentionally kept in the caller's evidence receipt rather than discarded\n"
                              "into a global side channel.")
    assert f.__text_signature__ == DOC_SIGNATURE[len("fit_joint_ternary_dense"):]
    params = list(inspect.signature(f).parameters.values())
    assert [p.name for p in params] == ["weights", "metric", "planes", "max_iterations", "ridge", "em_restarts",
                                        "ridge_condition_limit", "scale_precision", "softened_relay",
                                        "modulated_relay"]
    assert all(p.default is inspect.Parameter.empty for p in params)


def test_one_weight_is_exact(native):
    assert fit(native, [0.5], [1.0]) == ([0.5], [[1]], [0.5], 0.0)


def test_keywords_and_positions_are_interchangeable(native):
    rng = np.random.default_rng(3)
    w, m = random_group(rng, 8)
    args = dict(weights=w.tolist(), metric=m.ravel().tolist(), planes=2, max_iterations=6, ridge=1e-6,
                em_restarts=3, ridge_condition_limit=1e6, scale_precision="f16", softened_relay=True,
                modulated_relay=False)
    assert native.fit_joint_ternary_dense(**args) == native.fit_joint_ternary_dense(*args.values())


@pytest.mark.parametrize("call, message", [
    (dict(scale_precision="F16"), "scale_precision must be 'f32' or 'f16'"),
    (dict(scale_precision="f64"), "scale_precision must be 'f32' or 'f16'"),
    (dict(weights=[1.0, 2.0], metric=[1.0, 0.0, 1.0]), "metric must contain 4 values for a 2x2 group, got 3"),
    (dict(weights=[1.0, 2.0], metric=[1.0, 0.0, 1.0], scale_precision="bad"),
     "metric must contain 4 values for a 2x2 group, got 3"),
    (dict(weights=[], metric=[1.0, 2.0], scale_precision="bad"), "weights must not be empty"),
    (dict(planes=0), "joint ternary plane count must be in 1..=3, got 0"),
    (dict(planes=4), "joint ternary plane count must be in 1..=3, got 4"),
    (dict(planes=0, weights=[1.0, 1.0], metric=[1.0, 2.0, 2.0, 1.0]),
     "dense metric is not positive semidefinite at pivot 1"),
    (dict(weights=[1.0, 1.0], metric=[1.0, 0.5, 0.4, 1.0]), "dense metric is asymmetric at (0, 1)"),
    (dict(weights=[1.0, 1.0], metric=[0.0, 0.0, 0.0, 0.0]), "metric must contain a positive scored direction"),
    (dict(weights=[1.0], metric=[float("nan")]), "dense metric entry (0, 0) is not finite"),
    (dict(ridge=0.0), "ridge must be finite and greater than zero"),
    (dict(ridge=-0.0), "ridge must be finite and greater than zero"),
    (dict(ridge=float("inf")), "ridge must be finite and greater than zero"),
    (dict(ridge_condition_limit=1.0), "ridge_condition_limit must be finite and greater than one"),
    (dict(max_iterations=0), "max_iterations must be greater than zero"),
    (dict(em_restarts=0), "em_restarts must be greater than zero"),
    (dict(weights=[float("inf")]), "weight at index 0 is not finite"),
    (dict(weights=[1e300]), "weight at index 0 is not finite"),  # overflows f32
    (dict(weights=[1e5], scale_precision="f16"), "scale for plane 0 is not deployment-representable"),
    # starts beyond what any container can hold: a failure of the fit, with the allocator's text
    (dict(em_restarts=2**62),
     "memory allocation failed because the computed capacity exceeded the collection's maximum"),
    (dict(em_restarts=2**64 - 1),
     "memory allocation failed because the computed capacity exceeded the collection's maximum"),
])
def test_checks_raise_value_error_with_the_message_alone(native, call, message):
    base = dict(weights=[0.5], metric=[1.0])
    base.update(call)
    with pytest.raises(ValueError) as info:
        fit(native, **base)
    assert str(info.value) == message
    assert info.value.args == (message,)


@pytest.mark.parametrize("call, message", [
    (dict(weights=5), "argument 'weights': 'int' object cannot be converted to 'Sequence'"),
    (dict(weights="abc"), "argument 'weights': Can't extract `str` to `Vec`"),
    (dict(weights=[1.0, "x"]), "argument 'weights': must be real number, not str"),
    (dict(metric=[None]), "argument 'metric': must be real number, not NoneType"),
    (dict(planes=1.0), "argument 'planes': 'float' object cannot be interpreted as an integer"),
    (dict(ridge="1e-6"), "argument 'ridge': must be real number, not str"),
    (dict(em_restarts=None), "argument 'em_restarts': 'NoneType' object cannot be interpreted as an integer"),
    (dict(ridge_condition_limit=[]), "argument 'ridge_condition_limit': must be real number, not list"),
    (dict(scale_precision=16), "argument 'scale_precision': 'int' object cannot be converted to 'PyString'"),
    (dict(softened_relay=1), "argument 'softened_relay': 'int' object cannot be converted to 'PyBool'"),
    (dict(modulated_relay=None), "argument 'modulated_relay': 'NoneType' object cannot be converted to 'PyBool'"),
])
def test_conversion_errors_name_their_parameter_before_any_check(native, call, message):
    base = dict(weights=[], metric=[], planes=0)  # every later check would fail too
    base.update(call)
    with pytest.raises(TypeError) as info:
        fit(native, **base)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [dict(planes=-1), dict(max_iterations=2**64), dict(weights=[10**400])])
def test_out_of_range_numbers_raise_overflow_error(native, call):
    base = dict(weights=[], metric=[])
    base.update(call)
    with pytest.raises(OverflowError) as info:
        fit(native, **base)
    assert str(info.value).startswith(f"argument '{next(iter(call))}': ")


def test_missing_and_extra_arguments_are_type_errors(native):
    with pytest.raises(TypeError):
        native.fit_joint_ternary_dense([0.5], [1.0], 1, 4, 1e-6, 2, 1e6, "f32", False)
    with pytest.raises(TypeError):
        fit(native, [0.5], [1.0], colour="blue")


def test_numbers_convert_through_python_float(native):
    class Half:
        def __float__(self):
            return 0.5

    assert fit(native, [Half()], [np.float64(1.0)], planes=np.int64(1), ridge=np.float32(1e-6)) == \
        ([0.5], [[1]], [0.5], 0.0)
    scales, trits, recon, objective = fit(native, (0.1,), (2,))
    assert scales == [float(np.float32(0.1))]
    assert recon == scales


def numpy_objective(w, recon, m):
    e = w.astype(np.float64) - np.asarray(recon, dtype=np.float32).astype(np.float64)
    return float(e @ m @ e)


@pytest.mark.parametrize("n", [1, 5, 32, 128])
def test_random_groups_agree_with_numpy(native, n):
    rng = np.random.default_rng(n)
    for trial in range(3):
        w, m = random_group(rng, n)
        previous = np.inf
        for planes in (1, 2, 3):
            scales, trits, recon, objective = fit(
                native, w.tolist(), m.ravel().tolist(), planes=planes, max_iterations=8, em_restarts=3,
                scale_precision="f16", softened_relay=trial > 0, modulated_relay=trial > 1)
            assert len(scales) == planes and len(trits) == planes and len(recon) == n
            assert all(float(np.float16(s)) == s for s in scales)
            assert all(s >= 0 for s in scales)
            assert all(set(t) <= {-1, 0, 1} and len(t) == n for t in trits)
            expected = np.zeros(n, dtype=np.float32)
            for s, t in zip(scales, trits):
                expected = (expected + np.float32(s) * np.asarray(t, dtype=np.float32)).astype(np.float32)
            assert recon == expected.tolist()
            ref = numpy_objective(w, recon, m)
            assert objective == pytest.approx(ref, rel=1e-9, abs=1e-12)
            assert objective <= previous
            previous = objective
            again = fit(native, w.tolist(), m.ravel().tolist(), planes=planes, max_iterations=8, em_restarts=3,
                        scale_precision="f16", softened_relay=trial > 0, modulated_relay=trial > 1)
            assert again == (scales, trits, recon, objective)


def exhaustive_bound(w, m, planes):
    """The least objective over every trit assignment with unconstrained least-squares scales."""
    n = len(w)
    w64 = w.astype(np.float64)
    best = np.inf
    for flat in itertools.product((-1, 0, 1), repeat=n * planes):
        t = np.array(flat, dtype=np.float64).reshape(planes, n)
        g = t @ m @ t.T
        s = np.linalg.lstsq(g, t @ m @ w64, rcond=None)[0]
        e = w64 - s @ t
        best = min(best, float(e @ m @ e))
    return max(best, 0.0)


@pytest.mark.parametrize("n, planes", [(3, 1), (5, 1), (6, 1), (3, 2), (4, 2)])
def test_never_below_the_exhaustive_bound_and_close_on_easy_cases(native, n, planes):
    rng = np.random.default_rng(100 + 10 * n + planes)
    for trial in range(2):
        w, m = random_group(rng, n)
        m = m + 0.5 * np.eye(n)  # well conditioned: an easy case
        bound = exhaustive_bound(w, m, planes)
        _, _, _, objective = fit(native, w.tolist(), m.ravel().tolist(), planes=planes, max_iterations=16,
                                 em_restarts=4, softened_relay=True, modulated_relay=True)
        # The f32 reconstruction may sit a rounding off the planes' span, so the bound holds
        # to about f32 precision rather than exactly.
        assert objective >= bound * (1 - 1e-5) - 1e-9
        # The ridge and f32 scales keep the fit a hair above the exact optimum at best; a
        # local optimum may cost more, but not much on well-conditioned small groups.
        assert objective <= bound * 1.5 + 1e-6


def test_exact_ternary_groups_are_recovered(native):
    rng = np.random.default_rng(7)
    t = rng.integers(-1, 2, size=64)
    t[0] = 1
    w = (0.375 * t).astype(np.float32)
    scales, trits, recon, objective = fit(native, w.tolist(), np.eye(64).ravel().tolist())
    assert scales == [0.375]
    assert trits == [t.tolist()]
    assert objective == 0.0
