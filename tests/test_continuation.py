"""Analytic continuation from Python: ACConfig, PadeModel, MultipoleModel, AnalyticContinuationFitter."""
import inspect
import math

import numpy as np
import pytest

import tavrel
import tavrel_core

from tavrel import ACConfig, AnalyticContinuationFitter, MultipoleModel, PadeModel

DEFAULTS = {"model_selection": "multipole", "max_poles": 20, "max_pade_order": (15, 15), "cv_fraction": 0.3,
            "cv_iterations": 5, "regularization": 1e-10, "stability_threshold": 1e-3, "convergence_tol": 1e-8,
            "max_iterations": 1000, "eta": 0.01, "parallel": True}


# ---- test functions: sums of poles below the real axis, sampled on the imaginary axis -----------------

def pole_sum(poles, residues):
    poles, residues = np.asarray(poles, complex), np.asarray(residues, complex)
    return lambda z: (residues / (np.asarray(z, complex)[:, None] - poles)).sum(axis=1)


def random_poles(seed, n):
    """n poles in the lower-left quadrant at least 0.05 below the axis, real positive residues."""
    rng = np.random.default_rng(seed)
    poles = -rng.uniform(0.1, 2.0, n) - 1j * rng.uniform(0.05, 0.5, n)
    return poles, rng.uniform(0.1, 1.0, n)


def many_poles(seed, n):
    poles, residues = random_poles(seed, n)
    return pole_sum(poles, residues), poles


XI = np.linspace(0.05, 6.0, 40)
ONE_POLE = (-0.8 - 0.3j, 0.6 + 0.1j)
# Functions of a few poles in the lower-left quadrant, well apart (poles, residues).
TWO_POLES = ([-0.5 - 0.1j, -2.0 - 0.3j], [0.6, 0.4])
THREE_POLES = ([-0.4 - 0.1j, -1.5 - 0.2j, -3.0 - 0.3j], [0.5, 0.3 + 0.05j, 0.2 - 0.02j])
# Real frequencies for comparisons with the exact function, at the broadening the fitter uses by default.
OMEGA = np.linspace(-3.5, 1.0, 451)


def gl_axis(n, x0=0.5):
    """Gauss-Legendre nodes mapped onto the imaginary axis by x0 (1 + x) / (1 - x), as the self-energy's
    grid: clustered near 0, sparse far out."""
    x, _ = np.polynomial.legendre.leggauss(n)
    return np.sort(x0 * (1 + x) / (1 - x))


def real_axis_error(values, f, eta=0.01):
    """Largest |values - f| on OMEGA + i eta relative to the largest |f| there."""
    ref = f(OMEGA + 1j * eta)
    return np.abs(values - ref).max() / np.abs(ref).max()


def model_on_real_axis(m, eta=0.01):
    re, im = m.evaluate(OMEGA, np.full(len(OMEGA), eta))
    return re + 1j * im


def samples(f, xi=XI):
    v = f(1j * xi)
    return xi.copy(), v.real.copy(), v.imag.copy()


def exp3(v):
    """{:.3e} without '+' and leading exponent zeros; inf, -inf and NaN spelled as the library does."""
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    mant, exp = f"{v:.3e}".split("e")
    return f"{mant}e{int(exp)}"


def thiele_pyscf(fn, zn):
    """PySCF's Thiele coefficients of a0 / (1 + a1 (z - z0) / (1 + a2 (z - z1) / ...))."""
    from pyscf.gw.utils.ac_grid import thiele_ndarray
    return thiele_ndarray(np.asarray(fn, complex), np.asarray(zn, complex))


def thiele_pyscf_eval(a, zn, z):
    """The continued fraction PySCF's coefficients define, each coefficient used once (PySCF's own
    pade_thiele_ndarray applies the last one twice)."""
    x = np.zeros(len(z), complex)
    for k in range(len(a) - 1, 0, -1):
        x = a[k] * (z - zn[k - 1]) / (1.0 + x)
    return a[0] / (1.0 + x)


@pytest.fixture
def fitted():
    """A fitter fitted to a one-pole function."""
    fit = AnalyticContinuationFitter()
    info = fit.fit(*samples(pole_sum(*map(lambda v: [v], ONE_POLE))))
    assert info["has_model"] is True
    return fit


# ---- ACConfig -------------------------------------------------------------------------------------------

def test_config_defaults_repr_and_docstring():
    c = ACConfig()
    assert c.as_dict() == DEFAULTS
    assert list(c.as_dict()) == list(DEFAULTS)
    assert repr(c) == "ACConfig(max_poles=20, max_pade_order=(15, 15), cv_fraction=0.3, parallel=true)"
    assert not hasattr(c, "max_poles") and not hasattr(c, "cv_fraction")
    assert ACConfig.__text_signature__.startswith('(model_selection="multipole", max_poles=20, max_pade_order=..., ')
    assert ACConfig.__text_signature__.endswith("parallel=True)")
    doc = ACConfig.__doc__.split("\n")
    assert doc[:5] == ["Configuration for analytic continuation", "",
                       "This class configures the behavior of analytic continuation models.", "", "Args:"]
    assert doc[5] == "    model_selection (str): Model type selection ('multipole' or 'pade', default: 'multipole')"
    assert doc[8] == "    cv_fraction (float): Fraction of data for cross-validation (default: 0.3)"
    assert doc[15] == "    parallel (bool): Enable parallel fitting over matrix elements (default: True)"
    assert len(doc) == 16
    assert list(inspect.signature(ACConfig).parameters) == list(DEFAULTS)
    assert ACConfig.as_dict.__text_signature__ == "(self)"
    assert ACConfig.as_dict.__doc__ == "Get configuration as dictionary"


