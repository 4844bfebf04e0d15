"""GW building blocks of tavrel_core (polarizability, screening, exchange, Green's function, correlation
self-energies, quasiparticle equation) and tavrel's polarizability / exchange entries."""
import inspect
import json

import numpy as np
import pytest

import tavrel
import tavrel_core as tc

from conftest import run_python

MINUS_ONE_OVER_PI = -0.3183098861837907


# ---- small systems and dense references -----------------------------------------------------------

def random_spd(rng, n, shift=1.0):
    a = rng.standard_normal((n, n))
    return a @ a.T / n + shift * np.eye(n)


def random_p0(rng, nfreq, naux, scale=0.3):
    """Negative semidefinite, as a physical polarizability is."""
    out = np.empty((nfreq, naux, naux))
    for k in range(nfreq):
        b = rng.standard_normal((naux, naux + 2))
        out[k] = -scale * (b @ b.T) / (naux + 2) / (1 + k)
    return out


def dense_w(p0, v):
    lam, u = np.linalg.eigh(v)
    s = (u * np.sqrt(np.maximum(lam, 1e-14))) @ u.T
    eye = np.eye(v.shape[0])
    return np.array([s @ np.linalg.inv(eye - s @ p @ s.T) @ s.T for p in p0])


def dense_pair_w(p0_w, lpq):
    """(n|W|m) = sum_PQ L[P,n,m] W[P,Q] L[Q,m,n], W = (I - P0)^-1 - I."""
    naux = p0_w.shape[0]
    w = np.linalg.inv(np.eye(naux) - p0_w) - np.eye(naux)
    return np.einsum("Pnm,PQ,Qmn->nm", lpq, w, lpq)


def dense_sigma_fixed(g, p0, lpq):
    return sum(MINUS_ONE_OVER_PI * (dense_pair_w(p0[w], lpq) @ g[w]) for w in range(g.shape[0]))


def dense_sigma_cd(mo_energy, eta, p0, lpq, freqs, weights):
    nmo = len(mo_energy)
    sigma = np.zeros(nmo, complex)
    for w in range(len(freqs)):
        wnm = dense_pair_w(p0[w], lpq)
        for n in range(nmo):
            sign = np.where(mo_energy[n] > mo_energy, 1.0, -1.0)
            emo = -mo_energy - 1j * eta * sign
            g = weights[w] * emo / (emo**2 + freqs[w] ** 2)
            sigma[n] += np.sum(wnm[n] * g)
    return sigma * MINUS_ONE_OVER_PI


@pytest.fixture(scope="module")
def tiny():
    """A tiny random system: 3 occupied, 4 virtual orbitals, 6 auxiliary functions."""
    rng = np.random.default_rng(7)
    nocc, nvir, naux, nfreq = 3, 4, 6, 5
    nmo = nocc + nvir
    lpq = rng.standard_normal((naux, nmo, nmo)) * 0.3
    lpq = lpq + lpq.transpose(0, 2, 1)
    mo_energy = np.sort(rng.uniform(-1.0, 1.0, nmo))
    mo_energy[nocc:] += 0.3
    freqs = np.linspace(0.1, 3.0, nfreq)
    return {
        "rng": rng, "nocc": nocc, "nvir": nvir, "naux": naux, "nmo": nmo, "nfreq": nfreq, "lpq": lpq,
        "ia_p": np.ascontiguousarray(lpq[:, :nocc, nocc:].transpose(1, 2, 0)),
        "mo_energy": mo_energy, "mo_occ": np.array([2.0] * nocc + [0.0] * nvir),
        "freqs": freqs, "weights": np.linspace(0.5, 0.1, nfreq),
        "p0": random_p0(rng, nfreq, naux), "v": random_spd(rng, naux),
    }


def assert_runtime_error(fn, *pieces):
    with pytest.raises(RuntimeError) as info:
        fn()
    assert str(info.value) == "".join(str(p) for p in pieces)


# ---- registration and signatures ----------------------------------------------------------------

CORE_SIGNATURES = [
    ("compute_polarizability_p0", "(ia_p, mo_energy, mo_occ, freqs)"),
    ("compute_screening_w", "(p0, coulomb_matrix, freqs, v_sqrt=None)"),
    ("compute_exchange_selfenergy", "(ia_p, coulomb_matrix_inv, n_mo)"),
    ("compute_green_function", "(omega, mo_energy, chemical_potential)"),
    ("compute_sigma_c_diagonal", "(green_function, p0_iw, lpq, freqs, weights, nocc)"),
    ("compute_sigma_c_diagonal_fixed", "(green_function, p0_iw, lpq, freqs, weights, nocc)"),
    ("compute_sigma_c_pyscf_cd", "(mo_energy, eta, p0_iw, lpq, freqs, weights)"),
    ("integrate_sigma_c", "(sigma_c_iw, freqs, weights)"),
    ("solve_qp_equation", "(mo_energy, sigma_x, sigma_c, vxc)"),
    ("compute_spectroscopic_properties", "(qp_energies, n_occ)"),
    ("debug_compute_screening_intermediates", "(coulomb_matrix)"),
]
TAVREL_SIGNATURES = [
    ("compute_exchange_matrix_ri", "(df_3c_mo, df_metric_inv, nocc)"),
    ("compute_exchange_diagonal_ri", "(df_3c_mo, df_metric_inv, nocc)"),
    ("compute_exchange_symmetric", "(df_3c_mo_sym, _nocc)"),
    ("compute_polarizability_p0", "(df_ia, e_occ, e_virt, omega_real, omega_imag, eta=None)"),
    ("compute_polarizability_batch", "(df_ia, e_occ, e_virt, omega_list, broadening)"),
    ("compute_epsilon_inverse", "(epsilon)"),
]


@pytest.mark.parametrize("module,table", [(tc, CORE_SIGNATURES), (tavrel, TAVREL_SIGNATURES)])
def test_registration_order_and_signatures(module, table):
    names = [n for n, _ in table]
    positions = [module.__all__.index(n) for n in names]
    assert positions == sorted(positions)
    for name, sig in table:
        assert str(inspect.signature(getattr(module, name))) == sig


def test_core_functions_sit_before_the_classes():
    assert tc.__all__[0] == "compute_polarizability_p0"
    assert tc.__all__.index("debug_compute_screening_intermediates") < tc.__all__.index("validation")


