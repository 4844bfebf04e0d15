"""The one call path every entry shares: argument matching, strict conversion, results."""
import functools
import inspect
import os
import tempfile

import numpy as np
import pytest

import tavrel
import tavrel_core
from conftest import empty_tavrel_data

heatmap = tavrel.bse.compute_amplitude_heatmap          # (eigenvector, nocc, nvirt)
spectrum = tavrel.bse.compute_absorption_spectrum      # (eigenvalues, oscillator_strengths, energy_range=None, ...)
X = np.arange(6.0)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: heatmap(X, 2, 3, 4), TypeError, "compute_amplitude_heatmap() takes 3 positional arguments but 4 were given"),
    (lambda: spectrum(X, X, None, 10, 0.1, "gaussian", 1), TypeError, "takes from 2 to 6 positional arguments but 7 were given"),
    (lambda: heatmap(X, 2, nvirt=3, bogus=1), TypeError, "got an unexpected keyword argument 'bogus'"),
    (lambda: heatmap(X, 2, nocc=3), TypeError, "got multiple values for argument 'nocc'"),
    (lambda: heatmap(X), TypeError, "missing 2 required positional arguments: 'nocc' and 'nvirt'"),
    (lambda: heatmap(eigenvector=X, nvirt=3), TypeError, "missing 1 required positional argument: 'nocc'"),
    (lambda: heatmap(list(X), 2, 3), TypeError, "argument 'eigenvector': "),
    (lambda: heatmap(X.astype(np.int64), 2, 3), TypeError, "argument 'eigenvector': "),
    (lambda: heatmap(X.astype(np.float32), 2, 3), TypeError, "argument 'eigenvector': "),
    (lambda: heatmap(X.astype(">f8"), 2, 3), TypeError, "argument 'eigenvector': "),
    (lambda: heatmap(X.reshape(2, 3), 2, 3), TypeError, "argument 'eigenvector': "),
    (lambda: heatmap(X, 2.0, 3), TypeError, "argument 'nocc': "),
    (lambda: heatmap(X, "2", 3), TypeError, "argument 'nocc': "),
    (lambda: heatmap(X, -2, 3), OverflowError, ""),
    (lambda: heatmap(X, 2**64, 3), OverflowError, ""),
    (lambda: spectrum(X, X, broadening_type=3), TypeError, "argument 'broadening_type': "),
    (lambda: spectrum(X, X, broadening="0.1"), TypeError, "argument 'broadening': "),
    (lambda: spectrum(X, X, n_points=-1), OverflowError, ""),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert text in str(info.value)
    if exc is TypeError and text.startswith("argument"):
        assert str(info.value).startswith(text)


def test_conversion_runs_in_declared_order():
    # Both arguments are wrong: the first declared one is reported.
    with pytest.raises(TypeError, match="^argument 'eigenvector': "):
        heatmap([1.0], nvirt="x", nocc=1)


def unaligned(n, dtype=np.float64):
    """A 1-d array of `n` elements starting one byte past an aligned address."""
    a = np.frombuffer(bytearray(np.dtype(dtype).itemsize * n + 1), dtype=dtype, offset=1, count=n)
    assert not a.flags.aligned
    return a


