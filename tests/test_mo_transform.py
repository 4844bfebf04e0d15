"""transform_to_mo_basis and transform_3center_mo: the occupied-virtual block (ia|P) of a three-centre
tensor (mu nu|P), row i*n_vir + a, checked against numpy.einsum on random tensors that are not symmetric in
mu and nu, and against PySCF's density fitting on water/def2-SVP. Up to 50 auxiliary functions the
transformation runs on the calling thread; from 51 on it cuts them into cache-sized chunks on the pool."""
import hashlib
import inspect
import json
import re
from typing import NamedTuple

import numpy as np
import pytest
import scipy.linalg
from pyscf.df import addons, incore

import tavrel

from conftest import run_python
from water import AUXBASIS


class Entry(NamedTuple):
    name: str
    args: tuple       # argument names in declared order
    prefix: str       # in front of the text form of a core error

    @property
    def func(self):
        return getattr(tavrel, self.name)


TO_MO = Entry("transform_to_mo_basis", ("j3c_ao", "c_occ", "c_vir"), "Failed to transform to MO basis: ")
THREE_CENTER = Entry("transform_3center_mo", ("j3c", "mo_occ", "mo_vir"), "")


@pytest.fixture(params=[TO_MO, THREE_CENTER], ids=lambda e: e.name)
def entry(request):
    return request.param


def random_system(n_ao, n_occ, n_vir, n_aux, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n_ao, n_ao, n_aux)), rng.standard_normal((n_ao, n_occ)),
            rng.standard_normal((n_ao, n_vir)))


def reference(j3c, c_occ, c_vir):
    n_pairs = c_occ.shape[1] * c_vir.shape[1]
    return np.einsum("mnP,mi,na->iaP", j3c, c_occ, c_vir, optimize=True).reshape(n_pairs, j3c.shape[2])


def assert_close(got, want, rtol=1e-12):
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * np.abs(want).max(initial=0.0))


# ---- values ----------------------------------------------------------------------------------------

# Chunks of the cache path for n_ao = 10: 59 auxiliary functions each; n_ao = 100: 83, with AO tiles of
# 88 + 12 and occupied tiles of 8 + 2; from 1001 functions on the larger cache budget (n_ao = 3: 1000).
@pytest.mark.parametrize("n_ao,n_occ,n_vir,n_aux", [
    (6, 2, 4, 1),
    (10, 3, 7, 50),       # last size on the calling thread
    (10, 3, 7, 51),       # first size on the pool, one chunk
    (10, 3, 7, 60),       # chunks [0, 59) and [59, 60)
    (10, 3, 7, 130),      # three chunks, the last of 12
    (1, 1, 1, 51),
    (4, 9, 3, 55),        # more occupied orbitals than AOs; occupied tiles 8 + 1
    (100, 10, 20, 200),   # chunks of 83, tiled in both AO indices
    (3, 1, 2, 1001),      # chunks [0, 1000) and [1000, 1001)
])
def test_random_tensor_matches_einsum(entry, n_ao, n_occ, n_vir, n_aux):
    args = random_system(n_ao, n_occ, n_vir, n_aux)
    assert_close(entry.func(*args), reference(*args))


@pytest.fixture(scope="module")
def water(water_dft):
    """(mu nu|P) of water/def2-SVP with the RI set (PySCF returns it in column-major order)."""
    auxmol = addons.make_auxmol(water_dft["mol"], AUXBASIS)
    return dict(water_dft, auxmol=auxmol, j3c=incore.aux_e2(water_dft["mol"], auxmol))


@pytest.mark.parametrize("aux", [slice(None), slice(0, 40), slice(10, 61)], ids=["all", "first40", "10to61"])
def test_water_def2svp_matches_einsum(entry, water, aux):
    j3c, c, nocc = water["j3c"][:, :, aux], water["mo_coeff"], water["nocc"]
    assert j3c.shape[:2] == (24, 24) and not j3c.flags.c_contiguous
    assert_close(entry.func(j3c, c[:, :nocc], c[:, nocc:]), reference(j3c, c[:, :nocc], c[:, nocc:]))


