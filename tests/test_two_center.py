"""compute_2center_integrals: the synthetic two-centre metric of a molecule's mock auxiliary set,
diagonal 1 + 0.1 i and off-diagonal 0.01 / (|i - j| + 1), checked bit for bit against the same formula in
NumPy; its argument checks, its log records and its independence of the pool's size."""
import hashlib
import json
import re

import numpy as np
import pytest

import tavrel

from conftest import run_python

TARGET = "tavrel_core::integrals::two_center"


def reference(n):
    x = np.arange(n, dtype=np.float64)
    v = 0.01 / (np.abs(x[:, None] - x[None, :]) + 1.0)
    v[np.diag_indices(n)] = x * 0.1 + 1.0
    return v


# The four molecules get their auxiliary sets; every other name, whatever its case, the 10-function
# orbital set.
SIZES = [("H2O", 18), ("NH3", 23), ("CO", 20), ("C6H6", 72), ("Ar", 10), ("co", 10), ("h2o", 10), ("", 10)]


@pytest.mark.parametrize("name,n", SIZES)
def test_matrix_equals_the_formula(name, n):
    for naux in (0, 17, 2**64 - 1):  # converted, never used
        v = tavrel.compute_2center_integrals(name, naux)
        assert v.dtype == np.float64 and v.shape == (n, n)
        assert v.flags.c_contiguous and v.flags.writeable and v.flags.owndata is False
        assert np.array_equal(v, reference(n))


def test_water_values_and_fresh_buffers():
    v = tavrel.compute_2center_integrals(molecule_name="H2O", _naux=17)
    assert (v[0, 0], v[17, 17], v[0, 1]) == (1.0, 2.7, 0.005)
    assert v[0, 17] == v[17, 0] == 0.01 / 18
    w = tavrel.compute_2center_integrals("H2O", 17)
    assert not np.shares_memory(v, w)
    v[0, 0] = 5.0
    assert w[0, 0] == 1.0


@pytest.mark.parametrize("args,kwargs,error,text", [
    ((b"H2O", 0), {}, TypeError, "argument 'molecule_name': "),
    ((None, 0), {}, TypeError, "argument 'molecule_name': "),
    (("H2O", 1.0), {}, TypeError, "argument '_naux': "),
    (("H2O", "18"), {}, TypeError, "argument '_naux': "),
    (("H2O", -1), {}, OverflowError, ""),
    (("H2O", 2**64), {}, OverflowError, ""),
    (("H2O",), {}, TypeError, "missing 1 required positional argument: '_naux'"),
    (("H2O", 1, 2), {}, TypeError, "takes 2 positional arguments but 3 were given"),
    (("H2O",), {"naux": 1}, TypeError, "unexpected keyword argument 'naux'"),
])
def test_refused_arguments(args, kwargs, error, text):
    with pytest.raises(error) as info:
        tavrel.compute_2center_integrals(*args, **kwargs)
    assert text in str(info.value)


def test_registration_and_docstring():
    names = tavrel.__all__
    assert names.index("compute_2center_integrals") + 1 == names.index("get_integral_dimensions")
    assert tavrel.compute_2center_integrals.__text_signature__ == "(molecule_name, _naux)"
    doc = tavrel.compute_2center_integrals.__doc__
    assert doc.startswith("Compute 2-center integrals (P|Q) for auxiliary basis\n\nArgs:\n")
    for piece in ("molecule_name: ", '"H2O", "NH3", "CO", "C6H6"', "naux: Number of auxiliary basis functions",
                  "Returns:\n    2D numpy array of shape (naux, naux)"):
        assert piece in doc


# ---- the log ---------------------------------------------------------------------------------------

LOG_CHILD = r"""
import tavrel
for name in ("H2O", "C6H6", "Xe"):
    print("== " + name, flush=True)
    tavrel.compute_2center_integrals(name, 0)
"""


@pytest.fixture(scope="module")
def logs():
    out, current = {}, None
    proc = run_python(LOG_CHILD, env={"TAVREL_LOG": "tavrel_core=debug"})
    for line in proc.stdout.splitlines():
        if line.startswith("== "):
            current = out[line[3:]] = []
        elif current is not None:
            current.append(json.loads(line))
    return out


def own(records):
    return [r for r in records if r["target"] == TARGET]


@pytest.mark.parametrize("name,n,stats,condition", [
    ("H2O", 18, "min=0.000556, max=2.700000, mean=0.104655", "2.79e0"),
    ("C6H6", 72, "min=0.000139, max=8.100000, mean=0.064008", "8.47e0"),
    ("Xe", 10, "min=0.001000, max=1.900000, mean=0.147444", "1.96e0"),
])
def test_records_of_a_call(logs, name, n, stats, condition):
    records = own(logs[name])
    assert len(records) == len(logs[name])  # nothing from other targets
    info = [(r["fields"]["message"], r["span"]["name"]) for r in records if r["level"] == "INFO"]
    inner = "compute_2center_integrals_with_config"
    assert info[:3] == [
        (f"Computing 2-center integrals with {n} aux functions (parallel=true, cache_blocking=true)", inner),
        (f"2-center integrals computed: {stats}", inner),
        (f"2-center metric matrix condition number = {condition}", inner)]
    assert re.fullmatch(r"Performance: total=\d+\.\dms, integrals=\d+\.\dms, symmetry=\d+\.\dms, "
                        r"validation=\d+\.\dms", info[3][0])
    assert info[4:] == [("close", inner), ("close", "compute_2center_integrals")]
    closes = [r for r in records if r["fields"]["message"] == "close"]
    assert all(set(r["fields"]) == {"message", "time.busy", "time.idle"} for r in closes)
    debug = [r["fields"]["message"] for r in records if r["level"] == "DEBUG"]
    # 72 functions: blocks of 64, so (0, 0), (0, 1) and (1, 1) in any order.
    blocks = ["Completed block (0, 0)", "Completed block (0, 1)", "Completed block (1, 1)"] if n > 64 else \
        ["Completed block (0, 0)"]
    assert debug[0] == f"Allocating ({n}, {n}) metric matrix"
    assert sorted(debug[1:]) == blocks
    assert not [r for r in records if r["level"] == "WARN"]


# ---- thread counts --------------------------------------------------------------------------------

DIGEST_CHILD = """
import hashlib, os, tavrel
h = hashlib.sha256()
for name in ("H2O", "NH3", "CO", "C6H6", "Ar"):
    h.update(tavrel.compute_2center_integrals(name, 0).tobytes())
print(len(os.sched_getaffinity(0)), h.hexdigest())
"""
# One CPU, so that the first parallel use (the call itself) builds the pool with one thread.
ONE_THREAD = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
"""


def test_same_bytes_on_one_thread_and_on_all():
    h = hashlib.sha256()
    for name in ("H2O", "NH3", "CO", "C6H6", "Ar"):
        h.update(reference({"H2O": 18, "NH3": 23, "CO": 20, "C6H6": 72}.get(name, 10)).tobytes())
    one = run_python(ONE_THREAD + DIGEST_CHILD).stdout.splitlines()[-1].split()
    many = run_python(DIGEST_CHILD).stdout.splitlines()[-1].split()
    assert one[0] == "1"
    assert one[1] == many[1] == h.hexdigest()
