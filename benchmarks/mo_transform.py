"""Speed of the AO -> MO transformation of the three-centre tensor, tavrel.transform_to_mo_basis, on
benzene/def2-TZVP with the def2-TZVP-RI auxiliary set.

    iaP[i*n_vir + a, P] = sum_{mu,nu} c_occ[mu, i] c_vir[nu, a] (mu nu|P)

Prints the thread counts in use, tavrel's time (best of several runs) and its useful rate in GFLOP/s
(2*n_occ*n_ao^2*n_aux + 2*n_occ*n_vir*n_ao*n_aux flops), the DGEMM rate of this machine in the same
process (NumPy's BLAS on the two GEMM shapes of the transformation and on a square GEMM) and tavrel's
fraction of it, then the speed-up over numpy.einsum, over a two-GEMM NumPy pipeline and over PySCF's
ao2mo kernel (_ao2mo.nr_e2, on the unpacked and the packed pair layouts), with the differences between
the results. Last, the same transformation on strided inputs (a Fortran-ordered tensor and the transposed
view of a [n_aux, n_ao, n_ao] array) read in place.

    .venv/bin/python benchmarks/mo_transform.py [--basis def2-tzvp] [--repeat 7]

tavrel's own log records are kept at warnings (TAVREL_LOG=warn) unless TAVREL_LOG is set.
"""
import argparse
import ctypes
import os
import sys
import time

os.environ.setdefault("TAVREL_LOG", "warn")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from molecules import GEOMETRIES, ri_auxbasis  # noqa: E402


def best_of(repeat, fn):
    """Best wall time of `repeat` calls, the CPU time (all threads) of that call, and the last result."""
    best, cpu, out = float("inf"), 0.0, None
    for _ in range(repeat):
        c0, t0 = time.process_time(), time.perf_counter()
        out = fn()
        t, c = time.perf_counter() - t0, time.process_time() - c0
        if t < best:
            best, cpu = t, c
    return best, cpu, out


def thread_count():
    """Threads of this process right now."""
    return len(os.listdir("/proc/self/task"))


def _numpy_blas(name):
    """A function of the OpenBLAS copy NumPy bundles (scipy_openblas), or None."""
    from timing import TAVREL_BLAS

    libs = sorted({line.split()[-1] for line in open("/proc/self/maps")
                   if "scipy_openblas" in line and os.path.basename(line.split()[-1]) != TAVREL_BLAS})
    for path in libs:
        lib = ctypes.CDLL(path)
        for sym in (f"scipy_openblas_{name}64_", f"scipy_openblas_{name}"):
            fn = getattr(lib, sym, None)
            if fn is not None:
                return fn
    return None


def numpy_blas_threads():
    fn = _numpy_blas("get_num_threads")
    if fn is None:
        return None
    fn.restype = ctypes.c_int
    return fn()


def set_numpy_blas_threads(n):
    fn = _numpy_blas("set_num_threads")
    if fn is None:
        return False
    fn.argtypes = [ctypes.c_int]
    fn(int(n))
    return True


def c_getenv(name):
    """The variable as the C library sees it now (os.environ is a copy taken at start-up)."""
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(name.encode())
    return None if value is None else value.decode()


def rel_diff(x, ref):
    return float(np.abs(x - ref).max() / np.abs(ref).max())


