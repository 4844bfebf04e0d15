"""tavrel.bse.BSETDAKernel and DavidsonConfig: the matrix-free BSE-TDA Hamiltonian and its solver.

References: a dense NumPy Hamiltonian on tiny random systems, PySCF's TDA of a density-fitted RHF
(w0 = I) and PySCF's BSE (TDA) with the static screened interaction."""
import inspect
import json
import math
import os
import re

import numpy as np
import pytest

import tavrel.bse as bse
from bse_inputs import build_kernel, kernel_blocks, mo_df_tensor, static_screening
from conftest import AUXBASIS, WATER, run_python

BIG = 1.7976931348623157e308
KEYS = ["eigenvalues", "eigenvectors", "converged", "iterations", "residual_norms", "all_converged",
        "n_converged", "max_residual"]


def random_system(nocc, nvirt, naux, seed=0):
    """Pair-symmetrised df_ij / df_ab, SPD w0, ordered orbital energies."""
    rng = np.random.default_rng(seed)
    c_oo = rng.normal(size=(naux, nocc, nocc))
    c_vv = rng.normal(size=(naux, nvirt, nvirt))
    df_ij = 0.1 * (c_oo + c_oo.transpose(0, 2, 1)).reshape(naux, -1).T.copy()
    df_ab = 0.1 * (c_vv + c_vv.transpose(0, 2, 1)).reshape(naux, -1).T.copy()
    df_ia = 0.1 * rng.normal(size=(nocc * nvirt, naux))
    a = rng.normal(size=(naux, naux))
    w0 = np.eye(naux) + 0.1 * (a @ a.T) / naux
    e_occ = np.sort(rng.uniform(-1.0, -0.3, nocc))
    e_vir = np.sort(rng.uniform(0.1, 1.5, nvirt))
    delta = (e_vir[None, :] - e_occ[:, None]).ravel()
    return dict(nocc=nocc, nvirt=nvirt, naux=naux, delta_qp=delta, df_ia=df_ia, df_ij=df_ij, df_ab=df_ab, w0=w0)


def dense_h(s, spin):
    nocc, nvirt, naux = s["nocc"], s["nvirt"], s["naux"]
    f = 2.0 if spin == "singlet" else 0.0
    w = np.einsum("ijP,PQ,abQ->iajb", s["df_ij"].reshape(nocc, nocc, naux), s["w0"],
                  s["df_ab"].reshape(nvirt, nvirt, naux)).reshape(nocc * nvirt, -1)
    return np.diag(s["delta_qp"]) + f * s["df_ia"] @ s["df_ia"].T - w


def make(s, spin="singlet"):
    return bse.BSETDAKernel(s["nocc"], s["nvirt"], s["naux"], s["delta_qp"], s["df_ia"], s["df_ij"], s["df_ab"],
                            s["w0"], spin)


@pytest.fixture(scope="module")
def small():
    return random_system(3, 7, 11, seed=1)


# ---- the Hamiltonian --------------------------------------------------------------------------------

@pytest.mark.parametrize("spin", ["singlet", "triplet"])
def test_hamiltonian_matches_dense_reference(small, spin):
    k = make(small, spin)
    h = dense_h(small, spin)
    n = k.dimension
    np.testing.assert_allclose(k.apply_hamiltonian_batch(np.eye(n)), h, rtol=0, atol=1e-12)
    rng = np.random.default_rng(5)
    x = rng.normal(size=(n, 4))
    y = k.apply_hamiltonian_batch(x)
    np.testing.assert_allclose(y, h @ x, rtol=0, atol=1e-12)
    # Any memory layout in; column c of the batch is H applied to column c.
    np.testing.assert_allclose(k.apply_hamiltonian_batch(np.asfortranarray(x)), y, rtol=0, atol=1e-14)
    wide = rng.normal(size=(n, 8))
    np.testing.assert_allclose(k.apply_hamiltonian_batch(wide[:, ::2]), h @ wide[:, ::2], rtol=0, atol=1e-12)
    for c in range(4):
        np.testing.assert_allclose(k.apply_hamiltonian(x[:, c]), y[:, c], rtol=0, atol=1e-13)
    np.testing.assert_allclose(k.apply_hamiltonian(x[::-1, 0]), h @ x[::-1, 0], rtol=0, atol=1e-12)
    assert k.apply_hamiltonian_batch(np.zeros((n, 0))).shape == (n, 0)


@pytest.mark.parametrize("spin,expected", [("singlet", 0.0), ("triplet", -1.0)])
def test_one_transition_by_hand(spin, expected):
    # x = 2: diagonal 1*2, exchange 2 * 0.5*0.5 * 2 = 1 (singlet only), screened (2*0.25)*3 * 2 = 3.
    k = bse.BSETDAKernel(1, 1, 1, np.array([1.0]), np.array([[0.5]]), np.array([[2.0]]), np.array([[3.0]]),
                         np.array([[0.25]]), spin)
    assert k.apply_hamiltonian(np.array([2.0])).tolist() == [expected]
    assert k.apply_hamiltonian_batch(np.array([[2.0]])).tolist() == [[expected]]


def test_direct_term_couples_output_row_i_with_input_row_j():
    # df_ij row i*nocc + j couples output transition i with input transition j. (i j|P) and (j i|P) are one
    # element: a df_ij whose rows 1 and 2 differ is refused, so the coupling shows on the diagonal rows.
    k = bse.BSETDAKernel(2, 1, 1, np.zeros(2), np.zeros((2, 1)), np.array([[1.0], [2.0], [2.0], [4.0]]),
                         np.array([[1.0]]), np.array([[1.0]]))
    assert k.apply_hamiltonian(np.array([1.0, 0.0])).tolist() == [-1.0, -2.0]
    assert k.apply_hamiltonian(np.array([0.0, 1.0])).tolist() == [-2.0, -4.0]
    with pytest.raises(RuntimeError, match="df_ij not symmetric"):
        bse.BSETDAKernel(2, 1, 1, np.zeros(2), np.zeros((2, 1)), np.array([[1.0], [2.0], [3.0], [4.0]]),
                         np.array([[1.0]]), np.array([[1.0]]))


def test_triplet_ignores_the_exchange_block(small):
    other = dict(small, df_ia=small["df_ia"] * 7.0 + 1.0)
    x = np.random.default_rng(2).normal(size=(21, 3))
    a = make(small, "triplet").apply_hamiltonian_batch(x)
    b = make(other, "triplet").apply_hamiltonian_batch(x)
    assert a.tobytes() == b.tobytes()


def test_nan_input_single_vector_refused_batch_passes_it_through(small):
    k = make(small)
    x = np.ones(k.dimension)
    x[3] = np.nan
    with pytest.raises(RuntimeError) as e:
        k.apply_hamiltonian(x)
    assert str(e.value) == ("Failed to apply Hamiltonian: Numerical error: "
                            "BSE Hamiltonian application produced non-finite values")
    assert np.isnan(k.apply_hamiltonian_batch(x[:, None])).any()


@pytest.mark.parametrize("call,arg,text", [
    ("apply_hamiltonian", np.zeros(22),
     "Failed to apply Hamiltonian: Dimension mismatch: Input vector length 22 != BSE dimension 21"),
    ("apply_hamiltonian_batch", np.zeros((22, 2)),
     "Failed to apply Hamiltonian batch: Dimension mismatch: Input matrix rows 22 != BSE dimension 21"),
])
def test_wrong_length_is_refused(small, call, arg, text):
    with pytest.raises(RuntimeError) as e:
        getattr(make(small), call)(arg)
    assert str(e.value) == text


