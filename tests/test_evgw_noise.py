"""evGW against rounding noise and against the analytic evGW: converged frontier energies that do not
amplify 1e-13 of relative noise in the mean-field energies, one-shot G0W0 that does not either, the
converged energies of PySCF's evGW without continuation (evgw_exact) on the same tensor, and the
continued fraction that orbitals far from the Fermi level take from the second cycle on."""
import re

import numpy as np
import pytest
from pyscf import dft, gto
from pyscf.gw import evgw_exact

import tavrel
import tavrel_core

from gw_inputs import evgw_blocks, mo_df_tensor, vxc_diagonal
from water import GW_OPTIONS

HA2MEV = 27211.4
NOISE = 1e-13
# The library's far-orbital rule: beyond this distance (Ha) from the mean-field Fermi level, from cycle 2,
# this many of the support points spread over them.
FAR_FROM_FERMI = 1.0
FAR_POINTS = 12

LIH = "Li 0 0 0; H 0 0 1.5949"
HF = "H 0 0 0; F 0 0 0.9169"  # GW100 geometry


@pytest.fixture(scope="module")
def systems(water_dft):
    """Water (the main job's molecule and tensor), LiH and HF, DF-PBE / def2-SVP with def2-svp-ri."""
    out = {"water": {k: water_dft[k] for k in ("mf", "mo_energy", "mo_occ", "lpq", "vxc", "nocc")}}
    for name, atoms in (("lih", LIH), ("hf", HF)):
        mol = gto.M(atom=atoms, basis="def2-svp", verbose=0)
        mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis="def2-svp-ri")
        mf.conv_tol = 1e-11
        mf.kernel()
        lpq, _ = mo_df_tensor(mol, mf.mo_coeff, "def2-svp-ri")
        out[name] = {"mf": mf, "mo_energy": np.array(mf.mo_energy), "mo_occ": np.array(mf.mo_occ), "lpq": lpq,
                     "vxc": vxc_diagonal(mf), "nocc": mol.nelectron // 2}
    return out


def run(d, mo_energy=None, **options):
    blocks = evgw_blocks(d["lpq"], d["nocc"])
    e = d["mo_energy"] if mo_energy is None else mo_energy
    return tavrel.evgw(e, d["mo_occ"], *blocks, np.zeros((d["lpq"].shape[0], 1)), d["vxc"], **options)


def perturbed(e, seed):
    return e * (1.0 + NOISE * np.random.default_rng(seed).standard_normal(e.shape))


def frontier_spread(d, options, seeds=range(4)):
    """Range (meV) of the HOMO and LUMO energies over the seeds, and the runs."""
    runs = [run(d, perturbed(d["mo_energy"], s), **options) for s in seeds]
    nocc = d["nocc"]
    homo = [r["qp_energies"][nocc - 1] for r in runs]
    lumo = [r["qp_energies"][nocc] for r in runs]
    return (np.ptp(homo) * HA2MEV, np.ptp(lumo) * HA2MEV), runs


# Each case: molecule, the options of the run, and the largest range (meV) of the HOMO and of the LUMO
# over four seeds. The main job's evGW moved by 1 to 5 meV over four seeds before its far orbitals took the
# shorter fraction (water 4.5 meV); now it moves by 0.05 meV at most. G0W0 moves by 1e-5 meV. HF's 2s
# orbital lies 0.91 Ha below the mean-field Fermi level but 1.2 Ha below the quasiparticle one, where the
# full fraction turned 1e-14 of change in its data into 0.1 Ha: until the first cycle's energies counted for
# the far orbitals, its HOMO moved by 0.12 meV over four seeds (sd 0.24 meV over 20); now by 1e-4 meV.
SENSITIVITY = [
    ("water", GW_OPTIONS, 0.5),
    ("lih", GW_OPTIONS, 0.5),
    ("hf", GW_OPTIONS, 0.02),
    ("water", dict(GW_OPTIONS, max_cycle=1), 1e-3),
    ("lih", dict(GW_OPTIONS, max_cycle=1), 1e-3),
]


@pytest.mark.parametrize("name,options,bound", SENSITIVITY)
def test_frontier_energies_do_not_amplify_rounding_noise(systems, name, options, bound):
    (homo, lumo), runs = frontier_spread(systems[name], options)
    assert homo <= bound and lumo <= bound, (homo, lumo)
    if options["max_cycle"] > 1:
        assert all(r["converged"] for r in runs)


@pytest.fixture(scope="module")
def analytic(systems):
    """PySCF's evGW without continuation (Casida self-energy) on the same tensor with density-fitted
    exchange, per molecule: the converged energies."""
    out = {}
    for name, d in systems.items():
        ref = evgw_exact.EVGWExact(d["mf"])
        ref.vhf_df = True
        ref.ao2mo = lambda *a, d=d, **k: d["lpq"]  # the same tensor (its kernel reads it through ao2mo)
        ref.conv_tol = 1e-10
        ref.verbose = 0
        ref.kernel()
        out[name] = np.asarray(ref.mo_energy)
    return out


# Molecule, options, bound (meV) on the converged HOMO and LUMO against the analytic evGW. The main job's
# settings agree to 3 meV (water -1.1 and -0.6 meV, LiH +2.6 and +0.1 meV); the analytic run itself depends by
# a few meV on the satellite solutions its high virtual orbitals land on, so this is the scale of agreement to
# expect. The far ends a user picks: 200 frequencies with a tight test, the default tolerance 1e-4, and the
# default 48 frequencies, whose continued fraction has six support points and costs water about 8 meV.
ANALYTIC = [
    ("water", GW_OPTIONS, 5.0),
    ("lih", GW_OPTIONS, 5.0),
    ("water", dict(GW_OPTIONS, nfreq=200, conv_tol=1e-6), 5.0),
    ("water", dict(GW_OPTIONS, conv_tol=1e-4), 5.0),
    ("water", dict(GW_OPTIONS, nfreq=48), 10.0),
]


@pytest.mark.parametrize("name,options,bound", ANALYTIC)
def test_converged_evgw_against_the_analytic_evgw(systems, analytic, name, options, bound):
    d = systems[name]
    res = run(d, **options)
    assert res["converged"]
    nocc = d["nocc"]
    diff = (res["qp_energies"][nocc - 1:nocc + 1] - analytic[name][nocc - 1:nocc + 1]) * HA2MEV
    assert np.abs(diff).max() < bound, diff


# ---- the far orbitals' continued fraction, against a NumPy transcription ---------------------------------

def support_columns(nws):
    cols = list(range(1, min(nws, 40), 6))
    cols += list(range(cols[-1] + 4, nws, 4))
    return cols[: len(cols) - len(cols) % 2]


def spread(cols, m):
    n = len(cols)
    return cols if n <= m else [cols[(2 * j * (n - 1) + (m - 1)) // (2 * (m - 1))] for j in range(m)]


def thiele(y, z):
    n = len(y)
    g = np.zeros((n, n), complex)
    g[:, 0] = y
    for i in range(1, n):
        g[i:, i] = (g[i - 1, i - 1] - g[i:, i - 1]) / ((z[i:] - z[i - 1]) * g[i:, i - 1])
    return np.diag(g).copy()


def fraction(a, z, x):
    big = a[-1] * (x - z[len(a) - 2])
    for k in range(len(a) - 2, 0, -1):
        big = a[k] * (x - z[k - 1]) / (1.0 + big)
    return a[0] / (1.0 + big)


def linearized_step(a, z, e_p, sx, vxc, mu, e_start):
    """The linearised step about e_start: e_start - Z r(e_start), r the residual of the equation."""
    s = fraction(a, z, e_start - mu)
    slope = (fraction(a, z, e_start - mu + 1e-6).real - s.real) / 1e-6
    zf = min(0.999, max(0.1, 1.0 / (1.0 - slope)))
    return e_start + zf * (((sx + s.real) - vxc) + (e_p - e_start))


def test_far_orbitals_take_the_spread_fraction_from_the_second_cycle(systems):
    """Cycle 1 continues every orbital through all support points; cycle 2 those within 1 Ha of the
    mean-field Fermi level whose cycle-1 energies also lie within 1 Ha of their own Fermi level too, the
    others through 12 of them spread evenly (first and last included). Linearised steps, undamped, against
    NumPy fractions on tavrel_core's imaginary-axis self-energy."""
    d = systems["water"]
    e, nocc, vxc = d["mo_energy"], d["nocc"], d["vxc"]
    lpq = 0.5 * (d["lpq"] + d["lpq"].transpose(0, 2, 1))
    res = run(d, nfreq=100, max_cycle=2, damping=1.0, conv_tol=0.0, verbose=0)
    sx = res["sigma_x"]
    e1 = res["iteration_history"][0]["qp_energies"]
    far_mf = np.abs(e - 0.5 * (e[nocc - 1] + e[nocc])) > FAR_FROM_FERMI
    far = far_mf | (np.abs(e1 - 0.5 * (e1[nocc - 1] + e1[nocc])) > FAR_FROM_FERMI)
    assert 0 < far_mf.sum() < far.sum() < len(e) - 4  # the first-cycle energies add orbitals
    for cycle, e_sigma in ((1, e), (2, res["iteration_history"][0]["qp_energies"])):
        sig = tavrel_core.compute_sigma_c_ac(e_sigma, lpq, nocc, nw=100, x0=0.5, iw_cutoff=5.0)
        cols = support_columns(sig["sigma_c"].shape[1])
        assert len(cols) > FAR_POINTS
        mu = 0.5 * (e_sigma[nocc - 1] + e_sigma[nocc])
        got = res["iteration_history"][cycle - 1]["qp_energies"]
        other = []
        for p in range(len(e)):
            step = {}
            for kind, c in (("full", cols), ("spread", spread(cols, FAR_POINTS))):
                z = sig["omega"][p, c]
                step[kind] = linearized_step(thiele(sig["sigma_c"][p, c], z), z, e[p], sx[p], vxc[p], mu, e_sigma[p])
            kind = "spread" if cycle == 2 and far[p] else "full"
            # The data here and in the run differ by rounding (1e-15); the full fraction turns that into
            # up to 1e-6 Ha within 1 Ha of the Fermi level and up to 1e-4 Ha beyond, the spread one into
            # 1e-12 Ha.
            tol = 1e-8 if kind == "spread" else 1e-5 if not far[p] else 1e-3
            assert abs(got[p] - step[kind]) < tol, (cycle, p, got[p] - step[kind])
            other.append(abs(got[p] - step["spread" if kind == "full" else "full"]))
        if cycle == 2:
            assert max(np.array(other)[far]) > 1e-2  # the two fractions differ there by far more


def test_report_names_the_applied_windows_and_the_orbital_of_the_largest_change(systems, capfd):
    d = systems["water"]
    e, nocc = d["mo_energy"], d["nocc"]
    res = run(d, **dict(GW_OPTIONS, verbose=1))
    out = capfd.readouterr().out.splitlines()
    n_far = int(np.sum(np.abs(e - 0.5 * (e[nocc - 1] + e[nocc])) > FAR_FROM_FERMI))
    x, _ = np.polynomial.legendre.leggauss(GW_OPTIONS["nfreq"])
    n_pade = len(support_columns(1 + int(np.sum(0.5 * (1 + x) / (1 - x) < 5.0))))
    assert (f" Continued fraction: {n_pade} support points; from cycle 2, {FAR_POINTS} of them for the {n_far} "
            f"orbitals beyond 1.0 Ha of the Fermi level") in out
    assert " Convergence: frontier orbitals only (window = 0.1 Ha)" in out
    assert not any(ln.startswith((" Energy window", " Active orbitals")) for ln in out)
    # The changes are those of each cycle's update, before mixing: max_dE(frontier) is the history's
    # energy_change, and max_dE(all) names the orbital it comes from.
    pattern = (r"Iteration +\d+: max_dE\(frontier\) = (\S+) Ha, max_dE\(all\) = (\S+) Ha \(MO (\d+)\)"
               r"( \[DIIS\])?")
    lines = [ln for ln in out if ln.startswith("Iteration ")]
    assert len(lines) == res["n_cycles"]
    for ln, h in zip(lines, res["iteration_history"]):
        m = re.fullmatch(pattern, ln)
        assert m, ln
        assert float(m.group(1)) == pytest.approx(h["energy_change"], rel=0.01)
        assert float(m.group(2)) >= float(m.group(1))
    # Undamped, the update's change is the change between the recorded energies.
    res = run(d, **dict(GW_OPTIONS, diis=False, damping=1.0, max_cycle=6, conv_tol=0.0, verbose=1))
    lines = [ln for ln in capfd.readouterr().out.splitlines() if ln.startswith("Iteration ")]
    previous = e
    for ln, h in zip(lines, res["iteration_history"]):
        m = re.fullmatch(pattern, ln)
        change = np.abs(h["qp_energies"] - previous)
        assert int(m.group(3)) == int(np.argmax(change))
        assert float(m.group(2)) == pytest.approx(change.max(), rel=0.01)
        previous = h["qp_energies"]
    # Without the far orbitals' fraction (48 frequencies: six support points) the line is left out.
    run(d, **dict(GW_OPTIONS, nfreq=48, max_cycle=2, verbose=1))
    assert not any(ln.startswith(" Continued fraction") for ln in capfd.readouterr().out.splitlines())