def numpy_two_gemm(j3c, c_occ, c_vir):
    """The transformation as two plain GEMMs with NumPy (C-ordered j3c [n_ao, n_ao, n_aux])."""
    nao, _, naux = j3c.shape
    nocc, nvir = c_occ.shape[1], c_vir.shape[1]
    half = c_occ.T @ j3c.reshape(nao, nao * naux)                      # [i, (nu P)]
    half = np.ascontiguousarray(half.reshape(nocc, nao, naux).transpose(1, 0, 2)).reshape(nao, nocc * naux)
    full = (c_vir.T @ half).reshape(nvir, nocc, naux)                  # [a, i, P]
    return np.ascontiguousarray(full.transpose(1, 0, 2)).reshape(nocc * nvir, naux)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--basis", default="def2-tzvp")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    rep = args.repeat

    from pyscf import df, dft, gto, lib
    from pyscf.ao2mo import _ao2mo

    t_setup = time.perf_counter()
    auxbasis = ri_auxbasis(args.basis)
    mol = gto.M(atom=GEOMETRIES["benzene"], basis=args.basis, verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=auxbasis)
    mf.conv_tol = 1e-9
    mf.kernel()
    nocc = mol.nelectron // 2
    mo = np.asarray(mf.mo_coeff)
    nao, nmo = mo.shape
    nvir = nmo - nocc
    c_occ = np.ascontiguousarray(mo[:, :nocc])
    c_vir = np.ascontiguousarray(mo[:, nocc:])

    auxmol = df.addons.make_auxmol(mol, auxbasis)
    j3c_raw = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s1")
    naux = auxmol.nao_nr()
    assert j3c_raw.shape == (nao, nao, naux), j3c_raw.shape
    raw_layout = "C" if j3c_raw.flags.c_contiguous else ("F" if j3c_raw.flags.f_contiguous else "strided")
    j3c = np.ascontiguousarray(j3c_raw)                                 # [mu, nu, P], C order
    del j3c_raw
    t_setup = time.perf_counter() - t_setup

    flops = 2.0 * nocc * nao * nao * naux + 2.0 * nocc * nvir * nao * naux
    gf = lambda t: flops / t / 1e9  # noqa: E731
    cpus = os.cpu_count()
    affinity = len(os.sched_getaffinity(0))
    print(f"benzene/{args.basis} + {auxbasis}: n_ao={nao} n_occ={nocc} n_vir={nvir} n_aux={naux} "
          f"(n_ao^2*n_aux = {nao * nao * naux:.3g}; aux_e2 returned {raw_layout}-ordered, copied to C order); "
          f"{flops / 1e9:.2f} GFLOP per transformation; set-up {t_setup:.1f} s")
    print(f"machine: os.cpu_count() = {cpus}, affinity mask {affinity} CPUs, load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}; PySCF OpenMP threads {lib.num_threads()}, "
          f"NumPy BLAS threads {numpy_blas_threads()}; best of {rep} runs throughout")

    # ---- 1. tavrel, C-ordered input -------------------------------------------------------------------
    import tavrel

    before = thread_count()
    t_first = time.perf_counter()
    iap = tavrel.transform_to_mo_basis(j3c, c_occ, c_vir)
    t_first = time.perf_counter() - t_first
    started = thread_count() - before
    assert iap.shape == (nocc * nvir, naux) and iap.dtype == np.float64, (iap.shape, iap.dtype)
    t_tav, cpu_tav, iap = best_of(rep, lambda: tavrel.transform_to_mo_basis(j3c, c_occ, c_vir))
    rate_tav = gf(t_tav)
    print()
    print(f"{'tavrel, C order':<36}{t_tav * 1e3:8.1f} ms {rate_tav:7.1f} GFLOP/s   (first call {t_first * 1e3:.1f} ms; "
          f"{started} threads started by it, {thread_count()} in the process now; CPU/wall of the best run "
          f"{cpu_tav / t_tav:.1f}; process env OPENBLAS_NUM_THREADS={c_getenv('OPENBLAS_NUM_THREADS')})")

    # ---- 2. DGEMM rate of this machine in this process -----------------------------------------------
    a1, b1 = c_occ.T.copy(), j3c.reshape(nao, nao * naux)
    a2 = c_vir.T.copy()
    b2 = np.random.default_rng(0).standard_normal((nao, nocc * naux))
    sq = np.random.default_rng(1).standard_normal((2000, 2000))
    f1, f2, fsq = 2.0 * nocc * nao * nao * naux, 2.0 * nvir * nao * nocc * naux, 2.0 * 2000 ** 3

    def gemm_rates():
        t1, _, _ = best_of(rep, lambda: a1 @ b1)
        t2, _, _ = best_of(rep, lambda: a2 @ b2)
        t3, _, _ = best_of(rep, lambda: sq @ sq)
        return f1 / t1 / 1e9, f2 / t2 / 1e9, (f1 + f2) / (t1 + t2) / 1e9, fsq / t3 / 1e9

    g1, g2, gpair, gsq = gemm_rates()
    print(f"DGEMM (NumPy, {numpy_blas_threads()} threads): [{nocc}x{nao}]@[{nao}x{nao * naux}] {g1:.1f}, "
          f"[{nvir}x{nao}]@[{nao}x{nocc * naux}] {g2:.1f}, the pair {gpair:.1f}, "
          f"2000x2000 square {gsq:.1f} GFLOP/s")
    print(f"  tavrel / DGEMM: {rate_tav / gpair:.2f} of the same-shape pair, {rate_tav / gsq:.2f} of the square "
          f"GEMM (target >= 0.60)")
    # The pool's workers plus the calling thread, which takes part in the parallel loops.
    pool = started + 1
    if started > 0 and pool != numpy_blas_threads() and set_numpy_blas_threads(pool):
        h1, h2, hpair, hsq = gemm_rates()
        set_numpy_blas_threads(cpus)
        print(f"  DGEMM at {pool} threads (tavrel's pool: {started} workers + the caller): pair {hpair:.1f}, "
              f"square {hsq:.1f} "
              f"GFLOP/s -> tavrel / DGEMM {rate_tav / hpair:.2f} (pair), {rate_tav / hsq:.2f} (square)")
    del b2, sq

    # ---- 3. numpy.einsum and a two-GEMM NumPy pipeline ------------------------------------------------
    t_ein, _, ein = best_of(rep, lambda: np.einsum("mnP,mi,na->iaP", j3c, c_occ, c_vir, optimize=True))
    ein = ein.reshape(nocc * nvir, naux)
    t_np2, _, np2 = best_of(rep, lambda: numpy_two_gemm(j3c, c_occ, c_vir))
    print()
    print(f"{'numpy.einsum(optimize=True)':<36}{t_ein * 1e3:8.1f} ms {gf(t_ein):7.1f} GFLOP/s   "
          f"tavrel speed-up {t_ein / t_tav:.2f}x   tavrel vs einsum: max|diff|/max|ref| {rel_diff(iap, ein):.1e}")
    print(f"{'NumPy two-GEMM pipeline':<36}{t_np2 * 1e3:8.1f} ms {gf(t_np2):7.1f} GFLOP/s   "
          f"tavrel speed-up {t_np2 / t_tav:.2f}x   max|diff|/max|ref| {rel_diff(iap, np2):.1e}")
    del np2

    # ---- 4. PySCF ao2mo kernel (nr_e2) on (P|mu nu) -------------------------------------------------
    mo_f = np.asfortranarray(np.hstack([c_occ, c_vir]))
    orbs = (0, nocc, nocc, nmo)
    eri_s1 = np.ascontiguousarray(j3c.transpose(2, 0, 1)).reshape(naux, nao * nao)   # [P, mu*nao+nu]
    t_s1, _, py_s1 = best_of(rep, lambda: _ao2mo.nr_e2(eri_s1, mo_f, orbs, aosym="s1", mosym="s1"))
    eri_s2 = lib.pack_tril(eri_s1.reshape(naux, nao, nao))                           # [P, mu>=nu]
    t_s2, _, py_s2 = best_of(rep, lambda: _ao2mo.nr_e2(eri_s2, mo_f, orbs, aosym="s2", mosym="s1"))
    print(f"{f'PySCF nr_e2 s1, {lib.num_threads()} threads':<36}{t_s1 * 1e3:8.1f} ms {gf(t_s1):7.1f} GFLOP/s   "
          f"tavrel speed-up {t_s1 / t_tav:.2f}x   max|diff|/max|ref| {rel_diff(iap, py_s1.T):.1e}")
    print(f"{'PySCF nr_e2 s2 (packed pairs)':<36}{t_s2 * 1e3:8.1f} ms {gf(t_s2):7.1f} GFLOP/s   "
          f"tavrel speed-up {t_s2 / t_tav:.2f}x   max|diff|/max|ref| {rel_diff(iap, py_s2.T):.1e}")
    agree = rel_diff(iap, py_s1.T) < 1e-10
    print(f"  tavrel == PySCF (1e-10 relative): {'yes' if agree else 'NO'}")
    del eri_s2, py_s1, py_s2

    # ---- 5. strided inputs, read in place ------------------------------------------------------------
    print()
    j3c_f = np.asfortranarray(j3c)
    t_f, cpu_f, iap_f = best_of(rep, lambda: tavrel.transform_to_mo_basis(j3c_f, c_occ, c_vir))
    print(f"{'tavrel, Fortran order':<36}{t_f * 1e3:8.1f} ms {gf(t_f):7.1f} GFLOP/s   "
          f"(time x{t_f / t_tav:.2f} of C order; {gf(t_f) / gpair:.2f} of DGEMM; CPU/wall "
          f"{cpu_f / t_f:.1f})   max|diff|/max|ref| vs C order {rel_diff(iap_f, iap):.1e}")
    del j3c_f, iap_f
    # The layout of lib.unpack_tril(cderi).transpose(1, 2, 0): a C-ordered [n_aux, n_ao, n_ao] seen as
    # [n_ao, n_ao, n_aux], strides (8*n_ao, 8, 8*n_ao^2).
    j3c_t = eri_s1.reshape(naux, nao, nao).transpose(1, 2, 0)
    assert j3c_t.strides == (8 * nao, 8, 8 * nao * nao)
    t_t, cpu_t, iap_t = best_of(rep, lambda: tavrel.transform_to_mo_basis(j3c_t, c_occ, c_vir))
    print(f"{'tavrel, [P,mu,nu].transpose(1,2,0)':<36}{t_t * 1e3:8.1f} ms {gf(t_t):7.1f} GFLOP/s   "
          f"(time x{t_t / t_tav:.2f} of C order; {gf(t_t) / gpair:.2f} of DGEMM; CPU/wall "
          f"{cpu_t / t_t:.1f})   max|diff|/max|ref| vs C order {rel_diff(iap_t, iap):.1e}")
    print(f"  speed-up over PySCF nr_e2 s1 (same [P, mu nu] buffer): {t_s1 / t_t:.2f}x")


if __name__ == "__main__":
    main()