def test_docstring_summaries():
    assert tc.compute_polarizability_p0.__doc__.startswith(
        "Compute RPA polarizability P₀(iω) on imaginary frequency axis (CD method)")
    assert "(REAL-valued!)" in tc.compute_screening_w.__doc__
    assert tc.compute_sigma_c_diagonal.__doc__.startswith(
        "Compute correlation self-energy Σᶜ diagonal (FIXED VERSION)")
    assert tavrel.compute_polarizability_p0.__doc__.splitlines()[5] == "    e_virt: Virtual orbital energies  "
    assert tavrel.compute_epsilon_inverse.__doc__ == (
        "Compute inverse dielectric matrix ε^(-1) for screening\n\nArgs:\n"
        "    epsilon: Dielectric matrix of shape (n_aux, n_aux)\n\nReturns:\n    Inverse dielectric matrix ε^(-1)")


# ---- polarizability -------------------------------------------------------------------------------

def test_p0_matches_pyscf_on_water(water_dft):
    from pyscf.gw import gw_cd

    d = water_dft
    nocc = d["nocc"]
    lia = d["lpq"][:, :nocc, nocc:]
    ia_p = np.ascontiguousarray(lia.transpose(1, 2, 0))
    freqs = np.array([0.0, 0.05, 0.7, 12.0])
    p0 = tc.compute_polarizability_p0(ia_p, d["mo_energy"], d["mo_occ"], freqs)
    assert p0.shape == (4, d["naux"], d["naux"]) and p0.dtype == np.float64
    for k, w in enumerate(freqs):
        np.testing.assert_allclose(p0[k], gw_cd.get_rho_response(w, d["mo_energy"], lia), rtol=0, atol=1e-10)
        assert np.array_equal(p0[k], p0[k].T)
        assert np.linalg.eigvalsh(p0[k]).max() < 1e-12  # negative semidefinite
    # Strided input (a transposed view) gives the same numbers.
    strided = lia.transpose(1, 2, 0)
    assert np.array_equal(tc.compute_polarizability_p0(strided, d["mo_energy"], d["mo_occ"], freqs), p0)


def test_p0_orbital_lists_come_from_occupations(tiny):
    """Occupied and virtual orbitals are picked by occupation (ascending orbital number), not by position."""
    t = tiny
    perm = np.array([3, 0, 5, 1, 2, 6, 4])  # energies and occupations shuffled together
    e, occ = t["mo_energy"][perm], t["mo_occ"][perm]
    p0 = tc.compute_polarizability_p0(t["ia_p"], e, occ, t["freqs"])
    eia = e[occ > 0.5][:, None] - e[occ < 0.5][None, :]
    for k, w in enumerate(t["freqs"]):
        ref = np.einsum("iaP,ia,iaQ->PQ", t["ia_p"], 4 * eia / (w**2 + eia**2), t["ia_p"])
        np.testing.assert_allclose(p0[k], ref, rtol=0, atol=1e-13)


@pytest.mark.parametrize("mo_occ,shape,expected", [
    ([2, 2, 0, 0, 0], (3, 2, 4), "expected 3/2, got 2/3"),
    ([2, 2, 0.5, 0, 0], (2, 3, 4), "expected 2/3, got 2/2"),
])
def test_p0_occupation_mismatch(mo_occ, shape, expected):
    assert_runtime_error(
        lambda: tc.compute_polarizability_p0(np.ones(shape), np.arange(5.0), np.array(mo_occ, float), np.ones(2)),
        "P₀ computation error: Invalid input: Occupation mismatch: ", expected)


def test_p0_edge_cases():
    e, occ = np.array([-1.0, -0.5, 0.5, 1.0, 2.0]), np.array([2.0, 2, 0, 0, 0])
    ia = np.random.default_rng(1).standard_normal((2, 3, 4))
    assert tc.compute_polarizability_p0(ia, e, occ, np.zeros(0)).shape == (0, 4, 4)
    # An infinite frequency gives a zero weight and passes.
    assert np.array_equal(tc.compute_polarizability_p0(ia, e, occ, np.array([np.inf])), np.zeros((1, 4, 4)))
    # A degenerate occupied-virtual pair: 0/0 at w = 0 fails, at w != 0 contributes nothing.
    degenerate = np.array([-1.0, 0.5, 0.5, 1.0, 2.0])
    assert_runtime_error(lambda: tc.compute_polarizability_p0(ia, degenerate, occ, np.array([0.0])),
                         "P₀ computation error: Numerical error: P₀ contains NaN or Inf values")
    tc.compute_polarizability_p0(ia, degenerate, occ, np.array([0.3]))
    bad = ia.copy()
    bad[1, 2, 3] = np.nan
    assert_runtime_error(lambda: tc.compute_polarizability_p0(bad, e, occ, np.array([1.0])),
                         "P₀ computation error: Numerical error: P₀ contains NaN or Inf values")
    # No virtual orbital at all: every slice is zero.
    assert np.array_equal(tc.compute_polarizability_p0(np.ones((2, 0, 3)), e[:2], occ[:2], np.ones(2)),
                          np.zeros((2, 3, 3)))


def test_p0_short_mo_energy_is_a_clean_error():
    # Orbital numbers come from mo_occ; an mo_energy too short to hold them must not be read past its end.
    with pytest.raises(RuntimeError, match=r"^P₀ computation error: Invalid input: mo_energy index 4 out of range"):
        tc.compute_polarizability_p0(np.ones((2, 3, 4)), np.arange(3.0), np.array([2.0, 2, 0, 0, 0]), np.ones(1))


# ---- screened interaction -------------------------------------------------------------------------

def test_w_matches_dense_reference(tiny):
    t = tiny
    w = tc.compute_screening_w(t["p0"], t["v"], t["freqs"])
    ref = dense_w(t["p0"], t["v"])
    np.testing.assert_allclose(w, ref, rtol=1e-12, atol=1e-12)
    # Physics: W = (v^-1 - P0)^-1 for an invertible metric.
    np.testing.assert_allclose(w[2], np.linalg.inv(np.linalg.inv(t["v"]) - t["p0"][2]), rtol=1e-10)
    for k in range(t["nfreq"]):
        assert np.array_equal(w[k], w[k].T)
    # The same factor given as v_sqrt gives the same W; coulomb_matrix is then not even looked at.
    lam, u = np.linalg.eigh(t["v"])
    s = (u * np.sqrt(lam)) @ u.T
    np.testing.assert_allclose(tc.compute_screening_w(t["p0"], np.zeros((1, 2)), np.zeros(0), v_sqrt=s), w,
                               rtol=1e-12, atol=1e-12)


