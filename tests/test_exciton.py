"""Exciton analysis, natural transition orbitals, oscillator strengths and absorption spectra (tavrel.bse)."""
import importlib.util
import inspect
import pathlib

import numpy as np
import pytest

import tavrel.bse as bse

from conftest import WATER, run_python

HARTREE_TO_EV = 27.2114
ROOT = pathlib.Path(__file__).resolve().parents[1]

FUNCTIONS = ["compute_oscillator_strengths", "compute_absorption_spectrum", "analyze_exciton",
             "compute_amplitude_heatmap", "compute_nto_decomposition", "compute_participation_ratio",
             "compute_hole_density", "compute_electron_density", "find_dominant_transition",
             "verify_svd_roundtrip", "compute_ntos", "compute_density_matrices", "analyze_exciton_simple"]


def rand(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape)


def layouts(x):
    """The same matrix as C-ordered, Fortran-ordered and strided (every second column of a wider array)."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    return [np.ascontiguousarray(x), np.asfortranarray(x), wide[:, ::2]]


def test_registration_order_and_signatures():
    assert [n for n in bse.__all__ if n not in ("BSETDAKernel", "DavidsonConfig")] == FUNCTIONS
    sig = inspect.signature(bse.compute_absorption_spectrum)
    assert list(sig.parameters) == ["eigenvalues", "oscillator_strengths", "energy_range", "n_points",
                                    "broadening", "broadening_type"]
    assert sig.parameters["broadening_type"].default == "lorentzian"
    assert str(inspect.signature(bse.analyze_exciton_simple)) == "(amplitude, energy=0.0)"
    for name in FUNCTIONS:
        assert inspect.signature(getattr(bse, name))


@pytest.mark.parametrize("name,signature,summary", [
    ("compute_oscillator_strengths", "(eigenvalues, eigenvectors, transition_dipoles)",
     "Compute oscillator strengths from BSE-TDA eigenvalues and eigenvectors"),
    ("compute_absorption_spectrum", '(eigenvalues, oscillator_strengths, energy_range=None, n_points=1000, '
     "broadening=0.1, broadening_type='lorentzian')", "Compute absorption spectrum with broadening"),
    ("analyze_exciton", "(eigenvalues, eigenvectors, nocc, nvirt, state_index)",
     "Analyze exciton character from BSE-TDA eigenvectors"),
    ("compute_amplitude_heatmap", "(eigenvector, nocc, nvirt)",
     "Compute amplitude heatmap |X^S_{ia}|\u00b2 for visualization"),
    ("compute_nto_decomposition", "(amplitude_matrix)", "Compute NTO decomposition via SVD"),
    ("compute_participation_ratio", "(nto_occupations)", "Compute participation ratio from NTO occupations"),
    ("compute_hole_density", "(amplitude_matrix)", "Compute hole density matrix in MO basis"),
    ("compute_electron_density", "(amplitude_matrix)", "Compute electron density matrix in MO basis"),
    ("find_dominant_transition", "(amplitude_squared)", "Find dominant i\u2192a transition"),
    ("verify_svd_roundtrip", "(u, s, vt, original, tolerance)", "Verify SVD roundtrip reconstruction"),
    ("compute_ntos", "(amplitude)", "Compute NTOs directly from amplitude matrix (test-compatible API)"),
    ("compute_density_matrices", "(amplitude)",
     "Compute density matrices from amplitude matrix (test-compatible API)"),
    ("analyze_exciton_simple", "(amplitude, energy=0.0)",
     "Analyze exciton from amplitude matrix with optional energy (test-compatible API)"),
])
def test_docstrings_open_with_signature_and_summary(name, signature, summary):
    fn = getattr(bse, name)
    assert str(inspect.signature(fn)) == signature
    paragraphs = fn.__doc__.split("\n\n")
    assert paragraphs[0] == summary
    assert "# Arguments" in paragraphs and "# Returns" in paragraphs


# ---- natural transition orbitals ---------------------------------------------------------------

def check_decomposition(x, u, s, vt):
    k = min(x.shape)
    assert u.shape == (x.shape[0], k) if x.shape[0] else u.shape == (0, 0)
    np.testing.assert_allclose(s, np.linalg.svd(x, compute_uv=False), rtol=0, atol=1e-12 * max(1, s.max(initial=0)))
    assert np.all(np.diff(s) <= 0)
    np.testing.assert_allclose(u.T @ u, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(vt @ vt.T, np.eye(k), atol=1e-12)
    np.testing.assert_allclose(u @ np.diag(s) @ vt, x, atol=1e-12)
    assert bse.verify_svd_roundtrip(u, s, vt, x, 1e-12)


@pytest.mark.parametrize("shape", [(3, 5), (5, 3), (4, 4), (1, 6), (6, 1), (8, 40)])
def test_nto_decomposition_against_numpy(shape):
    x = rand(shape, seed=sum(shape))
    _, s_ref, vt_ref = np.linalg.svd(x, full_matrices=False)
    for xv in layouts(x):
        r = bse.compute_nto_decomposition(xv)
        assert list(r) == ["u", "singular_values", "vt", "occupations"]
        check_decomposition(x, r["u"], r["singular_values"], r["vt"])
        # Right vectors agree with NumPy's up to sign (distinct random singular values).
        np.testing.assert_allclose(np.abs(np.sum(r["vt"] * vt_ref, axis=1)), 1.0, atol=1e-10)
        np.testing.assert_allclose(r["occupations"], s_ref**2 / np.sum(s_ref**2), atol=1e-14)
        n = bse.compute_ntos(xv)
        assert list(n) == ["occupations", "nto_occupations", "participation_ratio", "u", "singular_values", "vt"]
        np.testing.assert_array_equal(n["occupations"], r["occupations"])
        np.testing.assert_array_equal(n["nto_occupations"], r["occupations"])
        assert n["nto_occupations"] is not n["occupations"]
        lam = s_ref**2 / np.sum(s_ref**2)
        assert n["participation_ratio"] == pytest.approx(1.0 / np.sum(lam**2), rel=1e-13)


def orthonormal(n, seed):
    q, _ = np.linalg.qr(rand((n, n), seed))
    return q


@pytest.mark.parametrize("x", [
    np.eye(2),
    np.eye(3)[:, ::-1] * 2.0,
    np.array([[3.0, 0.0], [0.0, -1.0]]),
    np.zeros((2, 3)),
    np.ones((3, 5)),
    # degenerate and zero singular values in a rotated basis
    orthonormal(4, 1) @ np.diag([1.0, 1.0, 0.5, 0.0]) @ orthonormal(6, 2)[:4],
    (orthonormal(4, 3) @ np.diag([0.7, 0.7, 0.7, 1e-9]) @ orthonormal(6, 4)[:4]).T,
], ids=["identity", "antidiagonal", "negative-entry", "zero", "rank-one", "degenerate", "degenerate-tall"])
def test_degenerate_singular_values_give_a_true_decomposition(x):
    r = bse.compute_nto_decomposition(x)
    check_decomposition(x, r["u"], r["singular_values"], r["vt"])


@pytest.mark.parametrize("scale", [1e-300, 1e-160, 1e150, 1e300])
@pytest.mark.parametrize("shape", [(4, 7), (7, 4)])
def test_nto_decomposition_of_very_small_or_large_amplitudes(scale, shape):
    # The Gram matrices of such amplitudes underflow or overflow; the decomposition must not.
    x = rand(shape, 9)
    r = bse.compute_nto_decomposition(x * scale)
    ref = bse.compute_nto_decomposition(x)
    np.testing.assert_allclose(r["singular_values"], ref["singular_values"] * scale, rtol=1e-13)
    for key in ("u", "vt"):
        np.testing.assert_allclose(r[key], ref[key], rtol=0, atol=1e-13)
    np.testing.assert_allclose(r["u"] @ np.diag(r["singular_values"]) @ r["vt"], x * scale,
                               rtol=0, atol=1e-12 * np.abs(x * scale).max())


def test_nto_worked_cases():
    r = bse.compute_nto_decomposition(np.array([[-2.0]]))
    assert (r["u"].tolist(), r["singular_values"].tolist(), r["vt"].tolist(), r["occupations"].tolist()) == \
        ([[-1.0]], [2.0], [[1.0]], [1.0])
    r = bse.compute_ntos(np.eye(2))
    assert r["singular_values"].tolist() == [1.0, 1.0] and r["occupations"].tolist() == [0.5, 0.5]
    assert r["participation_ratio"] == 2.0
    r = bse.compute_ntos(np.zeros((2, 3)))
    assert r["occupations"].tolist() == [0.0, 0.0] and r["participation_ratio"] == 1.0
    assert r["vt"].tolist() == [[1, 0, 0], [0, 1, 0]] and r["u"].tolist() == [[1, 0], [0, 1]]
    # Shapes: a 2-D result without rows is (0, 0).
    r = bse.compute_nto_decomposition(np.zeros((0, 3)))
    assert r["u"].shape == (0, 0) and r["vt"].shape == (0, 0) and r["singular_values"].shape == (0,)
    assert bse.compute_nto_decomposition(np.zeros((3, 0)))["u"].shape == (3, 0)


def test_nto_results_are_the_same_at_every_blas_thread_count():
    code = ("import numpy as np, hashlib, tavrel.bse as b\n"
            "x = np.random.default_rng(3).standard_normal((30, 400))\n"
            "e = np.array([0.3]); v = x.reshape(-1, 1)\n"
            "r = b.analyze_exciton(e, v, 30, 400, 0)\n"
            "print(hashlib.sha1(b''.join(np.ascontiguousarray(r[k]).tobytes() for k in\n"
            "      ('nto_u', 'nto_vt', 'nto_singular_values', 'hole_density', 'electron_density'))).hexdigest())\n")
    outs = {run_python(code, env={"OPENBLAS_NUM_THREADS": t, "TAVREL_LOG": "off"}).stdout for t in ("1", "4")}
    assert len(outs) == 1


# ---- densities, heatmap, dominant transition, participation ratio -------------------------------

def test_densities_against_numpy():
    x = rand((4, 7), 5)
    for xv in layouts(x):
        h, e = bse.compute_hole_density(xv), bse.compute_electron_density(xv)
        np.testing.assert_allclose(h, x @ x.T, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(e, x.T @ x, rtol=1e-13, atol=1e-14)
        d = bse.compute_density_matrices(xv)
        assert list(d) == ["hole_density", "electron_density"]
        np.testing.assert_array_equal(d["hole_density"], h)
        np.testing.assert_array_equal(d["electron_density"], e)
    assert bse.compute_hole_density(np.zeros((0, 3))).shape == (0, 0)
    np.testing.assert_array_equal(bse.compute_electron_density(np.zeros((0, 3))), np.zeros((3, 3)))


@pytest.mark.parametrize("w,expected", [
    ([[0.1, 0.5], [0.5, 0.2]], (0, 1, 0.5)),
    ([[-1.0, -2.0]], (0, 0, 0.0)),
    ([[np.nan, 0.3], [0.3, np.nan]], (0, 1, 0.3)),
    (np.zeros((0, 3)), (0, 0, 0.0)),
])
def test_find_dominant_transition(w, expected):
    got = bse.find_dominant_transition(np.asarray(w, dtype=float))
    assert got == expected and type(got[0]) is int and type(got[2]) is float


@pytest.mark.parametrize("occ,pr", [([0.5, 0.5], 2.0), ([2.0], 0.25), ([1e-8], 1.0), ([], 1.0), ([np.nan], 1.0)])
def test_participation_ratio(occ, pr):
    assert bse.compute_participation_ratio(np.array(occ, dtype=float)) == pr


def test_amplitude_heatmap():
    v = np.array([1, -2, 3, 0.5, 0, 1.0])
    np.testing.assert_array_equal(bse.compute_amplitude_heatmap(v, 2, 3), [[1, 4, 9], [0.25, 0, 1]])
    np.testing.assert_array_equal(bse.compute_amplitude_heatmap(np.r_[v, v][::2], 3, 2), (np.r_[v, v][::2] ** 2).reshape(3, 2))
    with pytest.raises(RuntimeError) as e:
        bse.compute_amplitude_heatmap(v, 3, 3)
    assert str(e.value) == "Failed to compute amplitude heatmap: Dimension mismatch: Eigenvector length 6 != nocc*nvirt = 9"
    with pytest.raises(OverflowError):
        bse.compute_amplitude_heatmap(v, -1, 3)


def test_small_functions_read_strided_arrays():
    x = rand((3, 5), 13)
    w = x**2
    occ = np.abs(rand(8, 14))[::2]
    for wv in layouts(w):
        assert bse.find_dominant_transition(wv) == bse.find_dominant_transition(np.ascontiguousarray(w))
    assert bse.compute_participation_ratio(occ) == bse.compute_participation_ratio(occ.copy())
    u, s, vt = np.linalg.svd(x, full_matrices=False)
    for uv, xv in zip(layouts(u), layouts(x)):
        for vv in layouts(vt):
            assert bse.verify_svd_roundtrip(uv, np.repeat(s, 2)[::2], vv, xv, 1e-12)


# ---- analyze_exciton ---------------------------------------------------------------------------

ANALYSIS_KEYS = ["state_index", "excitation_energy", "excitation_energy_eV", "participation_ratio",
                 "amplitude_squared", "nto_occupations", "nto_singular_values", "hole_density",
                 "electron_density", "dominant_transition", "nto_u", "nto_vt"]
SIMPLE_KEYS = ["state_index", "excitation_energy", "excitation_energy_eV", "participation_ratio", "dominant_i",
               "dominant_a", "dominant_weight", "dominant_transition", "amplitude_squared", "occupations",
               "nto_occupations", "nto_singular_values", "nto_u", "nto_vt", "hole_density", "electron_density"]


def reference_analysis(x):
    s = np.linalg.svd(x, compute_uv=False)
    lam = s**2 / np.sum(s**2)
    w = x**2
    i, a = np.unravel_index(np.argmax(w), w.shape)
    return {"s": s, "lam": lam, "pr": 1 / np.sum(lam**2), "w": w, "dom": (int(i), int(a), float(w[i, a])),
            "hole": x @ x.T, "elec": x.T @ x}


def test_analyze_exciton_against_numpy_with_any_layout():
    nocc, nvirt, nroots = 3, 5, 4
    vecs = rand((nocc * nvirt, nroots), 7)
    vecs /= np.linalg.norm(vecs, axis=0)
    e = np.array([0.31, 0.35, 0.4, 0.52])
    for state in range(nroots):
        x = vecs[:, state].reshape(nocc, nvirt)
        ref = reference_analysis(x)
        for v in layouts(vecs):
            r = bse.analyze_exciton(e, v, nocc, nvirt, state)
            assert list(r) == ANALYSIS_KEYS
            assert r["state_index"] == state and r["excitation_energy"] == e[state]
            assert r["excitation_energy_eV"] == e[state] * HARTREE_TO_EV
            np.testing.assert_allclose(r["amplitude_squared"], ref["w"], rtol=1e-15)
            np.testing.assert_allclose(r["nto_singular_values"], ref["s"], atol=1e-13)
            np.testing.assert_allclose(r["nto_occupations"], ref["lam"], atol=1e-13)
            assert r["participation_ratio"] == pytest.approx(ref["pr"], rel=1e-12)
            np.testing.assert_allclose(r["hole_density"], ref["hole"], atol=1e-14)
            np.testing.assert_allclose(r["electron_density"], ref["elec"], atol=1e-14)
            assert r["dominant_transition"] == ref["dom"]
            check_decomposition(x, r["nto_u"], r["nto_singular_values"], r["nto_vt"])


def test_analyze_exciton_special_states():
    col = np.zeros((6, 1))
    col[5] = 1.0
    r = bse.analyze_exciton(np.array([0.5]), col, 2, 3, 0)
    assert r["excitation_energy_eV"] == pytest.approx(13.6057, abs=1e-12)
    assert r["dominant_transition"] == (1, 2, 1.0)
    assert r["nto_singular_values"].tolist() == [1.0, 0.0] and r["nto_occupations"].tolist() == [1.0, 0.0]
    assert r["participation_ratio"] == 1.0 and r["hole_density"].tolist() == [[0, 0], [0, 1]]
    # Two equal weights with opposite signs: the first in row-major order is dominant, PR 2.
    col = np.array([[0.0], [0.6], [-0.6], [0.0]])
    r = bse.analyze_exciton(np.array([0.2]), col, 2, 2, 0)
    assert r["dominant_transition"] == (0, 1, pytest.approx(0.36))
    np.testing.assert_allclose(r["nto_occupations"], [0.5, 0.5])
    assert r["participation_ratio"] == pytest.approx(2.0)
    # All zero: occupations stay zero.
    r = bse.analyze_exciton(np.array([0.2]), np.zeros((4, 1)), 2, 2, 0)
    assert r["nto_occupations"].tolist() == [0.0, 0.0] and r["participation_ratio"] == 1.0
    assert r["dominant_transition"] == (0, 0, 0.0)
    # Non-finite amplitudes flow into the results and are never the dominant transition.
    col = np.array([[np.nan], [0.6], [0.0], [0.8]])
    r = bse.analyze_exciton(np.array([np.nan]), col, 2, 2, 0)
    assert np.isnan(r["excitation_energy"]) and r["dominant_transition"] == (1, 1, pytest.approx(0.64))
    assert np.isnan(r["nto_singular_values"]).all() and np.isnan(r["hole_density"][0, 0])
    assert r["participation_ratio"] == 1.0
    # No occupied orbitals.
    r = bse.analyze_exciton(np.array([0.2]), np.zeros((0, 1)), 0, 3, 0)
    assert r["amplitude_squared"].shape == (0, 0) and r["nto_singular_values"].shape == (0,)
    assert r["participation_ratio"] == 1.0 and r["electron_density"].tolist() == np.zeros((3, 3)).tolist()


@pytest.mark.parametrize("e,v,nocc,nvirt,state,text", [
    (3, (7, 2), 2, 3, 0, "Dimension mismatch: Eigenvalues length 3 != eigenvectors columns 2"),
    (3, (7, 3), 2, 3, 0, "Dimension mismatch: n_trans 7 != nocc*nvirt = 6"),
    (3, (6, 3), 2, 3, 3, "Numerical error: state_index 3 >= n_roots 3"),
    (0, (6, 0), 2, 3, 0, "Numerical error: state_index 0 >= n_roots 0"),
])
def test_analyze_exciton_errors(e, v, nocc, nvirt, state, text):
    with pytest.raises(RuntimeError) as err:
        bse.analyze_exciton(np.ones(e), np.ones(v), nocc, nvirt, state)
    assert str(err.value) == "Failed to analyze exciton: " + text


def test_analyze_exciton_argument_types():
    with pytest.raises(TypeError, match="argument 'eigenvectors'"):
        bse.analyze_exciton(np.ones(1), np.ones(6), 2, 3, 0)
    with pytest.raises(TypeError, match="argument 'eigenvalues'"):
        bse.analyze_exciton(np.ones(1, dtype=np.float32), np.ones((6, 1)), 2, 3, 0)
    with pytest.raises(OverflowError):
        bse.analyze_exciton(np.ones(1), np.ones((6, 1)), 2, 3, -1)


def test_analyze_exciton_simple():
    x = rand((3, 4), 11)
    r = bse.analyze_exciton_simple(x, energy=0.5)
    assert list(r) == SIMPLE_KEYS
    ref = bse.analyze_exciton(np.array([0.5]), x.reshape(-1, 1), 3, 4, 0)
    for key in ANALYSIS_KEYS:
        if isinstance(ref[key], np.ndarray):
            np.testing.assert_array_equal(r[key], ref[key])
        else:
            assert r[key] == ref[key]
    assert (r["dominant_i"], r["dominant_a"], r["dominant_weight"]) == r["dominant_transition"]
    np.testing.assert_array_equal(r["occupations"], r["nto_occupations"])
    # Layout does not matter; the energy defaults to 0.0 and refuses None.
    f = bse.analyze_exciton_simple(np.asfortranarray(x))
    assert f["excitation_energy"] == 0.0
    np.testing.assert_array_equal(f["nto_u"], r["nto_u"])
    r = bse.analyze_exciton_simple(np.array([[0.0, 0, 0], [0, 0, 1]]))
    assert (r["dominant_i"], r["dominant_a"], r["dominant_weight"]) == (1, 2, 1.0)
    assert r["occupations"].tolist() == [1.0, 0.0]
    with pytest.raises(TypeError, match="argument 'energy'"):
        bse.analyze_exciton_simple(x, None)


# ---- verify_svd_roundtrip ----------------------------------------------------------------------

I2 = np.eye(2)


@pytest.mark.parametrize("u,s,vt,orig,tol,expected", [
    (I2, [2.0, 3.0], I2, [[2, 0], [0, 3]], 1e-12, True),
    (I2, [2.0, 3.0], I2, [[2, 0], [0, 3]], 0.0, False),
    (I2, [2.0, 3.0, 1.0], I2, [[2, 0], [0, 3]], 1.0, False),
    (np.zeros((0, 2)), [1.0, 1.0], I2, np.zeros((0, 2)), 1e-300, True),
    (np.zeros((0, 2)), [1.0, 1.0], I2, np.zeros((0, 2)), 0.0, False),
    (np.zeros((2, 0)), [], np.zeros((0, 3)), [[0.1, 0, 0], [0, 0, -0.1]], 0.2, True),
    (np.zeros((2, 0)), [], np.zeros((0, 3)), [[0.1, 0, 0], [0, 0, -0.3]], 0.2, False),
    (I2, [2.0, 3.0], I2, [[np.nan, 0], [0, 3]], 1e-12, True),
    (I2, [2.0, 3.0], I2, [[2, 0], [0, 3]], np.nan, False),
])
def test_verify_svd_roundtrip(u, s, vt, orig, tol, expected):
    f = lambda a: np.asarray(a, dtype=float)  # noqa: E731
    assert bse.verify_svd_roundtrip(f(u), f(s), f(vt), f(orig), tol) is expected


# ---- oscillator strengths ----------------------------------------------------------------------

def test_oscillator_strengths_against_numpy():
    n_trans, n_roots = 12, 4
    x = rand((n_trans, n_roots), 21)
    mu = rand((n_trans, 3), 22)
    e = np.array([0.2, 0.0, 0.35, 0.5])
    d_ref = x.T @ mu
    f_ref = (2 / 3) * e * np.sum(d_ref**2, axis=1)
    for xv in layouts(x):
        for mv in (mu, np.asfortranarray(mu)):
            r = bse.compute_oscillator_strengths(e, xv, mv)
            assert list(r) == ["oscillator_strengths", "transition_dipoles", "f_sum"]
            np.testing.assert_allclose(r["transition_dipoles"], d_ref, rtol=1e-13, atol=1e-14)
            np.testing.assert_allclose(r["oscillator_strengths"], f_ref, rtol=1e-13)
            assert r["f_sum"] == pytest.approx(f_ref.sum(), rel=1e-13)
            assert r["oscillator_strengths"][1] == 0.0
    # Negating a state negates its dipole, not its strength.
    flipped = x.copy()
    flipped[:, 2] *= -1
    r = bse.compute_oscillator_strengths(e, flipped, mu)
    np.testing.assert_allclose(r["transition_dipoles"][2], -d_ref[2], rtol=1e-13)
    # No roots.
    r = bse.compute_oscillator_strengths(np.zeros(0), np.zeros((n_trans, 0)), mu)
    assert r["oscillator_strengths"].shape == (0,) and r["transition_dipoles"].shape == (0, 0) and r["f_sum"] == 0.0


@pytest.mark.parametrize("e,x,mu,text", [
    ([0.1, 0.2, 0.3], (10, 2), (10, 3), "Dimension mismatch: Eigenvalues length 3 != eigenvectors columns 2"),
    ([0.1, 0.2], (10, 2), (12, 3), "Dimension mismatch: Eigenvectors rows 10 != transition_dipoles rows 12"),
    ([0.1, -0.2], (10, 2), (10, 2), "Dimension mismatch: Transition dipoles must have 3 components (x,y,z), got 2"),
    ([0.3, np.nan, -0.1], (10, 3), (10, 3), "Numerical error: Non-finite eigenvalue at index 1: NaN"),
    ([0.3, -np.inf], (10, 2), (10, 3), "Numerical error: Non-finite eigenvalue at index 1: -inf"),
    ([0.3, -2.0], (10, 2), (10, 3),
     "Numerical error: Negative eigenvalue at index 1: -2 (BSE-TDA should give positive energies)"),
    ([-1e-6], (10, 1), (10, 3),
     "Numerical error: Negative eigenvalue at index 0: -0.000001 (BSE-TDA should give positive energies)"),
])
def test_oscillator_strength_errors(e, x, mu, text):
    with pytest.raises(RuntimeError) as err:
        bse.compute_oscillator_strengths(np.array(e), np.ones(x), np.ones(mu))
    assert str(err.value) == "Failed to compute oscillator strengths: " + text


@pytest.fixture(scope="module")
def water_tda():
    from pyscf import gto, lib, scf

    # Few threads: PySCF's own threading only slows a molecule this small down.
    with lib.with_omp_threads(2):
        mol = gto.M(atom=WATER, basis="def2-svp", verbose=0)
        mf = scf.RHF(mol).density_fit()
        mf.conv_tol = 1e-11
        mf.kernel()
        td = mf.TDA()
        td.nstates = 5
        td.conv_tol = 1e-8
        td.kernel()
    nocc = int(np.count_nonzero(mf.mo_occ > 0))
    c = mf.mo_coeff
    charges = mol.atom_charges()
    center = np.einsum("z,zr->r", charges, mol.atom_coords()) / charges.sum()
    with mol.with_common_orig(center):
        ints = mol.intor_symmetric("int1e_r", comp=3)
    mu = np.einsum("xpq,pi,qa->iax", ints, c[:, :nocc], c[:, nocc:]).reshape(-1, 3)
    # PySCF keeps X of one spin, normalised to 1/2: sqrt(2) X is the unit-normalised amplitude.
    vecs = np.column_stack([np.sqrt(2.0) * xy[0].ravel() for xy in td.xy])
    return {"td": td, "e": np.array(td.e), "vecs": vecs, "mu": mu, "nocc": nocc,
            "nvirt": c.shape[1] - nocc}


def test_oscillator_strengths_match_pyscf_tda(water_tda):
    t = water_tda
    np.testing.assert_allclose(np.linalg.norm(t["vecs"], axis=0), 1.0, atol=1e-12)
    r = bse.compute_oscillator_strengths(t["e"], t["vecs"], t["mu"])
    f_pyscf = t["td"].oscillator_strength()
    assert f_pyscf.max() > 1e-3
    np.testing.assert_allclose(2.0 * r["oscillator_strengths"], f_pyscf, rtol=1e-9, atol=1e-12)
    # The analysis of the same states: the NTOs reproduce the amplitudes.
    for state in range(len(t["e"])):
        a = bse.analyze_exciton(t["e"], t["vecs"], t["nocc"], t["nvirt"], state)
        x = t["vecs"][:, state].reshape(t["nocc"], t["nvirt"])
        assert bse.verify_svd_roundtrip(a["nto_u"], a["nto_singular_values"], a["nto_vt"], x, 1e-12)
        assert a["nto_occupations"].sum() == pytest.approx(1.0)


# ---- absorption spectrum -----------------------------------------------------------------------

def numpy_spectrum(e, f, grid, width_ev, shape):
    g = width_ev / HARTREE_TO_EV
    d = grid[:, None] - e[None, :]
    lines = g / (d**2 + g**2) if shape == "lorentzian" else np.exp(-0.5 * d**2 / g**2)
    return lines @ f


@pytest.mark.parametrize("shape", ["lorentzian", "gaussian"])
@pytest.mark.parametrize("width", [0.1, 0.35])
def test_spectrum_against_numpy(shape, width):
    e = np.array([0.31, 0.12, 0.45, 0.3])
    f = np.array([0.2, 0.05, 1.1, 0.0])
    r = bse.compute_absorption_spectrum(e[::-1].copy()[::-1], f, n_points=501, broadening=width,
                                        broadening_type=shape)
    assert list(r) == ["energies", "energies_eV", "intensities", "broadening_eV", "broadening_type"]
    g = width / HARTREE_TO_EV
    margin = max(0.2 * (e.max() - e.min()), 5 * g)
    grid = max(e.min() - margin, 0.0) + np.arange(501) * ((e.max() + margin - max(e.min() - margin, 0.0)) / 500)
    np.testing.assert_allclose(r["energies"], grid, rtol=1e-15)
    np.testing.assert_allclose(r["energies_eV"], grid * HARTREE_TO_EV, rtol=1e-15)
    np.testing.assert_allclose(r["intensities"], numpy_spectrum(e, f, grid, width, shape), rtol=1e-12)
    assert r["broadening_eV"] == width and r["broadening_type"] == shape


def test_spectrum_worked_values_and_grids():
    g = 0.1 / HARTREE_TO_EV
    r = bse.compute_absorption_spectrum(np.array([0.5]), np.array([1.0]), n_points=3)
    np.testing.assert_allclose(r["energies"], [0.5 - 5 * g, 0.5, 0.5 + 5 * g], rtol=1e-15)
    np.testing.assert_allclose(r["intensities"], [1 / (26 * g), 1 / g, 1 / (26 * g)], rtol=1e-12)
    r = bse.compute_absorption_spectrum(np.array([0.5]), np.array([1.0]), None, 3, 0.1, "GAUSSIAN")
    np.testing.assert_allclose(r["intensities"], [np.exp(-12.5), 1.0, np.exp(-12.5)], rtol=1e-12)
    assert r["broadening_type"] == "gaussian"
    r = bse.compute_absorption_spectrum(np.array([0.01, 1.0]), np.ones(2), n_points=2)
    assert r["energies"][0] == 0.0 and r["energies"][1] == pytest.approx(1.198, abs=1e-15)
    r = bse.compute_absorption_spectrum(np.ones(2), np.ones(2), energy_range=(0.0, 1.0), n_points=11)
    np.testing.assert_allclose(r["energies"], np.arange(11) * 0.1, atol=1e-15)
    r = bse.compute_absorption_spectrum(np.ones(2), np.ones(2), energy_range=(1.0, -1.0), n_points=3)
    assert r["energies"].tolist() == [1.0, 0.0, -1.0]
    r = bse.compute_absorption_spectrum(np.array([0.4]), np.ones(1), n_points=1, broadening_type="Lorentzian")
    assert r["energies"].tolist() == [0.4 - 5 * g]
    r = bse.compute_absorption_spectrum(np.array([0.4]), np.ones(1), n_points=0)
    assert [len(r[k]) for k in ("energies", "energies_eV", "intensities")] == [0, 0, 0]
    assert r["broadening_eV"] == 0.1 and r["broadening_type"] == "lorentzian"


def test_spectrum_without_lines():
    # With a range the spectrum is flat zero; without one there is nothing to place the grid on.
    r = bse.compute_absorption_spectrum(np.zeros(0), np.zeros(0), energy_range=(0.1, 0.2), n_points=4)
    assert r["intensities"].tolist() == [0.0] * 4
    for e in (np.zeros(0), np.array([np.nan])):
        for n in (1, 1000):
            with pytest.raises(ValueError, match="energy_range"):
                bse.compute_absorption_spectrum(e, np.ones(len(e)), n_points=n)
        # No grid points asked for: nothing to place, three empty arrays.
        r = bse.compute_absorption_spectrum(e, np.ones(len(e)), n_points=0)
        assert [len(r[k]) for k in ("energies", "energies_eV", "intensities")] == [0, 0, 0]


def test_spectrum_argument_errors():
    e, f = np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0])
    for bad in ("voigt", " gaussian"):
        with pytest.raises(ValueError) as err:
            bse.compute_absorption_spectrum(e, f, broadening_type=bad)
        assert str(err.value) == f"Unknown broadening type: {bad}. Use 'lorentzian' or 'gaussian'"
    with pytest.raises(RuntimeError) as err:
        bse.compute_absorption_spectrum(e, f)
    assert str(err.value) == ("Failed to compute absorption spectrum: Dimension mismatch: "
                              "Eigenvalues length 3 != oscillator_strengths length 2")
    with pytest.raises(TypeError, match="argument 'energy_range'"):
        bse.compute_absorption_spectrum(f, f, energy_range=[0.0, 1.0])
    with pytest.raises(ValueError):
        bse.compute_absorption_spectrum(f, f, energy_range=(0.0, 1.0, 2.0))
    with pytest.raises(OverflowError):
        bse.compute_absorption_spectrum(f, f, n_points=-1)
    with pytest.raises(TypeError, match="argument 'broadening_type'"):
        bse.compute_absorption_spectrum(f, f, broadening_type=None)


def test_spectrum_docstring_names_the_width_it_uses():
    doc = bse.compute_absorption_spectrum.__doc__
    line = next(ln for ln in doc.splitlines() if ln.startswith("* `broadening` -"))
    assert "FWHM" not in line
    assert "half width at half maximum of the Lorentzian" in line and "standard deviation of the Gaussian" in line


# ---- the spectrum writer of the examples -------------------------------------------------------

def spectrum_example():
    found = importlib.util.spec_from_file_location("spectrum_example", ROOT / "examples" / "spectrum.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def test_write_spectrum(tmp_path):
    mod = spectrum_example()
    e, f = np.array([0.28, 0.35, 0.41]), np.array([0.02, 0.1, 0.0])
    out = mod.write_spectrum(e, f, tmp_path / "s.png", tmp_path / "s.txt", n_points=200)
    assert (tmp_path / "s.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = np.loadtxt(tmp_path / "s.txt")
    assert data.shape == (200, 2)
    ref = bse.compute_absorption_spectrum(e, f, n_points=200)
    np.testing.assert_allclose(data[:, 0], ref["energies_eV"], atol=1e-6)
    np.testing.assert_allclose(data[:, 1], ref["intensities"], rtol=1e-8)
    np.testing.assert_array_equal(out["intensities"], ref["intensities"])


def test_a_failed_spectrum_write_leaves_the_old_files(tmp_path):
    mod = spectrum_example()
    e, f = np.array([0.28, 0.35]), np.array([0.02, 0.1])
    txt, png = tmp_path / "s.txt", tmp_path / "s.png"
    mod.write_spectrum(e, f, png, txt, n_points=50)
    before = txt.read_bytes(), png.read_bytes()
    # The plot cannot be written (its directory does not exist) after the text was: neither file changes.
    with pytest.raises(FileNotFoundError):
        mod.write_spectrum(e, 2 * f, tmp_path / "missing" / "s.png", txt, n_points=80)
    assert (txt.read_bytes(), png.read_bytes()) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.png", "s.txt"]