@pytest.mark.parametrize("kwargs,expect,text", [
    ({"model_selection": "Pade"}, {"model_selection": "pade"}, None),
    ({"model_selection": "PADE"}, {"model_selection": "pade"}, None),
    ({"model_selection": "pade"}, {"model_selection": "pade"}, None),
    ({"model_selection": "MultiPole"}, {"model_selection": "multipole"}, None),
    ({"cv_fraction": 1}, {"cv_fraction": 1.0}, "cv_fraction=1,"),
    ({"cv_fraction": 2.5, "max_poles": 0}, {"cv_fraction": 2.5, "max_poles": 0}, "max_poles=0, "),
    ({"cv_fraction": 1e-5}, {}, "cv_fraction=0.00001,"),
    ({"cv_fraction": 1e21}, {}, "cv_fraction=1000000000000000000000,"),
    ({"cv_fraction": float("-inf")}, {}, "cv_fraction=-inf,"),
    ({"max_pade_order": (np.int64(3), True)}, {"max_pade_order": (3, 1)}, "max_pade_order=(3, 1),"),
    ({"parallel": np.True_}, {"parallel": True}, None),
    ({"parallel": False, "eta": -1, "max_iterations": 2**64 - 1},
     {"parallel": False, "eta": -1.0, "max_iterations": 2**64 - 1}, "parallel=false)"),
])
def test_config_accepted_values(kwargs, expect, text):
    d = ACConfig(**kwargs).as_dict()
    assert d == {**DEFAULTS, **kwargs, **expect}
    assert type(d["cv_fraction"]) is float and type(d["max_poles"]) is int
    if text:
        assert text in repr(ACConfig(**kwargs))


