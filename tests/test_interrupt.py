"""Ctrl-C during long runs: KeyboardInterrupt within a second or so, and nothing left behind.

Each case runs in a child interpreter: a short reference call, then a long call that is interrupted with
SIGINT, then the short call again, which must give the same bytes. The OpenBLAS thread count must be what
it was before the interrupted call."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import interrupt_latency_bound, run_python

PRELUDE = """
import ctypes, sys, time, numpy as np
sys.path[:0] = [{tests!r}, {examples!r}]
import tavrel, tavrel.bse as bse

# The OpenBLAS tavrel links, found by its name once tavrel has loaded it (NumPy bundles its own copy under
# another file name).
blas = ctypes.CDLL("libscipy_openblas64_.so")


def evgw_system(nmo, naux, nocc, seed=0):
    rng = np.random.default_rng(seed)
    e = np.sort(rng.uniform(-1.2, 1.2, nmo))
    e[:nocc] -= 0.3
    a = rng.normal(size=(naux, nmo, nmo)) * (0.6 / np.sqrt(naux))
    full = (a + a.transpose(0, 2, 1)).transpose(1, 2, 0)
    blocks = [np.ascontiguousarray(b).reshape(-1, naux)
              for b in (full[:nocc, nocc:], full[:, :nocc], full[nocc:, nocc:])]
    occ = np.array([2.0] * nocc + [0.0] * (nmo - nocc))
    return (e, occ, *blocks, np.zeros((naux, 1)), rng.uniform(-0.6, -0.2, nmo))


from test_bse_kernel import make, random_system


def evgw_short():
    return tavrel.evgw(*evgw_system(8, 12, 3), max_cycle=3, verbose=0)["qp_energies"].tobytes()


def davidson_short():
    r = make(random_system(4, 9, 13, seed=3)).solve_davidson(4, tol_residual=1e-9)
    return r["eigenvalues"].tobytes() + r["eigenvectors"].tobytes()


def mock_mo_short():
    return tavrel.generate_mock_mo_coefficients(60, 40, 1).tobytes()


def bootstrap_short():
    import tavrel_core
    r = np.arange(-50.0, -3.0)
    return repr(tavrel_core.validation.bootstrap_confidence_interval(r + 0.5, r, 300, 0.95))


def pole_samples(n_poles, n, seed=0):
    rng = np.random.default_rng(seed)
    poles = -rng.uniform(0.1, 3.0, n_poles) - 1j * rng.uniform(0.05, 0.5, n_poles)
    xi = np.linspace(0.01, 20.0, n)
    f = (rng.uniform(0.1, 1.0, n_poles) / (1j * xi[:, None] - poles)).sum(axis=1)
    return xi, f.real.copy(), f.imag.copy()


def continuation_short():
    xi, re, im = pole_samples(3, 40)
    out = b""
    for m in (tavrel.MultipoleModel(3, tavrel.ACConfig(cv_fraction=0.0)),
              tavrel.PadeModel((5, 5), tavrel.ACConfig(cv_fraction=0.0))):
        m.fit(xi, re, im)
        out += b"".join(a.tobytes() for a in m.evaluate(np.linspace(-3.0, 1.0, 50), np.full(50, 0.01)))
    return out


def minimax_short():
    return tavrel.create_minimax_grid(2000)["weights"].tobytes()


def spd_metric(n, seed=0):
    s = np.random.default_rng(seed).standard_normal((n, n))
    return (s + s.T) / np.sqrt(n) + 4.0 * np.eye(n)


def metric_short():
    m = spd_metric(40, seed=1)
    parts = [*tavrel.compute_metric_sqrt(m).items(), *tavrel.compute_cholesky_metric(m).items(),
             ("inv_sqrt", tavrel.apply_metric_inv_sqrt(m, np.eye(40)))]
    return b"".join(np.asarray(v).tobytes() for _, v in parts)


def participation_short():
    return repr(bse.compute_participation_ratio(np.linspace(0.0, 1.0, 11))).encode()


def mo_transform_short():
    rng = np.random.default_rng(2)
    return tavrel.transform_to_mo_basis(rng.standard_normal((12, 12, 60)), rng.standard_normal((12, 3)),
                                        rng.standard_normal((12, 4))).tobytes()