@pytest.mark.parametrize("call,text", [
    (lambda: heatmap(unaligned(6), 2, 3),
     "argument 'eigenvector': expected a numpy.ndarray of dtype float64 with 1 dimension, got an unaligned array"),
    (lambda: spectrum(X, unaligned(6)),
     "argument 'oscillator_strengths': expected a numpy.ndarray of dtype float64 with 1 dimension, "
     "got an unaligned array"),
    (lambda: tavrel_core.compute_green_function(unaligned(2, np.complex128), np.zeros(3), 0.0),
     "argument 'omega': expected a numpy.ndarray of dtype complex128 with 1 dimension, got an unaligned array"),
    (lambda: tavrel_core.integrate_sigma_c(unaligned(6, np.complex128).reshape(2, 3), np.zeros(3), np.zeros(3)),
     "argument 'sigma_c_iw': expected a numpy.ndarray of dtype complex128 with 2 dimensions, got an unaligned array"),
])
def test_unaligned_arrays_are_refused(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_accepted_forms():
    expected = heatmap(X, 2, 3)
    assert np.array_equal(heatmap(X, np.int64(2), True + 2), expected)  # __index__ objects
    assert np.array_equal(heatmap(eigenvector=X, nvirt=3, nocc=2), expected)
    strided = np.zeros(12)
    strided[::2] = X
    assert np.array_equal(heatmap(strided[::2], 2, 3), expected)  # read in place with its strides
    assert not np.shares_memory(heatmap(X, 2, 3), X)
    spectrum(X + 1.0, X, broadening=np.float64(0.2), n_points=np.uint8(5))


def test_text_signature_of_a_fast_call_function():
    sig = inspect.signature(spectrum)
    assert list(sig.parameters) == ["eigenvalues", "oscillator_strengths", "energy_range", "n_points",
                                    "broadening", "broadening_type"]
    assert sig.parameters["n_points"].default == 1000
    assert sig.parameters["broadening_type"].default == "lorentzian"
    assert spectrum.__module__ == "bse"


def test_a_result_too_large_to_allocate_is_a_memory_error():
    # 2**61 doubles exceed what the allocator can address: a MemoryError the caller can catch, not a panic.
    with pytest.raises(MemoryError):
        spectrum(np.array([0.3]), np.array([1.0]), n_points=2**61)


# ---- Python code that runs while the arguments are converted ----------------------------------------
#
# `__index__` and `__float__` run arbitrary Python code in the middle of the argument conversion. Such
# code may shrink an array that was converted before it (freeing its buffer) or replace a dictionary
# value. The call must then read what the arguments are once converted: a clean result or a clean
# exception, the same as a plain call with those arguments, never freed memory.

class Striking:
    """A number whose conversion first shrinks `victim` in place (its buffer is freed) and fills new memory
    of the old size with NaN, so that a stale pointer would read NaN rather than the old values."""

    def __init__(self, value, victim):
        self.value, self.victim, self.junk = value, victim, []

    def _strike(self):
        n = self.victim.size
        self.victim.resize((1,) * self.victim.ndim, refcheck=False)
        self.junk = [np.full(n, np.nan) for _ in range(3)]

    def __index__(self):
        self._strike()
        return int(self.value)

    def __float__(self):
        self._strike()
        return float(self.value)


def outcome(call):
    try:
        return "result", call()
    except Exception as e:  # the panic exception derives from BaseException and is not caught here
        return type(e), str(e)


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, float):
        return a == b or (a != a and b != b)
    return a == b


def rng_arrays(seed=0):
    rng = np.random.default_rng(seed)
    return rng, lambda *shape: rng.normal(size=shape)


def evgw_inputs(nocc=2, nmo=6, naux=5, seed=3):
    rng, normal = rng_arrays(seed)
    lpq = 0.1 * normal(naux, nmo, nmo)
    lpq = lpq + lpq.transpose(0, 2, 1)
    full = lpq.transpose(1, 2, 0)
    e = np.sort(rng.uniform(-1.0, 1.0, nmo))
    e[:nocc] -= 1.0
    occ = np.r_[np.full(nocc, 2.0), np.zeros(nmo - nocc)]
    ia = np.ascontiguousarray(full[:nocc, nocc:]).reshape(-1, naux)
    mi = np.ascontiguousarray(full[:, :nocc]).reshape(-1, naux)
    ab = np.ascontiguousarray(full[nocc:, nocc:]).reshape(-1, naux)
    return dict(mo_energy=e, mo_occ=occ, iaP=ia, ijP=mi, abP=ab, chol_v=np.eye(naux), vxc_dft=np.zeros(nmo))


def _heatmap(v, n):
    return heatmap(v, n, 200_000)