def test_w_worked_values():
    p0, v = np.array([[[-0.5]]]), np.array([[4.0]])
    w = tc.compute_screening_w(p0, v, np.zeros(7))
    assert w.shape == (1, 1, 1) and w[0, 0, 0] == pytest.approx(4.0 / 3.0, rel=1e-15)
    assert np.array_equal(tc.compute_screening_w(p0, np.zeros((2, 3)), np.zeros(0), np.array([[2.0]])), w)
    v2 = random_spd(np.random.default_rng(3), 4)
    np.testing.assert_allclose(tc.compute_screening_w(np.zeros((2, 4, 4)), v2, np.zeros(2))[1], v2, atol=1e-10)
    assert tc.compute_screening_w(np.zeros((0, 4, 4)), v2, np.zeros(3)).shape == (0, 4, 4)


@pytest.mark.parametrize("p0_shape,v_shape,v_sqrt_shape,text", [
    ((1, 3, 3), (3, 3), (3, 4), "v_sqrt must be square: got 3x4"),
    ((1, 2, 2), (3, 3), (3, 3), "v_sqrt dimension mismatch: expected 2, got 3"),
    ((1, 3, 2), (3, 3), (3, 3), "P0 dimension mismatch: expected [freq, 3, 3], got [freq, 3, 2]"),
    ((1, 3, 3), (3, 4), None, "v_aux must be square: expected 3x3, got 3x4"),
    ((1, 3, 2), (3, 3), None, "P0 dimension mismatch: expected [freq, 3, 3], got [freq, 3, 2]"),
])
def test_w_shape_errors(p0_shape, v_shape, v_sqrt_shape, text):
    v_sqrt = None if v_sqrt_shape is None else np.eye(*v_sqrt_shape)
    assert_runtime_error(lambda: tc.compute_screening_w(np.zeros(p0_shape), np.eye(*v_shape), np.zeros(1), v_sqrt),
                         "W(iω) computation error: Dimension mismatch: ", text)


def test_w_indefinite_metric_fails_reconstruction():
    assert_runtime_error(lambda: tc.compute_screening_w(np.zeros((1, 2, 2)), np.diag([1.0, -1.0]), np.zeros(1)),
                         "W(iω) computation error: Numerical error: Eigendecomposition sqrt reconstruction error: 1.000e0")


def test_w_singular_dielectric(capfd, monkeypatch):
    monkeypatch.delenv("TAVREL_W_DIAGNOSTICS", raising=False)
    p0 = np.array([np.eye(2)])
    with pytest.raises(RuntimeError, match=r"^W\(iω\) computation error: Numerical error: Matrix inversion failed: "
                                           r"Cholesky error: .+, LU error: .+"):
        tc.compute_screening_w(p0, np.eye(2), np.zeros(1))
    assert capfd.readouterr().err.startswith("[W] Cholesky inversion failed, falling back to LU: ")
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "")
    with pytest.raises(RuntimeError, match=r"^W\(iω\) computation error: Numerical error: "
                                           r"Failed to invert dielectric function: "):
        tc.compute_screening_w(p0, np.eye(2), np.zeros(1))
    err = capfd.readouterr().err
    assert "Step 3: epsilon symmetrized" in err and "Step 4" not in err and "[W]" not in err


def test_w_diagnostics(capfd, monkeypatch, tiny):
    t = tiny
    quiet = tc.compute_screening_w(t["p0"], t["v"], t["freqs"])
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "")
    loud = tc.compute_screening_w(t["p0"], t["v"], t["freqs"])
    np.testing.assert_allclose(loud, quiet, rtol=1e-12, atol=1e-13)  # LU in place of Cholesky
    err = capfd.readouterr().err
    lines = err.split("\n")
    assert sorted(l for l in lines if "Frequency index" in l) == [f"[VORN W DIAG] Frequency index: {k}"
                                                                   for k in range(3)]
    assert err.count("[VORN W DIAG]") == 3 * 25
    # The lines hold the values of the calculation, in ten-decimal exponent form.
    w0 = [l for l in lines if l.startswith("[VORN W DIAG]   W norm (final) = ")]
    expected = np.linalg.norm(quiet, axis=(1, 2))[:3]
    got = sorted(float(l.rsplit(" ", 1)[1]) for l in w0)
    np.testing.assert_allclose(got, sorted(expected), rtol=1e-9)
    assert all(l.rsplit(" ", 1)[1].count("e") == 1 and "+" not in l for l in w0)
    # With v_sqrt the switch is not read.
    lam, u = np.linalg.eigh(t["v"])
    tc.compute_screening_w(t["p0"], t["v"], t["freqs"], (u * np.sqrt(lam)) @ u.T)
    assert capfd.readouterr().err == ""


def test_w_diagnostics_for_one_function(capfd, monkeypatch):
    """A one-function basis has no element [0,1]: those lines are left out, the rest is printed."""
    monkeypatch.setenv("TAVREL_W_DIAGNOSTICS", "1")
    assert tc.compute_screening_w(np.array([[[-0.5]]]), np.array([[4.0]]), np.zeros(1)).tolist() == [[[4 / 3]]]
    err = capfd.readouterr().err
    assert "[0,1]" not in err
    assert "[VORN W DIAG]   v_sqrt[0,0] = 2.0000000000e0\n" in err
    assert "[VORN W DIAG]   chi[0,0] = -2.0000000000e0 (real)\n" in err
    assert "[VORN W DIAG]   W norm (final) = 1.3333333333e0\n" in err


# ---- screening intermediates ----------------------------------------------------------------------

def test_screening_intermediates_values():
    r = tc.debug_compute_screening_intermediates(np.array([[4.0]]))
    assert list(r) == ["cholesky_success", "eigvals", "eigvecs", "eigvals_thresholded", "chol_v",
                       "chol_reconstruction", "max_reconstruction_error"]
    assert r["cholesky_success"] is True
    assert [r[k].tolist() for k in ("eigvals", "eigvecs", "chol_v", "chol_reconstruction")] == \
        [[4.0], [[1.0]], [[2.0]], [[4.0]]]
    assert r["max_reconstruction_error"] == 0.0

    r = tc.debug_compute_screening_intermediates(np.diag([9.0, 4.0]))
    assert r["eigvals"].tolist() == [4.0, 9.0]
    assert sorted(np.abs(r["chol_v"]).ravel().tolist()) == [0.0, 0.0, 2.0, 3.0]
    assert np.abs(r["chol_v"][:, 0]).max() == 2.0 and r["max_reconstruction_error"] == 0.0

    r = tc.debug_compute_screening_intermediates(np.diag([1.0, -1.0]))
    assert r["cholesky_success"] is False
    assert r["eigvals"].tolist() == [-1.0, 1.0] and r["eigvals_thresholded"].tolist() == [1e-14, 1.0]
    assert r["max_reconstruction_error"] == 1.0 + 1e-14


