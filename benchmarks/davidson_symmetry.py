"""Davidson on molecules with symmetry against dense diagonalisation of the same kernel.

For each molecule (DF-PBE orbitals, RI auxiliary basis) the BSE-TDA kernel is built for orbital energies
as they are and with 0.15 Ha added to the virtual ones, for w0 = I and the static screened W, singlet
and triplet; its dense spectrum comes from numpy.linalg.eigh of the kernel applied to the identity. Each
kernel is solved for n_roots 1..12 with the default settings, with max_space n+1, 2n, 3n and 2n+12 (the
smallest the solver takes), and with tol_residual 1e-7, 1e-4, 1e-3 and 3e-3; every row is counted as
right (no root more than tol_residual, in Hartree, above the dense one), refused (ValueError), not
converged, or wrong and reported converged, the fault the solver must never show.

These molecules are not those of the test table (tests/test_bse_kernel.py): they check the solver apart
from the cases it was developed on.

    .venv/bin/python benchmarks/davidson_symmetry.py [--basis 6-31g,def2-svp] [--molecules pyrimidine,...]
        [--lib DIR] [--cache DIR] [--roots 1-12]

--lib DIR imports tavrel from DIR first (another build, to count its faults on the same rows).
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

HARTREE_EV = 27.211386245988
SCISSOR = 0.15

# Geometries in Angstrom, symmetric to the sixth decimal (C2v to Oh).
MOLECULES = {
    "pyrimidine": "N 0.000000 1.390000 0.000000; C -1.203775 0.695000 0.000000; N -1.203775 -0.695000 0.000000; C 0.000000 -1.390000 0.000000; C 1.203775 -0.695000 0.000000; C 1.203775 0.695000 0.000000; H -2.139083 1.235000 0.000000; H 0.000000 -2.470000 0.000000; H 2.139083 -1.235000 0.000000; H 2.139083 1.235000 0.000000",
    "triazine": "N 0.000000 1.390000 0.000000; C -1.203775 0.695000 0.000000; N -1.203775 -0.695000 0.000000; C 0.000000 -1.390000 0.000000; N 1.203775 -0.695000 0.000000; C 1.203775 0.695000 0.000000; H -2.139083 1.235000 0.000000; H 0.000000 -2.470000 0.000000; H 2.139083 1.235000 0.000000",
    "tetrazine": "N 0.000000 1.390000 0.000000; N -1.203775 0.695000 0.000000; C -1.203775 -0.695000 0.000000; N 0.000000 -1.390000 0.000000; N 1.203775 -0.695000 0.000000; C 1.203775 0.695000 0.000000; H -2.139083 -1.235000 0.000000; H 2.139083 1.235000 0.000000",
    "borazine": "B 0.000000 1.430000 0.000000; N -1.238416 0.715000 0.000000; B -1.238416 -0.715000 0.000000; N 0.000000 -1.430000 0.000000; B 1.238416 -0.715000 0.000000; N 1.238416 0.715000 0.000000; H 0.000000 2.510000 0.000000; H -2.173724 1.255000 0.000000; H -2.173724 -1.255000 0.000000; H 0.000000 -2.510000 0.000000; H 2.173724 -1.255000 0.000000; H 2.173724 1.255000 0.000000",
    "thiophene": "S 0.000000 0.000000 0.000000; C 0.000000 1.235025 -1.188491; C 0.000000 -1.235025 -1.188491; C 0.000000 0.711500 -2.454517; C 0.000000 -0.711500 -2.454517; H 0.000000 2.290335 -0.958880; H 0.000000 -2.290335 -0.958880; H 0.000000 1.338731 -3.333710; H 0.000000 -1.338731 -3.333710",
    "furan": "O 0.000000 0.000000 0.000000; C 0.000000 1.092018 -0.813965; C 0.000000 -1.092018 -0.813965; C 0.000000 0.715500 -2.121847; C 0.000000 -0.715500 -2.121847; H 0.000000 2.117619 -0.475523; H 0.000000 -2.117619 -0.475523; H 0.000000 1.366325 -2.983721; H 0.000000 -1.366325 -2.983721",
    "naphthalene": "C 0.000000 0.716500 0.000000; C 0.000000 -0.716500 0.000000; C 1.241600 1.403300 0.000000; C 1.241600 -1.403300 0.000000; C -1.241600 1.403300 0.000000; C -1.241600 -1.403300 0.000000; C 2.432900 0.708000 0.000000; C 2.432900 -0.708000 0.000000; C -2.432900 0.708000 0.000000; C -2.432900 -0.708000 0.000000; H 1.240600 2.490600 0.000000; H 1.240600 -2.490600 0.000000; H -1.240600 2.490600 0.000000; H -1.240600 -2.490600 0.000000; H 3.377500 1.245300 0.000000; H 3.377500 -1.245300 0.000000; H -3.377500 1.245300 0.000000; H -3.377500 -1.245300 0.000000",
    "ethane": "C 0.000000 0.000000 0.765000; C 0.000000 0.000000 -0.765000; H 1.020000 0.000000 1.155000; H 0.510000 0.883346 -1.155000; H -0.510000 0.883346 1.155000; H -1.020000 0.000000 -1.155000; H -0.510000 -0.883346 1.155000; H 0.510000 -0.883346 -1.155000",
    "allene": "C 0.000000 0.000000 0.000000; C 0.000000 0.000000 1.310000; C 0.000000 0.000000 -1.310000; H 0.930000 0.000000 1.870000; H -0.930000 0.000000 1.870000; H 0.000000 0.930000 -1.870000; H 0.000000 -0.930000 -1.870000",
    "diborane": "B 0.000000 0.000000 0.880000; B 0.000000 0.000000 -0.880000; H 0.990000 0.000000 0.000000; H -0.990000 0.000000 0.000000; H 0.000000 1.040000 1.500000; H 0.000000 -1.040000 1.500000; H 0.000000 1.040000 -1.500000; H 0.000000 -1.040000 -1.500000",
    "butadiene": "C 1.459816 1.123819 0.000000; C -1.459816 -1.123819 0.000000; C 0.730000 0.000000 0.000000; C -0.730000 0.000000 0.000000; H 1.241724 -0.962413 0.000000; H -1.241724 0.962413 0.000000; H 2.548322 1.066772 0.000000; H -2.548322 -1.066772 0.000000; H 0.964967 2.095016 0.000000; H -0.964967 -2.095016 0.000000",
    "glyoxal": "C 0.000000 0.760000 0.000000; C 0.000000 -0.760000 0.000000; O 1.060000 1.380000 0.000000; O -1.060000 -1.380000 0.000000; H -0.980000 1.310000 0.000000; H 0.980000 -1.310000 0.000000",
    "n2": "N 0.000000 0.000000 0.549000; N 0.000000 0.000000 -0.549000",
    "co2": "C 0.000000 0.000000 0.000000; O 0.000000 0.000000 1.160000; O 0.000000 0.000000 -1.160000",
    "hcn": "H 0.000000 0.000000 -1.066000; C 0.000000 0.000000 0.000000; N 0.000000 0.000000 1.156000",
    "silane": "Si 0.000000 0.000000 0.000000; H 0.854478 0.854478 0.854478; H 0.854478 -0.854478 -0.854478; H -0.854478 0.854478 -0.854478; H -0.854478 -0.854478 0.854478",
    "phosphine": "P 0.000000 0.000000 0.000000; H 1.204228 0.000000 -0.752485; H -0.602114 1.042892 -0.752485; H -0.602114 -1.042892 -0.752485",
    "h2s": "S 0.000000 0.000000 0.000000; H 0.000000 0.961847 -0.927225; H 0.000000 -0.961847 -0.927225",
    "so2": "S 0.000000 0.000000 0.000000; O 0.000000 1.237012 -0.721404; O 0.000000 -1.237012 -0.721404",
    "ketene": "C 0.000000 0.000000 0.000000; C 0.000000 0.000000 1.314000; O 0.000000 0.000000 2.474000; H 0.000000 0.940000 -0.540000; H 0.000000 -0.940000 -0.540000",
    "cyclopentadiene": "C 0.000000 0.000000 0.000000; C 0.000000 1.181738 -0.939997; C 0.000000 -1.181738 -0.939997; C 0.000000 0.735000 -2.213938; C 0.000000 -0.735000 -2.213938; H 0.000000 2.223843 -0.656418; H 0.000000 -2.223843 -0.656418; H 0.000000 1.394847 -3.068924; H 0.000000 -1.394847 -3.068924; H 0.880000 0.000000 0.520000; H -0.880000 0.000000 0.520000",
    "sf6": "S 0.000000 0.000000 0.000000; F 1.560000 0.000000 0.000000; F -1.560000 0.000000 0.000000; F 0.000000 1.560000 0.000000; F 0.000000 -1.560000 0.000000; F 0.000000 0.000000 1.560000; F 0.000000 0.000000 -1.560000",
    "cf4": "C 0.000000 0.000000 0.000000; F 0.762102 0.762102 0.762102; F 0.762102 -0.762102 -0.762102; F -0.762102 0.762102 -0.762102; F -0.762102 -0.762102 0.762102",
    "c4h4": "C 0.720000 0.720000 0.000000; C -0.720000 0.720000 0.000000; C -0.720000 -0.720000 0.000000; C 0.720000 -0.720000 0.000000; H 1.483675 1.483675 0.000000; H -1.483675 1.483675 0.000000; H -1.483675 -1.483675 0.000000; H 1.483675 -1.483675 0.000000",
    "ethylene_oxide": "O 0.000000 0.000000 0.860000; C 0.000000 0.730000 -0.370000; C 0.000000 -0.730000 -0.370000; H 0.920000 1.260000 -0.650000; H -0.920000 1.260000 -0.650000; H 0.920000 -1.260000 -0.650000; H -0.920000 -1.260000 -0.650000",
}


def mean_field_data(name, basis, cache):
    """(lpq [naux, nmo, nmo], mo_energy, nocc) of DF-PBE with the RI auxiliary basis of `basis`."""
    import numpy as np

    path = os.path.join(cache, f"{name}_{basis}.npz") if cache else None
    if path and os.path.exists(path):
        d = np.load(path)
        return d["lpq"], d["mo_energy"], int(d["nocc"])
    from pyscf import dft, gto

    from bse_inputs import mo_df_tensor
    from molecules import ri_auxbasis

    mol = gto.M(atom=MOLECULES[name], basis=basis, verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=ri_auxbasis(basis) if basis.startswith("def2") else "def2-svp-ri")
    mf.conv_tol = 1e-10
    mf.kernel()
    lpq, e, nocc = mo_df_tensor(mf), np.asarray(mf.mo_energy), mol.nelectron // 2
    if path:
        os.makedirs(cache, exist_ok=True)
        np.savez(path, lpq=lpq, mo_energy=e, nocc=nocc)
    return lpq, e, nocc


def settings(n):
    """label: (max_space, tol_residual)"""
    rows = {"default": (None, 1e-5), "n+1": (n + 1, 1e-5), "2n": (2 * n, 1e-5), "3n": (3 * n, 1e-5),
            "2n+12": (2 * n + 12, 1e-5)}
    rows.update({f"tol{tol:g}": (None, tol) for tol in (1e-7, 1e-4, 1e-3, 3e-3)})
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--basis", default="6-31g,def2-svp")
    p.add_argument("--molecules", default=",".join(MOLECULES))
    p.add_argument("--roots", default="1-12")
    p.add_argument("--lib", default=None)
    p.add_argument("--cache", default=None)
    p.add_argument("--show", action="store_true", help="print every row that is not right")
    args = p.parse_args()
    if args.lib:
        sys.path.insert(0, args.lib)
    sys.stdout.reconfigure(line_buffering=True)
    import numpy as np

    import tavrel.bse as bse
    from bse_inputs import build_kernel, static_screening

    print(f"tavrel from {sys.modules['tavrel'].__file__}")
    lo, hi = map(int, args.roots.split("-"))
    kinds = ("right", "refused", "nc right", "nc wrong", "WRONG")
    total = {k: {kind: 0 for kind in kinds} for k in settings(1)}
    iterations = {k: [] for k in settings(1)}
    print(f"{'molecule':<16} {'basis':<9} {'n_trans':>7}  " + "  ".join(f"{s:>7}" for s in settings(1))
          + "   (wrong+converged per setting)")
    for basis in args.basis.split(","):
        for name in args.molecules.split(","):
            t0 = time.perf_counter()
            lpq, e, nocc = mean_field_data(name, basis, args.cache)
            wrong = {k: 0 for k in settings(1)}
            dim = None
            for shift in (0.0, SCISSOR):
                qp = e.copy()
                qp[nocc:] += shift
                for screened in (False, True):
                    w0 = static_screening(lpq, qp, nocc) if screened else np.eye(lpq.shape[0])
                    for spin in ("singlet", "triplet"):
                        k = build_kernel(lpq, qp, nocc, w0, spin)
                        dim = k.dimension
                        h = k.apply_hamiltonian_batch(np.eye(dim))
                        ev = np.linalg.eigvalsh(0.5 * (h + h.T))
                        for n in range(lo, min(hi, dim - 1) + 1):
                            for label, (max_space, tol) in settings(n).items():
                                try:
                                    r = k.solve_davidson_with_config(bse.DavidsonConfig(n, max_space=max_space,
                                                                                        tol_residual=tol))
                                except ValueError:
                                    total[label]["refused"] += 1
                                    continue
                                above = float(np.max(r["eigenvalues"] - ev[:n]))
                                err = above * HARTREE_EV
                                iterations[label].append(r["iterations"])
                                if r["all_converged"]:
                                    kind = "right" if above <= tol else "WRONG"
                                else:
                                    kind = "nc right" if above <= tol else "nc wrong"
                                total[label][kind] += 1
                                if kind == "WRONG":
                                    wrong[label] += 1
                                if args.show and kind != "right":
                                    print(f"  {kind}: {name}/{basis} shift={shift} screened={screened} {spin} "
                                          f"n_roots={n} {label}: {err:.2e} eV above, {r['iterations']} iterations")
            print(f"{name:<16} {basis:<9} {dim:>7}  " + "  ".join(f"{wrong[s]:>7}" for s in settings(1))
                  + f"   {time.perf_counter() - t0:.0f} s")
    print("\nrows by setting:")
    print(f"  {'setting':<8} " + " ".join(f"{kind:>9}" for kind in kinds) + f" {'iterations':>11}")
    for label, counts in total.items():
        its = iterations[label]
        mean = f"{np.mean(its):.1f}" if its else "-"
        print(f"  {label:<8} " + " ".join(f"{counts[kind]:>9}" for kind in kinds) + f" {mean:>11}")


if __name__ == "__main__":
    main()
