"""Speed of the GW building blocks on benzene/def2-TZVP density-fitting tensors.

Prints, for P0(iw) on 32 imaginary frequencies: the time against PySCF's get_rho_response (ratio), and
the rate in GFLOP/s against a plain DGEMM of the same size. Everything is measured twice: with all
threads in this process, and on one CPU in a child process (tavrel's pool then has one thread, NumPy's
BLAS one thread). The one-CPU figures stay meaningful on a loaded machine, where multi-threaded
OpenBLAS degrades badly.

    .venv/bin/python benchmarks/gw_blocks.py [--basis def2-tzvp] [--nfreq 32] [--repeat 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from pyscf import dft, gto, lib
from pyscf.gw import gw_ac, gw_cd
from timing import best_of

BENZENE = """
C 0.0000 1.3970 0.0000; C 1.2098 0.6985 0.0000; C 1.2098 -0.6985 0.0000
C 0.0000 -1.3970 0.0000; C -1.2098 -0.6985 0.0000; C -1.2098 0.6985 0.0000
H 0.0000 2.4810 0.0000; H 2.1486 1.2405 0.0000; H 2.1486 -1.2405 0.0000
H 0.0000 -2.4810 0.0000; H -2.1486 -1.2405 0.0000; H -2.1486 1.2405 0.0000
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--basis", default="def2-tzvp")
    ap.add_argument("--nfreq", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.repeat)
        return
    import tavrel_core as tc

    t0 = time.perf_counter()
    mol = gto.M(atom=BENZENE, basis=args.basis, verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit()
    mf.kernel()
    gw = gw_ac.GWAC(mf)
    if hasattr(gw, "initialize_df"):
        gw.initialize_df()
    nocc = int(np.count_nonzero(mf.mo_occ > 0))
    lpq = gw.ao2mo(mf.mo_coeff)
    lia = np.ascontiguousarray(lpq[:, :nocc, nocc:])
    del lpq
    naux, _, nvir = lia.shape
    ntrans = nocc * nvir
    ia_p = np.ascontiguousarray(lia.transpose(1, 2, 0))
    mo_energy, mo_occ = np.asarray(mf.mo_energy), np.asarray(mf.mo_occ)
    x, w = np.polynomial.legendre.leggauss(args.nfreq)
    freqs = 0.5 * (1 + x) / (1 - x)
    print(f"benzene/{args.basis}: n_occ={nocc} n_virt={nvir} n_aux={naux} n_trans={ntrans} "
          f"nfreq={args.nfreq}  (set-up {time.perf_counter() - t0:.1f} s, {lib.num_threads()} threads, "
          f"{os.cpu_count()} CPUs)")

    # ---- P0(iw) ------------------------------------------------------------------------------------
    t_ours, p0 = best_of(lambda: tc.compute_polarizability_p0(ia_p, mo_energy, mo_occ, freqs), args.repeat)
    t_pyscf, ref = best_of(lambda: np.array([gw_cd.get_rho_response(f, mo_energy, lia) for f in freqs]),
                         args.repeat)
    err = np.abs(p0 - ref).max()

    # A true DGEMM: a @ a.T would run as a rank-k update (DSYRK) with half the flops.
    a = lia.reshape(naux, ntrans)
    b = a.copy()
    t_gemm, _ = best_of(lambda: a @ b.T, args.repeat)
    gemm_rate = 2.0 * naux * naux * ntrans / t_gemm / 1e9
    # Flops actually executed (one DSYRK per frequency) and the GEMM-equivalent count.
    syrk_flops = args.nfreq * ntrans * naux * (naux + 1.0)
    gemm_equiv = args.nfreq * 2.0 * ntrans * naux * naux
    print(f"P0:  tavrel {t_ours:.3f} s   PySCF get_rho_response {t_pyscf:.3f} s   "
          f"speed-up {t_pyscf / t_ours:.2f}x   max |diff| {err:.1e}")
    print(f"     tavrel {syrk_flops / t_ours / 1e9:.1f} GFLOP/s executed (DSYRK), "
          f"{gemm_equiv / t_ours / 1e9:.1f} GFLOP/s GEMM-equivalent; "
          f"plain DGEMM [{naux}x{ntrans}]x[{ntrans}x{naux}] {gemm_rate:.1f} GFLOP/s "
          f"(ratio {syrk_flops / t_ours / 1e9 / gemm_rate:.2f} executed, "
          f"{gemm_equiv / t_ours / 1e9 / gemm_rate:.2f} equivalent)")

    # ---- the same on one CPU (child process) --------------------------------------------------------
    with tempfile.TemporaryDirectory() as tmp:
        for name, arr in (("ia_p", ia_p), ("lia", lia), ("e", mo_energy), ("occ", mo_occ), ("f", freqs)):
            np.save(os.path.join(tmp, name + ".npy"), arr)
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--child", tmp, "--repeat", str(args.repeat)], env=env,
                             capture_output=True, text=True, check=True).stdout.split()
    t_ours1, t_pyscf1, t_gemm1 = (float(x) for x in out)
    gemm1_rate = 2.0 * naux * naux * ntrans / t_gemm1 / 1e9
    print(f"one CPU: tavrel {t_ours1:.3f} s   PySCF {t_pyscf1:.3f} s   speed-up {t_pyscf1 / t_ours1:.2f}x")
    print(f"     tavrel {syrk_flops / t_ours1 / 1e9:.1f} GFLOP/s executed, {gemm_equiv / t_ours1 / 1e9:.1f} "
          f"GEMM-equivalent; plain DGEMM {gemm1_rate:.1f} GFLOP/s "
          f"(ratio {syrk_flops / t_ours1 / 1e9 / gemm1_rate:.2f} executed, "
          f"{gemm_equiv / t_ours1 / 1e9 / gemm1_rate:.2f} equivalent)")


def child(tmp, repeat):
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    import tavrel_core as tc

    load = {n: np.load(os.path.join(tmp, n + ".npy")) for n in ("ia_p", "lia", "e", "occ", "f")}
    t_ours, _ = best_of(lambda: tc.compute_polarizability_p0(load["ia_p"], load["e"], load["occ"], load["f"]), repeat)
    t_pyscf, _ = best_of(lambda: [gw_cd.get_rho_response(f, load["e"], load["lia"]) for f in load["f"]], repeat)
    a = load["lia"].reshape(load["lia"].shape[0], -1)
    b = a.copy()  # a distinct operand, so that NumPy runs a DGEMM and not a DSYRK
    t_gemm, _ = best_of(lambda: a @ b.T, repeat)
    print(t_ours, t_pyscf, t_gemm)


if __name__ == "__main__":
    main()