def _exciton(x, n):
    return tavrel.bse.analyze_exciton(np.array([0.3, 0.4]), x, n, 2000, 0)


def _svd(u, t):
    return tavrel.bse.verify_svd_roundtrip(u, np.ones(3), np.eye(3), np.zeros((300, 3)), t)


def _evgw(e, n):
    d = evgw_inputs()
    d["mo_energy"] = e
    return tavrel.evgw(**d, max_cycle=n, verbose=0)


def _sigma_ac(e, n):
    return tavrel_core.compute_sigma_c_ac(e, np.full((5, 6, 6), 0.01), n, nw=8)


@functools.lru_cache(maxsize=None)
def _fitter():
    """One fitted fitter (its choice among candidates is random, so both calls of a case share it)."""
    xi = np.linspace(0.05, 6.0, 40)
    f = (0.6 + 0.1j) / (1j * xi + 0.8 + 0.3j)
    fit = tavrel.AnalyticContinuationFitter()
    fit.fit(xi, f.real.copy(), f.imag.copy())
    return fit


def _tavrel_data(setter):
    """The results of a new TavrelData after `setter` ran on it."""
    d = empty_tavrel_data()
    setter(d)
    return d.get_results()


def _df_round_trip(df_3c, cache_mb):
    """DF tensors written with a chunk-cache size that converts after the arrays, then read back."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "df.h5")
        d = empty_tavrel_data()
        d.save_df_tensors(path, df_3c, np.ones((3, 3)), "gzip", cache_mb)
        return d.load_df_tensors(path)["df_3c"]


def _pyscf_round_trip(mo_coeff, nao):
    """Mean-field data whose orbital count converts after the coefficients were read, saved and loaded."""
    mol = type("Mol", (), {"nao": nao, "natm": 3})()
    mf = type("MF", (), {"mol": mol, "mo_coeff": mo_coeff, "mo_energy": np.zeros(4), "mo_occ": np.zeros(4)})()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mf.h5")
        saved = tavrel.save_pyscf_data(path, mf)
        return saved["nao"], tavrel.load_pyscf_data(path)["mo_coeff"]


def _array_round_trip(array, level):
    """An array written with a compression level that converts after the array, then read back."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.h5")
        d = empty_tavrel_data()
        d.save_array_to_hdf5(path, "x", array, None, level)
        return d.load_array_from_hdf5(path, "x")


