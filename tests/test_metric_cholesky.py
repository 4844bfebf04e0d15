"""compute_cholesky_metric: the factor of the two-centre Coulomb metric, checked against NumPy's Cholesky
factor where the standard path runs and against the metric itself (L @ L.T) on the pivoted and
eigenvalue paths; the method choice, its log records and the refusals."""
import hashlib
import json

import numpy as np
import pytest
from pyscf import df, gto

import tavrel
from conftest import run_python

WATER = "O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692"
BENZENE = """C 0.000 1.396 0; C 1.209 0.698 0; C 1.209 -0.698 0; C 0.000 -1.396 0; C -1.209 -0.698 0;
C -1.209 0.698 0; H 0.000 2.479 0; H 2.147 1.240 0; H 2.147 -1.240 0; H 0.000 -2.479 0; H -2.147 -1.240 0;
H -2.147 1.240 0"""


def aux_metric(atom, basis, auxbasis):
    mol = gto.M(atom=atom, basis=basis, verbose=0)
    return df.addons.make_auxmol(mol, auxbasis).intor("int2c2e")


def spd(n, eigenvalues=None, seed=0):
    """A symmetric matrix with the given spectrum (default: well conditioned, in [1, 10])."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    w = np.linspace(1.0, 10.0, n) if eigenvalues is None else np.asarray(eigenvalues, float)
    a = (q * w) @ q.T
    return (a + a.T) / 2


def assert_factor_matches_numpy(metric):
    out = tavrel.compute_cholesky_metric(metric)
    ref = np.linalg.cholesky(metric)
    np.testing.assert_allclose(out["L"], ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())
    assert out["L"].flags.c_contiguous and out["naux"] == metric.shape[0]
    w = np.linalg.eigvalsh(metric)
    assert out["condition_number"] == pytest.approx(w[-1] / w[0], rel=1e-8)


# ---- the standard path -----------------------------------------------------------------------------

# 257, 512, 1100: several blocks of 256 columns (one row below the first block; whole blocks; a part block)
@pytest.mark.parametrize("n", [1, 40, 100, 101, 257, 300, 512, 1100])
def test_standard_factor_equals_numpy_on_both_sides_of_the_blocked_threshold(n):
    assert_factor_matches_numpy(spd(n, seed=n))


def test_standard_factor_of_strided_and_column_major_views():
    a = spd(150, seed=3)
    big = np.zeros((300, 300))
    big[::2, ::2] = a
    for view in (np.asfortranarray(a), big[::2, ::2]):
        np.testing.assert_allclose(tavrel.compute_cholesky_metric(view)["L"], np.linalg.cholesky(a),
                                   rtol=1e-12, atol=1e-12 * np.sqrt(10))


def test_real_metric_of_water_takes_the_standard_path():
    v = aux_metric(WATER, "def2-svp", "def2-svp-ri")  # kappa ~ 1e5
    assert_factor_matches_numpy(v)


@pytest.mark.parametrize("basis", ["def2-svp", "def2-tzvp"])
def test_real_metric_of_benzene_is_reconstructed(basis):
    # kappa ~ 2e7 and 4e7: the pivoted path over several panels (372 and 546 functions).
    v = aux_metric(BENZENE, basis, basis + "-ri")
    out = tavrel.compute_cholesky_metric(v)
    l = out["L"]
    assert l.shape == v.shape
    np.testing.assert_allclose(l @ l.T, v, rtol=0, atol=1e-11 * np.abs(v).max())
    np.testing.assert_allclose(np.linalg.eigvalsh(l @ l.T), np.linalg.eigvalsh(v), rtol=1e-6, atol=1e-12)


# ---- pivoted and eigenvalue paths: L @ L.T against the metric -----------------------------------

@pytest.mark.parametrize("eigenvalues", [
    [1.0, 5e-8],                                  # diag(1, 5e-8): kappa 2e7
    np.r_[5e-8, np.geomspace(1e-3, 1.0, 199)],   # kappa 2e7, one eigenvalue below 1e-6, several panels
])
def test_pivoted_factor_rows_are_in_the_metric_order(eigenvalues):
    n = len(eigenvalues)
    v = np.diag(eigenvalues) if n == 2 else spd(n, eigenvalues, seed=11)
    l = tavrel.compute_cholesky_metric(v)["L"]
    assert l.shape == (n, n)
    # Pivoted, not eigenvector columns: some ordering of the rows makes the factor lower triangular.
    if n > 2:
        assert sorted(np.count_nonzero(l, axis=1)) == list(range(1, n + 1))
    np.testing.assert_allclose(l @ l.T, v, rtol=0, atol=1e-13)


def test_rank_deficient_metric_gives_the_projection_onto_its_range():
    # Exactly singular (rank 30 of 60): rounding leaves eigenvalues of either sign near zero.
    rng = np.random.default_rng(4)
    b = rng.standard_normal((60, 30))
    v = b @ b.T
    out = tavrel.compute_cholesky_metric(v)
    l = out["L"]
    assert l.shape == (60, 30) and out["condition_number"] == np.inf
    w, u = np.linalg.eigh(v)
    keep = w > 1e-8
    np.testing.assert_allclose(l @ l.T, (u[:, keep] * w[keep]) @ u[:, keep].T, atol=1e-11 * w[-1])
    np.testing.assert_allclose(np.linalg.eigvalsh(l.T @ l), w[keep], rtol=1e-10)


def test_two_small_eigenvalues_take_the_eigenvalue_path():
    v = np.diag([1.0, 5e-7, 5e-7])
    l = tavrel.compute_cholesky_metric(v)["L"]
    assert l.shape == (3, 3)
    np.testing.assert_allclose(l @ l.T, v, atol=1e-20)


# ---- refusals -----------------------------------------------------------------------------------

PREFIX = "Failed to compute Cholesky factorization: "


@pytest.mark.parametrize("metric,message", [
    (np.zeros((3, 4)), "Invalid input: Metric matrix must be square, got shape [3, 4]"),
    (np.zeros((0, 0)), "Invalid input: Metric matrix must not be empty"),
    (np.array([[1.0, 2.0], [2.0, 1.0]]), "Numerical error: Matrix is not positive definite: min eigenvalue = -1.00e0"),
    (np.array([[1.0, 0.5], [0.5 + 2e-10, 1.0]]),
     "Numerical error: Matrix not symmetric at [0,1]: 5.000000e-1 != 5.000000e-1 (diff: 2.00e-10)"),
    (np.array([[1.0, 0.5, 0.0], [0.5, 1.0, 0.9], [1.0, 0.0, 1.0]]),
     "Numerical error: Matrix not symmetric at [0,2]: 0.000000e0 != 1.000000e0 (diff: 1.00e0)"),
    (np.array([[1.0, np.nan], [np.nan, 1.0]]), "Numerical error: Metric matrix contains a non-finite value at [0,1]: NaN"),
    (np.diag([1.0, np.inf]), "Numerical error: Metric matrix contains a non-finite value at [1,1]: inf"),
    (np.zeros((4, 4)), "Numerical error: Eigenvalue factorization kept no eigenpair: no eigenvalue above the "
                       "threshold 1.00e-7 (max eigenvalue 0.00e0)"),
])
def test_refused_metrics(metric, message):
    with pytest.raises(RuntimeError) as e:
        tavrel.compute_cholesky_metric(metric)
    assert str(e.value) == PREFIX + message


def test_asymmetry_within_the_tolerance_passes():
    v = np.array([[1.0, 0.5], [0.5 + 5e-11, 1.0]])
    assert tavrel.compute_cholesky_metric(v)["L"].shape == (2, 2)


@pytest.mark.parametrize("arg", [np.ones(3), np.eye(3, dtype=np.int64), np.eye(3, dtype=np.float32), [[1.0]], None])
def test_arguments_that_are_not_a_float64_matrix(arg):
    with pytest.raises(TypeError, match="metric"):
        tavrel.compute_cholesky_metric(arg)


def test_the_metric_is_not_modified():
    v = spd(120, np.geomspace(1e-8, 1.0, 120), seed=2)
    keep = v.copy()
    tavrel.compute_cholesky_metric(v)
    assert np.array_equal(v, keep)


# ---- thread counts ---------------------------------------------------------------------------------

FACTOR_CHILD = r"""
import hashlib, os
import numpy as np
if os.environ["CPUS"] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import tavrel
if os.environ["POOL_FIRST"] == "yes":
    tavrel.compute_epsilon_inverse(2.0 * np.eye(256))  # a loop on the process pool builds it first