@pytest.mark.parametrize("call,arg,name", [
    ("apply_hamiltonian", np.zeros((21, 1)), "x"),
    ("apply_hamiltonian", np.zeros(21, dtype=np.float32), "x"),
    ("apply_hamiltonian_batch", np.zeros(21), "x_batch"),
])
def test_wrong_array_kind_names_the_argument(small, call, arg, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        getattr(make(small), call)(arg)


# ---- construction ---------------------------------------------------------------------------------

def tiny(**over):
    """nocc 2, nvirt 3, naux 2; keyword overrides."""
    args = dict(nocc=2, nvirt=3, naux=2, delta_qp=np.ones(6), df_ia=np.zeros((6, 2)), df_ij=np.zeros((4, 2)),
                df_ab=np.zeros((9, 2)), w0=np.eye(2), spin="singlet")
    args.update(over)
    return args


def with_value(shape, index, value, base=None):
    a = np.zeros(shape) if base is None else base.copy()
    a[index] = value
    return a


PREFIX = "Failed to create BSE-TDA kernel: "


@pytest.mark.parametrize("over,text", [
    (dict(nocc=0, nvirt=0), "Invalid input: Number of occupied orbitals must be > 0"),
    (dict(nvirt=0), "Invalid input: Number of virtual orbitals must be > 0"),
    (dict(naux=0), "Invalid input: Number of auxiliary functions must be > 0"),
    (dict(delta_qp=np.array([1.0, 2.0, 3.0, np.nan, 5.0])), "Dimension mismatch: delta_qp length 5 != nocc*nvirt = 6"),
    (dict(delta_qp=with_value(6, 2, np.inf), df_ia=np.zeros((5, 2))),
     "Numerical error: delta_qp contains non-finite values"),
    (dict(df_ia=np.zeros((6, 3))), "Dimension mismatch: df_ia shape (6, 3) != expected (6, 2)"),
    (dict(df_ij=np.zeros((2, 2))), "Dimension mismatch: df_ij shape (2, 2) != expected (4, 2)"),
    (dict(df_ab=np.zeros((3, 2))), "Dimension mismatch: df_ab shape (3, 2) != expected (9, 2)"),
    (dict(w0=np.eye(3)), "Dimension mismatch: W0 shape (3, 3) != expected (2, 2)"),
    (dict(w0=np.array([[1.0, 0.0], [1e-9, 1.0]])),
     "Numerical error: W0 not symmetric: W[0,1]=0.000000e0 != W[1,0]=1.000000e-9, diff=1.000000e-9"),
    (dict(w0=np.array([[1.0, np.inf], [0.5, 1.0]])),
     "Numerical error: W0 not symmetric: W[0,1]=inf != W[1,0]=5.000000e-1, diff=inf"),
    (dict(w0=np.array([[1.0, np.nan], [0.0, 1.0]])), "Numerical error: W0 contains non-finite values"),
    (dict(df_ia=with_value((6, 2), (1, 1), np.nan), w0=np.array([[1.0, np.nan], [np.nan, 1.0]])),
     "Numerical error: df_ia contains non-finite values"),
    (dict(df_ij=with_value((4, 2), (0, 0), -np.inf)), "Numerical error: df_ij contains non-finite values"),
    (dict(df_ab=with_value((9, 2), (8, 1), np.nan)), "Numerical error: df_ab contains non-finite values"),
    # df_ij and df_ab hold (p q|P) and (q p|P): rows p*n + q and q*n + p must agree (after the finite checks)
    (dict(df_ij=with_value((4, 2), (1, 0), 0.5)),
     "Numerical error: df_ij not symmetric in its two occupied indices: (0 1|0) is 5.000000e-1 in row 1 but (1 0|0) "
     "is 0.000000e0 in row 2 (rows p*nocc + q; the two must agree to 1e-4 of the largest element)"),
    (dict(df_ab=with_value((9, 2), (7, 1), 1e-3, np.full((9, 2), 0.25))),
     "Numerical error: df_ab not symmetric in its two virtual indices: (1 2|1) is 2.500000e-1 in row 5 but (2 1|1) "
     "is 1.000000e-3 in row 7 (rows p*nvirt + q; the two must agree to 1e-4 of the largest element)"),
    (dict(df_ij=with_value((4, 2), (1, 0), np.inf), df_ab=with_value((9, 2), (7, 1), 1.0)),
     "Numerical error: df_ij contains non-finite values"),
    # Sizes whose 64-bit products wrap around still refuse arrays that cannot match them.
    (dict(nocc=2**32, nvirt=2**32, delta_qp=np.zeros(0)),
     "Dimension mismatch: delta_qp length 0 != nocc*nvirt = 18446744073709551616"),
])
def test_construction_checks_in_order(over, text):
    with pytest.raises(RuntimeError) as e:
        bse.BSETDAKernel(**tiny(**over))
    assert str(e.value) == PREFIX + text


def test_symmetry_tolerance_is_inclusive_and_single_aux_checks_nothing():
    w = np.array([[1.0, 0.0], [1e-10, 1.0]])  # a difference of exactly 1e-10 passes
    bse.BSETDAKernel(**tiny(w0=w))
    # (p q|P) and (q p|P) that differ by rounding (1e-4 of the largest element and less) pass.
    ab = np.full((9, 2), 0.25)
    ab[7, 1] += 0.25e-4
    bse.BSETDAKernel(**tiny(df_ab=ab, df_ij=with_value((4, 2), (2, 0), 1.0 - 0.5e-4, np.ones((4, 2)))))
    bse.BSETDAKernel(**tiny(naux=1, df_ia=np.zeros((6, 1)), df_ij=np.zeros((4, 1)), df_ab=np.zeros((9, 1)),
                            w0=np.array([[2.0]])))


@pytest.mark.parametrize("apart", [1e-9, 0.99e-4, 1.01e-4])
def test_pair_copies_within_the_bound_enter_as_their_mean(small, apart):
    """df_ij and df_ab whose lower triangles are moved by up to `apart` of the largest element: up to 0.99e-4
    the kernel keeps the mean of the two copies, so that H is that of the symmetrised blocks to the bit and
    symmetric; from 1e-4 on the first moved pair is refused."""
    rng = np.random.default_rng(8)
    moved = dict(small)
    for key, n in (("df_ij", small["nocc"]), ("df_ab", small["nvirt"])):
        block = small[key].reshape(n, n, -1)
        lower = np.tril(np.ones((n, n)), -1)[:, :, None]
        step = apart * np.abs(block).max() * rng.uniform(0.5, 1.0, size=block.shape) * lower
        moved[key] = (block + step).reshape(n * n, -1)
    if apart > 1e-4:
        with pytest.raises(RuntimeError, match=r"df_ij not symmetric in its two occupied indices: \(0 1\|\d+\) .* "
                                               r"the two must agree to 1e-4 of the largest element"):
            make(moved)
        return
    mean = dict(moved)
    for key, n in (("df_ij", small["nocc"]), ("df_ab", small["nvirt"])):
        block = moved[key].reshape(n, n, -1)
        mean[key] = (0.5 * (block + block.transpose(1, 0, 2))).reshape(n * n, -1)
    n = small["nocc"] * small["nvirt"]
    h = make(moved).apply_hamiltonian_batch(np.eye(n))
    assert h.tobytes() == make(mean).apply_hamiltonian_batch(np.eye(n)).tobytes()
    assert np.abs(h - h.T).max() < 1e-15 * np.abs(h).max()
    assert np.abs(moved["df_ab"] - mean["df_ab"]).max() > 0.2 * apart * np.abs(small["df_ab"]).max()


@pytest.mark.parametrize("spin", ["Singlet", "SINGLET", "singlet", "Triplet", "tRiPlEt"])
def test_spin_text_is_case_blind(spin):
    k = bse.BSETDAKernel(**tiny(spin=spin, df_ia=np.ones((6, 2))))
    y = k.apply_hamiltonian(np.ones(6))
    assert y[0] == (1.0 + 24.0 if spin.lower() == "singlet" else 1.0)


def test_unknown_spin_comes_before_every_other_check():
    with pytest.raises(ValueError) as e:
        bse.BSETDAKernel(**tiny(spin="doublet", nocc=0))
    assert str(e.value) == "Unknown spin type: doublet. Use 'singlet' or 'triplet'"
    with pytest.raises(ValueError, match="Unknown spin type: Quartet. "):
        bse.BSETDAKernel(**tiny(spin="Quartet"))


@pytest.mark.parametrize("over,name,exc", [
    (dict(nocc=-1), "nocc", OverflowError),
    (dict(nocc=2.0), "nocc", TypeError),
    (dict(delta_qp=np.ones((6, 1))), "delta_qp", TypeError),
    (dict(w0=np.eye(2, dtype=np.int64)), "w0", TypeError),
    (dict(spin=1), "spin", TypeError),
])
def test_argument_conversion(over, name, exc):
    with pytest.raises(exc) as e:
        bse.BSETDAKernel(**tiny(**over))
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{name}': ")


def test_object_surface():
    k = bse.BSETDAKernel(**tiny(naux=4, df_ia=np.zeros((6, 4)), df_ij=np.zeros((4, 4)), df_ab=np.zeros((9, 4)),
                                w0=np.eye(4)))
    assert repr(k) == "BSETDAKernel(nocc=2, nvirt=3, naux=4, dimension=6)"
    assert (k.dimension, k.nocc, k.nvirt, k.naux) == (6, 2, 3, 4)
    assert all(type(v) is int for v in (k.dimension, k.nocc, k.nvirt, k.naux))
    for name in ("dimension", "nocc", "nvirt", "naux"):
        with pytest.raises(AttributeError):
            setattr(k, name, 1)
    with pytest.raises(AttributeError):
        k.extra = 1
    assert bse.BSETDAKernel.dimension.__doc__ == "Get the BSE Hamiltonian dimension (nocc * nvirt)"
    assert bse.BSETDAKernel.naux.__doc__ == "Get number of auxiliary functions"
    assert bse.BSETDAKernel.__doc__.startswith("Python wrapper for BSE-TDA kernel\n\nMatrix-free BSE-TDA kernel")
    assert str(inspect.signature(bse.BSETDAKernel)) == (
        "(nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab, w0, spin='singlet')")
    assert str(inspect.signature(k.solve_davidson)) == "(n_roots=3, max_iter=100, tol_residual=1e-05)"
    assert str(inspect.signature(k.apply_hamiltonian_batch)) == "(x_batch)"
    assert bse.BSETDAKernel.solve.__text_signature__ == "(self, n_roots)"
    assert k.solve_davidson_with_config.__doc__ == "Solve with PyDavidsonConfig"
    assert bse.__all__[:2] == ["BSETDAKernel", "DavidsonConfig"]


def test_kernel_keeps_its_own_copies(small):
    s = {key: (v.copy() if isinstance(v, np.ndarray) else v) for key, v in small.items()}
    k = make(s)
    x = np.ones(k.dimension)
    before = k.apply_hamiltonian(x)
    for key in ("delta_qp", "df_ia", "df_ij", "df_ab", "w0"):
        s[key][...] = 0.0
    assert k.apply_hamiltonian(x).tobytes() == before.tobytes()
    y = k.apply_hamiltonian(x)
    y[:] = 5.0
    assert k.apply_hamiltonian(x).tobytes() == before.tobytes()


@pytest.mark.parametrize("layout", ["fortran", "strided"])
def test_construction_accepts_any_memory_layout(small, layout):
    def relayout(a):
        if layout == "fortran":
            return np.asfortranarray(a)
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],)) if a.ndim == 2 else np.zeros(2 * a.shape[0])
        view = wide[..., ::2]
        view[...] = a
        return view

    other = {key: (relayout(v) if isinstance(v, np.ndarray) else v) for key, v in small.items()}
    assert not other["df_ab"].flags.c_contiguous
    x = np.random.default_rng(3).normal(size=(21, 3))
    np.testing.assert_allclose(make(other).apply_hamiltonian_batch(x), dense_h(small, "singlet") @ x,
                               rtol=0, atol=1e-12)


