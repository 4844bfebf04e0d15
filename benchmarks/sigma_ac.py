"""Imaginary-axis correlation self-energy for all orbitals: tavrel_core.compute_sigma_c_ac against
PySCF's GW-AC routine on the same DF tensors (PySCF timed at the better of one and all threads), plus the rate of the dominant products against a plain
DGEMM of the same size.

    python benchmarks/sigma_ac.py [--quick] [--nw N]
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from molecules import CASES, mean_field, set_pyscf_threads  # noqa: E402

import tavrel_core  # noqa: E402


def best_of(fn, repeat):
    best = np.inf
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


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


def dgemm_rate(naux, ncols):
    """GFLOP/s of one DGEMM [naux, naux] x [naux, ncols] on all threads of this machine."""
    rng = np.random.default_rng(0)
    a = rng.random((naux, naux))
    b = rng.random((naux, ncols))
    a @ b
    t, _ = best_of(lambda: a @ b, 3)
    return 2.0 * naux * naux * ncols / t / 1e9


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="def2-SVP only")
    ap.add_argument("--nw", type=int, default=100)
    args = ap.parse_args()
    nw = args.nw
    print(f"threads: {os.cpu_count()} CPUs, nw = {nw}, all orbitals")
    print(f"{'system':<20}{'nmo':>5}{'naux':>6}{'tavrel s':>10}{'pyscf s':>10}{'ratio':>8}"
          f"{'GF/s':>8}{'DGEMM GF/s':>12}{'frac':>7}{'max|diff|':>11}")
    for name, basis in CASES:
        if args.quick and basis != "def2-svp":
            continue
        data = mean_field(name, basis)
        e, lpq, nocc = data["mo_energy"], data["lpq"], data["nocc"]
        naux, nmo, _ = lpq.shape
        t_ours, res = best_of(lambda: tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=nw), 2)
        # PySCF at the better of one thread and all threads (its OpenMP code and its BLAS).
        t_py, sig = best_of(lambda: pyscf_sigma(data, nw), 1)
        if set_pyscf_threads(1):
            t1, _ = best_of(lambda: pyscf_sigma(data, nw), 1)
            set_pyscf_threads(os.cpu_count())
            t_py = min(t_py, t1)
        ours = res["sigma_c"].copy()
        ours[:nocc] = ours[:nocc].conj()  # PySCF evaluates every row at eF + i w
        diff = np.abs(ours - sig).max()
        # Dominant products per frequency: the response (DSYRK, naux^2 * nocc*nvir flops) and the
        # triangular solves over the orbital pairs (naux^2 * npairs flops).
        npairs = nmo * (nmo + 1) // 2
        flops = nw * naux * naux * (nocc * (nmo - nocc) + npairs)
        rate = flops / t_ours / 1e9
        ref = dgemm_rate(naux, npairs)
        print(f"{name + '/' + basis:<20}{nmo:>5}{naux:>6}{t_ours:>10.3f}{t_py:>10.3f}{t_py / t_ours:>8.1f}"
              f"{rate:>8.1f}{ref:>12.1f}{rate / ref:>7.2f}{diff:>11.1e}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
