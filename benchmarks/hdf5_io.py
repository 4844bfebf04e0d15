"""Speed and memory of the DF-tensor file: DFTensorsHDF5.save_hdf5 / load_hdf5 on a large cderi_3c
(default naux 2000, nao 600: 2000 x 180300 float64, 2.9 GB) against h5py writing and reading the same
four datasets with the same layout (chunk shapes, shuffle -> deflate 6 -> Fletcher-32).

Prints MB/s each way for both and their ratio, and the peak resident memory of each phase above the
memory held before it (the kernel's high-water mark, reset before the phase through
/proc/self/clear_refs; ru_maxrss where that is not allowed) as a multiple of the tensor size.

The tensor is random normal data: like a real cderi_3c it compresses little. Our save includes the
whole-file replacement (the temporary file is flushed to disk with fsync before the rename); h5py's
write does not fsync.

    .venv/bin/python benchmarks/hdf5_io.py [--naux 2000] [--nao 600] [--dir /tmp]
"""
import argparse
import os
import resource
import shutil
import tempfile
import time

os.environ.setdefault("TAVREL_LOG", "warn")

import h5py  # noqa: E402
import numpy as np  # noqa: E402

import tavrel  # noqa: E402

FIELDS = ("metric_2c", "cderi_3c", "iaP", "ijP")


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measured(fn):
    """(seconds, peak bytes above the resident memory before the call, result)."""
    before = _status_kib("VmRSS")
    resettable = _reset_peak()
    base = _status_kib("VmHWM") if resettable else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    out = fn()
    t = time.perf_counter() - t0
    peak = _status_kib("VmHWM") if resettable else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return t, max(peak, base) * 1024 - before * 1024, out


def stored_chunks(path):
    """The chunk shape of every tensor in a file tavrel wrote."""
    with h5py.File(path, "r") as f:
        return {name: f["df_tensors"][name].chunks for name in FIELDS}


def h5py_write(path, tensors, counts, chunks):
    with h5py.File(path, "w") as f:
        g = f.create_group("df_tensors")
        for name, a in zip(FIELDS, tensors):
            ds = g.create_dataset(name, data=a, chunks=chunks[name], shuffle=True, compression="gzip",
                                  compression_opts=6, fletcher32=True)
            ds.attrs["description"] = name
        md = f.create_group("metadata")
        for k, v in counts.items():
            md[k] = np.uint64(v)
        md.attrs.update(auxbasis="aux", basis="orb", version="1.0")


def h5py_read(path):
    with h5py.File(path, "r") as f:
        return [f["df_tensors"][name][()] for name in FIELDS]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--naux", type=int, default=2000)
    ap.add_argument("--nao", type=int, default=600)
    ap.add_argument("--dir", default=None, help="where the two files are written (default: a temporary directory)")
    args = ap.parse_args()

    naux, nao, nocc, nvir = args.naux, args.nao, 1, 1
    npair = nao * (nao + 1) // 2
    rng = np.random.default_rng(7)
    m = rng.normal(size=(naux, naux))
    cderi = rng.normal(size=(naux, npair))
    tensors = [m + m.T, cderi, rng.normal(size=(nocc * nvir, naux)), rng.normal(size=(nocc * nocc, naux))]
    del m
    counts = dict(naux=naux, nao=nao, nocc=nocc, nvir=nvir)
    size = cderi.nbytes
    total = sum(a.nbytes for a in tensors)
    mb = total / 1e6
    print(f"cderi_3c [{naux}, {npair}] = {size / 1e9:.2f} GB; all four tensors {mb:.0f} MB; "
          "shuffle -> deflate 6 -> Fletcher-32, h5py with tavrel's chunk shapes")

    work = tempfile.mkdtemp(prefix="tavrel-hdf5-io-", dir=args.dir)
    ours, theirs = os.path.join(work, "tavrel.h5"), os.path.join(work, "h5py.h5")
    try:
        t_new, mem_new, obj = measured(lambda: tavrel.DFTensorsHDF5(*tensors, **counts, auxbasis="aux", basis="orb"))
        t_save, mem_save, _ = measured(lambda: obj.save_hdf5(ours))
        del obj
        chunks = stored_chunks(ours)
        print(f"cderi_3c chunks {chunks['cderi_3c']}")
        t_hw, mem_hw, _ = measured(lambda: h5py_write(theirs, tensors, counts, chunks))

        t_load, mem_load, back = measured(lambda: tavrel.DFTensorsHDF5.load_hdf5(ours))
        t_get, mem_get, got = measured(back.get_cderi_3c)
        same = np.array_equal(got, cderi)
        del back, got
        t_hr, mem_hr, read = measured(lambda: h5py_read(theirs))
        same = same and np.array_equal(read[1], cderi)
        del read
        sizes = (os.path.getsize(ours), os.path.getsize(theirs))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def rate(t):
        return mb / t

    print(f"files: tavrel {sizes[0] / 1e6:.0f} MB, h5py {sizes[1] / 1e6:.0f} MB; values read back equal: {same}")
    print(f"{'':<22}{'seconds':>9}{'MB/s':>9}{'peak above before':>20}")
    rows = [("DFTensorsHDF5(...)", t_new, None, mem_new), ("save_hdf5", t_save, rate(t_save), mem_save),
            ("h5py write", t_hw, rate(t_hw), mem_hw), ("load_hdf5", t_load, rate(t_load), mem_load),
            ("get_cderi_3c", t_get, None, mem_get), ("h5py read", t_hr, rate(t_hr), mem_hr)]
    for name, t, r, mem in rows:
        print(f"{name:<22}{t:>9.2f}{(f'{r:.0f}' if r else '-'):>9}{mem / 1e9:>11.2f} GB ({mem / size:.2f}x)")
    print(f"write: tavrel / h5py = {rate(t_save) / rate(t_hw):.2f}; read: tavrel / h5py = {rate(t_load) / rate(t_hr):.2f}")
    print(f"peak of load_hdf5: {mem_load / size:.2f}x the tensor (target below 2x); "
          f"of save_hdf5: {mem_save / size:.2f}x")


if __name__ == "__main__":
    main()
