"""tavrel_core.validation: statistics kernels, the bootstrap interval, BenchmarkResult, ValidationStats and
the pooled statistics, against NumPy / SciPy references."""
import math
import sys

import numpy as np
import pytest
from scipy import stats as sps

import tavrel_core
from conftest import log_record_lines, run_python

V = tavrel_core.validation


def vector_path():
    """Whether this CPU takes the four-lane kernel (AVX2 and FMA, which the kernel reports only with
    operating-system support)."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                return {"avx2", "fma"} <= flags
    return False


def mad_reference(c, r):
    """The summation order of the path this CPU takes, replayed in Python floats (IEEE doubles)."""
    n = len(c)
    if n == 0:
        return 0.0
    d = [abs(float(x) - float(y)) for x, y in zip(c, r)]
    if not vector_path():
        s = 0.0
        for x in d:
            s += x
        return s / n
    lanes = [0.0, 0.0, 0.0, 0.0]
    for b in range(n // 4):
        for j in range(4):
            lanes[j] += d[4 * b + j]
    t = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]
    for i in range(4 * (n // 4), n):
        t += d[i]
    return t / n


def pair(n, seed=0):
    rng = np.random.default_rng(seed)
    r = rng.uniform(-20.0, -5.0, n)
    return r + rng.normal(0.0, 0.3, n), r


# ---- kernels ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 33, 1000])
def test_mad_is_bit_exact_on_this_path_and_close_to_numpy(n):
    c, r = pair(n, seed=n)
    got = V.compute_mad_simd(c, r)
    assert got == mad_reference(c, r)
    assert got == pytest.approx(np.mean(np.abs(c - r)) if n else 0.0, rel=1e-13)


def test_rmse_and_correlation_against_numpy_and_scipy():
    c, r = pair(500, seed=7)
    assert V.compute_rmse(c, r) == pytest.approx(np.sqrt(np.mean((c - r) ** 2)), rel=1e-13)
    assert V.compute_correlation(c, r) == pytest.approx(sps.pearsonr(c, r).statistic ** 2, rel=1e-12)
    x = np.array([1.0, 2.0, 3.0])
    assert V.compute_correlation(x, x[::-1].copy()) == pytest.approx(1.0)  # R², sign lost
    assert math.isnan(V.compute_rmse(np.zeros(0), np.zeros(0)))
    assert V.compute_mad_simd(np.zeros(0), np.zeros(0)) == 0.0


@pytest.mark.parametrize("x,y", [
    ([1.0, 2.0, 3.0], [5.0, 5.0, 5.0]),         # a constant reference
    ([0.1, 0.1, 0.1], [1.0, 2.0, 3.0]),         # constant whose mean is not exact
    ([-13.6], [-13.5]),                         # a single point
    ([0.0, 0.0], [0.0, 0.0]),
    ([1.0, np.nan], [2.0, 3.0]),
])
def test_correlation_without_spread_has_no_value(x, y):
    assert math.isnan(V.compute_correlation(np.array(x), np.array(y)))


def test_small_but_real_spread_still_correlates():
    x = 1e-6 * np.arange(5.0)
    assert V.compute_correlation(x, 3.0 * x + 1.0) == pytest.approx(1.0, rel=1e-9)


def modified_z_outliers(values, threshold):
    v = np.asarray(values)
    if v.size < 3:
        return []
    mad = sps.median_abs_deviation(v, scale=1.0)
    if mad * 1.4826 < 1e-10:
        return []
    z = 0.6745 * np.abs(v - np.median(v)) / mad
    return [int(i) for i in np.flatnonzero(z > threshold)]


@pytest.mark.parametrize("values,threshold,expected", [
    ([1, 2, 3, 4, 100], 3.5, [4]),
    ([1, 2, 3, 4, 9], 3.5, [4]),     # z = 0.6745 * 6 = 4.05: an outlier of the standard score
    ([1, 1, 1, 1, 100], 3.5, []),     # MAD 0
    ([1, 2], 0.0, []),
    ([1, 2, 3, 4, 5], 0.6745, [0, 4]),  # z of 2 and 4 equals the threshold: not outliers
])
def test_outliers_are_the_standard_modified_z_score(values, threshold, expected):
    v = np.array(values, dtype=float)
    assert V.detect_outliers(v, threshold) == expected == modified_z_outliers(v, threshold)


def test_outliers_on_random_data_match_scipy():
    rng = np.random.default_rng(11)
    v = np.concatenate([rng.normal(size=400), [8.0, -9.0, 30.0]])
    rng.shuffle(v)
    for t in (2.0, 3.5, 5.0):
        assert V.detect_outliers(v, t) == modified_z_outliers(v, t)
    w = v.copy()
    V.detect_outliers(w, 3.5)
    assert np.array_equal(w, v)


def test_outliers_with_nan_sort_last_and_are_never_flagged():
    v = np.array([np.nan] * 5 + [1.0, 2.0, 3.0, 4.0, 100.0] * 6)
    got = V.detect_outliers(v, 3.5)
    assert got == [5 + 5 * k + 4 for k in range(6)]


# ---- argument and kernel errors ---------------------------------------------------------------------

A3, A4 = np.zeros(3), np.zeros(4)
LEN = "Invalid input: Array lengths must match"
NONEMPTY = "Invalid input: Arrays must be non-empty with matching lengths"


@pytest.mark.parametrize("call,exc,text", [
    (lambda: V.compute_mad_simd(A3, A4), RuntimeError, "MAD computation failed: " + LEN),
    (lambda: V.compute_rmse(A3, A4), RuntimeError, "RMSE computation failed: " + LEN),
    (lambda: V.compute_correlation(A3, A4), RuntimeError, "Correlation computation failed: " + NONEMPTY),
    (lambda: V.compute_correlation(A3[:0], A3[:0]), RuntimeError, "Correlation computation failed: " + NONEMPTY),
    (lambda: V.bootstrap_confidence_interval(A3, A4, 10, 0.95), RuntimeError, "Bootstrap CI failed: " + LEN),
    (lambda: V.compute_mad_simd(np.zeros(8)[::2], A4), TypeError, "The given array is not contiguous"),
    (lambda: V.compute_rmse(A4, np.zeros(8)[::-2]), TypeError, "The given array is not contiguous"),
    (lambda: V.detect_outliers(np.zeros(8)[::2], 3.5), TypeError, "The given array is not contiguous"),
    (lambda: V.bootstrap_confidence_interval(A4, np.zeros(8)[::2], 10, 0.95), TypeError,
     "The given array is not contiguous"),
    (lambda: V.compute_mad_simd([1.0], A3), TypeError, "argument 'calculated': "),
    (lambda: V.compute_correlation(A3, A3.astype(np.float32)), TypeError, "argument 'y': "),
    (lambda: V.compute_rmse(A3.astype(np.int64), A3), TypeError, "argument 'calculated': "),
    (lambda: V.detect_outliers(np.zeros((2, 2)), 1.0), TypeError, "argument 'values': "),
    (lambda: V.detect_outliers(A3, "1"), TypeError, "argument 'threshold': "),
    (lambda: V.bootstrap_confidence_interval(A3, A3, -1, 0.95), OverflowError, ""),
    (lambda: V.bootstrap_confidence_interval(A3, A3, 2.0, 0.95), TypeError, "argument 'n_bootstrap': "),
    (lambda: V.bootstrap_confidence_interval(A3, A3, 0, 0.95), ValueError, "n_bootstrap must be at least 1"),
    (lambda: V.bootstrap_confidence_interval(A3[:0], A3[:0], 10, 0.95), ValueError,
     "calculated and reference must not be empty"),
    (lambda: V.bootstrap_confidence_interval(np.array([1.0, np.nan]), np.ones(2), 10, 0.95), ValueError,
     "|calculated - reference| is NaN at index 1: a replicate drawing it has no value"),
    (lambda: V.bootstrap_confidence_interval(np.array([np.inf]), np.array([np.inf]), 1, 0.95), ValueError,
     "|calculated - reference| is NaN at index 0"),
    (lambda: V.compute_mad_simd(A3), TypeError,
     "compute_mad_simd() missing 1 required positional argument: 'reference'"),
    (lambda: V.compute_correlation(x=A3, y=A3, z=A3), TypeError,
     "compute_correlation() got an unexpected keyword argument 'z'"),
])
def test_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("level", [0.0, 1.0, 1.5, -1.0, float("nan"), float("inf")])
def test_confidence_level_outside_the_open_unit_interval_is_refused(level):
    with pytest.raises(ValueError, match="^confidence_level must lie strictly between 0 and 1, got "):
        V.bootstrap_confidence_interval(A3, A3 + 1.0, 10, level)


# ---- bootstrap ------------------------------------------------------------------------------------

def test_bootstrap_agrees_with_a_numpy_percentile_bootstrap():
    c, r = pair(200, seed=3)
    d = np.abs(c - r)
    b, level = 4000, 0.9
    rng = np.random.default_rng(5)
    reps = d[rng.integers(0, d.size, (b, d.size))].mean(axis=1)
    alpha = (1.0 - level) * 0.5
    ref = np.sort(reps)[[int(alpha * b), int((1.0 - alpha) * b)]]
    lo, hi = V.bootstrap_confidence_interval(c, r, b, level)
    spread = reps.std()
    assert abs(lo - ref[0]) < 0.3 * spread and abs(hi - ref[1]) < 0.3 * spread
    assert lo < d.mean() < hi


def test_bootstrap_exact_cases():
    r = np.arange(-40.0, -3.0)
    assert V.bootstrap_confidence_interval(r, r.copy(), 500, 0.95) == (0.0, 0.0)
    assert V.bootstrap_confidence_interval(r + 0.5, r, 500, 0.95) == (0.5, 0.5)   # a constant offset
    assert V.bootstrap_confidence_interval(np.array([2.0]), np.array([-1.25]), 7, 0.5) == (3.25, 3.25)
    lo, hi = V.bootstrap_confidence_interval(*pair(50), 1, 0.95)    # one replicate: both bounds
    assert lo == hi and np.abs(np.subtract(*pair(50))).min() <= lo <= np.abs(np.subtract(*pair(50))).max()
    assert V.bootstrap_confidence_interval(np.array([np.inf, 1.0]), np.zeros(2), 50, 0.95)[1] == np.inf


def test_bootstrap_is_random_from_call_to_call():
    c, r = pair(100)
    assert len({V.bootstrap_confidence_interval(c, r, 200, 0.95) for _ in range(5)}) > 1


CHILD = """
import os, sys, numpy as np
if sys.argv[-1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import tavrel_core
V = tavrel_core.validation
r = np.arange(-300.0, -3.0)
print(V.bootstrap_confidence_interval(r, r.copy(), 3000, 0.95),
      V.bootstrap_confidence_interval(r + 0.25, r, 3000, 0.95),
      V.bootstrap_confidence_interval(np.array([2.0]), np.array([-1.5]), 3000, 0.9))
"""


def test_deterministic_intervals_are_the_same_at_one_and_all_threads():
    import subprocess
    outs = [subprocess.run([sys.executable, "-c", CHILD, mode], capture_output=True, text=True,
                           check=True).stdout.splitlines()[-1] for mode in ("one", "all")]
    assert outs[0] == outs[1] == "(0.0, 0.0) (0.25, 0.25) (3.5, 3.5)"


# ---- BenchmarkResult ----------------------------------------------------------------------------------

def water(**over):
    kw = dict(molecule="H2O", basis_set="def2-TZVP", aux_basis="def2-TZVP-RI", qp_energies=[-0.5, 0.1],
              z_factors=[0.9, 0.9], reference_energies=[-0.45, 0.12], homo_idx=0, lumo_idx=1, wall_time=2.0)
    kw.update(over)
    return V.BenchmarkResult(**kw)


def test_benchmark_result_fields_and_repr():
    r = water()
    assert repr(r) == str(r) == ("BenchmarkResult(molecule='H2O', basis='def2-TZVP', IP_error=0.050 eV, "
                                 "EA_error=0.020 eV, converged=true)")
    assert r.deviations == [abs(-0.5 + 0.45), abs(0.1 - 0.12)]
    assert (r.ip_error, r.ea_error) == (abs(-0.5 + 0.45), abs(0.1 - 0.12))
    assert (r.molecule, r.basis_set, r.aux_basis, r.wall_time, r.converged) == ("H2O", "def2-TZVP", "def2-TZVP-RI",
                                                                             2.0, True)
    assert r.qp_energies == [-0.5, 0.1] and r.z_factors == [0.9, 0.9] and r.reference_energies == [-0.45, 0.12]
    assert r.mad() == (abs(-0.5 + 0.45) + abs(0.1 - 0.12)) / 2
    r.qp_energies.append(1.0)
    assert r.qp_energies == [-0.5, 0.1]
    assert r.passes_threshold(r.ip_error) and not r.passes_threshold(0.03)
    assert not r.passes_threshold(float("nan"))
    assert r.passes_threshold(threshold_ev=np.float64(1.0))
    with pytest.raises(AttributeError):
        r.ip_error = 0.0
    with pytest.raises(AttributeError):
        r.extra = 1
    assert type(r).__module__ == "builtins" and repr(type(r)) == "<class 'BenchmarkResult'>"
    assert V.BenchmarkResult.__doc__ == "Python-exposed benchmark result"


@pytest.mark.parametrize("error,text", [(0.0625, "0.062"), (0.1875, "0.188"), (1.0, "1.000"), (0.1234, "0.123"),
                                        (float("nan"), "NaN"), (float("inf"), "inf")])
def test_three_decimal_form(error, text):
    r = water(qp_energies=[error], reference_energies=[0.0], lumo_idx=5)
    assert repr(r) == f"BenchmarkResult(molecule='H2O', basis='def2-TZVP', IP_error={text} eV, EA_error=0.000 eV, " \
                      "converged=true)"


def test_benchmark_result_lengths_and_indices():
    r = water(qp_energies=(1.0, 2.0, 3.0, 4.0), reference_energies=np.array([1.5, 1.0]), homo_idx=5, lumo_idx=3)
    assert r.deviations == [0.5, 1.0] and r.mad() == 0.75
    assert r.ip_error == 0.0 and r.ea_error == 0.0
    assert water(qp_energies=[], reference_energies=[], z_factors=[]).mad() == 0.0


@pytest.mark.parametrize("over,exc,text", [
    (dict(homo_idx=-1), OverflowError, ""),
    (dict(lumo_idx=2**64), OverflowError, ""),
    (dict(homo_idx=1.0), TypeError, "argument 'homo_idx': "),
    (dict(qp_energies="abc"), TypeError, "argument 'qp_energies': "),
    (dict(reference_energies=[1.0, "x"]), TypeError, "argument 'reference_energies': "),
    (dict(z_factors={1.0}), TypeError, "argument 'z_factors': "),
    (dict(molecule=b"H2O"), TypeError, "argument 'molecule': "),
    (dict(wall_time="2"), TypeError, "argument 'wall_time': "),
])
def test_benchmark_result_argument_errors(over, exc, text):
    with pytest.raises(exc) as info:
        water(**over)
    assert type(info.value) is exc and str(info.value).startswith(text)


def test_methods_refuse_other_objects():
    with pytest.raises(TypeError):
        V.BenchmarkResult.mad(5)
    with pytest.raises(TypeError):
        V.BenchmarkResult.__new__(V.BenchmarkResult).mad()
    with pytest.raises(TypeError):
        V.ValidationStats()
    with pytest.raises(TypeError, match="BenchmarkResult.__new__"):
        V.BenchmarkResult("H2O")


# ---- pooled statistics --------------------------------------------------------------------------------

def make_results(seed=0, sizes=(3, 5, 4, 6)):
    rng = np.random.default_rng(seed)
    out = []
    for k, n in enumerate(sizes):
        ref = rng.uniform(-20, -5, n)
        calc = ref + rng.normal(0.0, 0.2, n)
        out.append(V.BenchmarkResult(f"m{k}", "def2-TZVP", "def2-TZVP-RI", calc, np.ones(n), ref, 0, 1, 1.0))
    return out


def test_pooled_statistics_against_numpy():
    results = make_results()
    s = V.compute_validation_stats(results)
    c = np.concatenate([r.qp_energies for r in results])
    ref = np.concatenate([r.reference_energies for r in results])
    d = np.abs(c - ref)
    assert s.mad == V.compute_mad_simd(c, ref) == mad_reference(c, ref)
    assert s.rmse == pytest.approx(np.sqrt(np.mean((c - ref) ** 2)), rel=1e-13)
    assert s.correlation == pytest.approx(sps.pearsonr(c, ref).statistic ** 2, rel=1e-12)
    assert s.max_error == d.max() and s.n_samples == d.size
    assert s.outlier_indices == modified_z_outliers(d, 3.5) and s.n_outliers == len(s.outlier_indices)
    assert s.per_molecule_mad == {r.molecule: pytest.approx(np.mean(r.deviations)) for r in results}
    assert s.mad_ci_lower <= s.mad <= s.mad_ci_upper
    d_ = s.to_dict()
    assert set(d_) == {"mad", "rmse", "max_error", "correlation", "n_samples", "mad_ci_lower", "mad_ci_upper",
                       "n_outliers", "outlier_indices", "per_molecule_mad"}
    assert d_["mad"] == s.mad and d_["outlier_indices"] == s.outlier_indices
    assert d_["per_molecule_mad"] == s.per_molecule_mad
    assert s.summary() == repr(s) == (f"MAD: {s.mad:.3f} eV, RMSE: {s.rmse:.3f} eV, R\u00b2: {s.correlation:.3f}, "
                                      f"Max: {s.max_error:.3f} eV, N: {s.n_samples}, Outliers: {s.n_outliers}")
    assert type(s).__module__ == "builtins"


def test_pooled_bootstrap_agrees_with_numpy():
    results = make_results(seed=4, sizes=(40, 40, 40))
    d = np.concatenate([r.deviations for r in results])
    rng = np.random.default_rng(1)
    reps = d[rng.integers(0, d.size, (20000, d.size))].mean(axis=1)
    lo, hi = np.percentile(reps, [2.5, 97.5])
    s = V.compute_validation_stats(results)
    # 100 replicates: each bound is an order statistic with a spread of about 0.3 replicate deviations.
    assert abs(s.mad_ci_lower - lo) < 1.5 * reps.std() and abs(s.mad_ci_upper - hi) < 1.5 * reps.std()
    assert s.mad_ci_lower < s.mad < s.mad_ci_upper


def test_empty_results_and_summaries():
    s = V.compute_validation_stats([])
    assert s.summary() == "MAD: 0.000 eV, RMSE: 0.000 eV, R\u00b2: 0.000, Max: 0.000 eV, N: 0, Outliers: 0"
    assert (s.mad, s.correlation, s.n_samples, s.outlier_indices, s.per_molecule_mad) == (0.0, 0.0, 0, [], {})


def test_constant_offset_and_outlier_positions():
    ref = np.arange(-12.0, -4.0)
    a = V.BenchmarkResult("a", "b", "c", ref[:4] + 0.25, [], ref[:4], 0, 1, 0.0)
    b = V.BenchmarkResult("b", "b", "c", ref[4:] + 0.25, [], ref[4:], 0, 1, 0.0)
    s = V.compute_validation_stats((a, b))
    assert (s.mad, s.mad_ci_lower, s.mad_ci_upper, s.rmse, s.max_error) == (0.25,) * 5
    assert s.correlation == 1.0 and s.outlier_indices == []
    a = V.BenchmarkResult("a", "b", "c", ref[:4] + [0.2, 0.3, 0.22, 0.28], [], ref[:4], 0, 1, 0.0)
    b = V.BenchmarkResult("b", "b", "c", ref[4:] + [3.0, 0.24, 0.26, 0.25], [], ref[4:], 0, 1, 0.0)
    assert V.compute_validation_stats([a, b]).outlier_indices == [4]


def test_duplicate_molecules_keep_the_later_mean():
    a = water(qp_energies=[1.0], reference_energies=[0.0])
    b = water(qp_energies=[3.0], reference_energies=[0.5])
    assert V.compute_validation_stats([a, b]).per_molecule_mad == {"H2O": 2.5}


def test_a_single_point_does_not_pass_validation():
    s = V.compute_validation_stats([water(qp_energies=[-13.60], reference_energies=[-13.61])])
    assert math.isnan(s.correlation) and s.mad_ci_lower == s.mad_ci_upper == s.mad
    assert not s.passes_validation(1.0, 0.0)
    assert "R\u00b2: NaN" in s.summary()
    good = V.compute_validation_stats(make_results())
    assert good.passes_validation(mad_threshold=good.mad, correlation_threshold=good.correlation)
    assert not good.passes_validation(float("nan"), 0.0)
    assert not good.passes_validation(good.mad, np.nextafter(good.correlation, 2.0))


@pytest.mark.parametrize("results,text", [
    ([water(qp_energies=[], reference_energies=[])], NONEMPTY),
    ([water(qp_energies=[1.0, 2.0, 3.0], reference_energies=[1.0, 2.0])], LEN),
    # balanced pooled lengths still pair energies of different molecules
    ([water(qp_energies=[1.0, 2.0, 3.0], reference_energies=[1.0, 2.0]),
      water(qp_energies=[1.0, 2.0], reference_energies=[1.0, 2.0, 3.0])], LEN),
])
def test_pooled_errors(results, text):
    with pytest.raises(RuntimeError) as info:
        V.compute_validation_stats(results)
    assert str(info.value) == "Statistics computation failed: " + text


class Unsized:
    """A sequence whose __len__ fails: the items are still read."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        return self.items[i]


class Failing(Unsized):
    def __getitem__(self, i):
        if i == 1:
            raise KeyError("boom")
        return self.items[i]


def test_results_argument_kinds():
    rs = make_results()
    assert V.compute_validation_stats(Unsized(rs)).n_samples == 18
    assert V.compute_validation_stats(results=tuple(rs)).n_samples == 18

    class Sub(V.BenchmarkResult):
        pass

    sub = Sub("x", "b", "c", [1.0], [], [1.5], 0, 1, 0.0)
    assert V.compute_validation_stats([sub]).mad == 0.5
    with pytest.raises(KeyError, match="boom"):
        V.compute_validation_stats(Failing(rs))
    for bad, text in [("abc", "argument 'results': "), ({rs[0]}, "argument 'results': "), (5, "argument 'results': "),
                      ((r for r in rs), "argument 'results': "),
                      ([rs[0], None], "argument 'results': 'NoneType' object cannot be converted to 'BenchmarkResult'"),
                      ([V.compute_validation_stats([])], "argument 'results': "),
                      ([V.BenchmarkResult.__new__(V.BenchmarkResult)],
                       "argument 'results': the BenchmarkResult object is not initialised")]:
        with pytest.raises(TypeError) as info:
            V.compute_validation_stats(bad)
        assert str(info.value).startswith(text), bad


def test_submodule_contents():
    assert V.__all__ == ["BenchmarkResult", "ValidationStats", "compute_mad_simd", "compute_rmse",
                         "compute_correlation", "detect_outliers", "compute_validation_stats",
                         "bootstrap_confidence_interval"]
    assert "tavrel_core.validation" not in sys.modules
    from tavrel_core import validation
    assert validation is V


def test_gw100_example_runs_on_helium():
    """Smoke test of examples/validate_gw.py on its smallest molecule (a few seconds)."""
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    reference = os.path.join(here, "..", "..", "shared", "reference", "gw100.json")
    if not os.path.exists(reference):
        pytest.skip("the GW100 reference file is not beside the repository")
    code = (f"import sys; sys.argv = ['validate_gw.py', '--molecules', 'He', '--reference', {reference!r}]\n"
            f"sys.path.insert(0, {os.path.join(here, '..', 'examples')!r})\n"
            "import validate_gw; validate_gw.main()\n")
    out = run_python(code).stdout
    assert log_record_lines(out) == []  # progress lines and the result only
    row = next(line for line in out.splitlines() if line.startswith("He "))
    ref, e_qp = float(row.split()[3]), float(row.split()[4])
    assert ref == -23.427 and abs(e_qp - ref) < 0.005
    assert "N: 1, Outliers: 0" in out
