"""Large Davidson solves: where the time goes, the build before, and how soon Ctrl-C is answered.

The BSE-TDA kernel of anthracene in def2-SVP (DF-PBE orbitals, RI auxiliary basis, the static screened W
of examples/bse_inputs.py, singlets), solved with solve_davidson(n_roots=N, tol_residual=1e-7,
max_iter=400) for each N of --roots, on one CPU and on all of them. Each solve runs in a fresh process;
its DEBUG record "Davidson solve" gives the seconds of the products with H (the kernel's products, the
final check's included), and the rest of the solve is the subspace steps (projections, eigenpairs of the
projected matrix, Ritz vectors, orthogonalisation, residuals). Prints the time, the iterations, the
split and the share of the products, and whether each build gave the same bytes at every CPU count.

--compare DIR times the same solves with another build of tavrel (the directory that holds its
tavrel*.so, e.g. a build of an earlier commit, with its scipy_openblas64 folder beside it), the two builds
taking turns, best of --repeat: the ratio this / earlier and the largest difference of the eigenvalues.
A build without the record shows no split.

--interrupt SECONDS (a comma-separated list) measures instead how soon a solve answers SIGINT: for each N
and each moment, a process builds the kernel, runs a short reference solve (10 roots), starts the large
solve, gets SIGINT that many seconds after the start, and reports KeyboardInterrupt; the latency is the
time from the signal to that report, seen from outside. The process then repeats the short solve, which
must give the bytes it gave before and the bytes of a fresh process.

    .venv/bin/python benchmarks/davidson_large.py [--roots 200,400] [--cpus 1,8] [--compare DIR]
                                                  [--repeat 1] [--cache DIR]
    .venv/bin/python benchmarks/davidson_large.py --interrupt 1,3,30 [--roots 100,200,400] [--cpus 8]

The machine's load shows in every time: run the compared builds at the same time of day, or repeat.
"""
import argparse
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("TAVREL_LOG", "warn")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

MOLECULE, BASIS = "anthracene", "def2-svp"
SETTINGS = dict(tol_residual=1e-7, max_iter=400)
SHORT_ROOTS = 10

CHILD = """
import hashlib, json, os, sys, time
cpus = sorted(os.sched_getaffinity(0))[:{cpus}]
os.sched_setaffinity(0, set(cpus))
os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = str(len(cpus))
if {lib!r}:
    sys.path.insert(0, {lib!r})
import numpy as np
import tavrel.bse as bse
d = np.load({path!r})
kernel = bse.BSETDAKernel(int(d["nocc"]), int(d["nvirt"]), int(d["naux"]), d["delta"], d["df_ia"], d["df_ij"],
                          d["df_ab"], d["w0"])


def digest(r):
    return hashlib.sha256(r["eigenvalues"].tobytes() + r["eigenvectors"].tobytes()).hexdigest()[:16]


def short():
    return digest(kernel.solve_davidson(n_roots={short_roots}, **{settings!r}))
"""

SOLVE = CHILD + """
t = time.perf_counter()
r = kernel.solve_davidson(n_roots={roots}, **{settings!r})
t = time.perf_counter() - t
print("RESULT " + json.dumps({{"time": t, "iterations": r["iterations"], "converged": r["all_converged"],
                              "eigenvalues": r["eigenvalues"].tolist(), "digest": digest(r)}}), flush=True)
"""

INTERRUPT = CHILD + """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)  # a shell's background job starts with SIGINT ignored
before = short()
print("started", flush=True)
start = time.perf_counter()
try:
    kernel.solve_davidson(n_roots={roots}, **{settings!r})
    print("finished", flush=True)
except KeyboardInterrupt:
    print(f"interrupted after {{time.perf_counter() - start:.3f}}", flush=True)
after = short()
print("short", before, after, flush=True)
"""


def child_env():
    env = {k: v for k, v in os.environ.items() if k not in ("TAVREL_LOG", "TAVREL_LOG_FORMAT")}
    env.update(TAVREL_LOG="tavrel_core::bse::davidson=debug", TAVREL_LOG_FORMAT="json", PYTHONUNBUFFERED="1")
    return env


def kernel_inputs(cache, path):
    """The kernel's arrays of anthracene/def2-SVP with the static W, saved to `path` (from --cache when there)."""
    import numpy as np

    cached = os.path.join(cache, f"{MOLECULE}_{BASIS}_bse.npz") if cache else None
    if cached and os.path.exists(cached):
        d = dict(np.load(cached))
    else:
        from bse_inputs import kernel_blocks, static_screening
        from molecules import mean_field

        mf = mean_field(MOLECULE, BASIS)
        w0 = static_screening(mf["lpq"], mf["mo_energy"], mf["nocc"])
        nocc, nvirt, naux, delta, df_ia, df_ij, df_ab = kernel_blocks(mf["lpq"], mf["mo_energy"], mf["nocc"])
        d = dict(nocc=nocc, nvirt=nvirt, naux=naux, delta=delta, df_ia=df_ia, df_ij=df_ij, df_ab=df_ab, w0=w0)
        if cached:
            os.makedirs(cache, exist_ok=True)
            np.savez(cached, **d)
    np.savez(path, **d)
    return int(d["nocc"]) * int(d["nvirt"]), int(d["naux"])


def solve(path, roots, cpus, lib):
    code = SOLVE.format(cpus=cpus, lib=lib, path=path, roots=roots, settings=SETTINGS, short_roots=SHORT_ROOTS)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    result, products = None, None
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT "):])
        elif line.startswith("{"):
            record = json.loads(line)
            if record["fields"].get("message") == "Davidson solve":
                products = record["fields"]["product_seconds"]
    result["products"] = products
    return result


