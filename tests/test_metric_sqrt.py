"""Square root and inverse square root of the Coulomb metric on its retained eigenspace.

References: scipy.linalg.sqrtm for full-rank metrics (a random SPD matrix and the def2-SVP-RI metric of
water from PySCF), an explicit numpy.linalg.eigh projection for truncated ones, and the NumPy formulas
of the quality figures."""
import inspect
import json

import numpy as np
import pytest
import scipy.linalg

import tavrel

from conftest import run_python

ENTRIES = ["compute_metric_sqrt", "apply_metric_sqrt", "apply_metric_inv_sqrt", "verify_metric_identity"]
EPS = np.finfo(float).eps


def spd(n, seed=0, shift=0.1):
    a = np.random.default_rng(seed).normal(size=(n, n))
    return a @ a.T + shift * np.eye(n)


def rank_deficient(n, rank, seed=1):
    b = np.random.default_rng(seed).normal(size=(n, rank))
    return b @ b.T


@pytest.fixture(scope="module")
def water_metric():
    """(P|Q) of the def2-SVP-RI set of water, as PySCF builds it (a Fortran-ordered array)."""
    from pyscf import df, gto
    from water import WATER

    mol = gto.M(atom=WATER, basis="def2-svp", verbose=0)
    return df.addons.make_auxmol(mol, "def2-svp-ri").intor("int2c2e")


def projected(metric, threshold):
    """v^(1/2), v^(-1/2) and the projector on the eigenvalues above `threshold`, from numpy.linalg.eigh."""
    w, u = np.linalg.eigh(metric)
    keep = w > threshold
    u, w = u[:, keep], w[keep]
    return (u * np.sqrt(w)) @ u.T, (u / np.sqrt(w)) @ u.T, u @ u.T


def identity_error(metric, inv_sqrt, projector):
    return np.abs(inv_sqrt @ metric @ inv_sqrt - projector).max()


# ---- full-rank metrics against sqrtm ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["random", "water"])
def test_full_rank_metric_against_sqrtm(name, water_metric):
    metric = spd(30) if name == "random" else water_metric
    n = metric.shape[0]
    ref_sqrt = np.real(scipy.linalg.sqrtm(metric))
    ref_inv = np.linalg.inv(ref_sqrt)
    w = np.linalg.eigvalsh(metric)

    r = tavrel.compute_metric_sqrt(metric)
    v, s = r["eigenvecs_kept"], r["sqrt_eigenvals"]
    assert (r["n_total"], r["n_kept"], r["n_negative"], r["n_zero"]) == (n, n, 0, 0)
    assert r["threshold_used"] == 1e-10
    np.testing.assert_allclose(r["eigenvals"], w, rtol=1e-12, atol=1e-12 * w[-1])
    np.testing.assert_allclose(s, np.sqrt(w), rtol=1e-10)
    np.testing.assert_allclose(r["inv_sqrt_eigenvals"], 1 / np.sqrt(w), rtol=1e-10)
    assert r["condition_number"] == pytest.approx(w[-1] / w[0], rel=1e-8)
    np.testing.assert_allclose(v.T @ v, np.eye(n), atol=1e-12)
    np.testing.assert_allclose((v * s) @ v.T, ref_sqrt, atol=1e-12 * np.abs(ref_sqrt).max())
    np.testing.assert_allclose((v * r["inv_sqrt_eigenvals"]) @ v.T, ref_inv, atol=1e-10 * np.abs(ref_inv).max())
    assert r["reconstruction_error"] < 1e-14
    assert r["reconstruction_error"] == pytest.approx(
        np.linalg.norm(metric - (v * s**2) @ v.T) / np.linalg.norm(metric), abs=1e-15)
    rounding = 1e2 * EPS * r["condition_number"]  # v^(-1/2) v v^(-1/2) - I is zero up to this
    assert 0 <= r["identity_error"] < rounding
    assert r["identity_error"] == pytest.approx(identity_error(metric, ref_inv, np.eye(n)), abs=rounding)
    assert tavrel.verify_metric_identity(metric) == r["identity_error"]

    x = np.random.default_rng(2).normal(size=(n, 5))
    np.testing.assert_allclose(tavrel.apply_metric_sqrt(metric, x), ref_sqrt @ x, atol=1e-11 * np.abs(ref_sqrt @ x).max())
    np.testing.assert_allclose(tavrel.apply_metric_inv_sqrt(metric, x), ref_inv @ x,
                               atol=1e-9 * np.abs(ref_inv @ x).max())


# ---- truncated metrics against an eigh projection -----------------------------------------------------

