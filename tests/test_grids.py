"""The Gauss-Legendre rule behind the imaginary-frequency grid, read back through
tavrel_core.compute_sigma_c_ac (closed forms, exactness and symmetry are tested on the rule itself in
tests/cpp/test_grids.cpp)."""
import resource
from decimal import Decimal, localcontext

import numpy as np
import pytest

import tavrel_core

from conftest import run_python

X0 = 0.5


def grid(n):
    """The mapped grid of n points for a system with nothing to evaluate: no orbitals requested and no
    evaluation frequency (cutoff 0), so that the call costs little beyond the grid."""
    r = tavrel_core.compute_sigma_c_ac(np.array([-1.0, 1.0]), np.zeros((1, 2, 2)), 1, orbs=[], nw=n, x0=X0,
                                       iw_cutoff=0.0)
    return r["freqs"], r["wts"]


def rule(n):
    """Nodes and weights on [-1, 1] from the grid: with f = x0 (1 + x) / (1 - x) and wts = 2 x0 w / (1 - x)^2,
    x = (f - x0) / (f + x0) and w = wts 2 x0 / (f + x0)^2 are both recovered to a few units in the last
    place (1 - x = 2 x0 / (f + x0) is never formed by cancellation)."""
    f, wts = grid(n)
    return (f - X0) / (f + X0), wts * 2.0 * X0 / (f + X0) ** 2


def legendre(n, x):
    """P_n(x) and P_n'(x) by the three-term recurrence, in the arithmetic of x."""
    p0, p1 = 1, x
    for k in range(2, n + 1):
        p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
    return p1, n * (p0 - x * p1) / (1 - x * x)


def decimal_rule(n):
    """The rule in 40-digit decimal arithmetic: NumPy's nodes polished by Newton's method (quadratic from
    1e-16: four steps reach the working precision), weights 2 / ((1 - x^2) P_n'(x)^2)."""
    with localcontext() as ctx:
        ctx.prec = 40
        xs, ws = [], []
        for start in np.polynomial.legendre.leggauss(n)[0]:
            x = Decimal(float(start))
            for _ in range(4):
                p, dp = legendre(n, x)
                x -= p / dp
            _, dp = legendre(n, x)
            xs.append(float(x))
            ws.append(float(2 / ((1 - x * x) * dp * dp)))
    return np.array(xs), np.array(ws)


@pytest.mark.parametrize("n", [1, 2, 3, 10, 100])
def test_rule_against_numpy_and_decimal_arithmetic(n):
    x, w = rule(n)
    x_np, w_np = np.polynomial.legendre.leggauss(n)
    x_dec, w_dec = decimal_rule(n)
    np.testing.assert_allclose(x, x_np, rtol=0, atol=1e-15)
    np.testing.assert_allclose(x, x_dec, rtol=0, atol=1e-15)
    np.testing.assert_allclose(w, w_dec, rtol=1e-14, atol=0)
    # NumPy's weights come from the nodes through products of polynomial values whose rounding the
    # steep weights near +-1 magnify: measured against the decimal rule they are off by up to 1.3e-15
    # at 10 points and 2.1e-12 at the outermost of 100.
    np.testing.assert_allclose(w, w_np, rtol=1e-14 if n <= 10 else 5e-12, atol=0)


def test_large_grid_in_linear_memory():
    # 30000 points hold about 0.5 MB of numbers; the Jacobi matrix of an eigenvalue method would need 7.2 GB.
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    x, w = rule(30000)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 100 * 1024
    assert np.all(np.diff(x) > 0) and -1.0 < x[0] and x[-1] < 1.0
    assert abs(w.sum() - 2.0) < 1e-12


def test_grid_same_on_one_thread(tmp_path):
    """A grid of 3000 points runs its nodes on the pool; a one-CPU process gives the same bits."""
    here = np.concatenate(grid(3000))
    code = (
        "import os, numpy as np\n"
        "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
        "import tavrel_core\n"
        "r = tavrel_core.compute_sigma_c_ac(np.array([-1.0, 1.0]), np.zeros((1, 2, 2)), 1, orbs=[], nw=3000,\n"
        "                                   iw_cutoff=0.0)\n"
        f"np.save({str(tmp_path / 'g.npy')!r}, np.concatenate([r['freqs'], r['wts']]))\n"
    )
    run_python(code)
    np.testing.assert_array_equal(np.load(tmp_path / "g.npy"), here)