"""

# (setup, long call, short call). Each long call would run for hours: conv_tol 0 is never met, and the
# smallest Davidson basis limit the solver takes (2 n_roots + 12) restarts every iteration and
# converges extremely slowly. The mock
# MO coefficients, the Chebyshev grid and the dense metric work are the exceptions: they take seconds to
# tens of seconds.
CASES = {
    # Cycles of a few milliseconds: the checks between cycles and between orbitals.
    "evgw_cycles": ("system = evgw_system(8, 12, 3)",
                    "tavrel.evgw(*system, max_cycle=10**9, conv_tol=0.0, verbose=0)", "evgw_short"),
    # Cycles of seconds, nearly all in the imaginary-axis self-energy: the checks between its rounds of
    # frequencies.
    "evgw_frequencies": ("system = evgw_system(100, 300, 10)",
                         "tavrel.evgw(*system, nfreq=400, max_cycle=10**6, conv_tol=0.0, verbose=0)", "evgw_short"),
    # 3000 transitions, eight roots: the checks between iterations.
    "davidson": ("kernel = make(random_system(20, 150, 40, seed=0))",
                 "kernel.solve_davidson_with_config(bse.DavidsonConfig(8, 2**32, 28, 0.0))", "davidson_short"),
    # The same with 600 roots, where an iteration's subspace steps (the eigenpairs of a projected matrix
    # of 1212 rows, the orthogonalisation of 600 corrections) took seconds without a check: the checks
    # inside those steps.
    "davidson_many_roots": ("kernel = make(random_system(20, 150, 40, seed=0))",
                            "kernel.solve_davidson_with_config(bse.DavidsonConfig(600, 2**32, 1212, 0.0))",
                            "davidson_short"),
    # 4000 x 4000 coefficients: the checks between the Gram-Schmidt columns.
    "mock_mo": ("", "tavrel.generate_mock_mo_coefficients(4000, 4000, 0)", "mock_mo_short"),
    # A tensor of 1.8e11 elements seen through zero strides: the checks between the pool's rounds.
    "mo_transform": ("big = np.broadcast_to(np.ones(1), (30000, 30000, 200)); c = np.ones((30000, 2))",
                     "tavrel.transform_to_mo_basis(big, c, c)", "mo_transform_short"),
    # 10^7 bootstrap replicates of 10^6 points: the checks between the pool's rounds of replicates.
    "bootstrap": ("import tavrel_core; r = np.arange(1e6); c = r + 0.5",
                  "tavrel_core.validation.bootstrap_confidence_interval(c, r, 10**7, 0.95)", "bootstrap_short"),
    # 40 poles on 4000 samples: the checks between the sweeps of the pole relocation, the steps of the
    # damped iteration and the cross-validation splits.
    "multipole_fit": ("data = pole_samples(60, 4000)",
                      "tavrel.MultipoleModel(40, tavrel.ACConfig(cv_iterations=10**9)).fit(*data)",
                      "continuation_short"),
    # 10^9 cross-validation splits of the first candidate (one pole): the checks between the splits.
    "fitter_cv": ("data = pole_samples(2, 40)",
                  "tavrel.AnalyticContinuationFitter(tavrel.ACConfig(cv_iterations=10**9)).fit(*data)",
                  "continuation_short"),
    # 10^9 splits of a Padé [5/5], each a few microseconds: the checks between the splits.
    "pade_cv": ("data = pole_samples(2, 40)",
                "tavrel.PadeModel((5, 5), tavrel.ACConfig(cv_iterations=10**9)).fit(*data)", "continuation_short"),
    # 2 * 10^8 Chebyshev points, several seconds: the checks between blocks of points.
    "minimax_grid": ("", "tavrel.create_minimax_grid(2 * 10**8)", "minimax_short"),
    # Dense eigen-decompositions, reductions and products of a 4000 x 4000 metric, several seconds each:
    # the checks between the panels of the tridiagonal reduction, the stages of the eigensolver, the
    # column blocks of its back-transformation and the row blocks of the products.
    "metric_sqrt": ("m = spd_metric(4000)", "tavrel.verify_metric_identity(m)", "metric_short"),
    "cholesky_metric": ("m = spd_metric(5000)", "tavrel.compute_cholesky_metric(m)", "metric_short"),
    # A 20-pole model (13 after its merges) at 4 * 10^7 points on the calling thread: the checks between
    # blocks of points. (The samples of the first draw need a free pole outside the model's region: refused.)
    "model_evaluate": ("xi, re, im = pole_samples(20, 400, seed=2); "
                       "m = tavrel.MultipoleModel(20, tavrel.ACConfig(cv_fraction=0.0, parallel=False)); "
                       "m.fit(xi, re, im); z = np.broadcast_to(0.5, (4 * 10**7,))",
                       "m.evaluate(z, z)", "continuation_short"),
    # A sum over 10^12 occupations seen through a zero stride: the checks between blocks of values.
    "participation_ratio": ("big = np.broadcast_to(0.25, (10**12,))", "bse.compute_participation_ratio(big)",
                            "participation_short"),
}

CHILD = PRELUDE + """
{setup}
short = {short}
before = short()
threads = blas.scipy_openblas_get_num_threads64_()
print("started", flush=True)
start = time.perf_counter()
try:
    {long}
    print("finished", flush=True)
