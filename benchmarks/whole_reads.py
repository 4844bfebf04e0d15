"""Whole reads against h5py: the same datasets of the same file read by tavrel and by h5py.

- array: a contiguous float64 dataset of --array-gib GiB (TavrelData.save_array_to_hdf5 of a
  one-dimensional array), read by TavrelData.load_array_from_hdf5 and by h5py's `ds[()]`;
- df: the two tensors of TavrelData.save_df_tensors (chunked, uncompressed; about --df-mb MB), read by
  TavrelData.load_df_tensors and by h5py;
- df_file: the four tensors of DFTensorsHDF5.save_hdf5 (shuffle -> deflate 6 -> Fletcher-32, about
  --df-mb MB of values), read by DFTensorsHDF5.load_hdf5 (which also checks the schema: shapes, the
  metric's symmetry, finite values) and by h5py reading the four datasets.

- small_array, small_record, small_json: files of a few kilobytes (300 values; a record of 60 GW energies
  as HDF5 and as JSON), where a read's fixed costs (opening, checking, the version at open and at the
  end) are its time: each process reads the file 2,000 times and the mean counts; h5py reads the array,
  h5py every dataset of the record (its attributes are not read), Python's json module the JSON text.

Every read runs in a fresh process pinned to one CPU, with the file in the page cache (read once before
the runs); tavrel and h5py take turns, and the best of --repeat runs of each counts. Only the read call
is timed (not the start of the process or the imports). Before it, each process fills and frees as much
memory as the read will fill (unless --no-warm-memory): in a virtual machine the first touch of
memory the host has not backed yet took up to four times the system time of a read and varied from run
to run, whichever program read. Prints the seconds of each and the ratio tavrel / h5py of each file (the
target is at most 1.1), and whether both read the same values.

--compare DIR also times the tavrel readers of another build (the directory that holds its tavrel*.so,
e.g. a build of an earlier commit), taking turns with the other two, and prints the ratio this build /
that build.

    .venv/bin/python benchmarks/whole_reads.py [--repeat 5] [--array-gib 1] [--df-mb 500] [--dir /tmp]
                                               [--only array,df,df_file,small_array,small_record,small_json]
                                               [--no-warm-memory] [--compare DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

os.environ.setdefault("TAVREL_LOG", "warn")

import numpy as np  # noqa: E402

CHILD = """
import os, sys, time
os.sched_setaffinity(0, {{{cpu}}})
os.environ.update(TAVREL_LOG="warn", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
import numpy as np
{body}
if {warm}:
    np.ones({warm} // 8)
got = load()
t = time.perf_counter()
for _ in range({loops}):
    got = load()
t = (time.perf_counter() - t) / {loops}
print(t, sum(float(np.asarray(a, dtype=np.float64).ravel()[::4099].sum()) for a in arrays(got)))
"""

# Each reader: `load()`, the timed read, and `arrays(got)`, the arrays it read (DFTensorsHDF5.load_hdf5
# returns an object whose getters copy: they run after the clock stops).
TAVREL_DATA = """
import tavrel
d = tavrel.TavrelData(
    dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1),
    dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
    dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
         frequency=dict(grid_type="g", n_points=1, eta=0.1)))
"""
READERS = {
    ("array", "tavrel"): TAVREL_DATA + """
def load():
    return [d.load_array_from_hdf5(PATH, "x")]
arrays = list
""",
    ("array", "h5py"): """
import h5py
def load():
    with h5py.File(PATH, "r") as f:
        return [f["x"][()]]
arrays = list
""",
    ("df", "tavrel"): TAVREL_DATA + """
def load():
    got = d.load_df_tensors(PATH)
    return [got["df_3c"], got["df_2c"]]
arrays = list
""",
    ("df", "h5py"): """
import h5py
def load():
    with h5py.File(PATH, "r") as f:
        return [f["df_3c"][()], f["df_2c"][()]]