for name in ("standard", "pivoted"):
    l = tavrel.compute_cholesky_metric(np.load(name + ".npy"))["L"]
    print(name, hashlib.sha256(l.tobytes()).hexdigest(), flush=True)
"""


def test_factor_is_the_same_at_every_thread_count(tmp_path):
    """The standard factor (three blocks of 256 columns) and the pivoted one (panels of 64 columns, the
    trailing matrix in tiles) on pools of one thread, of the configured size on one CPU (4 threads) and
    on all CPUs, and of this process: the same bytes, and NumPy's factor to rounding."""
    metrics = {"standard": spd(700, np.linspace(1.0, 5000.0, 700), seed=11),
               "pivoted": spd(600, np.geomspace(1e-5, 1e3, 600), seed=12)}
    expected = []
    for name, v in metrics.items():
        np.save(tmp_path / (name + ".npy"), v)
        l = tavrel.compute_cholesky_metric(v)["L"]
        if name == "standard":
            ref = np.linalg.cholesky(v)
            np.testing.assert_allclose(l, ref, rtol=0, atol=1e-13 * np.abs(ref).max())
        else:
            np.testing.assert_allclose(l @ l.T, v, rtol=0, atol=1e-13 * np.abs(v).max())
        expected.append(f"{name} {hashlib.sha256(l.tobytes()).hexdigest()}")
    env = {"TAVREL_LOG": "tavrel_core::df::parallel=debug,tavrel_core::pool=trace"}
    for cpus, pool_first, pool_note in [
        ("one", "yes", "Thread pool already initialized with 1 threads (requested: 4)"),
        ("one", "no", "Thread pool configured: 4 threads"),
        ("all", "yes", "Thread pool already initialized with"),
        ("all", "no", "Thread pool configured:"),
    ]:
        out = run_python(FACTOR_CHILD, env={**env, "CPUS": cpus, "POOL_FIRST": pool_first}, cwd=tmp_path).stdout
        assert pool_note in out, (cpus, pool_first)
        assert [line for line in out.splitlines() if not line.startswith("{")] == expected, (cpus, pool_first)


