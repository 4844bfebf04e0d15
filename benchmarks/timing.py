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


def best_of(fn, repeat):
    """Best wall time of `repeat` calls of fn (at least one) and the result of the last call."""
    best, out = float("inf"), None
    for _ in range(max(1, repeat)):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out
