"""Files that another program changes while tavrel reads them: a lazy read maps the very file whose layout
it read (never a file that took the path, or the freed file's inode number, meanwhile), and a whole read
returns the file as it was opened or an OSError naming it when the file was shortened or changed in place
meanwhile, never values that were never written."""
import builtins
import io
import os
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tavrel
from conftest import empty_tavrel_data, record_inputs

TESTS = os.path.dirname(os.path.abspath(__file__))

# Two versions of an array file that no read can mix up: shape and values both differ.
VERSIONS = {"A": np.full(1000, 1.0), "B": np.full(3000, 2.0)}


def version_of(data):
    """'A' or 'B' when `data` is one version whole; fails otherwise."""
    data = np.array(data)
    for name, want in VERSIONS.items():
        if data.shape == want.shape and np.array_equal(data, want):
            return name
    raise AssertionError(f"a mixed read: shape {data.shape}, values {np.unique(data)[:5]}")


def mapped_file(array):
    """(device, inode) of the file mapped at the array's first byte, from /proc/self/maps."""
    address = np.asarray(array).__array_interface__["data"][0]
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                major, minor = (int(x, 16) for x in fields[3].split(":"))
                return os.makedev(major, minor), int(fields[4])
    raise AssertionError("the array is not mapped")


def write_version(path, name):
    empty_tavrel_data().save_array_to_hdf5(path, "x", VERSIONS[name])


# ---- a lazy read maps the file whose layout it read ------------------------------------------------------

def test_a_lazy_read_maps_the_file_it_read_whatever_the_path_names_meanwhile(tmp_path, monkeypatch):
    """Version B takes the path while the read runs: renamed over it just before the map is made, and
    written in place (the same inode, as a new file that got the freed inode number would be) whenever
    the read looks the path up by name. The read maps version A, the file whose layout it read."""
    path, other = str(tmp_path / "f.h5"), str(tmp_path / "b.h5")
    write_version(path, "A")
    write_version(other, "B")
    b_bytes = open(other, "rb").read()
    a = os.stat(path)

    def rewrite_in_place(name):
        if isinstance(name, (str, os.PathLike)) and os.fspath(name) == path:
            with open.__wrapped__(path, "r+b") as f:
                f.truncate(0)
                f.write(b_bytes)

    def looking_up(fn):
        def wrapper(name, *args, **kwargs):
            rewrite_in_place(name)
            return fn(name, *args, **kwargs)
        wrapper.__wrapped__ = fn
        return wrapper

    real_memmap = np.memmap

    def memmap_after_rename(*args, **kwargs):
        if os.path.exists(other):
            os.replace(other, path)
        return real_memmap(*args, **kwargs)

    open_ = looking_up(builtins.open)
    monkeypatch.setattr(builtins, "open", open_)
    monkeypatch.setattr(io, "open", looking_up(io.open))
    for name in ("open", "stat", "lstat"):
        monkeypatch.setattr(os, name, looking_up(getattr(os, name)))
    monkeypatch.setattr(np, "memmap", memmap_after_rename)
    got = empty_tavrel_data().load_array_from_hdf5(path, "x", lazy=True)
    monkeypatch.undo()

    assert got["type"] == "memory_mapped" and isinstance(got["data"], np.memmap)
    assert version_of(got["data"]) == "A"
    assert mapped_file(got["data"]) == (a.st_dev, a.st_ino)
    assert not os.path.exists(other)  # B did take the path before the map was made
    assert version_of(empty_tavrel_data().load_array_from_hdf5(path, "x")) == "B"


def test_a_lazy_array_holds_no_lock_on_its_file(tmp_path):
    """The read's shared lock ends with the read, not with the map (which shares its open file): h5py may
    open the file in mode "r+" while the array lives, and what it writes in place shows in the array, as
    docs/usage.md warns."""
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "f.h5")
    write_version(path, "A")
    got = empty_tavrel_data().load_array_from_hdf5(path, "x", lazy=True)
    assert got["type"] == "memory_mapped"
    with h5py.File(path, "r+") as f:
        f["x"][10] = -5.0
    assert got["data"][10] == -5.0