def test_config_nan_and_positional():
    assert "cv_fraction=NaN," in repr(ACConfig(cv_fraction=float("nan")))
    c = ACConfig("pade", 7, (3, 4), 0.25, 2, 0.0, 0.5, 1e-3, 9, 0.2, False)
    assert c.as_dict() == {"model_selection": "pade", "max_poles": 7, "max_pade_order": (3, 4),
                           "cv_fraction": 0.25, "cv_iterations": 2, "regularization": 0.0,
                           "stability_threshold": 0.5, "convergence_tol": 1e-3, "max_iterations": 9,
                           "eta": 0.2, "parallel": False}


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"max_pade_order": [15, 15]}, TypeError, "argument 'max_pade_order': "),
    ({"max_pade_order": (15, 15, 15)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ({"max_pade_order": (-1, 5)}, OverflowError, ""),
    ({"max_pade_order": (5, 1.5)}, TypeError, "argument 'max_pade_order': "),
    ({"parallel": 1}, TypeError, "argument 'parallel': "),
    ({"max_poles": 1.5}, TypeError, "argument 'max_poles': "),
    ({"max_poles": -1}, OverflowError, ""),
    ({"cv_iterations": 2**64}, OverflowError, ""),
    ({"cv_fraction": "0.3"}, TypeError, "argument 'cv_fraction': "),
    ({"model_selection": b"pade"}, TypeError, "argument 'model_selection': "),
    ({"bogus": 1}, TypeError, "got an unexpected keyword argument 'bogus'"),
    # conversion errors come in declared order, before the model-selection text is judged
    ({"model_selection": "bad", "parallel": 1, "max_poles": "x"}, TypeError, "argument 'max_poles': "),
    ({"model_selection": "bad", "parallel": 1}, TypeError, "argument 'parallel': "),
] + [({name: None}, TypeError, f"argument '{name}': ") for name in DEFAULTS])
def test_config_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        ACConfig(**kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(text) or text in str(info.value)


@pytest.mark.parametrize("text", [" pade", "pade ", "", "padé", "PADÉ", "multi pole", "MULTİPOLE", "\ud800"])
def test_config_invalid_model_selection(text):
    with pytest.raises(ValueError) as info:
        ACConfig(model_selection=text)
    shown = text.encode("utf-8", "backslashreplace").decode("utf-8")
    assert str(info.value) == f"Invalid model_selection: {shown}. Must be 'multipole' or 'pade'"


def test_config_is_copied_by_holders():
    c = ACConfig(max_poles=3)
    fit = AnalyticContinuationFitter(c)
    del c
    fit.fit(*samples(pole_sum(*map(lambda v: [v], ONE_POLE))))
    assert fit.get_best_model_info()["n_poles"] <= 3  # candidates 1, 2, 3 only; no Padé (5 > 3)


# ---- PadeModel and MultipoleModel: the Python surface -----------------------------------------------------

MODELS = [(PadeModel, (2, 2), "PadeModel(cv_error="), (MultipoleModel, 3, "MultipoleModel(cv_error=")]


@pytest.mark.parametrize("cls,first,prefix", MODELS)
def test_model_new_repr_and_docstrings(cls, first, prefix):
    m = cls(first)
    assert repr(m) == prefix + "inf)"
    assert m.cross_validation_error() == math.inf
    assert repr(cls(first, None)) == repr(cls(first, config=ACConfig()))
    assert cls.__text_signature__ == ("(order, config=None)" if cls is PadeModel else "(n_poles, config=None)")
    assert cls.__doc__.split("\n")[-1] == "    config (ACConfig): Configuration object (optional)"
    assert [name for name in vars(cls) if not name.startswith("_")] == [
        "fit", "evaluate", "cross_validation_error", "stability_check", "get_poles_residues"]
    assert cls.fit.__text_signature__ == "(self, xi_data, f_data_real, f_data_imag)"
    assert cls.fit.__doc__.startswith("Fit the model to imaginary-axis data\n\nArgs:\n")
    assert cls.fit.__doc__.endswith("Returns:\n    None (modifies model in-place)")
    assert str(inspect.signature(m.evaluate)) == "(z_real, z_imag)"


def test_model_docstring_lines():
    assert PadeModel.__doc__.split("\n")[:4] == [
        "Padé approximant model for analytic continuation", "",
        "This model fits data to a rational function: f(z) ≈ P_M(z)/Q_N(z)", ""]
    assert MultipoleModel.__doc__.split("\n")[:3] == [
        "Multi-pole expansion model for analytic continuation", "",
        "This model fits data to a sum of poles: f(z) = Σ_p A_p/(z - ω_p) + polynomial"]


@pytest.mark.parametrize("call,exc,text", [
    (lambda: PadeModel([2, 2]), TypeError, "argument 'order': "),
    (lambda: PadeModel((2, 2, 2)), ValueError, "expected tuple of length 2"),
    (lambda: PadeModel((2, -2)), OverflowError, ""),
    (lambda: PadeModel(2), TypeError, "argument 'order': "),
    (lambda: MultipoleModel(-1), OverflowError, ""),
    (lambda: MultipoleModel(2.0), TypeError, "argument 'n_poles': "),
    (lambda: MultipoleModel(2, 5), TypeError, "argument 'config': "),
    (lambda: PadeModel((1, 1), config="x"), TypeError, "argument 'config': "),
    (lambda: AnalyticContinuationFitter(5), TypeError, "argument 'config': "),
    (lambda: AnalyticContinuationFitter(ACConfig.__new__(ACConfig)), TypeError, "argument 'config': "),
    (lambda: MultipoleModel(), TypeError, "missing 1 required positional argument: 'n_poles'"),
    (lambda: MultipoleModel(1).cross_validation_error(1), TypeError, "takes no arguments"),
])
def test_constructor_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert text in str(info.value)


def test_zero_sized_models_are_accepted():
    assert repr(PadeModel((0, 0))) == "PadeModel(cv_error=inf)"
    assert MultipoleModel(0).get_poles_residues()["poles_real"].shape == (0,)


@pytest.mark.parametrize("cls,first", [(PadeModel, (2, 2)), (MultipoleModel, 2)])
@pytest.mark.parametrize("bad,arg", [
    (lambda a: a.astype(np.int64), 0), (lambda a: list(a), 1), (lambda a: a.reshape(2, -1), 2),
    (lambda a: a.astype(np.float32), 1), (lambda a: a.astype(">f8"), 0),
])
def test_model_fit_argument_types(cls, first, bad, arg):
    xi, re, im = samples(many_poles(0, 8)[0], np.linspace(0.1, 3.0, 12))
    args = [xi, re, im]
    args[arg] = bad(args[arg])
    name = ["xi_data", "f_data_real", "f_data_imag"][arg]
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        cls(first).fit(*args)


@pytest.mark.parametrize("cls,first", [(PadeModel, (2, 2)), (MultipoleModel, 1)])
def test_model_fit_lengths(cls, first):
    xi, re, im = samples(many_poles(1, 8)[0], np.linspace(0.1, 3.0, 10))
    m = cls(first)
    with pytest.raises(RuntimeError) as info:
        m.fit(xi, re, im[:8])
    assert str(info.value) == 'Fitting failed: InvalidInput("Data size mismatch: 10 vs 8")'
    assert m.cross_validation_error() == math.inf
    # f_data_real longer than xi_data and f_data_imag: its extra values are ignored
    a, b = cls(first, ACConfig(cv_fraction=0.0)), cls(first, ACConfig(cv_fraction=0.0))
    assert a.fit(xi[:8], np.concatenate((re[:8], [np.nan, 7.0])), im[:8]) is None
    b.fit(xi[:8], re[:8], im[:8])
    z = np.linspace(-1.0, 1.0, 5)
    assert np.array_equal(a.evaluate(z, z + 1.0), b.evaluate(z, z + 1.0))
    assert a.cross_validation_error() == 0.0


@pytest.mark.parametrize("cls,first", [(PadeModel, (3, 3)), (MultipoleModel, 2)])
@pytest.mark.parametrize("where", [0, 1, 2])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_model_fit_refuses_non_finite_data(cls, first, where, value):
    xi, re, im = samples(many_poles(2, 8)[0], np.linspace(0.1, 3.0, 14))
    m = cls(first, ACConfig(cv_fraction=0.0))
    m.fit(xi, re, im)
    before = m.evaluate(np.array([0.3]), np.array([0.01]))
    args = [xi.copy(), re.copy(), im.copy()]
    args[where][5] = value
    name = ["xi_data", "f_data_real", "f_data_imag"][where]
    with pytest.raises(ValueError) as info:
        m.fit(*args)
    assert str(info.value) == f"{name} contains NaN or Inf values"
    assert m.evaluate(np.array([0.3]), np.array([0.01])) == before


@pytest.mark.parametrize("cls,first", [(PadeModel, (3, 3)), (MultipoleModel, 2)])
def test_model_evaluate_forms(cls, first):
    f = many_poles(3, 8)[0]
    xi, re, im = samples(f, np.linspace(0.1, 4.0, 20))
    m = cls(first)
    m.fit(xi, re, im)
    # strided input reads the same values
    wide = np.zeros((3, 20))
    wide[1], wide[2] = re, im
    m2 = cls(first, ACConfig(cv_fraction=0.0))
    m2.fit(np.repeat(xi, 2)[::2], wide[1], wide[2])
    m3 = cls(first, ACConfig(cv_fraction=0.0))
    m3.fit(xi, re, im)
    z = np.linspace(-2.0, 2.0, 7)
    assert np.array_equal(m2.evaluate(z, z)[0], m3.evaluate(z, z)[0])
    # lengths: the shorter one counts; empty gives empty
    r, i = m.evaluate(np.arange(5.0), np.ones(3))
    assert r.shape == i.shape == (3,) and r.dtype == np.float64
    r, i = m.evaluate(np.zeros(0), np.zeros(0))
    assert r.shape == i.shape == (0,)
    # get_poles_residues: four keys in order, equal lengths
    pr = m.get_poles_residues()
    assert list(pr) == ["poles_real", "poles_imag", "residues_real", "residues_imag"]
    assert len({a.shape for a in pr.values()}) == 1
    assert isinstance(m.stability_check(), bool)


@pytest.mark.parametrize("cls,first", [(PadeModel, (5, 5)), (MultipoleModel, 3)])
@pytest.mark.parametrize("n", [100, 101, 1000])
def test_model_batch_evaluation_is_point_by_point(cls, first, n):
    xi, re, im = samples(many_poles(4, 10)[0], np.linspace(0.05, 5.0, 30))
    par, ser = cls(first, ACConfig(cv_fraction=0.0)), cls(first, ACConfig(cv_fraction=0.0, parallel=False))
    par.fit(xi, re, im)
    ser.fit(xi, re, im)
    zr, zi = np.linspace(-3.0, 3.0, n), np.linspace(0.001, 0.3, n)
    got = par.evaluate(zr, zi)
    assert np.array_equal(got[0], ser.evaluate(zr, zi)[0]) and np.array_equal(got[1], ser.evaluate(zr, zi)[1])
    one = np.array([par.evaluate(zr[k:k + 1], zi[k:k + 1]) for k in range(n)])[:, :, 0]
    assert np.array_equal(got[0], one[:, 0]) and np.array_equal(got[1], one[:, 1])
    rev = par.evaluate(zr[::-1], zi[::-1])
    assert np.array_equal(rev[0], got[0][::-1]) and np.array_equal(rev[1], got[1][::-1])


# ---- the models' numbers against independent references --------------------------------------------------

@pytest.mark.parametrize("pole,residue", [(-0.8 - 0.3j, 0.6 + 0.1j), (-0.2 - 0.05j, 0.3 + 0.0j),
                                          (-1.5 - 0.5j, 1.0 - 0.2j)])
def test_one_pole_multipole_recovers_the_pole(pole, residue):
    f = pole_sum([pole], [residue])
    m = MultipoleModel(1)
    m.fit(*samples(f))
    pr = m.get_poles_residues()
    assert pr["poles_real"][0] + 1j * pr["poles_imag"][0] == pytest.approx(pole, abs=1e-6)
    assert pr["residues_real"][0] + 1j * pr["residues_imag"][0] == pytest.approx(residue, abs=1e-6)
    assert m.stability_check() is True
    assert m.cross_validation_error() < 1e-6
    omega = np.linspace(-3.0, 1.0, 50)
    re, im = m.evaluate(omega, np.full(50, 0.01))
    np.testing.assert_allclose(re + 1j * im, f(omega + 0.01j), rtol=1e-5, atol=1e-7)


NEAR_REAL = np.linspace(-2.0, 2.0, 41) + 0.01j
OFF_AXIS = np.linspace(-2.0, 2.0, 9) + 1.0j
BETWEEN = 1j * np.linspace(0.07, 3.9, 9)


@pytest.mark.parametrize("seed,k,z,rtol", [
    (5, 2, NEAR_REAL, 1e-11), (6, 3, NEAR_REAL, 1e-8),
    (7, 5, OFF_AXIS, 1e-7), (7, 5, BETWEEN, 1e-9),
    (8, 7, OFF_AXIS, 1e-5), (8, 7, BETWEEN, 1e-6),
])
def test_pade_interpolates_and_matches_pyscf_thiele(seed, k, z, rtol):
    """[k/k] through 2k+1 samples of a function with more poles than k: the model reproduces its support
    points, and off them it is the same rational function as PySCF's Thiele fraction through the same
    points. Both are computed in double precision from an ill-conditioned table: the tolerances follow
    the conditioning (near the real axis it grows fast with k, so larger orders are compared above it)."""
    f, _ = many_poles(seed, 2 * k + 3)
    xi = np.linspace(0.05, 4.0, 2 * k + 1)
    m = PadeModel((k, k))
    m.fit(*samples(f, xi))
    re, im = m.evaluate(np.zeros_like(xi), xi)
    np.testing.assert_allclose(re + 1j * im, f(1j * xi), rtol=0, atol=1e-10 * np.abs(f(1j * xi)).max())
    zn = 1j * xi
    a = thiele_pyscf(f(zn), zn)
    ours = np.array(m.evaluate(z.real.copy(), z.imag.copy()))
    ours = ours[0] + 1j * ours[1]
    ref = thiele_pyscf_eval(a, zn, z)
    assert np.abs(ours - ref).max() <= rtol * np.abs(ref).max()


def test_pade_fit_with_cross_validation_is_finite():
    f, _ = many_poles(9, 20)
    m = PadeModel((5, 5))
    m.fit(*samples(f, np.linspace(0.05, 6.0, 30)))
    assert 0.0 <= m.cross_validation_error() < 1.0
    assert repr(m) == f"PadeModel(cv_error={exp3(m.cross_validation_error())})"


@pytest.mark.parametrize("n_poles", [2, 3])
def test_multipole_fit_with_more_poles_than_the_data_fits_the_data(n_poles):
    # The iteration ends with poles close together that the merge joins; the kept model must still fit
    # its samples and continue the function, and its cross-validation error must describe it.
    f = pole_sum([ONE_POLE[0]], [ONE_POLE[1]])
    xi, re, im = samples(f)
    m = MultipoleModel(n_poles)
    m.fit(xi, re, im)
    got = np.array(m.evaluate(np.zeros_like(xi), xi))
    assert np.abs(got[0] + 1j * got[1] - (re + 1j * im)).max() < 1e-8
    omega = np.linspace(-3.0, 2.0, 60)
    got = np.array(m.evaluate(omega, np.full(60, 0.01)))
    np.testing.assert_allclose(got[0] + 1j * got[1], f(omega + 0.01j), rtol=1e-6, atol=1e-9)
    assert m.cross_validation_error() < 1e-6


@pytest.mark.parametrize("grid", ["even", "gauss-legendre"])
@pytest.mark.parametrize("function", [TWO_POLES, THREE_POLES], ids=["two poles", "three poles"])
@pytest.mark.parametrize("extra", [0, 1])
def test_multipole_recovers_separated_poles(function, grid, extra):
    """40 samples of a sum of two or three poles, with the default settings: the model finds the poles
    (also when given one pole more than the function has) and continues the function to the real axis.
    Needed: 1e-4 relative to the function's size; reached: 1e-12 and better (before: one merged pole,
    56 % to 58 % off; Padé [5/5] on the same samples: 3e-13 to 2e-4)."""
    poles, residues = function
    f = pole_sum(poles, residues)
    xi = XI if grid == "even" else gl_axis(40)
    m = MultipoleModel(len(poles) + extra)
    m.fit(*samples(f, xi))
    assert m.stability_check() is True
    pr = m.get_poles_residues()
    got = pr["poles_real"] + 1j * pr["poles_imag"]
    assert len(got) == len(poles)
    assert np.abs(np.sort_complex(got) - np.sort_complex(np.array(poles))).max() < 1e-8
    assert real_axis_error(model_on_real_axis(m), f) < 1e-8
    assert m.cross_validation_error() < 1e-10


@pytest.mark.parametrize("poles,residues", [
    ([-0.5 - 0.1j, 0.8 - 0.3j], [0.6, 0.7]),  # right of the imaginary axis (as a self-energy's virtual part)
    ([-0.5 + 0.3j], [0.8]),                     # above the real axis
    ([-2.0 - 0.3j, -0.5 - 0.002j], [0.4, 0.1]),  # closer than 0.01 to the real axis
], ids=["right", "above", "too close"])
def test_multipole_fit_that_cannot_reach_its_data_fails(poles, residues):
    """A function with a pole where the model may not put one: the fit fails and says why (before, it
    moved the pole, reported success with a stable model and was 40 % to 190 % off on the real axis), and
    the model stays unfitted."""
    m = MultipoleModel(len(poles))
    with pytest.raises(RuntimeError) as info:
        m.fit(*samples(pole_sum(poles, residues)))
    assert str(info.value).startswith('Fitting failed: ConvergenceFailed("Multipole fit cannot reach its data with '
                                      'poles at Re p <= 0 and Im p <= -0.01: relative misfit ')
    assert repr(m) == "MultipoleModel(cv_error=inf)"
    assert not m.get_poles_residues()["residues_real"].any()


# A pole 0.0031 below the real axis, outside the model's region, beside two inside it.
NEAR_AXIS = ([-0.9294 - 0.0031j, -0.7234 - 0.154j, -0.9002 - 0.1033j], [0.892, 0.79, 0.462])


@pytest.mark.parametrize("n_poles", [3, 4, 5])
def test_multipole_fit_with_spare_poles_does_not_bend_around_the_edge(n_poles):
    """Samples that need a pole outside the region refuse the fit also when the model has poles to spare.
    With one or two more than the samples need, the fit used to hold that pole on the edge (Im p = -0.01)
    and a second one beside it with a residue of the opposite sign (-12 - 556i and 13 + 556i), reach the
    samples, report success with a stable model, and be 9 % off on the real axis (33 of 384 such fits,
    random poles within 0.01 of the axis beside two others, went through that way)."""
    m = MultipoleModel(n_poles)
    with pytest.raises(RuntimeError) as info:
        m.fit(*samples(pole_sum(*NEAR_AXIS), gl_axis(40)))
    assert str(info.value).startswith('Fitting failed: ConvergenceFailed("Multipole fit cannot reach its data with '
                                      'poles at Re p <= 0 and Im p <= -0.01: ')
    assert repr(m) == "MultipoleModel(cv_error=inf)"


@pytest.mark.parametrize("extra", [0, 1])
@pytest.mark.parametrize("poles", [[0.0 - 0.3j, -1.0 - 0.2j], [-0.5 - 0.01j, -1.0 - 0.2j]],
                         ids=["Re p = 0", "Im p = -0.01"])
def test_multipole_fit_of_poles_on_the_edge_of_its_region(poles, extra):
    """A pole on the edge of the region is one the model may have: fitted and continued to the real axis."""
    f = pole_sum(poles, [0.5, 0.4])
    m = MultipoleModel(len(poles) + extra)
    m.fit(*samples(f, gl_axis(40)))
    assert m.stability_check() is True
    assert real_axis_error(model_on_real_axis(m), f) < 1e-10


# ---- AnalyticContinuationFitter ------------------------------------------------------------------------

def test_fitter_new():
    fit = AnalyticContinuationFitter()
    assert repr(fit) == "AnalyticContinuationFitter(fitted=false)"
    assert fit.get_best_model_info() == {"has_model": False}
    assert repr(AnalyticContinuationFitter(None)) == repr(AnalyticContinuationFitter(config=ACConfig()))
    doc = AnalyticContinuationFitter.__doc__
    assert AnalyticContinuationFitter.__text_signature__ == "(config=None)"
    assert doc.startswith("Main analytic continuation fitter with automatic model selection\n\n")
    assert doc.endswith("Args:\n    config (ACConfig): Configuration object (optional)")
    assert [name for name in vars(AnalyticContinuationFitter) if not name.startswith("_")] == [
        "fit", "evaluate_real_axis", "spectral_function", "validate_causality", "get_best_model_info"]
    assert str(inspect.signature(fit.evaluate_real_axis)) == "(omega, eta=None)"


@pytest.mark.parametrize("method,prefix", [
    (lambda f: f.evaluate_real_axis(np.zeros(3)), "Evaluation failed: "),
    (lambda f: f.spectral_function(np.zeros(3), 0.1), "Failed to compute spectral function: "),
    (lambda f: f.validate_causality(np.zeros(3)), "Validation failed: "),
])
def test_unfitted_evaluation_fails(method, prefix):
    with pytest.raises(RuntimeError) as info:
        method(AnalyticContinuationFitter())
    assert str(info.value) == prefix + 'InvalidInput("No model fitted")'


def test_fitter_fit_one_dimensional(fitted):
    info = fitted.get_best_model_info()
    assert list(info) == ["has_model", "cv_error", "is_stable", "n_poles", "n_residues"]
    assert info["is_stable"] is True and info["n_poles"] == info["n_residues"] >= 1
    assert repr(fitted) == f"AnalyticContinuationFitter(fitted=true, cv_error={exp3(info['cv_error'])})"
    # the best of the candidates continues a one-pole function to the real axis
    f = pole_sum([ONE_POLE[0]], [ONE_POLE[1]])
    omega = np.linspace(-3.0, 2.0, 60)
    re, im = fitted.evaluate_real_axis(omega)
    np.testing.assert_allclose(re + 1j * im, f(omega + 0.01j), rtol=1e-4, atol=1e-6)


def test_fitter_fit_result_keys():
    fit = AnalyticContinuationFitter()
    res = fit.fit(*samples(many_poles(10, 6)[0]))
    assert list(res) == ["has_model", "cv_error", "is_stable"]
    assert res["has_model"] is True and res["is_stable"] is True
    assert res["cv_error"] == fit.get_best_model_info()["cv_error"]


@pytest.mark.parametrize("n", [11, 12, 13, 14])
@pytest.mark.parametrize("function", [
    TWO_POLES, THREE_POLES,
    random_poles(3, 6),                        # more poles than any candidate the samples allow
    ([-1.0 - 0.2j, 0.8 - 0.3j], [0.5, 0.7]),   # a pole right of the imaginary axis: no multipole fits
], ids=["two poles", "three poles", "six poles", "pole right"])
def test_fitter_with_few_samples_is_never_worse_than_pade(function, n):
    """With 11 to 14 samples Padé [5/5] fits but no split leaves it enough training samples, so its
    cross-validation error is inf: the winner of the cross-validation then meets it on the misfit to all
    samples. The fitter's continuation is never worse than that Padé's: for two and three poles it is the
    exact multipole (1e-12 and better; before, a merged pole 57 % to 60 % off), for six poles the Padé
    (3e-2; before, a multipole 35 % to 65 % off), with a pole right of the axis the Padé (1e-13; before,
    220 % to 490 % off)."""
    poles, residues = function
    f = pole_sum(poles, residues)
    xi, re, im = samples(f, np.linspace(0.05, 6.0, n))
    fit = AnalyticContinuationFitter()
    fit.fit(xi, re, im)
    got = fit.evaluate_real_axis(OMEGA)
    pade = PadeModel((5, 5))
    pade.fit(xi, re, im)
    assert pade.cross_validation_error() == math.inf and pade.stability_check() is True
    err, pade_err = real_axis_error(got[0] + 1j * got[1], f), real_axis_error(model_on_real_axis(pade), f)
    assert err <= max(pade_err, 1e-9)
    if len(poles) <= 3 and max(np.real(poles)) < 0:
        assert err < 1e-9


def test_fitter_failure_keeps_the_earlier_model(fitted):
    omega = np.linspace(-1.0, 1.0, 11)
    before, info = fitted.evaluate_real_axis(omega), fitted.get_best_model_info()
    xi, re, im = samples(many_poles(11, 5)[0])
    with pytest.raises(RuntimeError) as e:
        fitted.fit(xi, re[:-3], im[:-3])
    assert str(e.value) == 'Fitting failed: ConvergenceFailed("No stable models found")'
    assert fitted.get_best_model_info() == info
    after = fitted.evaluate_real_axis(omega)
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])


