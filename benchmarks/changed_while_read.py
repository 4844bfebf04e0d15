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
- cut short and written back (run only when --only names it): truncate 1,000 bytes short, keep it short
  for 30 ms, write the whole file back with one write call, then leave it for 0 to 2 ms: a read that
  opens the file while the write is in flight, and ends while the next cut clears the rest of the page
  that holds the new end, may hold zeros (counted as mixed, and under "zeros" when it holds more zeros
  than the file);
- cut near the start: truncate at a random offset in the first 4 KiB (the superblock, groups and object
  headers of an HDF5 file) and write the cut bytes back at once, then leave the file whole for 0 to
  C P ms (C: --cut-pause, 0.25 by default; 0 cuts without pause, thousands of times a second);
- rewrite: write the whole file over with its other version, of the same length, in one write call, in
  turn, and leave it for 0 to P ms (the other version: every float64 value of the reference's datasets
  negated in place by h5py; in a JSON file, each fraction digit of the GW energies d replaced by 9 - d);
  a read that opens the file while a write copies its bytes must wait for it;
- h5py writes unlocked: a process holds the file open with h5py in mode "r+", both it and the readers with
  HDF5_USE_FILE_LOCKING=FALSE, and writes the reference's datasets over with the other version's values
  one by one, flushing after each, then leaves it for 0 to P ms (HDF5 files only): what a read risks with
  file locking off, a file whose datasets come from both versions at its open (counted as mixed), or one
  that is damaged as it lies between two of h5py's writes (a rewritten compressed chunk not yet in place);
- replace: write a copy of the file beside it and rename it over the path (the way tavrel's own writers
  replace a file: no read may fail);
