"""Imaginary-axis correlation self-energy for all orbitals: tavrel_core.compute_sigma_c_ac against
PySCF's GW-AC routine on the same DF tensors, on one thread and on all threads side by side, plus the
useful rate of the dominant products against a true DGEMM of the same size (NumPy's, and that of the
OpenBLAS that tavrel links), and the cost exponent over the def2-SVP series (water, NH3, benzene,
naphthalene).

tavrel on one thread runs in a child process pinned to one CPU (its pool then has one thread, every BLAS
one thread); PySCF's one-thread figure is taken in this process with its OpenMP and BLAS threads set to 1.

    python benchmarks/sigma_ac.py [--quick] [--nw N] [--systems water,nh3,...] [--pyscf-max-nmo N]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from molecules import (CASES, ONE_THREAD_ENV, SCALING, cost_exponent, library_dgemm_rate, mean_field,  # noqa: E402
                       pin_one_cpu, set_pyscf_threads)
from timing import best_of  # noqa: E402


def pyscf_sigma(data, nw):
    from pyscf.gw import gw_ac
    from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots

    e, lpq, nocc = data["mo_energy"], data["lpq"], data["nocc"]
    gw = gw_ac.GWAC(data["mf"])
    gw.nocc = nocc
    freqs, wts = _get_scaled_legendre_roots(nw)
    ef = 0.5 * (e[nocc - 1] + e[nocc])
    sig, _ = gw_ac.get_sigma(gw, list(range(len(e))), lpq, freqs, wts, ef, e, iw_cutoff=5.0,
                             eval_freqs=np.concatenate(([0.0], freqs)))
    return sig


def dgemm_time(naux, ncols, repeat=3):
    """Seconds of one true DGEMM [naux, naux] x [naux, ncols] (distinct operands) at this process's threads."""
    rng = np.random.default_rng(0)
    a = rng.random((naux, naux))
    b = rng.random((naux, ncols))
    a @ b
    t, _ = best_of(lambda: a @ b, repeat)
    return t


def useful_flops(naux, nmo, nocc, nw):
    # Per frequency: the response (DSYRK, naux^2 * nocc*nvir flops) and the triangular products over the
    # orbital pairs (naux^2 * npairs flops). A true DGEMM of the pair width does 2 naux^2 npairs.
    npairs = nmo * (nmo + 1) // 2
    return nw * naux * naux * (nocc * (nmo - nocc) + npairs)


def child(path, nw, repeat):
    """One-CPU measurement: tavrel's time, NumPy's DGEMM time and the library's DGEMM rate."""
    pin_one_cpu()
    import tavrel_core

    d = np.load(path)
    e, lpq, nocc = d["mo_energy"], d["lpq"], int(d["nocc"])
    t, _ = best_of(lambda: tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=nw), repeat)
    naux, nmo, _ = lpq.shape
    npairs = nmo * (nmo + 1) // 2
    print(t, dgemm_time(naux, npairs), library_dgemm_rate(naux, npairs, 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="the def2-SVP series only")
    ap.add_argument("--nw", type=int, default=100)
    ap.add_argument("--systems", help="comma-separated molecule names (default: all)")
    ap.add_argument("--pyscf-max-nmo", type=int, default=10**9, help="skip PySCF above this orbital count")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), args.repeat)
        return
    import tavrel_core

    from timing import blas_line

    print(blas_line())
    nw = args.nw
    cases = list(SCALING) + [c for c in CASES if c not in SCALING and not args.quick]
    if args.systems:
        keep = set(args.systems.split(","))
        cases = [c for c in cases if c[0] in keep]
    print(f"{os.cpu_count()} CPUs, nw = {nw}, all orbitals; 1t = one thread, all = all threads; "
          "GF/s = useful rate, frac = GF/s over a true DGEMM of the pair width at the same threads (NumPy's; "
          "fracL: the OpenBLAS tavrel links)")
    print(f"{'system':<22}{'nmo':>5}{'naux':>6} | {'tavrel 1t':>9}{'pyscf 1t':>9}{'ratio':>7}{'GF/s':>7}{'DGEMM':>7}"
          f"{'frac':>6}{'fracL':>6} | {'tavrel':>8}{'pyscf':>8}{'ratio':>7}{'GF/s':>7}{'DGEMM':>7}{'frac':>6}{'fracL':>6}"
          f" | {'max|diff|':>9}")
    series = {"t1": [], "tall": [], "p1": [], "pall": [], "nmo": [], "pnmo": []}
    with tempfile.TemporaryDirectory() as tmp:
        for name, basis in cases:
            data = mean_field(name, basis)
            e, lpq, nocc = data["mo_energy"], data["lpq"], data["nocc"]
            naux, nmo, _ = lpq.shape
            path = os.path.join(tmp, "data.npz")
            np.savez(path, mo_energy=e, lpq=lpq, nocc=nocc)
            out = subprocess.run([sys.executable, __file__, "--child", path, str(nw), "--repeat", str(args.repeat)],
                                 env={**os.environ, **ONE_THREAD_ENV}, capture_output=True, text=True, check=True)
            t1, g1, l1 = (float(x) for x in out.stdout.split()[-3:])
            tall, res = best_of(lambda: tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=nw), args.repeat)
            gall = dgemm_time(naux, nmo * (nmo + 1) // 2)
            lall = library_dgemm_rate(naux, nmo * (nmo + 1) // 2, os.cpu_count())
            flops = useful_flops(naux, nmo, nocc, nw)
            gemm_flops = 2.0 * naux * naux * (nmo * (nmo + 1) // 2)
            r1, rall = flops / t1 / 1e9, flops / tall / 1e9
            d1, dall = gemm_flops / g1 / 1e9, gemm_flops / gall / 1e9
            p1 = pall = diff = float("nan")
            if nmo <= args.pyscf_max_nmo and set_pyscf_threads(1):
                p1, sig = best_of(lambda: pyscf_sigma(data, nw), 1)
                set_pyscf_threads(os.cpu_count())
                pall, sig = best_of(lambda: pyscf_sigma(data, nw), 1)
                ours = res["sigma_c"].copy()
                ours[:nocc] = ours[:nocc].conj()  # PySCF evaluates every row at eF + i w
                diff = np.abs(ours - sig).max()
            tag = f"{name}/{basis}"
            print(f"{tag:<22}{nmo:>5}{naux:>6} | {t1:>9.3f}{p1:>9.3f}{p1 / t1:>7.1f}{r1:>7.1f}{d1:>7.1f}{r1 / d1:>6.2f}"
                  f"{r1 / l1:>6.2f} | {tall:>8.3f}{pall:>8.3f}{pall / tall:>7.1f}{rall:>7.1f}{dall:>7.1f}{rall / dall:>6.2f}"
                  f"{rall / lall:>6.2f}"
                  f" | {diff:>9.1e}")
            sys.stdout.flush()
            if (name, basis) in SCALING:
                series["nmo"].append(nmo)
                series["t1"].append(t1)
                series["tall"].append(tall)
                if np.isfinite(p1):
                    series["pnmo"].append(nmo)
                    series["p1"].append(p1)
                    series["pall"].append(pall)
    print("cost exponent over the def2-SVP series (time ~ nmo^k): "
          f"tavrel 1t {cost_exponent(series['nmo'], series['t1']):.2f}, "
          f"all {cost_exponent(series['nmo'], series['tall']):.2f}; "
          f"PySCF 1t {cost_exponent(series['pnmo'], series['p1']):.2f}, "
          f"all {cost_exponent(series['pnmo'], series['pall']):.2f}")


if __name__ == "__main__":
    main()