def test_screening_intermediates_against_numpy():
    v = random_spd(np.random.default_rng(5), 6)
    r = tc.debug_compute_screening_intermediates(v)
    lam, u = np.linalg.eigh(v)
    np.testing.assert_allclose(r["eigvals"], lam, rtol=1e-13)
    np.testing.assert_allclose(np.abs(r["eigvecs"].T @ u), np.eye(6), atol=1e-10)  # same vectors up to sign
    np.testing.assert_allclose(r["chol_v"], r["eigvecs"] * np.sqrt(lam), rtol=1e-13)
    np.testing.assert_allclose(r["chol_reconstruction"], v, atol=1e-13)
    assert r["max_reconstruction_error"] == np.abs(r["chol_reconstruction"] - v).max()


def test_screening_intermediates_non_square():
    with pytest.raises(RuntimeError, match=r"^Debug screening failed: Numerical error: Eigendecomposition failed: "):
        tc.debug_compute_screening_intermediates(np.ones((2, 3)))


# ---- exchange ------------------------------------------------------------------------------------

def test_exchange_against_dense_reference(tiny):
    t = tiny
    vinv = np.linalg.inv(t["v"])
    sigma = tc.compute_exchange_selfenergy(t["ia_p"], vinv, t["nmo"] + 3)
    ref = -np.einsum("iaP,PQ,iaQ->i", t["ia_p"], vinv, t["ia_p"])
    np.testing.assert_allclose(sigma[:t["nocc"]], ref, rtol=1e-13)
    assert np.array_equal(sigma[t["nocc"]:], np.zeros(t["nvir"] + 3))
    assert (sigma[:t["nocc"]] <= 0).all()
    assert tc.compute_exchange_selfenergy(np.full((1, 1, 1), 2.0), np.array([[0.5]]), 2).tolist() == [-2.0, 0.0]


@pytest.mark.parametrize("shape,v,n_mo,text", [
    ((2, 3, 4), np.eye(4, 5), 5, "DF metric dimension mismatch: expected (4, 4), got (4, 5)"),
    ((2, 3, 4), np.full((4, 4), np.nan), 4, "Inconsistent MO dimensions: n_occ=2, n_virt=3, n_mo=4"),
    ((2, 3, 4), np.diag([1, 1, 1, np.inf]), 5, "v_aux_inv contains NaN or Inf values"),
    ((0, 3, 4), np.eye(4), 5, "Failed to stack parallel results: "),
])
def test_exchange_errors(shape, v, n_mo, text):
    with pytest.raises(RuntimeError) as info:
        tc.compute_exchange_selfenergy(np.ones(shape), v, n_mo)
    assert str(info.value).startswith("Exchange self-energy computation error: Invalid input: " + text)


def test_exchange_nan_in_ia_p_is_named_first():
    ia = np.ones((2, 3, 4))
    ia[1, 1, 1] = np.nan
    assert_runtime_error(lambda: tc.compute_exchange_selfenergy(ia, np.full((4, 4), np.nan), 5),
                         "Exchange self-energy computation error: Invalid input: ia_p contains NaN or Inf values")
    assert_runtime_error(lambda: tc.compute_exchange_selfenergy(np.full((1, 1, 1), 1e200), np.eye(1), 2),
                         "Exchange self-energy computation error: Numerical error: "
                         "Exchange self-energy contains NaN or Inf")


# ---- Green's function -----------------------------------------------------------------------------

def test_green_function_values_and_layout():
    assert tc.compute_green_function(np.array([1j]), np.array([0.5]), 0.0).tolist() == [[-0.4 - 0.8j]]
    omega = np.array([0.3j, -1.2 + 0.7j])
    e = np.array([-0.5, 0.1, 0.9])
    g = tc.compute_green_function(omega, e, 0.2)
    assert g.shape == (3, 2) and g.dtype == np.complex128
    assert g.flags.f_contiguous and not g.flags.c_contiguous
    np.testing.assert_allclose(g, 1.0 / (omega[None, :] + 0.2 - e[:, None]), rtol=1e-15)
    assert tc.compute_green_function(np.zeros(0, complex), e, 0.0).shape == (3, 0)
    assert tc.compute_green_function(omega, np.zeros(0), 0.0).shape == (0, 2)


@pytest.mark.parametrize("omega,mu,e,text", [
    ([0j], 0.25, [0.25], "Numerical error: Green's function contains NaN or Inf"),
    ([1j], np.nan, [0.0], "Invalid input: Chemical potential must be finite, got: NaN"),
    ([1j], np.inf, [0.0], "Invalid input: Chemical potential must be finite, got: inf"),
    ([complex(np.nan, 1)], np.nan, [0.0], "Invalid input: Omega must be finite (no NaN/Inf)"),
    ([1j], 0.0, [0.0, -np.inf], "Invalid input: MO energies contain NaN or Inf values"),
])
def test_green_function_errors(omega, mu, e, text):
    assert_runtime_error(lambda: tc.compute_green_function(np.array(omega, complex), np.array(e), mu),
                         "Green's function error: ", text)


def test_green_function_refuses_real_omega():
    with pytest.raises(TypeError, match="^argument 'omega': "):
        tc.compute_green_function(np.array([1.0]), np.array([0.5]), 0.0)


# ---- correlation self-energy with a supplied Green's function -------------------------------------

@pytest.fixture(scope="module")
def fixed_inputs(tiny):
    t = tiny
    omega = 1j * t["freqs"]
    g = tc.compute_green_function(omega, t["mo_energy"], 0.0).T * t["weights"][:, None]
    p0 = tc.compute_polarizability_p0(
        np.ascontiguousarray(t["lpq"][:, :3, 3:].transpose(1, 2, 0)), t["mo_energy"], t["mo_occ"], t["freqs"])
    return g, p0, t["lpq"], t["freqs"], t["weights"]


def test_sigma_fixed_against_dense_reference(fixed_inputs):
    g, p0, lpq, freqs, weights = fixed_inputs
    a = tc.compute_sigma_c_diagonal(g, p0, lpq, freqs, weights, 3)
    b = tc.compute_sigma_c_diagonal_fixed(g, p0, lpq, freqs * 7, weights + 1, 99)
    assert a.dtype == np.complex128 and a.shape == (7,)
    assert np.array_equal(a, b)
    np.testing.assert_allclose(a, dense_sigma_fixed(g, p0, lpq), rtol=1e-12, atol=1e-14)
    # Non-contiguous arguments read the same values.
    c = tc.compute_sigma_c_diagonal(np.asfortranarray(g), np.asfortranarray(p0), np.asfortranarray(lpq), freqs,
                                    weights, 3)
    assert np.array_equal(a, c)