- h5py reads: another process reads the file with h5py (a JSON file with Python's json module) in a
  loop (no read may fail).

Readers: every whole reader of tavrel's files, and "h5py-written array", load_array_from_hdf5 of an array
file that h5py wrote. --array-values sets the length of the two array files (300,001 values; the
loop of "cut short and written back" as first seen used 110,000, a file of 882,048 bytes).

Prints, per reader and way, the successful reads, the failures (how many did not name the file, and how
many reported damage, an object missing or a shape without saying that the file changed: "damage"; a
failure at the open of a cut file, and a JSON text cut short, are the file as it was opened and do not
count), the reads that returned values not in the file (mixed), and the changes made. Where the file never
lies damaged between changes (cut, cut near the start, rewrite, replace, h5py reads) every "damage" failure
misleads: the read ran into a change and did not say so. Under scribble and h5py writes unlocked the file
does lie damaged between changes (scribbled bytes; h5py between two writes), and a read that opens it then
reports that damage truthfully.

    .venv/bin/python benchmarks/changed_while_read.py [--seconds 5] [--readers 2] [--only cut,scribble]
                                                      [--cut-pause 0.25] [--small] [--array-values N]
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
if way in ("rewrite", "h5py writes unlocked"):
    other = open(path + ".other", "rb").read()
if way == "h5py writes unlocked":
    import h5py
    names = sys.argv[6].split(",")
    h5 = h5py.File(path, "r+")
    with h5py.File(path + ".other", "r") as f:
        values = [[h5[n][()] for n in names], [f[n][()] for n in names]]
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
    elif way == "cut short and written back":
        os.ftruncate(fd, n - 1000)
        time.sleep(0.03)
        os.pwrite(fd, data, 0)
        time.sleep(rng.uniform(0, 0.002))
    elif way == "cut near the start":
        at = rng.randrange(min(4096, n))
        os.ftruncate(fd, at)
        os.pwrite(fd, data[at:], at)
        time.sleep(rng.uniform(0, pause * float(sys.argv[7])))
    elif way == "rewrite":
        os.pwrite(fd, other if k % 2 == 0 else data, 0)
        time.sleep(rng.uniform(0, pause))
    elif way == "h5py writes unlocked":
        for name, v in zip(names, values[(k + 1) % 2]):
            h5[name][...] = v
            h5.flush()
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
ok = failed = unnamed = damage = wrong = zeros = 0
texts = {{}}
def reports_damage(chain):
    told = any("file `" + path + "` was changed while it was read" in t or
               "file `" + path + "` was truncated while it was read" in t for t in chain)
    at_open = any("cannot open file `" + path + "`" in t for t in chain)
    json_text = any(t.startswith("cannot read file `" + path + "`: EOF while parsing") for t in chain)
    return not (told or at_open or json_text)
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
        damage += reports_damage(chain)
        key = " <- ".join(chain)[:160]
        texts[key] = texts.get(key, 0) + 1
        continue
    # bit for bit: scribbled bytes may be NaN
    if any(len(got) == len(want) and all(same_bits(g, w) for g, w in zip(got, want)) for want in versions):
        ok += 1
    else:
        wrong += 1
        held = sum(int(np.count_nonzero(np.asarray(g) == 0)) for g in got)
        zeros += held > min(sum(int(np.count_nonzero(w == 0)) for w in want) for want in versions)
print(json.dumps(dict(ok=ok, failed=failed, unnamed=unnamed, damage=damage, wrong=wrong, zeros=zeros, texts=texts)))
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


def _mean_field(nao, nocc, seed):
    from types import SimpleNamespace
    rng = np.random.default_rng(seed)
    return SimpleNamespace(mol=SimpleNamespace(nao=nao, natm=3), mo_coeff=rng.normal(size=(nao, nao)),
                           mo_energy=np.sort(rng.normal(size=nao)), mo_occ=np.r_[np.full(nocc, 2.0), np.zeros(nao - nocc)])


def _df_file(path, naux=300, nao=40):
    import tavrel
    rng = np.random.default_rng(23)
    m = rng.normal(size=(naux, naux))
    tavrel.DFTensorsHDF5(m + m.T, rng.normal(size=(naux, nao * (nao + 1) // 2)), rng.normal(size=(12, naux)),
                         rng.normal(size=(9, naux)), naux, nao, 3, 4, "aux", "orb").save_hdf5(path)


def _record(path, json_file, size=60_000):
    d = _data()
    v = np.random.default_rng(24).normal(size=size)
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


def _h5py_array(path, values):
    import h5py
    with h5py.File(path, "w") as f:
        f["x"] = values


def writers(small, array_values=None):
    """How each reader's file is written: files of a few megabytes, or (`small`, --small) of a few kilobytes,
    most of whose bytes are structures, which a cut loop can cut and write back thousands of times a second."""
    # Sizes: the array, the chunked matrix, the mean field (orbitals, occupied, seed), the DF tensors (n_ao,
    # n_aux), the DF file's (naux, nao) and the record's GW energies; the small files' seeds are 10 on.
    n, matrix, mf, (nao, naux), df_file, qp = (
        (517, (13, 29), (23, 4, 31), (6, 21), (27, 7), 77) if small else
        (300_001, (300, 700), (700, 9, 21), (30, 200), (300, 40), 60_000))
    n = array_values or n
    rng = lambda seed: np.random.default_rng(seed + (10 if small else 0))  # noqa: E731
    return {
        "load_array_from_hdf5": lambda p: _data().save_array_to_hdf5(p, "x", rng(25).normal(size=n)),
        "h5py-written array": lambda p: _h5py_array(p, rng(29).normal(size=n)),
        "lazy chunked array": lambda p: _data().save_array_to_hdf5(p, "m", rng(26).normal(size=matrix)),
        "load_pyscf_data": lambda p: __import__("tavrel").save_pyscf_data(p, _mean_field(*mf)),
        "load_df_tensors": lambda p: _data().save_df_tensors(p, rng(27).normal(size=(nao, nao, naux)),
                                                             rng(28).normal(size=(naux, naux))),
        "DFTensorsHDF5.load_hdf5": lambda p: _df_file(p, *df_file),
        "from_hdf5": lambda p: _record(p, False, size=qp),
        "from_json": lambda p: _record(p, True, size=qp),
    }


READS = {
    "load_array_from_hdf5": lambda p: [_data().load_array_from_hdf5(p, "x")],
    "h5py-written array": lambda p: [_data().load_array_from_hdf5(p, "x")],
    "lazy chunked array": lambda p: [_data().load_array_from_hdf5(p, "m", lazy=True)["data"]],
    "load_pyscf_data": lambda p: [(r := __import__("tavrel").load_pyscf_data(p))["mo_coeff"], r["mo_energy"],
                                  r["mo_occ"]],
    "load_df_tensors": lambda p: [(r := _data().load_df_tensors(p))["df_3c"], r["df_2c"]],
    "DFTensorsHDF5.load_hdf5": lambda p: [(t := __import__("tavrel").DFTensorsHDF5.load_hdf5(p)).get_metric_2c(),
                                          t.get_cderi_3c(), t.get_ia_p(), t.get_ij_p()],
    "from_hdf5": lambda p: [np.array(__import__("tavrel").TavrelData.from_hdf5(p).get_results()["gw"]["qp_energies"])],
    "from_json": lambda p: [np.array(__import__("tavrel").TavrelData.from_json(p).get_results()["gw"]["qp_energies"])],
}

DATASETS = {
    "load_array_from_hdf5": ["x"],
    "h5py-written array": ["x"],
    "lazy chunked array": ["m"],
    "load_pyscf_data": ["mo_coeff", "mo_energy", "mo_occ"],
    "load_df_tensors": ["df_3c", "df_2c"],
    "DFTensorsHDF5.load_hdf5": ["df_tensors/metric_2c", "df_tensors/cderi_3c", "df_tensors/iaP", "df_tensors/ijP"],
    "from_hdf5": ["results/gw/qp_energies"],
}

REFERENCE = {**{name: _h5py_arrays(*names) for name, names in DATASETS.items()}, "from_json": _json_qp}


def other_version(name, path):
    """The file's other version for the rewrite ways, of the same length, at path + ".other"; False when
    negating the values in place changed the file's length (compressed chunks)."""
    other = path + ".other"
    shutil.copyfile(path, other)
    if name == "from_json":
        text = open(path).read()
        start = text.index('"qp_energies"')
        end = text.index("]", start)
        digits = []
        fraction = False
        for c in text[start:end]:
            if c == ".":
                fraction = True
            elif not c.isdigit():
                fraction = False
            digits.append(str(9 - int(c)) if fraction and c.isdigit() else c)
        with open(other, "w") as f:
            f.write(text[:start] + "".join(digits) + text[end:])
    else:
        import h5py
        with h5py.File(other, "r+", locking=False) as f:
            for n in DATASETS[name]:
                f[n][...] = -f[n][()]
    return os.path.getsize(other) == os.path.getsize(path)


def timed(read, path):
    start = time.perf_counter()
    read(path)
    return time.perf_counter() - start


def race(work, name, way, seconds, readers, seed, cut_pause, small, array_values=None):
    path = os.path.join(work, "f.json" if name == "from_json" else "f.h5")
    for p in (path, path + ".next", path + ".other"):
        if os.path.exists(p):
            os.remove(p)
    writers(small, array_values)[name](path)
    # The file's versions the reference can read: as written, and, for the scribble way, with each block.
    data = open(path, "rb").read()
    versions = [REFERENCE[name](path)]
    if way in ("rewrite", "h5py writes unlocked"):
        if (way == "h5py writes unlocked" and name == "from_json") or not other_version(name, path):
            return None
        versions.append(REFERENCE[name](path + ".other"))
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
    if way == "h5py writes unlocked":
        env["HDF5_USE_FILE_LOCKING"] = "FALSE"
    pause = max(0.01, 4 * min(timed(READS[name], path) for _ in range(3)))
    changer = subprocess.Popen([sys.executable, "-c", CHANGER.format(here=HERE), path, way, stop, str(seed),
                                str(pause), ",".join(DATASETS.get(name, [])), str(cut_pause)], stdout=subprocess.PIPE,
                               text=True,
                               env=env)
    try:
        assert changer.stdout.readline() == "ready\n"
        code = READER.format(here=HERE, name=name, want=want, path=path, seconds=seconds)
        procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env) for _ in range(readers)]
        outs = [p.communicate(timeout=seconds + 300) for p in procs]
    finally:
        open(stop, "w").close()
        changes = int(changer.communicate(timeout=120)[0].split()[-1])
    total = dict(ok=0, failed=0, unnamed=0, damage=0, wrong=0, zeros=0, texts={})
    for p, (out, err) in zip(procs, outs):
        if p.returncode != 0:
            raise SystemExit(f"{name} / {way}: a reader ended with {p.returncode}: {err[-2000:]}")
        r = json.loads(out.splitlines()[-1])
        for key in ("ok", "failed", "unnamed", "damage", "wrong", "zeros"):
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
    ap.add_argument("--only", default="cut,cut near the start,scribble,rewrite,h5py writes unlocked,replace,"
                                      "h5py reads")
    ap.add_argument("--readers-of", default=",".join(READS), help="which readers (comma-separated)")
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--cut-pause", type=float, default=0.25, help="pause of the cut near the start, times P")
    ap.add_argument("--small", action="store_true", help="files of a few kilobytes")
    ap.add_argument("--array-values", type=int, default=None, help="values of the array files (300,001)")
    ap.add_argument("--texts", action="store_true", help="print the failures' texts, most frequent first")
    args = ap.parse_args()
    ways = [w for w in args.only.split(",") if w]
    names = [n for n in args.readers_of.split(",") if n]
    random.seed(args.seed)
    work = tempfile.mkdtemp(prefix="tavrel-changed-")
    print(f"{args.readers} reader processes, {args.seconds:g} s per reader and way")
    print(f"{'reader':<26}{'way':<28}{'ok':>8}{'failed':>8}{'unnamed':>8}{'damage':>7}{'mixed':>7}{'zeros':>6}"
          f"{'changes':>9}{'versions':>9}{'P ms':>7}")
    try:
        for name in names:
            for way in ways:
                r = race(work, name, way, args.seconds, args.readers, random.randrange(1 << 30), args.cut_pause,
                         args.small, args.array_values)
                if r is None:
                    print(f"{name:<26}{way:<28}  (no other version of the same length)", flush=True)
                    continue
                print(f"{name:<26}{way:<28}{r['ok']:>8}{r['failed']:>8}{r['unnamed']:>8}{r['damage']:>7}"
                      f"{r['wrong']:>7}{r['zeros']:>6}{r['changes']:>9}{r['versions']:>9}{1000 * r['pause']:>7.0f}",
                      flush=True)
                if args.texts:
                    for t, c in sorted(r["texts"].items(), key=lambda x: -x[1])[:6]:
                        print(f"    {c:>6}  {t}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
