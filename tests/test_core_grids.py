"""The frequency functions of tavrel_core: the Gauss-Legendre rule on [-1, 1] and its rational (PySCF)
and linear maps onto the imaginary axis, against PySCF's scaled Legendre roots and closed forms."""
import numpy as np
import pytest

import tavrel_core as core


def test_pyscf_convention_maps_equal_pyscf_scaled_roots():
    from pyscf.gw.gw_ac import _get_scaled_legendre_roots

    for nw, x0 in [(10, 0.5), (100, 0.5), (37, 1.3)]:
        freqs, wts = _get_scaled_legendre_roots(nw, x0)
        x, w = np.polynomial.legendre.leggauss(nw)  # the nodes PySCF maps
        np.testing.assert_allclose(core.transform_to_imaginary_axis_pyscf(x, x0), freqs, rtol=1e-14)
        np.testing.assert_allclose(core.transform_weights_pyscf(w, x, x0), wts, rtol=1e-14)


@pytest.mark.parametrize("call,expected", [
    (lambda: core.transform_to_imaginary_axis_pyscf(np.array([-1.0, 0.0, 1.0]), 0.5), [0.0, 0.5, 1e12]),
    (lambda: core.transform_weights_pyscf(np.array([1.0, 1.0]), np.array([0.0, 1.0]), 0.5), [1.0, 0.0]),
    (lambda: core.transform_to_imaginary_axis(np.array([-1.0, 1.0]), 10), [0.0, 10.0]),
    (lambda: core.transform_weights(np.array([1.0, 1.0]), omega_max=10.0), [5.0, 5.0]),
    (lambda: core.transform_to_imaginary_axis_pyscf(np.zeros(0), -2.0), []),
    (lambda: core.transform_weights_pyscf(weights=np.zeros(0), nodes=np.zeros(0), x0=0.5), []),
])
def test_map_values(call, expected):
    out = call()
    assert out.dtype == np.float64 and out.shape == (len(expected),)
    assert out.tolist() == expected


def test_weights_and_nodes_of_different_lengths_are_refused():
    with pytest.raises(ValueError, match="weights and nodes must have the same length, got 3 and 2"):
        core.transform_weights_pyscf(np.ones(3), np.zeros(2), 0.5)


@pytest.mark.parametrize("call,argument", [
    (lambda: core.transform_weights(np.ones(4)[::2], 1.0), "weights"),
    (lambda: core.transform_to_imaginary_axis_pyscf(np.ones((2, 2)), 1.0), "nodes"),
    (lambda: core.transform_to_imaginary_axis(np.ones(2, dtype=np.float32), 1.0), "nodes"),
    (lambda: core.transform_weights_pyscf(np.ones(2), np.ones(2), "x"), "x0"),
    (lambda: core.gauss_legendre_grid(1.5), "nfreq"),
])
def test_argument_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call()


def test_gauss_legendre_grid():
    g = core.gauss_legendre_grid(1)
    assert list(g) == ["nodes", "weights"] and g["nodes"].tolist() == [0.0] and g["weights"].tolist() == [2.0]
    assert core.gauss_legendre_grid(2)["nodes"].tolist() == [-1.0 / np.sqrt(3.0), 1.0 / np.sqrt(3.0)]
    for n in (3, 10, 100, 1000):
        g = core.gauss_legendre_grid(nfreq=n)
        x, w = np.polynomial.legendre.leggauss(n)
        np.testing.assert_allclose(g["nodes"], x, rtol=0, atol=1e-14)
        np.testing.assert_allclose(g["weights"], w, rtol=1e-7)  # leggauss's own end weights are off by ~1e-8
        assert abs(g["weights"].sum() - 2.0) <= 1e-12


@pytest.mark.parametrize("n,message", [
    (0, "GL grid error: Invalid input: nfreq must be > 0"),
    (2**31, "GL grid error: Invalid input: nfreq must be below 2**31, got 2147483648"),
])
def test_gauss_legendre_grid_refusals(n, message):
    with pytest.raises(RuntimeError) as e:
        core.gauss_legendre_grid(n)
    assert str(e.value) == message


def test_docstrings():
    first = {f: getattr(core, f).__doc__.splitlines()[0] for f in
             ["gauss_legendre_grid", "transform_to_imaginary_axis_pyscf", "transform_weights_pyscf",
              "transform_to_imaginary_axis", "transform_weights"]}
    assert first == {
        "gauss_legendre_grid": "Python binding for Gauss-Legendre grid generation",
        "transform_to_imaginary_axis_pyscf": "Python binding for imaginary axis transformation (PySCF convention)",
        "transform_weights_pyscf": "Python binding for weight transformation (PySCF convention)",
        "transform_to_imaginary_axis": "Python binding for imaginary axis transformation (linear - DEPRECATED)",
        "transform_weights": "Python binding for weight transformation (linear - DEPRECATED)",
    }
    assert core.transform_weights.__text_signature__ == "(weights, omega_max)"
    assert "**DEPRECATED**: Use `transform_weights_pyscf()` for GW calculations!" in core.transform_weights.__doc__
