"""Imaginary-axis correlation self-energy (tavrel_core.compute_sigma_c_ac)."""
import inspect
import os

import numpy as np
import pytest

import tavrel_core

from conftest import run_python


# ---- dense NumPy reference ------------------------------------------------------------------------

def legendre_grid(nw, x0):
    x, w = np.polynomial.legendre.leggauss(nw)
    return x0 * (1.0 + x) / (1.0 - x), w * 2.0 * x0 / (1.0 - x) ** 2


def rho_response(e, lpq, nocc, w):
    naux = lpq.shape[0]
    lia = lpq[:, :nocc, nocc:].reshape(naux, -1)
    d = (e[:nocc, None] - e[None, nocc:lpq.shape[1]]).ravel()
    return 4.0 * (lia * (d / (d * d + w * w))) @ lia.T


def reference_sigma(e, lpq, nocc, orbs, nw=100, x0=0.5, iw_cutoff=5.0, response=rho_response):
    """Sigma_c(iw) term by term: W_m from an explicit (1 - Pi)^-1 - 1, propagator sums per orbital."""
    naux, nmo, _ = lpq.shape
    freqs, wts = legendre_grid(nw, x0) if nw > 0 else (np.zeros(0), np.zeros(0))
    ev = freqs[freqs < iw_cutoff]
    ef = 0.5 * (e[nocc - 1] + e[nocc])
    om_occ = np.concatenate(([0.0], -1j * ev))
    om_vir = np.concatenate(([0.0], 1j * ev))
    sigma = np.zeros((len(orbs), len(ev) + 1), complex)
    omega = np.array([om_occ if p < nocc else om_vir for p in orbs]).reshape(len(orbs), len(ev) + 1)
    for w, wt in zip(freqs, wts):
        pi_inv = np.linalg.inv(np.eye(naux) - response(e[:nmo], lpq, nocc, w)) - np.eye(naux)
        for r, p in enumerate(orbs):
            wm = np.einsum("Pm,PQ,Qm->m", lpq[:, p, :], pi_inv, lpq[:, :, p])
            big_e = omega[r][None, :] + ef - e[:nmo, None]
            sigma[r] += -(wm @ (wt * big_e / (big_e ** 2 + w * w))) / np.pi
    return sigma, omega


def random_system(seed, nmo, naux, nocc, scale, spread=1.0):
    rng = np.random.default_rng(seed)
    e = np.sort(rng.uniform(-spread, spread, nmo))
    a = rng.normal(size=(naux, nmo, nmo)) * scale
    return {"e": e, "lpq": a + a.transpose(0, 2, 1), "asym": a, "nocc": nocc, "nmo": nmo}


@pytest.fixture(scope="module")
def tiny():
    return random_system(7, 6, 9, 2, 0.3)


@pytest.fixture(scope="module")
def medium():
    """Enough orbital pairs (351 for all orbitals, 650 for 25 of them) to span several column blocks of
    the pair contraction."""
    return random_system(11, 26, 9, 5, 0.2, spread=1.5)


def rel_err(a, b):
    return np.abs(a - b).max() / np.abs(b).max()


@pytest.mark.parametrize("system,tensor,orbs,kw", [
    ("tiny", "lpq", None, {}),
    ("tiny", "lpq", [3, 1, 3, 0], {"nw": 30}),
    ("tiny", "asym", None, {"nw": 40, "x0": 0.7}),
    ("tiny", "asym", [5, 2, 2], {"nw": 17, "iw_cutoff": 2.0}),
    ("tiny", "fortran", [0, 4], {"nw": 25}),
    ("tiny", "asym", [5, 0, 4], {"nw": 20, "nocc": 5}),  # a single virtual orbital
    ("medium", "lpq", None, {"nw": 12}),
    ("medium", "lpq", list(range(24, -1, -1)), {"nw": 12}),
    ("medium", "asym", None, {"nw": 12}),
    ("medium", "asym", list(range(24, -1, -1)), {"nw": 12}),
])
def test_matches_dense_reference(request, system, tensor, orbs, kw):
    sys_ = request.getfixturevalue(system)
    kw = dict(kw)
    nocc = kw.pop("nocc", sys_["nocc"])
    lpq = np.asfortranarray(sys_["lpq"]) if tensor == "fortran" else sys_[tensor]
    res = tavrel_core.compute_sigma_c_ac(sys_["e"], lpq, nocc, orbs=orbs, **kw)
    used = list(range(sys_["nmo"])) if orbs is None else orbs
    ref, omega = reference_sigma(sys_["e"], np.ascontiguousarray(lpq), nocc, used, **kw)
    assert list(res) == ["sigma_c", "omega", "freqs", "wts", "orbs", "nocc"]
    assert res["orbs"] == used and res["nocc"] == nocc
    assert res["sigma_c"].dtype == np.complex128 and res["sigma_c"].shape == ref.shape
    # The reference grid comes from NumPy's Legendre roots (see the grid test for the agreement).
    np.testing.assert_allclose(res["omega"], omega, rtol=1e-11, atol=0)
    assert rel_err(res["sigma_c"], ref) < 1e-10
    # Frequency zero: every quantity is real.
    assert np.all(res["sigma_c"][:, 0].imag == 0.0)