BLAS_ENV_CODE = """
import ctypes, numpy as np, tavrel.bse as bse
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
def env():
    return [libc.getenv(n) for n in (b"OPENBLAS_NUM_THREADS", b"MKL_NUM_THREADS", b"OMP_NUM_THREADS")]
args = [2, 3, 2, np.ones(6), np.zeros((6, 2)), np.zeros((4, 2)), np.zeros((9, 2))]
for w0 in (np.eye(3), np.array([[1.0, 0.0], [1e-9, 1.0]]), np.array([[1.0, 0.0], [0.0, np.nan]])):
    try:
        bse.BSETDAKernel(*args, w0)
    except RuntimeError:
        pass
print(env())
bse.BSETDAKernel(*args, np.eye(2))
print(env())
"""


def test_blas_thread_variables_set_only_after_successful_validation():
    out = run_python(BLAS_ENV_CODE, env={"OPENBLAS_NUM_THREADS": "3", "MKL_NUM_THREADS": None,
                                         "OMP_NUM_THREADS": "5"}).stdout.splitlines()
    assert [line for line in out if line.startswith("[")] == ["[b'3', None, b'5']", "[b'1', b'1', b'5']"]


# ---- the solver -----------------------------------------------------------------------------------

def check_pairs(result, h, n_roots, tol):
    """Eigenvalues to the residual tolerance and eigenvectors up to sign, against numpy.linalg.eigh."""
    ref_val, ref_vec = np.linalg.eigh(h)
    val, vec = result["eigenvalues"], result["eigenvectors"]
    assert val.shape == (n_roots,) and vec.shape == (h.shape[0], n_roots)
    np.testing.assert_allclose(val, ref_val[:n_roots], rtol=0, atol=tol)
    gaps = np.concatenate([[np.inf], np.diff(ref_val), [np.inf]])
    for j in range(n_roots):
        if min(gaps[j], gaps[j + 1]) > 1e-3:  # vectors of separated roots only
            overlap = abs(vec[:, j] @ ref_vec[:, j])
            assert overlap == pytest.approx(1.0, abs=1e-8)
    for j in range(n_roots):  # the reported residual norms belong to the returned pairs
        r = np.linalg.norm(h @ vec[:, j] - val[j] * vec[:, j])
        assert result["residual_norms"][j] == pytest.approx(r, rel=1e-6, abs=1e-12)


@pytest.mark.parametrize("how", ["solve", "solve_davidson", "config", "tight"])
@pytest.mark.parametrize("spin", ["singlet", "triplet"])
def test_davidson_matches_dense_eigh(how, spin):
    s = random_system(4, 9, 13, seed=3)
    k, h = make(s, spin), dense_h(s, spin)
    if how == "solve":
        r, n, tol = k.solve(5), 5, 1e-5
    elif how == "solve_davidson":
        r, n, tol = k.solve_davidson(n_roots=4, tol_residual=1e-9), 4, 1e-9
    elif how == "config":
        # The smallest basis limit the solver takes for six roots: 2 * 6 + 12.
        r, n, tol = k.solve_davidson_with_config(bse.DavidsonConfig(6, 200, 24, 1e-8, 0.01)), 6, 1e-8
    else:
        r, n, tol = k.solve_davidson_with_config(bse.DavidsonConfig.tight()), 3, 1e-8
    assert list(r) == KEYS
    assert r["all_converged"] and r["n_converged"] == n and r["converged"] == [True] * n
    assert 1 <= r["iterations"] < 100
    assert max(r["residual_norms"]) < tol and r["max_residual"] == max(r["residual_norms"])
    check_pairs(r, h, n, tol)


def test_dense_path_when_all_roots_are_wanted(small):
    k, h = make(small), dense_h(small, "singlet")
    n = k.dimension
    cfg = bse.DavidsonConfig(n_roots=n + 4, max_iter=0)
    r = k.solve_davidson_with_config(cfg)
    assert r["iterations"] == 1 and r["converged"] == [True] * n and r["n_converged"] == n
    assert np.all(np.diff(r["eigenvalues"]) >= 0)
    check_pairs(r, h, n, 1e-12)


