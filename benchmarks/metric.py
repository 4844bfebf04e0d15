"""The Coulomb metric: wall time of compute_cholesky_metric and compute_metric_sqrt against the same work
done with numpy.linalg / scipy.linalg on the same matrix.

    .venv/bin/python benchmarks/metric.py [--sizes 500,1000,2000] [--repeat 3]

Three metrics per size, one for each factorisation the entry chooses:
  standard    eigenvalues in [1, 10]                           (kappa 10)
  pivoted     eigenvalues from 1e-5 to 1e3, geometric          (kappa 1e8, full rank)
  eigenvalue  rank n/2: B B^T with B [n, n/2]                  (singular)

The NumPy pipeline is what the entry does: the spectrum (eigvalsh), the factor (cholesky, LAPACK's
dpstrf, or eigh truncated at the threshold), the factor put back in the metric's row order and the
reconstruction error max|L L^T - V|. The bare NumPy factorisation is printed beside it for information.
The square root is compared with what compute_metric_sqrt returns, done in NumPy: eigh, the kept
eigenvectors scaled, the relative reconstruction error of V and the identity check, max|V^{-1/2} V V^{-1/2} - P| with P the projector\non the kept eigenvectors;
scipy.linalg.sqrtm is printed for information.
"""
import argparse
import os

os.environ.setdefault("TAVREL_LOG", "error")

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

import tavrel  # noqa: E402
from timing import best_of  # noqa: E402


def metrics(n, seed=0):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))

    def with_spectrum(w):
        a = (q * w) @ q.T
        return (a + a.T) / 2

    b = rng.standard_normal((n, n // 2))
    return {
        "standard": with_spectrum(np.linspace(1.0, 10.0, n)),
        "pivoted": with_spectrum(np.geomspace(1e-5, 1e3, n)),
        "eigenvalue": b @ b.T,
    }


def numpy_cholesky_pipeline(kind, v):
    w = np.linalg.eigvalsh(v)
    if kind == "standard":
        l = np.linalg.cholesky(v)
    elif kind == "pivoted":
        c, piv, rank, _ = scipy.linalg.lapack.dpstrf(v, lower=1, tol=1e-10)
        l = np.zeros((v.shape[0], rank))
        l[piv - 1] = np.tril(c)[:, :rank]
    else:
        w, u = np.linalg.eigh(v)
        keep = w > max(w[-1] * 1e-10, 1e-8)
        l = u[:, keep] * np.sqrt(w[keep])
    return np.abs(l @ l.T - v).max(), w


def numpy_bare(kind, v):
    if kind == "standard":
        np.linalg.cholesky(v)
    elif kind == "pivoted":
        scipy.linalg.lapack.dpstrf(v, lower=1, tol=1e-10)
    else:
        np.linalg.eigh(v)


def numpy_sqrt_pipeline(v):
    w, u = np.linalg.eigh(v)
    keep = w > 1e-10 * w[-1]
    uk = u[:, keep]
    scaled = uk * np.sqrt(w[keep])
    recon = np.linalg.norm(scaled @ scaled.T - v) / np.linalg.norm(v)
    s = (uk * (1.0 / np.sqrt(w[keep]))) @ uk.T
    t = (s @ v) @ s
    return np.abs(t - uk @ uk.T).max(), recon


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="500,1000,2000")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    print(f"{'n':>5} {'metric':<11} {'tavrel (s)':>11} {'numpy (s)':>10} {'ratio':>6} {'bare numpy (s)':>15}")
    for n in (int(s) for s in args.sizes.split(",")):
        for kind, v in metrics(n).items():
            out = tavrel.compute_cholesky_metric(v)
            l = out["L"]
            assert np.abs(l @ l.T - v).max() < 1e-6 * np.abs(v).max(), kind
            t_ours = best_of(lambda: tavrel.compute_cholesky_metric(v), args.repeat)[0]
            t_np = best_of(lambda: numpy_cholesky_pipeline(kind, v), args.repeat)[0]
            t_bare = best_of(lambda: numpy_bare(kind, v), args.repeat)[0]
            print(f"{n:>5} {kind:<11} {t_ours:>11.4f} {t_np:>10.4f} {t_ours / t_np:>6.2f} {t_bare:>15.4f}")
        v = metrics(n)["pivoted"]
        t_ours = best_of(lambda: tavrel.compute_metric_sqrt(v), args.repeat)[0]
        t_np = best_of(lambda: numpy_sqrt_pipeline(v), args.repeat)[0]
        t_sqrtm = best_of(lambda: scipy.linalg.sqrtm(v), 1)[0]
        print(f"{n:>5} {'sqrt':<11} {t_ours:>11.4f} {t_np:>10.4f} {t_ours / t_np:>6.2f} {t_sqrtm:>15.4f}  (sqrtm)")


if __name__ == "__main__":
    main()