def test_signature_and_summary():
    f = tavrel_core.compute_sigma_c_ac
    assert str(inspect.signature(f)) == "(mo_energy, lpq, nocc, orbs=None, nw=100, x0=0.5, iw_cutoff=5.0)"
    assert f.__doc__.startswith("Compute self-energy on imaginary axis using AC method (PySCF-validated)")


def test_extra_energies_ignored_and_repeats_identical(tiny):
    e_long = np.concatenate((tiny["e"], [5.0, 6.0]))
    a = tavrel_core.compute_sigma_c_ac(tiny["e"], tiny["lpq"], 2, orbs=[1, 4, 1], nw=20)
    b = tavrel_core.compute_sigma_c_ac(e_long, tiny["lpq"], 2, orbs=[1, 4, 1], nw=20)
    np.testing.assert_array_equal(a["sigma_c"], b["sigma_c"])
    np.testing.assert_array_equal(a["sigma_c"][0], a["sigma_c"][2])


def test_grid_shapes_and_cutoff(tiny):
    e, lpq, nocc = tiny["e"], tiny["lpq"], tiny["nocc"]
    # nw = 0: empty grid, one zero column.
    r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=0)
    assert r["freqs"].shape == (0,) and r["wts"].shape == (0,)
    assert r["sigma_c"].shape == (6, 1) and not r["sigma_c"].any() and not r["omega"].any()
    # nw = 1: one point at x0 with weight 4 x0.
    r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=1, x0=0.3)
    assert r["freqs"].tolist() == [0.3] and r["wts"].tolist() == [pytest.approx(1.2, abs=1e-15)]
    # Empty orbital list.
    r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, orbs=[], nw=10)
    assert r["sigma_c"].shape == (0, r["omega"].shape[1]) and r["freqs"].shape == (10,)
    # The cutoff is strict: a grid frequency equal to it is not an evaluation point.
    freqs = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, orbs=[], nw=12)["freqs"]
    for cutoff, nws in [(freqs[4], 5), (np.nextafter(freqs[4], np.inf), 6), (freqs[0], 1), (1e9, 13)]:
        r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, orbs=[0, 5], nw=12, iw_cutoff=cutoff)
        assert r["omega"].shape == (2, nws)
        np.testing.assert_array_equal(r["omega"][0, 1:], -1j * freqs[:nws - 1])
        np.testing.assert_array_equal(r["omega"][1, 1:], 1j * freqs[:nws - 1])


def test_singular_point_warns_and_adds_nothing(capfd):
    # One auxiliary function, one transition with d = 2 at w = 2: Pi = 1 and eps = 0 exactly.
    e = np.array([1.0, -1.0])
    lpq = np.array([[[0.0, 1.0], [1.0, 0.0]]])
    r = tavrel_core.compute_sigma_c_ac(e, lpq, 1, nw=1, x0=2.0)
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1
    assert err[0].startswith("WARNING: Matrix inversion failed at freq 0: Chol=")
    assert ", LU=" in err[0]
    assert not r["sigma_c"].any()