def starting_vectors(h, count):
    """Indices of the unit vectors the iterative solver starts from: the lowest diagonal entries of H."""
    return np.argsort(np.diag(h), kind="stable")[:count]


def test_zero_iterations_give_the_starting_subspace():
    # 3 roots of 48: the solver starts from the unit vectors at the three lowest diagonal entries of H (not
    # of delta_qp: the exchange and direct terms reorder them here).
    s = random_system(4, 12, 5, seed=4)
    k, h = make(s), dense_h(s, "singlet")
    assert not np.array_equal(starting_vectors(h, 3), np.argsort(s["delta_qp"], kind="stable")[:3])
    r = k.solve_davidson(n_roots=3, max_iter=0)
    assert r["iterations"] == 0 and r["converged"] == [False] * 3 and not r["all_converged"]
    assert r["residual_norms"] == [BIG] * 3 and r["max_residual"] == BIG
    start = starting_vectors(h, 3)
    sub = h[np.ix_(start, start)]
    np.testing.assert_allclose(r["eigenvalues"], np.linalg.eigvalsh(0.5 * (sub + sub.T)), rtol=0, atol=1e-13)
    outside = np.setdiff1d(np.arange(k.dimension), start)
    assert np.all(r["eigenvectors"][outside] == 0.0)


def test_no_roots():
    k = make(random_system(2, 3, 3))
    for max_iter in (0, 5):
        r = k.solve_davidson(n_roots=0, max_iter=max_iter)
        assert r["eigenvalues"].shape == (0,) and r["eigenvectors"].shape == (6, 0)
        assert r["converged"] == [] and r["all_converged"] is True and r["n_converged"] == 0
        assert r["max_residual"] == 0.0


def test_full_basis_restart_keeps_the_corrections():
    # n_trans 10 < 6 roots + 6 corrections: every restart used to drop the corrections and the solve
    # repeated the same subspace until max_iter.
    s = random_system(2, 5, 7, seed=6)
    k, h = make(s), dense_h(s, "singlet")
    r = k.solve(6)
    assert r["all_converged"] and r["iterations"] < 10
    check_pairs(r, h, 6, 1e-5)
    # The smallest basis limit for four roots (20, a third of the problem size) restarts every few
    # iterations and still converges.
    s = random_system(5, 12, 9, seed=7)
    k, h = make(s), dense_h(s, "singlet")
    r = k.solve_davidson_with_config(bse.DavidsonConfig(n_roots=4, max_iter=300, max_space=20, tol_residual=1e-7))
    assert r["all_converged"]
    check_pairs(r, h, 4, 1e-7)


@pytest.mark.parametrize("max_space", [None, 312])
def test_many_roots_match_dense_eigh(max_space):
    """150 roots of 600: more corrections per iteration than one block of the orthogonalisation takes, a
    projected matrix of several tiles and its eigenvectors in several blocks; in the default basis, which
    grows to the whole space, and in the smallest one, which restarts every few iterations."""
    s = random_system(10, 60, 30, seed=5)
    k, h = make(s), dense_h(s, "singlet")
    r = k.solve_davidson_with_config(bse.DavidsonConfig(150, 300, max_space, 1e-8))
    assert r["all_converged"]
    check_pairs(r, h, 150, 1e-8)
    vec = r["eigenvectors"]
    np.testing.assert_allclose(vec.T @ vec, np.eye(150), rtol=0, atol=1e-13)


def test_residuals_after_max_iter_belong_to_the_returned_pairs():
    s = random_system(5, 12, 9, seed=8)
    k, h = make(s), dense_h(s, "singlet")
    r = k.solve_davidson(n_roots=4, max_iter=2, tol_residual=1e-12)
    assert r["iterations"] == 2 and not r["all_converged"]
    for j in range(4):
        v, e = r["eigenvectors"][:, j], r["eigenvalues"][j]
        assert np.linalg.norm(v) == pytest.approx(1.0)
        assert r["residual_norms"][j] == pytest.approx(np.linalg.norm(h @ v - e * v), rel=1e-8)
    assert r["max_residual"] == max(r["residual_norms"])


CHECK_OUT_OF_STEPS_CODE = """
import json
import numpy as np
import tavrel.bse as bse
s = random_system(8, 40, 100, seed=1)
s["df_ia"] *= 50
k = bse.BSETDAKernel(s["nocc"], s["nvirt"], s["naux"], s["delta_qp"], s["df_ia"], s["df_ij"], s["df_ab"], s["w0"],
                     "singlet")
h = k.apply_hamiltonian_batch(np.eye(k.dimension))
ev = np.linalg.eigvalsh(0.5 * (h + h.T))
for max_iter in (100, 5000):
    r = k.solve_davidson(8, max_iter=max_iter, tol_residual=1e-3)
    print("RESULT " + json.dumps([max_iter, r["all_converged"], r["n_converged"], r["iterations"], r["max_residual"],
                                  float(np.max(np.abs(r["eigenvalues"] - ev[:8])))]))
"""


def test_a_final_check_that_cannot_decide_is_reported():
    """A kernel whose diagonal is far from H (exchange blocks fifty times those of random_system): its eight
    lowest roots converge within max_iter, and the final check has not decided after its 300 steps. The run
    reports no root converged, with iterations below max_iter and residuals below the tolerance, and a WARN
    record says why. A caller who allows more iterations (max_iter 5000) allows the check as many steps,
    and it decides: the same roots, the lowest ones, converged."""
    out = run_python("import numpy as np\n" + inspect.getsource(random_system) + CHECK_OUT_OF_STEPS_CODE,
                     env={"TAVREL_LOG": "tavrel_core::bse::davidson=warn", "TAVREL_LOG_FORMAT": "json"}).stdout
    lines = out.splitlines()
    results = [json.loads(line[len("RESULT "):]) for line in lines if line.startswith("RESULT ")]
    (_, converged, n_converged, iterations, residual, error), more = results
    assert not converged and n_converged == 0 and iterations < 100 and residual < 1e-3 and error < 1e-3
    assert more[1:4] == [True, 8, iterations] and more[4] == residual and more[5] < 1e-3
    records = [json.loads(line) for line in lines[:lines.index(next(x for x in lines if x.startswith("RESULT ")))]
               if line.startswith("{")]
    assert [(r["level"], r["target"]) for r in records] == [("WARN", "tavrel_core::bse::davidson")]
    assert records[0]["fields"]["message"] == ("Davidson final check ran out of its 300 steps before deciding whether a "
                                               "state lies below root 8: the roots are reported as not converged")
    assert records[0]["fields"]["iteration"] == iterations
    assert sum(line.startswith("{") for line in lines) == 1  # the run that decided says nothing


@pytest.mark.parametrize("shape,solve", [
    ((2, 3, 3), lambda k: k.solve_davidson(n_roots=3, max_iter=2**32, tol_residual=0.0)),
    ((2, 4, 5), lambda k: k.solve_davidson_with_config(bse.DavidsonConfig(5, 2**32, 8, 0.0))),
    ((10, 30, 40), lambda k: k.solve_davidson_with_config(bse.DavidsonConfig(3, 2**32, 300, 0.0))),
    ((10, 30, 40), lambda k: k.solve_davidson_with_config(bse.DavidsonConfig(8, 2**32, None, 0.0))),
])
def test_unreachable_tolerance_ends_at_rounding_level(shape, solve):
    """A tolerance of 0 is never met. Once every residual is rounding noise (or the basis spans the whole
    space) the run ends, not converged, with the pairs of a full diagonalisation: before, a basis that
    filled the space restarted and took in noise corrections until max_iter."""
    s = random_system(*shape, seed=2)
    k, h = make(s), dense_h(s, "singlet")
    r = solve(k)
    n = len(r["eigenvalues"])
    assert r["converged"] == [False] * n and r["n_converged"] == 0
    assert 1 <= r["iterations"] < 1000
    check_pairs(r, h, n, 1e-12)
    assert r["max_residual"] < 1e-12