arrays = list
""",
    ("df_file", "tavrel"): """
import tavrel
def load():
    return tavrel.DFTensorsHDF5.load_hdf5(PATH)
def arrays(t):
    return [t.get_metric_2c(), t.get_cderi_3c(), t.get_ia_p(), t.get_ij_p()]
""",
    ("df_file", "h5py"): """
import h5py
def load():
    with h5py.File(PATH, "r") as f:
        g = f["df_tensors"]
        return [g[name][()] for name in ("metric_2c", "cderi_3c", "iaP", "ijP")]
arrays = list
""",
    ("small_record", "tavrel"): """
import tavrel
def load():
    return [tavrel.TavrelData.from_hdf5(PATH).get_results()["gw"]["qp_energies"]]
arrays = list
""",
    ("small_record", "h5py"): """
import h5py
def load():
    got = {}
    with h5py.File(PATH, "r") as f:
        f.visititems(lambda name, obj: got.__setitem__(name, obj[()]) if isinstance(obj, h5py.Dataset) else None)
    return [got["results/gw/qp_energies"]]
arrays = list
""",
    ("small_json", "tavrel"): """
import tavrel
def load():
    return [tavrel.TavrelData.from_json(PATH).get_results()["gw"]["qp_energies"]]
arrays = list
""",
    ("small_json", "h5py"): """
import json
def load():
    with open(PATH) as f:
        return [json.load(f)["results"]["gw"]["qp_energies"]]