@pytest.mark.parametrize("config,n", [(ACConfig(max_poles=0), 40), (None, 1), (None, 0)])
def test_fitter_no_candidate(config, n):
    xi, re, im = samples(many_poles(12, 3)[0], np.linspace(0.1, 2.0, n))
    with pytest.raises(RuntimeError, match=r'^Fitting failed: ConvergenceFailed\("No stable models found"\)$'):
        AnalyticContinuationFitter(config).fit(xi, re, im)


@pytest.mark.parametrize("re,im", [
    (np.zeros(5), np.zeros((5, 1))),
    (np.zeros((5, 1)), np.zeros(5)),
    (np.zeros(5, dtype=np.int64), np.zeros(5)),
    (np.zeros((5, 1, 1)), np.zeros((5, 1, 1))),
    ([0.0] * 5, [0.0] * 5),
    (np.zeros(5, dtype=np.float32), np.zeros(5, dtype=np.float32)),
])
def test_fitter_f_data_types(re, im):
    with pytest.raises(TypeError) as info:
        AnalyticContinuationFitter().fit(np.linspace(0.1, 1.0, 5), re, im)
    assert str(info.value) == "f_data must be 1D or 2D numpy array"


def test_fitter_xi_type():
    with pytest.raises(TypeError, match="^argument 'xi_data': "):
        AnalyticContinuationFitter().fit(np.zeros((5, 1)), np.zeros(5), np.zeros(5))