@pytest.mark.parametrize("shape,n_roots,max_space,need", [
    ((2, 4, 5), 5, 2, 8),     # 8 transitions: the whole space is enough
    ((2, 4, 5), 5, 7, 8),
    ((4, 12, 5), 4, 19, 20),  # 2 n_roots + 12
    ((4, 12, 5), 1, 0, 14),
    ((4, 12, 5), 3, 9, 18),
])
def test_too_small_basis_limit_is_refused_naming_the_smallest(shape, n_roots, max_space, need):
    """A basis limit below what the solver works with (the roots, a correction for each and twelve more; at
    most the dimension) is refused before it runs; the limit it names is accepted."""
    s = random_system(*shape, seed=4)
    k, h = make(s), dense_h(s, "singlet")
    with pytest.raises(ValueError) as e:
        k.solve_davidson_with_config(bse.DavidsonConfig(n_roots, 100, max_space))
    assert str(e.value) == f"max_space {max_space} is too small for n_roots {n_roots}: the solver needs at least {need}"
    r = k.solve_davidson_with_config(bse.DavidsonConfig(n_roots, 300, need, 1e-8))
    assert r["all_converged"]
    check_pairs(r, h, n_roots, 1e-8)
    # No roots, and as many roots as transitions (the dense path), take any limit.
    assert k.solve_davidson_with_config(bse.DavidsonConfig(0, 100, 0))["eigenvalues"].shape == (0,)
    assert k.solve_davidson_with_config(bse.DavidsonConfig(k.dimension, 100, 0))["all_converged"]


MEMORY_CODE = """
import math, os, numpy as np, tavrel.bse as bse
# side**2 transitions: a matrix of n_trans**2 doubles is larger than the physical memory.
side = math.ceil((os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 8) ** 0.25) + 1
n = side * side
z = np.zeros((n, 1))
k = bse.BSETDAKernel(side, side, 1, np.ones(n), z, z, z, np.eye(1))
for solve in (lambda: k.solve(n), lambda: k.solve_davidson_with_config(bse.DavidsonConfig(1, max_space=n))):
    try:
        solve()
    except MemoryError as e:
        print("MemoryError:", e)
"""


def test_solver_memory_is_checked_before_allocating():
    # In a child process: without the check, the allocation could take the whole machine.
    out = [line for line in run_python(MEMORY_CODE).stdout.splitlines() if line.startswith("MemoryError")]
    pattern = r"MemoryError: argument '{}' needs \d+ bytes, more than the memory of this machine \(\d+ bytes\)"
    assert len(out) == 2
    assert re.fullmatch(pattern.format("n_roots"), out[0]) and re.fullmatch(pattern.format("max_space"), out[1])


def test_nan_residual_is_reported_as_nan():
    # Finite inputs whose exchange products overflow: the dense path's residuals are NaN.
    k = bse.BSETDAKernel(1, 2, 1, np.array([1.0, 2.0]), np.full((2, 1), 1e155), np.zeros((1, 1)), np.zeros((4, 1)),
                         np.eye(1))
    r = k.solve(2)
    assert all(math.isnan(v) for v in r["residual_norms"])
    assert math.isnan(r["max_residual"])
    with pytest.raises(RuntimeError, match=r"^Davidson solver failed: Numerical error: Linear algebra error: "):
        k.solve(1)


def test_solve_argument_errors(small):
    k = make(small)
    with pytest.raises(TypeError, match="argument 'tol_residual'"):
        k.solve_davidson(tol_residual=None)
    with pytest.raises(OverflowError):
        k.solve(-1)
    with pytest.raises(TypeError, match="argument 'config': 'dict' object cannot be converted"):
        k.solve_davidson_with_config({"n_roots": 3})
    with pytest.raises(TypeError):
        k.solve()


# ---- DavidsonConfig -------------------------------------------------------------------------------

@pytest.mark.parametrize("make_config,fields,text", [
    (lambda: bse.DavidsonConfig(), (3, 100, 60, 1e-5),
     "DavidsonConfig(n_roots=3, max_iter=100, max_space=60, tol_residual=1e-5)"),
    (lambda: bse.DavidsonConfig(n_roots=4), (4, 100, 80, 1e-5), None),
    (lambda: bse.DavidsonConfig(4, max_space=None), (4, 100, 80, 1e-5), None),
    (lambda: bse.DavidsonConfig(4, 50, 10), (4, 50, 10, 1e-5), None),
    (lambda: bse.DavidsonConfig(0), (0, 100, 0, 1e-5), None),
    (lambda: bse.DavidsonConfig(tol_residual=0.001), (3, 100, 60, 0.001),
     "DavidsonConfig(n_roots=3, max_iter=100, max_space=60, tol_residual=1e-3)"),
    (lambda: bse.DavidsonConfig(tol_residual=2.5e-7, level_shift=0.5), (3, 100, 60, 2.5e-7),
     "DavidsonConfig(n_roots=3, max_iter=100, max_space=60, tol_residual=2.5e-7)"),
    (lambda: bse.DavidsonConfig(tol_residual=1), (3, 100, 60, 1.0),
     "DavidsonConfig(n_roots=3, max_iter=100, max_space=60, tol_residual=1e0)"),
    (lambda: bse.DavidsonConfig(2**63), (2**63, 100, 0, 1e-5), None),  # 20 * n wraps
    (lambda: bse.DavidsonConfig.with_n_roots(5), (5, 100, 100, 1e-5), None),
    (lambda: bse.DavidsonConfig.with_n_roots(n_roots=1), (1, 100, 20, 1e-5), None),
    (lambda: bse.DavidsonConfig.tight(), (3, 100, 60, 1e-8),
     "DavidsonConfig(n_roots=3, max_iter=100, max_space=60, tol_residual=1e-8)"),
])
def test_config_settings(make_config, fields, text):
    c = make_config()
    assert (c.n_roots, c.max_iter, c.max_space, c.tol_residual) == fields
    assert type(c.max_space) is int and type(c.tol_residual) is float
    if text:
        assert repr(c) == text


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("value,text", [(NAN, "nan"), (INF, "inf"), (-INF, "-inf"), (-0.5, "-0.5"),
                                        (-1e-300, "-1e-300")])
@pytest.mark.parametrize("name,call", [
    ("tol_residual", lambda k, v: bse.DavidsonConfig(tol_residual=v)),
    ("level_shift", lambda k, v: bse.DavidsonConfig(level_shift=v)),
    ("tol_residual", lambda k, v: bse.DavidsonConfig(4, 10, 20, v, 0.5)),
    ("tol_residual", lambda k, v: k.solve_davidson(tol_residual=v)),
    ("tol_residual", lambda k, v: k.solve_davidson(2, 10, v)),
])
def test_tolerance_and_shift_must_be_finite_and_not_negative(small, name, call, value, text):
    with pytest.raises(ValueError) as e:
        call(make(small), value)
    assert str(e.value) == f"{name} must be a finite number >= 0, got {text}"


def test_settings_are_checked_after_every_conversion(small):
    with pytest.raises(TypeError, match="argument 'level_shift'"):
        bse.DavidsonConfig(tol_residual=NAN, level_shift="0.1")
    with pytest.raises(ValueError, match="^tol_residual must"):  # the tolerance is checked first
        bse.DavidsonConfig(tol_residual=NAN, level_shift=-1.0)
    with pytest.raises(OverflowError):
        make(small).solve_davidson(n_roots=-1, tol_residual=NAN)
    # Zero (of either sign) is a valid setting.
    assert bse.DavidsonConfig(tol_residual=-0.0, level_shift=0.0).tol_residual == 0.0