except KeyboardInterrupt:
    print(f"interrupted after {{time.perf_counter() - start:.3f}}", flush=True)
print("blas threads", threads, blas.scipy_openblas_get_num_threads64_(), flush=True)
print("same" if short() == before else "different", flush=True)
"""


def lines_of(stream, q):
    for line in stream:
        q.put(line.rstrip("\n"))
    q.put(None)


MARKS = ("started", "interrupted", "finished", "blas threads", "same", "different")


def next_line(q, timeout):
    """The child's next line of its own (the evGW runner's progress lines are skipped)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = q.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            pytest.fail(f"no output from the child within {timeout} s")
        assert line is not None, "the child ended early"
        if line.startswith(MARKS):
            return line


@pytest.mark.parametrize("case", list(CASES))
def test_sigint_ends_a_long_run_and_leaves_nothing_behind(case):
    here = os.path.dirname(os.path.abspath(__file__))
    setup, long_call, short_call = CASES[case]
    code = CHILD.format(tests=here, examples=os.path.join(here, "..", "examples"), setup=setup, long=long_call,
                        short=short_call)
    env = {k: v for k, v in os.environ.items() if k not in ("TAVREL_LOG", "VORN_LOG")}
    env.update(PYTHONUNBUFFERED="1", TAVREL_LOG="off")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    q = queue.Queue()
    threading.Thread(target=lines_of, args=(child.stdout, q), daemon=True).start()
    try:
        assert next_line(q, 120) == "started"  # right before the long call
        time.sleep(1.0)  # well inside the long call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answer = next_line(q, 60)
        latency = time.monotonic() - sent
        rest = [next_line(q, 120) for _ in range(2)]
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    stderr = child.stderr.read()
    assert answer.startswith("interrupted after "), (answer, stderr)
    assert float(answer.split()[-1]) > 0.5  # the interrupt came during the call, not before it
    # The run had hours to go; the answer must come within a few seconds even on a busy machine.
    assert latency < interrupt_latency_bound(3.0), latency
    _, _, before, after = rest[0].split()
    assert before == after, rest[0]
    assert rest[1] == "same"
    assert child.returncode == 0, stderr


def test_a_signal_handler_that_changes_an_argument_ends_the_call():
    """A handler that returns normally lets the call go on; one that reallocated an array the call reads
    in place must end it with a clean error, never let it read the freed buffer."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = PRELUDE.format(tests=here, examples=os.path.join(here, "..", "examples")) + """
import signal
system = evgw_system(8, 12, 3)
e = system[0]
calls = []
def harmless(signum, frame):
    calls.append(signum)
signal.signal(signal.SIGALRM, harmless)
signal.setitimer(signal.ITIMER_REAL, 0.05)
r = tavrel.evgw(*system, max_cycle=400, conv_tol=0.0, verbose=0)
print("harmless", calls, r["n_cycles"])
def shrink(signum, frame):
    e.resize((1,), refcheck=False)
signal.signal(signal.SIGALRM, shrink)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    tavrel.evgw(*system, max_cycle=10**9, conv_tol=0.0, verbose=0)
except RuntimeError as err:
    print("refused:", err, e.shape)
"""
    out = run_python(code).stdout.splitlines()
    assert "harmless [14] 400" in out  # SIGALRM
    assert "refused: an array argument was changed while the call was reading it (1,)" in out