arrays = list
""",
}


READERS.update({("small_array", who): READERS[("array", who)] for who in ("tavrel", "h5py")})


def child_code(kind, who, path, cpu, warm=0):
    loops = 2000 if kind.startswith("small") else 1
    body = f"PATH = {path!r}\n" + READERS[(kind, who)]
    return CHILD.format(cpu=cpu, body=body, warm=int(warm), loops=loops)


def run_child(code, build=None):
    env = {**os.environ, "TAVREL_LOG": "warn"}
    if build:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(out.stderr)
    seconds, checksum = out.stdout.split()[-2:]
    return float(seconds), float(checksum)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def make_files(work, kinds, array_gib, df_mb):
    import tavrel
    d = tavrel.TavrelData(
        dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1),
        dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
        dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
             frequency=dict(grid_type="g", n_points=1, eta=0.1)))
    rng = np.random.default_rng(44)
    files = {}
    if "array" in kinds:
        path = os.path.join(work, "array.h5")
        n = int(array_gib * (1 << 30)) // 8
        d.save_array_to_hdf5(path, "x", rng.standard_normal(n))
        files["array"] = (path, f"[{n}] contiguous, {n * 8 / (1 << 30):.2f} GiB")
    if "df" in kinds:
        path = os.path.join(work, "df.h5")
        naux = 4000
        nao = max(1, int(((df_mb * 1e6 / 8 - naux * naux) / naux) ** 0.5))
        m = rng.standard_normal((naux, naux))
        d.save_df_tensors(path, rng.standard_normal((nao, nao, naux)), m + m.T)
        files["df"] = (path, f"df_3c [{nao}, {nao}, {naux}] + df_2c [{naux}, {naux}], chunked, "
                             f"{(nao * nao + naux) * naux * 8 / 1e6:.0f} MB")
    if "df_file" in kinds:
        path = os.path.join(work, "df_file.h5")
        naux = 2000
        npair_target = max(1, int((df_mb * 1e6 / 8 - naux * naux) / naux))
        nao = int(((8 * npair_target + 1) ** 0.5 - 1) / 2)
        npair = nao * (nao + 1) // 2
        m = rng.standard_normal((naux, naux))
        t = tavrel.DFTensorsHDF5(m + m.T, rng.standard_normal((naux, npair)), rng.standard_normal((1, naux)),
                                 rng.standard_normal((1, naux)), naux, nao, 1, 1, "aux", "orb")
        t.save_hdf5(path)
        files["df_file"] = (path, f"cderi_3c [{naux}, {npair}] + metric [{naux}, {naux}], shuffle -> deflate 6 -> "
                                  f"Fletcher-32, {(npair + naux + 2) * naux * 8 / 1e6:.0f} MB of values")
    small = dict(natoms=1, symbols=["H"], atomic_numbers=[1], coordinates=[[0.0, 0.0, 0.0]], charge=0,
                 multiplicity=2)
    if "small_array" in kinds:
        path = os.path.join(work, "small_array.h5")
        d.save_array_to_hdf5(path, "x", rng.standard_normal(300))
        files["small_array"] = (path, f"[300] contiguous, {os.path.getsize(path)} bytes")
    for kind, ext in (("small_record", "h5"), ("small_json", "json")):
        if kind in kinds:
            path = os.path.join(work, f"{kind}.{ext}")
            r = tavrel.TavrelData(small, dict(ao_basis="a", n_ao=2, aux_basis="b", n_aux=3),
                                  dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1,
                                                                                 max_iterations=1),
                                       frequency=dict(grid_type="g", n_points=1, eta=0.1)))
            v = rng.standard_normal(60)
            r.set_gw_results(v, np.abs(v), True, 3)
            r.to_json(path) if ext == "json" else r.to_hdf5(path)
            files[kind] = (path, f"record, {os.path.getsize(path)} bytes")
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--array-gib", type=float, default=1.0)
    ap.add_argument("--df-mb", type=float, default=500.0)
    ap.add_argument("--dir", default=None, help="where the files are written (default: a temporary directory)")
    ap.add_argument("--only", default="array,df,df_file,small_array,small_record,small_json")
    ap.add_argument("--no-warm-memory", dest="warm_memory", action="store_false",
                    help="read into memory the process has not touched before")
    ap.add_argument("--compare", default=None, help="directory of another build whose readers are timed too")
    args = ap.parse_args()
    kinds = [k for k in args.only.split(",") if k]
    cpu = sorted(os.sched_getaffinity(0))[0]

    work = tempfile.mkdtemp(prefix="tavrel-whole-reads-", dir=args.dir)
    try:
        files = make_files(work, kinds, args.array_gib, args.df_mb)
        print(f"best of {args.repeat} reads, each in a fresh process on CPU {cpu}, files in the page cache"
              + (", memory touched before" if args.warm_memory else ""))
        contestants = [("tavrel", "tavrel", None), ("h5py", "h5py", None)]
        if args.compare:
            contestants.append(("earlier", "tavrel", args.compare))
        earlier = f"{'earlier s':>11}{'/earlier':>9}" if args.compare else ""
        print(f"{'file':<13}{'tavrel s':>11}{'h5py s':>11}{'ratio':>8}{earlier}  same values  layout")
        for kind in kinds:
            path, layout = files[kind]
            warm(path)
            warm_bytes = 1.1 * os.path.getsize(path) if args.warm_memory else 0
            best = {name: float("inf") for name, _, _ in contestants}
            sums = {}
            for _ in range(max(1, args.repeat)):
                for name, who, build in contestants:
                    seconds, checksum = run_child(child_code(kind, who, path, cpu, warm_bytes), build)
                    best[name] = min(best[name], seconds)
                    sums[name] = checksum
            same = len(set(sums.values())) == 1
            unit, scale = ("us", 1e6) if kind.startswith("small") else ("s", 1.0)
            earlier = (f"{best['earlier'] * scale:>9.3f}{unit:<2}{best['tavrel'] / best['earlier']:>9.2f}"
                       if args.compare else "")
            print(f"{kind:<13}{best['tavrel'] * scale:>9.3f}{unit:<2}{best['h5py'] * scale:>9.3f}{unit:<2}"
                  f"{best['tavrel'] / best['h5py']:>8.2f}{earlier}  {str(same):<11}  {layout}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
