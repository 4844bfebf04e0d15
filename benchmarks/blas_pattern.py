"""The BLAS-3 calls of the imaginary-axis self-energy in the pattern tavrel runs them, on two OpenBLAS
builds in one process: the system's libopenblas.so.0 (Debian's 32-bit-integer build, when installed) and
the scipy-openblas64 wheel's library (64-bit integers, symbols scipy_<name>64_).

Per shape: one call on one thread alone, and eight threads each making the same call at once on its own
operands (every library held at one BLAS thread, as inside a pool task). Figures are GFLOP/s per call,
best of `--repeat` rounds; on a shared machine they are noisy, so compare the ratios of one run.

    .venv/bin/python benchmarks/blas_pattern.py [--naux 360 546 800] [--threads 8] [--repeat 5] [--core SkylakeX]

--core sets OPENBLAS_CORETYPE before the libraries load: the system's build then runs that core's kernels
instead of the ones it picks for the CPU (the wheel reads it too, and picks the same core on its own).
"""
import argparse
import ctypes
import os
import threading
import time

import numpy as np

from timing import best_of

ROW, COL = 101, 102
NOTRANS, TRANS = 111, 112
UPPER, LOWER = 121, 122
NONUNIT = 131
LEFT = 141
COLUMNS = 1024  # the self-energy's contraction block (kContractionColumns)
ROWS = 1024  # transition rows per response update (kMinResponseRows)


class Library:
    """One OpenBLAS build: its CBLAS routines with the integer width it was built for."""

    def __init__(self, label, path, prefix, suffix, int_type):
        self.label, self.path = label, path
        self.lib = ctypes.CDLL(path)
        name = lambda n: f"{prefix}{n}{suffix}"  # noqa: E731
        i, d, p = int_type, ctypes.c_double, ctypes.c_void_p
        e = ctypes.c_int  # CBLAS enums are C ints in both builds
        self.dgemm = getattr(self.lib, name("cblas_dgemm"))
        self.dgemm.argtypes = [e, e, e, i, i, i, d, p, i, p, i, d, p, i]
        self.dsyrk = getattr(self.lib, name("cblas_dsyrk"))
        self.dsyrk.argtypes = [e, e, e, i, i, d, p, i, d, p, i]
        self.dtrmm = getattr(self.lib, name("cblas_dtrmm"))
        self.dtrmm.argtypes = [e, e, e, e, e, i, i, d, p, i, p, i]
        self.set_threads = getattr(self.lib, name("openblas_set_num_threads"))
        self.set_threads.argtypes = [ctypes.c_int]
        self.config = getattr(self.lib, name("openblas_get_config"))
        self.config.restype = ctypes.c_char_p
        self.corename = getattr(self.lib, name("openblas_get_corename"))
        self.corename.restype = ctypes.c_char_p

    def describe(self):
        return f"{self.label}: {self.config().decode().strip()} (core {self.corename().decode()}) [{self.path}]"


def libraries():
    import scipy_openblas64

    wheel = os.path.join(scipy_openblas64.get_lib_dir(), scipy_openblas64.get_library(True))
    out = []
    try:
        out.append(Library("system", "libopenblas.so.0", "", "", ctypes.c_int))
    except OSError:
        print("system libopenblas.so.0 not found: only the wheel is measured")
    out.append(Library("scipy-openblas64", wheel, "scipy_", "64_", ctypes.c_int64))
    return out


def operands(naux, seed):
    """Fresh operands of one task: a well-conditioned upper factor, a block of columns, transition rows."""
    rng = np.random.default_rng(seed)
    u = np.triu(rng.standard_normal((naux, naux))) / naux + 2.0 * np.eye(naux)
    return {
        "u": u,
        "x": rng.standard_normal((naux, COLUMNS)),
        "b": rng.standard_normal((naux, naux)),
        "rows": rng.standard_normal((ROWS, naux)),
        "c": np.zeros((naux, naux)),
        "out": np.zeros((naux, COLUMNS)),
    }


def calls(lib, naux, ops):
    """name -> (one call, flops) for the three routine shapes of the self-energy."""
    n, m = naux, COLUMNS
    a = lambda k: ops[k].ctypes.data  # noqa: E731
    return {
        # U^T X over a block of pair columns, in place (the W contraction).
        "dtrmm": (lambda: lib.dtrmm(ROW, LEFT, UPPER, TRANS, NONUNIT, n, m, 1.0, a("u"), n, a("x"), m),
                  1.0 * n * n * m),
        # The response from a block of transition rows: C += R^T R, lower triangle.
        "dsyrk": (lambda: lib.dsyrk(ROW, LOWER, TRANS, n, ROWS, 1.0, a("rows"), n, 1.0, a("c"), n),
                  1.0 * n * n * ROWS),
        # A general product on the same sizes: [naux, naux] x [naux, columns].
        "dgemm": (lambda: lib.dgemm(ROW, NOTRANS, NOTRANS, n, m, n, 1.0, a("b"), n, a("x"), m, 0.0, a("out"), m),
                  2.0 * n * n * m),
    }


def one_thread(lib, naux, routine, repeat):
    ops = operands(naux, 0)
    fn, flops = calls(lib, naux, ops)[routine]
    fn()
    best, _ = best_of(fn, repeat)
    return flops / best / 1e9


def concurrent(lib, naux, routine, threads, repeat):
    """Mean GFLOP/s per call while `threads` threads make the call at once (ctypes drops the GIL)."""
    per_task = [calls(lib, naux, operands(naux, k)) for k in range(threads)]
    flops = per_task[0][routine][1]
    best = float("inf")
    for _ in range(repeat + 1):  # the first round warms up
        start = threading.Barrier(threads + 1)
        times = [0.0] * threads

        def work(k):
            fn = per_task[k][routine][0]
            start.wait()
            t = time.perf_counter()
            fn()
            times[k] = time.perf_counter() - t

        pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for t in pool:
            t.start()
        start.wait()
        for t in pool:
            t.join()
        best = min(best, sum(times) / threads)
    return flops / best / 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--naux", type=int, nargs="+", default=[360, 546, 800])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--routines", nargs="+", default=["dtrmm", "dsyrk", "dgemm"])
    ap.add_argument("--core", help="OPENBLAS_CORETYPE for both libraries (e.g. SkylakeX)")
    args = ap.parse_args()
    if args.core:
        os.environ["OPENBLAS_CORETYPE"] = args.core

    libs = libraries()
    for lib in libs:
        lib.set_threads(1)
        print(lib.describe())
    print(f"GFLOP/s per call; 'x{args.threads}': {args.threads} threads calling at once; "
          f"ratio = last library / first, same run")
    head = f"{'routine':>7} {'naux':>5} {'mode':>5}" + "".join(f" {lib.label:>17}" for lib in libs)
    print(head + ("   ratio" if len(libs) > 1 else ""))
    for routine in args.routines:
        for naux in args.naux:
            for mode in ("1", f"x{args.threads}"):
                rates = [one_thread(lib, naux, routine, args.repeat) if mode == "1"
                         else concurrent(lib, naux, routine, args.threads, args.repeat) for lib in libs]
                line = f"{routine:>7} {naux:>5} {mode:>5}" + "".join(f" {r:17.1f}" for r in rates)
                if len(rates) > 1:
                    line += f"   {rates[-1] / rates[0]:5.2f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
