"""The Davidson solver against dense diagonalisation of the same kernel, on molecules with symmetry.

Each molecule (C2v to Oh, an atom among them) gives four kernels: w0 = I and the static screened W,
singlet and triplet, on RHF or DF-PBE orbitals. Each kernel is solved for n_roots 1 to 16 at the
tolerances 1e-7 to 3e-3, and its dense spectrum comes from numpy.linalg.eigh of the kernel applied to
the identity. A converged result is the n lowest states: no root more than `tol_residual` (Hartree)
above the dense one, whatever the tolerance. At the default settings the rows converge, also when
n_roots cuts a set of degenerate states in two.

These molecules and bases are apart from those the solver was developed on: water, formaldehyde,
ammonia, methane, ethylene, acetylene, BF3, cyclopropane, pyrazine and benzene in STO-3G
(tests/test_bse_kernel.py), and the molecules of benchmarks/davidson_symmetry.py.
"""
import math
import os

import numpy as np
import pytest

import tavrel.bse as bse
from bse_inputs import build_kernel, mo_df_tensor, static_screening

HARTREE_EV = 27.211386245988
TOLS = (1e-7, 1e-5, 1e-4, 1e-3, 3e-3)
ROOTS = range(1, 17)


def _fmt(atoms):
    return "; ".join(f"{s} {x:.10f} {y:.10f} {z:.10f}" for s, x, y, z in atoms)


def _trigonal(center, ligand, r, angle, z_sign=-1.0):
    """AX3 with C3v symmetry about z: ligands at distance r, ligand-centre-ligand angle `angle` (degrees);
    angle 120 gives the planar D3h molecule."""
    rho = 2.0 * r * math.sin(math.radians(angle) / 2.0) / math.sqrt(3.0)
    h = math.sqrt(max(r * r - rho * rho, 0.0))
    y = rho * math.sqrt(3.0) / 2.0
    return [(center, 0.0, 0.0, 0.0), (ligand, rho, 0.0, z_sign * h), (ligand, -rho / 2, y, z_sign * h),
            (ligand, -rho / 2, -y, z_sign * h)]


def _tetrahedral(center, ligand, r):
    a = round(r / math.sqrt(3.0), 6)
    out = [(center, 0.0, 0.0, 0.0)] if center else []
    return out + [(ligand, a, a, a), (ligand, a, -a, -a), (ligand, -a, a, -a), (ligand, -a, -a, a)]


def _linear(*pairs):
    """Atoms on the z axis at the given positions."""
    return [(s, 0.0, 0.0, z) for s, z in pairs]


def _of2():
    r, half = 1.405, math.radians(103.1) / 2
    y, z = round(r * math.sin(half), 6), round(r * math.cos(half), 6)
    return [("O", 0.0, 0.0, 0.0), ("F", 0.0, y, -z), ("F", 0.0, -y, -z)]


def _c2f4():
    r, half = 1.319, math.radians(112.4) / 2
    c = 0.6555
    y, z = round(r * math.sin(half), 6), round(c + r * math.cos(half), 6)
    return [("C", 0.0, 0.0, c), ("C", 0.0, 0.0, -c)] + [("F", 0.0, sy * y, sz * z) for sy in (1, -1) for sz in (1, -1)]


def _cubane():
    a = 0.7855
    b = round(a + 1.097 / math.sqrt(3.0), 6)
    corners = [(sx, sy, sz) for sx in (1, -1) for sy in (1, -1) for sz in (1, -1)]
    return [("C", a * sx, a * sy, a * sz) for sx, sy, sz in corners] + [("H", b * sx, b * sy, b * sz) for sx, sy, sz in corners]


def _propyne():
    ch3 = _trigonal("C", "H", 1.105, 108.7)
    return ch3 + _linear(("C", 1.459), ("C", 2.665), ("H", 3.721))


def _naphthalene():
    c = [(0.0, 0.7165), (1.2416, 1.4033), (2.4329, 0.708)]
    h = [(1.2406, 2.4906), (3.3775, 1.2453)]
    return ([("C", sx * x, sy * y, 0.0) for x, y in c for sx in (1, -1) for sy in (1, -1) if not (x == 0.0 and sx < 0)] +
            [("H", sx * x, sy * y, 0.0) for x, y in h for sx in (1, -1) for sy in (1, -1)])


