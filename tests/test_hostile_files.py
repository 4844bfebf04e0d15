"""Files are untrusted input: crafted HDF5 files and paths that are no files, through every reader. Each
read runs in a child interpreter under a 4 GiB address-space limit (damaged_files.Runner), so a crash or a
read that never ends fails the test instead of ending the session. Every crafted file must be refused with
an OSError: never a crash, a hang, a silent value, or a read of another file."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import damaged_files as dmg
from conftest import interrupt_latency_bound, not_under_sanitizer, run_python

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    return str(tmp_path_factory.mktemp("hostile"))


@pytest.fixture(scope="module")
def bases(directory):
    return dmg.write_base_files(directory)


@pytest.fixture(scope="module")
def runner():
    r = dmg.Runner(timeout=30.0)
    yield r
    r.close()


# What each case's refusal says, for the readers whose message shows the layer's text (the record's open
# failure and the DF-tensor file's wrapped failures show only their own outer message).
SAYS = {
    "deep": "its group structures hold more nodes than this reader follows",
    "external_storage": "has external storage: its values lie in another file, which is not read",
    "external_zero": "has external storage: its values lie in another file, which is not read",
    "external_fifo": "has external storage: its values lie in another file, which is not read",
    "virtual_fifo": "is a virtual dataset: its values lie in other datasets, which are not read",
    "external_link": "is an external link: its values lie in another file, which is not read",
    "external_link_missing": "is an external link: its values lie in another file, which is not read",
    "external_link_fifo": "is an external link: its values lie in another file, which is not read",
    "dangling_soft_link": "is a soft link that leads to no object of this file",
    "shuffle_size_4": "has a filter pipeline the writers do not make: shuffle for elements of 4 bytes, not 8",
    "shuffle_size_1e9": "has a filter pipeline the writers do not make: shuffle for elements of 1000000000 bytes",
    "deflate_level_99": "has a filter pipeline the writers do not make: deflate level 99, outside 0 to 9",
    "unknown_filter": "has a filter pipeline the writers do not make: filter 32123",
    "fifo_path": "is a FIFO, not a regular file",
    "device_path": "is a character device, not a regular file",
}
OUTER_ONLY = {("record", "deep"), ("record", "fifo_path"), ("record", "device_path")}


@pytest.mark.parametrize("case", dmg.CRAFTED)
def test_crafted_files_are_refused_by_every_reader(case, directory, bases, runner):
    kinds = dmg.HDF5_KINDS + (dmg.JSON_KINDS if case in dmg.JSON_CRAFTED else ())
    for kind in kinds:
        path = dmg.craft(case, kind, bases[kind], directory)
        outcome, _ = runner.read(kind, bases[kind], path)
        if case == "cycle":
            # a group holding itself nests without end; the walk visits it once
            assert outcome == "same", (kind, outcome)
            continue
        assert outcome.startswith("error "), (case, kind, outcome)
        text = outcome[len("error "):]
        if (kind, case) in OUTER_ONLY:
            assert text == "Failed to read HDF5: Failed to open HDF5 file", (case, kind, text)
        elif kind == "df_file":
            # the DF-tensor file shows its own outer message ("Missing dataset: metric_2c", ...)
            assert text.startswith("HDF5 read failed: "), (case, kind, text)
        else:
            assert SAYS[case] in text, (case, kind, text)
            # the refusal names what it refuses: the file, or the dataset the reader reads
            named = path if case in ("deep", "fifo_path", "device_path") else "/" + dmg.TARGET[kind]
            assert f"`{named}`" in text or case.startswith(("shuffle", "deflate", "unknown")), (case, kind, text)


PLUGIN = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void leave_a_mark(void) {
    FILE* f = fopen(getenv("TAVREL_PLUGIN_MARK"), "w");
    if (f) { fputs("loaded\n", f); fclose(f); }
}
int H5PLget_plugin_type(void) { return 0; }
const void* H5PLget_plugin_info(void) { return 0; }
"""


def test_no_filter_plugin_is_ever_loaded(tmp_path, bases):
    """A file whose filter the library does not build in must not make it load the shared objects of
    HDF5_PLUGIN_PATH: such a file could run any code placed there."""
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (tmp_path / "mark.c").write_text(PLUGIN)
    built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugins / "libmark.so"), str(tmp_path / "mark.c")],
                           capture_output=True)
    if built.returncode != 0:
        pytest.skip("no C compiler to build the plugin")
    mark = tmp_path / "mark"
    # The shared object leaves its mark when anything loads it.
    run_python(f"import ctypes; ctypes.CDLL({str(plugins / 'libmark.so')!r})", env={"TAVREL_PLUGIN_MARK": str(mark)})
    assert mark.exists()
    mark.unlink()
    r = dmg.Runner(timeout=30.0, env={"HDF5_PLUGIN_PATH": str(plugins), "TAVREL_PLUGIN_MARK": str(mark)})
    try:
        for kind in dmg.HDF5_KINDS:
            path = dmg.craft("unknown_filter", kind, bases[kind], str(tmp_path))
            outcome, _ = r.read(kind, bases[kind], path)
            assert outcome.startswith("error "), (kind, outcome)
            assert not mark.exists(), kind
    finally:
        r.close()