# (name, victim factory, the call with the victim and the striking number, value of that number)
HOSTILE = [
    ("compute_amplitude_heatmap", lambda: np.full(200_000, 0.5), _heatmap, 1),
    ("compute_absorption_spectrum", lambda: np.linspace(0.1, 1.0, 200_000).copy(),
     lambda e, n: spectrum(e, np.ones(200_000), (0.0, 1.0), n), 7),
    ("compute_absorption_spectrum broadening", lambda: np.linspace(0.1, 1.0, 200_000).copy(),
     lambda e, b: spectrum(e, np.ones(200_000), (0.0, 1.0), 7, b), 0.2),
    ("analyze_exciton", lambda: np.full((2000, 2), 0.01), _exciton, 1),
    ("analyze_exciton_simple", lambda: np.full((400, 500), 0.01),
     lambda x, en: tavrel.bse.analyze_exciton_simple(x, en), 0.5),
    ("verify_svd_roundtrip", lambda: np.zeros((300, 3)), _svd, 1e-8),
    ("compute_exchange_selfenergy", lambda: np.full((2, 4, 5), 0.1),
     lambda x, n: tavrel_core.compute_exchange_selfenergy(x, np.eye(5), n), 6),
    ("compute_green_function", lambda: np.full(100_000, 0.5j),
     lambda w, mu: tavrel_core.compute_green_function(w, np.arange(3.0), mu), 0.1),
    ("compute_sigma_c_diagonal", lambda: np.full((4, 3), 0.1 + 0.1j),
     lambda g, n: tavrel_core.compute_sigma_c_diagonal(g, np.zeros((4, 2, 2)), np.full((2, 3, 3), 0.1),
                                                       np.arange(4.0), np.ones(4), n), 1),
    ("compute_sigma_c_pyscf_cd", lambda: np.arange(3.0),
     lambda e, eta: tavrel_core.compute_sigma_c_pyscf_cd(e, eta, np.zeros((4, 2, 2)), np.full((2, 3, 3), 0.1),
                                                          np.arange(4.0), np.ones(4)), 0.01),
    ("compute_spectroscopic_properties", lambda: np.linspace(-1.0, 1.0, 200_000).copy(),
     lambda e, n: tavrel_core.compute_spectroscopic_properties(e, n), 100_000),
    ("compute_sigma_c_ac", lambda: np.linspace(-1.0, 1.0, 6).copy(), _sigma_ac, 2),
    ("evgw", lambda: evgw_inputs()["mo_energy"], _evgw, 1),
    ("compute_metric_sqrt", lambda: 2.0 * np.eye(300), lambda m, t: tavrel.compute_metric_sqrt(m, t), 1e-10),
    ("apply_metric_sqrt metric", lambda: 2.0 * np.eye(300),
     lambda m, t: tavrel.apply_metric_sqrt(m, np.ones((1, 3)), t), 1e-10),
    ("apply_metric_inv_sqrt x", lambda: np.ones((300, 200)),
     lambda x, t: tavrel.apply_metric_inv_sqrt(np.eye(1), x, threshold=t), 1e-10),
    ("verify_metric_identity", lambda: 2.0 * np.eye(300), lambda m, t: tavrel.verify_metric_identity(m, t), 1e-10),
    ("AnalyticContinuationFitter.evaluate_real_axis", lambda: np.linspace(-1.0, 1.0, 200_000).copy(),
     lambda w, eta: _fitter().evaluate_real_axis(w, eta), 0.05),
    ("AnalyticContinuationFitter.spectral_function", lambda: np.linspace(-1.0, 1.0, 200_000).copy(),
     lambda w, eta: _fitter().spectral_function(w, eta=eta), 0.05),
    ("transform_to_imaginary_axis_pyscf", lambda: np.linspace(-0.9, 0.9, 200_000).copy(),
     lambda x, x0: tavrel_core.transform_to_imaginary_axis_pyscf(x, x0), 0.5),
    ("transform_weights_pyscf weights", lambda: np.full(200_000, 0.1),
     lambda w, x0: tavrel_core.transform_weights_pyscf(w, np.zeros(1), x0), 0.5),
    ("transform_weights_pyscf nodes", lambda: np.zeros(200_000),
     lambda x, x0: tavrel_core.transform_weights_pyscf(np.full(1, 0.1), x, x0), 0.5),
    ("transform_to_imaginary_axis", lambda: np.linspace(-0.9, 0.9, 200_000).copy(),
     lambda x, w: tavrel_core.transform_to_imaginary_axis(x, w), 10.0),
    ("transform_weights", lambda: np.full(200_000, 0.1),
     lambda w, om: tavrel_core.transform_weights(w, omega_max=om), 10.0),
    # sequences copied item by item after the number that frees them converted
    ("TavrelData.set_reference_results", lambda: np.linspace(-1.0, 1.0, 200_000).copy(),
     lambda e, x: _tavrel_data(lambda d: d.set_reference_results(x, e, e, 1, 2)), 1.5),
    ("TavrelData.set_gw_results", lambda: np.full(200_000, 0.9),
     lambda z, x: _tavrel_data(lambda d: d.set_gw_results([x], z, True, 3)), -0.5),
    ("TavrelData.set_bse_results", lambda: np.full((2_000, 3), 0.25),
     lambda m, x: _tavrel_data(lambda d: d.set_bse_results([x], [x], m)), 0.3),
    # files written from arrays after a count that frees them converted
    ("TavrelData.save_df_tensors", lambda: np.full((30, 40, 50), 0.25), _df_round_trip, 4),
    ("TavrelData.save_array_to_hdf5", lambda: np.linspace(-1.0, 1.0, 200_000).copy(), _array_round_trip, 3),
    ("save_pyscf_data", lambda: np.full((400, 500), 0.5), _pyscf_round_trip, 4),
    ("DFTensorsHDF5", lambda: np.full((300, 300), 0.5),
     lambda m, n: tavrel.DFTensorsHDF5(m, np.ones((1, 3)), np.ones((1, 1)), np.ones((1, 1)), n, 2, 1, 1, "a",
                                       "b").get_metric_2c(), 1),
    ("validation.detect_outliers", lambda: np.r_[np.arange(200_000.0), 1e9],
     lambda v, t: tavrel_core.validation.detect_outliers(v, t), 3.5),
    # the same array on both sides: an interval that is exactly (0, 0) whatever the random draws
    ("validation.bootstrap_confidence_interval", lambda: np.linspace(-1.0, 1.0, 200_000).copy(),
     lambda v, b: tavrel_core.validation.bootstrap_confidence_interval(v, v, b, 0.95), 3),
]


