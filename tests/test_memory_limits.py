"""Sizes the machine cannot hold are refused at once: MemoryError naming the argument that sets them,
before anything of that size is allocated (no multi-gigabyte attempt, no process killed by the kernel).

Arrays whose shape implies the size are zero-stride views from numpy.broadcast_to: a few bytes in
memory, 2**40 elements to the callee."""
import os
import resource
import time

import numpy as np
import pytest

import tavrel
import tavrel_core
from conftest import empty_tavrel_data
from tavrel import bse

BIG = 2**40
# Rows whose request is 32 GiB are refused only on machines with less memory.
FITS_32_GIB = pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 2**35,
                                 reason="this machine can hold 32 GiB")
M = 2**20  # M * M = BIG


def huge(*shape, dtype=float):
    """A zero-stride view of one zero with the given shape."""
    return np.broadcast_to(np.zeros(1, dtype), shape)


def tiny_sigma():
    rng = np.random.default_rng(5)
    a = rng.normal(size=(3, 4, 4))
    return dict(mo_energy=np.array([-0.9, -0.5, 0.3, 0.8]), lpq=a + a.transpose(0, 2, 1), nocc=2)


def tiny_evgw():
    """A consistent four-orbital evGW input (two occupied orbitals, three auxiliary functions)."""
    s = tiny_sigma()
    full = s["lpq"].transpose(1, 2, 0)
    block = lambda b: np.ascontiguousarray(b).reshape(-1, 3)  # noqa: E731
    return dict(mo_energy=s["mo_energy"], mo_occ=np.array([2.0, 2.0, 0.0, 0.0]), iaP=block(full[:2, 2:]),
                ijP=block(full[:, :2]), abP=block(full[2:, 2:]), chol_v=np.eye(3), vxc_dft=np.zeros(4))


def evgw_one_occupied_many_virtual(naux):
    """One occupied and 2**20 virtual orbitals: abP holds 2**40 naux elements."""
    n_mo = M + 1
    return dict(mo_energy=huge(n_mo), mo_occ=np.concatenate(([2.0], np.zeros(M))), iaP=huge(M, naux),
                ijP=huge(n_mo, naux), abP=huge(BIG, naux), chol_v=np.eye(naux), vxc_dft=huge(n_mo))


def run_evgw_config(**over):
    c = tiny_evgw()
    c["iaP"] = c["iaP"].reshape(2, 2, 3)
    c.update(over)
    return c