def pyscf_mo_df_tensor(mf):
    """PySCF's own (pq|P), its Cholesky-contracted cderi taken to the MO basis, as [naux, nmo, nmo]."""
    from pyscf.gw import gw_ac

    gw = gw_ac.GWAC(mf)
    gw.initialize_df()
    return np.asarray(gw.ao2mo(mf.mo_coeff))


def test_water_def2svp_gives_pyscf_df_tensor(water):
    """With the Cholesky factor L of the metric, L^-1 (ia|P) is PySCF's own occupied-virtual DF block."""
    c, nocc = water["mo_coeff"], water["nocc"]
    iap = tavrel.transform_to_mo_basis(water["j3c"], c[:, :nocc], c[:, nocc:])
    assert iap.shape == (5 * 19, 76)
    low = np.linalg.cholesky(water["auxmol"].intor("int2c2e"))
    fitted = scipy.linalg.solve_triangular(low, iap.T, lower=True)
    lpq = pyscf_mo_df_tensor(water["mf"])
    np.testing.assert_allclose(fitted, lpq[:, :nocc, nocc:].reshape(lpq.shape[0], -1), rtol=0, atol=1e-10)


# ---- memory layouts ------------------------------------------------------------------------------

def views_fortran(rng, n, no, nv, naux):
    return (np.asfortranarray(rng.standard_normal((n, n, naux))), np.asfortranarray(rng.standard_normal((n, no))),
            np.asfortranarray(rng.standard_normal((n, nv))))


def views_sliced(rng, n, no, nv, naux):
    return (rng.standard_normal((2 * n, 3 * n, 2 * naux + 1))[::2, 1::3, 1::2],
            rng.standard_normal((3 * n, 2 * no + 1))[1::3, 1::2], rng.standard_normal((n + 2, nv + 3))[1:-1, 2:-1])


def views_reversed(rng, n, no, nv, naux):
    return (rng.standard_normal((n, n, naux))[::-1, :, ::-1], rng.standard_normal((n, no))[:, ::-1],
            rng.standard_normal((n, nv))[::-1, ::-1])


def views_transposed(rng, n, no, nv, naux):
    return (rng.standard_normal((naux, n, n)).transpose(2, 1, 0), rng.standard_normal((no, n)).T,
            rng.standard_normal((nv, n)).T)


def views_mixed(rng, n, no, nv, naux):
    return (rng.standard_normal((n, naux, n)).transpose(2, 0, 1)[:, ::-1], np.asfortranarray(rng.standard_normal((n, no))),
            rng.standard_normal((nv, 2 * n)).T[::-2])


def views_aux_slowest(rng, n, no, nv, naux):
    """[P, mu, nu] buffers seen as [mu, nu, P] (PySCF's unpacked cderi), plain and with the AO indices swapped
    and the auxiliary index reversed: each plane j3c[:, :, P] is a matrix in place."""
    j = rng.standard_normal((naux, n, n)).transpose(1, 2, 0)
    return j, rng.standard_normal((n, no)), rng.standard_normal((n, nv))


def views_aux_slowest_reversed(rng, n, no, nv, naux):
    j = rng.standard_normal((naux, n, n)).transpose(2, 1, 0)[:, :, ::-1]
    return j, rng.standard_normal((n, no)), rng.standard_normal((n, nv))


def views_broadcast(rng, n, no, nv, naux):
    """Zero strides (read-only arrays): j3c[mu, nu, P] = x[mu, P], every virtual column the same."""
    return (np.broadcast_to(rng.standard_normal((n, 1, naux)), (n, n, naux)), rng.standard_normal((n, no)),
            np.broadcast_to(rng.standard_normal((n, 1)), (n, nv)))


@pytest.mark.parametrize("n_aux", [30, 60])
@pytest.mark.parametrize("make", [views_fortran, views_sliced, views_reversed, views_transposed, views_mixed,
                                  views_aux_slowest, views_aux_slowest_reversed, views_broadcast],
                         ids=lambda f: f.__name__[6:])
def test_strided_arrays_read_in_place(entry, make, n_aux):
    views = make(np.random.default_rng(3), 7, 3, 4, n_aux)
    got = entry.func(*views)
    assert_close(got, entry.func(*(np.ascontiguousarray(v) for v in views)), rtol=1e-13)
    assert_close(got, reference(*views))