# name: (geometry in Angstrom, basis, orbitals, point group)
TABLE = {
    "neon": ("Ne 0 0 0", "aug-cc-pvdz", "rhf", "Kh"),
    "hydrogen_fluoride": (_fmt(_linear(("H", 0.0), ("F", 0.917))), "aug-cc-pvdz", "pbe", "Cinfv"),
    "carbon_monoxide": (_fmt(_linear(("C", 0.0), ("O", 1.128))), "aug-cc-pvdz", "pbe", "Cinfv"),
    "oxygen_difluoride": (_fmt(_of2()), "aug-cc-pvdz", "rhf", "C2v"),
    "fluorine": (_fmt(_linear(("F", 0.706), ("F", -0.706))), "def2-tzvp", "rhf", "Dinfh"),
    "nitrogen_trifluoride": (_fmt(_trigonal("N", "F", 1.365, 102.2)), "6-31g", "pbe", "C3v"),
    "propyne": (_fmt(_propyne()), "6-31g", "rhf", "C3v"),
    "silicon_tetrafluoride": (_fmt(_tetrahedral("Si", "F", 1.554)), "6-31g", "rhf", "Td"),
    "white_phosphorus": (_fmt(_tetrahedral(None, "P", 2.21 * math.sqrt(3.0) / (2.0 * math.sqrt(2.0)))), "6-31g",
                         "pbe", "Td"),
    "tetrafluoroethylene": (_fmt(_c2f4()), "sto-3g", "pbe", "D2h"),
    "boron_trichloride": (_fmt(_trigonal("B", "Cl", 1.742, 120.0)), "sto-3g", "rhf", "D3h"),
    "butadiyne": (_fmt(_linear(("H", 3.0), ("C", 1.91), ("C", 0.692), ("C", -0.692), ("C", -1.91), ("H", -3.0))),
                  "6-31g", "pbe", "Dinfh"),
    "naphthalene": (_fmt(_naphthalene()), "sto-3g", "rhf", "D2h"),
    "cubane": (_fmt(_cubane()), "sto-3g", "pbe", "Oh"),
}


def _auxbasis(basis):
    return {"aug-cc-pvdz": "aug-cc-pvdz-ri", "def2-tzvp": "def2-tzvp-ri"}.get(basis, "def2-svp-ri")


def _kernels(name):
    """(label, kernel, dense eigenvalues) of the four kernels of one molecule."""
    from pyscf import dft, gto, lib, scf

    atom, basis, orbitals, _ = TABLE[name]
    with lib.with_omp_threads(1):
        mol = gto.M(atom=atom, basis=basis, verbose=0)
        mf = scf.RHF(mol) if orbitals == "rhf" else dft.RKS(mol, xc="pbe")
        mf = mf.density_fit(auxbasis=_auxbasis(basis))
        if orbitals == "pbe":
            mf.grids.level = 1  # orbital energies to a few meV are all the table needs
        mf.conv_tol = 1e-10
        mf.kernel()
        assert mf.converged, name
        lpq, e, nocc = mo_df_tensor(mf), np.asarray(mf.mo_energy), mol.nelectron // 2
    out = []
    for screened in (False, True):
        w0 = static_screening(lpq, e, nocc) if screened else np.eye(lpq.shape[0])
        for spin in ("singlet", "triplet"):
            k = build_kernel(lpq, e, nocc, w0, spin)
            h = k.apply_hamiltonian_batch(np.eye(k.dimension))
            out.append((f"{name}/{basis}/{orbitals} {'W' if screened else 'I'} {spin}", k,
                        np.linalg.eigvalsh(0.5 * (h + h.T))))
    return out


@pytest.fixture(scope="module")
def kernels():
    """_kernels of a molecule, built once for the module."""
    built = {}

    def get(name):
        if name not in built:
            built[name] = _kernels(name)
        return built[name]

    return get


@pytest.fixture(scope="module")
def table_rows(kernels):
    """Every row: (kernel label, n_roots, tol_residual, converged, how far the highest root lies above the
    dense one in Hartree, iterations, whether n_roots cuts a set of degenerate states)."""
    rows = []
    for name in TABLE:
        for label, k, ev in kernels(name):
            for n in ROOTS:
                cuts = ev[n] - ev[n - 1] < 1e-6
                for tol in TOLS:
                    r = k.solve_davidson(n, tol_residual=tol)
                    rows.append((label, n, tol, r["all_converged"], float(np.max(r["eigenvalues"] - ev[:n])),
                                 r["iterations"], cuts))
    return rows


def test_a_converged_result_holds_the_lowest_states_at_every_tolerance(table_rows):
    wrong = [row for row in table_rows if row[3] and row[4] > row[2]]
    assert not wrong, wrong


def test_default_settings_converge(table_rows):
    """At least 99.5 % of the rows at the default settings converge within the default 100 iterations,
    and as many of those whose n_roots cuts a degenerate set (the table has such rows: atoms, linear
    molecules, Td and Oh)."""
    default = [row for row in table_rows if row[2] == 1e-5]
    assert len(default) == len(TABLE) * 4 * len(ROOTS)
    cut = [row for row in default if row[6]]
    assert len(cut) >= 50
    for rows in (default, cut):
        stuck = [row for row in rows if not row[3]]
        assert len(stuck) <= 0.005 * len(rows), stuck
        assert all(row[5] <= 100 for row in rows)


SMALL_MAX_ITER = (5, 10, 15, 20)


