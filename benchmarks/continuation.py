"""Analytic continuation of many orbitals' self-energies: fit on the imaginary axis and evaluate on the
real axis, per orbital, with tavrel.PadeModel, tavrel.MultipoleModel and the model-selecting
tavrel.AnalyticContinuationFitter, against PySCF's Thiele coefficients (pyscf.gw.utils.ac_grid) fitted to
the same support points and evaluated in NumPy, one orbital at a time and all orbitals at once.

The self-energies are sums of poles below the real axis (the shape of a correlation self-energy), sampled
on PySCF's 100-point scaled Legendre grid; the Padé model and the Thiele reference use the same 19
support points picked by PySCF's own index rule (an odd count, so that both fractions are the [9/9]
interpolant), the model's cross-validation uses all 100. The multipole model and the fitter run on
fewer orbitals by default (their fits take milliseconds to a second per orbital). The multipole model
keeps its poles left of the imaginary axis, so it refuses the self-energies with poles right of it
(nearly all of them here), and the fitter fails where it has no stable candidate left; the counts of
refused fits are printed.

    python benchmarks/continuation.py [--orbitals N] [--real N] [--multipole-orbitals N] [--fitter-orbitals N]
"""
import argparse
import os
import time

import numpy as np

import tavrel


def self_energies(n_orb, nw, seed=0):
    from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots

    xi, _ = _get_scaled_legendre_roots(nw)
    rng = np.random.default_rng(seed)
    n_poles = 12
    poles = rng.uniform(-2.0, 2.0, (n_orb, n_poles)) - 1j * rng.uniform(0.02, 0.3, (n_orb, n_poles))
    res = rng.uniform(0.01, 0.2, (n_orb, n_poles))
    z = 1j * xi
    f = (res[:, None, :] / (z[None, :, None] - poles[:, None, :])).sum(axis=2)
    return xi, f, poles, res


def thiele_eval(a, zn, z):
    """PySCF's fraction a0 / (1 + a1 (z - z0) / (1 + ...)), each coefficient once; a: [ncoeff, ...]."""
    x = np.zeros((len(z),) + a.shape[1:], complex)
    zz = z.reshape((-1,) + (1,) * (a.ndim - 1))
    for k in range(len(a) - 1, 0, -1):
        x = a[k] * (zz - zn[k - 1]) / (1.0 + x)
    return a[0] / (1.0 + x)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orbitals", type=int, default=1000)
    ap.add_argument("--real", type=int, default=2000)
    ap.add_argument("--multipole-orbitals", type=int, default=200)
    ap.add_argument("--fitter-orbitals", type=int, default=20)
    args = ap.parse_args()
    from pyscf.gw.utils.ac_grid import _get_ac_idx, thiele_ndarray

    nw, n_orb = 100, args.orbitals
    xi, f, _, _ = self_energies(n_orb, nw)
    idx = list(_get_ac_idx(nw, npts=19))
    order = idx + [k for k in range(nw) if k not in idx]
    xs, fs = xi[order], f[:, order]
    omega = np.linspace(-2.0, 2.0, args.real)
    eta = 0.01
    zr, zi = omega.copy(), np.full(args.real, eta)
    n_sup = len(idx)
    print(f"{os.cpu_count()} CPUs, {n_orb} orbitals, {nw} imaginary points ({n_sup} support points), "
          f"{args.real} real points")

    def pade_all():
        out = np.empty((n_orb, args.real), complex)
        for p in range(n_orb):
            m = tavrel.PadeModel((n_sup // 2, n_sup // 2))
            m.fit(xs, fs[p].real.copy(), fs[p].imag.copy())
            re, im = m.evaluate(zr, zi)
            out[p] = re + 1j * im
        return out

    def pyscf_loop():
        out = np.empty((n_orb, args.real), complex)
        zn = 1j * xi[idx]
        for p in range(n_orb):
            a = thiele_ndarray(f[p, idx].copy(), zn)
            out[p] = thiele_eval(a, zn, omega + 1j * eta)
        return out

    def pyscf_batched():
        zn = 1j * xi[idx]
        a = thiele_ndarray(np.ascontiguousarray(f[:, idx].T), zn)
        return thiele_eval(a, zn, omega + 1j * eta).T

    t_pade, ours = timed(pade_all)
    t_loop, ref = timed(pyscf_loop)
    t_batch, ref_b = timed(pyscf_batched)
    diff = np.abs(ours - ref).max() / np.abs(ref).max()
    print(f"{'path':<42}{'ms/orbital':>12}{'PySCF loop / this':>20}")
    print(f"{'tavrel.PadeModel (fit with CV + evaluate)':<42}{1e3 * t_pade / n_orb:>12.3f}{t_loop / t_pade:>20.1f}")
    print(f"{'PySCF Thiele + NumPy, per orbital':<42}{1e3 * t_loop / n_orb:>12.3f}{1.0:>20.1f}")
    print(f"{'PySCF Thiele + NumPy, all orbitals at once':<42}{1e3 * t_batch / n_orb:>12.3f}"
          f"{t_loop / t_batch:>20.1f}")
    print(f"Padé against the PySCF fraction: max |diff| / max |f| = {diff:.1e} "
          f"(batched vs loop {np.abs(ref_b - ref).max():.1e})")

    for label, make, n_mp in [
            ("tavrel.MultipoleModel(5)", lambda: tavrel.MultipoleModel(5), min(args.multipole_orbitals, n_orb)),
            ("tavrel.AnalyticContinuationFitter", None, min(args.fitter_orbitals, n_orb))]:
        def run():
            refused = 0
            for p in range(n_mp):
                # Poles right of the imaginary axis are outside the multipole model's region: such a fit
                # is refused once it has found that out, after the whole fit's work; the fitter fails when
                # no candidate is left (every multipole refused, every Padé unstable).
                m = tavrel.AnalyticContinuationFitter() if make is None else make()
                try:
                    m.fit(xi, f[p].real.copy(), f[p].imag.copy())
                except RuntimeError:
                    refused += 1
                    continue
                if make is None:
                    m.evaluate_real_axis(omega, eta)
                else:
                    m.evaluate(zr, zi)
            return refused
        t, refused = timed(run)
        print(f"{label + ' (fit + evaluate)':<42}{1e3 * t / n_mp:>12.3f}{t_loop / n_orb / (t / n_mp):>20.4f}"
              f"   ({n_mp} orbitals, {refused} fits refused)")


if __name__ == "__main__":
    main()