def test_keyword_arguments_in_any_order(entry):
    j, o, v = random_system(6, 2, 3, 55)
    a, b, c = entry.args
    want = entry.func(j, o, v)
    for call in ({a: j, b: o, c: v}, {c: v, a: j, b: o}, {b: o, c: v, a: j}):
        assert np.array_equal(entry.func(**call), want)
    assert np.array_equal(entry.func(j, **{c: v, b: o}), want)


@pytest.mark.parametrize("n_aux", [30, 60])
def test_result_is_a_new_owned_array(entry, n_aux):
    args = random_system(6, 2, 3, n_aux)
    before = [a.copy() for a in args]
    r = entry.func(*args)
    assert r.shape == (6, n_aux) and r.dtype == np.float64 and r.strides == (8 * n_aux, 8)
    assert r.flags.c_contiguous and r.flags.writeable
    assert not isinstance(r.base, np.ndarray)  # the array holds the native buffer, not a view of a copy
    assert not any(np.shares_memory(r, a) for a in args)
    assert all(np.array_equal(a, b) for a, b in zip(args, before))


# ---- sizes with nothing in them -----------------------------------------------------------------

# Inputs full of NaN: whatever does not reach an element of the result is no error. With no AOs the
# sums are empty and the result is all zeros.
@pytest.mark.parametrize("n_ao,n_occ,n_vir,n_aux", [
    (10, 0, 7, 30), (10, 0, 7, 60), (10, 3, 0, 30), (10, 3, 0, 60), (10, 3, 7, 0), (0, 0, 0, 0),
    (0, 3, 7, 30), (0, 3, 7, 60), (0, 0, 7, 60), (0, 2, 3, 1001),
])
def test_empty_dimensions(entry, n_ao, n_occ, n_vir, n_aux):
    args = [np.full(a.shape, np.nan) for a in random_system(n_ao, n_occ, n_vir, n_aux)]
    r = entry.func(*args)
    assert r.shape == (n_occ * n_vir, n_aux) and r.dtype == np.float64 and r.flags.c_contiguous
    assert np.array_equal(r, np.zeros_like(r))


# ---- errors ---------------------------------------------------------------------------------------

J, O, V = np.zeros((4, 4, 3)), np.zeros((4, 2)), np.zeros((4, 2))
EXPECT3 = "expected a numpy.ndarray of dtype float64 with 3 dimensions, got "
EXPECT2 = "expected a numpy.ndarray of dtype float64 with 2 dimensions, got "


@pytest.mark.parametrize("position,value,reason", [
    (0, J.astype(np.float32), EXPECT3 + "an array of dtype float32"),
    (0, J.astype(np.complex128), EXPECT3 + "an array of dtype complex128"),
    (0, np.zeros((4, 12)), EXPECT3 + "an array with 2 dimensions"),
    (0, J.tolist(), EXPECT3 + "list"),
    (1, O.astype(np.int64), EXPECT2 + "an array of dtype int64"),
    (1, np.zeros(4), EXPECT2 + "an array with 1 dimension"),
    (2, V.astype(">f8"), EXPECT2 + "an array of dtype >f8"),
    (2, np.zeros((4, 2, 1)), EXPECT2 + "an array with 3 dimensions"),
])
def test_argument_conversion_errors(entry, position, value, reason):
    args = [J, O, V]
    args[position] = value
    with pytest.raises(TypeError) as info:
        entry.func(*args)
    assert str(info.value) == f"argument '{entry.args[position]}': {reason}"


def test_arguments_are_converted_in_declared_order(entry):
    with pytest.raises(TypeError, match=f"^argument '{entry.args[0]}': "):
        entry.func(J.astype(np.float32), O.astype(np.int64), V)
    with pytest.raises(TypeError, match=f"^argument '{entry.args[1]}': "):
        entry.func(**{entry.args[2]: None, entry.args[1]: None, entry.args[0]: J})


@pytest.mark.parametrize("call,text", [
    (lambda e: e.func(J, O), "{f}() missing 1 required positional argument: '{c}'"),
    (lambda e: e.func(), "{f}() missing 3 required positional arguments: '{a}', '{b}', and '{c}'"),
    (lambda e: e.func(J, O, V, V), "{f}() takes 3 positional arguments but 4 were given"),
    (lambda e: e.func(J, O, V, **{e.args[1]: O}), "{f}() got multiple values for argument '{b}'"),
    (lambda e: e.func(J, O, V, mo_coeff=O), "{f}() got an unexpected keyword argument 'mo_coeff'"),
])
def test_argument_binding_errors(entry, call, text):
    with pytest.raises(TypeError) as info:
        call(entry)
    a, b, c = entry.args
    assert str(info.value) == text.format(f=entry.name, a=a, b=b, c=c)