def test_fitter_two_dimensional():
    fa, fb = pole_sum([ONE_POLE[0]], [ONE_POLE[1]]), many_poles(13, 6)[0]
    cols = np.stack([fa(1j * XI), fb(1j * XI), fa(1j * XI) * 2.0], axis=1)
    # a custom configuration is not used for the columns (max_poles 3 would forbid Padé candidates),
    # and the fitter itself stays unfitted
    fit = AnalyticContinuationFitter(ACConfig(max_poles=3))
    res = fit.fit(XI, cols.real.copy(), np.asfortranarray(cols.imag))
    assert list(res) == ["orbital_results"]
    assert [r["orbital"] for r in res["orbital_results"]] == [0, 1, 2]
    for r in res["orbital_results"]:
        assert list(r) == ["orbital", "cv_error", "is_stable"] and r["is_stable"] is True
    assert fit.get_best_model_info() == {"has_model": False}
    # rows: the shorter column counts; length mismatch with xi skips every column
    assert fit.fit(XI, cols.real[:-1].copy(), cols.imag.copy()) == {"orbital_results": []}
    assert fit.fit(XI, np.zeros((40, 0)), np.zeros((40, 0))) == {"orbital_results": []}


@pytest.mark.parametrize("n_re,n_im", [(3, 2), (2, 3), (1, 0)])
def test_fitter_two_dimensional_column_counts_must_agree(n_re, n_im):
    """Checked before any column is fitted, so nothing is left half done."""
    col = pole_sum([ONE_POLE[0]], [ONE_POLE[1]])(1j * XI)
    fit = AnalyticContinuationFitter()
    with pytest.raises(ValueError) as info:
        fit.fit(XI, np.tile(col.real[:, None], n_re), np.tile(col.imag[:, None], n_im))
    assert str(info.value) == ("f_data_real and f_data_imag must have the same number of columns, got "
                               f"{n_re} and {n_im}")
    assert fit.get_best_model_info() == {"has_model": False}


