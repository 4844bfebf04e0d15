"""evGW from Python: tavrel.evgw and tavrel.run_evgw."""
import json
import re

import numpy as np
import pytest

import tavrel
import tavrel_core

from conftest import AUXBASIS, WATER, run_python
from gw_inputs import evgw_blocks

HA2EV = 27.2114


# ---- independent NumPy transcription of the continued fraction ------------------------------------

def support_columns(nws):
    if nws < 2:
        return []
    cols = list(range(1, min(nws, 40), 6))
    cols += list(range(cols[-1] + 4, nws, 4))
    return cols[: len(cols) - len(cols) % 2]


def thiele(y, z):
    n = len(y)
    g = np.zeros((n, n), complex)
    g[:, 0] = y
    for i in range(1, n):
        for j in range(i, n):
            den = (z[j] - z[i - 1]) * g[j, i - 1]
            g[j, i] = 1e10 if abs(den) < 1e-14 else (g[i - 1, i - 1] - g[j, i - 1]) / den
    return np.diag(g).copy()


def thiele_eval(a, z, x):
    n = len(a)
    if n == 0:
        return 0.0
    big = a[n - 1] * (x - z[n - 2]) if n > 1 else 0.0
    for k in range(n - 2, 0, -1):
        t = 1.0 + big
        big = 1e10 if abs(t) < 1e-14 else a[k] * (x - z[k - 1]) / t
    t = 1.0 + big
    return a[0] if abs(t) < 1e-14 else a[0] / t


def continued_fractions(e, lpq, nocc, nfreq):
    """Per-orbital (coefficients, points) fitted to tavrel_core's imaginary-axis self-energy."""
    r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=nfreq, x0=0.5, iw_cutoff=5.0)
    cols = support_columns(r["sigma_c"].shape[1])
    out = []
    for p in range(lpq.shape[1]):
        z = r["omega"][p, cols]
        out.append((thiele(r["sigma_c"][p, cols], z), z))
    return out


def linearized(frac, e_p, sx, vxc, mu, e_start):
    """The linearised step about e_start, where Sigma_c and its slope are taken: e_start - Z r(e_start) with
    r(E) = E - e_p - sx - Re Sigma_c(E) + vxc (from e_start = e_p: e_p + Z (sx + Re Sigma_c - vxc))."""
    a, z = frac
    s = thiele_eval(a, z, e_start - mu)
    sp = thiele_eval(a, z, e_start - mu + 1e-6).real
    zf = min(0.999, max(0.1, 1.0 / (1.0 - (sp - s.real) / 1e-6)))
    return e_start + zf * (((sx + s.real) - vxc) + (e_p - e_start)), zf, s


def qp_residuals(res, e, lpq, nocc, vxc, nfreq, orbitals):
    """E_p - e_p - Sigma_x,p - Re Sigma_c,p(E_p) + vxc_p at the returned energies E, Sigma_c(i w) built on
    E (tavrel_core's imaginary-axis self-energy on the symmetric tensor) and continued by the NumPy
    fraction through the run's support points, measured from the midpoint of E's HOMO and LUMO."""
    energies = res["qp_energies"]
    fr = continued_fractions(energies, lpq, nocc, nfreq)
    mu = 0.5 * (energies[nocc - 1] + energies[nocc])
    return np.array([energies[p] - e[p] - res["sigma_x"][p] - thiele_eval(*fr[p], energies[p] - mu).real + vxc[p]
                     for p in orbitals])


def frontier_window(e, nocc, width):
    """The orbitals of the convergence window: HOMO, LUMO and those within `width` below and above them."""
    return [p for p in range(len(e)) if e[nocc - 1] - width <= e[p] <= e[nocc - 1] or e[nocc] <= e[p] <= e[nocc] + width]


# ---- fixtures ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def water(water_dft):
    d = dict(water_dft)
    lpq = d["lpq"]
    d["lpq_sym"] = 0.5 * (lpq + lpq.transpose(0, 2, 1))  # the tensor the runner assembles
    d["ia"], d["mi"], d["ab"] = evgw_blocks(lpq, d["nocc"])
    d["chol"] = np.zeros((d["naux"], 1))
    return d


def run_water(w, **kw):
    return tavrel.evgw(w["mo_energy"], w["mo_occ"], w["ia"], w["mi"], w["ab"], w["chol"], w["vxc"], **kw)


@pytest.fixture(scope="module")
def tiny():
    """A small random system with ordered energies; blocks as the evGW entries take them."""
    rng = np.random.default_rng(11)
    nmo, naux, nocc = 8, 12, 3
    e = np.sort(rng.uniform(-1.2, 1.2, nmo))
    e[:nocc] -= 0.3
    a = rng.normal(size=(naux, nmo, nmo)) * 0.15
    lpq = a + a.transpose(0, 2, 1)
    ia, mi, ab = evgw_blocks(lpq, nocc)
    occ = np.array([2.0] * nocc + [0.0] * (nmo - nocc))
    vxc = rng.uniform(-0.6, -0.2, nmo)
    return {"e": e, "occ": occ, "ia": ia, "mi": mi, "ab": ab, "chol": np.zeros((naux, naux)), "vxc": vxc,
            "lpq": lpq, "nocc": nocc, "nmo": nmo, "naux": naux}


def run_tiny(t, **kw):
    kw.setdefault("verbose", 0)
    return tavrel.evgw(t["e"], t["occ"], t["ia"], t["mi"], t["ab"], t["chol"], t["vxc"], **kw)


def tiny_config(t, **extra):
    cfg = {"mo_energy": t["e"], "mo_occ": t["occ"], "iaP": t["ia"].reshape(t["nocc"], -1, t["naux"]),
           "ijP": t["mi"], "abP": t["ab"], "chol_v": t["chol"], "vxc_dft": t["vxc"], "verbose": 0}
    cfg.update(extra)
    return cfg


# ---- references ---------------------------------------------------------------------------------------

def test_g0w0_against_numpy_and_pyscf_primitives(water, pyscf_gw_reference):
    """One cycle is linearised G0W0 on the mean-field energies: PySCF's imaginary-axis self-energy,
    the same support points and a NumPy continued fraction give the same energies."""
    ref = pyscf_gw_reference
    e, nocc, nmo = np.array(ref["mf"]), water["nocc"], water["nmo"]
    res = run_water(water, max_cycle=1, nfreq=48, verbose=0)
    sigma = np.array(ref["sigma48_re"]) + 1j * np.array(ref["sigma48_im"])
    omega = 1j * np.array(ref["omega48_im"])
    sigma[:nocc] = sigma[:nocc].conj()  # PySCF puts every row at eF + iw; occupied rows here use eF - iw
    cols = support_columns(sigma.shape[1])
    mu = 0.5 * (e[nocc - 1] + e[nocc])
    sx, vxc = np.array(ref["sigma_x"]), np.array(ref["vxc"])
    expect = []
    for p in range(nmo):
        z = omega[cols].conj() if p < nocc else omega[cols]
        expect.append(linearized((thiele(sigma[p, cols], z), z), e[p], sx[p], vxc[p], mu, e[p]))
    expect = np.array(expect, dtype=object)
    np.testing.assert_allclose(res["sigma_x"], sx, rtol=0, atol=1e-9)
    np.testing.assert_allclose(res["qp_energies"], expect[:, 0].astype(float), rtol=0, atol=1e-7)
    np.testing.assert_allclose(res["z_factors"], expect[:, 1].astype(float), rtol=0, atol=1e-7)
    np.testing.assert_allclose(res["sigma_c_re"], [v.real for v in expect[:, 2]], rtol=0, atol=1e-7)
    assert res["n_cycles"] == 1 and len(res["iteration_history"]) == 1
    assert res["ip"] == -res["qp_energies"][nocc - 1] and res["ea"] == -res["qp_energies"][nocc]


