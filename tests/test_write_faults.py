"""Writes that fail or are killed part-way: disk full, file-size limit, a directory that may not be
written, SIGKILL at random points, leftover temporaries of dead writers and writes through symbolic
links. Whatever happens, the old file stays byte for byte or the new one is whole, and the next write
succeeds. A longer randomized run is benchmarks/write_faults.py."""
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

import tavrel
from conftest import interrupt_latency_bound, record_inputs, run_python

TavrelData = tavrel.TavrelData


# ---- the four writers, each with a small and a large content --------------------------------------------

SIZES = {"small": 5, "large": 400_000}  # a large content is some MB of incompressible values
NAUX = {"small": 5, "large": 700}


def values(n, tag):
    return np.random.default_rng(int(tag * 1000)).normal(size=n) + tag


def record(n=5, tag=0.0):
    d = TavrelData(*record_inputs())
    d.set_gw_results(list(values(n, tag)), [0.9] * n, True, 7)
    return d


def df_object(naux, tag):
    m = values(naux * naux, tag).reshape(naux, naux)
    return tavrel.DFTensorsHDF5(m + m.T, values(naux * 6, tag).reshape(naux, 6), np.full((2, naux), tag),
                                np.full((4, naux), tag), naux, 3, 2, 1, "aux", "basis")


def writer(kind, size="small", tag=0.0):
    """A call path -> None that writes content `tag` of the given size with writer `kind` (the content
    made beforehand)."""
    if kind == "record":
        return record(SIZES[size], tag).to_hdf5
    if kind == "json":
        return record(SIZES[size], tag).to_json
    if kind == "df":
        return df_object(NAUX[size], tag).save_hdf5
    d, v = record(), values(SIZES[size], tag)
    return lambda path: d.save_array_to_hdf5(path, "x", v)


def write(kind, path, size="small", tag=0.0):
    writer(kind, size, tag)(path)


def read(kind, path):
    """What `write` put there, as an array."""
    if kind == "record":
        return np.array(TavrelData.from_hdf5(path).get_results()["gw"]["qp_energies"])
    if kind == "json":
        return np.array(TavrelData.from_json(path).get_results()["gw"]["qp_energies"])
    if kind == "df":
        return tavrel.DFTensorsHDF5.load_hdf5(path).get_cderi_3c().ravel()
    return record().load_array_from_hdf5(path, "x")


def expected(kind, size="small", tag=0.0):
    return values(NAUX[size] * 6 if kind == "df" else SIZES[size], tag)


KINDS = ["record", "df", "array", "json"]


# ---- a failed write leaves nothing open ---------------------------------------------------------------

def test_a_write_over_the_file_size_limit_fails_cleanly_and_later_writes_succeed(tmp_path):
    # In a child, so that the limit stays there; SIGXFSZ ignored, so the write sees EFBIG.
    code = textwrap.dedent(f"""
        import os, resource, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import numpy as np
        from test_write_faults import write, read, expected
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
        d = {str(tmp_path)!r}
        for big in ("record", "df", "array"):
            try:
                write(big, os.path.join(d, "big.h5"), "large")
                raise SystemExit("the large write succeeded")
            except OSError as e:
                print(big, "refused:", e)
            for kind in ("record", "df", "array"):
                p = os.path.join(d, kind + ".h5")
                write(kind, p, tag=1.0)
                assert np.array_equal(read(kind, p), expected(kind, tag=1.0)), kind
            assert sorted(os.listdir(d)) == ["array.h5", "df.h5", "record.h5"], os.listdir(d)
        print("ok")
    """)
    out = run_python(code).stdout
    assert out.splitlines()[-1] == "ok", out
    assert "File too large" in out, out


# ---- disk full, a directory that may not be written ----------------------------------------------------

@pytest.fixture
def tmpfs(tmp_path):
    """A 2 MiB tmpfs at tmp_path/fs (skipped where mounting is not permitted)."""
    mnt = tmp_path / "fs"
    mnt.mkdir()
    if shutil.which("mount") is None or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)], capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


