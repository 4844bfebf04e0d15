"""Damaged files through every reader: mutated HDF5 files (byte flips, truncation, patched dataspace and
datatype messages, broken filter pipelines, damaged heaps and chunks) through the record, array,
DF-tensor (both files) and PySCF-data readers, and mutated JSON record files through the JSON reader.
Each file is read in a child interpreter under a 4 GiB address-space limit; a child that dies or takes
longer than the timeout is counted and replaced.

    .venv/bin/python benchmarks/damaged_files.py [--hdf5 2000] [--json 2000] [--seed 1] [--timeout 30]
                                                 [--show 20]

Prints the counts of correct reads (the original values, or a change of values that the file cannot
reveal, or the values h5py's own copy of the library reads there), clean errors (OSError), crashes,
hangs and other faults, per reader and in total, with the largest peak resident size of a child; then
the same counts for the crafted files of tests/test_hostile_files.py through every reader (every one
must be a clean error, the cyclic groups a correct read). The
generator and the classification are tests/damaged_files.py, whose small sample runs in the test suite.
"""
import argparse
import collections
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import damaged_files as dmg  # noqa: E402

CLASSES = ("correct", "clean error", "crash", "hang", "fault")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--hdf5", type=int, default=2000)
    p.add_argument("--json", type=int, default=2000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("--show", type=int, default=20, help="outcomes other than correct or clean error to print")
    a = p.parse_args()

    per_kind = collections.defaultdict(collections.Counter)
    shown = 0
    start = time.monotonic()
    runner = dmg.Runner(timeout=a.timeout)
    with tempfile.TemporaryDirectory() as d:
        for kind, base, path, how, acceptable in dmg.cases(d, a.hdf5, a.json, a.seed):
            outcome, _ = runner.read(kind, base, path)
            cls = dmg.classify(outcome, acceptable, kind, path)
            per_kind[kind][cls] += 1
            if cls not in ("correct", "clean error") and shown < a.show:
                shown += 1
                print(f"{cls:6s} {kind:12s} {how:10s} {outcome[:160]}")
            os.unlink(path)
            if os.path.exists(path + ".got"):
                os.unlink(path + ".got")
        # The crafted files of the table test: each through every reader.
        crafted = collections.Counter()
        cd = os.path.join(d, "crafted")  # base files of their own: the child keeps the first ones' values
        os.mkdir(cd)
        bases = dmg.write_base_files(cd)
        for case in dmg.CRAFTED:
            for kind in dmg.HDF5_KINDS + (dmg.JSON_KINDS if case in dmg.JSON_CRAFTED else ()):
                outcome, _ = runner.read(kind, bases[kind], dmg.craft(case, kind, bases[kind], cd))
                # a crafted file read without an error has been read wrongly, but for the cyclic groups
                cls = ("clean error" if outcome.startswith("error ") else "crash" if outcome.startswith("crash")
                       else "hang" if outcome == "hang" else "correct" if outcome == "same" and case == "cycle"
                       else "fault")
                crafted[cls] += 1
                if cls not in ("correct", "clean error") and shown < a.show:
                    shown += 1
                    print(f"{cls:6s} {kind:12s} {case:10s} {outcome[:160]}")
        runner.close()

    total = collections.Counter()
    print(f"{'reader':14s}" + "".join(f"{c:>13s}" for c in CLASSES))
    for kind in dmg.HDF5_KINDS + dmg.JSON_KINDS:
        total.update(per_kind[kind])
        print(f"{kind:14s}" + "".join(f"{per_kind[kind][c]:13d}" for c in CLASSES))
    print(f"{'all':14s}" + "".join(f"{total[c]:13d}" for c in CLASSES))
    print(f"{'crafted':14s}" + "".join(f"{crafted[c]:13d}" for c in CLASSES))
    print(f"files: {a.hdf5} HDF5 + {a.json} JSON, seed {a.seed}; largest child peak resident size "
          f"{runner.peak_kib / 1024:.0f} MiB (address-space limit {dmg.ADDRESS_SPACE >> 30} GiB); "
          f"{time.monotonic() - start:.0f} s")


if __name__ == "__main__":
    main()
