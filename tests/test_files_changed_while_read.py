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

def _mean_field(nao, nocc, seed):
    """A stand-in for a PySCF mean field of `nao` orbitals, `nocc` of them occupied."""
    from types import SimpleNamespace
    return SimpleNamespace(mol=SimpleNamespace(nao=nao, natm=3),
                           mo_coeff=np.random.default_rng(seed).normal(size=(nao, nao)),
                           mo_energy=np.arange(float(nao)), mo_occ=np.r_[np.full(nocc, 2.0), np.zeros(nao - nocc)])


def _df_file(path, naux=800, nao=120, seed=3):
    rng = np.random.default_rng(seed)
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
        lambda p: tavrel.save_pyscf_data(p, _mean_field(4000, 10, 1)),  # 128 MB of coefficients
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
# once": shortened to half and its second half written back straight away, then left whole for `pause`
# seconds. "at a byte of the first 1,200, written back at once": cut where the superblock, the root group and
# the first object headers lie, the rest written back straight away, left whole for up to `pause` seconds.
# The system clears the
# rest of the page that holds a new end while a read that has already measured the length may be copying
# it: such a read comes back full, with zeros where the cut bytes were, and the length may be whole again by
# the time it ends. A read that runs into the cut structures finds objects missing or damaged that the file
# holds before and after.
IN_PLACE_WRITER = """
import os, random, sys, time
path, mode, stop, pause = sys.argv[1:5]
data = open(path, "rb").read()
n = len(data)
fd = os.open(path, os.O_RDWR)
rng = random.Random(17)
print("ready", flush=True)
k = 0
while not os.path.exists(stop):
    if mode == "inside the last page":
        cut = n - 1000
    elif mode == "half, written back at once":
        cut = n // 2
    else:
        cut = rng.randrange(min(1200, n))
    os.ftruncate(fd, cut)
    if mode == "inside the last page":
        time.sleep(0.03)
    os.pwrite(fd, data[cut:], cut)
    if mode == "inside the last page":
        time.sleep(0.03)
    elif mode == "half, written back at once":
        time.sleep(float(pause))
    else:
        time.sleep(rng.uniform(0, float(pause)))
    k += 1
print(k, flush=True)
"""
IN_PLACE_MODES = ["inside the last page", "half, written back at once"]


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
    "from_hdf5": (
        lambda p: _record(p, 20_000),
        lambda p: [np.array(tavrel.TavrelData.from_hdf5(p).get_results()["gw"]["qp_energies"])]),
    "from_json": (
        lambda p: _record(p, 20_000, json_file=True),
        lambda p: [np.array(tavrel.TavrelData.from_json(p).get_results()["gw"]["qp_energies"])]),
}


def tells_change(texts, path):
    """Whether the failure says, in its text or a cause, that the file was changed or truncated while it was
    read."""
    return any(f"file `{path}` was changed while it was read" in t or
               f"file `{path}` was truncated while it was read" in t for t in texts)


def misleads(texts, path):
    """A failure misleads when it reports what a read found in a file that changed under it as what the file
    holds (an object missing, a shape, damage) without saying the file changed. A failure at the open of a
    file another program has just cut is the file as it was opened, and a JSON text read whole is the text
    as it was; both pass."""
    return not (tells_change(texts, path) or any(f"cannot open file `{path}`" in t for t in texts)
                or any(t.startswith(f"cannot read file `{path}`: EOF while parsing") for t in texts))


