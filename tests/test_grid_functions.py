"""The frequency-grid functions of module tavrel: Gauss-Legendre rules against a reference refined in
40-digit decimal arithmetic, integrals on the rational grids against their closed forms, Chebyshev grids
against NumPy, and the errors and warning lines of the functions."""
import functools
import inspect
import math
from decimal import Decimal, localcontext

import numpy as np
import pytest

import tavrel

GL_NODE = 0.5773502691896258  # 1.0 / sqrt(3.0) in double precision
FUNCTIONS = ["create_frequency_grid", "gauss_legendre_quadrature", "create_optimized_gl_grid",
             "create_imaginary_axis_grid", "create_minimax_grid"]


# ---- the Gauss-Legendre rule ---------------------------------------------------------------------------

def legendre(n, x):
    """P_n(x) and P_n'(x) by the three-term recurrence, in the arithmetic of x."""
    p0, p1 = 1, x
    for k in range(2, n + 1):
        p0, p1 = p1, ((2 * k - 1) * x * p1 - (k - 1) * p0) / k
    return p1, n * (p0 - x * p1) / (1 - x * x)


@functools.lru_cache(maxsize=None)
def decimal_rule(n):
    """The n-point rule in 40-digit decimal arithmetic: NumPy's nodes in [0, 1) polished by Newton's method
    until the step is below 1e-30, weights 2 / ((1 - x^2) P_n'(x)^2); the other half by symmetry."""
    with localcontext() as ctx:
        ctx.prec = 40
        upper = []
        for start in np.polynomial.legendre.leggauss(n)[0][n // 2:]:
            x = Decimal(float(start))
            for _ in range(6):
                p, dp = legendre(n, x)
                step = p / dp
                x -= step
                if abs(step) < Decimal("1e-30"):
                    break
            else:
                raise AssertionError(f"reference node {start} of {n} did not converge")
            _, dp = legendre(n, x)
            upper.append((float(x), float(2 / ((1 - x * x) * dp * dp))))
    lower = [(-x, w) for x, w in reversed(upper[n % 2:])]
    nodes, weights = zip(*(lower + upper))
    return np.array(nodes), np.array(weights)


@pytest.mark.parametrize("n,weight_rtol", [(3, 1e-14), (10, 1e-14), (100, 1e-12), (1000, 1e-10)])
def test_rule_against_extended_precision(n, weight_rtol):
    nodes, weights = tavrel.gauss_legendre_quadrature(n)
    ref_nodes, ref_weights = decimal_rule(n)
    np.testing.assert_allclose(nodes, ref_nodes, rtol=0, atol=1e-15)
    np.testing.assert_allclose(weights, ref_weights, rtol=weight_rtol, atol=0)


@pytest.mark.parametrize("n,nodes,weights", [
    (1, [0.0], [2.0]),
    (2, [-1.0 / np.sqrt(3.0), 1.0 / np.sqrt(3.0)], [1.0, 1.0]),
])
def test_small_rules_exact(n, nodes, weights):
    x, w = tavrel.gauss_legendre_quadrature(n)
    assert x.tolist() == nodes and w.tolist() == weights
    assert x.dtype == w.dtype == np.float64


@pytest.mark.parametrize("n", [1, 2, 7, 64])
def test_every_function_hands_out_the_same_rule(n):
    x, w = tavrel.gauss_legendre_quadrature(n)
    for r in (tavrel.create_frequency_grid(n), tavrel.create_optimized_gl_grid(n),
              tavrel.create_optimized_gl_grid(n, True), tavrel.create_optimized_gl_grid(n, np.bool_(True))):
        got = (r["points"], r["weights"]) if "points" in r else (r["nodes"], r["weights"])
        np.testing.assert_array_equal(got[0], x)
        np.testing.assert_array_equal(got[1], w)


@pytest.mark.parametrize("a,b", [(0.0, 1.0), (0.3, 2.5), (-7.0, -2.0), (1.0, 0.0), (5.0, -3.0), (2.0, 2.0)])
def test_rule_on_an_interval(a, b):
    x, w = tavrel.gauss_legendre_quadrature(7)
    nodes, weights = tavrel.gauss_legendre_quadrature(7, a, b)
    h, m = (b - a) * 0.5, (a + b) * 0.5
    # one rounding for the product, one for the sum
    np.testing.assert_array_equal(nodes, x * h + m)
    np.testing.assert_array_equal(weights, w * h)
    # exact for polynomials of degree 13: the integral of t^13 from a to b
    assert np.dot(weights, nodes**13) == pytest.approx((b**14 - a**14) / 14, rel=1e-13, abs=1e-13)
    assert np.all(np.diff(nodes) > 0) if a < b else np.all(np.diff(nodes) <= 0)


def test_interval_edge_cases():
    nodes, weights = tavrel.gauss_legendre_quadrature(2, 0.0, 1.0)
    assert nodes.tolist() == [0.5 - GL_NODE * 0.5, 0.5 + GL_NODE * 0.5] and weights.tolist() == [0.5, 0.5]
    nodes, weights = tavrel.gauss_legendre_quadrature(3, 1.0, 0.0)
    assert weights.sum() == pytest.approx(-1.0, abs=1e-15) and np.all(np.diff(nodes) < 0)
    nodes, weights = tavrel.gauss_legendre_quadrature(3, a=float("nan"))
    assert np.isnan(nodes).all() and np.isnan(weights).all()
    # integers and keywords convert like floats; -1 and 1 are the rule on [-1, 1] itself
    np.testing.assert_array_equal(tavrel.gauss_legendre_quadrature(5, -1, b=1)[0], tavrel.gauss_legendre_quadrature(5)[0])


# ---- integrals on the grids of [0, inf) ---------------------------------------------------------------

def lorentzian_integral(grid, a):
    """sum w / (omega^2 + a^2) relative to its exact value pi / (2a)."""
    return np.sum(grid["weights"] / (grid["points"] ** 2 + a * a)) / (np.pi / (2 * a))


@pytest.mark.parametrize("a", [0.1, 1.0, 10.0])
@pytest.mark.parametrize("make", [
    lambda n: tavrel.create_frequency_grid(n, "modified_gl", 1.0),
    lambda n: tavrel.create_frequency_grid(n, "modified_gl", omega_max=1.0),
    lambda n: tavrel.create_imaginary_axis_grid(n, "double_exp", scale=1.0),
    lambda n: tavrel.create_imaginary_axis_grid(n, "double_exp"),
], ids=["modified_gl", "modified_gl_keyword", "double_exp", "double_exp_default_scale"])
def test_rational_grids_integrate_over_the_half_line(make, a):
    grid = make(100)
    assert np.all(np.isfinite(grid["points"])) and np.all(np.diff(grid["points"]) > 0)
    assert lorentzian_integral(grid, a) == pytest.approx(1.0, abs=1e-12)


def test_rational_grid_scales_with_omega_max():
    # omega = t omega_max / (1 - t): the grid of omega_max is omega_max times the grid of 1.
    one = tavrel.create_frequency_grid(9, "modified_gl", 1.0)
    four = tavrel.create_frequency_grid(9, "modified_gl", 4.0)
    np.testing.assert_allclose(four["points"], 4.0 * one["points"], rtol=1e-15)
    np.testing.assert_allclose(four["weights"], 4.0 * one["weights"], rtol=1e-15)


@pytest.mark.parametrize("transform,omega_max", [("linear", 3.0), ("tan", 3.0)])
def test_finite_axis_grids_integrate_over_the_interval(transform, omega_max):
    g = tavrel.create_imaginary_axis_grid(40, transform, omega_max)
    assert np.all((0 < g["points"]) & (g["points"] < omega_max))
    assert g["weights"].sum() == pytest.approx(omega_max, rel=1e-14)
    assert np.dot(g["weights"], 1.0 / (g["points"] ** 2 + 1.0)) == pytest.approx(math.atan(omega_max), rel=1e-12)


# ---- the grid kinds and their values -------------------------------------------------------------------

@pytest.mark.parametrize("call,points,weights", [
    (lambda: tavrel.create_frequency_grid(2), [-GL_NODE, GL_NODE], [1.0, 1.0]),
    (lambda: tavrel.create_frequency_grid(1, "contour_deformation"), [50.0], [100.0]),
    (lambda: tavrel.create_frequency_grid(1, "contour_deformation", 3.0), [50.0], [100.0]),
    (lambda: tavrel.create_frequency_grid(1, "modified_gl"), [100.0], [400.0]),
    (lambda: tavrel.create_frequency_grid(1, "modified_gl", None), [100.0], [400.0]),
    (lambda: tavrel.create_frequency_grid(1, "modified_gl", 10.0), [10.0], [40.0]),
    (lambda: tavrel.create_frequency_grid(2, "minimax"), [math.exp(-6.907755278982137), math.exp(6.907755278982137)],
     [0.5, 0.5]),
    (lambda: tavrel.create_frequency_grid(2, "minimax", 7.0), [math.exp(-6.907755278982137),
                                                               math.exp(6.907755278982137)], [0.5, 0.5]),
    (lambda: tavrel.create_frequency_grid(0, "minimax"), [], []),
    (lambda: tavrel.create_imaginary_axis_grid(1, "double_exp"), [1.0], [4.0]),
    (lambda: tavrel.create_imaginary_axis_grid(3, "double_exp", scale=0.0), [0.0] * 3, [0.0] * 3),
    (lambda: tavrel.create_minimax_grid(0), [], []),
    (lambda: tavrel.create_minimax_grid(1, "fekete"), [-math.cos(math.pi / 2)], [1.0]),
])
def test_grid_values(call, points, weights):
    r = call()
    assert r["points"].tolist() == points and r["weights"].tolist() == weights


def test_minimax_points_span_six_decades():
    for n in (2, 3, 13, 200):
        r = tavrel.create_frequency_grid(n, "minimax")
        np.testing.assert_allclose(r["points"], np.logspace(-3.0, 3.0, n), rtol=1e-14)
        trapezoid = np.full(n, 1.0 / (n - 1))
        trapezoid[[0, -1]] *= 0.5
        np.testing.assert_allclose(r["weights"], trapezoid, rtol=1e-15)
    ends = tavrel.create_frequency_grid(2, "minimax")["points"]
    assert ends.tolist() == pytest.approx([1e-3, 1e3], rel=4e-16)


def test_contour_deformation_is_the_rule_on_0_100():
    x, w = decimal_rule(30)
    r = tavrel.create_frequency_grid(30, "contour_deformation", 1.0)
    np.testing.assert_allclose(r["points"], 50.0 * x + 50.0, rtol=0, atol=1e-13)
    np.testing.assert_allclose(r["weights"], 50.0 * w, rtol=1e-14)


def test_imaginary_axis_closed_forms():
    lin = tavrel.create_imaginary_axis_grid(2, "linear", 10.0)
    np.testing.assert_allclose(lin["points"], [5 - 5 / np.sqrt(3), 5 + 5 / np.sqrt(3)], rtol=1e-15)
    np.testing.assert_allclose(lin["weights"], [5.0, 5.0], rtol=1e-15)
    de = tavrel.create_imaginary_axis_grid(2, "double_exp")
    s = 1 / np.sqrt(3)
    np.testing.assert_allclose(de["points"], [(1 - s) / (1 + s), (1 + s) / (1 - s)], rtol=1e-14)
    np.testing.assert_allclose(de["weights"], [2 / (1 + s) ** 2, 2 / (1 - s) ** 2], rtol=1e-14)
    # omega_max does not enter the double-exponential map, nor scale the linear one
    a = tavrel.create_imaginary_axis_grid(8, "double_exp", 5.0)
    b = tavrel.create_imaginary_axis_grid(8, "double_exp")
    np.testing.assert_array_equal(a["points"], b["points"])
    c = tavrel.create_imaginary_axis_grid(8, "linear", 5.0, scale=3.0)
    np.testing.assert_array_equal(c["weights"], tavrel.create_imaginary_axis_grid(8, "linear", 5.0)["weights"])


@pytest.mark.parametrize("n", [1, 2, 7, 40, 300])
def test_chebyshev_points_and_barycentric_weights(n):
    i = np.arange(n)
    x = -np.cos((2 * i + 1) * np.pi / (2 * n))
    w = np.array([1.0 / np.prod(x[k] - np.delete(x, k)) for k in range(n)])
    for grid_type in ("chebyshev", "fekete"):
        r = tavrel.create_minimax_grid(n, grid_type)
        np.testing.assert_allclose(r["points"], x, rtol=0, atol=2e-16)
        np.testing.assert_allclose(r["weights"], w, rtol=1e-12)
        assert r["n_points"] == n and r["grid_type"] == grid_type


def log_barycentric_weights(n):
    """sign and log|.| of 1 / prod_{j != i} (x_i - x_j), from a sum of logarithms (no overflow)."""
    x = -np.cos((2 * np.arange(n) + 1) * np.pi / (2 * n))
    d = x[:, None] - x[None, :]
    np.fill_diagonal(d, 1.0)
    sign = np.where(np.sum(d < 0, axis=1) % 2 == 0, 1.0, -1.0)
    return x, sign, -np.sum(np.log(np.abs(d)), axis=1)


@pytest.mark.parametrize("n,scaled", [(300, False), (800, False), (1035, False), (1036, True), (2000, True)])
def test_chebyshev_weights_stay_finite_for_large_grids(n, scaled):
    """Up to n = 1035 the weights are 1 / prod (x_i - x_j) themselves (a running product of the differences
    loses digits in subnormal partial products from a few hundred points on and gives infinities from about
    n = 860); beyond, where the weights exceed the double range, they are divided by their common factor
    2^(n-1)/n."""
    x, sign, log_w = log_barycentric_weights(n)
    if scaled:
        log_w -= (n - 1) * math.log(2.0) - math.log(n)
    w = tavrel.create_minimax_grid(n)["weights"]
    assert np.all(np.isfinite(w))
    np.testing.assert_allclose(w, sign * np.exp(log_w), rtol=1e-10)


def test_chebyshev_weights_interpolate_a_polynomial_at_2000_points():
    """The defining property of barycentric weights: the formula of the second kind reproduces every
    polynomial of degree below n from its values at the nodes."""
    n = 2000
    g = tavrel.create_minimax_grid(n)
    x, w = g["points"], g["weights"]
    poly = np.polynomial.Polynomial([0.3, -1.2, 0.5, 2.0, -0.7, 0.1, 1.5])
    t = np.linspace(-0.999, 0.999, 101) + 1e-7  # off the nodes
    c = w / (t[:, None] - x[None, :])
    np.testing.assert_allclose(c @ poly(x) / c.sum(axis=1), poly(t), rtol=0, atol=1e-12)


# ---- results, docstrings and registration --------------------------------------------------------------

@pytest.mark.parametrize("call,keys,meta", [
    (lambda: tavrel.create_frequency_grid(3), ["points", "weights", "n_freq", "grid_type"], [3, "gauss_legendre"]),
    (lambda: tavrel.create_frequency_grid(3, "minimax"), ["points", "weights", "n_freq", "grid_type"], [3, "minimax"]),
    (lambda: tavrel.create_optimized_gl_grid(3), ["nodes", "weights", "n_points", "cached"], [3, False]),
    (lambda: tavrel.create_optimized_gl_grid(3, cache_polynomials=True), ["nodes", "weights", "n_points", "cached"],
     [3, True]),
    (lambda: tavrel.create_imaginary_axis_grid(3, omega_max=2.0), ["points", "weights", "n_points", "transform_type"],
     [3, "linear"]),
    (lambda: tavrel.create_imaginary_axis_grid(3, "tan", 2.0), ["points", "weights", "n_points", "transform_type"],
     [3, "tan"]),
    (lambda: tavrel.create_minimax_grid(3), ["points", "weights", "n_points", "grid_type"], [3, "chebyshev"]),
])
def test_result_keys_in_order(call, keys, meta):
    r = call()
    assert list(r) == keys
    assert [r[k] for k in keys[2:]] == meta and type(r[keys[3]]) is type(meta[1])
    for k in keys[:2]:
        assert r[k].dtype == np.float64 and r[k].shape == (3,)


def test_registration_and_docstrings():
    names = tavrel.__all__
    i = names.index("compute_epsilon_inverse")
    assert names[i + 1:i + 6] == FUNCTIONS
    signatures = ['(n_freq, grid_type="gauss_legendre", omega_max=None)', "(n_points, a=..., b=1.0)",
                  "(n_points, cache_polynomials=False)",
                  '(n_points, transform_type="linear", omega_max=None, scale=None)',
                  '(n_points, grid_type="chebyshev")']
    for name, sig in zip(FUNCTIONS, signatures):
        f = getattr(tavrel, name)
        assert f.__text_signature__ == sig
        inspect.signature(f)
    assert tavrel.create_frequency_grid.__doc__ == (
        "Create a frequency grid for GW calculations\n\n"
        "Args:\n"
        "    n_freq: Number of frequency points\n"
        '    grid_type: Type of grid ("gauss_legendre", "modified_gl", "minimax")\n'
        "    omega_max: Maximum frequency for modified GL grids (optional)\n\n"
        "Returns:\n"
        "    Dictionary with 'points' and 'weights' arrays")
    assert tavrel.gauss_legendre_quadrature.__doc__ == (
        "Generate Gauss-Legendre quadrature nodes and weights\n\n"
        "Args:\n"
        "    n_points: Number of quadrature points\n"
        "    a: Lower bound of interval (default: -1.0)\n"
        "    b: Upper bound of interval (default: 1.0)\n\n"
        "Returns:\n"
        "    Tuple of (nodes, weights) arrays")
    assert tavrel.create_optimized_gl_grid.__doc__ == (
        "Create optimized Gauss-Legendre grid with caching\n\n"
        "Args:\n"
        "    n_points: Number of quadrature points\n"
        "    cache_polynomials: Whether to cache Legendre polynomials for fast evaluation\n\n"
        "Returns:\n"
        "    Dictionary with 'nodes', 'weights', and metadata")
    assert tavrel.create_minimax_grid.__doc__ == (
        "Create minimax grid for rational approximation\n\n"
        "Args:\n"
        "    n_points: Number of points\n"
        "    grid_type: Type of minimax grid ('chebyshev' or 'fekete')\n\n"
        "Returns:\n"
        "    Dictionary with 'points', 'weights' (barycentric), and metadata")


# ---- errors --------------------------------------------------------------------------------------------

NODES = "Invalid input: Number of nodes must be positive"
TOO_BIG = "Invalid input: {} must be below 2**31, got 2147483648"


@pytest.mark.parametrize("call,exc,text", [
    (lambda: tavrel.create_frequency_grid(3, "Gauss_Legendre"), ValueError, "Unknown grid type: Gauss_Legendre"),
    (lambda: tavrel.create_frequency_grid(3, "gauss_legendre "), ValueError, "Unknown grid type: gauss_legendre "),
    (lambda: tavrel.create_frequency_grid(0), RuntimeError, "Failed to create frequency grid: " + NODES),
    (lambda: tavrel.create_frequency_grid(0, "modified_gl"), RuntimeError, "Failed to create frequency grid: " + NODES),
    (lambda: tavrel.create_frequency_grid(0, "contour_deformation"), RuntimeError,
     "Failed to create frequency grid: " + NODES),
    (lambda: tavrel.create_frequency_grid(1, "minimax"), ValueError, "minimax grid needs at least 2 points, got 1"),
    (lambda: tavrel.create_frequency_grid(2**31, "minimax"), RuntimeError,
     "Failed to create frequency grid: " + TOO_BIG.format("n_freq")),
    (lambda: tavrel.gauss_legendre_quadrature(0), RuntimeError, "Failed to generate GL quadrature: " + NODES),
    (lambda: tavrel.gauss_legendre_quadrature(0, -1, 1.0), RuntimeError, "Failed to generate GL quadrature: " + NODES),
    (lambda: tavrel.gauss_legendre_quadrature(0, 0.0, 1.0), RuntimeError,
     "Failed to generate standard GL quadrature: " + NODES),
    (lambda: tavrel.gauss_legendre_quadrature(2**31), RuntimeError,
     "Failed to generate GL quadrature: " + TOO_BIG.format("n_points")),
    (lambda: tavrel.gauss_legendre_quadrature(2**31, b=2.0), RuntimeError,
     "Failed to generate standard GL quadrature: " + TOO_BIG.format("n_points")),
    (lambda: tavrel.create_optimized_gl_grid(0), RuntimeError, "Failed to create optimized GL grid: " + NODES),
    (lambda: tavrel.create_optimized_gl_grid(0, True), RuntimeError, "Failed to create optimized GL grid: " + NODES),
    (lambda: tavrel.create_optimized_gl_grid(2**31, True), RuntimeError,
     "Failed to create optimized GL grid: " + TOO_BIG.format("n_points")),
    (lambda: tavrel.create_imaginary_axis_grid(0, "double_exp"), RuntimeError,
     "Failed to create imaginary axis grid: " + NODES),
    (lambda: tavrel.create_imaginary_axis_grid(2**31, "tan", 1.0), RuntimeError,
     "Failed to create imaginary axis grid: " + TOO_BIG.format("n_points")),
    (lambda: tavrel.create_imaginary_axis_grid(8), ValueError, "omega_max required for linear transform"),
    (lambda: tavrel.create_imaginary_axis_grid(8, "linear", None, 2.0), ValueError,
     "omega_max required for linear transform"),
    (lambda: tavrel.create_imaginary_axis_grid(8, "tan", scale=2.0), ValueError, "omega_max required for tan transform"),
    (lambda: tavrel.create_imaginary_axis_grid(8, "Linear", 5.0), ValueError,
     "Invalid transform type: Linear. Must be 'linear', 'tan', or 'double_exp'"),
    (lambda: tavrel.create_minimax_grid(3, "Chebyshev"), ValueError,
     "Invalid grid type: Chebyshev. Must be 'chebyshev' or 'fekete'"),
    (lambda: tavrel.create_minimax_grid(2**31), RuntimeError,
     "Failed to create Chebyshev grid: " + TOO_BIG.format("n_points")),
    (lambda: tavrel.create_minimax_grid(2**31, "fekete"), RuntimeError,
     "Failed to create Fekete grid: " + TOO_BIG.format("n_points")),
])
def test_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


@pytest.mark.parametrize("call,exc,argument", [
    (lambda: tavrel.create_frequency_grid(2.0), TypeError, "n_freq"),
    (lambda: tavrel.create_frequency_grid(-1), OverflowError, None),
    (lambda: tavrel.create_frequency_grid(2**64), OverflowError, None),
    (lambda: tavrel.create_frequency_grid(3, None), TypeError, "grid_type"),
    (lambda: tavrel.create_frequency_grid(3, b"minimax"), TypeError, "grid_type"),
    (lambda: tavrel.create_frequency_grid(3, "modified_gl", "10"), TypeError, "omega_max"),
    (lambda: tavrel.gauss_legendre_quadrature("3"), TypeError, "n_points"),
    (lambda: tavrel.gauss_legendre_quadrature(3, None), TypeError, "a"),
    (lambda: tavrel.gauss_legendre_quadrature(3, 0.0, [1.0]), TypeError, "b"),
    (lambda: tavrel.create_optimized_gl_grid(3, 1), TypeError, "cache_polynomials"),
    (lambda: tavrel.create_optimized_gl_grid(3, None), TypeError, "cache_polynomials"),
    (lambda: tavrel.create_optimized_gl_grid(-3), OverflowError, None),
    (lambda: tavrel.create_imaginary_axis_grid(8, "linear", 5.0, "2"), TypeError, "scale"),
    (lambda: tavrel.create_imaginary_axis_grid(8, "double_exp", "5"), TypeError, "omega_max"),
    (lambda: tavrel.create_imaginary_axis_grid(8, None, 5.0), TypeError, "transform_type"),
    (lambda: tavrel.create_minimax_grid(np.float64(3)), TypeError, "n_points"),
    (lambda: tavrel.create_minimax_grid(3, 1), TypeError, "grid_type"),
])
def test_conversion_errors_name_the_argument(call, exc, argument):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if argument is not None:
        assert str(info.value).startswith(f"argument '{argument}': ")


def test_numpy_integers_and_bools_convert():
    assert tavrel.create_frequency_grid(np.int64(3))["n_freq"] == 3
    assert tavrel.create_optimized_gl_grid(np.uint8(2), np.bool_(False))["cached"] is False


# ---- warning lines on standard error -------------------------------------------------------------------

def exp_text(v):
    """{:.2e} without "+" and leading zeros in the exponent: 3.11e6."""
    mantissa, exponent = f"{v:.2e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def condition(weights):
    return weights.max() / weights.min()


def test_non_finite_transform_lines(capfd):
    x, _ = tavrel.gauss_legendre_quadrature(3)
    r = tavrel.create_frequency_grid(3, "modified_gl", float("inf"))
    assert np.all(np.isinf(r["points"])) and r["weights"].tolist() == [0.0, 0.0, 0.0]
    lines = [f"Warning: Non-finite values in rational_transform: t={float(xi + 1) * 0.5!r}, ω=inf, J=inf" for xi in x]
    assert capfd.readouterr().err.splitlines() == lines + ["Warning in grid generation: Non-positive weights detected"]

    tavrel.create_frequency_grid(1, "modified_gl", float("nan"))
    assert capfd.readouterr().err.splitlines() == [
        "Warning: Non-finite values in rational_transform: t=0.5, ω=NaN, J=NaN",
        "Warning in grid generation: Non-positive weights detected"]


def test_weight_condition_lines(capfd):
    tavrel.create_frequency_grid(20, "gauss_legendre")
    tavrel.create_frequency_grid(50, "minimax")
    tavrel.create_frequency_grid(5, "modified_gl")
    assert capfd.readouterr().err == ""

    # between 1e6 and 1e10: the check's own line, once per check
    w = tavrel.create_frequency_grid(50, "modified_gl")["weights"]
    assert 1e6 < condition(w) < 1e10
    line = "Warning: High weight condition number " + exp_text(condition(w))
    assert capfd.readouterr().err.splitlines() == [line, line]

    # above 1e10: the first check's failure only
    w = tavrel.create_frequency_grid(400, "modified_gl")["weights"]
    assert condition(w) > 1e10
    assert capfd.readouterr().err.splitlines() == [
        f"Warning in grid generation: Critical: Weight condition {exp_text(condition(w))} exceeds threshold"]