@pytest.mark.parametrize("kind", KINDS)
def test_disk_full_keeps_the_old_file_and_the_next_write_succeeds(tmpfs, kind):
    path = str(tmpfs / "f")
    write(kind, path, tag=1.0)
    before = open(path, "rb").read()
    with pytest.raises(OSError) as info:
        write(kind, path, "large", tag=2.0)
    # The DF-tensor file names only the step that failed, the others the system's reason too.
    assert "No space left on device" in str(info.value) or str(info.value).startswith("HDF5 write failed: Failed to")
    if kind == "json":  # the reason, and the file in the cause
        assert str(info.value.__cause__) == f"cannot write file `{path}`: {os.strerror(28)} (os error 28)"
    assert open(path, "rb").read() == before and os.listdir(tmpfs) == ["f"]
    write(kind, path, tag=3.0)
    assert np.array_equal(read(kind, path), expected(kind, tag=3.0))


@pytest.mark.parametrize("kind", KINDS)
def test_a_read_only_file_system_is_named_and_keeps_the_old_file(tmpfs, kind):
    path = str(tmpfs / "f")
    write(kind, path, tag=1.0)
    before = open(path, "rb").read()
    subprocess.run(["mount", "-o", "remount,ro", str(tmpfs)], check=True)
    with pytest.raises(OSError) as info:
        write(kind, path, tag=2.0)
    assert f"directory `{tmpfs}` is not writable: Read-only file system (os error 30)" in str(info.value)
    assert open(path, "rb").read() == before
    subprocess.run(["mount", "-o", "remount,rw", str(tmpfs)], check=True)
    write(kind, path, tag=3.0)
    assert np.array_equal(read(kind, path), expected(kind, tag=3.0))


def test_a_directory_the_writer_may_not_write_is_named():
    # Root writes anywhere, so the writer is a child that gives up root for "nobody".
    if os.getuid() != 0:
        pytest.skip("needs root to become another user")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        code = textwrap.dedent(f"""
            import os, sys
            sys.path.insert(0, {os.path.dirname(__file__)!r})
            from test_write_faults import KINDS, write
            os.setgid(65534); os.setuid(65534)  # after the imports: the interpreter may live under /root
            for kind in KINDS:
                try:
                    write(kind, {top!r} + "/f." + kind)
                    print(kind, "written")
                except OSError as e:
                    print(kind, e)
        """)
        for kind in KINDS:
            with open(f"{top}/f.{kind}", "wb") as f:
                f.write(b"old")
            os.chmod(f"{top}/f.{kind}", 0o666)  # the file may be written, its directory may not
        out = [line for line in run_python(code).stdout.splitlines() if not line.startswith("{")]
        assert len(out) == 4, out
        for kind, line in zip(KINDS, out):
            assert line.startswith(kind + " ") and line.endswith(
                f"directory `{top}` is not writable: Permission denied (os error 13)"), line
            assert open(f"{top}/f.{kind}", "rb").read() == b"old"
        assert sorted(os.listdir(top)) == sorted("f." + k for k in KINDS)
    finally:
        shutil.rmtree(top)


# ---- killed writers ----------------------------------------------------------------------------------------

KILLED = [("record", 0), ("record", 1), ("record", 2), ("df", 0), ("df", 1), ("df", 2)]