@pytest.mark.parametrize("call,exc,text", [
    (lambda t: dict(nocc=0), ValueError, "Invalid nocc=0: must be in range [1, 6)"),
    (lambda t: dict(nocc=6), ValueError, "Invalid nocc=6: must be in range [1, 6)"),
    (lambda t: dict(lpq=t["lpq"][:, :5, :]), RuntimeError,
     "AC self-energy error: Dimension mismatch: Lpq not square in MO dimensions: 5 x 6"),
    (lambda t: dict(lpq=t["lpq"][:, :4, :4], nocc=4), RuntimeError,
     "AC self-energy error: Invalid input: Invalid nocc=4: must be in range [1, 4)"),
    (lambda t: dict(mo_energy=t["e"][:5], nocc=2), RuntimeError,
     "AC self-energy error: Invalid input: mo_energy has 5 entries, fewer than the 6 orbitals of Lpq"),
    (lambda t: dict(orbs=[0, 6]), RuntimeError,
     "AC self-energy error: Invalid input: orbs[1] = 6 is out of range for 6 orbitals"),
    (lambda t: dict(orbs="01"), TypeError, "argument 'orbs'"),
    (lambda t: dict(nw=None), TypeError, "argument 'nw'"),
    (lambda t: dict(nw=-1), OverflowError, ""),
    # Grid sizes from 2**31 on are refused before anything is built, whatever the machine.
    (lambda t: dict(nw=2**31), ValueError, "nw must be below 2**31, got 2147483648"),
    (lambda t: dict(nw=2**64 - 1), ValueError, "nw must be below 2**31, got 18446744073709551615"),
    (lambda t: dict(nw=2**31, nocc=0), ValueError, "Invalid nocc=0: must be in range [1, 6)"),
    (lambda t: dict(mo_energy=t["e"].astype(np.float32)), TypeError, "argument 'mo_energy'"),
])
def test_errors(tiny, call, exc, text):
    kw = dict(mo_energy=tiny["e"], lpq=tiny["lpq"], nocc=2)
    kw.update(call(tiny))
    with pytest.raises(exc) as info:
        tavrel_core.compute_sigma_c_ac(**kw)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("nmo,naux,nocc,nw", [
    (14, 30, 4, 64),  # one column block
    (50, 24, 10, 64),  # two column blocks
    (6, 5, 2, 3000),  # rounds bounded by the memory of their contributions (their lengths follow the threads)
])
def test_same_result_on_one_thread(tmp_path, nmo, naux, nocc, nw):
    """The quadrature points run as pool tasks; a one-CPU process gives the same bits."""
    rng = np.random.default_rng(3)
    e = np.sort(rng.uniform(-2.0, 2.0, nmo))
    a = rng.normal(size=(naux, nmo, nmo)) * 0.2
    np.save(tmp_path / "e.npy", e)
    np.save(tmp_path / "l.npy", a)
    here = tavrel_core.compute_sigma_c_ac(e, a, nocc, nw=nw)["sigma_c"]
    code = (
        "import os, numpy as np\n"
        "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
        "import tavrel_core\n"
        f"d = {str(tmp_path)!r}\n"
        "e = np.load(d + '/e.npy'); a = np.load(d + '/l.npy')\n"
        f"s = tavrel_core.compute_sigma_c_ac(e, a, {nocc}, nw={nw})['sigma_c']\n"
        "np.save(d + '/s.npy', s)\n"
    )
    run_python(code)
    np.testing.assert_array_equal(np.load(tmp_path / "s.npy"), here)
    assert os.cpu_count() >= 1


def test_memory_of_a_large_grid_stays_bounded(tmp_path):
    """The grid points' contributions ([n_orbs, nw_sigma] each) are added between rounds whose length
    their memory bounds: 6000 points of a two-orbital system grow the process by about that bound
    (64 MiB), not by the hundreds of MB of a contribution of every point held at once."""
    rng = np.random.default_rng(1)
    a = rng.normal(size=(3, 2, 2))
    lpq = a + a.transpose(0, 2, 1)
    np.save(tmp_path / "l.npy", lpq)
    code = (
        "import resource, numpy as np, tavrel_core\n"
        f"d = {str(tmp_path)!r}\n"
        "lpq = np.load(d + '/l.npy'); e = np.array([-0.6, 0.4])\n"
        "tavrel_core.compute_sigma_c_ac(e, lpq, 1, nw=8)\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "s = tavrel_core.compute_sigma_c_ac(e, lpq, 1, nw=6000)['sigma_c']\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "np.save(d + '/s.npy', s)\n"
        "print('grown', grown)\n"
    )
    out = run_python(code).stdout.split()
    grown_kib = int(out[out.index("grown") + 1])
    assert grown_kib < 128 * 1024, grown_kib
    s = np.load(tmp_path / "s.npy")
    assert s.shape == (2, 4831) and np.all(np.isfinite(s))


# ---- water / def2-SVP against PySCF ---------------------------------------------------------------