def read_in_a_loop(read, path, wants, seconds=2.0):
    """Reads `path` whole with `read` for `seconds` (up to 6 s more on a slow machine, until every version
    in `wants` has been read once): how many reads returned each version, the failures (each the texts of
    its chain) and how many reads returned none of the versions."""
    seen, failures, other = [0] * len(wants), [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end or (min(seen) == 0 and time.monotonic() < end + 6.0):
        try:
            got = read(path)
        except OSError as e:
            failures.append(causes(e))
            continue
        for k, want in enumerate(wants):
            if all(g.shape == w.shape and np.array_equal(g, w) for g, w in zip(got, want)):
                seen[k] += 1
                break
        else:
            other += 1
    return seen, failures, other


def race_in_place(path, write, read, mode, least_pause):
    """Writes the file at `path`, then reads it whole in a loop (`read_in_a_loop`) while a process changes it
    in place in the way `mode` of IN_PLACE_WRITER, its pause `least_pause` seconds or twice the time of one
    read, whichever is longer (none when `least_pause` is 0), so that reads fit between changes on a slow
    build too: the successful reads, the failures and the changes made, once it is checked that no read
    returned values that were not in the file and that every failure names the file and none misleads."""
    stop = path + ".stop"
    write(path)
    want = read(path)
    start = time.perf_counter()
    read(path)
    pause = max(least_pause, 2 * (time.perf_counter() - start)) if least_pause > 0 else 0.0
    writer = subprocess.Popen([sys.executable, "-c", IN_PLACE_WRITER, path, mode, stop, str(pause)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        (ok,), failures, wrong = read_in_a_loop(read, path, [want])
    finally:
        open(stop, "w").close()
        changes = int(writer.communicate(timeout=60)[0].split()[-1])
    assert wrong == 0, f"{wrong} of {ok + wrong} reads returned values that were not in the file"
    unnamed = [t for t in failures if not any(f"`{path}`" in x for x in t)]
    assert not unnamed, unnamed[:3]
    misleading = [t for t in failures if misleads(t, path)]
    assert not misleading, misleading[:3]
    return ok, failures, changes


@pytest.mark.parametrize("mode", IN_PLACE_MODES)
@pytest.mark.parametrize("name", list(IN_PLACE_READERS))
def test_a_whole_read_of_a_file_changed_in_place_returns_it_as_opened_or_fails_naming_it(tmp_path, name, mode):
    """Whole reads loop for two seconds while another process changes the file in place and puts it back:
    every read that succeeds returns the values written, and every failure is an OSError whose text or causes
    name the file and that does not report what a read found in the changing file as the file's contents
    (`misleads`). Some reads succeed, and some HDF5 reads overlap a change (a JSON file's bytes are read in a
    fraction of a millisecond: most of its failures are texts cut at open)."""
    path = str(tmp_path / "f.h5")
    ok, failures, changes = race_in_place(path, *IN_PLACE_READERS[name], mode, 0.005)
    assert ok > 0 and failures and changes > 10, (ok, len(failures), changes)
    assert any(tells_change(t, path) for t in failures) or name == "from_json", failures[:3]


# Files of a few kilobytes, most of whose bytes are structures (superblock, groups, object headers, chunk
# indexes): the readers of every HDF5 form.
SMALL_READERS = {
    "load_array_from_hdf5": (
        lambda p: empty_tavrel_data().save_array_to_hdf5(p, "x", np.random.default_rng(15).normal(size=300)),
        lambda p: [empty_tavrel_data().load_array_from_hdf5(p, "x")]),
    "load_pyscf_data": (
        lambda p: tavrel.save_pyscf_data(p, _mean_field(30, 5, 13)),
        lambda p: [(r := tavrel.load_pyscf_data(p))["mo_coeff"], r["mo_energy"], r["mo_occ"]]),
    "DFTensorsHDF5.load_hdf5": (
        lambda p: _df_file(p, naux=40, nao=10, seed=14),
        lambda p: [(t := tavrel.DFTensorsHDF5.load_hdf5(p)).get_metric_2c(), t.get_cderi_3c()]),
    "from_hdf5": (
        lambda p: _record(p, 50),
        lambda p: [np.array((r := tavrel.TavrelData.from_hdf5(p).get_results())["gw"]["qp_energies"]),
                   np.array(r["gw"]["z_factors"])]),
}


def test_a_read_refused_by_a_writers_lock_says_so(tmp_path):
    """While h5py holds the file open in mode "r+" or "w" (and with it the library's file lock), every whole
    HDF5 read fails naming the file and saying that a program holds it open for writing. A process that sets
    HDF5_USE_FILE_LOCKING=FALSE before its first HDF5 read takes no lock and reads the file; set after that
    first read, it changes nothing (the library reads it once)."""
    h5py = pytest.importorskip("h5py")
    locked = "it is locked by a program that has it open for writing"
    for name, (write, read) in SMALL_READERS.items():
        path = str(tmp_path / f"{name}.h5")
        write(path)
        with h5py.File(path, "r+"):
            with pytest.raises(OSError) as info:
                read(path)
        assert f"cannot open file `{path}`: {locked}" in " ".join(causes(info.value)), (name, causes(info.value))
    # A file h5py is creating is not yet whole: the lock is looked at before any of its bytes.
    new = str(tmp_path / "new.h5")
    with h5py.File(new, "w"):
        with pytest.raises(OSError, match=f"cannot open file `{new}`: {locked}"):
            empty_tavrel_data().load_array_from_hdf5(new, "x")
    path, other = str(tmp_path / "load_array_from_hdf5.h5"), str(tmp_path / "load_pyscf_data.h5")
    code = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {TESTS!r})
        from conftest import empty_tavrel_data
        import tavrel
        if sys.argv[1] == "after":
            tavrel.load_pyscf_data({other!r})
        os.environ["HDF5_USE_FILE_LOCKING"] = "FALSE"
        try:
            print(empty_tavrel_data().load_array_from_hdf5({path!r}, "x").shape)
        except OSError as e:
            print(e.__cause__ or e)
    """)
    env = {**os.environ, "TAVREL_LOG": "off"}
    with h5py.File(path, "r+"):
        got = {when: subprocess.run([sys.executable, "-c", code, when], env=env, capture_output=True, text=True,
                                    timeout=120).stdout.strip() for when in ("before", "after")}
    assert got["before"] == "(300,)" and got["after"].endswith(locked), got


@pytest.mark.parametrize("name", list(SMALL_READERS))
def test_reads_of_a_file_cut_near_its_start_and_written_back_fail_saying_it_changed(tmp_path, name):
    """Another process cuts a small file at a random byte of its first 1,200 (its superblock, groups and object
    headers) and writes the rest straight back, in a loop without pause, while whole reads loop for two
    seconds. A read that runs into the cut finds objects missing or damaged that the file holds before and
    after: its failure says that the file changed (or was truncated) while it was read, naming it, and never
    reports what it found as the file's contents ("cannot look up `/x`" with no file named, "shape
    mismatch"). Every read that succeeds returns the values written, and some succeed."""
    path = str(tmp_path / "f.h5")
    # The record's and the DF file's reads take longest: the file is left whole for up to 2 ms (or two reads)
    # at a time, so that some of their reads end before a cut.
    pause = 0.002 if name in ("from_hdf5", "DFTensorsHDF5.load_hdf5") else 0
    ok, failures, changes = race_in_place(path, *SMALL_READERS[name], "at a byte of the first 1,200, written back at once",
                                          pause)
    assert ok > 0 and any(tells_change(t, path) for t in failures) and changes > 100, (ok, len(failures), changes)


# ---- a write in flight when a read opens the file ------------------------------------------------------------

# Another program writes a file over with a version of the same length, the whole file in one write call, while
# reads open it. The system stamps the new time before it copies the bytes: a read that takes the file's
# version in between sees the new time while the bytes are still being copied, and no later look at the
# length and time can tell. Each version below puts what a read takes first before 16 MB that it does not
# read and what it takes last after them, so a read that runs while the write copies those 16 MB takes the
# new version's first part and the old one's last.
PADDING = np.zeros(2_000_000)


def _array_version(path, seed):
    """`/x` in two chunks, its second row stored before the padding and its first after it."""
    h5py = pytest.importorskip("h5py")
    v = np.random.default_rng(seed).normal(size=(2, 1000))
    with h5py.File(path, "w", track_order=True) as f:
        x = f.create_dataset("x", shape=(2, 1000), chunks=(1, 1000), dtype="<f8")
        x[1] = v[1]
        f.flush()  # the chunk gets its place now, not when the file closes
        f["padding"] = PADDING
        x[0] = v[0]


def _pyscf_version(path, seed):
    h5py = pytest.importorskip("h5py")
    rng = np.random.default_rng(seed)
    with h5py.File(path, "w") as f:
        f["mo_coeff"] = rng.normal(size=(20, 20))
        f["padding"] = PADDING
        f["mo_energy"] = rng.normal(size=20)
        f["mo_occ"] = rng.normal(size=20)


def _record_version(path, seed):
    """A record (its uuid near the file's start) whose GW energies lie after the padding."""
    h5py = pytest.importorskip("h5py")
    d = tavrel.TavrelData(*record_inputs())
    d.set_gw_results(np.zeros(4), np.zeros(4), True, 3)
    d.to_hdf5(path)
    with h5py.File(path, "r+") as f:
        f["padding"] = PADDING
        del f["results/gw/qp_energies"]
        f["results/gw/qp_energies"] = np.random.default_rng(seed).normal(size=100)


def _uuid_bytes(record):
    return np.frombuffer(record.get_metadata()["uuid"].encode(), dtype=np.uint8)


SAME_LENGTH_READERS = {
    "load_array_from_hdf5": (_array_version, lambda p: [empty_tavrel_data().load_array_from_hdf5(p, "x")]),
    "load_pyscf_data": (
        _pyscf_version,
        lambda p: [(r := tavrel.load_pyscf_data(p))["mo_coeff"], r["mo_energy"], r["mo_occ"]]),
    "from_hdf5": (
        _record_version,
        lambda p: [np.array((r := tavrel.TavrelData.from_hdf5(p)).get_results()["gw"]["qp_energies"]),
                   _uuid_bytes(r)]),
}

SAME_LENGTH_WRITER = """
import os, random, sys, time
path, a, b, stop = sys.argv[1:5]
versions = [open(a, "rb").read(), open(b, "rb").read()]
fd = os.open(path, os.O_WRONLY)
rng = random.Random(23)
print("ready", flush=True)
k = 0
while not os.path.exists(stop):
    os.pwrite(fd, versions[k % 2], 0)
    k += 1
    time.sleep(rng.uniform(0, 0.03))
print(k, flush=True)
"""


@pytest.mark.parametrize("name", list(SAME_LENGTH_READERS))
def test_a_write_in_flight_when_a_read_opens_the_file_is_waited_for(tmp_path, name):
    """Another process writes the file over with the other version of the same length, one write call each,
    with pauses of up to 30 ms, while whole reads loop for two seconds: every read returns one version whole
    (the read waits at its open for a write in flight; a write that begins later changes the time), every
    failure says the file changed while it was read, naming it, and both versions are read."""
    make, read = SAME_LENGTH_READERS[name]
    path, a, b, stop = (str(tmp_path / n) for n in ("f.h5", "a.h5", "b.h5", "stop"))
    make(a, 1)
    make(b, 2)
    assert os.path.getsize(a) == os.path.getsize(b)
    shutil.copyfile(a, path)
    wants = [read(a), read(b)]
    writer = subprocess.Popen([sys.executable, "-c", SAME_LENGTH_WRITER, path, a, b, stop], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        seen, failures, mixed = read_in_a_loop(read, path, wants)
    finally:
        open(stop, "w").close()
        writes = int(writer.communicate(timeout=60)[0].split()[-1])
    assert mixed == 0, f"{mixed} of {mixed + sum(seen)} reads mixed the two versions"
    assert all(tells_change(t, path) for t in failures), [t for t in failures if not tells_change(t, path)][:3]
    assert min(seen) > 0 and writes > 20, (seen, len(failures), writes)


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


# ---- a write in flight and a cut, replayed in the kernel's order ---------------------------------------------

CPP_TESTS = os.path.join(TESTS, "..", "build", "skbuild", "tavrel_cpp_tests")


def _negated(path, names):
    """A copy of the HDF5 file at `path` beside it with the datasets `names` negated in place: another version
    of the same length (None when the length changed)."""
    h5py = pytest.importorskip("h5py")
    other = path + ".other"
    shutil.copyfile(path, other)
    with h5py.File(other, "r+") as f:
        for n in names:
            f[n][...] = -f[n][()]
    return other if os.path.getsize(other) == os.path.getsize(path) else None


def _json_digits_turned(path):
    """A copy of the JSON record at `path` beside it whose GW energies have each fraction digit d turned into
    9 - d: another version of the same length."""
    text = open(path).read()
    start = text.index('"qp_energies"')
    end = text.index("]", start)
    out, fraction = [], False
    for c in text[start:end]:
        fraction = (fraction and c.isdigit()) or c == "."
        out.append(str(9 - int(c)) if fraction and c.isdigit() else c)
    other = path + ".other"
    with open(other, "w") as f:
        f.write(text[:start] + "".join(out) + text[end:])
    return other


def _h5py_array(path, values):
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        f["x"] = values


def test_reads_replayed_in_the_kernels_order_return_the_file_they_noted_or_fail_saying_so(tmp_path):
    """The C++ replay (tests/cpp/test_whole_read_replay.cpp) of a write in flight when a read opens the file,
    a cut while the read copies the page that holds it, and writes that begin between the read's wait and its
    look at the file, over every whole reader: arrays (written by tavrel and by h5py, read whole and lazily),
    PySCF data, DF tensors of both forms, and the record as HDF5 and as JSON."""
    if not os.path.exists(CPP_TESTS):
        pytest.skip("C++ test binary not built")
    values = np.random.default_rng(31).normal(size=110_000)  # a file of 882,048 bytes as tavrel writes it
    files = {
        "array": lambda p: empty_tavrel_data().save_array_to_hdf5(p, "x", values),
        "array h5py": lambda p: _h5py_array(p, values),
        "pyscf data": lambda p: tavrel.save_pyscf_data(p, _mean_field(60, 7, 32)),
        "df tensors": lambda p: empty_tavrel_data().save_df_tensors(p, np.random.default_rng(33).normal(size=(20, 20, 150)),
                                                                    np.random.default_rng(34).normal(size=(150, 150))),
        "df file": lambda p: _df_file(p, naux=200, nao=30, seed=35),
        "record": lambda p: _record(p, 20_000),
        "json record": lambda p: _record(p, 20_000, json_file=True),
    }
    negate = {"array": ["x"], "array h5py": ["x"], "pyscf data": ["mo_coeff", "mo_energy", "mo_occ"],
              "df tensors": ["df_3c", "df_2c"], "df file": ["df_tensors/metric_2c", "df_tensors/cderi_3c"],
              # the record's energies are compressed: its contiguous scalars, each read on its own
              "record": ["results/reference/energy", "results/reference/homo", "results/reference/lumo",
                         "results/timings/total_time"]}
    entries = []
    for kind, write in files.items():
        path = str(tmp_path / (kind.replace(" ", "_") + (".json" if kind == "json record" else ".h5")))
        write(path)
        other = _json_digits_turned(path) if kind == "json record" else _negated(path, negate[kind])
        reader = "array" if kind == "array h5py" else kind
        for r in [reader] + ([reader + " lazy"] if reader in ("array", "pyscf data") else []):
            entries.append(f"{r}={path}" + (f",{other}" if other else ""))
    assert all("," in e for e in entries), entries
    proc = subprocess.run([CPP_TESTS, "--gtest_filter=WholeReadReplay.*"], capture_output=True, text=True,
                          env={**os.environ, "TAVREL_REPLAY_FILES": ";".join(entries), "TAVREL_LOG": "off"},
                          timeout=300)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-2000:]
    assert "[  PASSED  ] 2 tests" in proc.stdout, proc.stdout