CASES = [
    # tavrel_core
    ("n_mo", lambda: tavrel_core.compute_exchange_selfenergy(np.ones((1, 1, 1)), np.eye(1), BIG)),
    ("ia_p", lambda: tavrel_core.compute_exchange_selfenergy(huge(M, M, 1), np.eye(1), 2 * M)),
    ("freqs", lambda: tavrel_core.compute_polarizability_p0(np.ones((1, 1, 1)), np.array([-1.0, 1.0]),
                                                            np.array([2.0, 0.0]), huge(BIG))),
    ("ia_p", lambda: tavrel_core.compute_polarizability_p0(huge(M, M, 1), np.zeros(2), np.array([2.0, 0.0]),
                                                           np.zeros(1))),
    ("p0", lambda: tavrel_core.compute_screening_w(huge(BIG, 1, 1), np.eye(1), np.zeros(1))),
    ("p0", lambda: tavrel_core.compute_screening_w(huge(BIG, 1, 1), np.eye(1), np.zeros(1), v_sqrt=np.eye(1))),
    ("omega", lambda: tavrel_core.compute_green_function(huge(BIG, dtype=complex), np.zeros(1), 0.0)),
    # the copies fit; their [nfreq, n_mo] product does not
    ("mo_energy", lambda: tavrel_core.compute_green_function(huge(M, dtype=complex), huge(2 * M), 0.0)),
    ("green_function", lambda: tavrel_core.compute_sigma_c_diagonal(
        huge(BIG, 1, dtype=complex), huge(BIG, 1, 1), np.ones((1, 1, 1)), huge(BIG), huge(BIG), 1)),
    ("green_function", lambda: tavrel_core.compute_sigma_c_diagonal_fixed(
        huge(BIG, 1, dtype=complex), huge(BIG, 1, 1), np.ones((1, 1, 1)), huge(BIG), huge(BIG), 1)),
    ("p0", lambda: tavrel_core.compute_sigma_c_pyscf_cd(np.zeros(1), 0.01, huge(BIG, 1, 1), np.ones((1, 1, 1)),
                                                        huge(BIG), huge(BIG))),
    ("sigma_c_iw", lambda: tavrel_core.integrate_sigma_c(huge(BIG, 1, dtype=complex), np.zeros(1), np.zeros(1))),
    ("nw", lambda: tavrel_core.compute_sigma_c_ac(**tiny_sigma(), nw=2**31 - 1)),
    # a grid that fits, with a result of [len(orbs), nw_sigma] that does not: refused before the grid is built
    ("nw", lambda: tavrel_core.compute_sigma_c_ac(**tiny_sigma(), orbs=[0] * 2**16, nw=M)),
    ("mo_energy", lambda: tavrel_core.compute_sigma_c_ac(huge(BIG), tiny_sigma()["lpq"], 2)),
    ("orbs", lambda: tavrel_core.compute_sigma_c_ac(**tiny_sigma(), orbs=range(BIG))),
    ("lpq", lambda: tavrel_core.compute_sigma_c_ac(huge(M), huge(1, M, M), 2, orbs=[0], nw=4)),
    ("mo_energy", lambda: tavrel_core.solve_qp_equation(huge(BIG), huge(BIG), huge(BIG), huge(BIG))),
    ("coulomb_matrix", lambda: tavrel_core.debug_compute_screening_intermediates(huge(M, M))),
    ("cderi_3c", lambda: tavrel_core.DFTensorsHDF5(np.eye(1), huge(M, M), np.ones((1, 1)), np.ones((1, 1)), 1, 1,
                                                   1, 1, "a", "b")),
    # tavrel
    ("epsilon", lambda: tavrel.compute_epsilon_inverse(huge(M, M))),
    ("ia_p", lambda: tavrel.DFTensorsHDF5(np.eye(1), np.ones((1, 1)), huge(BIG, 1), np.ones((1, 1)), 1, 1, 1, 1,
                                          "a", "b")),
    ("epsilon", lambda: tavrel.compute_epsilon_inverse(huge(BIG, 2))),
    ("nfreq", lambda: tavrel.evgw(**tiny_evgw(), nfreq=2**31 - 1)),
    ("n_ao", lambda: tavrel.generate_mock_mo_coefficients(BIG, 1, 0)),
    # grids of the largest size below 2**31 (two float64 arrays of it, 32 GiB) ...
    pytest.param("n_freq", lambda: tavrel.create_frequency_grid(2**31 - 1), marks=FITS_32_GIB),
    pytest.param("n_freq", lambda: tavrel.create_frequency_grid(2**31 - 1, "minimax"), marks=FITS_32_GIB),
    pytest.param("n_points", lambda: tavrel.gauss_legendre_quadrature(2**31 - 1, 0.0, 1.0), marks=FITS_32_GIB),
    pytest.param("n_points", lambda: tavrel.create_imaginary_axis_grid(2**31 - 1, "double_exp"), marks=FITS_32_GIB),
    pytest.param("n_points", lambda: tavrel.create_minimax_grid(2**31 - 1), marks=FITS_32_GIB),
    # ... and a rule that fits, with a Legendre table of (n + 1) n values that does not
    ("n_points", lambda: tavrel.create_optimized_gl_grid(M, True)),
    # the metric's copies for the eigensolver, refused before a value is read
    ("metric", lambda: tavrel.compute_metric_sqrt(huge(M, M))),
    ("metric", lambda: tavrel.verify_metric_identity(huge(M, M), 0.5)),
    ("metric", lambda: tavrel.apply_metric_inv_sqrt(huge(M, M), huge(M, 1))),
    # the product with a small metric, set by the columns of x
    ("x", lambda: tavrel.apply_metric_sqrt(np.eye(2), huge(2, BIG))),
    # the (ia|P) result, charged to the argument of its largest extent
    ("j3c_ao", lambda: tavrel.transform_to_mo_basis(huge(1, 1, BIG), np.zeros((1, 1)), np.zeros((1, 1)))),
    ("mo_vir", lambda: tavrel.transform_3center_mo(np.zeros((1, 1, 2)), np.zeros((1, 1)), huge(1, BIG))),
    # the working copies of the metric (solver copy, factor, rebuilt product)
    ("metric", lambda: tavrel.compute_cholesky_metric(huge(M, M))),
    # the matrix and its working copy outweigh the overlap of the check
    ("n_ao", lambda: tavrel.generate_mock_mo_coefficients(M, M, 0)),
    # the full tensor's abP block and its copy dominate (64 auxiliary functions) ...
    ("abP", lambda: tavrel.evgw(**evgw_one_occupied_many_virtual(64))),
    # ... unless the orbital pairs' exchange matrix and contraction columns (set by the orbital count) do
    ("mo_energy", lambda: tavrel.evgw(**evgw_one_occupied_many_virtual(1))),
    ("nfreq", lambda: tavrel.run_evgw(run_evgw_config(nfreq=2**30))),
    # without abP, the zero virtual-virtual block that the shape of the three-dimensional iaP implies
    ("iaP", lambda: tavrel.run_evgw({k: v for k, v in dict(evgw_one_occupied_many_virtual(1), iaP=huge(1, M, 1)).items()
                                     if k != "abP"})),
    # tavrel.bse
    ("n_points", lambda: bse.compute_absorption_spectrum(np.array([0.3]), np.array([1.0]), n_points=BIG)),
    ("eigenvalues", lambda: bse.compute_absorption_spectrum(huge(BIG), huge(BIG))),
    ("eigenvalues", lambda: bse.compute_oscillator_strengths(huge(BIG), huge(1, BIG), np.zeros((1, 3)))),
    ("nocc", lambda: bse.analyze_exciton(np.array([0.3]), huge(BIG, 1), BIG, 1, 0)),
    ("nvirt", lambda: bse.analyze_exciton(np.array([0.3]), huge(BIG, 1), 1, BIG, 0)),
    ("nocc", lambda: bse.analyze_exciton(np.array([0.3]), huge(BIG, 1), M, M, 0)),
    ("nocc", lambda: bse.compute_amplitude_heatmap(huge(BIG), BIG, 1)),
    ("nvirt", lambda: bse.compute_amplitude_heatmap(huge(BIG), 1, BIG)),
    ("amplitude", lambda: bse.analyze_exciton_simple(huge(M, M))),
    ("amplitude_matrix", lambda: bse.compute_nto_decomposition(huge(M, M))),
    ("amplitude", lambda: bse.compute_ntos(huge(M, M))),
    ("amplitude_matrix", lambda: bse.compute_hole_density(huge(M, 1))),
    ("amplitude_matrix", lambda: bse.compute_electron_density(huge(1, M))),
    ("amplitude", lambda: bse.compute_density_matrices(huge(M, M))),
    ("amplitude_squared", lambda: bse.find_dominant_transition(huge(M, M))),
    ("original", lambda: bse.verify_svd_roundtrip(huge(M, 1), np.ones(1), huge(1, M), huge(M, M), 1e-8)),
    # the kernel's own copies of its arrays, refused before any is made
    ("delta_qp", lambda: bse.BSETDAKernel(1, 1, 1, huge(BIG), np.ones((1, 1)), np.ones((1, 1)), np.ones((1, 1)),
                                          np.eye(1))),
    ("df_ab", lambda: bse.BSETDAKernel(1, M, 1, np.ones(M), huge(M, 1), np.ones((1, 1)), huge(M * M, 1), np.eye(1))),
    ("x_batch", lambda: tiny_kernel().apply_hamiltonian_batch(huge(1, BIG))),
    # analytic continuation: the models' own arrays, the copies of the samples and the fits' work
    ("order", lambda: tavrel.PadeModel((BIG, 1))),
    ("order", lambda: tavrel.PadeModel((1, 2**64 - 1))),
    ("n_poles", lambda: tavrel.MultipoleModel(BIG)),
    ("xi_data", lambda: tavrel.PadeModel((1, 1)).fit(huge(BIG), huge(BIG), huge(BIG))),
    ("f_data_real", lambda: tavrel.PadeModel((1, 1)).fit(np.zeros(2), huge(BIG), huge(BIG))),
    # a table of (M+N+1)^2 values for M+N+1 samples, and the Jacobian of many poles
    ("xi_data", lambda: tavrel.PadeModel((M, M)).fit(huge(2 * M + 1), huge(2 * M + 1), huge(2 * M + 1))),
    ("xi_data", lambda: tavrel.MultipoleModel(M).fit(huge(2 * M), huge(2 * M), huge(2 * M))),
    ("z_imag", lambda: tavrel.MultipoleModel(1).evaluate(huge(BIG + 1), huge(BIG))),
    ("xi_data", lambda: tavrel.AnalyticContinuationFitter().fit(huge(BIG), huge(BIG), huge(BIG))),
    ("xi_data", lambda: tavrel.AnalyticContinuationFitter().fit(huge(M * 64), huge(M * 64, 2), huge(M * 64, 2))),
    ("omega", lambda: tavrel.AnalyticContinuationFitter().evaluate_real_axis(huge(BIG), 0.1)),
    ("omega", lambda: tavrel.AnalyticContinuationFitter().spectral_function(huge(BIG))),
    ("omega", lambda: tavrel.AnalyticContinuationFitter().validate_causality(huge(BIG))),
    # the data container's copies of sequences and arrays
    ("molecule_dict", lambda: empty_tavrel_data(symbols=range(BIG))),
    ("molecule_dict", lambda: empty_tavrel_data(atomic_numbers=huge(BIG))),
    ("orbital_energies", lambda: empty_tavrel_data().set_reference_results(0.0, huge(BIG), [], 0, 0)),
    ("qp_energies", lambda: empty_tavrel_data().set_gw_results(range(BIG), [], True, 0)),
    ("dipole_moments", lambda: empty_tavrel_data().set_bse_results([], [], huge(BIG, 3))),
    ("mo_energy", lambda: empty_tavrel_data().set_mo_data_from_numpy(np.zeros((1, 1)), huge(BIG), np.zeros(1))),
    ("mo_occ", lambda: empty_tavrel_data().set_mo_data_from_numpy(np.zeros((1, 1)), np.zeros(1), huge(BIG))),
    # copies made before a file is written
    ("array", lambda: empty_tavrel_data().save_array_to_hdf5("/nonexistent/a.h5", "x", huge(M, M))),
    ("df_3c", lambda: empty_tavrel_data().save_df_tensors("/nonexistent/df.h5", huge(M, M, 1), np.zeros((1, 1)))),
    ("df_2c", lambda: empty_tavrel_data().save_df_tensors("/nonexistent/df.h5", np.zeros((1, 1, 1)), huge(M, M))),
    # tavrel_core.validation: the replicate list, and a lazy sequence of energies
    ("n_bootstrap", lambda: tavrel_core.validation.bootstrap_confidence_interval(np.ones(2), np.zeros(2), BIG, 0.9)),
    ("qp_energies", lambda: tavrel_core.validation.BenchmarkResult("m", "b", "a", range(BIG), [], [], 0, 1, 0.0)),
]