@pytest.mark.parametrize("kind,seed", KILLED)
def test_a_writer_killed_at_a_random_point_leaves_the_old_file_or_the_new_one(tmp_path, kind, seed):
    path = str(tmp_path / "f.h5")
    write(kind, path, "large", tag=1.0)
    before = open(path, "rb").read()
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_write_faults import writer
        w = writer({kind!r}, "large", tag=2.0)
        print("start", flush=True)
        w({path!r})
        print("done", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    while child.stdout.readline() not in ("start\n", ""):  # after the logging set-up's record
        pass
    time.sleep(random.Random(seed).uniform(0.0, 0.3))  # a large write takes about 0.2 s
    child.kill()
    child.communicate()
    if open(path, "rb").read() != before:
        assert np.array_equal(read(kind, path), expected(kind, "large", tag=2.0))
    left = [n for n in os.listdir(tmp_path) if n != "f.h5"]
    assert all(n.startswith(f".f.h5.tmp-{child.pid}-") for n in left), left
    # The next write succeeds; a dead writer's leftover goes once it is a minute old.
    for n in left:
        os.utime(tmp_path / n, (time.time() - 120,) * 2)
    write(kind, path, tag=3.0)
    assert np.array_equal(read(kind, path), expected(kind, tag=3.0))
    assert os.listdir(tmp_path) == ["f.h5"]


# ---- leftover temporaries --------------------------------------------------------------------------------

def exited_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


@pytest.mark.parametrize("kind", KINDS)
def test_leftovers_of_dead_writers_are_removed_and_live_writers_kept(tmp_path, kind):
    path = tmp_path / "f"
    live = subprocess.Popen(["sleep", "60"])  # started after the leftover below was written
    try:
        now = time.time()
        dead = exited_pid()
        files = {
            f".f.tmp-{dead}-0": (now - 120, False),   # a dead writer's, a minute old: removed
            f".f.tmp-{dead}-1": (now, True),          # a dead writer's, just written: kept for now
            f".f.tmp-{live.pid}-0": (now - 120, False),  # its number now belongs to a later process
            f".f.tmp-1-7": (now - 70, True),          # process 1 started long before: a live writer's
            f".g.tmp-{dead}-0": (now - 120, True),    # another file's
            f".f.tmp-{dead}-0x": (now - 120, True),   # not a temporary's name
            f".f.tmp-{dead}": (now - 120, True),
            f".f.tmp-0{dead}-0": (now - 120, True),
            f"f.tmp-{dead}-0": (now - 120, True),
        }
        for name, (t, _) in files.items():
            (tmp_path / name).write_bytes(b"partial")
            os.utime(tmp_path / name, (t, t))
        write(kind, str(path), tag=1.0)
        assert np.array_equal(read(kind, str(path)), expected(kind, tag=1.0))
        assert sorted(os.listdir(tmp_path)) == sorted(["f"] + [n for n, (_, keep) in files.items() if keep])
    finally:
        live.kill()
        live.wait()


# ---- symbolic links ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("chain", ["link", "chain", "dangling", "absolute"])
def test_a_write_through_a_link_replaces_the_file_it_leads_to(tmp_path, kind, chain):
    (tmp_path / "data").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "data" / "f"
    if chain != "dangling":
        write(kind, str(target), tag=1.0)
        os.chmod(target, 0o640)
    link = tmp_path / "links" / "l"
    if chain == "chain":
        os.symlink("../data/f", tmp_path / "links" / "m")
        os.symlink("m", link)
    elif chain == "absolute":
        os.symlink(str(target), link)
    else:
        os.symlink("../data/f", link)
    write(kind, str(link), tag=2.0)
    assert os.path.islink(link) and not os.path.islink(target)
    assert np.array_equal(read(kind, str(target)), expected(kind, tag=2.0))
    assert sorted(os.listdir(tmp_path / "data")) == ["f"]
    if chain != "dangling":
        assert os.stat(target).st_mode & 0o777 == 0o640


def test_a_loop_of_links_is_refused(tmp_path):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    with pytest.raises(OSError) as info:
        write("json", str(tmp_path / "a"))
    assert "Too many levels of symbolic links" in str(info.value)
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


# ---- targets that are no regular files ----------------------------------------------------------------------

class _Mol:
    nao, natm = 2, 1


def pyscf_object(tag):
    """A stand-in for a PySCF mean-field object, every array filled with `tag`."""
    class MF:
        mol = _Mol()
        mo_coeff = np.full((2, 2), tag)
        mo_energy = np.full(2, tag)
        mo_occ = np.full(2, tag)
    return MF()


def every_writer():
    """Every writer of a file, each as a call path -> None."""
    from spectrum import write_spectrum  # examples/spectrum.py, the main job's spectrum files
    d = record()
    return {
        "to_json": d.to_json,
        "to_hdf5": d.to_hdf5,
        "save_hdf5": df_object(5, 1.0).save_hdf5,
        "save_array_to_hdf5": lambda path: d.save_array_to_hdf5(path, "x", np.ones(3)),
        "save_df_tensors": lambda path: d.save_df_tensors(path, np.ones((2, 2, 3)), np.eye(3)),
        "save_pyscf_data": lambda path: tavrel.save_pyscf_data(path, pyscf_object(1.0)),
        "spectrum_txt": lambda path: write_spectrum([0.3], [0.5], os.path.dirname(path) + "/s.png", path, n_points=20),
        "spectrum_png": lambda path: write_spectrum([0.3], [0.5], path, os.path.dirname(path) + "/s.txt", n_points=20),
    }


WRITERS = list(every_writer())


def make_node(directory, kind):
    """A FIFO or a character device node (the null device's numbers, as root) in `directory`."""
    path = os.path.join(directory, kind)
    if kind == "FIFO":
        os.mkfifo(path)
    else:
        if os.getuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    return path


@pytest.mark.parametrize("via_link", [False, True], ids=["node", "link"])
@pytest.mark.parametrize("kind", ["FIFO", "character device"])
@pytest.mark.parametrize("name", WRITERS)
def test_a_fifo_or_a_device_is_never_replaced(tmp_path, name, kind, via_link):
    node = make_node(str(tmp_path), kind)
    path = node
    if via_link:
        path = str(tmp_path / "link")
        os.symlink(node, path)
    before = os.lstat(node)
    listing = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as info:
        every_writer()[name](path)
    text = str(info.value)
    if via_link:
        assert f"`{path}` is a symbolic link to `{node}`, a {kind}, not a regular file" in text, text
        assert os.readlink(path) == node
    else:
        assert f"`{path}` is a {kind}, not a regular file" in text, text
    after = os.lstat(node)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert sorted(os.listdir(tmp_path)) == listing  # no temporary left, nothing else written


# ---- readers racing a writer -------------------------------------------------------------------------------

# Each file kind: its writer of content version k (every value k) and its readers, which return the k of
# what they read after checking that every value of it is k: the read was whole and of one version.
def race_write(kind, path, k):
    if kind == "record":
        d = record()
        d.set_gw_results([float(k)] * 5, [float(k)] * 5, True, k)
        d.to_hdf5(path)
    elif kind == "array":
        record().save_array_to_hdf5(path, "x", np.full(500, float(k)))
    elif kind == "df_tensors":
        record().save_df_tensors(path, np.full((4, 4, 3), float(k)), np.full((3, 3), float(k)))
    elif kind == "pyscf":
        tavrel.save_pyscf_data(path, pyscf_object(float(k)))
    else:
        tavrel.DFTensorsHDF5(np.full((3, 3), float(k)), np.full((3, 3), float(k)), np.full((1, 3), float(k)),
                             np.full((1, 3), float(k)), 3, 2, 1, 1, "aux", "basis").save_hdf5(path)


def one_version(arrays, shapes):
    arrays = [np.array(a) for a in arrays]
    assert [a.shape for a in arrays] == shapes
    k = arrays[0].flat[0]
    assert all(np.all(a == k) for a in arrays), [np.unique(a) for a in arrays]
    return int(k)


def _record_version(path):
    gw = TavrelData.from_hdf5(path).get_results()["gw"]
    assert gw["qp_energies"] == gw["z_factors"] == [float(gw["iterations"])] * 5, gw
    return gw["iterations"]


def _df_version(cls, path):
    t = cls.load_hdf5(path)
    return one_version([t.get_metric_2c(), t.get_cderi_3c(), t.get_ia_p(), t.get_ij_p()],
                       [(3, 3), (3, 3), (1, 3), (1, 3)])


RACE_READERS = {
    "from_hdf5": ("record", _record_version),
    "load_array_from_hdf5": ("array", lambda p: one_version([record().load_array_from_hdf5(p, "x")], [(500,)])),
    "load_array_from_hdf5 lazy": ("array", lambda p: one_version(
        [record().load_array_from_hdf5(p, "x", lazy=True)["data"]], [(500,)])),
    "load_df_tensors": ("df_tensors", lambda p: one_version(
        [(r := record().load_df_tensors(p))["df_3c"], r["df_2c"]], [(4, 4, 3), (3, 3)])),
    "load_df_tensors memory_map": ("df_tensors", lambda p: one_version(
        [(r := record().load_df_tensors(p, True))["df_3c"], r["df_2c"]], [(4, 4, 3), (3, 3)])),
    "load_pyscf_data": ("pyscf", lambda p: one_version(
        [(r := tavrel.load_pyscf_data(p))["mo_coeff"], r["mo_energy"], r["mo_occ"]], [(2, 2), (2,), (2,)])),
    "load_pyscf_data lazy": ("pyscf", lambda p: one_version(
        [(r := tavrel.load_pyscf_data(p, True))["mo_coeff"], r["mo_energy"], r["mo_occ"]], [(2, 2), (2,), (2,)])),
    "DFTensorsHDF5.load_hdf5": ("df", lambda p: _df_version(tavrel.DFTensorsHDF5, p)),
    "tavrel_core DFTensorsHDF5.load_hdf5": ("df", lambda p: _df_version(__import__("tavrel_core").DFTensorsHDF5, p)),
}
RACE_KINDS = sorted({kind for kind, _ in RACE_READERS.values()})

RACE_WRITER = """
import os, sys
sys.path.insert(0, {tests!r})
from test_write_faults import RACE_KINDS, race_write
k = 0
while not os.path.exists({stop!r}):
    k += 1
    for kind in RACE_KINDS:
        race_write(kind, os.path.join({directory!r}, kind), k)
    if k == 1:
        print("ready", flush=True)
"""


def test_reads_racing_rewrites_read_the_old_or_the_new_file_whole(tmp_path):
    """One process rewrites a file of every kind in a loop (each rewrite renamed over the last) while this
    one reads them with every reader: no read fails, each reads one version whole, and versions never go
    back."""
    stop = str(tmp_path / "stop")
    files = tmp_path / "files"
    files.mkdir()
    code = RACE_WRITER.format(tests=os.path.dirname(os.path.abspath(__file__)), stop=stop, directory=str(files))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "TAVREL_LOG": "off"})
    seen = {name: [] for name in RACE_READERS}
    failures = []
    try:
        assert child.stdout.readline() == "ready\n"
        end = time.monotonic() + 4.0
        while time.monotonic() < end:
            for name, (kind, read_version) in RACE_READERS.items():
                try:
                    seen[name].append(read_version(str(files / kind)))
                except (OSError, AssertionError) as e:
                    failures.append((name, repr(e)))
    finally:
        open(stop, "w").close()
        child.wait(timeout=60)
    assert child.returncode == 0
    assert not failures, (len(failures), failures[:5])
    for name, versions in seen.items():
        assert versions == sorted(versions), name  # never an older file after a newer one
        assert len(set(versions)) > 1, (name, versions)  # the files were rewritten while they were read