@pytest.mark.parametrize("two_d", [False, True])
@pytest.mark.parametrize("where,value", [(0, np.nan), (1, np.inf), (2, -np.inf), (2, np.nan)])
def test_fitter_refuses_non_finite_data(fitted, two_d, where, value):
    xi, re, im = samples(many_poles(14, 6)[0])
    if two_d:
        re, im = np.tile(re[:, None], 3), np.tile(im[:, None], 3)
    args = [xi, re, im]
    if where == 0:
        args[0][7] = value
    else:
        args[where][(7, 2) if two_d else 7] = value
    info = fitted.get_best_model_info()
    with pytest.raises(ValueError) as e:
        fitted.fit(*args)
    assert str(e.value) == ["xi_data", "f_data_real", "f_data_imag"][where] + " contains NaN or Inf values"
    assert fitted.get_best_model_info() == info


def test_fitter_eta(fitted):
    omega = np.linspace(-2.0, 2.0, 21)
    default = fitted.evaluate_real_axis(omega)
    for same in (fitted.evaluate_real_axis(omega, None), fitted.evaluate_real_axis(omega, eta=0.01)):
        assert np.array_equal(default[0], same[0]) and np.array_equal(default[1], same[1])
    fit2 = AnalyticContinuationFitter(ACConfig(eta=0.2))
    fit2.fit(*samples(pole_sum([ONE_POLE[0]], [ONE_POLE[1]])))
    # eta=0 is the real axis itself; a number-like object converts
    f = pole_sum([ONE_POLE[0]], [ONE_POLE[1]])
    re, im = fit2.evaluate_real_axis(omega, np.float32(0.0))
    np.testing.assert_allclose(re + 1j * im, f(omega + 0j), rtol=1e-4, atol=1e-6)
    re, im = fit2.evaluate_real_axis(omega)
    np.testing.assert_allclose(re + 1j * im, f(omega + 0.2j), rtol=1e-4, atol=1e-6)
    with pytest.raises(TypeError, match="^argument 'eta': "):
        fitted.evaluate_real_axis(omega, "0.1")
    assert fitted.evaluate_real_axis(np.zeros(0))[0].shape == (0,)