def test_argument_names_of_one_entry_are_unknown_to_the_other():
    with pytest.raises(TypeError, match=r"^transform_3center_mo\(\) got an unexpected keyword argument 'j3c_ao'$"):
        tavrel.transform_3center_mo(j3c_ao=J, mo_occ=O, mo_vir=V)
    with pytest.raises(TypeError, match=r"^transform_to_mo_basis\(\) got an unexpected keyword argument 'j3c'$"):
        tavrel.transform_to_mo_basis(j3c=J, c_occ=O, c_vir=V)


@pytest.mark.parametrize("j3c_shape,occ_rows,vir_rows,text", [
    ((10, 12, 30), 10, 10, "3-center integrals must have square AO dimensions, got [10, 12, 30]"),
    ((10, 12, 60), 9, 11, "3-center integrals must have square AO dimensions, got [10, 12, 60]"),
    ((10, 10, 30), 9, 10, "MO coefficient dimensions don't match AO basis: AO=10, C_occ=9, C_vir=10"),
    ((10, 10, 60), 10, 11, "MO coefficient dimensions don't match AO basis: AO=10, C_occ=10, C_vir=11"),
    ((0, 0, 5), 1, 0, "MO coefficient dimensions don't match AO basis: AO=0, C_occ=1, C_vir=0"),
])
def test_shape_errors(entry, j3c_shape, occ_rows, vir_rows, text):
    with pytest.raises(RuntimeError) as info:
        entry.func(np.ones(j3c_shape), np.ones((occ_rows, 2)), np.ones((vir_rows, 3)))
    assert type(info.value) is RuntimeError
    assert str(info.value) == entry.prefix + "Invalid input: " + text


@pytest.mark.parametrize("n_aux", [30, 60])
@pytest.mark.parametrize("position,index,value", [
    (0, (2, 5, -1), np.nan),   # in the last chunk of the cache path
    (0, (0, 0, 0), np.inf),
    (1, (3, 1), np.nan),
    (2, (9, 2), -np.inf),
    (None, None, None),        # finite inputs whose products overflow
])
def test_non_finite_results(entry, n_aux, position, index, value):
    args = list(random_system(10, 3, 4, n_aux))
    if position is None:
        args = [np.full(args[0].shape, 1e300), np.full(args[1].shape, 1e5), np.full(args[2].shape, 1e5)]
    else:
        args[position][index] = value
    with pytest.raises(RuntimeError) as info:
        entry.func(*args)
    assert str(info.value) == entry.prefix + "Numerical error: MO-transformed integrals contain non-finite values"


def test_result_beyond_the_machine_is_a_memory_error(entry):
    # 2**40 orbital pairs by 2**20 auxiliary functions; zero-stride inputs cost nothing.
    n = 2**20
    j, c = np.broadcast_to(np.zeros(1), (1, 1, n)), np.broadcast_to(np.zeros(1), (1, n))
    with pytest.raises(MemoryError) as info:
        entry.func(j, c, c)
    names = "|".join(entry.args)
    assert re.fullmatch(rf"argument '({names})' needs \d+ bytes, more than the memory of this machine \(\d+ bytes\)",
                        str(info.value))


# ---- signatures and registration ------------------------------------------------------------------

@pytest.mark.parametrize("e,doc", [
    (TO_MO, "Transform 3-center integrals to MO basis\n\nArgs:\n"
            "    j3c_ao: 3-center AO integrals of shape (n_ao, n_ao, n_aux)\n"
            "    c_occ: Occupied MO coefficients of shape (n_ao, n_occ)\n"
            "    c_vir: Virtual MO coefficients of shape (n_ao, n_vir)\n\n"
            "Returns:\n    2D numpy array of shape (n_occ*n_vir, n_aux)"),
    (THREE_CENTER, "Transform 3-center integrals to MO basis\nReturns 2D array of shape (n_occ*n_vir, n_aux)\n\n"
                   "This function uses **zero-copy** data transfer from Python to Vorn via\n"
                   "numpy array views, avoiding expensive memory copies for large tensors."),
], ids=[TO_MO.name, THREE_CENTER.name])
def test_signature_and_docstring(e, doc):
    assert str(inspect.signature(e.func)) == "(" + ", ".join(e.args) + ")"
    assert e.func.__doc__ == doc


