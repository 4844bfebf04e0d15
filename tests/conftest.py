"""Shared fixtures: PySCF references are built once per test session and kept small."""
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

# The recipes of the main job (examples/) are shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from water import AUXBASIS, WATER, mean_field  # noqa: E402  (the main job's molecule and recipe)

# Tests send SIGINT to child interpreters and expect KeyboardInterrupt there. A shell that starts the
# suite in the background without job control (`make test &`, nohup) ignores SIGINT, the children would
# inherit that and never answer: the suite takes SIGINT back (an installed handler becomes the default
# action in a child, where Python installs its own).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# scripts/sanitize.sh runs the suite with the extension built under AddressSanitizer and
# UndefinedBehaviorSanitizer and sets TAVREL_SANITIZER. The sanitizer reserves terabytes of address space
# for its shadow memory and keeps freed blocks in quarantine, so limits on the address space and
# measurements of peak memory mean nothing there: such tests carry this mark.
not_under_sanitizer = pytest.mark.skipif(bool(os.environ.get("TAVREL_SANITIZER")),
                                         reason="measures memory, which the sanitizer's shadow and quarantine distort")


def record_inputs(molecule=None, basis=None, params=None):
    """The three dictionaries of a TavrelData: water/def2-SVP for an evGW+BSE run, each dictionary
    updated with the given one (keys replaced)."""
    mol = dict(natoms=3, symbols=["O", "H", "H"], atomic_numbers=[8, 1, 1],
               coordinates=[[0.0, 0.0, 0.1173], [0.0, 0.7572, -0.4692], [0.0, -0.7572, -0.4692]],
               charge=0, multiplicity=1)
    bas = dict(ao_basis="def2-SVP", n_ao=24, aux_basis="def2-SVP-RI", n_aux=84)
    par = dict(calculation_type="GWBSE", convergence=dict(energy_tol=1e-6, density_tol=1e-5, max_iterations=30),
               frequency=dict(grid_type="gauss_legendre", n_points=100, eta=0.01))
    return {**mol, **(molecule or {})}, {**bas, **(basis or {})}, {**par, **(params or {})}


def empty_tavrel_data(**molecule):
    """A TavrelData of no atoms and minimal settings (the molecule dictionary updated with `molecule`)."""
    import tavrel
    mol = {**dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1), **molecule}
    return tavrel.TavrelData(mol, dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
                             dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1,
                                                                            max_iterations=1),
                                  frequency=dict(grid_type="g", n_points=1, eta=0.1)))


def run_python(code, env=None, check=True, cwd=None):
    """Runs `code` in a fresh interpreter (in the directory `cwd`, if given); returns the completed process
    (text mode).

    The child starts from a clean logging environment and writes its Python-level output unbuffered,
    so that `print` output and the log records the core writes to file descriptor 1 arrive in program
    order whatever the caller's environment; `env` entries are set on top (a value of None removes the
    variable)."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR")}
    child_env["PYTHONUNBUFFERED"] = "1"
    for k, v in (env or {}).items():
        if v is None:
            child_env.pop(k, None)
        else:
            child_env[k] = v
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env,
                          timeout=300, cwd=cwd)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def interrupt_latency_bound(seconds):
    """The longest wait for a child's answer to SIGINT that a test accepts: `seconds` on a machine with a
    CPU to spare, stretched by the load beyond the CPUs (a child that gets a quarter of a CPU answers four
    times later, although its checks come as often in its own CPU time)."""
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    return seconds * max(1.0, load)


# A log record as a line: a JSON object, or the text and pretty forms, which begin with the timestamp
# (after indentation and a colour code, if any).
_RECORD = re.compile(r'^(\{"timestamp"|\s*(\x1b\[[0-9;]*m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)')


def log_record_lines(text):
    """The lines of `text` that are log records of tavrel."""
    return [line for line in text.splitlines() if _RECORD.match(line)]


@pytest.fixture(scope="session")
def water_dft():
    """Water/def2-SVP, density-fitted PBE (the main job's recipe): mean-field data, the MO-basis DF tensor
    Lpq [naux, nmo, nmo] (contracted with the inverse square root of the metric: PySCF's own tensor up to a
    rotation of the auxiliary index) and the diagonal of vxc in the MO basis, as PySCF's GW uses it."""
    d = mean_field(conv_tol=1e-11)
    mf, lpq = d["mf"], d["lpq"]
    d.update(mo_coeff=np.array(mf.mo_coeff), nocc=int(np.count_nonzero(mf.mo_occ > 0)), nmo=lpq.shape[1],
             naux=lpq.shape[0])
    return d
