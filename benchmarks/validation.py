"""tavrel_core.validation against NumPy: the MAD and RMSE kernels on long series (with the memory bandwidth
they reach) and the bootstrap interval of the MAD.

    .venv/bin/python benchmarks/validation.py [--n 10000000] [--repeat 5] [--boot-n 10000] [--boot-b 10000]

Kernels: compute_mad_simd and compute_rmse on two float64 series of n points; NumPy does
np.mean(np.abs(c - r)) and np.sqrt(np.mean((c - r) ** 2)). GB/s counts the 16 bytes read per point. A
plain read of both arrays (np.add.reduce of each, the fastest NumPy pass over memory) is printed as the
bandwidth this machine gives one thread.

Bootstrap: bootstrap_confidence_interval with B replicates of n points at 95 %, on the library's pool;
NumPy draws the B x n indices with Generator.integers, gathers the absolute deviations and takes
np.percentile of the replicate means (one thread; the draws are done in blocks of replicates so that the
index matrix stays small).
"""
import argparse
import os

os.environ.setdefault("TAVREL_LOG", "error")

import numpy as np  # noqa: E402

import tavrel_core  # noqa: E402
from timing import best_of  # noqa: E402

V = tavrel_core.validation


def numpy_bootstrap(c, r, b, level, rng, block=250):
    d = np.abs(c - r)
    n = d.size
    reps = np.empty(b)
    for j0 in range(0, b, block):
        j1 = min(b, j0 + block)
        reps[j0:j1] = d[rng.integers(0, n, (j1 - j0, n))].mean(axis=1)
    alpha = (1.0 - level) / 2.0
    return tuple(np.percentile(reps, [100 * alpha, 100 * (1 - alpha)]))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--n", type=int, default=10_000_000)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--boot-n", type=int, default=10_000)
    p.add_argument("--boot-b", type=int, default=10_000)
    a = p.parse_args()

    rng = np.random.default_rng(0)
    r = rng.uniform(-20.0, -5.0, a.n)
    c = r + rng.normal(0.0, 0.1, a.n)
    nbytes = 2 * a.n * 8
    print(f"kernels on {a.n:,} points ({nbytes / 1e6:.0f} MB read per call), best of {a.repeat}")
    t_read = best_of(lambda: (np.add.reduce(c), np.add.reduce(r)), a.repeat)[0]
    print(f"  {'plain read (numpy add.reduce)':<34}{t_read * 1e3:9.2f} ms {nbytes / t_read / 1e9:7.2f} GB/s")
    rows = [
        ("compute_mad_simd", lambda: V.compute_mad_simd(c, r), lambda: np.mean(np.abs(c - r))),
        ("compute_rmse", lambda: V.compute_rmse(c, r), lambda: np.sqrt(np.mean((c - r) ** 2))),
    ]
    for name, ours, ref in rows:
        assert abs(ours() - ref()) <= 1e-9 * abs(ref())
        t_ours, t_np = best_of(ours, a.repeat)[0], best_of(ref, a.repeat)[0]
        print(f"  {name:<18} tavrel {t_ours * 1e3:8.2f} ms {nbytes / t_ours / 1e9:7.2f} GB/s | "
              f"numpy {t_np * 1e3:8.2f} ms {nbytes / t_np / 1e9:7.2f} GB/s | numpy / tavrel {t_np / t_ours:6.1f}x")

    n, b = a.boot_n, a.boot_b
    cb, rb = c[:n].copy(), r[:n].copy()
    print(f"bootstrap: {b:,} replicates of {n:,} points, 95 % interval "
          f"(pool threads: {len(os.sched_getaffinity(0))} CPUs available)")
    got = V.bootstrap_confidence_interval(cb, rb, b, 0.95)
    t_ours = best_of(lambda: V.bootstrap_confidence_interval(cb, rb, b, 0.95), max(1, a.repeat // 2))[0]
    gen = np.random.default_rng(1)
    want = numpy_bootstrap(cb, rb, b, 0.95, gen)
    t_np = best_of(lambda: numpy_bootstrap(cb, rb, b, 0.95, gen), max(1, a.repeat // 2))[0]
    draws = b * n
    print(f"  tavrel {t_ours:8.3f} s ({draws / t_ours / 1e6:7.0f} M draws/s)  interval ({got[0]:.6f}, {got[1]:.6f})")
    print(f"  numpy  {t_np:8.3f} s ({draws / t_np / 1e6:7.0f} M draws/s)  interval ({want[0]:.6f}, {want[1]:.6f})")
    print(f"  numpy / tavrel {t_np / t_ours:.1f}x")


if __name__ == "__main__":
    main()