def test_sigma_fixed_non_symmetric_tensor(tiny):
    """L[P,n,m] != L[P,m,n]: the pair elements take L[.,n,m] on the left and L[.,m,n] on the right."""
    rng = np.random.default_rng(11)
    lpq = rng.standard_normal((4, 5, 5)) * 0.3
    p0 = random_p0(rng, 3, 4)
    g = rng.standard_normal((3, 5)) + 1j * rng.standard_normal((3, 5))
    got = tc.compute_sigma_c_diagonal(g, p0, lpq, np.ones(3), np.ones(3), 0)
    np.testing.assert_allclose(got, dense_sigma_fixed(g, p0, lpq), rtol=1e-12, atol=1e-14)


def test_sigma_fixed_worked_value_and_zero_polarizability(capfd):
    got = tc.compute_sigma_c_diagonal(np.array([[1 + 0j]]), np.array([[[0.5]]]), np.ones((1, 1, 1)),
                                      np.ones(1), np.ones(1), 0)
    assert got[0].imag == 0.0 and got[0].real == pytest.approx(MINUS_ONE_OVER_PI, rel=1e-15)
    zero = tc.compute_sigma_c_diagonal(np.ones((2, 3), complex), np.zeros((2, 2, 2)), np.ones((2, 3, 3)),
                                       np.ones(2), np.ones(2), 1)
    assert np.array_equal(zero, np.zeros(3))
    assert capfd.readouterr().err == ""


def test_sigma_fixed_singular_frequency_contributes_nothing(capfd, fixed_inputs):
    g, p0, lpq, freqs, weights = fixed_inputs
    p0 = p0.copy()
    p0[2] = np.eye(p0.shape[1])
    got = tc.compute_sigma_c_diagonal_fixed(g, p0, lpq, freqs, weights, 3)
    keep = [0, 1, 3, 4]
    np.testing.assert_allclose(got, dense_sigma_fixed(g[keep], p0[keep], lpq), rtol=1e-12, atol=1e-14)
    assert capfd.readouterr().err.startswith("WARNING: Epsilon singular at freq 2: ")


def test_sigma_fixed_large_imaginary_part_warns(capfd):
    g = np.array([[1 + 0.5j]])
    got = tc.compute_sigma_c_diagonal(g, np.array([[[0.5]]]), np.ones((1, 1, 1)), np.ones(1), np.ones(1), 0)
    assert capfd.readouterr().err == f"WARNING: Σᶜ has large imaginary part: {abs(got[0].imag):.2e}\n".replace(
        "e-0", "e-")


def test_sigma_fixed_nan_polarizability_surfaces(capfd, fixed_inputs):
    """A NaN in P0 must reach the result check, not pass for a singular frequency that contributes nothing."""
    g, p0, lpq, freqs, weights = fixed_inputs
    p0 = p0.copy()
    p0[1, 2, 3] = np.nan
    assert_runtime_error(lambda: tc.compute_sigma_c_diagonal(g, p0, lpq, freqs, weights, 3),
                         "Correlation self-energy error: Numerical error: Σᶜ contains NaN or Inf")
    assert "Epsilon singular" not in capfd.readouterr().err


@pytest.mark.parametrize("g_shape,p0_shape,l_shape,nf,nw,text", [
    ((2, 3), (3, 2, 2), (2, 3, 3), 2, 2, "Green function nfreq 2 != P₀ nfreq 3"),
    ((2, 3), (2, 2, 4), (2, 3, 3), 2, 2, "P₀ not square: 2 x 4"),
    ((2, 3), (2, 2, 2), (5, 3, 3), 2, 2, "Lpq naux 5 != P₀ naux 2"),
    ((2, 3), (2, 2, 2), (2, 3, 4), 2, 2, "Lpq MO dimensions (3, 4) != nmo 3"),
    ((2, 3), (2, 2, 2), (2, 3, 3), 9, 3, "Weights length 3 != nfreq 2"),
    ((2, 3), (2, 2, 2), (2, 3, 3), 9, 2, "Frequencies length 9 != nfreq 2"),
])
def test_sigma_fixed_shape_errors(g_shape, p0_shape, l_shape, nf, nw, text):
    args = (np.ones(g_shape, complex), np.zeros(p0_shape), np.ones(l_shape), np.ones(nf), np.ones(nw), 0)
    assert_runtime_error(lambda: tc.compute_sigma_c_diagonal(*args),
                         "Correlation self-energy error: Dimension mismatch: ", text)
    assert_runtime_error(lambda: tc.compute_sigma_c_diagonal_fixed(*args),
                         "Correlation self-energy (FIXED AC) error: Dimension mismatch: ", text)


# ---- contour deformation --------------------------------------------------------------------------

WORKED_CD_REPORT = """
=== PySCF CD Σᶜ CALCULATION ===
Parameters:
  nmo = 1, naux = 1, nfreq = 1
  eta = 1.0000e-2 Ha
  Orbital energies:
    ε[0] = -5.000000e-1 Ha

Pre-computing W(iω) for all frequencies...

Computing Σᶜ for each target orbital...

=== TARGET ORBITAL n=0 (ε_n=-5.000000e-1 Ha) ===
    m=0: ε_m=-5.000000e-1, sign=-1
      emo = 5.000000e-1 + 1.000000e-2i
      G_m = 4.000704e-1 + 4.799821e-3i
      W[m,n] = 1.000000e0
      term = 4.000704e-1 + 4.799821e-3i
  Σᶜ[0] = -1.27346365e-1 + -1.52783040e-3i Ha
         = -3.465271e0 eV (real part)

=== FINAL RESULTS ===
  Σᶜ[0] = -1.27346365e-1 Ha = -3.465271e0 eV (Im: -1.528e-3)

=== SIGN CHECK ===
=== PySCF CD Σᶜ COMPLETE ===

"""


def test_cd_worked_example_and_report(capfd):
    got = tc.compute_sigma_c_pyscf_cd(np.array([-0.5]), 0.01, np.array([[[0.5]]]), np.ones((1, 1, 1)),
                                      np.array([1.0]), np.array([1.0]))
    emo = 0.5 + 0.01j
    assert got[0] == pytest.approx(MINUS_ONE_OVER_PI * emo / (emo**2 + 1.0), rel=1e-15)
    captured = capfd.readouterr()
    assert captured.err == WORKED_CD_REPORT and captured.out == ""