@pytest.mark.parametrize("n,rank,threshold", [(12, 5, None), (12, 7, 1e-6), (20, 19, 1e-8)])
def test_rank_deficient_metric_acts_on_the_retained_eigenspace(n, rank, threshold):
    metric = rank_deficient(n, rank)
    t = 1e-10 if threshold is None else threshold
    ref_sqrt, ref_inv, projector = projected(metric, t)
    x = np.random.default_rng(3).normal(size=(n, 4))

    r = tavrel.compute_metric_sqrt(metric, threshold)
    assert (r["n_kept"], r["n_zero"], r["n_negative"]) == (rank, n - rank, 0)
    assert r["threshold_used"] == t
    assert r["eigenvecs_kept"].shape == (n, rank)
    w = np.linalg.eigvalsh(metric)
    assert r["condition_number"] == pytest.approx(w[-1] / w[n - rank], rel=1e-8)
    # the dropped eigenvalues are rounding-sized: the expansion still rebuilds the metric
    assert r["reconstruction_error"] < 1e-13
    assert r["identity_error"] < 1e-10

    sq = tavrel.apply_metric_sqrt(metric, x, threshold)
    inv = tavrel.apply_metric_inv_sqrt(metric, x, threshold)
    np.testing.assert_allclose(sq, ref_sqrt @ x, atol=1e-11)
    np.testing.assert_allclose(inv, ref_inv @ x, atol=1e-8 * np.abs(ref_inv @ x).max())
    # v^(-1/2) then v^(1/2): the projection of x, not x
    back = tavrel.apply_metric_sqrt(metric, inv, threshold)
    np.testing.assert_allclose(back, projector @ x, atol=1e-9)
    assert np.abs(back - x).max() > 0.1


def test_dropping_true_eigenvalues_shows_in_the_reconstruction_not_the_identity():
    w = np.array([1e-3, 1e-2, 0.5, 1.0, 2.0, 4.0])
    q = np.linalg.qr(np.random.default_rng(4).normal(size=(6, 6)))[0]
    metric = (q * w) @ q.T
    ref_sqrt, ref_inv, projector = projected(metric, 0.05)
    r = tavrel.compute_metric_sqrt(metric, 0.05)
    assert (r["n_kept"], r["n_zero"], r["threshold_used"]) == (4, 2, 0.05)
    assert r["condition_number"] == pytest.approx(8.0)
    assert r["reconstruction_error"] == pytest.approx(np.hypot(1e-3, 1e-2) / np.linalg.norm(w), rel=1e-10)
    assert r["identity_error"] == pytest.approx(identity_error(metric, ref_inv, projector), abs=1e-13)
    assert r["identity_error"] < 1e-13


# ---- the cases with fixed answers ---------------------------------------------------------------------

@pytest.mark.parametrize("metric,expected", [
    ([[4.0]], dict(eigenvals=[4.0], sqrt_eigenvals=[2.0], inv_sqrt_eigenvals=[0.5], condition_number=1.0,
                   n_kept=1, n_total=1, n_zero=0, n_negative=0, threshold_used=1e-10, reconstruction_error=0.0,
                   identity_error=0.0)),
    (np.eye(3), dict(sqrt_eigenvals=[1.0] * 3, condition_number=1.0, n_kept=3, n_total=3, n_negative=0, n_zero=0,
                     threshold_used=1e-10, reconstruction_error=0.0, identity_error=0.0)),
    (np.diag([1.0, -1.0]), dict(eigenvals=[-1.0, 1.0], n_kept=1, n_negative=1, n_zero=0, condition_number=1.0,
                                reconstruction_error=np.sqrt(2) / 2)),
    (np.diag([1.0, 1e-20, 1e-20, 1e-20]), dict(n_kept=1, n_zero=3, condition_number=1.0, identity_error=0.0)),
])
def test_fixed_results(metric, expected):
    r = tavrel.compute_metric_sqrt(np.array(metric, dtype=float))
    assert list(r) == ["sqrt_eigenvals", "inv_sqrt_eigenvals", "eigenvecs_kept", "eigenvals", "condition_number",
                       "n_kept", "n_total", "n_negative", "n_zero", "threshold_used", "reconstruction_error",
                       "identity_error"]
    for key, value in expected.items():
        if isinstance(value, int):
            assert type(r[key]) is int and r[key] == value, key
        else:
            np.testing.assert_allclose(r[key], value, rtol=1e-14, atol=1e-15, err_msg=key)
    assert type(r["condition_number"]) is float and r["eigenvals"].dtype == np.float64
    assert tavrel.apply_metric_sqrt(np.array([[4.0]]), np.array([[3.0]])).tolist() == [[6.0]]