def tiny_kernel():
    return bse.BSETDAKernel(1, 1, 1, np.ones(1), np.ones((1, 1)), np.ones((1, 1)), np.ones((1, 1)), np.eye(1))


@pytest.mark.parametrize("argument,call", CASES)
def test_refused_at_once_naming_the_argument(argument, call):
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB
    start = time.perf_counter()
    with pytest.raises(MemoryError) as info:
        call()
    assert time.perf_counter() - start < 1.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 200 * 1024
    text = str(info.value)
    assert text.startswith(f"argument '{argument}' needs "), text
    assert text.endswith(" bytes)") and "more than the memory of this machine" in text


@pytest.mark.parametrize("call,exc", [
    # Checks that come before the estimate keep their order: inconsistent shapes are reported as such.
    (lambda: tavrel_core.compute_exchange_selfenergy(huge(M, M, 1), np.eye(2), 2 * M), RuntimeError),
    (lambda: tavrel_core.compute_screening_w(huge(BIG, 1, 1), np.eye(2), np.zeros(1)), RuntimeError),
    (lambda: tavrel_core.integrate_sigma_c(huge(BIG, 1, dtype=complex), np.zeros(2), np.zeros(1)), RuntimeError),
    (lambda: tavrel_core.compute_sigma_c_ac(huge(BIG), huge(1, M, M + 1), 2, orbs=[0]), RuntimeError),
    (lambda: bse.compute_absorption_spectrum(np.zeros(0), np.zeros(0), n_points=BIG), ValueError),
    (lambda: bse.analyze_exciton(np.array([0.3]), huge(BIG, 1), M, M, 1), RuntimeError),
    (lambda: bse.verify_svd_roundtrip(huge(M, 1), np.ones(2), huge(1, M), huge(M, M), 1e-8), None),
    (lambda: tavrel.evgw(**dict(evgw_one_occupied_many_virtual(64), vxc_dft=np.zeros(3))), ValueError),
    (lambda: tavrel.run_evgw({k: v for k, v in run_evgw_config(iaP=huge(1, M, 1)).items() if k != "abP"}), ValueError),
    (lambda: tavrel.compute_polarizability_p0(huge(BIG, 1), huge(M), huge(M), 0.0, 0.1), BaseException),
    (lambda: tavrel.generate_mock_mo_coefficients(BIG, BIG + 1, 0), ValueError),
    (lambda: tavrel.compute_metric_sqrt(huge(M, M + 1)), ValueError),
    (lambda: tavrel.apply_metric_sqrt(np.eye(2), huge(BIG, 1)), ValueError),
    (lambda: tavrel.compute_exchange_matrix_ri(huge(M, M, 1), np.eye(1), 1), BaseException),
])
def test_inconsistent_huge_input_keeps_its_error(call, exc):
    peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if exc is None:
        assert call() is False
    else:
        with pytest.raises(exc) as info:
            call()
        assert not isinstance(info.value, MemoryError)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_before < 200 * 1024


def test_fitting_sizes_still_run():
    # Sizes next to the refused ones of the table, small enough for any machine.
    r = bse.compute_absorption_spectrum(np.array([0.3]), np.array([1.0]), n_points=2**16)
    assert r["intensities"].shape == (2**16,)
    assert bse.compute_amplitude_heatmap(huge(M), M, 1).shape == (M, 1)
    assert tavrel.apply_metric_sqrt(np.eye(1), huge(1, M)).shape == (1, M)
    assert tavrel_core.compute_exchange_selfenergy(np.ones((1, 1, 1)), np.eye(1), M).shape == (M,)
    assert tavrel.create_optimized_gl_grid(2**11, True)["cached"] is True
    r = tavrel_core.compute_sigma_c_ac(**tiny_sigma(), nw=2000, iw_cutoff=0.0)
    assert r["freqs"].shape == (2000,) and r["sigma_c"].shape == (4, 1)