def test_cd_against_dense_reference(capfd, tiny):
    t = tiny
    e = t["mo_energy"].copy()
    e[4] = e[3]  # a degenerate pair: each sees the other with sign -1
    got = tc.compute_sigma_c_pyscf_cd(e, 0.01, t["p0"], t["lpq"], t["freqs"], t["weights"])
    np.testing.assert_allclose(got, dense_sigma_cd(e, 0.01, t["p0"], t["lpq"], t["freqs"], t["weights"]),
                               rtol=1e-12, atol=1e-14)
    err = capfd.readouterr().err
    assert err.count("=== TARGET ORBITAL") == 3 and err.count("    ε[") == 5
    assert err.count("      term = ") == 2
    final = err.split("=== FINAL RESULTS ===\n")[1].split("\n")
    assert [l.split(" = ")[0] for l in final[:5]] == [f"  Σᶜ[{i}]" for i in range(5)]
    assert final[5] == "" and final[6] == "=== SIGN CHECK ==="
    assert final[7].startswith("  HOMO (n=0): Σᶜ=") and final[8].startswith("  LUMO (n=1): Σᶜ=")
    assert err.endswith("=== PySCF CD Σᶜ COMPLETE ===\n\n")
    strided = tc.compute_sigma_c_pyscf_cd(e, 0.01, np.asfortranarray(t["p0"]), np.asfortranarray(t["lpq"]),
                                          t["freqs"], t["weights"])
    assert np.array_equal(strided, got)
    assert capfd.readouterr().err == err


def test_cd_on_water(capfd, water_dft):
    """Real-molecule tensors: PySCF's response and MO tensor through the dense formula."""
    from pyscf.gw import gw_cd

    d = water_dft
    nocc = d["nocc"]
    lia = d["lpq"][:, :nocc, nocc:]
    freqs, weights = np.array([0.1, 0.6, 2.5]), np.array([0.3, 0.5, 1.7])
    p0 = np.array([gw_cd.get_rho_response(w, d["mo_energy"], lia) for w in freqs])
    got = tc.compute_sigma_c_pyscf_cd(d["mo_energy"], 1e-3, p0, d["lpq"], freqs, weights)
    ref = dense_sigma_cd(d["mo_energy"], 1e-3, p0, d["lpq"], freqs, weights)
    np.testing.assert_allclose(got, ref, rtol=1e-11, atol=1e-13)
    capfd.readouterr()


def test_cd_failures(capfd):
    assert_runtime_error(lambda: tc.compute_sigma_c_pyscf_cd(np.zeros(2), 0.1, np.zeros((1, 2, 2)),
                                                             np.ones((2, 2, 2)), np.ones(1), np.ones(2)),
                         "Correlation self-energy (PySCF CD) error: Dimension mismatch: Weights length 2 != nfreq 1")
    assert capfd.readouterr().err == ""
    p0 = np.zeros((3, 2, 2))
    p0[1] = np.eye(2)
    assert_runtime_error(lambda: tc.compute_sigma_c_pyscf_cd(np.array([-1.0, 1.0]), 0.1, p0, np.ones((2, 2, 2)),
                                                             np.ones(3), np.ones(3)),
                         "Correlation self-energy (PySCF CD) error: Numerical error: Epsilon singular at frequency 1")
    err = capfd.readouterr().err
    assert err.split("\n")[-2].startswith("ERROR: Epsilon singular at freq 1: ")
    assert "Computing Σᶜ" not in err
    assert_runtime_error(lambda: tc.compute_sigma_c_pyscf_cd(np.array([np.nan, 1.0]), 0.1, -0.1 * p0[:1],
                                                             np.ones((2, 2, 2)), np.ones(1), np.ones(1)),
                         "Correlation self-energy (PySCF CD) error: Numerical error: Σᶜ contains NaN or Inf")
    assert capfd.readouterr().err.endswith("=== PySCF CD Σᶜ COMPLETE ===\n\n")


def test_cd_without_frequencies(capfd):
    got = tc.compute_sigma_c_pyscf_cd(np.array([-0.5, 0.5]), 0.1, np.zeros((0, 2, 2)), np.ones((2, 2, 2)),
                                      np.zeros(0), np.zeros(0))
    assert np.array_equal(got, np.zeros(2))
    err = capfd.readouterr().err
    assert "term =" not in err
    # The empty sum times -1/pi is a negative zero, printed with its sign.
    assert "  HOMO (n=0): Σᶜ=-0.000000e0 Ha → POSITIVE ✗\n  LUMO (n=1): Σᶜ=-0.000000e0 Ha → NEGATIVE ✗\n" in err


# ---- column extraction ----------------------------------------------------------------------------

def test_integrate_sigma_c(capfd):
    s = np.array([[1 + 2e-6j, 5], [-0.3 + 0j, 7]])
    got = tc.integrate_sigma_c(s, np.full(2, np.nan), np.zeros(2))
    assert got.tolist() == [1 + 2e-6j, -0.3 + 0j]
    assert capfd.readouterr().err == ""
    s[0, 0] = 1 + 2e-4j
    tc.integrate_sigma_c(s, np.zeros(2), np.zeros(2))
    assert capfd.readouterr().err == ("WARNING: Σᶜ has large imaginary part: 2.00e-4\n"
                                      "  This may indicate numerical issues or incorrect W(iω)\n"
                                      "  Expected: |Im(Σᶜ)| < 1e-5 for well-behaved systems\n")
    assert tc.integrate_sigma_c(np.zeros((0, 3), complex), np.zeros(3), np.zeros(3)).shape == (0,)


@pytest.mark.parametrize("sigma,nf,nw,text", [
    (np.zeros((2, 2), complex), 4, 3, "Dimension mismatch: Weights length 3 != nfreq 2"),
    (np.zeros((2, 2), complex), 4, 2, "Dimension mismatch: Frequencies length 4 != nfreq 2"),
    (np.array([[0, complex(0, np.nan)]]), 2, 2, "Invalid input: sigma_c_iw contains NaN or Inf values"),
    (np.zeros((3, 0), complex), 0, 0, "Invalid input: sigma_c_iw has no frequency column (nfreq = 0)"),
])
def test_integrate_sigma_c_errors(sigma, nf, nw, text):
    assert_runtime_error(lambda: tc.integrate_sigma_c(sigma, np.zeros(nf), np.zeros(nw)), "Σᶜ extraction error: ", text)


# ---- quasiparticle equation and spectroscopic properties ------------------------------------------