@pytest.mark.parametrize("threshold,expected", [
    (None, 1e-10), (0.0, "floor"), (-1.0, "floor"), (float("nan"), "floor"), (-np.inf, "floor"),
    (1e-3, 1e-3), (np.float32(0.5), 0.5), (True, 1.0),
])
def test_threshold_used(threshold, expected):
    metric = np.diag([3.0, 1e5])
    floor = max(EPS * 1e5, 1e-15)
    r = tavrel.compute_metric_sqrt(metric, threshold)
    assert r["threshold_used"] == (floor if expected == "floor" else expected)
    assert tavrel.compute_metric_sqrt(np.eye(2) * 1e-3, 0.0)["threshold_used"] == 1e-15


def test_threshold_object_converts_like_float():
    class Cutoff:
        def __float__(self):
            return 4.0

    assert tavrel.compute_metric_sqrt(np.diag([3.0, 5.0]), threshold=Cutoff())["n_kept"] == 1


def test_a_tiny_asymmetry_is_accepted_and_one_triangle_is_read():
    # Within the tolerance: a row-major metric is read by its upper triangle, a column-major one by its
    # lower triangle (eigenvalues 2 ± the off-diagonal element read).
    d = 5e-11
    m = np.array([[2.0, 0.5 + d], [0.5, 2.0]])
    upper = tavrel.compute_metric_sqrt(m)["eigenvals"]
    lower = tavrel.compute_metric_sqrt(np.asfortranarray(m))["eigenvals"]
    np.testing.assert_allclose(upper, [1.5 - d, 2.5 + d], rtol=0, atol=4e-16)
    np.testing.assert_allclose(lower, [1.5, 2.5], rtol=0, atol=4e-16)
    # The identity measure uses the metric as given: the unread triangle shows.
    for given, triangle in [(m, np.triu(m) + np.triu(m, 1).T), (np.asfortranarray(m), np.tril(m) + np.tril(m, -1).T)]:
        expected = identity_error(m, np.linalg.inv(np.real(scipy.linalg.sqrtm(triangle))), np.eye(2))
        assert expected > 1e-11
        assert tavrel.verify_metric_identity(given) == pytest.approx(expected, rel=1e-4)
    strided = np.zeros((4, 4))
    strided[::2, ::2] = m
    np.testing.assert_array_equal(tavrel.compute_metric_sqrt(strided[::2, ::2])["eigenvals"], upper)


@pytest.mark.parametrize("layout", ["C", "F", "strided", "negative strides"])
def test_any_layout_gives_the_same_results(layout):
    metric, x = spd(9, seed=5), np.random.default_rng(6).normal(size=(9, 4))

    def laid_out(a):
        if layout == "F":
            return np.asfortranarray(a)
        if layout == "strided":
            big = np.zeros((2 * a.shape[0], 3 * a.shape[1]))
            big[::2, ::3] = a
            return big[::2, ::3]
        if layout == "negative strides":
            return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]
        return a

    m2, x2 = laid_out(metric), laid_out(x)
    for f, args in [(tavrel.apply_metric_sqrt, (x,)), (tavrel.apply_metric_inv_sqrt, (x,)),
                    (tavrel.verify_metric_identity, ())]:
        got = f(m2, *(laid_out(a) for a in args))
        np.testing.assert_allclose(got, f(metric, *args), rtol=1e-12, atol=1e-13)
        if isinstance(got, np.ndarray):
            assert got.flags.c_contiguous and not np.shares_memory(got, x2) and not np.shares_memory(got, m2)
    for one_column in (x2[:, :1], x2[:, 1:2]):
        np.testing.assert_allclose(tavrel.apply_metric_sqrt(m2, one_column),
                                   tavrel.apply_metric_sqrt(metric, np.ascontiguousarray(one_column)), rtol=1e-12)


def test_empty_columns():
    assert tavrel.apply_metric_sqrt(np.eye(3), np.zeros((3, 0))).shape == (3, 0)
    assert tavrel.apply_metric_inv_sqrt(np.eye(3), np.zeros((3, 0))).shape == (3, 0)


# ---- failures -----------------------------------------------------------------------------------------

SQRT, INV = tavrel.apply_metric_sqrt, tavrel.apply_metric_inv_sqrt
DECOMPOSE = "Failed to compute metric sqrt: "
SINGULAR = "Matrix is numerically singular: all eigenvalues < "