def test_registration_order():
    names = tavrel.__all__
    assert names.index("init_vorn_logging") < names.index("transform_to_mo_basis") < \
        names.index("generate_mock_mo_coefficients")
    assert names.index("transform_3center_mo") == names.index("compute_3center_pyscf") + 1


# ---- log records ----------------------------------------------------------------------------------

MO, PAR = "tavrel_core::df::mo_transform", "tavrel_core::df::parallel"
SMALL_THREADS = ("Some(ThreadPoolConfig { num_threads: 4, stack_size_mb: 8, numa_node: -1, pin_threads: true, "
                 "blas_threads: 1 })")
ALL_THREADS = ("Some(ThreadPoolConfig { num_threads: 1, stack_size_mb: 16, numa_node: -1, pin_threads: true, "
               "blas_threads: 1 })")
DEFAULT_BLOCKING = ("Some(BlockingStrategy { l1_cache_size: 32768, l2_cache_size: 262144, l3_cache_size: 8388608, "
                    "cache_line_size: 64, target_cache_level: 3 })")
LARGE_BLOCKING = ("Some(BlockingStrategy { l1_cache_size: 32768, l2_cache_size: 1048576, l3_cache_size: 25165824, "
                  "cache_line_size: 64, target_cache_level: 3 })")

# On one CPU the thread configurations ask for 4 threads (small problems) and 1 (above 1e8 elements).
LOG_CHILD = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np, tavrel

def run(name, f, n_ao, n_occ, n_vir, n_aux):
    rng = np.random.default_rng(1)
    args = [rng.standard_normal(s) for s in [(n_ao, n_ao, n_aux), (n_ao, n_occ), (n_ao, n_vir)]]
    print("== " + name)
    r = f(*args)
    if r.size:
        print("stats", float(r.min()), float(r.max()), float(r.mean()))

run("first", tavrel.transform_to_mo_basis, 24, 5, 19, 84)
run("two chunks", tavrel.transform_to_mo_basis, 10, 3, 7, 60)
run("sequential", tavrel.transform_3center_mo, 10, 3, 7, 50)
run("no occupied", tavrel.transform_to_mo_basis, 10, 0, 7, 60)
run("no aux", tavrel.transform_to_mo_basis, 10, 3, 7, 0)
print("== large basis")  # 100 * 100 * 10001 elements
tavrel.transform_to_mo_basis(np.broadcast_to(np.zeros(1), (100, 100, 10001)), np.ones((100, 1)), np.ones((100, 1)))
print("== not square")
try:
    tavrel.transform_to_mo_basis(np.zeros((10, 12, 30)), np.zeros((10, 2)), np.zeros((10, 3)))
except RuntimeError:
    pass
"""


class Section:
    """The records and the result statistics (min, max, mean) of one call of the child."""

    def __init__(self):
        self.records, self.stats = [], None

    def of(self, target):
        return [r for r in self.records if r["target"] == target]

    def messages(self, target, level=None):
        return [r["fields"]["message"] for r in self.of(target) if level in (None, r["level"])]


@pytest.fixture(scope="module")
def logs():
    """The child's output split at its '== name' lines."""
    out, current = {}, None
    for line in run_python(LOG_CHILD, env={"TAVREL_LOG": "tavrel_core=trace"}).stdout.splitlines():
        if line.startswith("== "):
            current = out[line[3:]] = Section()
        elif line.startswith("stats "):
            current.stats = [float(x) for x in line.split()[1:]]
        elif line.startswith("{") and current is not None:
            current.records.append(json.loads(line))
    return out


def check_statistics(message, stats):
    m = re.fullmatch(r"MO transformation complete: min=(-?\d+\.\d{6}), max=(-?\d+\.\d{6}), mean=(-?\d+\.\d{6})",
                     message)
    assert m, message
    assert [float(x) for x in m.groups()] == pytest.approx(list(stats), abs=6e-7)