def test_second_cycle_measures_from_the_fermi_level_of_its_self_energy(water):
    """Cycle 2 builds Sigma(iw) on the cycle-1 energies around their own HOMO/LUMO midpoint; the
    continued fraction must be evaluated from that same midpoint."""
    e, lpq, nocc, nmo, vxc = water["mo_energy"], water["lpq_sym"], water["nocc"], water["nmo"], water["vxc"]
    res = run_water(water, max_cycle=2, nfreq=32, damping=1.0, conv_tol=0.0, verbose=0)
    e1 = res["iteration_history"][0]["qp_energies"]
    sx = res["sigma_x"]
    mu1 = 0.5 * (e1[nocc - 1] + e1[nocc])
    fr = continued_fractions(e1, lpq, nocc, 32)
    ref = np.array([linearized(fr[p], e[p], sx[p], vxc[p], mu1, e1[p])[0] for p in range(nmo)])
    window = slice(nocc - 3, nocc + 3)
    np.testing.assert_allclose(res["qp_energies"][window], ref[window], rtol=0, atol=1e-7)
    assert [h["damping_used"] for h in res["iteration_history"]] == [1.0, 1.0]


@pytest.fixture(scope="module")
def pyscf_gw_reference(tmp_path_factory):
    """PySCF's own G0W0-AC (linearised and Newton) and evGW for water, in a one-thread child process
    (PySCF's small threaded BLAS calls are slow on a busy machine). The child also saves its mean-field
    inputs (energies, occupations, Lpq, vxc) under "inputs", so that a comparison can run on exactly the
    data PySCF used."""
    inputs = tmp_path_factory.mktemp("pyscf_gw") / "inputs.npz"
    code = (
        "import json, numpy as np\n"
        "from pyscf import gto, dft\n"
        "from pyscf.gw import gw_ac, evgw\n"
        "from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots\n"
        f"mol = gto.M(atom={WATER!r}, basis='def2-svp', verbose=0)\n"
        f"mf = dft.RKS(mol, xc='pbe').density_fit(auxbasis={AUXBASIS!r}); mf.conv_tol = 1e-11; mf.kernel()\n"
        "e = mf.mo_energy; nocc = mol.nelectron // 2\n"
        "out = {'mf': e.tolist()}\n"
        # G0W0 ingredients on the symmetrised tensor: Sigma(iw) at 0 and the 48-point grid below 5 Ha.
        "gw = gw_ac.GWAC(mf); gw.initialize_df(); lpq = gw.ao2mo(mf.mo_coeff)\n"
        "lpq = 0.5 * (lpq + lpq.transpose(0, 2, 1))\n"
        "f, w = _get_scaled_legendre_roots(48)\n"
        "ef = 0.5 * (e[nocc - 1] + e[nocc])\n"
        "s, om = gw_ac.get_sigma(gw, list(range(len(e))), lpq, f, w, ef, e, iw_cutoff=5.0,\n"
        "                        eval_freqs=np.concatenate(([0.0], f)))\n"
        "out.update(sigma48_re=s.real.tolist(), sigma48_im=s.imag.tolist(), omega48_im=(om - ef).imag.tolist())\n"
        "out['sigma_x'] = (-np.einsum('Ppi,Ppi->p', lpq[:, :, :nocc], lpq[:, :, :nocc])).tolist()\n"
        "dm = mf.make_rdm1(); v = mf.get_veff(mol, dm) - mf.get_j(mol, dm)\n"
        "out['vxc'] = np.einsum('pi,pq,qi->i', mf.mo_coeff, v, mf.mo_coeff).tolist()\n"
        f"np.savez({str(inputs)!r}, mo_energy=e, mo_occ=mf.mo_occ, lpq=gw.ao2mo(mf.mo_coeff), vxc=out['vxc'])\n"
        "for lin in (True, False):\n"
        "    gw = gw_ac.GWAC(mf); gw.vhf_df = True; gw.qpe_linearized = lin; gw.kernel()\n"
        "    out['g0w0_lin' if lin else 'g0w0_newton'] = gw.mo_energy.tolist()\n"
        "ev = evgw.EVGW(mf); ev.vhf_df = True; ev.kernel()\n"
        "out['evgw'] = np.asarray(ev.mo_energy).tolist()\n"
        "print(json.dumps(out))\n"
    )
    proc = run_python(code, env={"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    out["inputs"] = dict(np.load(inputs))
    return out


def test_g0w0_against_pyscf(water, pyscf_gw_reference):
    """PySCF picks 18 other support points; the frontier orbitals agree to a few meV anyway."""
    ref = pyscf_gw_reference
    nocc = water["nocc"]
    np.testing.assert_allclose(water["mo_energy"], ref["mf"], atol=1e-8)
    frontier = slice(nocc - 3, nocc + 2)
    lin = run_water(water, max_cycle=1, nfreq=100, verbose=0)
    diff = (lin["qp_energies"][frontier] - np.array(ref["g0w0_lin"])[frontier]) * HA2EV
    assert np.abs(diff).max() < 1e-3  # eV; 0.6 meV at HOMO-2, below 0.01 meV at HOMO and LUMO
    newton = run_water(water, max_cycle=1, nfreq=100, verbose=0, qp_solver="newton")
    diff = (newton["qp_energies"][frontier] - np.array(ref["g0w0_newton"])[frontier]) * HA2EV
    assert np.abs(diff).max() < 1e-3  # eV; 0.2 meV at HOMO


def test_converged_evgw_against_pyscf(water, pyscf_gw_reference):
    """Both solve E = e + Sigma_x + Re Sigma_c(E) - vxc self-consistently; the rest is the choice of
    support points and the convergence test."""
    nocc = water["nocc"]
    # Both runs start from the child's mean field: the frontier evGW energies move by up to 1.5 meV when
    # the mean-field energies change by 1e-13 Ha (every orbital enters the screening, and the deep core
    # and high virtual energies, whose continued fractions are far from their support points, move by eV
    # between cycles), so two separate SCF runs would not give a stable comparison.
    inp = pyscf_gw_reference["inputs"]
    ia, mi, ab = evgw_blocks(inp["lpq"], nocc)
    res = tavrel.evgw(inp["mo_energy"], inp["mo_occ"], ia, mi, ab, water["chol"], inp["vxc"], nfreq=100,
                      qp_solver="newton", frontier_window=0.1, conv_tol=1e-5, max_cycle=30, verbose=0)
    assert res["converged"]
    ref = np.array(pyscf_gw_reference["evgw"])
    homo, lumo = (res["qp_energies"][nocc - 1:nocc + 1] - ref[nocc - 1:nocc + 1]) * HA2EV * 1000
    # meV; the rest is the choice of support points and the convergence test.
    assert abs(homo) < 2.0 and abs(lumo) < 2.0


def test_newton_energies_satisfy_the_quasiparticle_equation(water):
    e, lpq, nocc, vxc = water["mo_energy"], water["lpq_sym"], water["nocc"], water["vxc"]
    res = run_water(water, max_cycle=1, nfreq=48, verbose=0, qp_solver="Newton-Raphson",
                    newton_energy_tolerance=1e-9)
    mu = 0.5 * (e[nocc - 1] + e[nocc])
    fr = continued_fractions(e, lpq, nocc, 48)
    for p in range(nocc - 3, nocc + 3):
        ep = res["qp_energies"][p]
        s = thiele_eval(*fr[p], ep - mu)
        resid = ep - e[p] - res["sigma_x"][p] - s.real + vxc[p]
        assert abs(resid) < 1e-9 + 1e-12, p
        assert res["sigma_c_re"][p] == pytest.approx(s.real, abs=1e-12)


FORMALDEHYDE = "C 0.0 0.0 0.0; O 0.0 0.0 1.208; H 0.949 0.0 -0.5873; H -0.949 0.0 -0.5873"  # GW100 geometry


@pytest.fixture(scope="module")
def formaldehyde():
    """Formaldehyde / def2-SVP, DF-PBE with def2-svp-ri, the main job's recipe on a molecule that none of the
    evGW settings were chosen on."""
    from pyscf import dft, gto

    from gw_inputs import mo_df_tensor, vxc_diagonal

    mol = gto.M(atom=FORMALDEHYDE, basis="def2-svp", verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis="def2-svp-ri")
    mf.conv_tol = 1e-10
    mf.kernel()
    lpq, _ = mo_df_tensor(mol, mf.mo_coeff, "def2-svp-ri")
    nocc = mol.nelectron // 2
    ia, mi, ab = evgw_blocks(lpq, nocc)
    return {"mo_energy": np.array(mf.mo_energy), "mo_occ": np.array(mf.mo_occ), "vxc": vxc_diagonal(mf),
            "lpq_sym": 0.5 * (lpq + lpq.transpose(0, 2, 1)), "nocc": nocc, "ia": ia, "mi": mi, "ab": ab,
            "chol": np.zeros((lpq.shape[0], 1))}


@pytest.mark.parametrize("name", ["water", "formaldehyde"])
def test_linearised_and_newton_evgw_solve_the_quasiparticle_equation(request, name):
    """Converged evGW solves E = e + Sigma_x + Re Sigma_c(E) - vxc with Sigma_c built on E, whichever solver
    takes the steps: the linearised step is taken about the energy at which Sigma_c and its slope are, so
    its fixed point is the solution. Before, every step was built on the mean-field energy, and the
    linearised run converged where E = e + Z(E) (Sigma_x + Re Sigma_c(E) - vxc): formaldehyde's HOMO 0.37 eV
    above and LUMO 0.33 eV below Newton's, with residuals of that size (water 0.36 eV)."""
    d = request.getfixturevalue(name)
    nocc, tol = d["nocc"], 1e-6
    options = dict(nfreq=100, diis=True, frontier_window=0.1, conv_tol=tol, max_cycle=40, verbose=0)
    lin, newton = (run_water(d, qp_solver=solver, **options) for solver in ("linearized", "newton"))
    assert lin["converged"] and newton["converged"]
    frontier = slice(nocc - 1, nocc + 1)
    assert np.abs(lin["qp_energies"][frontier] - newton["qp_energies"][frontier]).max() * HA2EV < 1e-3
    window = frontier_window(d["mo_energy"], nocc, 0.1)
    for res in (lin, newton):
        r = qp_residuals(res, d["mo_energy"], d["lpq_sym"], nocc, d["vxc"], 100, window)
        assert np.abs(r).max() < 10 * tol, r


# ---- behaviour on a tiny system -----------------------------------------------------------------------

def test_zero_cycles_and_report(tiny, capfd):
    res = run_tiny(tiny, max_cycle=0, verbose=1)
    out = capfd.readouterr().out.splitlines()
    assert res["iteration_history"] == [] and res["final_error"] == 0.0
    assert res["converged"] is False and res["n_cycles"] == 0
    np.testing.assert_array_equal(res["qp_energies"], tiny["e"])
    assert res["z_factors"].tolist() == [1.0] * 8 and not res["sigma_c_re"].any()
    assert out[0] == "Building full DF tensor from blocks (optimized)..."
    assert out[1].startswith("✓ Full DF tensor built from blocks (optimized): shape [8, 8, 12], norm ")
    assert out[2] == "=" * 60
    assert out[3] == "              evGW Self-Consistency Driver                   "
    assert out[5] == " n_mo:    8  n_occ:    3  n_vir:    5  n_aux:   12"
    assert out[6] == " max_iter:  0  conv_tol: 1e-4  damping: 0.50"
    assert out[7] == " DIIS: disabled (using simple damping)"
    # The banner names only windows a step applies: no active-orbital window (every orbital is updated).
    assert out[8] == " Convergence: frontier orbitals only (window = 1.0 Ha)"
    assert not any(ln.startswith((" Energy window", " Active orbitals")) for ln in out)
    assert out[-1] == "[WARN] evGW did not converge in 0 iterations"
    assert "Exchange self-energy Sigma_x computed:" in out


def test_verbose_zero_prints_only_the_runner_lines(tiny, capfd):
    run_tiny(tiny, max_cycle=3)
    out = capfd.readouterr().out.splitlines()
    assert len(out) == 2 and out[0].startswith("Building full DF tensor")


def test_history_and_damping_used(tiny):
    res = run_tiny(tiny, damping=0.7, conv_tol=1e-6, max_cycle=40)
    hist = res["iteration_history"]
    assert res["converged"] and res["n_cycles"] == len(hist) > 2
    assert [h["cycle"] for h in hist] == list(range(1, len(hist) + 1))
    assert [h["converged"] for h in hist] == [False] * (len(hist) - 1) + [True]
    assert [h["damping_used"] for h in hist] == [1.0] + [0.7] * (len(hist) - 1)
    np.testing.assert_array_equal(hist[-1]["z_factors"], res["z_factors"])
    np.testing.assert_array_equal(hist[-1]["qp_energies"], res["qp_energies"])
    assert res["final_error"] == hist[-1]["energy_change"] < 1e-6


def test_diis_and_run_evgw_defaults(tiny, capfd):
    via_dict = tavrel.run_evgw(tiny_config(tiny, verbose=2, max_cycle=6, conv_tol=0.0))
    out = capfd.readouterr().out
    assert " DIIS: enabled (subspace dim = 6)" in out
    assert out.count("[DIIS] ") == 4  # one line in each of cycles 3 to 6
    explicit = run_tiny(tiny, max_cycle=6, conv_tol=0.0, diis=True, frontier_window=0.1, n_occ_active=3,
                        n_vir_active=3)
    np.testing.assert_array_equal(via_dict["qp_energies"], explicit["qp_energies"])
    hist = via_dict["iteration_history"]
    assert hist[0]["damping_used"] == 1.0 and hist[1]["damping_used"] == 0.5


@pytest.mark.parametrize("change", [
    {"conv_tol_z": 0.5, "eta": 0.1},          # run_evgw fixes these
    {"mnP": np.ones((3, 4))},                  # converted, never used
    {"iaP": "fortran"},                        # column-major 3-D iaP
    {"abP": None},                             # absent abP: zero virtual-virtual block (dropped below)
])
def test_run_evgw_inputs(tiny, change):
    base = tavrel.run_evgw(tiny_config(tiny, max_cycle=3))
    cfg = tiny_config(tiny, max_cycle=3)
    if "iaP" in change:
        cfg["iaP"] = np.asfortranarray(cfg["iaP"])
    elif "abP" in change:
        del cfg["abP"]
        zero_ab = tavrel.evgw(tiny["e"], tiny["occ"], tiny["ia"], tiny["mi"], np.zeros_like(tiny["ab"]),
                              tiny["chol"], tiny["vxc"], max_cycle=3, diis=True, frontier_window=0.1,
                              n_occ_active=3, n_vir_active=3, verbose=0)
        np.testing.assert_array_equal(tavrel.run_evgw(cfg)["qp_energies"], zero_ab["qp_energies"])
        return
    else:
        cfg.update(change)
    np.testing.assert_array_equal(tavrel.run_evgw(cfg)["qp_energies"], base["qp_energies"])


def test_ignored_arguments(tiny):
    base = run_tiny(tiny, max_cycle=2)
    for kw in ({"_diis_start_cycle": 100}, {"n_occ_active": None}, {"eta": 3.0, "damping_dynamic": True},
               {"_freq_int": "ac", "_check_stability": False}):
        np.testing.assert_array_equal(run_tiny(tiny, max_cycle=2, **kw)["qp_energies"], base["qp_energies"])
    narrow = tavrel.evgw(tiny["e"], tiny["occ"], tiny["ia"], tiny["mi"], tiny["ab"], tiny["chol"][:, :1],
                         tiny["vxc"], max_cycle=2, verbose=0)
    np.testing.assert_array_equal(narrow["qp_energies"], base["qp_energies"])


@pytest.mark.parametrize("apart", [1e-10, 0.99e-4, 1.01e-4])
def test_blocks_are_symmetrised(tiny, apart):
    """Copies of one element that differ by rounding enter as their mean: (ia|P) in iaP and in the virtual
    rows of ijP, (ij|P) and (ji|P), (ab|P) and (ba|P), each pair moved apart by `apart` of the largest
    element, give the run on the blocks they average to up to 0.99e-4; from 1e-4 on they are refused."""
    nocc, naux, nmo = tiny["nocc"], tiny["naux"], tiny["nmo"]
    # each check scales with the largest element it compares: iaP and ijP's virtual rows, ijP's occupied rows, abP
    largest = [max(np.abs(tiny["ia"]).max(), np.abs(tiny["mi"][nocc * nocc:]).max()),
               np.abs(tiny["mi"][:nocc * nocc]).max(), np.abs(tiny["ab"]).max()]
    scale = 0.5 * apart * (largest[0] if apart > 1e-4 else min(largest))
    noise = scale * np.random.default_rng(3).choice([-1.0, 1.0], size=(naux, nmo, nmo))
    lpq = tiny["lpq"] + np.triu(np.ones((nmo, nmo)), 1) * noise - np.tril(np.ones((nmo, nmo)), -1) * noise.transpose(0, 2, 1)
    ia, mi, ab = evgw_blocks(lpq, nocc)
    assert np.abs(mi.reshape(nmo, nocc, naux)[nocc:].transpose(1, 0, 2).reshape(-1, naux) - ia).max() > scale
    if apart > 1e-4:
        with pytest.raises(ValueError, match=r"^iaP does not match the virtual rows of ijP: .* \(the two must agree "
                                             r"to 1e-4 of the largest element\)"):
            run_tiny(tiny | {"ia": ia, "mi": mi, "ab": ab}, max_cycle=2)
        return
    moved = run_tiny(tiny | {"ia": ia, "mi": mi, "ab": ab}, max_cycle=2)
    base = run_tiny(tiny, max_cycle=2)
    np.testing.assert_allclose(moved["qp_energies"], base["qp_energies"], rtol=0, atol=1e-12)
    mean = 0.5 * (lpq + lpq.transpose(0, 2, 1))
    same = run_tiny(tiny | dict(zip(("ia", "mi", "ab"), evgw_blocks(mean, nocc))), max_cycle=2)
    np.testing.assert_array_equal(moved["qp_energies"], same["qp_energies"])


def test_zero_tensor_warns(tiny, capfd):
    z = {"ia": np.zeros_like(tiny["ia"]), "mi": np.zeros_like(tiny["mi"]), "ab": np.zeros_like(tiny["ab"])}
    res = run_tiny(tiny | z, max_cycle=1)
    out = capfd.readouterr().out
    assert "norm 0.00e0" in out
    # No screening and no exchange: E = e + Z (0 - vxc) with Z = 1 clamped to 0.999.
    np.testing.assert_allclose(res["qp_energies"], tiny["e"] - 0.999 * tiny["vxc"], atol=1e-12)
    # The warning is a log record (target tavrel::evgw), on standard output when the filter lets it pass.
    code = ("import numpy as np, tavrel\n"
            "z = np.zeros((6, 2))\n"
            "tavrel.evgw(np.array([-1.0, -0.5, 0.5]), np.array([2.0, 2.0, 0.0]), z[:2], z, z[:1], z[:2],\n"
            "            np.zeros(3), max_cycle=0, verbose=0)\n")
    out = run_python(code, env={"TAVREL_LOG": "warn", "TAVREL_LOG_FORMAT": "text"}).stdout
    assert "Full DF tensor has very small norm - may indicate missing data" in out


@pytest.mark.parametrize("qp_solver", ["linearized", "newton"])
@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_energies_end_the_run(tiny, qp_solver, value):
    """A loose tolerance would pass a NaN change (the maxima skip NaN): the run must fail instead."""
    vxc = tiny["vxc"].copy()
    vxc[4] = value
    with pytest.raises(RuntimeError) as info:
        run_tiny(tiny | {"vxc": vxc}, conv_tol=1.0, qp_solver=qp_solver)
    # -inf from the linearised step; the Newton residual turns it into NaN.
    assert re.fullmatch(r"evGW calculation failed: Numerical error: qp_energies contains NaN or Inf values: "
                        r"orbital 4 is (NaN|-inf) in cycle 1", str(info.value))


@pytest.mark.parametrize("key,index,value,where", [
    ("vxc", 4, np.nan, "orbital 4 is NaN"),
    ("vxc", 4, -np.inf, "orbital 4 is inf"),  # the linearised guess is +inf already
    ("e", 6, np.nan, "orbital 0 is NaN"),     # the screening of every orbital turns NaN
])
def test_newton_stops_at_the_first_non_finite_value(tiny, capfd, key, index, value, where):
    """A NaN or infinite residual or energy ends Newton at its first step with the driver's error, instead of
    running every Newton step and the bisection and then falling back to the linearised step."""
    bad = tiny[key].copy()
    bad[index] = value
    with pytest.raises(RuntimeError) as info:
        run_tiny(tiny | {key: bad}, qp_solver="newton", verbose=3)
    assert str(info.value) == ("evGW calculation failed: Numerical error: qp_energies contains NaN or Inf values: "
                               f"{where} in cycle 1")
    out = capfd.readouterr().out
    orbital = int(where.split()[1])
    assert out.count("Newton-Raphson QP solver:") == orbital + 1  # the failing orbital is the last one tried
    assert out.count("  Converged in ") == orbital and "trying bisection" not in out


def test_newton_that_does_not_converge_falls_back_to_the_linearised_step(tiny):
    """No Newton step and a bisection that cannot meet a tolerance far below rounding: each orbital takes the
    linearised step from its Newton guess (itself the linearised step from the mean-field energy), against the
    NumPy continued fraction."""
    res = run_tiny(tiny, max_cycle=1, qp_solver="newton", newton_max_iterations=0, newton_energy_tolerance=1e-300)
    e, nocc, vxc, sx = tiny["e"], tiny["nocc"], tiny["vxc"], res["sigma_x"]
    mu = 0.5 * (e[nocc - 1] + e[nocc])
    fr = continued_fractions(e, tiny["lpq"], nocc, 48)
    guess = [linearized(fr[p], e[p], sx[p], vxc[p], mu, e[p])[0] for p in range(tiny["nmo"])]
    ref = [linearized(fr[p], e[p], sx[p], vxc[p], mu, guess[p])[0] for p in range(tiny["nmo"])]
    # The Z factor is a forward difference with step 1e-6: rounding differences of 1e-15 show as 1e-9.
    np.testing.assert_allclose(res["qp_energies"], ref, rtol=0, atol=1e-8)
    assert np.abs(res["qp_energies"] - np.array(guess)).max() > 1e-6  # a second step, not the guess


def test_damping_used_follows_the_mixing_of_each_cycle(tiny, capfd):
    """With DIIS, a cycle whose extrapolation is accepted takes its values unchanged (1.0); a cycle that
    falls back to damping reports the damping."""
    strong = tiny | {k: 2.0 * tiny[k] for k in ("ia", "mi", "ab")}
    res = run_tiny(strong, diis=True, damping=0.3, max_cycle=10, conv_tol=0.0, verbose=2)
    lines = [ln for ln in capfd.readouterr().out.splitlines() if ln.startswith("  [DIIS] ")]
    expected = [1.0, 0.3] + [1.0 if "Extrapolation applied" in ln else 0.3 for ln in lines]
    used = [h["damping_used"] for h in res["iteration_history"]]
    assert used == expected and len(used) == 10
    assert {1.0, 0.3} <= set(used[2:])  # both kinds occur from cycle 3 on


@pytest.mark.parametrize("qp_solver", ["linearized", "newton"])
def test_converged_runs_lie_within_their_tolerance_of_the_fixed_point(tiny, qp_solver):
    """The convergence test bounds what is left: the change the cycle's update made to its starting energies,
    before mixing, which is also what "energy_change" reports. Damping 0.2 scales the mixed change by 0.2; a
    run stopped on it lay 6 (linearised) and 8 (Newton) times conv_tol from the same input run to 1e-11,
    now 1.4 and 1.6 times."""
    nocc, tol = tiny["nocc"], 1e-5
    options = dict(qp_solver=qp_solver, damping=0.2, frontier_window=0.1, max_cycle=400)
    loose, tight = run_tiny(tiny, conv_tol=tol, **options), run_tiny(tiny, conv_tol=1e-11, **options)
    assert loose["converged"] and tight["converged"]
    window = frontier_window(tiny["e"], nocc, 0.1)
    assert np.abs(loose["qp_energies"] - tight["qp_energies"])[window].max() < 2 * tol
    # Without DIIS every cycle after the first damps: the mixed change is 0.2 times the update's change.
    previous = tiny["e"]
    for h in loose["iteration_history"]:
        moved = np.abs(h["qp_energies"] - previous)[window].max() / (1.0 if h["cycle"] == 1 else 0.2)
        assert h["energy_change"] == pytest.approx(moved, rel=1e-9, abs=1e-13)
        previous = h["qp_energies"]
    assert loose["final_error"] < tol <= loose["iteration_history"][-2]["energy_change"]


# ---- argument errors ----------------------------------------------------------------------------------

def _evgw_with(t, **over):
    args = dict(mo_energy=t["e"], mo_occ=t["occ"], iaP=t["ia"], ijP=t["mi"], abP=t["ab"], chol_v=t["chol"],
                vxc_dft=t["vxc"], verbose=0, max_cycle=1)
    args.update(over)
    return tavrel.evgw(**args)


@pytest.mark.parametrize("over,exc,text", [
    (lambda t: {"iaP": np.vstack([t["ia"], t["ia"][:1]])}, ValueError,
     "iaP has shape [16, 12], expected [15, 12] ([n_occ*n_vir, n_aux] with n_occ=3, n_vir=5, n_aux=12)"),
    (lambda t: {"iaP": t["ia"][:-1]}, ValueError, "iaP has shape [14, 12], expected [15, 12] "),
    (lambda t: {"mo_occ": np.full(9, 2.0)}, ValueError,
     "mo_occ has shape [9], expected [8] ([n_mo] with n_mo=8, the length of mo_energy)"),
    (lambda t: {"ijP": t["mi"][: 3 * 3]}, ValueError,
     "ijP has shape [9, 12], expected [24, 12] ([n_mo*n_occ, n_aux] with n_mo=8, n_occ=3, n_aux=12)"),
    (lambda t: {"abP": t["ab"][:-1]}, ValueError,
     "abP has shape [24, 12], expected [25, 12] ([n_vir*n_vir, n_aux] with n_vir=5, n_aux=12)"),
    (lambda t: {"mo_occ": np.zeros(8), "iaP": np.zeros((0, 12)), "ijP": np.zeros((0, 12)),
                "abP": np.zeros((64, 12))}, ValueError,
     "Invalid number of occupied orbitals: 0 entries of mo_occ are > 0, but evGW needs 1 <= n_occ < n_mo = 8"),
    (lambda t: {"mo_occ": np.full(8, 2.0), "iaP": np.zeros((0, 12)), "ijP": np.zeros((64, 12)),
                "abP": np.zeros((0, 12))}, ValueError,
     "Invalid number of occupied orbitals: 8 entries of mo_occ are > 0, but evGW needs 1 <= n_occ < n_mo = 8"),
    (lambda t: {"vxc_dft": t["vxc"][:7]}, ValueError, "vxc_dft has shape [7], expected [8] ([n_mo] with n_mo=8)"),
    (lambda t: {"vxc_dft": np.append(t["vxc"], 0.0)}, ValueError,
     "vxc_dft has shape [9], expected [8] ([n_mo] with n_mo=8)"),
    (lambda t: {"qp_solver": "bisection"}, ValueError,
     "Invalid qp_solver 'bisection'. Valid options: 'linearized' (default) or 'newton'"),
    (lambda t: {"nfreq": 2**31}, ValueError, "nfreq must be below 2**31, got 2147483648"),
    (lambda t: {"nfreq": 2**31, "qp_solver": "bisection"}, ValueError, "nfreq must be below 2**31, got 2147483648"),
    (lambda t: {"mo_energy": t["e"].astype(np.int64)}, TypeError, "argument 'mo_energy'"),
    (lambda t: {"iaP": t["ia"].reshape(3, 5, 12)}, TypeError, "argument 'iaP'"),
    (lambda t: {"_freq_int": 5}, TypeError, "argument '_freq_int'"),
    (lambda t: {"max_cycle": None}, TypeError, "argument 'max_cycle'"),
    (lambda t: {"verbose": 2 ** 32}, OverflowError, ""),
    (lambda t: {"diis": 1}, TypeError, "argument 'diis'"),
])
def test_evgw_argument_errors(tiny, capfd, over, exc, text):
    with pytest.raises(exc) as info:
        _evgw_with(tiny, **over(tiny))
    assert str(info.value).startswith(text)
    out = capfd.readouterr().out
    # Only a bad solver name gets as far as the two runner lines.
    assert ("Building full DF tensor" in out) == ("qp_solver" in text)


@pytest.mark.parametrize("edit,exc,text", [
    (lambda c: [c.pop("mo_occ"), c.pop("iaP")], KeyError, "mo_occ not found"),
    (lambda c: c.pop("vxc_dft"), KeyError, "vxc_dft not found"),
    (lambda c: c.pop("mo_energy"), KeyError, "mo_energy not found"),
    (lambda c: [c.pop("iaP"), c.pop("chol_v")], KeyError, "iaP not found"),
    (lambda c: c.pop("ijP"), KeyError, "ijP not found"),
    (lambda c: [c.pop("chol_v"), c.pop("vxc_dft")], KeyError, "chol_v not found"),
    (lambda c: c.update(vxc_dft=c["vxc_dft"][:-1]), ValueError,
     "vxc_dft has shape [7], expected [8] ([n_mo] with n_mo=8)"),
    # a value that does not convert names its key, as evgw's arguments name themselves
    (lambda c: c.update(abP=None), TypeError,
     "config['abP']: expected a numpy.ndarray of dtype float64 with 2 dimensions, got NoneType"),
    (lambda c: c.update(iaP=c["iaP"].reshape(-1, c["iaP"].shape[2])), TypeError,
     "config['iaP']: expected a numpy.ndarray of dtype float64 with 3 dimensions, got an array with 2 dimensions"),
    (lambda c: c.update(mo_energy=c["mo_energy"].astype(np.float32)), TypeError,
     "config['mo_energy']: expected a numpy.ndarray of dtype float64 with 1 dimension, got an array of dtype "
     "float32"),
    (lambda c: c.update(mnP=[[1.0]]), TypeError,
     "config['mnP']: expected a numpy.ndarray of dtype float64 with 2 dimensions, got list"),
    (lambda c: c.update(n_occ_active=None), TypeError,
     "config['n_occ_active']: 'NoneType' object cannot be interpreted as an integer"),
    (lambda c: c.update(conv_tol="1e-4"), TypeError, "config['conv_tol']: must be real number, not str"),
    (lambda c: c.update(qp_solver=b"newton"), TypeError, "config['qp_solver']: 'bytes' object cannot be converted "
                                                         "to 'str'"),
    (lambda c: c.update(nfreq=-1), OverflowError, ""),
    (lambda c: c.update(nfreq=2**40), ValueError, "nfreq must be below 2**31, got 1099511627776"),
])
def test_run_evgw_dictionary_errors(tiny, edit, exc, text):
    cfg = tiny_config(tiny)
    edit(cfg)
    with pytest.raises(exc) as info:
        tavrel.run_evgw(cfg)
    if text:
        assert info.value.args[0] == text
    with pytest.raises(TypeError, match="argument 'config'"):
        tavrel.run_evgw([("mo_energy", tiny["e"])])


# Settings and inputs that would give a meaningless answer, refused before anything runs. Each case: the
# change to the tiny system's arguments and the words of the message. Blocks are shaped for n_occ=3,
# n_vir=5, n_aux=12 (n_mo=8).
REFUSALS = [
    # the continued fraction needs at least one pair of support points
    *[({"nfreq": n}, f"nfreq must be at least 6 for the continued-fraction fit of the self-energy, got {n}")
      for n in (0, 1, 2, 5)],
    *[({"damping": v}, f"damping must be in (0, 1], got {v!r}") for v in (0.0, -1.0, 5.0, np.nan, -0.0)],
    ({"conv_tol": -1e-6}, "conv_tol must be a number >= 0, got -1e-06"),
    ({"conv_tol": np.nan}, "conv_tol must be a number >= 0, got nan"),
    ({"conv_tol_z": -1.0}, "conv_tol_z must be a number >= 0, got -1.0"),
    ({"conv_tol_z": np.nan}, "conv_tol_z must be a number >= 0, got nan"),
    *[({"newton_energy_tolerance": v}, f"newton_energy_tolerance must be a number > 0, got {v!r}")
      for v in (0.0, -1e-8, np.nan)],
    *[({"frontier_window": v}, f"frontier_window must be a number >= 0 when frontier_convergence is on, got {v!r}")
      for v in (-0.5, np.nan)],
    # every dimension of the blocks, not only their element counts
    ({"iaP": "ia.T"}, "iaP has shape [12, 15], expected [15, 12] ([n_occ*n_vir, n_aux] with n_occ=3, n_vir=5, "
                      "n_aux=12)"),
    ({"iaP": "ia as [n_occ, n_vir*n_aux]"}, "iaP has shape [3, 60], expected [15, 12] "),
    ({"ijP": "mi.T"}, "ijP has shape [12, 24], expected [24, 12] ([n_mo*n_occ, n_aux] with n_mo=8, n_occ=3, "
                      "n_aux=12)"),
    ({"abP": "ab.T"}, "abP has shape [12, 25], expected [25, 12] ([n_vir*n_vir, n_aux] with n_vir=5, n_aux=12)"),
    ({"chol_v": np.zeros((13, 13))}, "chol_v has shape [13, 13], expected [12, *] ([n_aux, *]: n_aux=12 is the last "
                                     "dimension of iaP, ijP and abP)"),
    ({"chol_v": np.zeros((13, 13)), "abP": "ab.T"}, "iaP has shape [15, 12], expected [15, 13] "),
    ({"vxc_dft": np.zeros(7)}, "vxc_dft has shape [7], expected [8] ([n_mo] with n_mo=8)"),
    # closed-shell occupations, occupied orbitals first, one per orbital
    ({"mo_occ": [2, 2, 1, 1, 0, 0, 0, 0]}, "mo_occ[2] is 1.0: evGW takes closed-shell occupations only (0 or 2)"),
    ({"mo_occ": [2, 2, 2, -0.1, 0, 0, 0, 0]}, "mo_occ[3] is -0.1: evGW takes closed-shell occupations only (0 or 2)"),
    ({"mo_occ": [2, 2, np.nan, 0, 0, 0, 0, 0]}, "mo_occ[2] is nan: evGW takes closed-shell occupations only (0 or 2)"),
    ({"mo_occ": [2, 2, 0, 2, 0, 0, 0, 0]}, "mo_occ[3] is 2.0 after mo_occ[2] is 0.0: the occupied orbitals must "
                                           "come first"),
    ({"mo_occ": np.full(9, 2.0)}, "mo_occ has shape [9], expected [8] ([n_mo] with n_mo=8, the length of mo_energy)"),
    ({"mo_occ": np.broadcast_to(2.0, (2**40,))}, "mo_occ has shape [1099511627776], expected [8] "),
    ({"mo_energy": "e[:7]"}, "mo_energy has shape [7], expected [8] (one energy per orbital: mo_occ and vxc_dft "
                             "have 8 entries)"),
]


def _refusal_args(t, change):
    """The tiny system's evgw arguments with `change` applied (strings name a layout of the tiny blocks)."""
    layouts = {"ia.T": np.ascontiguousarray(t["ia"].T), "ia as [n_occ, n_vir*n_aux]": t["ia"].reshape(3, -1),
               "mi.T": np.ascontiguousarray(t["mi"].T), "ab.T": np.ascontiguousarray(t["ab"].T), "e[:7]": t["e"][:7]}
    out = {}
    for k, v in change.items():
        v = layouts[v] if isinstance(v, str) else v
        out[k] = np.asarray(v, dtype=float) if isinstance(v, list) else v
    return out


@pytest.mark.parametrize("change,text", REFUSALS)
def test_evgw_refuses_meaningless_input(tiny, capfd, change, text):
    with pytest.raises(ValueError) as info:
        _evgw_with(tiny, **_refusal_args(tiny, change))
    assert str(info.value).startswith(text), str(info.value)
    assert capfd.readouterr().out == ""  # refused before any work


@pytest.mark.parametrize("edit,text", [
    # iaP is three-dimensional in the dictionary: [n_occ, n_vir, n_aux]
    (lambda c, t: c.update(iaP=np.ascontiguousarray(c["iaP"].transpose(1, 0, 2))),
     "iaP has shape [5, 3, 12], expected [3, 5, 12] ([n_occ, n_vir, n_aux] with n_occ=3, n_vir=5, n_aux=12)"),
    (lambda c, t: c.update(iaP=np.ascontiguousarray(c["iaP"].transpose(2, 0, 1))),
     "iaP has shape [12, 3, 5], expected [3, 5, 12] "),
    # without abP, only iaP and ijP tell n_aux
    (lambda c, t: [c.pop("abP"), c.update(chol_v=np.eye(5))],
     "chol_v has shape [5, 5], expected [12, *] ([n_aux, *]: n_aux=12 is the last dimension of iaP and ijP)"),
    (lambda c, t: c.update(abP=np.ascontiguousarray(t["ab"].T)), "abP has shape [12, 25], expected [25, 12] "),
    (lambda c, t: c.update(mo_occ=np.array([2.0, 2, 2, 0, 0, 0, 0, 1])),
     "mo_occ[7] is 1.0: evGW takes closed-shell occupations only (0 or 2)"),
    (lambda c, t: c.update(nfreq=2), "nfreq must be at least 6 for the continued-fraction fit of the self-energy"),
    (lambda c, t: c.update(damping=0), "damping must be in (0, 1], got 0.0"),
    (lambda c, t: c.update(conv_tol=-1), "conv_tol must be a number >= 0, got -1.0"),
    (lambda c, t: c.update(frontier_window=float("nan")), "frontier_window must be a number >= 0 when"),
    (lambda c, t: c.update(newton_energy_tolerance=0), "newton_energy_tolerance must be a number > 0, got 0.0"),
])
def test_run_evgw_refuses_meaningless_input(tiny, capfd, edit, text):
    cfg = tiny_config(tiny)
    edit(cfg, tiny)
    with pytest.raises(ValueError) as info:
        tavrel.run_evgw(cfg)
    assert str(info.value).startswith(text), str(info.value)
    assert capfd.readouterr().out == ""


def _contradiction(t, kind):
    """The tiny system's arguments with one contradiction, and the message that refuses it."""
    nocc, nvir, naux = t["nocc"], t["nmo"] - t["nocc"], t["naux"]
    agree = " (the two must agree to 1e-4 of the largest element)"
    if kind == "iaP virtual-major":  # rows a*n_occ + i: the shape of the right layout
        ia = np.ascontiguousarray(t["ia"].reshape(nocc, nvir, naux).transpose(1, 0, 2)).reshape(-1, naux)
        return {"iaP": ia}, (f"iaP does not match the virtual rows of ijP: (i a|P) with i=0, a=1, P=0 is "
                             f"{float(ia[1, 0])!r} in iaP row 1 but {float(t['mi'][(nocc + 1) * nocc, 0])!r} in ijP row "
                             f"{(nocc + 1) * nocc}{agree}; iaP rows are i*n_vir + a (the occupied index first), ijP "
                             f"rows m*n_occ + i")
    if kind == "ijP virtual rows zero":
        mi = t["mi"].copy()
        mi[nocc * nocc:] = 0.0
        return {"ijP": mi}, (f"iaP does not match the virtual rows of ijP: (i a|P) with i=0, a=0, P=0 is "
                             f"{float(t['ia'][0, 0])!r} in iaP row 0 but 0.0 in ijP row {nocc * nocc}{agree}; ")
    if kind == "ijP occupied rows":
        mi = t["mi"].copy()
        mi[2 * nocc + 1, 4] += 0.01  # (2 1|4)
        return {"ijP": mi}, (f"ijP is not symmetric in its occupied rows: (i j|P) with i=1, j=2, P=4 is "
                             f"{float(mi[nocc + 2, 4])!r} in row {nocc + 2} but (j i|P) is {float(mi[2 * nocc + 1, 4])!r} in row "
                             f"{2 * nocc + 1}{agree}; ijP rows are m*n_occ + i")
    if kind == "abP":
        ab = t["ab"].copy()
        ab[4 * nvir + 3, 11] *= -1.0  # (4 3|11)
        return {"abP": ab}, (f"abP is not symmetric: (a b|P) with a=3, b=4, P=11 is {float(ab[3 * nvir + 4, 11])!r} in row "
                             f"{3 * nvir + 4} but (b a|P) is {float(ab[4 * nvir + 3, 11])!r} in row {4 * nvir + 3}{agree}; "
                             f"abP rows are a*n_vir + b")
    e = t["e"].copy()
    k = 0 if kind == "occupied energies" else nocc + 2
    e[[k, k + 1]] = e[[k + 1, k]]
    return {"mo_energy": e}, (f"mo_energy must be in ascending order within the occupied and within the virtual "
                              f"orbitals: mo_energy[{k}] = {float(e[k])!r} is above mo_energy[{k + 1}] = {float(e[k + 1])!r} (both "
                              f"{kind.split()[0]}, n_occ={nocc})")


CONTRADICTIONS = ["iaP virtual-major", "ijP virtual rows zero", "ijP occupied rows", "abP", "occupied energies",
                  "virtual energies"]


@pytest.mark.parametrize("kind", CONTRADICTIONS)
def test_inputs_that_contradict_each_other_are_refused(tiny, capfd, kind):
    """Arrays of the right shapes whose values contradict each other: blocks in another row order (iaP with
    the virtual index first gave acetone an evGW LUMO of 9.7 eV instead of 3.1 eV, converged), copies of one
    element that disagree, mean-field energies out of order. Refused before anything is printed, through
    both entries."""
    change, text = _contradiction(tiny, kind)
    with pytest.raises(ValueError) as info:
        _evgw_with(tiny, **change)
    assert str(info.value).startswith(text), str(info.value)
    cfg = tiny_config(tiny)
    key = {"iaP": "iaP", "ijP": "ijP", "abP": "abP", "mo_energy": "mo_energy"}[next(iter(change))]
    value = next(iter(change.values()))
    cfg[key] = value.reshape(tiny["nocc"], -1, tiny["naux"]) if key == "iaP" else value
    with pytest.raises(ValueError) as info:
        tavrel.run_evgw(cfg)
    assert str(info.value).startswith(text), str(info.value)
    assert capfd.readouterr().out == ""


def test_inputs_that_agree_run_as_before(tiny):
    """What the checks leave alone: degenerate energies in either order (rounding swaps them: 1e-13 of
    relative noise on LiH's pi pair), energies out of order across the gap (a mean field with its HOMO above
    its LUMO), and NaN, which the run reports as a non-finite energy."""
    e = tiny["e"].copy()
    e[1] = e[0]
    e[4] = e[3] - 1e-12
    assert run_tiny(tiny | {"e": e}, max_cycle=1)["n_cycles"] == 1
    e = tiny["e"].copy()
    e[[2, 3]] = e[[3, 2]]
    assert np.isfinite(run_tiny(tiny | {"e": e}, max_cycle=1)["qp_energies"]).all()
    e = tiny["e"].copy()
    e[1] = np.nan
    with pytest.raises(RuntimeError, match="qp_energies contains NaN or Inf values"):
        run_tiny(tiny | {"e": e}, max_cycle=1)


def test_run_evgw_without_abp_warns():
    """run_evgw runs without abP on a zero virtual-virtual block (formaldehyde's LUMO then moves from 2.91 to
    5.35 eV) and says so in a WARN record; with abP it does not."""
    code = ("import numpy as np, tavrel\n"
            "rng = np.random.default_rng(1)\n"
            "a = rng.normal(size=(4, 5, 5)); lpq = (a + a.transpose(0, 2, 1)).transpose(1, 2, 0)\n"
            "cfg = dict(mo_energy=np.array([-1.0, -0.5, 0.2, 0.6, 1.0]), mo_occ=np.array([2.0, 2, 0, 0, 0]),\n"
            "           iaP=np.ascontiguousarray(lpq[:2, 2:]), ijP=np.ascontiguousarray(lpq[:, :2]).reshape(-1, 4),\n"
            "           chol_v=np.zeros((4, 1)), vxc_dft=np.zeros(5), max_cycle=1, verbose=0)\n"
            "tavrel.run_evgw(cfg)\n"
            "print('with abP')\n"
            "tavrel.run_evgw(dict(cfg, abP=np.ascontiguousarray(lpq[2:, 2:]).reshape(-1, 4)))\n")
    out = run_python(code, env={"TAVREL_LOG": "warn", "TAVREL_LOG_FORMAT": "text"}).stdout
    without, with_ab = out.split("with abP")
    message = ("No abP given: the virtual-virtual block is taken as zero, so the correlation self-energies of the "
               "virtual orbitals (the LUMO and above) lack its terms and their energies are not those of the full "
               "tensor")
    assert message in without and "WARN" in without and "tavrel::evgw" in without
    assert message not in with_ab


def test_transposed_iap_is_refused_and_the_right_layout_runs(water):
    """A transposed iaP has the right element count and gave a HOMO 0.35 eV off; it is refused now, and the
    same values in the [n_occ*n_vir, n_aux] layout give the run on the untouched blocks."""
    nocc, nvir, naux = water["nocc"], water["nmo"] - water["nocc"], water["naux"]
    transposed = np.ascontiguousarray(water["ia"].T)
    with pytest.raises(ValueError) as info:
        run_water(water | {"ia": transposed}, max_cycle=1, verbose=0)
    assert str(info.value) == (f"iaP has shape [{naux}, {nocc * nvir}], expected [{nocc * nvir}, {naux}] "
                               f"([n_occ*n_vir, n_aux] with n_occ={nocc}, n_vir={nvir}, n_aux={naux})")
    base = run_water(water, max_cycle=1, verbose=0)
    fixed = run_water(water | {"ia": np.ascontiguousarray(transposed.T)}, max_cycle=1, verbose=0)
    np.testing.assert_array_equal(fixed["qp_energies"], base["qp_energies"])


def test_smallest_nfreq_is_the_first_grid_with_support_points(tiny):
    """The refusal's minimum is the smallest grid whose self-energy gets a pair of support points: NumPy's
    Gauss-Legendre nodes mapped by w = 0.5 (1 + x) / (1 - x), frequency 0 plus those below 5 Ha."""
    with pytest.raises(ValueError) as info:
        run_tiny(tiny, nfreq=0)
    minimum = int(re.search(r"at least (\d+)", str(info.value)).group(1))

    def support_points(n):
        x = np.polynomial.legendre.leggauss(n)[0] if n else np.zeros(0)
        return len(support_columns(1 + int(np.sum(0.5 * (1 + x) / (1 - x) < 5.0))))

    assert [support_points(n) for n in range(minimum)] == [0] * minimum
    assert all(support_points(n) >= 2 for n in range(minimum, 120))
    # At the minimum the correlation self-energy is there; one below it would have been dropped.
    res = run_tiny(tiny, nfreq=minimum, max_cycle=1)
    assert np.abs(res["sigma_c_re"]).min() > 1e-6


@pytest.mark.parametrize("kw", [
    {"damping": 1.0, "conv_tol": 0.0, "conv_tol_z": 0.0, "max_cycle": 2},
    {"frontier_convergence": False, "frontier_window": np.nan},  # the window is not used
    {"frontier_window": 0.0, "newton_energy_tolerance": 5e-324, "qp_solver": "newton"},
    {"mo_occ": np.array([2.0, 2.0, 2.0, -0.0, 0, 0, 0, 0])},
])
def test_boundary_settings_still_run(tiny, kw):
    res = _evgw_with(tiny, **kw)
    assert np.isfinite(res["qp_energies"]).all()


def test_qp_solver_names(tiny):
    base = run_tiny(tiny, max_cycle=1, qp_solver="newton")
    for name in ("NEWTON", "Newton-Raphson", "solved"):
        np.testing.assert_array_equal(run_tiny(tiny, max_cycle=1, qp_solver=name)["qp_energies"], base["qp_energies"])
    lin = run_tiny(tiny, max_cycle=1)
    np.testing.assert_array_equal(run_tiny(tiny, max_cycle=1, qp_solver="LINEAR")["qp_energies"], lin["qp_energies"])


def test_docstrings_and_registration():
    assert tavrel.evgw.__doc__.startswith("Main evGW calculation function exposed to Python")
    assert tavrel.evgw.__text_signature__ == (
        '(mo_energy, mo_occ, iaP, ijP, abP, chol_v, vxc_dft, max_cycle=12, conv_tol=0.0001, conv_tol_z=0.001, '
        'damping=0.5, damping_dynamic=False, diis=False, diis_space=6, _diis_start_cycle=3, _freq_int="cd", '
        'nfreq=48, eta=0.01, _check_stability=True, verbose=1, energy_window=2.0, frontier_convergence=True, '
        'frontier_window=1.0, n_occ_active=None, n_vir_active=None, qp_solver="linearized", '
        'newton_max_iterations=50, newton_energy_tolerance=1e-8)')
    assert tavrel.run_evgw.__text_signature__ == "(config)"
    assert tavrel.run_evgw.__doc__ == "Alternative evGW interface using a configuration dictionary"
    names = tavrel.__all__
    assert names.index("evgw") + 1 == names.index("run_evgw")
    assert names.index("init_vorn_logging") < names.index("evgw")