def test_solve_qp_equation():
    r = tc.solve_qp_equation(np.array([-0.5, 0.25]), np.array([-0.25, -0.125]), np.array([0.125, 0.0625]),
                             np.array([-0.25, -0.125]))
    assert list(r) == ["qp_energies", "z_factors", "converged"]
    assert r["qp_energies"].tolist() == [-0.375, 0.3125] and r["z_factors"].tolist() == [1.0, 1.0]
    assert r["converged"] is True
    empty = tc.solve_qp_equation(*[np.zeros(0)] * 4)
    assert empty["qp_energies"].shape == (0,) and empty["converged"] is True
    # Strided (reversed) input is read element by element.
    e = np.arange(4.0)
    assert tc.solve_qp_equation(e[::-1], np.zeros(4), np.zeros(4), np.ones(4))["qp_energies"].tolist() == \
        [2.0, 1.0, 0.0, -1.0]


@pytest.mark.parametrize("lengths,inject,text", [
    ((5, 4, 5, 4), None, "Invalid input: sigma_x dimension mismatch: expected 5, got 4"),
    ((5, 5, 4, 4), None, "Invalid input: sigma_c dimension mismatch: expected 5, got 4"),
    ((5, 5, 5, 4), None, "Invalid input: vxc dimension mismatch: expected 5, got 4"),
    ((7, 7, 7, 7), [(3, 2, np.nan), (0, 5, np.inf)], "Numerical error: QP energy[2] is not finite: NaN"),
    ((7, 7, 7, 7), [(0, 4, np.inf), (1, 4, -np.inf)], "Numerical error: QP energy[4] is not finite: NaN"),
    ((7, 7, 7, 7), [(0, 4, np.inf)], "Numerical error: QP energy[4] is not finite: inf"),
])
def test_solve_qp_equation_errors(lengths, inject, text):
    arrays = [np.zeros(n) for n in lengths]
    for which, idx, value in inject or []:
        arrays[which][idx] = value
    assert_runtime_error(lambda: tc.solve_qp_equation(*arrays), "QP solver error: ", text)


def test_solve_qp_equation_refuses_complex():
    with pytest.raises(TypeError, match="^argument 'sigma_c': "):
        tc.solve_qp_equation(np.zeros(2), np.zeros(2), np.zeros(2, complex), np.zeros(2))


def test_spectroscopic_properties():
    r = tc.compute_spectroscopic_properties(np.array([-0.5, 0.25]), 1)
    assert r == {"ip": 13.605693122994, "ea": -6.802846561497, "gap": 20.408539684491, "homo_index": 0,
                 "lumo_index": 1}
    assert list(r) == ["ip", "ea", "gap", "homo_index", "lumo_index"]
    r = tc.compute_spectroscopic_properties(np.array([-0.9, -0.4, 0.2, -0.1]), 3)  # unsorted: taken by position
    assert (r["homo_index"], r["lumo_index"]) == (2, 3) and r["gap"] < 0
    r = tc.compute_spectroscopic_properties(np.array([np.nan, 0.1]), 1)
    assert np.isnan(r["ip"]) and np.isnan(r["gap"]) and np.isfinite(r["ea"])


@pytest.mark.parametrize("n_mo,n_occ", [(3, 3), (3, 0), (0, 1)])
def test_spectroscopic_properties_errors(n_mo, n_occ):
    assert_runtime_error(lambda: tc.compute_spectroscopic_properties(np.zeros(n_mo), n_occ),
                         "Spectroscopic properties error: Invalid input: Invalid n_occ=", n_occ, " for n_mo=", n_mo)


def test_spectroscopic_properties_negative_n_occ():
    with pytest.raises(OverflowError):
        tc.compute_spectroscopic_properties(np.zeros(0), -1)


# ---- inverse dielectric matrix --------------------------------------------------------------------

def hilbert(n):
    i = np.arange(n)
    return 1.0 / (i[:, None] + i[None, :] + 1.0)


@pytest.mark.parametrize("matrix", [
    random_spd(np.random.default_rng(2), 9),
    np.random.default_rng(4).standard_normal((7, 7)),
    hilbert(6),
    hilbert(8),
    np.array([[0.0, 1.0], [1.0, 0.0]]),
])
def test_epsilon_inverse_against_numpy(matrix):
    got = tavrel.compute_epsilon_inverse(matrix)
    ref = np.linalg.inv(matrix)
    rtol = max(1e-12, 1e-15 * np.linalg.cond(matrix))
    np.testing.assert_allclose(got, ref, rtol=rtol, atol=rtol * np.abs(ref).max())
    # Any strides: a transposed view inverts to the transposed inverse.
    np.testing.assert_allclose(tavrel.compute_epsilon_inverse(matrix.T), got.T, rtol=rtol,
                               atol=rtol * np.abs(ref).max())


@pytest.mark.parametrize("matrix,text", [
    (np.zeros((3, 4)), "Invalid input: Epsilon dimensions (3, 4) don't match naux 3"),
    (np.zeros((0, 3)), "Invalid input: Epsilon dimensions (0, 3) don't match naux 0"),
    (np.array([[0.0]]), "Numerical error: Matrix is singular at pivot 0"),
    (np.array([[1e-20]]), "Numerical error: Matrix is singular at pivot 0"),
    (np.array([[1.0, 2.0], [2.0, 4.0]]), "Numerical error: Matrix is singular at pivot 1"),
])
def test_epsilon_inverse_errors(matrix, text):
    assert_runtime_error(lambda: tavrel.compute_epsilon_inverse(matrix), "Failed to compute epsilon inverse: ", text)


def test_epsilon_inverse_small_cases():
    assert tavrel.compute_epsilon_inverse(np.array([[2.0]])).tolist() == [[0.5]]
    assert tavrel.compute_epsilon_inverse(np.zeros((0, 0))).shape == (0, 0)
    assert np.isnan(tavrel.compute_epsilon_inverse(np.array([[np.nan]]))[0, 0])


def records(stdout):
    return [json.loads(l) for l in stdout.splitlines() if l.startswith("{")]


