"""Exciton analysis speed: tavrel.bse.analyze_exciton against numpy.linalg.svd on the same amplitudes.

Prints the best-of-N wall times and their ratios for n_occ = 20, n_vir = 300 (and a larger case),
plus compute_oscillator_strengths against the NumPy formula."""
import time

import numpy as np

import tavrel.bse as bse


def best_time(fn, repeat=30):
    fn()
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def analysis_case(nocc, nvir, n_roots=5, seed=0):
    rng = np.random.default_rng(seed)
    vecs = rng.standard_normal((nocc * nvir, n_roots))
    vecs /= np.linalg.norm(vecs, axis=0)
    e = np.linspace(0.3, 0.5, n_roots)
    x = np.ascontiguousarray(vecs[:, 0].reshape(nocc, nvir))

    t_tavrel = best_time(lambda: bse.analyze_exciton(e, vecs, nocc, nvir, 0))
    t_svd_full = best_time(lambda: np.linalg.svd(x))
    t_svd_thin = best_time(lambda: np.linalg.svd(x, full_matrices=False))
    r = bse.analyze_exciton(e, vecs, nocc, nvir, 0)
    err = np.abs(r["nto_singular_values"] - np.linalg.svd(x, compute_uv=False)).max()
    print(f"analyze_exciton  n_occ={nocc:4d} n_vir={nvir:5d}: {t_tavrel * 1e3:8.3f} ms "
          f"(full analysis: NTOs, densities, heatmap)")
    print(f"  numpy.linalg.svd (full_matrices=True) : {t_svd_full * 1e3:8.3f} ms   ratio numpy/tavrel "
          f"{t_svd_full / t_tavrel:6.2f}")
    print(f"  numpy.linalg.svd (full_matrices=False): {t_svd_thin * 1e3:8.3f} ms   ratio numpy/tavrel "
          f"{t_svd_thin / t_tavrel:6.2f}")
    print(f"  max |sigma - sigma_numpy| = {err:.1e}")

    t_nto = best_time(lambda: bse.compute_nto_decomposition(x))
    print(f"  compute_nto_decomposition alone: {t_nto * 1e3:8.3f} ms   ratio numpy(thin)/tavrel "
          f"{t_svd_thin / t_nto:6.2f}")


def oscillator_case(n_trans, n_roots, seed=1):
    rng = np.random.default_rng(seed)
    vecs = rng.standard_normal((n_trans, n_roots))
    mu = rng.standard_normal((n_trans, 3))
    e = np.linspace(0.2, 0.6, n_roots)

    def numpy_ref():
        d = vecs.T @ mu
        return (2.0 / 3.0) * e * np.sum(d * d, axis=1)

    t_tavrel = best_time(lambda: bse.compute_oscillator_strengths(e, vecs, mu))
    t_numpy = best_time(numpy_ref)
    print(f"compute_oscillator_strengths n_trans={n_trans} n_roots={n_roots}: {t_tavrel * 1e3:8.3f} ms, "
          f"numpy {t_numpy * 1e3:8.3f} ms, ratio numpy/tavrel {t_numpy / t_tavrel:6.2f}")


if __name__ == "__main__":
    import os

    print(f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', '(unset)')}, cpus={os.cpu_count()}")
    analysis_case(20, 300)
    analysis_case(100, 2000)
    oscillator_case(20 * 300, 10)