def _bounded_runs(label, k, ev, roots):
    """Solves at max_iter 5 to 20 beside the default run. The final check has steps of its own, so a run
    whose roots converge within max_iter is the default run, converged, bit for bit; a run whose roots do
    not reports no root converged after max_iter iterations. Returns how many runs were of each kind."""
    kinds = {"converged": 0, "out of iterations": 0}
    for n in roots:
        full = k.solve_davidson(n)
        assert full["all_converged"], (label, n)
        assert np.max(full["eigenvalues"] - ev[:n]) <= 1e-5, (label, n)
        for max_iter in SMALL_MAX_ITER:
            r = k.solve_davidson(n, max_iter=max_iter)
            case = (label, n, max_iter, full["iterations"], r["iterations"])
            if full["iterations"] <= max_iter:
                assert r["all_converged"] and r["n_converged"] == n, case
                assert r["iterations"] == full["iterations"], case
                assert np.array_equal(r["eigenvalues"], full["eigenvalues"]), case
                assert r["residual_norms"] == full["residual_norms"], case
                kinds["converged"] += 1
            else:
                assert not r["all_converged"] and r["n_converged"] == 0, case
                assert r["iterations"] == max_iter, case
                kinds["out of iterations"] += 1
    return kinds


@pytest.mark.parametrize("name", ["carbon_monoxide", "propyne", "tetrafluoroethylene", "cubane"])
def test_a_small_max_iter_does_not_cut_the_final_check_short(kernels, name):
    """With max_iter as the check's cap, a run at max_iter 10 whose roots had converged usually came back
    not converged, every root right and every residual below the tolerance."""
    kinds = {"converged": 0, "out of iterations": 0}
    for label, k, ev in kernels(name):
        for kind, count in _bounded_runs(label, k, ev, (1, 2, 4, 8, 12)).items():
            kinds[kind] += count
    assert kinds["converged"] >= 10 and kinds["out of iterations"] >= 10, kinds


def _frame_kernel(path, spin="triplet"):
    """The kernel (w0 = I) of the stored ethylene orbital frame: (pq|P) contracted with the frame's
    coefficients and solved with the Cholesky factor of the def2-TZVP-RI metric."""
    import scipy.linalg
    from pyscf import df, gto, lib

    d = np.load(path)
    mol = gto.M(atom=str(d["atom"]), basis="def2-tzvp", verbose=0)
    auxmol = df.addons.make_auxmol(mol, "def2-tzvp-ri")
    with lib.with_omp_threads(1):
        j3 = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s1")
        c = d["mo_coeff"]
        mo = lib.einsum("mnP,mp,nq->Ppq", j3, c, c)
    low = scipy.linalg.cholesky(auxmol.intor("int2c2e"), lower=True)
    lpq = scipy.linalg.solve_triangular(low, mo.reshape(mo.shape[0], -1), lower=True).reshape(mo.shape)
    nocc = int(np.count_nonzero(d["mo_occ"] > 0))
    return build_kernel(lpq, d["mo_energy"], nocc, np.eye(lpq.shape[0]), spin)


def _frame_path():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "reference", "davidson",
                        "c2h4_def2-tzvp_rhf_frame.npz")
    if not os.path.exists(path):
        pytest.skip("the ethylene frame (shared/reference/davidson) is not beside the repository")
    return path


def test_ethylene_frame_that_hid_its_ninth_triplet():
    """An orbital frame of ethylene in def2-TZVP in which the 9th triplet (11.2294 eV) lies in a symmetry
    block that no starting vector touches, 0.012 eV below the 10th: it was returned as converged with
    the 10th in its place."""
    k = _frame_kernel(_frame_path())
    h = k.apply_hamiltonian_batch(np.eye(k.dimension))
    ev = np.linalg.eigvalsh(0.5 * (h + h.T))
    assert ev[8] * HARTREE_EV == pytest.approx(11.2294, abs=1e-4)
    for tol in TOLS:
        r = k.solve_davidson(9, tol_residual=tol)
        assert r["all_converged"], tol
        assert np.max(r["eigenvalues"] - ev[:9]) <= tol, (tol, r["eigenvalues"][-1] * HARTREE_EV)


@pytest.mark.parametrize("spin", ["singlet", "triplet"])
def test_ethylene_frame_at_a_small_max_iter(spin):
    """Two singlets at max_iter 10 converged in 7 iterations, residuals 3e-6, values those of the dense
    matrix to 9e-12 Ha, and were reported as not converged: the check after them had only 10 steps."""
    k = _frame_kernel(_frame_path(), spin)
    h = k.apply_hamiltonian_batch(np.eye(k.dimension))
    ev = np.linalg.eigvalsh(0.5 * (h + h.T))
    kinds = _bounded_runs(f"ethylene frame {spin}", k, ev, (1, 2, 4, 6, 9))
    assert kinds["converged"] >= 5, kinds
