"""What runs where, and what the thread count changes: the density-fitting calls under several CPU counts.

    .venv/bin/python benchmarks/threads.py [--cpus 1,2,4,all] [--sizes 1500,2500] [--repeat 3] [--tables 1,2,3]

Each CPU count runs in a child process confined to that many CPUs before NumPy and tavrel load (tavrel's
pool and OpenBLAS take their sizes from the affinity mask), with no thread variables set. Three tables:

1. Threads that work during each call (CPU time read per thread from /proc/self/task, in clock ticks)
   and their CPU time: the calling thread, pool threads (those that appeared during tavrel's calls) and
   OpenBLAS threads (those that tavrel's OpenBLAS started when it loaded). The calls run in two
   orders, the density-fitting calls first and after a call on the process pool (a BSE kernel's
   products), each after half a second of sleep, so that OpenBLAS threads that wait by spinning after a
   call are asleep when the next one starts.
2. A digest of each result at every CPU count, and its largest difference from the result on one CPU:
   the metric's Cholesky factor on its three paths (standard, pivoted, eigenvalue), the metric's inverse
   square root applied to a block, and the MO transformation (first call and after a process-pool
   call). The inputs are written once by the parent, so every child reads the same bytes.
3. Time of the standard factor of a metric with the given numbers of functions (the close record of its
   span `cholesky_parallel_optimized`, best of --repeat), against numpy.linalg.cholesky and
   scipy.linalg.cholesky of the same metric in the same process (their OpenBLAS threads follow the same
   affinity), and the whole entry compute_cholesky_metric (spectrum, factor and reconstruction check).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import os, sys, json, time, hashlib
cpus = int(sys.argv[1]); folder = sys.argv[2]; sizes = [int(s) for s in sys.argv[3].split(",")]
repeat = int(sys.argv[4]); order = sys.argv[5]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.pop(k, None)
os.environ["TAVREL_LOG"] = "tavrel_core::df::parallel=info"
os.environ["TAVREL_LOG_FORMAT"] = "json"

def tids():
    return set(int(t) for t in os.listdir("/proc/self/task"))

def ticks():
    out = {}
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        out[int(t)] = int(fields[11]) + int(fields[12])
    return out

import numpy as np, scipy.linalg
before_tavrel = tids()
import tavrel, tavrel.bse
blas = tids() - before_tavrel
main = os.getpid()
data = np.load(os.path.join(folder, "inputs.npz"))
result = {"cpus": len(os.sched_getaffinity(0))}

def process_pool_call():
    no, nv, na = 10, 60, 200
    rng = np.random.default_rng(3)
    ia = rng.standard_normal((no * nv, na))
    ij = rng.standard_normal((no, no, na)); ij = (ij + ij.transpose(1, 0, 2)).reshape(no * no, na)
    ab = rng.standard_normal((nv, nv, na)); ab = (ab + ab.transpose(1, 0, 2)).reshape(nv * nv, na)
    k = tavrel.bse.BSETDAKernel(no, nv, na, np.linspace(1.0, 2.0, no * nv), ia, ij, ab, np.eye(na), "singlet")
    x = rng.standard_normal((no * nv, 50))
    for _ in range(40):
        k.apply_hamiltonian_batch(x)

def mo():
    return tavrel.transform_to_mo_basis(data["j3c"], data["c"], data["c"])

calls = {
    "cholesky (standard)": lambda: tavrel.compute_cholesky_metric(data[f"std{max(sizes)}"]),
    "cholesky (pivoted)": lambda: tavrel.compute_cholesky_metric(data["piv"]),
    "apply_metric_inv_sqrt": lambda: tavrel.apply_metric_inv_sqrt(data["piv"], data["x"]),
    "transform_to_mo_basis": mo,
    "process pool (BSE products)": process_pool_call,
}

def who_works(name):
    time.sleep(0.5)
    t0 = ticks(); w0 = time.perf_counter()
    calls[name]()
    wall = time.perf_counter() - w0; t1 = ticks()
    hz = os.sysconf("SC_CLK_TCK")
    cpu = {t: (t1[t] - t0.get(t, 0)) / hz for t in t1}
    groups = {"main": [main], "pool": [t for t in t1 if t != main and t not in blas and t not in before_tavrel],
              "blas": [t for t in t1 if t in blas]}
    out = {"wall": wall}
    for g, members in groups.items():
        busy = [t for t in members if cpu[t] > 0]
        out[g] = [len(busy), sum(cpu[t] for t in busy)]
    return out

if order == "threads":
    names = [n for n in calls if n != "process pool (BSE products)"]
    first = [(n, who_works(n)) for n in names]
    after = [("process pool (BSE products)", who_works("process pool (BSE products)"))]
    result["threads"] = first + after
    print(json.dumps(result)); sys.exit()
if order == "threads-after":
    result["threads"] = [(n, who_works(n)) for n in ["process pool (BSE products)"] +
                         [n for n in calls if n != "process pool (BSE products)"]]
    print(json.dumps(result)); sys.exit()

def digest(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()[:12]

if order == "results":
    out = {}
    for kind in ("std", "piv", "eig"):
        out[f"cholesky L ({kind})"] = tavrel.compute_cholesky_metric(data[kind])["L"]
    out["apply_metric_inv_sqrt"] = tavrel.apply_metric_inv_sqrt(data["piv"], data["x"])
    out["transform_to_mo_basis, first call"] = mo()
    process_pool_call()
    out["transform_to_mo_basis, after a pool call"] = mo()
    for i, (k, v) in enumerate(out.items()):
        path = os.path.join(folder, f"{cpus}-{i}.npy")
        np.save(path, v)
        result[k] = [digest(v), path]
    print(json.dumps(result)); sys.exit()

# timings
import re
def factor_seconds(v):
    r, w = os.pipe()
    saved = os.dup(1)
    os.dup2(w, 1); os.close(w)
    try:
        tavrel.compute_cholesky_metric(v)
    finally:
        os.dup2(saved, 1); os.close(saved)
    text = os.read(r, 1 << 20).decode(); os.close(r)
    for line in text.splitlines():
        rec = json.loads(line)
        if rec["fields"].get("message") == "close" and rec.get("span", {}).get("name") == "cholesky_parallel_optimized":
            m = re.fullmatch(r"([0-9.]+)(ns|µs|us|ms|s)", rec["fields"]["time.busy"])
            return float(m.group(1)) * {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}[m.group(2)]
    raise RuntimeError("no close record of cholesky_parallel_optimized")

def best(fn):
    b = float("inf")
    for _ in range(repeat):
        t = time.perf_counter(); fn(); b = min(b, time.perf_counter() - t)
    return b

rows = []
for n in sizes:
    v = data[f"std{n}"]
    factor = min(factor_seconds(v) for _ in range(repeat))
    r = os.open(os.devnull, os.O_WRONLY); saved = os.dup(1); os.dup2(r, 1)
    try:
        entry = best(lambda: tavrel.compute_cholesky_metric(v))
    finally:
        os.dup2(saved, 1); os.close(saved); os.close(r)
    rows.append({"n": n, "factor": factor, "entry": entry, "numpy": best(lambda: np.linalg.cholesky(v)),
                 "scipy": best(lambda: scipy.linalg.cholesky(v, lower=True, check_finite=False))})
result["timings"] = rows
print(json.dumps(result))
"""