# ---- the log: method choice, acceptance and the retry ----------------------------------------------

LOG_CHILD = r"""
import numpy as np, tavrel
rng = np.random.default_rng(8)
q, _ = np.linalg.qr(rng.standard_normal((4, 4)))
scaled = 1e40 * ((q * [1.0, 2.0, 3.0, 4.0]) @ q.T)
scaled = (scaled + scaled.T) / 2
cases = {
    "identity": np.eye(3),
    "pivoted": np.diag([1.0, 5e-8]),
    "pivoted_edge": np.diag([1.0, 1e-7]),
    "eigen": np.diag([1.0, 5e-7, 5e-7]),
    "scaled": scaled,
    "blocked": np.eye(101) * 2.0,
}
for name, m in cases.items():
    print("== " + name, flush=True)
    try:
        r = tavrel.compute_cholesky_metric(m)
        print("ok", r["L"].shape, flush=True)
    except Exception as e:
        print("error " + str(e), flush=True)
"""


@pytest.fixture(scope="module")
def logs():
    out, current = {}, None
    proc = run_python(LOG_CHILD, env={"TAVREL_LOG": "tavrel_core=debug"})
    for line in proc.stdout.splitlines():
        if line.startswith("== "):
            current = out[line[3:]] = {"records": [], "outcome": None}
        elif line.startswith("{") and current is not None:
            current["records"].append(json.loads(line))
        elif current is not None:
            current["outcome"] = line
    return out


