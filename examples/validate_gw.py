"""G0W0@PBE HOMO energies of GW100 molecules against the published def2-TZVP reference values.

For each molecule: a PySCF DF-PBE mean field in def2-TZVP with the matching RI auxiliary basis, the
MO-basis density-fitting tensor built by tavrel, then one-shot G0W0 through tavrel's evGW entry
(one cycle, the quasiparticle equation solved by Newton's method, 100 imaginary frequencies). Each
molecule becomes a tavrel_core.validation.BenchmarkResult; the pooled ValidationStats are printed with a
per-molecule table.

    python examples/validate_gw.py [--reference PATH] [--max-molecules N] [--molecules H2O,CO]
"""
import argparse
import json
import os
import sys
import time

from report_logging import report_logging

# The report below is the output: tavrel's log records are set to warnings only, as one-line text, unless
# TAVREL_LOG / TAVREL_LOG_FORMAT say otherwise. Chosen before tavrel is imported, which sets the log up.
report_logging()

import numpy as np  # noqa: E402
from pyscf import dft, gto  # noqa: E402

import tavrel  # noqa: E402
from gw_inputs import evgw_blocks, mo_df_tensor, vxc_diagonal  # noqa: E402
from tavrel_core import validation  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEFAULT_REFERENCE = os.path.join(REPO, "..", "shared", "reference", "gw100.json")
HARTREE_TO_EV = 27.211386245988
BASIS = "def2-tzvp"
AUXBASIS = "def2-tzvp-ri"
REFERENCE_SET = "homo_tzvp"
# One-shot G0W0: a single cycle of the evGW driver (its first cycle takes the quasiparticle energies
# unmixed), the quasiparticle equation solved rather than linearised, as in the reference data.
G0W0_OPTIONS = dict(max_cycle=1, qp_solver="newton", nfreq=100, verbose=0)
MAD_TARGET_EV = 0.005


def g0w0_homo(atoms):
    """HOMO quasiparticle energy (eV) and its Z factor of a closed-shell molecule."""
    mol = gto.M(atom="; ".join(atoms), basis=BASIS, unit="Angstrom", verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=AUXBASIS)
    mf.conv_tol = 1e-10
    mf.kernel()
    if not mf.converged:
        raise RuntimeError("the PBE mean field did not converge")
    lpq, _ = mo_df_tensor(mol, mf.mo_coeff, AUXBASIS)
    vxc = vxc_diagonal(mf)
    nocc = mol.nelectron // 2
    naux = lpq.shape[0]
    ia, mi, ab = evgw_blocks(lpq, nocc)
    chol_v = np.zeros((naux, 1))  # only its first dimension (n_aux) is read
    res = tavrel.evgw(np.array(mf.mo_energy), np.array(mf.mo_occ), ia, mi, ab, chol_v, vxc, **G0W0_OPTIONS)
    return res["qp_energies"][nocc - 1] * HARTREE_TO_EV, res["z_factors"][nocc - 1], mol.nao_nr(), naux


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reference", default=DEFAULT_REFERENCE, help="the GW100 reference file (gw100.json)")
    p.add_argument("--max-molecules", type=int, default=None, help="compute at most this many molecules")
    p.add_argument("--molecules", default=None, help="comma-separated molecule names (default: all of the set)")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    with open(args.reference, encoding="utf-8") as f:
        data = json.load(f)
    values = data["sets"][REFERENCE_SET]["values"]
    names = list(values)
    if args.molecules:
        wanted = [m.strip() for m in args.molecules.split(",") if m.strip()]
        unknown = [m for m in wanted if m not in values]
        if unknown:
            sys.exit(f"not in the {REFERENCE_SET} set: {', '.join(unknown)}")
        names = wanted
    if args.max_molecules is not None:
        names = names[:args.max_molecules]

    print(f"G0W0@PBE HOMO energies, {BASIS} / {AUXBASIS}, {G0W0_OPTIONS['nfreq']} imaginary frequencies, "
          f"quasiparticle equation by Newton's method")
    print(f"reference: {REFERENCE_SET} of {os.path.normpath(args.reference)} "
          f"({data['sets'][REFERENCE_SET]['file_header']['code']} "
          f"{data['sets'][REFERENCE_SET]['file_header']['code_version']})")
    results = []
    rows = []
    start_all = time.perf_counter()
    for name in names:
        start = time.perf_counter()
        e_qp, z, nao, naux = g0w0_homo(data["molecules"][name]["atoms_angstrom"])
        wall = time.perf_counter() - start
        ref = values[name]
        r = validation.BenchmarkResult(name, BASIS, AUXBASIS, [e_qp], [z], [ref], 0, 1, wall)
        results.append(r)
        rows.append((name, nao, naux, ref, e_qp, e_qp - ref, z, wall))
        print(f"  {name:<6} done in {wall:6.1f} s", flush=True)

    stats = validation.compute_validation_stats(results)
    print()
    print(f"{'molecule':<9}{'nao':>5}{'naux':>6}{'ref (eV)':>11}{'G0W0 (eV)':>11}{'dev (meV)':>11}{'Z':>8}"
          f"{'time (s)':>10}")
    outliers = set(stats.outlier_indices)
    for k, (name, nao, naux, ref, e_qp, dev, z, wall) in enumerate(rows):
        mark = "  outlier" if k in outliers else ""
        print(f"{name:<9}{nao:>5}{naux:>6}{ref:>11.3f}{e_qp:>11.4f}{dev * 1000:>11.1f}{z:>8.4f}{wall:>10.1f}{mark}")
    print()
    print(stats.summary())
    print(f"MAD {stats.mad * 1000:.2f} meV, 95% bootstrap interval [{stats.mad_ci_lower * 1000:.2f}, "
          f"{stats.mad_ci_upper * 1000:.2f}] meV; RMSE {stats.rmse * 1000:.2f} meV; "
          f"max {stats.max_error * 1000:.2f} meV; R² {stats.correlation:.6f}")
    mean_signed = float(np.mean([row[5] for row in rows])) if rows else float("nan")
    print(f"mean signed deviation {mean_signed * 1000:.2f} meV over {stats.n_samples} molecules")
    verdict = "met" if stats.passes_validation(MAD_TARGET_EV, 0.99) else "NOT met"
    print(f"target MAD < {MAD_TARGET_EV * 1000:.0f} meV and R² >= 0.99: {verdict}")
    print(f"total time {time.perf_counter() - start_all:.1f} s")


if __name__ == "__main__":
    main()