@pytest.mark.parametrize("call,message", [
    (lambda f: f(np.zeros((0, 0))), DECOMPOSE + "Matrix dimension must be positive"),
    (lambda f: f(np.zeros((3, 4))), DECOMPOSE + "Dimension mismatch: expected 3, got 4"),
    (lambda f: f(np.zeros((2, 0))), DECOMPOSE + "Dimension mismatch: expected 2, got 0"),
    (lambda f: f(np.zeros((2, 2))), DECOMPOSE + SINGULAR + "1.00e-10"),
    (lambda f: f(-np.eye(3)), DECOMPOSE + SINGULAR + "1.00e-10"),
    (lambda f: f(np.diag([1.0, 2.0]), 2.5), DECOMPOSE + SINGULAR + "2.50e0"),
    (lambda f: f(np.diag([1.0, 2.0]), 2.0), DECOMPOSE + SINGULAR + "2.00e0"),   # retained: strictly above
    (lambda f: f(np.diag([1.0, 2.0]), np.inf), DECOMPOSE + SINGULAR + "inf"),
    (lambda f: f(np.array([[1.0, 0.1], [0.0, 1.0]])), DECOMPOSE + "Matrix is not symmetric: ||A - A^T|| = 1.00e-1"),
    (lambda f: f(np.array([[1e6, 1.0], [0.0, 1e6]])), DECOMPOSE + "Matrix is not symmetric: ||A - A^T|| = 1.00e0"),
    (lambda f: f(np.array([[1.0, np.nan], [np.nan, 1.0]])), DECOMPOSE + "Matrix contains non-finite values"),
    (lambda f: f(np.array([[np.inf, 0.0], [0.0, 1.0]])), DECOMPOSE + "Matrix contains non-finite values"),
    (lambda f: f(np.array([[1.0, -np.inf], [-np.inf, 1.0]])), DECOMPOSE + "Matrix contains non-finite values"),
])
@pytest.mark.parametrize("entry", ENTRIES)
def test_decomposition_failures(entry, call, message):
    f = getattr(tavrel, entry)
    if entry.startswith("apply"):
        g = f
        f = lambda m, *t: g(m, np.ones((m.shape[0], 1)), *t)  # noqa: E731
    with pytest.raises(ValueError) as info:
        call(f)
    assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize("f,prefix", [(SQRT, "Failed to apply sqrt: "), (INV, "Failed to apply inv_sqrt: ")])
@pytest.mark.parametrize("x,got", [(np.ones((4, 2)), 4), (np.ones((2, 3)), 2), (np.ones((0, 3)), 0)])
def test_x_with_the_wrong_row_count(f, prefix, x, got):
    with pytest.raises(ValueError) as info:
        f(np.eye(3), x)
    assert str(info.value) == f"{prefix}Dimension mismatch: expected 3, got {got}"
    # a failing decomposition is reported first
    with pytest.raises(ValueError, match="^Failed to compute metric sqrt: Matrix is numerically singular"):
        f(np.zeros((3, 3)), x)


