"""Timing and process set-up shared by the benchmark scripts."""
import os
import time


def confine_to_cpus(cpus):
    """Run this process on its first `cpus` allowed CPUs with as many OpenMP / BLAS threads, and with the
    example scripts' report logging. Call before NumPy, PySCF or tavrel is imported: they read these
    settings when they load. Needs the examples folder on sys.path."""
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, set(allowed[: max(1, cpus)]))
    for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[k] = str(cpus)
    from report_logging import report_logging

    report_logging()


TAVREL_BLAS = "libscipy_openblas64_.so"  # file name of the OpenBLAS tavrel links (the scipy-openblas64 wheel's)


def linked_blas():
    """The OpenBLAS tavrel links, as a ctypes library: the scipy-openblas64 wheel's file, found by its name
    once tavrel has loaded it (NumPy bundles its own copy of that build under another file name). Its
    routines are named scipy_<name>64_ and take 64-bit integers."""
    import ctypes

    import tavrel  # noqa: F401  (loads the library)

    return ctypes.CDLL(TAVREL_BLAS)


def blas_line():
    """'BLAS: <openblas_get_config()> (core <openblas_get_corename()>)' of the library tavrel links."""
    import ctypes

    lib = linked_blas()
    config, core = lib.scipy_openblas_get_config64_, lib.scipy_openblas_get_corename64_
    config.restype = core.restype = ctypes.c_char_p
    return f"BLAS: {config().decode().strip()} (core {core().decode()})"


def best_of(fn, repeat):
    """Best wall time of `repeat` calls of fn (at least one) and the result of the last call."""
    best, out = float("inf"), None
    for _ in range(max(1, repeat)):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out
