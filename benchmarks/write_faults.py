"""Writes that fail or are killed, many times at random: SIGKILL at a random point of large record,
DF-tensor, array and JSON writes, disk full on a small tmpfs (when this machine lets root mount one) and
the file-size limit. After each: the old file byte for byte or the new one whole, and the next write
succeeds. Prints the counts. The compact form of the same checks is tests/test_write_faults.py.

With --interrupts N, SIGINT instead: long writes (save_array_to_hdf5 of 60 M values with gzip 9,
save_df_tensors of 24 M values with gzip, DFTensorsHDF5.save_hdf5 of 30 M values, to_hdf5 and to_json of
20 M values), each timed once whole, then interrupted N times at points spread over its duration and
once 0.3 s before its end. Prints the seconds from SIGINT to KeyboardInterrupt and whether the old file
was kept byte for byte (a signal after the last check, just before the rename, finds it replaced by the
whole new file).

    .venv/bin/python benchmarks/write_faults.py [--kills N] [--fills N] [--limits N] [--seed S]
    .venv/bin/python benchmarks/write_faults.py --interrupts N [--kinds array,df,...]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, TESTS)

import numpy as np  # noqa: E402

from test_write_faults import KINDS, expected, interrupted_write, read, write  # noqa: E402

TAGS = {"old": 1.0, "new": 2.0, "next": 3.0}


def outcome(kind, path, before, size):
    """'old' when the file is byte for byte the old one, 'new' when it reads back as the whole new
    content, else 'BROKEN'."""
    if open(path, "rb").read() == before:
        return "old"
    try:
        if np.array_equal(read(kind, path), expected(kind, size, TAGS["new"])):
            return "new"
    except OSError:
        pass
    return "BROKEN"


FAILED_NEXT = []  # (what, reason) of each next write that failed


def next_write_ok(kind, path, what=""):
    try:
        write(kind, path, tag=TAGS["next"])
        return np.array_equal(read(kind, path), expected(kind, tag=TAGS["next"]))
    except OSError as e:
        FAILED_NEXT.append((what, kind, str(e)))
        return False


def kills(n, rng, top):
    counts = {"old": 0, "new": 0, "BROKEN": 0, "left": 0, "next ok": 0, "cleaned": 0}
    for i in range(n):
        kind = rng.choice(KINDS)
        d = os.path.join(top, f"kill{i}")
        os.mkdir(d)
        path = os.path.join(d, "f")
        write(kind, path, "large", TAGS["old"])
        before = open(path, "rb").read()
        code = textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {TESTS!r})
            from test_write_faults import writer
            w = writer({kind!r}, "large", {TAGS["new"]})
            print("start", flush=True)
            w({path!r})
        """)
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        while child.stdout.readline() not in ("start\n", ""):
            pass
        time.sleep(rng.uniform(0.0, 0.3))
        child.kill()
        child.communicate()
        counts[outcome(kind, path, before, "large")] += 1
        left = [x for x in os.listdir(d) if x != "f"]
        counts["left"] += bool(left)
        for x in left:
            os.utime(os.path.join(d, x), (time.time() - 120,) * 2)
        counts["next ok"] += next_write_ok(kind, path)
        counts["cleaned"] += os.listdir(d) == ["f"]
        shutil.rmtree(d)
    return counts


def fills(n, rng, top):
    mnt = os.path.join(top, "fs")
    os.mkdir(mnt)
    counts = {"refused": 0, "written": 0, "old": 0, "new": 0, "BROKEN": 0, "next ok": 0, "clean": 0}
    for _ in range(n):
        kind = rng.choice(KINDS)
        size_kb = rng.randint(300, 4000)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kb}k", "tmpfs", mnt],
                          capture_output=True).returncode != 0:
            print("mounting a tmpfs is not permitted here: disk-full runs skipped")
            return None
        try:
            path = os.path.join(mnt, "f")
            write(kind, path, tag=TAGS["old"])
            before = open(path, "rb").read()
            try:
                write(kind, path, "large", TAGS["new"])
                counts["written"] += 1
                what = f"after the large file was written, {size_kb} KB file system"
            except OSError:
                counts["refused"] += 1
                what = f"after the large write was refused, {size_kb} KB file system"
            counts[outcome(kind, path, before, "large")] += 1
            counts["next ok"] += next_write_ok(kind, path, what)
            counts["clean"] += os.listdir(mnt) == ["f"]
        finally:
            subprocess.run(["umount", mnt], check=True)
    return counts