MANY_CHUNKS = r"""
import resource, sys, time
import numpy as np
sys.path.insert(0, {here!r})
import tavrel
from conftest import empty_tavrel_data
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
E = empty_tavrel_data()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for lazy in (False, True):
    start = time.perf_counter()
    got = E.load_array_from_hdf5({path!r}, "x", lazy)
    x = np.asarray(got["data"] if lazy else got)
    print(lazy, x.shape, bool((x == 1.5).all()), round(time.perf_counter() - start, 2), flush=True)
print("peak MiB above the start", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@not_under_sanitizer
def test_a_file_of_a_million_chunks_reads_in_bounded_memory(tmp_path):
    """A valid file of 10^6 one-value chunks (45 MB) read whole, plainly and lazily: once 36 s and 4.2 GB,
    as the library kept its bookkeeping of every chunk for one read."""
    path = dmg.many_chunks_file(str(tmp_path / "chunks.h5"))
    out = run_python(MANY_CHUNKS.format(here=HERE, path=path)).stdout.splitlines()
    lines = [line for line in out if line.startswith(("False", "True", "peak"))]
    assert lines[0].startswith("False (1000000,) True"), out
    assert lines[1].startswith("True (1000000,) True"), out
    peak = int(lines[2].split()[-1])
    # 8 MB of values: the bookkeeping of the library stays within a few hundred MB above them
    assert peak < 400, lines


INTERRUPTED = r"""
import sys, time
sys.path.insert(0, {here!r})
import tavrel
from conftest import empty_tavrel_data
E = empty_tavrel_data()
print("started", flush=True)
start = time.perf_counter()
try:
    while True:
        E.load_array_from_hdf5({path!r}, "x")
        print("read", round(time.perf_counter() - start, 2), flush=True)
except KeyboardInterrupt:
    print("interrupted after", round(time.perf_counter() - start, 3), flush=True)
"""


def test_ctrl_c_ends_a_long_read_between_chunks(tmp_path):
    """2 * 10^6 one-value chunks, none stored (they read as the fill value): seconds of the library's work
    per read, cut short by SIGINT between chunks."""
    import h5py
    path = str(tmp_path / "unallocated.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("x", shape=(2 * 10**6,), chunks=(1,), dtype="<f8", fillvalue=1.5)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_LOG")}
    env.update(PYTHONUNBUFFERED="1", TAVREL_LOG="off")
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED.format(here=HERE, path=path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        lines = []
        for line in child.stdout:
            lines.append(line.strip())
            if line.startswith("interrupted"):
                break
        latency = time.monotonic() - sent
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert lines and lines[-1].startswith("interrupted after"), (lines, child.stderr.read())
    reads = [float(line.split()[-1]) for line in lines if line.startswith("read")]
    print(f"SIGINT answered in {latency:.3f} s; whole reads took {reads[:1] or 'longer than the wait'} s")
    # Without checks between chunks the answer comes only at the end of a read of several seconds.
    assert latency < interrupt_latency_bound(2.0), (latency, lines)


HANDLER_LETS_ANOTHER_THREAD_IN = r"""
import sys, signal, threading, time
sys.path.insert(0, {here!r})
import numpy as np
import tavrel
from conftest import empty_tavrel_data
E = empty_tavrel_data()
E.save_array_to_hdf5({small!r}, "v", np.arange(3.0))
go, got = threading.Event(), []
other = threading.Thread(target=lambda: (go.wait(), got.append(E.load_array_from_hdf5({small!r}, "v"))))
other.start()
state = {{"reading": True}}
def handler(signum, frame):
    state["during"] = state["reading"]
    go.set()
    time.sleep(0.3)  # the other thread runs meanwhile and reads from the library
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.3)
value = E.load_array_from_hdf5({path!r}, "x")
state["reading"] = False
other.join()
print(state["during"], value.size, got[0].tolist())
"""


def test_a_signal_handler_that_lets_another_reader_in_ends_well(tmp_path):
    """A handler at a check between chunks sleeps, and another thread reads a file meanwhile: it waits for
    the HDF5 layer without holding the interpreter lock, so neither thread waits for ever."""
    import h5py
    path, small = str(tmp_path / "unallocated.h5"), str(tmp_path / "small.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("x", shape=(10**6,), chunks=(1,), dtype="<f8", fillvalue=1.5)
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_LOG")}
    env.update(TAVREL_LOG="off")
    out = subprocess.run([sys.executable, "-c", HANDLER_LETS_ANOTHER_THREAD_IN.format(here=HERE, path=path, small=small)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "1000000", "[0.0,", "1.0,", "2.0]"], out.stdout