def test_config_surface():
    c = bse.DavidsonConfig()
    for name in ("n_roots", "max_iter", "max_space", "tol_residual"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
    for name in ("level_shift", "min_correction_norm"):
        assert not hasattr(c, name)
    with pytest.raises(OverflowError):
        bse.DavidsonConfig(-1)
    with pytest.raises(TypeError, match="argument 'tol_residual'"):
        bse.DavidsonConfig(tol_residual="1e-5")
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        bse.DavidsonConfig(max_iter=None)
    assert str(inspect.signature(bse.DavidsonConfig)) == (
        "(n_roots=3, max_iter=100, max_space=None, tol_residual=1e-05, level_shift=0.001)")
    assert bse.DavidsonConfig.__doc__ == "Python wrapper for BSE-TDA kernel configuration"
    assert bse.DavidsonConfig.tight.__doc__ == "Create configuration for tight convergence"


def test_config_settings_reach_the_solver():
    s = random_system(4, 9, 13, seed=9)
    k = make(s)
    # The level shift changes the corrections and so the iteration history, not the answer.
    a = k.solve_davidson_with_config(bse.DavidsonConfig(3, 100, 60, 1e-8, 0.001))
    b = k.solve_davidson_with_config(bse.DavidsonConfig(3, 100, 60, 1e-8, 0.5))
    np.testing.assert_allclose(a["eigenvalues"], b["eigenvalues"], atol=1e-9)
    assert a["residual_norms"] != b["residual_norms"]
    # solve(n) runs the with_n_roots settings, solve_davidson() the defaults.
    same = k.solve_davidson_with_config(bse.DavidsonConfig.with_n_roots(5))
    assert k.solve(5)["eigenvalues"].tobytes() == same["eigenvalues"].tobytes()
    same = k.solve_davidson_with_config(bse.DavidsonConfig())
    assert k.solve_davidson()["residual_norms"] == same["residual_norms"]


def test_results_do_not_depend_on_the_thread_count():
    code = (
        "import os, sys, numpy as np\n"
        "cpus = sorted(os.sched_getaffinity(0))\n"
        "os.sched_setaffinity(0, set(cpus[:int(os.environ['N_CPUS'])]))\n"
        "import tavrel.bse as bse\n"
        "rng = np.random.default_rng(0)\n"
        "nocc, nvirt, naux = 6, 40, 70\n"
        "c = rng.normal(size=(naux, nvirt, nvirt)); df_ab = 0.1 * (c + c.transpose(0, 2, 1)).reshape(naux, -1).T.copy()\n"
        "c = rng.normal(size=(naux, nocc, nocc)); df_ij = 0.1 * (c + c.transpose(0, 2, 1)).reshape(naux, -1).T.copy()\n"
        "df_ia = 0.1 * rng.normal(size=(nocc * nvirt, naux))\n"
        "delta = np.linspace(0.3, 3.0, nocc * nvirt)\n"
        "k = bse.BSETDAKernel(nocc, nvirt, naux, delta, df_ia, df_ij, df_ab, np.eye(naux))\n"
        "r = k.solve_davidson(8, tol_residual=1e-9)\n"
        "y = k.apply_hamiltonian_batch(rng.normal(size=(nocc * nvirt, 5)))\n"
        # A block-diagonal kernel whose lowest states lie in a block no starting vector reaches: the
        # solver's final check, with its seeded random vectors, finds them.
        "odd = np.arange(nvirt) % 2\n"
        "ab = df_ab.reshape(nvirt, nvirt, naux) * np.where(odd[:, None] == odd[None, :], 1.0 + odd[:, None], 0.0)[..., None]\n"
        "d2 = (delta.reshape(nocc, nvirt) + 1.5 * odd).ravel()\n"
        "kb = bse.BSETDAKernel(nocc, nvirt, naux, d2, 0 * df_ia, df_ij, ab.reshape(-1, naux), np.eye(naux), 'triplet')\n"
        "rb = kb.solve_davidson(6, 200)\n"
        "assert rb['all_converged'] and (np.diag(kb.apply_hamiltonian_batch(np.eye(240))).argsort()[:8] % 2 == 0).all()\n"
        # 150 roots of 600 in the smallest basis: restarts, more corrections than one block of the
        # orthogonalisation, a projected matrix of several tiles and eigenvectors of several blocks.
        "import hashlib\n"
        "s = random_system(10, 60, 30, seed=5)\n"
        "km = bse.BSETDAKernel(s['nocc'], s['nvirt'], s['naux'], s['delta_qp'], s['df_ia'], s['df_ij'], s['df_ab'],\n"
        "                      s['w0'])\n"
        "rm = km.solve_davidson_with_config(bse.DavidsonConfig(150, 6, 312, 1e-8))\n"
        "many = hashlib.sha256(rm['eigenvalues'].tobytes() + rm['eigenvectors'].tobytes()\n"
        "                      + np.array(rm['residual_norms']).tobytes()).hexdigest()\n"
        "print(r['iterations'], r['eigenvalues'].tobytes().hex(), r['eigenvectors'].tobytes().hex()[:4000],\n"
        "      y.tobytes().hex(), rb['iterations'], rb['eigenvalues'].tobytes().hex(),\n"
        "      rb['eigenvectors'].tobytes().hex()[:4000], many)\n"
    )
    code = code.replace("import tavrel.bse as bse\n", "import tavrel.bse as bse\n" + inspect.getsource(random_system))
    n_cpus = len(os.sched_getaffinity(0))
    outs = {run_python(code, env={"N_CPUS": str(n), "OPENBLAS_NUM_THREADS": str(n)}).stdout.splitlines()[-1]
            for n in sorted({1, 2, min(4, n_cpus), n_cpus})}
    assert len(outs) == 1


# ---- PySCF references -----------------------------------------------------------------------------

# PySCF's OpenMP threads crawl on a loaded machine; these molecules are small enough for one.
@pytest.fixture
def one_omp_thread():
    from pyscf import lib

    with lib.with_omp_threads(1):
        yield


@pytest.fixture(scope="module", params=["6-31g", "def2-svp"])
def df_rhf(request):
    from pyscf import gto, lib, scf

    with lib.with_omp_threads(1):
        mol = gto.M(atom=WATER, basis=request.param, verbose=0)
        mf = scf.RHF(mol).density_fit()
        mf.conv_tol = 1e-12
        mf.kernel()
        return mf, mo_df_tensor(mf), mol.nelectron // 2


@pytest.mark.parametrize("spin", ["singlet", "triplet"])
def test_unscreened_kernel_is_pyscf_tda(df_rhf, spin, one_omp_thread):
    mf, lpq, nocc = df_rhf
    td = mf.TDA()
    td.singlet = spin == "singlet"
    td.nstates = 6
    td.conv_tol = 1e-10
    td.kernel()
    k = build_kernel(lpq, mf.mo_energy, nocc, np.eye(lpq.shape[0]), spin)
    # water/6-31G: all 40 roots, the dense path; def2-SVP: six roots of 95 by Davidson.
    n_roots = k.dimension if k.dimension <= 40 else 6
    r = k.solve_davidson(n_roots, tol_residual=1e-7)
    assert r["all_converged"] and (r["iterations"] == 1) == (n_roots == k.dimension)
    np.testing.assert_allclose(r["eigenvalues"][:6], td.e, rtol=0, atol=1e-7)


def test_statically_screened_kernel_is_pyscf_bse(df_rhf, one_omp_thread):
    """The recipe (w0 from Pi(0) of the quasiparticle energies) against PySCF's BSE in the TDA with the
    same energies: a scissor shift of the mean-field levels stands in for GW energies."""
    from pyscf.gw import bse as pyscf_bse
    from pyscf.gw import gw_ac

    mf, lpq, nocc = df_rhf
    qp = np.array(mf.mo_energy)
    qp[:nocc] -= 0.08
    qp[nocc:] += 0.12
    gw = gw_ac.GWAC(mf)
    gw.mo_energy = qp
    gw.Lpq = lpq
    w0 = static_screening(lpq, qp, nocc)
    for multi, spin in (("s", "singlet"), ("t", "triplet")):
        ref = pyscf_bse.BSE(gw)
        ref.TDA = True
        ref.verbose = 0
        ref_e = ref.full_diagonalization(multi)[0]
        r = build_kernel(lpq, qp, nocc, w0, spin).solve_davidson(5, tol_residual=1e-7)
        assert r["all_converged"]
        np.testing.assert_allclose(r["eigenvalues"], ref_e[:5], rtol=0, atol=1e-9)
        # Screening weakens the electron-hole attraction: the lowest excitation moves up.
        bare = build_kernel(lpq, qp, nocc, np.eye(lpq.shape[0]), spin).solve_davidson(1, tol_residual=1e-7)
        assert r["eigenvalues"][0] > bare["eigenvalues"][0]


# Molecules with symmetry: H is block diagonal over the irreducible representations, and the lowest
# state of a block can lie far down the diagonal order (benzene's fifth triplet starts from the 15th
# diagonal entry of delta_qp in 6-31G). Geometries in Angstrom.
SYMMETRIC = {
    "formaldehyde": "C 0 0 0; O 0 0 1.205; H 0 0.943 -0.587; H 0 -0.943 -0.587",
    "pyridine": "N 0 1.4173 0; C 0 0.7134 1.1440; C 0 -0.6809 1.1963; C 0 -1.3869 0; C 0 -0.6809 -1.1963; "
                "C 0 0.7134 -1.1440; H 0 1.2889 2.0677; H 0 -1.2144 2.1401; H 0 -2.4705 0; H 0 -1.2144 -2.1401; "
                "H 0 1.2889 -2.0677",
    "benzene": "C 0 1.397 0; C 1.2098 0.6985 0; C 1.2098 -0.6985 0; C 0 -1.397 0; C -1.2098 -0.6985 0; "
               "C -1.2098 0.6985 0; H 0 2.481 0; H 2.1486 1.2405 0; H 2.1486 -1.2405 0; H 0 -2.481 0; "
               "H -2.1486 -1.2405 0; H -2.1486 1.2405 0",
}


@pytest.fixture(scope="module")
def symmetric_kernels():
    """TDA kernels of density-fitted RHF (w0 = I) in STO-3G, singlet and triplet, with their dense spectra."""
    from pyscf import gto, lib, scf

    out = {}
    with lib.with_omp_threads(1):
        for name, atom in SYMMETRIC.items():
            mol = gto.M(atom=atom, basis="sto-3g", verbose=0)
            mf = scf.RHF(mol).density_fit()
            mf.conv_tol = 1e-10
            mf.kernel()
            lpq, nocc = mo_df_tensor(mf), mol.nelectron // 2
            for spin in ("singlet", "triplet"):
                k = build_kernel(lpq, mf.mo_energy, nocc, np.eye(lpq.shape[0]), spin)
                h = k.apply_hamiltonian_batch(np.eye(k.dimension))
                out[name, spin] = k, np.linalg.eigvalsh(0.5 * (h + h.T))
    return out


@pytest.mark.parametrize("spin", ["singlet", "triplet"])
@pytest.mark.parametrize("molecule", list(SYMMETRIC))
def test_davidson_finds_the_lowest_states_of_symmetric_molecules(symmetric_kernels, molecule, spin):
    """The n lowest roots for every n, not the lowest of the few symmetry blocks that the unit vectors at
    the n lowest diagonal entries lie in (pyridine's lowest singlet, benzene's fifth triplet were missed
    and reported converged)."""
    k, ref = symmetric_kernels[molecule, spin]
    hartree_ev = 27.211386245988
    for n_roots in range(1, 7):
        for r in (k.solve_davidson(n_roots=n_roots), k.solve(n_roots)):
            assert r["all_converged"], (n_roots, r["residual_norms"])
            err = np.abs(r["eigenvalues"] - ref[:n_roots]).max() * hartree_ev
            assert err < 1e-6, (n_roots, err)
    # The far ends a user picks: many roots, a tight tolerance, the smallest basis limit the solver takes.
    for n_roots, solve in ((20, lambda n: k.solve(n)), (2, lambda n: k.solve_davidson(n, 300, tol_residual=1e-9)),
                           (4, lambda n: k.solve_davidson_with_config(bse.DavidsonConfig(n, 300, 2 * n + 12)))):
        r = solve(n_roots)
        assert r["all_converged"], (n_roots, r["residual_norms"])
        err = np.abs(r["eigenvalues"] - ref[:n_roots]).max() * hartree_ev
        assert err < 1e-6, (n_roots, err)


# The table of molecules with symmetry, C2v to D6h, in STO-3G (geometries in Angstrom, symmetric to the
# sixth decimal). With the unit vectors at the lowest diagonal entries alone, the solver returned a higher
# state in place of a lower one, reported as converged, in 28 of the 936 rows with the default settings.
TABLE_MOLECULES = {
    "water": "O 0 0 0; H 0 0.757481 -0.586504; H 0 -0.757481 -0.586504",                                  # C2v
    "formaldehyde": SYMMETRIC["formaldehyde"],                                                             # C2v
    "ammonia": "N 0 0 0; H 0.938310 0 -0.379102; H -0.469155 0.812600 -0.379102; "
               "H -0.469155 -0.812600 -0.379102",                                                          # C3v
    "methane": "C 0 0 0; H 0.628734 0.628734 0.628734; H 0.628734 -0.628734 -0.628734; "
               "H -0.628734 0.628734 -0.628734; H -0.628734 -0.628734 0.628734",                           # Td
    "ethylene": "C 0 0 0.6695; C 0 0 -0.6695; H 0 0.929906 1.230455; H 0 0.929906 -1.230455; "
                "H 0 -0.929906 1.230455; H 0 -0.929906 -1.230455",                                         # D2h
    "acetylene": "C 0 0 0.6013; C 0 0 -0.6013; H 0 0 1.6644; H 0 0 -1.6644",                              # Dinf-h
    "bf3": "F 0 1.31 0; F -1.134493 -0.655 0; F 1.134493 -0.655 0; B 0 0 0",                              # D3h
    "cyclopropane": "C 0 0.871799 0; C -0.755 -0.435899 0; C 0.755 -0.435899 0; H 0 1.471799 0.92; "
                    "H 0 1.471799 -0.92; H -1.274615 -0.735899 0.92; H -1.274615 -0.735899 -0.92; "
                    "H 1.274615 -0.735899 0.92; H 1.274615 -0.735899 -0.92",                               # D3h
    "pyrazine": "N 0 1.39 0; C -1.203775 0.695 0; C -1.203775 -0.695 0; N 0 -1.39 0; C 1.203775 -0.695 0; "
                "C 1.203775 0.695 0; H -2.139083 1.235 0; H -2.139083 -1.235 0; H 2.139083 -1.235 0; "
                "H 2.139083 1.235 0",                                                                      # D2h
    "benzene": "C 0 1.397 0; C -1.209837 0.6985 0; C -1.209837 -0.6985 0; C 0 -1.397 0; "
               "C 1.209837 -0.6985 0; C 1.209837 0.6985 0; H 0 2.477 0; H -2.145145 1.2385 0; "
               "H -2.145145 -1.2385 0; H 0 -2.477 0; H 2.145145 -1.2385 0; H 2.145145 1.2385 0",           # D6h
}
SCISSOR = 0.15  # Hartree added to the virtual orbital energies


@pytest.fixture(scope="session")
def table_kernels():
    """Per molecule: the DF-PBE data (RI auxiliary basis) and, for orbital energies as they are and with
    the scissor shift, w0 = I and the static W, singlet and triplet, the kernel with the dense
    eigen-decomposition of its matrix (the kernel applied to the identity)."""
    from pyscf import dft, gto, lib

    out = {}
    with lib.with_omp_threads(1):
        for name, atom in TABLE_MOLECULES.items():
            mol = gto.M(atom=atom, basis="sto-3g", verbose=0)
            mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=AUXBASIS)
            mf.grids.level = 0  # orbital energies to a few meV are all the table needs
            mf.conv_tol = 1e-10
            mf.kernel()
            lpq, nocc = mo_df_tensor(mf), mol.nelectron // 2
            kernels = []
            for shift in (0.0, SCISSOR):
                qp = np.array(mf.mo_energy)
                qp[nocc:] += shift
                for screened in (False, True):
                    w0 = static_screening(lpq, qp, nocc) if screened else np.eye(lpq.shape[0])
                    for spin in ("singlet", "triplet"):
                        k = build_kernel(lpq, qp, nocc, w0, spin)
                        h = k.apply_hamiltonian_batch(np.eye(k.dimension))
                        ev, vec = np.linalg.eigh(0.5 * (h + h.T))
                        kernels.append((f"shift={shift} screened={screened} {spin}", k, ev, vec))
            out[name] = kernels
    return out