def spd(rng, n, w):
    import numpy as np

    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    a = (q * w) @ q.T
    return (a + a.T) / 2


def write_inputs(folder, sizes):
    import numpy as np

    rng = np.random.default_rng(0)
    n = 1500
    b = rng.standard_normal((n, n // 2))
    nao, naux = 120, 600
    j3c = rng.standard_normal((nao, nao, naux))
    d = {
        "std": spd(rng, n, np.linspace(1.0, 5000.0, n)),             # kappa 5e3: the standard factor
        "piv": spd(rng, n, np.geomspace(1e-5, 1e3, n)),              # kappa 1e8: the pivoted factor
        "eig": b @ b.T,                                              # rank n/2: the eigenvalue factor
        "x": rng.standard_normal((n, 300)),
        "j3c": (j3c + j3c.transpose(1, 0, 2)) / 2,
        "c": rng.standard_normal((nao, nao)),
    }
    for s in sizes:
        d[f"std{s}"] = spd(rng, s, np.linspace(1.0, 5000.0, s))
    np.savez(os.path.join(folder, "inputs.npz"), **d)


def child(cpus, folder, sizes, repeat, mode):
    out = subprocess.run([sys.executable, "-c", CHILD, str(cpus), folder, ",".join(map(str, sizes)), str(repeat), mode],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def threads_table(counts, folder, sizes, repeat):
    print("1. Threads that work during each call, and their CPU time (s)")
    for cpus in counts:
        for mode, label in (("threads", "density-fitting calls first"), ("threads-after", "after a process-pool call")):
            r = child(cpus, folder, sizes, repeat, mode)
            print(f"  {r['cpus']} CPU(s), {label}:")
            for name, t in r["threads"]:
                print(f"    {name:<30} wall {t['wall']:6.3f}   calling thread {t['main'][1]:6.2f}   "
                      f"pool {t['pool'][0]:>2} threads {t['pool'][1]:6.2f}   "
                      f"OpenBLAS {t['blas'][0]:>2} threads {t['blas'][1]:6.2f}")


def results_table(counts, folder, sizes, repeat):
    import numpy as np

    print("\n2. Results at each CPU count: digest, largest difference from the result on one CPU (for the\n"
          "   eigenvalue factor, whose columns are eigenvectors, also after matching the columns' signs)")
    runs = [child(c, folder, sizes, repeat, "results") for c in counts]
    print(f"  {'':<42}" + "".join(f"{str(r['cpus']) + ' CPU(s)':>24}" for r in runs))
    for name in [k for k in runs[0] if k != "cpus"]:
        ref = np.load(runs[0][name][1])
        results = [np.load(r[name][1]) for r in runs]
        cells = [f"{r[name][0]} {float(np.abs(a - ref).max()):>9.1e}" for r, a in zip(runs, results)]
        same = "same" if len({r[name][0] for r in runs}) == 1 else "differs"
        print(f"  {name:<42}" + "".join(f"{c:>24}" for c in cells) + f"   {same}")
        if "(eig)" in name:
            signed = [a * np.where(np.sum(a * ref, axis=0) < 0, -1.0, 1.0) for a in results]
            print(f"  {'  the same, signs matched':<42}" +
                  "".join(f"{float(np.abs(a - ref).max()):>24.1e}" for a in signed))


def timings_table(counts, folder, sizes, repeat):
    print("\n3. The standard factor: time (s) and ratio against NumPy's and SciPy's Cholesky")
    print(f"  {'CPUs':>4} {'n':>5} {'factor':>8} {'numpy':>8} {'scipy':>8} {'/numpy':>7} {'/scipy':>7} {'entry':>8}")
    for cpus in sorted({counts[0], counts[-1]}):
        r = child(cpus, folder, sizes, repeat, "timings")
        for t in r["timings"]:
            print(f"  {r['cpus']:>4} {t['n']:>5} {t['factor']:>8.4f} {t['numpy']:>8.4f} {t['scipy']:>8.4f} "
                  f"{t['factor'] / t['numpy']:>7.2f} {t['factor'] / t['scipy']:>7.2f} {t['entry']:>8.4f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cpus", default="1,2,4,all")
    p.add_argument("--sizes", default="1500,2500")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--tables", default="1,2,3", help="which of the three tables to print")
    args = p.parse_args()
    every = len(os.sched_getaffinity(0))
    counts = sorted({every if c == "all" else min(int(c), every) for c in args.cpus.split(",")})
    sizes = [int(s) for s in args.sizes.split(",")]
    tables = {"1": threads_table, "2": results_table, "3": timings_table}
    with tempfile.TemporaryDirectory() as folder:
        write_inputs(folder, sizes)
        for t in args.tables.split(","):
            tables[t](counts, folder, sizes, args.repeat)


if __name__ == "__main__":
    main()