@pytest.mark.parametrize("nw,freq_rtol,wts_rtol", [
    (2, 1e-13, 1e-13),
    (7, 1e-13, 1e-13),
    (16, 1e-13, 1e-13),
    (32, 2e-13, 5e-13),
    (48, 1e-12, 5e-12),
    (100, 5e-12, 1e-11),
])
def test_grid_against_pyscf(nw, freq_rtol, wts_rtol):
    """The grid against PySCF's scaled Legendre roots (Newton-polished roots in NumPy, eigenvalues of the
    Jacobi matrix here).

    The nodes on [-1, 1] agree to 1e-15 absolute at every size. The map x0 (1 + x) / (1 - x) divides
    that absolute error by (1 + x)(1 - x) / 2, about 1e-4 at the outermost nodes of 100 points, so the
    frequencies agree to 1e-13 relative up to 32 points and to a few 1e-12 at 100; the smallest weights
    come from tiny eigenvector components and carry a relative error of the same order."""
    from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots

    dummy = np.array([-1.0, 1.0])
    lpq = np.zeros((1, 2, 2))
    r = tavrel_core.compute_sigma_c_ac(dummy, lpq, 1, orbs=[], nw=nw)
    freqs, wts = _get_scaled_legendre_roots(nw)
    x = (r["freqs"] - 0.5) / (r["freqs"] + 0.5)
    x_ref = (freqs - 0.5) / (freqs + 0.5)
    np.testing.assert_allclose(x, x_ref, rtol=0, atol=2e-15)
    # The frequency error is the node error over the conditioning of the map.
    cond = 2.0 / ((1.0 + x_ref) * (1.0 - x_ref))
    assert np.all(np.abs(r["freqs"] / freqs - 1.0) <= 4e-15 * cond)
    np.testing.assert_allclose(r["freqs"], freqs, rtol=freq_rtol, atol=0)
    np.testing.assert_allclose(r["wts"], wts, rtol=wts_rtol, atol=0)


@pytest.mark.parametrize("nw,frontier", [(32, True), (100, False)])
def test_water_against_pyscf(water_dft, nw, frontier):
    """Sigma_c(iw) against PySCF's own GW-AC routine on the same tensor, each code on its own grid.

    Reached: about 1.5e-14 relative element by element (at most 1.2e-15 absolute), on both grids. The
    two codes differ only in rounding: the grids agree to a few 1e-12 relative at their outermost
    points (see the grid test), which moves Sigma_c by far less, and the response and the contraction
    are summed in different orders. The tolerance leaves a factor of about 50 for other BLAS builds."""
    from pyscf.gw import gw_ac
    from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots

    e, lpq, nocc, nmo = water_dft["mo_energy"], water_dft["lpq"], water_dft["nocc"], water_dft["nmo"]
    orbs = list(range(nocc - 3, nocc + 3)) if frontier else None
    res = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, orbs=orbs, nw=nw)
    used = res["orbs"]
    nocc_rows = sum(p < nocc for p in used)

    # PySCF evaluates every row at eF + i w, so occupied rows are the complex conjugates of ours
    # (Sigma(z*) = Sigma(z)*).
    gw = gw_ac.GWAC(water_dft["mf"])
    gw.nocc = nocc
    freqs, wts = _get_scaled_legendre_roots(nw)
    ef = 0.5 * (e[nocc - 1] + e[nocc])
    sig, omega = gw_ac.get_sigma(gw, used, lpq, freqs, wts, ef, e, iw_cutoff=5.0,
                                 eval_freqs=np.concatenate(([0.0], freqs)))
    ours = res["sigma_c"].copy()
    ours[:nocc_rows] = ours[:nocc_rows].conj()
    assert ours.shape == sig.shape
    np.testing.assert_allclose(res["omega"][nocc_rows:] + ef,
                               omega[None, :].repeat(len(used) - nocc_rows, 0), rtol=5e-12)
    np.testing.assert_allclose(ours, sig, rtol=1e-12, atol=0)

    if frontier:
        # All orbitals at once (the pairwise contraction) give the same rows.
        full = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=nw)["sigma_c"]
        np.testing.assert_allclose(full[used], res["sigma_c"], rtol=1e-13, atol=0)


def test_water_response_against_pyscf(water_dft):
    """The response inside: the dense reference built on PySCF's get_rho_response (the same formula,
    summed by PySCF) agrees with ours; reached about 1e-14 relative."""
    from pyscf.gw import gw_ac

    e, lpq, nocc = water_dft["mo_energy"], water_dft["lpq"], water_dft["nocc"]

    def pyscf_response(en, l, n, w):
        return gw_ac.get_rho_response(w, en, np.ascontiguousarray(l[:, :n, n:]))

    orbs = [0, nocc - 1, nocc, water_dft["nmo"] - 1]
    sub = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, orbs=orbs, nw=16)
    ref, _ = reference_sigma(e, lpq, nocc, orbs, nw=16, response=pyscf_response)
    np.testing.assert_allclose(sub["sigma_c"], ref, rtol=1e-12, atol=0)
    naux = lpq.shape[0]
    for w in (0.0, 0.7, 40.0):
        p = pyscf_response(e, lpq, nocc, w)
        np.testing.assert_allclose(rho_response(e, lpq, nocc, w), p, rtol=0, atol=1e-15 * naux * np.abs(p).max())