@pytest.mark.parametrize("eta", [None, 0.0, 0.05])
def test_spectral_function_is_minus_imag_over_pi(fitted, eta):
    omega = np.linspace(-3.0, 3.0, 301)
    _, im = fitted.evaluate_real_axis(omega, eta)
    a = fitted.spectral_function(omega, eta)
    assert a.dtype == np.float64 and a.shape == omega.shape
    np.testing.assert_array_equal(a, im / -np.pi)


def numpy_causality(re, im, omega):
    n = len(omega)
    positive = omega > 0
    violations = int(np.count_nonzero(positive & (im > 0)))
    kk = np.zeros(n)
    if n > 1:
        for m in range(n):
            s = 0.0
            for k in range(n - 1):
                d0, d1 = omega[k] - omega[m], omega[k + 1] - omega[m]
                if abs(d0) > 1e-6 and abs(d1) > 1e-6:
                    s += 0.5 * (omega[k + 1] - omega[k]) * (im[k] / d0 + im[k + 1] / d1)
            kk[m] = s / np.pi
    with np.errstate(invalid="ignore", divide="ignore"):
        kk_error = np.abs(re - kk).mean() if n else np.inf
        scale = (np.abs(re).mean() if n else 1.0) + 1e-10
        return {"violations": violations, "violation_fraction": violations / np.float64(positive.sum()),
                "kk_error": kk_error, "kk_relative_error": kk_error / scale}


@pytest.mark.parametrize("omega", [
    np.linspace(-4.0, 4.0, 200),
    np.linspace(4.0, -4.0, 57),                               # descending: taken as given
    np.array([0.5, -1.0, 2.0, 0.5 + 5e-7, 3.0, -2.5]),       # unsorted, a near-duplicate
    np.linspace(-3.0, -0.1, 30),                              # no positive point
    np.array([0.7]),
    np.zeros(0),
])
def test_validate_causality_against_numpy(fitted, omega):
    res = fitted.validate_causality(omega)
    assert list(res) == ["violations", "violation_fraction", "kk_error", "kk_relative_error"]
    assert type(res["violations"]) is int
    re, im = fitted.evaluate_real_axis(omega, 1e-6)
    ref = numpy_causality(re, im, omega)
    assert res["violations"] == ref["violations"]
    for key in ("violation_fraction", "kk_error", "kk_relative_error"):
        np.testing.assert_allclose(res[key], ref[key], rtol=1e-12, atol=0, equal_nan=True)
    if len(omega) == 1:
        assert res["kk_error"] == abs(re[0])
    if len(omega) == 0:
        assert res["violations"] == 0 and math.isnan(res["violation_fraction"])
        assert res["kk_error"] == math.inf == res["kk_relative_error"]


def test_validate_causality_uses_its_own_broadening(fitted):
    omega = np.linspace(-1.0, 1.0, 9)
    re, _ = fitted.evaluate_real_axis(omega, 1e-6)
    re_default, _ = fitted.evaluate_real_axis(omega)
    assert not np.array_equal(re, re_default)


@pytest.mark.parametrize("parallel", [True, False])
@pytest.mark.parametrize("n", [101, 2000])
def test_fitter_batch_evaluation_is_point_by_point(parallel, n):
    fit = AnalyticContinuationFitter(ACConfig(parallel=parallel))
    fit.fit(*samples(many_poles(15, 8)[0]))
    omega = np.linspace(-3.0, 3.0, n)
    re, im = fit.evaluate_real_axis(omega)
    one = np.array([fit.evaluate_real_axis(omega[k:k + 1]) for k in range(0, n, 7)])[:, :, 0]
    assert np.array_equal(re[::7], one[:, 0]) and np.array_equal(im[::7], one[:, 1])
    rev = fit.evaluate_real_axis(omega[::-1])
    assert np.array_equal(rev[0], re[::-1]) and np.array_equal(rev[1], im[::-1])