def test_log_records_of_a_pool_call(logs):
    s = logs["first"]
    mo = s.of(MO)
    assert [r["fields"]["message"] for r in mo[:3]] == [
        "Transforming 3-center integrals: (24, 24, 84) -> (95, 84)",
        "Using BLAS-optimized matrix operations (307 GFLOP/s typical)",
        "Memory requirement: 0.00 GB (available: 4.00 GB)",
    ]
    check_statistics(mo[3]["fields"]["message"], s.stats)
    assert len(mo) == 6 and all(r["level"] == "INFO" for r in mo)
    assert all(r["span"] == {"name": "transform_mo_3center_with_config"} for r in mo[:5])
    assert [r["fields"]["message"] for r in mo[4:]] == ["close", "close"]
    assert mo[5]["span"] == {"name": "transform_mo_3center"}

    par = s.of(PAR)
    assert [(r["level"], r["fields"]["message"]) for r in par] == [
        ("INFO", "Thread pool configured: 4 threads, 8 MB stack, BLAS threads: 1"),
        ("INFO", "Parallel MO transformation: 24 AO, 5 occupied, 19 virtual, 84 aux"),
        ("INFO", "Using auxiliary chunk size: 84 (cache-optimized)"),
        ("TRACE", "Processing chunk 0 [0, 84)"),
        ("DEBUG", "Processed 1/1 chunks"),
        ("INFO", "Parallel MO transformation completed"),
        ("INFO", "close"),
    ]
    span = {"name": "transform_mo_3center_parallel_optimized", "thread_config": SMALL_THREADS,
            "blocking": DEFAULT_BLOCKING}
    assert par[1]["span"] == span and par[-1]["span"] == span
    # The pool path runs between the memory record and the statistics.
    at = {id(r): k for k, r in enumerate(s.records)}
    assert at[id(mo[2])] < min(at[id(r)] for r in par) and max(at[id(r)] for r in par) < at[id(mo[3])]


@pytest.mark.parametrize("section,memory,chunk,n_chunks,last_chunk,processed,pool_notes,threads,blocking", [
    ("two chunks", "0.00", 59, 2, "[59, 60)", [2],
     ["Thread pool already initialized with 4 threads (requested: 4)"], SMALL_THREADS, DEFAULT_BLOCKING),
    ("large basis", "0.81", 251, 40, "[9789, 10001)", [10, 20, 30, 40],
     ["Thread pool already initialized with 4 threads (requested: 1)",
      "Note: Cannot change thread count from 4 to 1 after initialization"], ALL_THREADS, LARGE_BLOCKING),
])
def test_log_records_of_chunks(logs, section, memory, chunk, n_chunks, last_chunk, processed, pool_notes,
                               threads, blocking):
    s = logs[section]
    assert f"Memory requirement: {memory} GB (available: 4.00 GB)" in s.messages(MO)
    assert f"Using auxiliary chunk size: {chunk} (cache-optimized)" in s.messages(PAR, "INFO")
    # Worker threads report chunks as they finish, in no fixed order.
    chunks = s.messages(PAR, "TRACE")
    assert len(chunks) == len(set(chunks)) == n_chunks
    assert f"Processing chunk {n_chunks - 1} {last_chunk}" in chunks
    if n_chunks > 2:
        assert f"Processing chunk 1 [{chunk}, {2 * chunk})" in chunks
    debug = s.messages(PAR, "DEBUG")
    assert [m for m in debug if not m.startswith("Processed")] == pool_notes
    assert sorted(m for m in debug if m.startswith("Processed")) == sorted(
        f"Processed {k}/{n_chunks} chunks" for k in processed)
    assert {r["span"]["thread_config"] for r in s.of(PAR) if r["level"] == "INFO"} == {threads}
    assert {r["span"]["blocking"] for r in s.of(PAR) if r["level"] == "INFO"} == {blocking}
    if section == "large basis":
        assert s.messages(MO)[3] == "MO transformation complete: min=0.000000, max=0.000000, mean=0.000000"


