"""Correlation self-energy with a supplied Green's function and by contour deformation, the zero-frequency
column, the one-shot quasiparticle equation, spectroscopic properties and tavrel's legacy entries:
inversion routes, the contour-deformation report, sizes at the edges and argument handling."""
import numpy as np
import pytest

import tavrel
import tavrel_core as tc
from test_gw_blocks import random_p0

MINUS_ONE_OVER_PI = -0.3183098861837907
HARTREE_TO_EV_CD = 27.211386


def pair_w(w, lpq):
    """(n|W|m) = sum_PQ L[P,n,m] W[P,Q] L[Q,m,n]."""
    return np.einsum("Pnm,PQ,Qmn->nm", lpq, w, lpq)


def sigma_from_inverses(g, inverses, lpq):
    """-(1/pi) sum_w sum_m (n|eps_w^-1 - I|m) G[w, m]."""
    eye = np.eye(lpq.shape[0])
    return sum(MINUS_ONE_OVER_PI * (pair_w(inv - eye, lpq) @ g[w]) for w, inv in enumerate(inverses))


def e_text(v, decimals):
    """Exponent form without '+' and without leading zeros in the exponent."""
    if np.isnan(v):
        return "NaN"
    mantissa, exponent = f"{v:.{decimals}e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def complex_text(z, decimals):
    return f"{e_text(z.real, decimals)} + {e_text(z.imag, decimals)}i"


@pytest.fixture
def small_random():
    rng = np.random.default_rng(21)
    naux, nmo, nfreq = 4, 3, 2
    lpq = rng.standard_normal((naux, nmo, nmo)) * 0.4
    g = rng.standard_normal((nfreq, nmo)) + 1e-7j * rng.standard_normal((nfreq, nmo))
    return rng, naux, nmo, nfreq, lpq, g


# ---- supplied Green's function: inversion routes --------------------------------------------------

def test_sigma_fixed_cholesky_reads_only_the_upper_triangle(capfd, small_random):
    rng, naux, nmo, nfreq, lpq, g = small_random
    sym = random_p0(rng, nfreq, naux)
    p0 = sym + np.tril(rng.standard_normal((nfreq, naux, naux)) * 0.2, -1)  # lower triangle disturbed
    got = tc.compute_sigma_c_diagonal(g, p0, lpq, np.ones(nfreq), np.ones(nfreq), 1)
    expected = sigma_from_inverses(g, [np.linalg.inv(np.eye(naux) - s) for s in sym], lpq)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)
    full = sigma_from_inverses(g, [np.linalg.inv(np.eye(naux) - p) for p in p0], lpq)
    assert not np.allclose(got, full, rtol=1e-6)  # the case tells the two routes apart
    assert capfd.readouterr().err == ""


def test_sigma_fixed_indefinite_dielectric_falls_back_to_lu_silently(capfd, small_random):
    rng, naux, nmo, nfreq, lpq, g = small_random
    p0 = random_p0(rng, nfreq, naux) + np.tril(rng.standard_normal((nfreq, naux, naux)) * 0.2, -1)
    p0[:, 0, 0] += 2.5  # eps[0, 0] < 0: no Cholesky factor; LU inverts the whole (non-symmetric) matrix
    got = tc.compute_sigma_c_diagonal_fixed(g, p0, lpq, np.ones(nfreq), np.ones(nfreq), 1)
    expected = sigma_from_inverses(g, [np.linalg.inv(np.eye(naux) - p) for p in p0], lpq)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)
    assert capfd.readouterr().err == ""


def test_sigma_fixed_on_water(water_dft):
    """Real-molecule tensors: PySCF's response function and MO tensor, Green's function with weights."""
    from pyscf.gw import gw_cd

    d = water_dft
    nocc, e = d["nocc"], d["mo_energy"]
    freqs, weights = np.array([0.05, 0.4, 1.5, 6.0]), np.array([0.1, 0.4, 1.1, 4.0])
    p0 = np.array([gw_cd.get_rho_response(w, e, d["lpq"][:, :nocc, nocc:]) for w in freqs])
    mu = 0.5 * (e[nocc - 1] + e[nocc])
    g = tc.compute_green_function(1j * freqs, e, mu).T * weights[:, None]
    got = tc.compute_sigma_c_diagonal(g, p0, d["lpq"], freqs, weights, nocc)
    eye = np.eye(d["naux"])
    expected = sigma_from_inverses(g, [np.linalg.inv(eye - p) for p in p0], d["lpq"])
    np.testing.assert_allclose(got, expected, rtol=1e-11, atol=1e-13)


# ---- sizes at the edges ---------------------------------------------------------------------------