@pytest.mark.parametrize("cls,call", [
    (ACConfig, repr), (ACConfig, lambda o: o.as_dict()),
    (PadeModel, repr), (PadeModel, lambda o: o.fit(XI, XI, XI)), (PadeModel, lambda o: o.get_poles_residues()),
    (MultipoleModel, lambda o: o.evaluate(XI, XI)), (MultipoleModel, lambda o: o.cross_validation_error()),
    (AnalyticContinuationFitter, repr), (AnalyticContinuationFitter, lambda o: o.evaluate_real_axis(XI)),
    (AnalyticContinuationFitter, lambda o: o.fit(XI, XI, XI)),
])
def test_uninitialised_objects_are_refused(cls, call):
    """An object made by __new__ alone holds no value: every method refuses it instead of reading it."""
    with pytest.raises(TypeError, match=f"^the {cls.__name__} object is not initialised$"):
        call(cls.__new__(cls))
    with pytest.raises(TypeError):
        PadeModel.fit(MultipoleModel(1), XI, XI, XI)


# ---- a real self-energy: water / def2-SVP -----------------------------------------------------------

@pytest.fixture(scope="module")
def water_sigma(water_dft):
    """Sigma_c(i xi) of HOMO and LUMO (100-point grid), the quasiparticle energies of one linearised
    G0W0 cycle on the same grid, and the evGW path's own continued fraction at those energies."""
    from gw_inputs import evgw_blocks
    from test_evgw import support_columns, thiele, thiele_eval

    e, lpq, nocc = water_dft["mo_energy"], water_dft["lpq"], water_dft["nocc"]
    ia, mi, ab = evgw_blocks(lpq, nocc)
    qp = tavrel.evgw(e, water_dft["mo_occ"], ia, mi, ab, np.zeros((lpq.shape[0], 1)), water_dft["vxc"],
                     max_cycle=1, nfreq=100, verbose=0)["qp_energies"]
    r = tavrel_core.compute_sigma_c_ac(e, lpq, nocc, nw=100)
    mu = 0.5 * (e[nocc - 1] + e[nocc])
    cols = support_columns(r["sigma_c"].shape[1])
    out = {}
    for p in (nocc - 1, nocc):
        z = r["omega"][p, cols]
        x = qp[p] - mu
        ref = thiele_eval(thiele(r["sigma_c"][p, cols], z), z, x)
        # Occupied rows sit at -i xi: their conjugates are Sigma(+i xi), the points every model takes.
        sign = -1.0 if p < nocc else 1.0
        xi = sign * r["omega"][p].imag
        vals = r["sigma_c"][p].conj() if p < nocc else r["sigma_c"][p]
        out[p] = dict(xi=xi, f=vals, cols=cols, x=x, ref=ref)
    return out


def reference_real(w):
    """Re Sigma at the quasiparticle energy from the evGW path's fraction (the continuation from the
    conjugate half plane has the same real part)."""
    return w["ref"].real


@pytest.mark.parametrize("which", ["homo", "lumo"])
def test_water_pade_on_the_evgw_support_points(water_dft, water_sigma, which):
    """PadeModel through the evGW path's own support points (M + N + 1 of them, given first): Re Sigma at
    the quasiparticle energy agrees with the evGW path's fraction to 1e-6 Ha (reached: 3.5e-7 for the
    HOMO, 1e-9 for the LUMO). With an even number of points the two are interpolants of neighbouring
    types (the model's numerator one degree higher, the evGW form's denominator), which agree near the
    support points and part further up the imaginary axis."""
    p = water_dft["nocc"] - (1 if which == "homo" else 0)
    w = water_sigma[p]
    cols = w["cols"]
    n = len(cols)
    order = list(cols) + [k for k in range(len(w["xi"])) if k not in cols]
    m = PadeModel((n // 2, n // 2 - 1))
    m.fit(w["xi"][order], w["f"][order].real.copy(), w["f"][order].imag.copy())
    re, _ = m.evaluate(np.array([w["x"]]), np.zeros(1))
    assert abs(re[0] - reference_real(w)) < 1e-6


@pytest.mark.parametrize("which", ["homo", "lumo"])
def test_water_multipole_cannot_reach_the_self_energy(water_dft, water_sigma, which):
    """The self-energy of a molecule has poles on both sides of the imaginary axis (its occupied and its
    virtual part), and the multipole model keeps its poles at Re p <= 0: fitted with two poles to the grid
    points nearest to 30 equally spaced frequencies in [0, 3] Ha (24 distinct points), it fails and says so
    (free poles fit to 1.1e-3 and 1.2e-3 of the samples' size, the model's own to 7.7e-3 and 2.6e-2).
    The fitter on the same samples takes another model and gives Re Sigma at the quasiparticle energy
    within 1e-3 Ha of the evGW path's fraction (reached: 2.6e-4 for the HOMO, 2.6e-6 for the LUMO)."""
    p = water_dft["nocc"] - (1 if which == "homo" else 0)
    w = water_sigma[p]
    idx = sorted({int(np.argmin(np.abs(w["xi"] - t))) for t in np.linspace(0.0, 3.0, 30)})
    args = w["xi"][idx], w["f"][idx].real.copy(), w["f"][idx].imag.copy()
    with pytest.raises(RuntimeError, match=r'^Fitting failed: ConvergenceFailed\("Multipole fit cannot reach its data'):
        MultipoleModel(2).fit(*args)
    fit = AnalyticContinuationFitter()
    assert fit.fit(*args)["is_stable"] is True
    re, _ = fit.evaluate_real_axis(np.array([w["x"]]), 0.0)
    assert abs(re[0] - reference_real(w)) < 1e-3