def test_log_records_of_the_calling_thread_path(logs):
    s = logs["sequential"]
    assert s.of(PAR) == []
    mo = s.of(MO)
    assert (mo[3]["level"], mo[3]["fields"]["message"]) == (
        "DEBUG", "Using BLAS-optimized sequential transformation (n_ao=10, n_occ=3, n_vir=7, n_aux=50)")
    assert mo[0]["fields"]["message"] == "Transforming 3-center integrals: (10, 10, 50) -> (21, 50)"
    check_statistics(mo[4]["fields"]["message"], s.stats)
    assert [r["fields"]["message"] for r in mo[5:]] == ["close", "close"]


@pytest.mark.parametrize("section,shapes", [("no occupied", "(10, 10, 60) -> (0, 60)"),
                                            ("no aux", "(10, 10, 0) -> (21, 0)")])
def test_log_records_of_an_empty_result(logs, section, shapes):
    msgs = logs[section].messages(MO, "INFO")
    assert msgs[0] == "Transforming 3-center integrals: " + shapes
    assert msgs[-3] == "MO transformation complete: min=inf, max=-inf, mean=NaN"


def test_a_refused_shape_logs_only_the_span_closes(logs):
    recs = logs["not square"].records
    assert [(r["target"], r["fields"]["message"], r["span"]["name"]) for r in recs] == [
        (MO, "close", "transform_mo_3center_with_config"), (MO, "close", "transform_mo_3center")]


# ---- thread counts --------------------------------------------------------------------------------

DIGEST_CHILD = """
import hashlib, numpy as np, tavrel
rng = np.random.default_rng(5)
args = [rng.standard_normal(s) for s in [(100, 100, 500), (100, 10), (100, 20)]]
print(hashlib.sha256(tavrel.transform_to_mo_basis(*args).tobytes()).hexdigest())
"""
# One CPU, and a parallel loop before the transformation builds the pool at its default size: one thread.
ONE_THREAD = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np, tavrel
tavrel.compute_epsilon_inverse(2.0 * np.eye(256))
"""


def test_same_bytes_at_every_thread_count():
    """Seven chunks of 83 auxiliary functions on pools of one thread, of the configured size and of this
    process (whichever built it)."""
    rng = np.random.default_rng(5)
    args = [rng.standard_normal(s) for s in [(100, 100, 500), (100, 10), (100, 20)]]
    digest = hashlib.sha256(tavrel.transform_to_mo_basis(*args).tobytes()).hexdigest()
    env = {"TAVREL_LOG": "tavrel_core::df::parallel=debug"}
    one = run_python(ONE_THREAD + DIGEST_CHILD, env=env).stdout
    assert "Thread pool already initialized with 1 threads (requested: 4)" in one
    many = run_python(DIGEST_CHILD, env=env).stdout
    assert re.search(r"Thread pool configured: \d+ threads", many)
    assert one.splitlines()[-1] == many.splitlines()[-1] == digest


def test_main_job_builds_the_df_tensor_pyscf_builds(water_dft):
    """The main job contracts (μν|P) with the inverse square root of the metric, PySCF with the inverse of
    its Cholesky factor: the two tensors differ by an orthogonal rotation of the auxiliary index, so the
    fitted integrals (pq|rs) = Σ_P (pq|P)(P|rs) are the same."""
    lpq = water_dft["lpq"]
    reference = pyscf_mo_df_tensor(water_dft["mf"])
    assert lpq.shape == reference.shape
    ours, theirs = lpq.reshape(lpq.shape[0], -1), reference.reshape(lpq.shape[0], -1)
    eri = theirs.T @ theirs
    np.testing.assert_allclose(ours.T @ ours, eri, rtol=0, atol=1e-12 * np.abs(eri).max())
    # The G0W0 frontier energies from either tensor (one cycle: the same self-energy up to rounding; the
    # continued fractions of the core and the upper virtual orbitals magnify rounding far more).
    from water import run_gw

    one_cycle = dict(nfreq=100, qp_solver="newton", max_cycle=1, verbose=0)
    ours = run_gw(water_dft, **one_cycle)
    theirs = run_gw(dict(water_dft, lpq=reference), **one_cycle)
    nocc = water_dft["nocc"]
    frontier = slice(nocc - 2, nocc + 2)
    np.testing.assert_allclose(ours["qp_energies"][frontier], theirs["qp_energies"][frontier], rtol=0, atol=1e-8)