@pytest.mark.parametrize("nfreq,naux,nmo", [(0, 2, 3), (2, 0, 3), (2, 3, 0), (0, 0, 0)])
def test_empty_dimensions_give_zeros(capfd, nfreq, naux, nmo):
    rng = np.random.default_rng(1)
    g = np.ones((nfreq, nmo), complex)
    p0 = random_p0(rng, nfreq, naux) if naux else np.zeros((nfreq, 0, 0))
    lpq = rng.standard_normal((naux, nmo, nmo))
    f = np.linspace(0.1, 1.0, nfreq)
    for fn in (tc.compute_sigma_c_diagonal, tc.compute_sigma_c_diagonal_fixed):
        got = fn(g, p0, lpq, f, f, 0)
        assert got.dtype == np.complex128 and got.shape == (nmo,) and not got.any()
    cd = tc.compute_sigma_c_pyscf_cd(np.linspace(-1, 1, nmo), 0.05, p0, lpq, f, f)
    assert cd.dtype == np.complex128 and cd.shape == (nmo,) and not cd.any()
    err = capfd.readouterr().err
    assert err.count("=== TARGET ORBITAL") == min(nmo, 3) and err.endswith("=== PySCF CD Σᶜ COMPLETE ===\n\n")


# ---- contour-deformation report -------------------------------------------------------------------

def cd_report(e, eta, p0, lpq, freqs, weights, sigma):
    """The report, line for line, from the inputs and the returned self-energy."""
    nmo, naux, nfreq = len(e), p0.shape[1], p0.shape[0]
    out = ["\n=== PySCF CD Σᶜ CALCULATION ===", "Parameters:", f"  nmo = {nmo}, naux = {naux}, nfreq = {nfreq}",
           f"  eta = {e_text(eta, 4)} Ha", "  Orbital energies:"]
    out += [f"    ε[{i}] = {e_text(e[i], 6)} Ha" for i in range(min(nmo, 5))]
    out += ["\nPre-computing W(iω) for all frequencies...", "\nComputing Σᶜ for each target orbital..."]
    w0 = pair_w(np.linalg.inv(np.eye(naux) - p0[0]) - np.eye(naux), lpq) if nfreq else None
    for n in range(min(nmo, 3)):
        out.append(f"\n=== TARGET ORBITAL n={n} (ε_n={e_text(e[n], 6)} Ha) ===")
        if n == 0 and nfreq:
            for m in range(min(nmo, 2)):
                s = 1.0 if e[n] > e[m] else -1.0
                emo = complex(-e[m], -eta * s)
                gm = weights[0] * emo / (emo * emo + freqs[0] ** 2)
                out += [f"    m={m}: ε_m={e_text(e[m], 6)}, sign={int(s)}", f"      emo = {complex_text(emo, 6)}",
                        f"      G_m = {complex_text(gm, 6)}", f"      W[m,n] = {e_text(w0[n, m], 6)}",
                        f"      term = {complex_text(w0[n, m] * gm, 6)}"]
        out += [f"  Σᶜ[{n}] = {complex_text(sigma[n], 8)} Ha",
                f"         = {e_text(sigma[n].real * HARTREE_TO_EV_CD, 6)} eV (real part)"]
    out.append("\n=== FINAL RESULTS ===")
    out += [f"  Σᶜ[{i}] = {e_text(sigma[i].real, 8)} Ha = {e_text(sigma[i].real * HARTREE_TO_EV_CD, 6)} eV "
            f"(Im: {e_text(sigma[i].imag, 3)})" for i in range(min(nmo, 5))]
    out.append("\n=== SIGN CHECK ===")
    if nmo >= 2:
        out.append(f"  HOMO (n=0): Σᶜ={e_text(sigma[0].real, 6)} Ha → "
                   + ("NEGATIVE ✓" if sigma[0].real < 0 else "POSITIVE ✗"))
        out.append(f"  LUMO (n=1): Σᶜ={e_text(sigma[1].real, 6)} Ha → "
                   + ("POSITIVE ✓" if sigma[1].real > 0 else "NEGATIVE ✗"))
    out.append("=== PySCF CD Σᶜ COMPLETE ===\n")
    return "".join(line + "\n" for line in out)


@pytest.mark.parametrize("nmo,seed,flip", [(7, 2, False), (2, 4, False), (2, 4, True), (3, 9, True)])
def test_cd_report_line_for_line(capfd, nmo, seed, flip):
    """Numbers, the electronvolt factor 27.211386 and both labels of each sign check."""
    rng = np.random.default_rng(seed)
    naux, nfreq = 5, 3
    e = np.sort(rng.uniform(-1.0, 1.0, nmo))
    if flip:
        e = e[::-1]  # orbital 0 above orbital 1: the signs of the self-energies swap
    lpq = rng.standard_normal((naux, nmo, nmo)) * 0.4
    lpq = lpq + lpq.transpose(0, 2, 1)
    p0 = random_p0(rng, nfreq, naux)
    freqs, weights = np.array([0.3, 1.1, 4.0]), np.array([0.6, 0.9, 3.0])
    eta = 0.02 + 1e-9 * seed  # a value with more digits than the report shows
    got = tc.compute_sigma_c_pyscf_cd(e, eta, p0, lpq, freqs, weights)
    assert capfd.readouterr().err == cd_report(e, eta, p0, lpq, freqs, weights, got)