def split_text(r):
    if r["products"] is None:
        return f"{'-':>9} {'-':>9} {'-':>6}"
    rest = r["time"] - r["products"]
    return f"{r['products']:9.1f} {rest:9.1f} {100 * r['products'] / r['time']:5.0f}%"


def timings(args, path, all_cpus):
    import numpy as np

    builds = [("earlier", args.compare)] if args.compare else []
    builds.append(("this", None))
    print(f"{'roots':>5} {'CPUs':>4} {'build':<8} {'time (s)':>9} {'iter':>5} {'conv':>5} {'H (s)':>9} "
          f"{'rest (s)':>9} {'H':>6} {'this/earlier':>12} {'max |dE| (Ha)':>14}")
    for roots in args.roots:
        digests = {label: set() for label, _ in builds}
        cpu_counts = args.cpus or sorted({1, all_cpus})
        for cpus in cpu_counts:
            best = {}
            for _ in range(args.repeat):
                for label, lib in builds:
                    r = solve(path, roots, cpus, lib)
                    if label not in best or r["time"] < best[label]["time"]:
                        best[label] = r
            for label, _ in builds:
                r = best[label]
                ratio = diff = ""
                if label == "this" and "earlier" in best:
                    e = best["earlier"]
                    ratio = f"{r['time'] / e['time']:12.2f}"
                    diff = f"{np.max(np.abs(np.array(r['eigenvalues']) - np.array(e['eigenvalues']))):14.1e}"
                print(f"{roots:>5} {cpus:>4} {label:<8} {r['time']:9.1f} {r['iterations']:>5} "
                      f"{str(r['converged']):>5} {split_text(r)} {ratio:>12} {diff:>14}")
                digests[label].add(r["digest"])
        if len(cpu_counts) > 1:
            print("      eigenvalues and eigenvectors at " + ", ".join(map(str, cpu_counts)) + " CPUs: " +
                  "; ".join(f"{label} {'the same bytes' if len(d) == 1 else 'DIFFERENT'}"
                            for label, d in digests.items()))


def lines_of(stream, q):
    for line in stream:
        q.put(line.rstrip("\n"))
    q.put(None)


def next_line(q, timeout, marks=("started", "interrupted", "finished", "short")):
    deadline = time.monotonic() + timeout
    while True:
        line = q.get(timeout=max(0.0, deadline - time.monotonic()))
        if line is None:
            raise RuntimeError("the child ended early")
        if line.startswith(marks):
            return line


def interrupts(args, path, all_cpus):
    lib = args.compare
    fresh = None
    print(f"{'roots':>5} {'CPUs':>4} {'SIGINT after (s)':>16} {'answered after (s)':>18} {'short solve':>12}")
    for cpus in args.cpus or [all_cpus]:
        code = CHILD.format(cpus=cpus, lib=lib, path=path, settings=SETTINGS, short_roots=SHORT_ROOTS) + \
            "\nprint('short', short(), flush=True)\n"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
        fresh = [x for x in out.stdout.splitlines() if x.startswith("short")][-1].split()[1]
        for roots in args.roots:
            for moment in args.interrupt:
                code = INTERRUPT.format(cpus=cpus, lib=lib, path=path, roots=roots, settings=SETTINGS,
                                        short_roots=SHORT_ROOTS)
                child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                         env=child_env())
                q = queue.Queue()
                threading.Thread(target=lines_of, args=(child.stdout, q), daemon=True).start()
                try:
                    next_line(q, 600)
                    time.sleep(moment)
                    sent = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    answer = next_line(q, 3600)
                    latency = time.monotonic() - sent
                    _, before, after = next_line(q, 600).split()
                    child.wait(timeout=60)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                state = "same" if before == after == fresh else f"DIFFERENT {before} {after} {fresh}"
                answered = f"{latency:18.2f}" if answer.startswith("interrupted") else f"{'finished':>18}"
                print(f"{roots:>5} {cpus:>4} {moment:16.1f} {answered} {state:>12}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--roots", default=None, help="n_roots, comma-separated (default 200,400; 100,200,400 "
                                                 "with --interrupt)")
    p.add_argument("--cpus", default=None, help="CPU counts, comma-separated (default: 1 and all; all with "
                                                "--interrupt)")
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--compare", default=None, help="directory of another build (with --interrupt: the build "
                                                   "whose answer is measured)")
    p.add_argument("--interrupt", default=None, help="seconds after the start of a solve to send SIGINT")
    p.add_argument("--cache", default=None, help="directory that keeps the kernel's arrays between runs")
    args = p.parse_args()
    args.roots = [int(x) for x in (args.roots or ("100,200,400" if args.interrupt else "200,400")).split(",")]
    args.cpus = [int(x) for x in args.cpus.split(",")] if args.cpus else None
    if args.interrupt:
        args.interrupt = [float(x) for x in args.interrupt.split(",")]
    from timing import blas_line

    print(blas_line())
    all_cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "kernel.npz")
        n, naux = kernel_inputs(args.cache, path)
        print(f"{MOLECULE}/{BASIS}, static W, singlets: n_trans {n}, naux {naux}; solve_davidson(n_roots=N, "
              f"tol_residual={SETTINGS['tol_residual']:g}, max_iter={SETTINGS['max_iter']})")
        if args.interrupt:
            interrupts(args, path, all_cpus)
        else:
            timings(args, path, all_cpus)


if __name__ == "__main__":
    main()
