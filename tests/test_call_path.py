"""The one call path every entry shares: argument matching, strict conversion, results."""
import inspect

import numpy as np
import pytest

import tavrel
import tavrel_core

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