@pytest.mark.parametrize("molecule", list(TABLE_MOLECULES))
def test_davidson_table_against_dense_diagonalisation(table_kernels, molecule):
    """n_roots 1-12 with the default settings and with max_space n+1, 2n and 3n: every row gives the
    lowest roots of the dense matrix to 1e-6 eV, or is refused (ValueError) because the basis limit is
    below the smallest one the solver takes, 2 n + 12 or the dimension. The default rows converge
    within the default 100 iterations; when n_roots cuts a degenerate set, the last vector lies in its
    space."""
    hartree_ev = 27.211386245988
    for label, k, ev, vec in table_kernels[molecule]:
        dim = k.dimension
        for n in range(1, 13):
            need = min(2 * n + 12, dim) if n < dim else 0
            for max_space in (None, n + 1, 2 * n, 3 * n):
                row = (label, n, max_space)
                if max_space is not None and min(max_space, dim) < need:
                    with pytest.raises(ValueError) as e:
                        k.solve_davidson_with_config(bse.DavidsonConfig(n, max_space=max_space))
                    assert str(e.value) == (f"max_space {max_space} is too small for n_roots {n}: "
                                            f"the solver needs at least {need}"), row
                    continue
                r = k.solve(n) if max_space is None else k.solve_davidson_with_config(
                    bse.DavidsonConfig(n, max_space=max_space))
                m = min(n, dim)
                err = np.abs(r["eigenvalues"] - ev[:m]).max() * hartree_ev
                assert err < 1e-6, (row, err, r["all_converged"])
                if max_space is None:
                    assert r["all_converged"], (row, r["residual_norms"])
                # The last vector lies in the space of the dense eigenvalues degenerate with it.
                same = np.abs(ev - ev[m - 1]) <= 1e-4
                inside = np.linalg.norm(vec[:, same].T @ r["eigenvectors"][:, m - 1])
                assert inside == pytest.approx(1.0, abs=1e-6), (row, inside)