# ---- zero-frequency column ------------------------------------------------------------------------

def test_integrate_sigma_c_reads_strided_input_into_new_memory(capfd):
    s = np.asfortranarray(np.arange(12).reshape(4, 3) * (1 + 1e-7j))
    got = tc.integrate_sigma_c(s, np.zeros(3), np.zeros(3))
    assert got.tolist() == s[:, 0].tolist() and not np.shares_memory(got, s)
    got = tc.integrate_sigma_c(s[::-2, ::2], np.zeros(2), np.zeros(2))
    assert got.tolist() == s[::-2, 0].tolist()
    assert capfd.readouterr().err == ""


def test_integrate_sigma_c_without_frequency_columns_is_refused_even_when_empty():
    with pytest.raises(RuntimeError, match=r"^Σᶜ extraction error: Invalid input: .*no frequency column"):
        tc.integrate_sigma_c(np.zeros((0, 0), complex), np.zeros(0), np.zeros(0))


# ---- one-shot quasiparticle equation and spectroscopic properties ---------------------------------

@pytest.mark.parametrize("bad,name", [
    (np.zeros(3, np.float32), "sigma_x"),
    (np.zeros((3, 1)), "sigma_x"),
    (np.zeros(2, complex), "sigma_x"),
])
def test_solve_qp_equation_type_errors_come_before_lengths(bad, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        tc.solve_qp_equation(np.zeros(5), bad, np.zeros(4), np.zeros(3))


def test_solve_qp_equation_keywords_and_inputs_untouched():
    args = {k: np.array(v) for k, v in
            dict(vxc=[-0.25, -0.125], sigma_c=[0.125, 0.0625], sigma_x=[-0.25, -0.125], mo_energy=[-0.5, 0.25]).items()}
    before = {k: v.copy() for k, v in args.items()}
    r = tc.solve_qp_equation(**args)
    assert r["qp_energies"].tolist() == [-0.375, 0.3125] and r["qp_energies"].dtype == np.float64
    assert all(np.array_equal(args[k], before[k]) for k in args)


def test_spectroscopic_properties_boundaries_and_arguments():
    e = np.array([-0.9, -0.6, -0.3, 0.1])
    r = tc.compute_spectroscopic_properties(qp_energies=e, n_occ=3)  # last orbital is the LUMO
    assert (r["homo_index"], r["lumo_index"]) == (2, 3)
    assert r["ip"] == -0.3 * -27.211386245988 and r["ea"] == 0.1 * -27.211386245988
    assert r["gap"] == (0.1 - -0.3) * 27.211386245988
    assert type(r["homo_index"]) is int and type(r["gap"]) is float
    with pytest.raises(RuntimeError, match=r"^Spectroscopic properties error: Invalid input: "
                                           r"Invalid n_occ=18446744073709551615 for n_mo=4$"):
        tc.compute_spectroscopic_properties(e, 2**64 - 1)
    with pytest.raises(TypeError, match="^argument 'n_occ': "):
        tc.compute_spectroscopic_properties(e, 1.5)
    with pytest.raises(TypeError, match="^argument 'qp_energies': "):  # converted before n_occ
        tc.compute_spectroscopic_properties(e.astype(np.float32), -1)


# ---- legacy entries of tavrel ---------------------------------------------------------------------

def test_legacy_p0_mismatch_is_not_hidden_by_a_wrapped_product():
    long = np.broadcast_to(np.zeros(1), (2**32,))
    with pytest.raises(ValueError) as info:
        tavrel.compute_polarizability_p0(np.zeros((0, 4)), long, long, 0.0, 0.1)
    assert str(info.value) == "Dimension mismatch: n_trans=0 != nocc*nvirt=18446744073709551616"


@pytest.mark.parametrize("n_aux,ok", [(3, True), (2**20, True), (2**32, False)])
def test_legacy_batch_without_frequencies(n_aux, ok):
    args = (np.zeros((0, n_aux)), np.zeros(2), np.zeros(7), np.zeros(0), 0.1)
    if ok:
        out = tavrel.compute_polarizability_batch(*args)
        assert out.shape == (0, n_aux, n_aux) and out.dtype == np.complex128
    else:
        with pytest.raises(BaseException) as info:  # the panic exception: n_aux**2 exceeds a signed size
            tavrel.compute_polarizability_batch(*args)
        assert not isinstance(info.value, Exception)


@pytest.mark.parametrize("fn", [tc.compute_sigma_c_diagonal, tc.compute_sigma_c_diagonal_fixed])
@pytest.mark.parametrize("nocc,exc,match", [
    (-1, OverflowError, None), (2**64, OverflowError, None), (1.0, TypeError, "^argument 'nocc': "),
])
def test_sigma_fixed_nocc_is_an_unsigned_integer(fn, nocc, exc, match):
    with pytest.raises(exc, match=match):
        fn(np.ones((1, 1), complex), np.zeros((1, 1, 1)), np.ones((1, 1, 1)), np.ones(1), np.ones(1), nocc)