def test_epsilon_inverse_log_records():
    code = (
        "import numpy as np, tavrel\n"
        "i = np.arange(8.0)\n"
        "tavrel.compute_epsilon_inverse(1.0 / (i[:6, None] + i[None, :6] + 1))\n"
        "tavrel.compute_epsilon_inverse(1.0 / (i[:, None] + i[None, :] + 1))\n"
        "tavrel.compute_epsilon_inverse(np.zeros((0, 0)))\n"
        "try:\n    tavrel.compute_epsilon_inverse(np.zeros((3, 4)))\nexcept RuntimeError:\n    pass\n"
    )
    recs = [r for r in records(run_python(code, env={"TAVREL_LOG": "tavrel_core=debug"}).stdout)
            if r["target"] == "tavrel_core::dielectric"]
    msgs = [r["fields"]["message"] for r in recs]
    accuracy = [m for m in msgs if m.startswith("Dielectric")]
    assert accuracy[0].startswith("Dielectric inversion error: ") and accuracy[0].endswith("e-10")
    assert accuracy[1].startswith("Dielectric inversion may be inaccurate: max error = ")
    assert accuracy[2] == "Dielectric inversion error: 0.00e0"
    levels = {m: r["level"] for m, r in zip(msgs, recs)}
    assert levels[accuracy[0]] == "DEBUG" and levels[accuracy[1]] == "WARN"
    # The failing call: the naux record, no "Computing" record, the span closed.
    assert msgs[-2:] == ["Initializing dielectric function calculator", "close"]
    assert recs[-2]["fields"]["naux"] == 3 and recs[-1]["span"]["name"] == "compute_epsilon_inv"
    assert msgs.count("Computing inverse dielectric matrix") == 3
    # Default filter: INFO records are shown, the DEBUG accuracy record is not.
    default = [r["fields"]["message"] for r in records(run_python(code).stdout)]
    assert "Computing inverse dielectric matrix" in default
    assert not any(m.startswith("Dielectric inversion error") for m in default)


# ---- legacy entries of tavrel ---------------------------------------------------------------------

def panic_type():
    try:
        tavrel.compute_exchange_matrix_ri(np.zeros((1, 1, 1)), np.zeros((1, 1)), 0)
    except BaseException as e:  # noqa: BLE001 - the point is what it derives from
        return type(e)
    raise AssertionError("no panic")


def test_panic_exception_is_not_an_exception():
    t = panic_type()
    assert issubclass(t, BaseException) and not issubclass(t, Exception)
    with pytest.raises(t):  # `except Exception` must not swallow it
        try:
            tavrel.compute_exchange_diagonal_ri(np.zeros((2, 3, 4)), np.zeros((5, 5)), 7)
        except Exception:  # noqa: BLE001
            pytest.fail("the panic exception was caught as an Exception")


@pytest.mark.parametrize("call,text", [
    (lambda: tavrel.compute_polarizability_p0(np.zeros((6, 4)), np.zeros(2), np.zeros(3), 0.0, 0.1),
     "not implemented: Legacy PolarizabilityRI - use S3-2 implementation"),
    (lambda: tavrel.compute_polarizability_p0(np.zeros((6, 4)), np.zeros(2), np.zeros(3), 0.0, 0.1, eta=None),
     "not implemented: Legacy PolarizabilityRI - use S3-2 implementation"),
    (lambda: tavrel.compute_polarizability_batch(np.zeros((6, 4)), np.zeros(2), np.zeros(3), np.ones(1), 0.1),
     "not implemented: Legacy PolarizabilityRI - use S3-2 implementation"),
    (lambda: tavrel.compute_exchange_matrix_ri(np.zeros((2, 2, 3)), np.zeros((3, 3)), 1),
     "not implemented: Legacy ExchangeSelfEnergyRI - use S3-4 implementation"),
    (lambda: tavrel.compute_exchange_diagonal_ri(np.zeros((2, 3, 1)), np.zeros((5, 5)), 9),
     "not implemented: Legacy ExchangeSelfEnergyRI - use S3-4 implementation"),
])
def test_legacy_panics(call, text):
    with pytest.raises(panic_type()) as info:
        call()
    assert str(info.value) == text


def test_legacy_checks_and_values():
    with pytest.raises(ValueError) as info:
        tavrel.compute_polarizability_p0(np.zeros((6, 4)), np.zeros(2), np.zeros(4), 0.0, 0.1)
    assert str(info.value) == "Dimension mismatch: n_trans=6 != nocc*nvirt=8"
    with pytest.raises(TypeError, match="^argument 'eta': "):
        tavrel.compute_polarizability_p0(np.zeros((6, 4)), np.zeros(2), np.zeros(3), 0.0, 0.1, eta="x")
    out = tavrel.compute_polarizability_batch(np.zeros((6, 4)), np.zeros(5), np.zeros(1), np.zeros(0), 0.1)
    assert out.shape == (0, 4, 4) and out.dtype == np.complex128
    with pytest.raises(NotImplementedError) as info:
        tavrel.compute_exchange_symmetric(np.zeros((2, 2, 2)), 0)
    assert str(info.value) == ("Exchange self-energy computation is under re-implementation (Story S3-4). "
                               "Please use PySCF directly for now.")
    with pytest.raises(OverflowError):
        tavrel.compute_exchange_symmetric(np.zeros((2, 2, 2)), -1)
    with pytest.raises(TypeError, match="^argument 'df_3c_mo': "):
        tavrel.compute_exchange_matrix_ri(np.zeros((2, 2)), np.zeros((3, 3)), 1)


# ---- thread-count independence --------------------------------------------------------------------

def test_results_do_not_depend_on_thread_count():
    code = (
        "import os, sys, hashlib, numpy as np\n"
        "if sys.argv[-1] == 'one':\n    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "import tavrel_core as tc\n"
        "rng = np.random.default_rng(3)\n"
        "nocc, nvir, naux, nf = 4, 9, 30, 12\n"
        "nmo = nocc + nvir\n"
        "l = rng.standard_normal((naux, nmo, nmo)) * 0.1\n"
        "e = np.sort(rng.uniform(-1, 1, nmo)); e[nocc:] += 0.5\n"
        "occ = np.array([2.0] * nocc + [0.0] * nvir)\n"
        "f = np.linspace(0.05, 4, nf)\n"
        "ia = np.ascontiguousarray(l[:, :nocc, nocc:].transpose(1, 2, 0))\n"
        "p0 = tc.compute_polarizability_p0(ia, e, occ, f)\n"
        "b = rng.standard_normal((naux, naux)); v = b @ b.T / naux + np.eye(naux)\n"
        "w = tc.compute_screening_w(p0, v, f)\n"
        "g = tc.compute_green_function(1j * f, e, 0.0).T.copy()\n"
        "s1 = tc.compute_sigma_c_diagonal(g, p0, l, f, f, nocc)\n"
        "x = tc.compute_exchange_selfenergy(ia, np.linalg.inv(v), nmo)\n"
        "cd = tc.compute_sigma_c_pyscf_cd(e, 0.01, p0, l, f, f)\n"
        "h = hashlib.sha256()\n"
        "for a in (p0, w, s1, x, cd):\n    h.update(a.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    import subprocess
    import sys
    outs = [subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, check=True).stdout
            for mode in ("one", "all")]
    assert outs[0] == outs[1] and len(outs[0].strip()) == 64