@pytest.mark.parametrize("name,victim,call,value", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_conversion_code_that_frees_an_earlier_array(name, victim, call, value):
    v = victim()
    got = outcome(lambda: call(v, Striking(value, v)))
    assert v.shape == (1,) * v.ndim  # the conversion did run the code
    # What a plain call makes of the arguments as they are after the conversion.
    expected = outcome(lambda: call(v, value))
    assert got[0] is expected[0]
    assert same(got[1], expected[1]), (got, expected)


def test_an_unharmed_call_is_unchanged_by_conversion_code():
    class Busy:
        def __index__(self):
            [np.full(1000, np.nan) for _ in range(10)]
            return 2

    v = np.full(6, 0.5)
    assert np.array_equal(heatmap(v, Busy(), 3), heatmap(v, 2, 3))


def test_run_evgw_reads_the_values_it_was_given():
    # nfreq converts after the arrays: its __index__ replaces them in the dictionary, so that nothing but
    # the call itself still refers to the originals.
    def config():
        d = evgw_inputs()
        d["iaP"] = d["iaP"].reshape(2, 4, 5)
        d.update(max_cycle=1, verbose=0)
        return d

    plain = tavrel.run_evgw(config())

    class Replacing:
        def __init__(self, cfg):
            self.cfg = cfg

        def __index__(self):
            for key in ("mo_energy", "iaP", "ijP", "abP", "vxc_dft"):
                self.cfg[key] = np.full_like(self.cfg[key], np.nan)
            self.cfg.clear()
            [np.full(64, np.nan) for _ in range(1000)]
            return 48

    cfg = config()
    cfg["nfreq"] = Replacing(cfg)
    got = tavrel.run_evgw(cfg)
    assert cfg == {}
    assert same(got, plain)


# ---- text that UTF-8 cannot carry -------------------------------------------------------------------
# A lone surrogate is no valid option value: it is refused like any other, with the option's own
# message, the surrogate written as a backslash escape.

def _kernel(spin):
    return tavrel.bse.BSETDAKernel(2, 3, 2, np.ones(6), np.zeros((6, 2)), np.zeros((4, 2)), np.zeros((9, 2)),
                                   np.eye(2), spin=spin)


def _run_evgw(solver):
    d = evgw_inputs()
    d["iaP"] = d["iaP"].reshape(2, 4, 5)
    return tavrel.run_evgw(dict(d, qp_solver=solver, verbose=0))


@pytest.mark.parametrize("call,exc,text", [
    (lambda: tavrel.evgw(**evgw_inputs(), qp_solver="\ud800", verbose=0), ValueError,
     "Invalid qp_solver '\\ud800'. Valid options: 'linearized' (default) or 'newton'"),
    (lambda: _run_evgw("newton\udfff"), ValueError,
     "Invalid qp_solver 'newton\\udfff'. Valid options: 'linearized' (default) or 'newton'"),
    (lambda: _kernel("singlet\ud800"), ValueError, "Unknown spin type: singlet\\ud800. Use 'singlet' or 'triplet'"),
    (lambda: spectrum(X + 1.0, X, broadening_type="\udc80"), ValueError,
     "Unknown broadening type: \\udc80. Use 'lorentzian' or 'gaussian'"),
    (lambda: heatmap(X, 2, **{"n\ud800": 3}), TypeError,
     "compute_amplitude_heatmap() got an unexpected keyword argument 'n\\ud800'"),
    (lambda: heatmap(np.zeros(6, dtype=[("\ud800", "f8")]), 2, 3), TypeError,
     "argument 'eigenvector': expected a numpy.ndarray of dtype float64 with 1 dimension, "
     "got an array of dtype [('\\ud800', '<f8')]"),
])
def test_lone_surrogates_are_ordinary_invalid_values(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == text


V = tavrel_core.validation


@pytest.mark.parametrize("cls,member,call", [
    (V.BenchmarkResult, "mad", lambda: V.BenchmarkResult.mad(5)),
    (V.BenchmarkResult, "passes_threshold", lambda: V.BenchmarkResult.passes_threshold(None, 0.1)),
    (V.BenchmarkResult, "molecule", lambda: V.BenchmarkResult.molecule.fget(5)),
    (V.ValidationStats, "to_dict", lambda: V.ValidationStats.to_dict("x")),
    (V.ValidationStats, "mad", lambda: V.ValidationStats.mad.fget(5)),
    (tavrel.ACConfig, "as_dict", lambda: tavrel.ACConfig.as_dict(5)),
    (tavrel.PadeModel, "fit", lambda: tavrel.PadeModel.fit(tavrel.MultipoleModel(1), X, X, X)),
    (tavrel.MultipoleModel, "__repr__", lambda: tavrel.MultipoleModel.__repr__(tavrel.ACConfig())),
    (tavrel.AnalyticContinuationFitter, "evaluate_real_axis",
     lambda: tavrel.AnalyticContinuationFitter.evaluate_real_axis(5, X)),
    (tavrel.bse.BSETDAKernel, "solve", lambda: tavrel.bse.BSETDAKernel.solve(5, 1)),
    (tavrel.bse.BSETDAKernel, "nocc", lambda: tavrel.bse.BSETDAKernel.nocc.fget(5)),
    (tavrel.bse.DavidsonConfig, "n_roots", lambda: tavrel.bse.DavidsonConfig.n_roots.fget(5)),
    (tavrel.DFTensorsHDF5, "get_ia_p", lambda: tavrel.DFTensorsHDF5.get_ia_p(5)),
    (tavrel_core.DFTensorsHDF5, "save_hdf5", lambda: tavrel_core.DFTensorsHDF5.save_hdf5(5, "x.h5")),
    (tavrel.DFMetadata, "naux", lambda: tavrel.DFMetadata.naux.fget(5)),
    (tavrel.TavrelData, "array_cache", lambda: tavrel.TavrelData.array_cache.fget(5)),
])
def test_a_member_called_through_its_class_on_another_object(cls, member, call):
    """An object of another type is refused naming the member and the class it belongs to (an instance
    made by __new__ alone is a different case: "the <class> object is not initialised")."""
    with pytest.raises(TypeError) as info:
        call()
    name = cls.__name__
    assert str(info.value) == f"{name}.{member} must be called on a {name} instance"


def test_a_tavrel_data_method_called_through_its_class_on_another_object():
    # Its methods are method descriptors of the type: the interpreter refuses the object in its own words.
    with pytest.raises(TypeError, match="descriptor 'to_json' for '.*TavrelData' objects doesn't apply to a 'int'"):
        tavrel.TavrelData.to_json(5, "x.json")