def messages(section, level=None):
    return [r["fields"]["message"] for r in section["records"]
            if (level is None or r["level"] == level) and r["fields"]["message"] != "close"]


def test_identity_log(logs):
    info = messages(logs["identity"], "INFO")
    assert info == ["Computing Cholesky factorization of 3x3 metric matrix", "Metric matrix condition number: 1.00e0",
                    "Cholesky factorization completed successfully (reconstruction error: 0.00e0)"]
    spans = {r["span"]["name"]: r["span"] for r in logs["identity"]["records"] if "span" in r}
    assert spans["compute_cholesky_v"]["tol"] == "None"
    outer = [r for r in logs["identity"]["records"] if r["fields"]["message"] == "close"][-1]["span"]
    assert outer == {"name": "compute_cholesky_v_with_tolerance", "tol": "None", "recon_tol": "Some(0.01)"}


def test_pivoted_choice_and_acceptance_tolerance(logs):
    warn = messages(logs["pivoted"], "WARN")
    assert warn == ["Metric matrix is ill-conditioned (κ = 2.00e7), using pivoted Cholesky"]
    assert "Pivoted Cholesky completed with rank 2/2 (effective tolerance: 1.00e-10, κ=2.00e7)" in \
        messages(logs["pivoted"])
    assert "Permutation: [0, 1]" in messages(logs["pivoted"], "DEBUG")
    assert messages(logs["pivoted_edge"], "WARN") == [
        "Metric matrix is ill-conditioned (κ = 1.00e7), using pivoted Cholesky"]


def test_eigenvalue_choice(logs):
    m = messages(logs["eigen"])
    assert ("Metric matrix is rank-deficient or extremely ill-conditioned (min eigenvalue=5.00e-7, rank=3/3, "
            "κ=2.00e6), using eigenvalue decomposition") in m
    assert "Computing eigenvalue factorization with rank=3/3 (tolerance=1.00e-10)" in m
    assert "Eigenvalue factorization threshold: 1.00e-10 (condition number: 2.00e6)" in m
    assert "Building L matrix: naux=3, actual_rank=3, valid_indices=[0, 1, 2]" in m
    assert "Eigenvalue factorization completed: rank=3/3, min_eigval=5.00e-7, max_eigval=1.00e0" in m


def test_retry_refuses_a_factor_that_fails_again(logs):
    # A well-conditioned metric scaled by 1e40: the exact factor's error measure is about 1e4, far above
    # the standard tolerance for kappa <= 1e6. The retry computes the same factor and must refuse it too.
    s = logs["scaled"]
    assert s["outcome"].startswith("error Failed to compute Cholesky factorization: Numerical error: "
                                   "Cholesky reconstruction error ")
    assert s["outcome"].endswith("for well-conditioned matrix (κ=4.00e0)")
    m = messages(s)
    assert "Reconstruction check failed with default tolerance, retrying with user tolerance" in m
    assert "Computing Cholesky factorization of 4x4 metric matrix with relaxed tolerance" in m
    assert not any("completed" in x for x in m)


def test_blocked_path_records_its_thread_configuration(logs):
    records = logs["blocked"]["records"]
    assert "Using parallel Cholesky for 101x101 matrix" in messages(logs["blocked"], "DEBUG")
    par = [r for r in records if r["target"] == "tavrel_core::df::parallel"]
    assert [r["fields"]["message"] for r in par if r["level"] == "INFO" and "Cholesky" in r["fields"]["message"]] == [
        "Parallel Cholesky factorization of 101x101 matrix", "Parallel Cholesky factorization completed"]
    assert all(r["span"]["name"] == "cholesky_parallel_optimized" for r in par)
    assert par[-1]["span"]["thread_config"].startswith("Some(ThreadPoolConfig { num_threads: ")