def limits(n, seed, top):
    code = textwrap.dedent(f"""
        import os, random, resource, signal, sys
        sys.path.insert(0, {TESTS!r})
        import numpy as np
        from test_write_faults import KINDS, write, read, expected
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        rng = random.Random({seed})
        d = {top!r}
        counts = dict(refused=0, written=0, old=0, new=0, broken=0, next_ok=0)
        for i in range({n}):
            kind = rng.choice(KINDS)
            path = os.path.join(d, "limit")
            write(kind, path, tag=1.0)
            before = open(path, "rb").read()
            resource.setrlimit(resource.RLIMIT_FSIZE, (rng.randint(1, 4000) * 1024, resource.RLIM_INFINITY))
            try:
                write(kind, path, "large", 2.0)
                counts["written"] += 1
            except OSError:
                counts["refused"] += 1
            if open(path, "rb").read() == before:
                counts["old"] += 1
            elif np.array_equal(read(kind, path), expected(kind, "large", 2.0)):
                counts["new"] += 1
            else:
                counts["broken"] += 1
            try:
                write(kind, path, tag=3.0)
                counts["next_ok"] += np.array_equal(read(kind, path), expected(kind, tag=3.0))
            except OSError:
                pass
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            os.remove(path)
        print(counts)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return out.stdout.strip().splitlines()[-1] if out.returncode == 0 else "child failed:\n" + out.stderr


# The long writes of the interrupt runs: values per writer.
INTERRUPTED = {"array": 60_000_000, "df_tensors": 24_000_000, "df": 30_000_000, "record": 20_000_000,
               "json": 20_000_000}


def interrupts(n, kinds, top):
    print(f"{'writer':<11}{'values':>11}{'whole s':>9}{'signal s':>10}{'latency s':>11}  outcome")
    worst = 0.0
    for kind in kinds:
        size = INTERRUPTED[kind]
        path = os.path.join(top, "whole")
        answer, _, _ = interrupted_write(kind, size, path, None)
        whole = float(answer.split()[1])
        for f in (os.path.join(top, x) for x in os.listdir(top)):
            os.remove(f)
        print(f"{kind:<11}{size:>11}{whole:>9.2f}")
        # n points spread over the write, and one near its end (the close and the flush before the rename)
        for i, delay in enumerate([whole * (i + 0.5) / n for i in range(n)] + [max(whole - 0.3, 0.0)]):
            path = os.path.join(top, f"{kind}{i}")
            answer, latency, before = interrupted_write(kind, size, path, delay)
            # The target changes only by the rename of the whole new file.
            got = "old file kept" if open(path, "rb").read() == before else "replaced"
            left = sorted(os.listdir(top)) != sorted([f"{kind}{i}", f"{kind}{i}.next"])
            early = answer.startswith("finished") and float(answer.split()[1]) < delay
            print(f"{'':<31}{delay:>10.2f}{'-' if early else f'{latency:.3f}':>11}  "
                  f"{'finished before the signal' if early else answer.split()[0]}, {got}"
                  f"{', TEMPORARY LEFT' if left else ''}", flush=True)
            if answer.startswith("interrupted"):
                worst = max(worst, latency)
            for f in (os.path.join(top, x) for x in os.listdir(top)):
                os.remove(f)
    print(f"slowest answer to SIGINT: {worst:.3f} s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=100)
    ap.add_argument("--fills", type=int, default=50)
    ap.add_argument("--limits", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--interrupts", type=int, default=0)
    ap.add_argument("--kinds", default=",".join(INTERRUPTED))
    a = ap.parse_args()
    rng = random.Random(a.seed)
    top = tempfile.mkdtemp()
    if a.interrupts:
        try:
            interrupts(a.interrupts, a.kinds.split(","), top)
        finally:
            shutil.rmtree(top)
        return
    try:
        t = time.perf_counter()
        print(f"SIGKILL at a random point, {a.kills} writes:", kills(a.kills, rng, top))
        print(f"disk full on a tmpfs of 300 KB to 4 MB, {a.fills} writes:", fills(a.fills, rng, top))
        print(f"file-size limit of 1 KB to 4 MB, {a.limits} writes:", limits(a.limits, a.seed, top))
        for f in FAILED_NEXT:
            print("next write failed", *f)
        print(f"{time.perf_counter() - t:.0f} s")
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