@pytest.mark.parametrize("call,argument", [
    (lambda: SQRT(np.eye(3), np.ones(3)), "x"),
    (lambda: SQRT(np.eye(3), np.ones((3, 1, 1))), "x"),
    (lambda: INV(np.eye(3), [[1.0]] * 3), "x"),
    (lambda: INV(np.eye(3), np.ones((3, 1), dtype=np.float32)), "x"),
    (lambda: tavrel.compute_metric_sqrt(np.eye(3, dtype=np.float32)), "metric"),
    (lambda: tavrel.compute_metric_sqrt(np.eye(3, dtype=np.int64)), "metric"),
    (lambda: tavrel.compute_metric_sqrt(np.eye(3, dtype=complex)), "metric"),
    (lambda: tavrel.compute_metric_sqrt(np.ones(3)), "metric"),
    (lambda: tavrel.verify_metric_identity(np.eye(3).tolist()), "metric"),
    (lambda: tavrel.verify_metric_identity(np.eye(3), "1e-10"), "threshold"),
    (lambda: tavrel.compute_metric_sqrt(np.eye(3), threshold=1j), "threshold"),
    (lambda: SQRT(np.eye(3), np.ones((3, 1)), [1e-10]), "threshold"),
])
def test_wrong_argument_types(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


@pytest.mark.parametrize("call,text", [
    (lambda: tavrel.compute_metric_sqrt(), "missing 1 required positional argument: 'metric'"),
    (lambda: SQRT(np.eye(2)), "missing 1 required positional argument: 'x'"),
    (lambda: tavrel.verify_metric_identity(np.eye(2), 1e-10, 3), "takes from 1 to 2 positional arguments but 3"),
    (lambda: INV(np.eye(2), np.eye(2), tol=1.0), "got an unexpected keyword argument 'tol'"),
])
def test_argument_matching(call, text):
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        call()


@pytest.mark.parametrize("entry,params,summary", [
    ("compute_metric_sqrt", ["metric", "threshold"], "Compute the square root decomposition of a metric tensor"),
    ("apply_metric_sqrt", ["metric", "x", "threshold"], "Apply v^{1/2} to a vector or matrix"),
    ("apply_metric_inv_sqrt", ["metric", "x", "threshold"], "Apply v^{-1/2} to a vector or matrix"),
    ("verify_metric_identity", ["metric", "threshold"], "Verify the identity v^{-1/2} v v^{-1/2} = I"),
])
def test_signatures_and_docstrings(entry, params, summary):
    f = getattr(tavrel, entry)
    sig = inspect.signature(f)
    assert list(sig.parameters) == params and sig.parameters["threshold"].default is None
    lines = f.__doc__.splitlines()
    assert lines[0] == summary
    assert "Parameters\n----------\nmetric : numpy.ndarray\n    Symmetric positive semi-definite matrix" in f.__doc__
    assert "\n\nReturns\n-------\n" in f.__doc__
    assert entry in tavrel.__all__


def test_registered_after_the_grid_functions():
    names = tavrel.__all__
    i = names.index("create_minimax_grid")
    assert names[i + 1:i + 5] == ENTRIES and names[i + 5] == "parse_pyscf_mol"


# ---- warnings -----------------------------------------------------------------------------------------

WARN_CHILD = """
import json, sys
import numpy as np
import tavrel
print("--", flush=True)
cases = {cases}
for name, (metric, threshold) in cases.items():
    print("== " + name, flush=True)
    tavrel.compute_metric_sqrt(np.array(metric, dtype=float), threshold)
"""

WARN_CASES = {
    "well conditioned": ([[2.0, 0.5], [0.5, 1.0]], None, []),
    "negative": ([[1.0, 0.0], [0.0, -1.0]], None,
                 ["Found 1 negative eigenvalues in metric tensor", "High reconstruction error: 7.07e-1"]),
    "half discarded": (np.diag([1.0, 1e-20, 1e-20, 1e-20]).tolist(), None,
                       ["More than half eigenvalues discarded: 3/4"]),
    "one of three kept": (np.diag([1.0, 0.0, 0.0]).tolist(), None, []),
    "ill conditioned": ([[1.0, 0.0], [0.0, 1e-13]], 1e-14, ["Matrix is severely ill-conditioned: κ = 1.00e13"]),
    "all four": (np.diag([-1.0, 1e-20, 1e-20, 1e-20, 1e-20, 1e-14, 1.0]).tolist(), 1e-15,
                 ["Found 1 negative eigenvalues in metric tensor", "More than half eigenvalues discarded: 5/7",
                  "Matrix is severely ill-conditioned: κ = 1.00e14", "High reconstruction error: 7.07e-1"]),
}


def warnings_of(env):
    cases = {k: (m, t) for k, (m, t, _) in WARN_CASES.items()}
    out = run_python(WARN_CHILD.format(cases=repr(cases)), env=env).stdout.split("--\n", 1)[1]
    found, current = {}, None
    for line in out.splitlines():
        if line.startswith("== "):
            current = found[line[3:]] = []
        else:
            rec = json.loads(line)
            assert rec["target"] == "tavrel_core::linalg::metric_sqrt" and rec["level"] == "WARN"
            assert list(rec["fields"]) == ["message"]
            current.append(rec["fields"]["message"])
    return found


def test_warnings_of_poor_metrics():
    found = warnings_of({})  # the default filter admits WARN of tavrel_core
    assert found == {k: w for k, (_, _, w) in WARN_CASES.items()}


def test_warnings_follow_the_filter():
    found = warnings_of({"TAVREL_LOG": "tavrel_core::linalg::metric_sqrt=error"})
    assert all(w == [] for w in found.values())


def test_warnings_do_not_change_the_result():
    metric = np.diag([-1.0, 1e-20, 1e-20, 1e-20, 1e-20, 1e-14, 1.0])
    r = tavrel.compute_metric_sqrt(metric, 1e-15)
    assert (r["n_kept"], r["n_negative"], r["n_zero"]) == (2, 1, 4)
    assert r["condition_number"] == pytest.approx(1e14)
    np.testing.assert_allclose(r["sqrt_eigenvals"], [1e-7, 1.0], rtol=1e-12)