def test_kernel_blocks_layout():
    rng = np.random.default_rng(0)
    lpq = rng.normal(size=(3, 5, 5))
    nocc, nvirt, naux, delta, ia, ij, ab = kernel_blocks(lpq, np.arange(5.0), 2)
    assert (nocc, nvirt, naux) == (2, 3, 3)
    assert delta[1 * 3 + 2] == 4.0 - 1.0
    assert ia[1 * 3 + 2, 1] == lpq[1, 1, 2 + 2] and ij[1 * 2 + 0, 2] == lpq[2, 1, 0]
    assert ab[2 * 3 + 1, 0] == lpq[0, 4, 3]


HA2EV = 27.2114

PYSCF_CHAIN_CODE = f"""
import json, numpy as np
from pyscf import dft, gto
from pyscf.gw import bse, gw_ac
mol = gto.M(atom={WATER!r}, basis="def2-svp", verbose=0)
mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis={AUXBASIS!r}); mf.conv_tol = 1e-11; mf.kernel()
gw = gw_ac.GWAC(mf); gw.vhf_df = True; gw.kernel()
out = {{"qp": np.asarray(gw.mo_energy).tolist()}}
for multi in ("s", "t"):
    b = bse.BSE(gw); b.TDA = True; b.verbose = 0
    out[multi] = b.full_diagonalization(multi)[0][:5].tolist()
print(json.dumps(out))
"""


def test_whole_chain_against_pyscf_g0w0_and_bse(water_dft):
    """DF-PBE -> one evGW cycle (G0W0, Newton) -> BSE-TDA with the static screened interaction, against
    PySCF's G0W0 (analytic continuation, Newton) followed by its own BSE in the TDA.

    With the same quasiparticle energies the two BSE steps agree to rounding (~1e-14 Ha). The chain
    differs only through the quasiparticle energies: HOMO-2 .. LUMO agree to 0.2 meV, but PySCF
    continues Sigma(iw) through 18 other support points, so orbitals far from the Fermi level
    (O 1s, the high virtuals) differ by 0.02-12 eV. The lowest excitations are frontier transitions
    and move by at most ~6 meV (singlets 0.5-4.1 meV, triplets 1.5-5.9 meV)."""
    import json

    ref = json.loads(run_python(PYSCF_CHAIN_CODE, env={"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})
                     .stdout.strip().splitlines()[-1])
    d = water_dft
    lpq, nocc, naux = d["lpq"], d["nocc"], d["naux"]
    full = lpq.transpose(1, 2, 0)
    blocks = [np.ascontiguousarray(b).reshape(-1, naux)
              for b in (full[:nocc, nocc:], full[:, :nocc], full[nocc:, nocc:])]
    import tavrel
    gw = tavrel.evgw(d["mo_energy"], d["mo_occ"], *blocks, np.zeros((naux, 1)), d["vxc"], max_cycle=1, nfreq=100,
                     qp_solver="newton", verbose=0)
    qp, qp_ref = gw["qp_energies"], np.array(ref["qp"])
    frontier = slice(nocc - 3, nocc + 1)
    assert np.abs(qp[frontier] - qp_ref[frontier]).max() * HA2EV < 1e-3
    for multi, spin in (("s", "singlet"), ("t", "triplet")):
        ref_e = np.array(ref[multi])
        # The BSE step alone: PySCF's quasiparticle energies in both.
        same = build_kernel(lpq, qp_ref, nocc, static_screening(lpq, qp_ref, nocc), spin).solve_davidson(
            5, tol_residual=1e-7)
        np.testing.assert_allclose(same["eigenvalues"], ref_e, rtol=0, atol=1e-9)
        # The whole chain.
        r = build_kernel(lpq, qp, nocc, static_screening(lpq, qp, nocc), spin).solve_davidson(5, tol_residual=1e-7)
        assert r["all_converged"]
        assert np.abs(r["eigenvalues"] - ref_e).max() * HA2EV < 0.01


@pytest.mark.parametrize("cls,use", [
    (bse.DavidsonConfig, repr), (bse.DavidsonConfig, lambda c: c.n_roots), (bse.BSETDAKernel, repr),
    (bse.BSETDAKernel, lambda k: k.nocc), (bse.BSETDAKernel, lambda k: k.solve(1)),
    (bse.BSETDAKernel, lambda k: k.apply_hamiltonian(np.zeros(4))),
    (None, lambda _: build_kernel_for_config_check().solve_davidson_with_config(
        bse.DavidsonConfig.__new__(bse.DavidsonConfig))),
])
def test_objects_made_without_init_hold_no_value(cls, use):
    obj = cls.__new__(cls) if cls is not None else None
    with pytest.raises(TypeError, match="object is not initialised"):
        use(obj)


def build_kernel_for_config_check():
    n = 2
    return bse.BSETDAKernel(1, 2, n, np.ones(2), np.ones((2, n)), np.ones((1, n)), np.ones((4, n)), np.eye(n))