# ---- Ctrl-C during a write ---------------------------------------------------------------------------------

def long_writer(kind, n):
    """A call path -> None that writes about `n` incompressible values with writer `kind`, slowly (high
    compression, or many values): the long writes that Ctrl-C must stop."""
    v = np.random.default_rng(n).normal(size=n)
    if kind == "array":  # TavrelData.save_array_to_hdf5, gzip 9
        d = record()
        return lambda path: d.save_array_to_hdf5(path, "x", v, compression=9)
    if kind == "df_tensors":  # TavrelData.save_df_tensors, gzip
        d, naux = record(), max(n // 10_000, 1)
        df_2c = np.random.default_rng(1).normal(size=(naux, naux))
        return lambda path: d.save_df_tensors(path, v[:100 * 100 * naux].reshape(100, 100, naux), df_2c, "gzip")
    if kind == "df":  # DFTensorsHDF5.save_hdf5: shuffle, deflate 6, Fletcher-32; nearly all of it cderi_3c
        naux = 2000
        nao = int((2 * n / naux) ** 0.5)
        m = np.random.default_rng(2).normal(size=(naux, naux))
        cderi = np.resize(v, (naux, nao * (nao + 1) // 2))
        t = tavrel.DFTensorsHDF5(m + m.T, cderi,
                                 np.ones((2 * (nao - 2), naux)), np.ones((4, naux)), naux, nao, 2, nao - 2, "a", "b")
        return t.save_hdf5
    d = record()
    d.set_gw_results(v[:n // 2], v[n // 2:], True, 3)
    return d.to_hdf5 if kind == "record" else d.to_json


# The small writer of the same file kind, for the old file and the next write.
SMALL = {"array": "array", "df_tensors": "array", "df": "df", "record": "record", "json": "json"}

INTERRUPTED_CHILD = """
import os, signal, sys, time
import numpy as np
sys.path.insert(0, {tests!r})
from test_write_faults import SMALL, expected, long_writer, read, write
write(SMALL[{kind!r}], {path!r}, tag=1.0)
w = long_writer({kind!r}, {n})
print("start", flush=True)
t = time.perf_counter()
try:
    w({path!r})
    print(f"finished {{time.perf_counter() - t:.3f}}", flush=True)
except KeyboardInterrupt:
    print(f"interrupted {{time.perf_counter() - t:.3f}}", flush=True)
signal.signal(signal.SIGINT, signal.SIG_IGN)  # a signal sent after a write that was quicker
# the next write of this process succeeds
write(SMALL[{kind!r}], {path!r} + ".next", tag=3.0)
print("next", np.array_equal(read(SMALL[{kind!r}], {path!r} + ".next"), expected(SMALL[{kind!r}], tag=3.0)))
"""


def interrupted_write(kind, n, path, delay):
    """Writes the small content of tag 1.0 at `path`, then in a child starts a long write of `n` values
    over it and sends SIGINT `delay` seconds after the write started (none: no signal). Returns (the
    child's answer "interrupted T" or "finished T", seconds from the signal to the answer, the file's
    bytes before the long write); the child then writes `path`.next, which must succeed."""
    code = INTERRUPTED_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)), path=path, kind=kind, n=n)
    env = {**os.environ, "TAVREL_LOG": "off", "PYTHONUNBUFFERED": "1"}
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        line = child.stdout.readline()
        assert line == "start\n", (line, child.stderr.read() if child.poll() is not None else "")
        before = open(path, "rb").read()  # the target is only replaced at the very end
        if delay is not None:
            time.sleep(delay)
        sent = time.monotonic()
        if delay is not None:
            child.send_signal(signal.SIGINT)
        answer = child.stdout.readline().strip()
        latency = time.monotonic() - sent
        rest = child.stdout.read()
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0 and rest == "next True\n", (answer, rest, child.stderr.read())
    return answer, latency, before


# Sizes that take several seconds here (the machine is shared; a fast one still needs more than a second).
LONG = {"array": 8_000_000, "df_tensors": 12_000_000, "df": 12_000_000, "record": 12_000_000,
        "json": 8_000_000}


@pytest.mark.parametrize("kind", list(LONG))
def test_ctrl_c_during_a_write_keeps_the_old_file_and_answers_at_once(tmp_path, kind):
    path = str(tmp_path / "f")
    answer, latency, before = interrupted_write(kind, LONG[kind], path, 1.0)
    assert answer.startswith("interrupted "), answer
    assert float(answer.split()[1]) > 0.9  # during the write, not before it
    assert latency < interrupt_latency_bound(3.0), latency  # within 1 s as a rule; generous for a busy machine
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["f", "f.next"]  # the temporary is gone


HANDLER_CHILD = """
import os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {tests!r})
import tavrel
from test_write_faults import df_object, long_writer, read, write
path = {path!r}
"""

# (what the child does, the last line it prints). A signal handler runs Python code at the writes'
# interrupt checks: it may change what the write reads, or write the very file being written.
HANDLERS = {
    # The array the write reads in place is reallocated: a clean error, the old file kept.
    "array_resized": ("""
write("array", path, tag=1.0)
before = open(path, "rb").read()
v = np.random.default_rng(0).normal(size=4_000_000)
signal.signal(signal.SIGALRM, lambda s, f: v.resize((1,), refcheck=False))
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    tavrel.TavrelData(*__import__("conftest").record_inputs()).save_array_to_hdf5(path, "x", v, compression=9)
except RuntimeError as e:
    print(e, v.shape, open(path, "rb").read() == before, sorted(os.listdir(os.path.dirname(path))))
""", "an array argument was changed while the call was reading it (1,) True ['f']"),
    "pyscf_resized": ("""
class Mol:
    nao, natm = 2000, 3
class MF:
    mol = Mol()
    mo_coeff = np.random.default_rng(0).normal(size=(2000, 2000))
    mo_energy = np.zeros(2000)
    mo_occ = np.zeros(2000)
tavrel.save_pyscf_data(path, MF())
before = open(path, "rb").read()
signal.signal(signal.SIGALRM, lambda s, f: MF.mo_coeff.resize((1,), refcheck=False))
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    tavrel.save_pyscf_data(path, MF(), compression="gzip")
except RuntimeError as e:
    print(e, open(path, "rb").read() == before, sorted(os.listdir(os.path.dirname(path))))
""", "an array argument was changed while the call was reading it True ['f']"),
    # The handler writes the DF-tensor file being written, on the same thread: the per-file lock lets
    # it in, and the outer write, renamed last, wins.
    "df_same_thread": ("""
w = long_writer("df", 2_000_000)
small = df_object(5, 1.0)
signal.signal(signal.SIGALRM, lambda s, f: small.save_hdf5(path))
signal.setitimer(signal.ITIMER_REAL, 0.3)
w(path)
print("outer wins", read("df", path).size > 30, sorted(os.listdir(os.path.dirname(path))))
""", "outer wins True ['f']"),
    # The handler lets another thread in (it sleeps), which writes the same file: that thread waits for
    # the per-file lock without holding the interpreter lock, and writes once the outer write is done.
    "df_other_thread": ("""
w = long_writer("df", 2_000_000)
small = df_object(5, 1.0)
go = threading.Event()
other = threading.Thread(target=lambda: (go.wait(), small.save_hdf5(path)))
other.start()
state = {"writing": True}
def handler(signum, frame):
    state["during"] = state["writing"]
    go.set()
    time.sleep(0.3)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
w(path)
state["writing"] = False
other.join()
print("other last", state["during"], read("df", path).size, sorted(os.listdir(os.path.dirname(path))))
""", "other last True 30 ['f']"),
}


@pytest.mark.parametrize("case", list(HANDLERS))
def test_a_signal_handler_during_a_write_gets_a_clean_end(tmp_path, case):
    code = HANDLER_CHILD.format(tests=os.path.dirname(os.path.abspath(__file__)), path=str(tmp_path / "f"))
    body, last = HANDLERS[case]
    out = subprocess.run([sys.executable, "-c", code + body], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "TAVREL_LOG": "off"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == last