RACE_WRITER = """
import os, sys
sys.path.insert(0, {tests!r})
os.environ["TAVREL_LOG"] = "off"
from test_files_changed_while_read import write_version
path, scratch, stop = {path!r}, {path!r} + ".next", {stop!r}
k = 0
while not os.path.exists(stop):
    if os.path.exists(scratch):
        os.remove(scratch)
    write_version(scratch, "AB"[k % 2])
    os.replace(scratch, path)  # the version before is freed: its inode number is free for the next
    k += 1
    if k == 2:
        print("ready", flush=True)
print(k, flush=True)
"""

RACE_READER = """
import os, sys, time
sys.path.insert(0, {tests!r})
os.environ["TAVREL_LOG"] = "off"
from conftest import empty_tavrel_data
from test_files_changed_while_read import version_of
d = empty_tavrel_data()
n, mapped = 0, 0
end = time.monotonic() + {seconds}
while time.monotonic() < end:
    got = d.load_array_from_hdf5({path!r}, "x", lazy={lazy})
    version_of(got["data"] if {lazy} else got)  # fails on a mixed read
    mapped += {lazy} and got["type"] == "memory_mapped"
    n += 1
print(n, mapped, flush=True)
"""


@pytest.mark.parametrize("lazy", [True, False])
def test_reads_racing_a_rewriting_process_read_one_version_whole(tmp_path, lazy):
    """One process replaces the file in a loop with the other version (1000 values 1.0, 3000 values 2.0),
    so that inode numbers are freed and taken again all the time, while three processes read it, lazily or
    whole: every read is one version whole, and none fails (a file renamed over is not changed, nor is
    one that others read)."""
    path, stop = str(tmp_path / "f.h5"), str(tmp_path / "stop")
    write_version(path, "A")
    env = {**os.environ, "TAVREL_LOG": "off"}
    writer = subprocess.Popen([sys.executable, "-c", RACE_WRITER.format(tests=TESTS, path=path, stop=stop)],
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert writer.stdout.readline() == "ready\n"
        readers = [subprocess.Popen([sys.executable, "-c", RACE_READER.format(tests=TESTS, path=path, seconds=3.0, lazy=lazy)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                   for _ in range(3)]
        results = [r.communicate(timeout=120) for r in readers]
    finally:
        open(stop, "w").close()
        writes = writer.communicate(timeout=60)[0]
    assert writer.returncode == 0
    for r, (out, err) in zip(readers, results):
        assert r.returncode == 0, err[-2000:]
        n, mapped = map(int, out.split())
        assert n > 50 and (mapped > n // 2 if lazy else mapped == 0), (n, mapped)
    assert int(writes.split()[-1]) > 20  # the file was replaced many times during the reads


# ---- a file shortened in place during a whole read ----------------------------------------------------------

class _Mol:
    nao = 4000
    natm = 3


class _MF:
    """A stand-in for a PySCF mean field: 128 MB of orbital coefficients."""
    mol = _Mol()
    mo_coeff = np.random.default_rng(1).normal(size=(4000, 4000))
    mo_energy = np.arange(4000.0)
    mo_occ = np.r_[np.full(10, 2.0), np.zeros(3990)]


def _df_file(path):
    rng = np.random.default_rng(3)
    naux, nao = 800, 120
    m = rng.normal(size=(naux, naux))
    tavrel.DFTensorsHDF5(m + m.T, rng.normal(size=(naux, nao * (nao + 1) // 2)), np.ones((1, naux)),
                         np.ones((1, naux)), naux, nao, 1, 1, "aux", "orb").save_hdf5(path)


def _record(path, size=2_000_000, json_file=False):
    d = tavrel.TavrelData(*record_inputs())
    v = np.random.default_rng(4).normal(size=size)
    d.set_gw_results(v, v[::-1], True, 3)
    d.to_json(path) if json_file else d.to_hdf5(path)


# Each whole-file reader: its writer of a file that takes a while to read (some 100 MB uncompressed, or
# compressed values that take as long to inflate) and its reader, whose result becomes a list of arrays.
WHOLE_READERS = {
    "load_array_from_hdf5": (
        lambda p: empty_tavrel_data().save_array_to_hdf5(p, "x", np.random.default_rng(0).normal(size=16_000_000)),
        lambda p: [empty_tavrel_data().load_array_from_hdf5(p, "x")]),
    "load_pyscf_data": (
        lambda p: tavrel.save_pyscf_data(p, _MF()),
        lambda p: [(r := tavrel.load_pyscf_data(p))["mo_coeff"], r["mo_energy"], r["mo_occ"]]),
    "load_df_tensors": (
        lambda p: empty_tavrel_data().save_df_tensors(p, np.random.default_rng(2).normal(size=(100, 100, 1500)),
                                                      np.eye(1500)),
        lambda p: [(r := empty_tavrel_data().load_df_tensors(p))["df_3c"], r["df_2c"]]),
    "DFTensorsHDF5.load_hdf5": (
        _df_file,
        lambda p: [(t := tavrel.DFTensorsHDF5.load_hdf5(p)).get_metric_2c(), t.get_cderi_3c()]),
    "from_hdf5": (
        _record,
        lambda p: [np.array(tavrel.TavrelData.from_hdf5(p).get_results()["gw"]["qp_energies"])]),
}

TRUNCATOR = """
import os, sys, time
for line in sys.stdin:
    delay, path, size = line.split()
    time.sleep(float(delay))
    os.truncate(path, int(size))
    print("done", flush=True)
"""


def causes(e):
    """The texts of an exception and of its chain of causes."""
    out = []
    while e is not None:
        out.append(str(e))
        e = e.__cause__
    return out


@pytest.mark.parametrize("name", list(WHOLE_READERS))
def test_a_file_truncated_during_a_whole_read_is_an_os_error_naming_it(tmp_path, name):
    """Another process truncates the file to half its length while the read runs (the moment found by
    trying: a read that ends first must return the values written, one that starts after fails at the
    open): the read fails with an OSError whose text or causes name the file and say it was truncated,
    never returning zeros that were never written."""
    write, read = WHOLE_READERS[name]
    path, pristine = str(tmp_path / "f.h5"), str(tmp_path / "pristine.h5")
    child = subprocess.Popen([sys.executable, "-c", TRUNCATOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        write(pristine)
        shutil.copyfile(pristine, path)
        start = time.perf_counter()
        want = read(path)
        delay = (time.perf_counter() - start) / 3
        seen = []
        for _ in range(16):
            shutil.copyfile(pristine, path)
            child.stdin.write(f"{delay} {path} {os.path.getsize(path) // 2}\n")
            child.stdin.flush()
            try:
                got = read(path)
            except OSError as e:
                texts = causes(e)
                seen.append(texts)
                assert any(f"`{path}`" in t for t in texts), texts
                if any(f"file `{path}` was truncated while it was read" in t for t in texts):
                    break
                delay = delay * 1.5 + 0.001  # truncated before the read began: later
            else:
                assert all(np.array_equal(g, w) for g, w in zip(got, want))
                seen.append("read whole")
                delay /= 2  # truncated after the read ended: earlier
            finally:
                assert child.stdout.readline() == "done\n"
        else:
            pytest.fail(f"no read overlapped the truncation: {seen}")
    finally:
        child.stdin.close()
        child.wait(timeout=60)
        for p in (path, pristine):
            if os.path.exists(p):
                os.remove(p)


# ---- a file changed in place during a whole read ------------------------------------------------------------

# Another program changes the file in place and puts it back, in a loop. "inside the last page": shortened by
# 1,000 bytes, kept short for 30 ms, its end written back, left whole for 30 ms. "half, written back at
# once": shortened to half and its second half written back straight away, then left whole for 5 ms. The
# system clears the rest of the page that holds a new end while a read that has already measured the length
# may be copying it: such a read comes back full, with zeros where the cut bytes were, and the length may
# be whole again by the time it ends.
IN_PLACE_WRITER = """
import os, sys, time
path, mode, stop = sys.argv[1:4]
data = open(path, "rb").read()
n = len(data)
fd = os.open(path, os.O_RDWR)
print("ready", flush=True)
k = 0
while not os.path.exists(stop):
    cut = n - 1000 if mode == "inside the last page" else n // 2
    os.ftruncate(fd, cut)
    if mode == "inside the last page":
        time.sleep(0.03)
    os.pwrite(fd, data[cut:], cut)
    time.sleep(0.03 if mode == "inside the last page" else 0.005)
    k += 1
print(k, flush=True)
"""


# Each reader: its writer and its reader, whose result becomes a list of arrays. Files of a few hundred
# kilobytes, read in about a millisecond.
IN_PLACE_READERS = {
    "load_array_from_hdf5": (
        lambda p: empty_tavrel_data().save_array_to_hdf5(p, "x", np.random.default_rng(9).normal(size=110_000)),
        lambda p: [empty_tavrel_data().load_array_from_hdf5(p, "x")]),
    "load_df_tensors": (
        lambda p: empty_tavrel_data().save_df_tensors(p, np.random.default_rng(10).normal(size=(20, 20, 150)),
                                                      np.random.default_rng(11).normal(size=(150, 150))),
        lambda p: [(r := empty_tavrel_data().load_df_tensors(p))["df_3c"], r["df_2c"]]),
    "from_json": (
        lambda p: _record(p, 20_000, json_file=True),
        lambda p: [np.array(tavrel.TavrelData.from_json(p).get_results()["gw"]["qp_energies"])]),
}


@pytest.mark.parametrize("mode", ["inside the last page", "half, written back at once"])
@pytest.mark.parametrize("name", list(IN_PLACE_READERS))
def test_a_whole_read_of_a_file_changed_in_place_returns_it_as_opened_or_fails_naming_it(tmp_path, name, mode):
    """Whole reads loop for two seconds while another process changes the file in place and puts it back:
    every read that succeeds returns the values written, and every failure is an OSError whose text or causes
    name the file. Some reads succeed, and some HDF5 reads overlap a change (a JSON file's bytes are read
    in a fraction of a millisecond: most of its failures are texts cut at open)."""
    write, read = IN_PLACE_READERS[name]
    path, stop = str(tmp_path / "f.h5"), str(tmp_path / "stop")
    write(path)
    want = read(path)
    writer = subprocess.Popen([sys.executable, "-c", IN_PLACE_WRITER, path, mode, stop], stdout=subprocess.PIPE,
                              text=True)
    ok, failures, wrong = 0, [], 0
    try:
        assert writer.stdout.readline() == "ready\n"
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            try:
                got = read(path)
            except OSError as e:
                failures.append(causes(e))
                continue
            if all(g.shape == w.shape and np.array_equal(g, w) for g, w in zip(got, want)):
                ok += 1
            else:
                wrong += 1
    finally:
        open(stop, "w").close()
        changes = int(writer.communicate(timeout=60)[0].split()[-1])
    assert wrong == 0, f"{wrong} of {ok + wrong} reads returned values that were not in the file"
    unnamed = [t for t in failures if not any(f"`{path}`" in x for x in t)]
    assert not unnamed, unnamed[:3]
    assert ok > 0 and failures and changes > 10, (ok, len(failures), changes)
    during = [t for t in failures if any(f"file `{path}` was changed while it was read" in x or
                                         f"file `{path}` was truncated while it was read" in x for x in t)]
    assert during or name == "from_json", failures[:3]


def test_a_write_that_keeps_a_file_changed_while_it_is_copied_fails_and_leaves_it(tmp_path):
    """`save_array_to_hdf5` keeps the file's other datasets by copying it first: a file changed in place
    during the copy (here by a signal handler, run at the copy's interrupt checks, that writes its first
    bytes back as they were) is refused naming it, and the file stays as it was, with no temporary left."""
    import signal
    path = str(tmp_path / "f.h5")
    values = np.random.default_rng(12).normal(size=8_000_000)  # 64 MB: dozens of interrupt checks
    empty_tavrel_data().save_array_to_hdf5(path, "x", values)
    before = open(path, "rb").read()
    changes = []

    def change_while_copied(signum, frame):
        temps = [n for n in os.listdir(tmp_path) if n.startswith(".f.h5.tmp-")]
        if not changes and temps and os.path.getsize(tmp_path / temps[0]) < len(before):
            fd = os.open(path, os.O_WRONLY)
            os.pwrite(fd, before[:8], 0)
            os.close(fd)
            changes.append(temps[0])

    old = signal.signal(signal.SIGALRM, change_while_copied)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        with pytest.raises(OSError) as info:
            empty_tavrel_data().save_array_to_hdf5(path, "y", np.ones(3))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert changes
    assert str(info.value) == (f"HDF5 write failed: cannot copy file `{path}`: file `{path}` was changed while it "
                               "was read: it was modified after it was opened")
    assert open(path, "rb").read() == before and os.listdir(tmp_path) == ["f.h5"]
