"""Whole reads of files that another process changes in place: every read that succeeds must return the
file's values, every failure must be an OSError naming the file.

For each reader and each way of changing the file, one process changes the file in a loop while reader
processes read it whole for --seconds; the values each successful read returns are compared with those
that h5py (or Python's json module) reads from the file (from each version of it, below) before the race.
Ways of changing it:

- cut: truncate at a random offset in the second half and write the cut bytes back at once, then leave
  the file whole for 0 to P ms, P four times the reader's time for one read (at least 10 ms), so that
  some reads fall between changes;
- scribble: overwrite 4 KiB at one of 8 offsets (drawn once, in the last seven eighths of the file) with
  that offset's own random bytes, keep them 1 to 5 ms, write the old bytes back and leave them 0 to P ms
  (the length never changes). The file then has nine versions, each of which a read that opens it may return whole: the
  reference reads each (a version it cannot read, scribbled metadata, has no values a read may return);
- replace: write a copy of the file beside it and rename it over the path (the way tavrel's own writers
  replace a file: no read may fail);
- h5py reads: another process reads the file with h5py (a JSON file with Python's json module) in a
  loop (no read may fail).

Prints, per reader and way, the successful reads, the failures (and how many did not name the file),
the reads that returned values not in the file, and the changes made.

    .venv/bin/python benchmarks/changed_while_read.py [--seconds 5] [--readers 2] [--only cut,scribble]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("TAVREL_LOG", "off")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

CHANGER = """
import os, random, sys, time
sys.path.insert(0, {here!r})
from changed_while_read import scribbles
path, way, stop, seed, pause = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
rng = random.Random(seed)
data = open(path, "rb").read()
n = len(data)
SCRIBBLES = scribbles(n, seed)
fd = os.open(path, os.O_RDWR)
print("ready", flush=True)
k = 0
while not os.path.exists(stop):
    if way == "cut":
        at = rng.randrange(n // 2, n)
        os.ftruncate(fd, at)
        os.pwrite(fd, data[at:], at)
        time.sleep(rng.uniform(0, pause))
    elif way == "scribble":
        at, block = rng.choice(SCRIBBLES)
        os.pwrite(fd, block, at)
        time.sleep(rng.uniform(0.001, 0.005))
        os.pwrite(fd, data[at:at + 4096], at)
        time.sleep(rng.uniform(0, pause))
    elif way == "replace":
        with open(path + ".next", "wb") as f:
            f.write(data)
        os.replace(path + ".next", path)
        time.sleep(rng.uniform(0, 0.002))
    elif way == "h5py reads" and path.endswith(".json"):
        import json
        with open(path) as f:
            json.load(f)
    elif way == "h5py reads":
        import h5py
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                obj[()]
        with h5py.File(path, "r") as f:
            f.visititems(visit)
    k += 1
print(k, flush=True)
"""

READER = """
import json, os, sys, time
import numpy as np
sys.path.insert(0, {here!r})
from changed_while_read import READS
read = READS[{name!r}]
stored = np.load({want!r}, allow_pickle=False)
versions = {{}}
for key in stored.files:  # "v<version>_<array>"
    v, k = key[1:].split("_")
    versions.setdefault(int(v), {{}})[int(k)] = stored[key]
versions = [[arrays[k] for k in sorted(arrays)] for _, arrays in sorted(versions.items())]
path = {path!r}
def same_bits(g, w):
    g = np.ascontiguousarray(g)
    return g.shape == w.shape and g.dtype == w.dtype and np.array_equal(g.view(np.uint8), np.ascontiguousarray(w).view(np.uint8))
ok = failed = unnamed = wrong = 0
texts = {{}}
end = time.monotonic() + {seconds}
while time.monotonic() < end:
    try:
        got = read(path)
    except OSError as e:
        failed += 1
        chain = []
        while e is not None:
            chain.append(str(e))
            e = e.__cause__
        if not any("`" + path + "`" in t for t in chain):
            unnamed += 1
        key = " <- ".join(chain)[:160]
        texts[key] = texts.get(key, 0) + 1
        continue
    # bit for bit: scribbled bytes may be NaN
    if any(len(got) == len(want) and all(same_bits(g, w) for g, w in zip(got, want)) for want in versions):
        ok += 1
    else:
        wrong += 1
print(json.dumps(dict(ok=ok, failed=failed, unnamed=unnamed, wrong=wrong, texts=texts)))
"""


def scribbles(n, seed):
    """The 8 (offset, 4 KiB of bytes) of the scribble way for a file of `n` bytes."""
    rng = random.Random(seed)
    return [(rng.randrange(n // 8, n - 4096), rng.randbytes(4096)) for _ in range(8)]


def _data():
    import tavrel
    return tavrel.TavrelData(
        dict(natoms=1, symbols=["H"], atomic_numbers=[1], coordinates=[[0.0, 0.0, 0.0]], charge=0, multiplicity=2),
        dict(ao_basis="a", n_ao=2, aux_basis="b", n_aux=3),
        dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
             frequency=dict(grid_type="g", n_points=1, eta=0.1)))


class _Mol:
    nao = 700
    natm = 3


class _MF:
    mol = _Mol()
    mo_coeff = np.random.default_rng(21).normal(size=(700, 700))
    mo_energy = np.sort(np.random.default_rng(22).normal(size=700))
    mo_occ = np.r_[np.full(9, 2.0), np.zeros(691)]


def _df_file(path):
    import tavrel
    rng = np.random.default_rng(23)
    naux, nao = 300, 40
    m = rng.normal(size=(naux, naux))
    tavrel.DFTensorsHDF5(m + m.T, rng.normal(size=(naux, nao * (nao + 1) // 2)), rng.normal(size=(12, naux)),
                         rng.normal(size=(9, naux)), naux, nao, 3, 4, "aux", "orb").save_hdf5(path)


def _record(path, json_file):
    d = _data()
    v = np.random.default_rng(24).normal(size=60_000)
    d.set_gw_results(v, np.abs(v[::-1]), True, 3)
    d.to_json(path) if json_file else d.to_hdf5(path)


# Each reader: how its file is written, how tavrel reads it (a list of arrays), how the reference reads it.
def _h5py_arrays(*names):
    def read(path):
        import h5py
        with h5py.File(path, "r") as f:
            return [f[n][()] for n in names]
    return read


def _json_qp(path):
    with open(path) as f:
        return [np.array(json.load(f)["results"]["gw"]["qp_energies"])]


WRITERS = {
    "load_array_from_hdf5": lambda p: _data().save_array_to_hdf5(p, "x", np.random.default_rng(25).normal(size=300_001)),
    "lazy chunked array": lambda p: _data().save_array_to_hdf5(p, "m", np.random.default_rng(26).normal(size=(300, 700))),
    "load_pyscf_data": lambda p: __import__("tavrel").save_pyscf_data(p, _MF()),
    "load_df_tensors": lambda p: _data().save_df_tensors(p, np.random.default_rng(27).normal(size=(30, 30, 200)),
                                                         np.random.default_rng(28).normal(size=(200, 200))),
    "DFTensorsHDF5.load_hdf5": _df_file,
    "from_hdf5": lambda p: _record(p, False),
    "from_json": lambda p: _record(p, True),
}

READS = {
    "load_array_from_hdf5": lambda p: [_data().load_array_from_hdf5(p, "x")],
    "lazy chunked array": lambda p: [_data().load_array_from_hdf5(p, "m", lazy=True)["data"]],
    "load_pyscf_data": lambda p: [(r := __import__("tavrel").load_pyscf_data(p))["mo_coeff"], r["mo_energy"],
                                  r["mo_occ"]],
    "load_df_tensors": lambda p: [(r := _data().load_df_tensors(p))["df_3c"], r["df_2c"]],
    "DFTensorsHDF5.load_hdf5": lambda p: [(t := __import__("tavrel").DFTensorsHDF5.load_hdf5(p)).get_metric_2c(),
                                          t.get_cderi_3c(), t.get_ia_p(), t.get_ij_p()],
    "from_hdf5": lambda p: [np.array(__import__("tavrel").TavrelData.from_hdf5(p).get_results()["gw"]["qp_energies"])],
    "from_json": lambda p: [np.array(__import__("tavrel").TavrelData.from_json(p).get_results()["gw"]["qp_energies"])],
}

REFERENCE = {
    "load_array_from_hdf5": _h5py_arrays("x"),
    "lazy chunked array": _h5py_arrays("m"),
    "load_pyscf_data": _h5py_arrays("mo_coeff", "mo_energy", "mo_occ"),
    "load_df_tensors": _h5py_arrays("df_3c", "df_2c"),
    "DFTensorsHDF5.load_hdf5": _h5py_arrays("df_tensors/metric_2c", "df_tensors/cderi_3c", "df_tensors/iaP",
                                            "df_tensors/ijP"),
    "from_hdf5": _h5py_arrays("results/gw/qp_energies"),
    "from_json": _json_qp,
}


def timed(read, path):
    start = time.perf_counter()
    read(path)
    return time.perf_counter() - start


def race(work, name, way, seconds, readers, seed):
    path = os.path.join(work, "f.json" if name == "from_json" else "f.h5")
    for p in (path, path + ".next"):
        if os.path.exists(p):
            os.remove(p)
    WRITERS[name](path)
    # The file's versions the reference can read: as written, and, for the scribble way, with each block.
    data = open(path, "rb").read()
    versions = [REFERENCE[name](path)]
    if way == "scribble":
        other = path + ".version"
        for at, block in scribbles(len(data), seed):
            with open(other, "wb") as f:
                f.write(data[:at] + block + data[at + len(block):])
            try:
                versions.append(REFERENCE[name](other))
            except Exception:  # scribbled metadata: no values a read may return
                pass
        os.remove(other)
    want = os.path.join(work, "want.npz")
    np.savez(want, **{f"v{v}_{k}": a for v, arrays in enumerate(versions) for k, a in enumerate(arrays)})
    stop = os.path.join(work, "stop")
    if os.path.exists(stop):
        os.remove(stop)
    env = {**os.environ, "TAVREL_LOG": "off", "OPENBLAS_NUM_THREADS": "1"}
    pause = max(0.01, 4 * min(timed(READS[name], path) for _ in range(3)))
    changer = subprocess.Popen([sys.executable, "-c", CHANGER.format(here=HERE), path, way, stop, str(seed),
                                str(pause)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert changer.stdout.readline() == "ready\n"
        code = READER.format(here=HERE, name=name, want=want, path=path, seconds=seconds)
        procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env) for _ in range(readers)]
        outs = [p.communicate(timeout=seconds + 300) for p in procs]
    finally:
        open(stop, "w").close()
        changes = int(changer.communicate(timeout=120)[0].split()[-1])
    total = dict(ok=0, failed=0, unnamed=0, wrong=0, texts={})
    for p, (out, err) in zip(procs, outs):
        if p.returncode != 0:
            raise SystemExit(f"{name} / {way}: a reader ended with {p.returncode}: {err[-2000:]}")
        r = json.loads(out.splitlines()[-1])
        for key in ("ok", "failed", "unnamed", "wrong"):
            total[key] += r[key]
        for t, c in r["texts"].items():
            total["texts"][t] = total["texts"].get(t, 0) + c
    total["changes"] = changes
    total["versions"] = len(versions)
    total["pause"] = pause
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--readers", type=int, default=2)
    ap.add_argument("--only", default="cut,scribble,replace,h5py reads")
    ap.add_argument("--readers-of", default=",".join(READS), help="which readers (comma-separated)")
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--texts", action="store_true", help="print the failures' texts, most frequent first")
    args = ap.parse_args()
    ways = [w for w in args.only.split(",") if w]
    names = [n for n in args.readers_of.split(",") if n]
    random.seed(args.seed)
    work = tempfile.mkdtemp(prefix="tavrel-changed-")
    print(f"{args.readers} reader processes, {args.seconds:g} s per reader and way")
    print(f"{'reader':<26}{'way':<12}{'ok':>8}{'failed':>8}{'unnamed':>8}{'wrong':>7}{'changes':>9}"
          f"{'versions':>9}{'P ms':>7}")
    try:
        for name in names:
            for way in ways:
                r = race(work, name, way, args.seconds, args.readers, random.randrange(1 << 30))
                print(f"{name:<26}{way:<12}{r['ok']:>8}{r['failed']:>8}{r['unnamed']:>8}{r['wrong']:>7}"
                      f"{r['changes']:>9}{r['versions']:>9}{1000 * r['pause']:>7.0f}", flush=True)
                if args.texts:
                    for t, c in sorted(r["texts"].items(), key=lambda x: -x[1])[:6]:
                        print(f"    {c:>6}  {t}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
