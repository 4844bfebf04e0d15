"""Damaged files through every reader: a generator of mutated HDF5 and JSON files (byte flips, truncation,
patched dataspace and datatype messages, broken filter pipelines and chunks) and a runner that reads each
one in a child interpreter under a 4 GiB address-space limit, so that a crash or an endless read is an
outcome, not the end of the run.

Used by tests/test_damaged_files.py (a small sample) and benchmarks/damaged_files.py (the full run)."""
import json
import os
import pickle
import random
import select
import struct
import subprocess
import sys
import time
import types

import numpy as np

ADDRESS_SPACE = 4 << 30
HDF5_KINDS = ("record", "array", "array_gzip", "df_tensors", "df_file", "pyscf", "array_lazy", "pyscf_lazy",
              "df_tensors_lazy")
JSON_KINDS = ("record_json",)
# Readers that read the file of another kind (the lazy reads, which map what can be mapped).
BASE_OF = {"array_lazy": "array", "pyscf_lazy": "pyscf", "df_tensors_lazy": "df_tensors"}

# ---- the files every mutation starts from -----------------------------------------------------------


def _record(tavrel):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from conftest import record_inputs
    d = tavrel.TavrelData(*record_inputs())
    d.set_reference_results(-76.2, list(np.linspace(-20.0, 1.0, 8)), [2.0] * 3 + [0.0] * 5, 2, 3)
    d.set_gw_results(list(np.linspace(-0.5, 0.3, 7)), [0.9] * 7, True, 7)
    d.set_bse_results([0.3, 0.35], [0.1, 0.0], [[0.1, 0.2, 0.3], [-1.0, 0.0, 2.5]])
    return d


def _empty(tavrel):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from conftest import empty_tavrel_data
    return empty_tavrel_data()


def write_base_files(directory):
    """Writes one file per reader kind into `directory`; returns {kind: path}."""
    import tavrel
    rng = np.random.default_rng(7)
    paths = {k: os.path.join(directory, k + (".json" if k in JSON_KINDS else ".h5"))
             for k in HDF5_KINDS + JSON_KINDS if k not in BASE_OF}
    rec = _record(tavrel)
    rec.to_hdf5(paths["record"])
    rec.to_json(paths["record_json"])
    e = _empty(tavrel)
    e.save_array_to_hdf5(paths["array"], "x", rng.normal(size=40))
    e.save_array_to_hdf5(paths["array_gzip"], "x", rng.normal(size=(6, 5)), compression=4)
    e.save_df_tensors(paths["df_tensors"], rng.normal(size=(3, 3, 4)), np.eye(4) + 0.1, compression="gzip")
    m = rng.normal(size=(5, 5))
    tavrel.DFTensorsHDF5(metric_2c=m + m.T, cderi_3c=rng.normal(size=(5, 6)), ia_p=rng.normal(size=(2, 5)),
                         ij_p=rng.normal(size=(4, 5)), naux=5, nao=3, nocc=2, nvir=1, auxbasis="def2-svp-ri",
                         basis="def2-svp").save_hdf5(paths["df_file"])
    mf = types.SimpleNamespace(mol=types.SimpleNamespace(nao=4, natm=2), mo_coeff=rng.normal(size=(4, 4)),
                               mo_energy=np.linspace(-1, 1, 4), mo_occ=np.array([2.0, 2.0, 0.0, 0.0]))
    tavrel.save_pyscf_data(paths["pyscf"], mf, aux_basis="def2-svp-jkfit")
    for kind, base in BASE_OF.items():
        paths[kind] = paths[base]
    return paths


def raw_data_ranges(path):
    """Byte ranges [start, end) of the stored values of datasets without a checksum: a change there is a
    change of the data that no reader can notice."""
    import h5py
    out = []

    def visit(_, obj):
        if not isinstance(obj, h5py.Dataset):
            return
        if obj.fletcher32:
            return
        dsid = obj.id
        if obj.chunks is None:
            off = dsid.get_offset()
            if off is not None:
                out.append((off, off + dsid.get_storage_size()))
        elif obj.compression is None:
            for k in range(dsid.get_num_chunks()):
                info = dsid.get_chunk_info(k)
                out.append((info.byte_offset, info.byte_offset + info.size))
    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return out


# ---- mutations ----------------------------------------------------------------------------------------


def _find_all(data, pattern):
    out, i = [], data.find(pattern)
    while i >= 0:
        out.append(i)
        i = data.find(pattern, i + 1)
    return out


def _flip(rng, b, n=None):
    spots = []
    for _ in range(n or rng.randint(1, 4)):
        i = rng.randrange(len(b))
        b[i] ^= rng.randrange(1, 256)
        spots.append(i)
    return spots


_ODD_SIZES = (0, 1, 2, 3, 7, 255, 65535, 2**31 - 1, 2**32 + 1, 2**40, 2**62, 2**64 - 1)


def mutate_hdf5(rng, data):
    """One mutation of an HDF5 file's bytes: (new bytes, kind, changed byte offsets or None for a cut)."""
    b = bytearray(data)
    kind = rng.choice(("flip", "flip", "truncate", "dataspace", "datatype", "filter", "chunk", "heap"))
    if kind == "truncate":
        return bytes(b[:rng.randrange(len(b))]), kind, None
    if kind == "dataspace":
        # version-1 simple dataspaces with maximum extents: 01 rank 01 00 00000000 dims... maxdims...
        spots = [i for r in (1, 2, 3) for i in _find_all(b, bytes([1, r, 1, 0, 0, 0, 0, 0]))]
        if spots:
            i = rng.choice(spots)
            rank = b[i + 1]
            what = rng.randrange(3)
            if what == 0:
                b[i + 1] = rng.choice([0, 1, 2, 3, 4, 32, 33, 255])
                return bytes(b), kind, [i + 1]
            k = rng.randrange(rank) + (rank if what == 2 else 0)
            at = i + 8 + 8 * k
            b[at:at + 8] = struct.pack("<Q", rng.choice(_ODD_SIZES + (rng.randrange(1, 2**24),)))
            return bytes(b), kind, list(range(at, at + 8))
    if kind == "datatype":
        spots = _find_all(b, bytes([0x11, 0x20, 0x3f, 0x00, 0x08, 0, 0, 0]))  # float64
        spots += _find_all(b, bytes([0x10, 0x08, 0x00, 0x00, 0x04, 0, 0, 0]))  # int32
        spots += _find_all(b, bytes([0x10, 0x00, 0x00, 0x00, 0x08, 0, 0, 0]))  # uint64
        spots += _find_all(b, bytes([0x19, 0x01, 0x01, 0x00, 0x10, 0, 0, 0]))  # variable-length string
        if spots:
            i = rng.choice(spots)
            what = rng.randrange(4)
            if what == 0:
                b[i] = (b[i] & 0xF0) | rng.randrange(16)  # class
                return bytes(b), kind, [i]
            if what == 1:
                b[i + 4:i + 8] = struct.pack("<I", rng.choice((0, 1, 3, 16, 255, 2**31, 2**32 - 1)))
                return bytes(b), kind, list(range(i + 4, i + 8))
            return bytes(b), kind, _flip(rng, memoryview(b)[i:i + 24], 2) and [i]
    if kind == "filter":
        spots = _find_all(b, b"\x01\x03\x00\x00\x00\x00\x00\x00\x02\x00")
        spots += _find_all(b, b"\x01\x01\x00\x00\x00\x00\x00\x00\x01\x00")
        if spots:
            i = rng.choice(spots)
            what = rng.randrange(4)
            if what == 0:
                b[i + 1] = rng.choice((0, 2, 9, 32, 255))  # filter count
                return bytes(b), kind, [i + 1]
            if what == 1:
                b[i + 8:i + 10] = struct.pack("<H", rng.choice((0, 4, 5, 32000, 65535)))  # filter id
                return bytes(b), kind, [i + 8, i + 9]
            at = i + 8 + rng.randrange(0, 64)
            b[at] ^= rng.randrange(1, 256)
            return bytes(b), kind, [at]
    if kind == "heap":
        spots = [i for sig in (b"HEAP", b"GCOL", b"TREE", b"SNOD", b"OHDR") for i in _find_all(b, sig)]
        if spots:
            i = rng.choice(spots)
            what = rng.randrange(3)
            if what == 0 and i + 24 <= len(b):
                at = i + 8 + 8 * rng.randrange(2)
                b[at:at + 8] = struct.pack("<Q", rng.choice(_ODD_SIZES))
                return bytes(b), kind, list(range(at, at + 8))
            if what == 1:
                n = min(256, len(b) - i - 16)
                b[i + 16:i + 16 + n] = bytes(n)
                return bytes(b), kind, list(range(i + 16, i + 16 + n))
            spots = [min(len(b) - 1, i + rng.randrange(64)) for _ in range(rng.randint(1, 3))]
            for s in spots:
                b[s] ^= rng.randrange(1, 256)
            return bytes(b), kind, spots
    if kind == "chunk":
        kind = "flip"  # the runner's base files give no chunk offsets here: flips in the data region
        start = len(b) // 2
        spots = [rng.randrange(start, len(b)) for _ in range(rng.randint(1, 4))]
        for s in spots:
            b[s] ^= rng.randrange(1, 256)
        return bytes(b), "chunk", spots
    return bytes(b), "flip", _flip(rng, b)


def mutate_json(rng, data):
    text = bytearray(data)
    kind = rng.choice(("flip", "truncate", "insert", "delete", "token", "nest"))
    if kind == "truncate":
        return bytes(text[:rng.randrange(len(text))]), kind
    if kind == "insert":
        i = rng.randrange(len(text))
        text[i:i] = bytes([rng.choice(b'{}[]",:0123456789eE.-+ \\u\x00\xff')])
        return bytes(text), kind
    if kind == "delete":
        i = rng.randrange(len(text))
        del text[i:i + rng.randint(1, 8)]
        return bytes(text), kind
    if kind == "token":
        digits = [i for i, c in enumerate(text) if chr(c).isdigit()]
        if digits:
            i = rng.choice(digits)
            text[i:i + 1] = rng.choice((b"1e999", b"-0", b"99999999999999999999999", b"NaN", b"1.7976931348623159e308",
                                        b"true", b'"x"', b"null", b"[]", b"{}"))
            return bytes(text), kind
    if kind == "nest":
        i = text.find(b"[")
        if i >= 0:
            depth = rng.choice((50, 126, 127, 128, 1000, 100000))
            text[i:i + 1] = b"[" * depth
            return bytes(text), kind
    _flip(rng, text)
    return bytes(text), "flip"


def valid_json(data):
    try:
        json.loads(data.decode("utf-8"))
        return True
    except (UnicodeDecodeError, ValueError, RecursionError):
        return False


# ---- the child that reads -----------------------------------------------------------------------------

CHILD = r"""
import math, os, pickle, resource, sys
# Under AddressSanitizer the address space holds the sanitizer's shadow memory, far beyond any limit:
# there the limit is left out (the normal run checks it).
if not os.environ.get("TAVREL_SANITIZER"):
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1])))
sys.path.insert(0, sys.argv[2])
import numpy as np
import tavrel
from conftest import empty_tavrel_data
E = empty_tavrel_data()
out = os.fdopen(int(sys.argv[3]), "w", buffering=1)

def record_value(d):
    return (d.get_metadata(), d.get_molecule(), d.get_basis(), d.get_parameters(), d.get_results())

READ = {
    "record": lambda p: record_value(tavrel.TavrelData.from_hdf5(p)),
    "record_json": lambda p: record_value(tavrel.TavrelData.from_json(p)),
    "array": lambda p: np.array(E.load_array_from_hdf5(p, "x")),
    "array_gzip": lambda p: np.array(E.load_array_from_hdf5(p, "x")),
    "df_tensors": lambda p: {k: np.array(v) for k, v in E.load_df_tensors(p).items() if k.startswith("df_")},
    "df_tensors_lazy": lambda p: {k: np.array(v) for k, v in E.load_df_tensors(p, True).items()
                                  if k.startswith("df_")},
    "df_file": lambda p: (lambda d: (d.get_metadata(), [d.get_metric_2c(), d.get_cderi_3c(), d.get_ia_p(),
                                                       d.get_ij_p()]))(tavrel.DFTensorsHDF5.load_hdf5(p)),
    "pyscf": lambda p: {k: np.array(v) for k, v in tavrel.load_pyscf_data(p).items() if k.startswith("mo_")},
    "array_lazy": lambda p: np.array(E.load_array_from_hdf5(p, "x", lazy=True)["data"]),
    "pyscf_lazy": lambda p: {k: np.array(v) for k, v in tavrel.load_pyscf_data(p, lazy_load=True).items()
                             if k.startswith("mo_")},
}

def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b

def lost_lists(a, b):
    # lists of the results that the original holds and the read gives as empty
    ra, rb = a[4], b[4]
    names = []
    for group in ("reference", "gw", "bse"):
        ga, gb = ra.get(group) or {}, rb.get(group) or {}
        for k, v in ga.items():
            if isinstance(v, list) and v and not (gb.get(k) if gb else None):
                names.append(group + "/" + k)
    return names

originals = {}
for line in sys.stdin:
    kind, base, path = line.rstrip("\n").split("\t")
    if base not in originals:
        originals[base] = READ[kind](base)
    out.write("START\n")
    try:
        got = READ[kind](path)
        if same(got, originals[base]):
            outcome = "same"
        elif kind.startswith("record") and lost_lists(originals[base], got):
            outcome = "empty " + ",".join(lost_lists(originals[base], got))
        else:
            outcome = "differs"
            with open(path + ".got", "wb") as f:
                pickle.dump((got, originals[base]), f)
    except OSError as e:
        outcome = "error " + str(e).replace("\n", " ")[:300]
    except BaseException as e:
        outcome = "other " + type(e).__name__ + ": " + str(e).replace("\n", " ")[:300]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out.write("DONE\t%d\t%s\n" % (peak, outcome))
"""


class Runner:
    """Reads files in a child interpreter (restarted after a crash or a hang); `read` gives the outcome:
    ("same" | "differs" | "empty ..." | "error <text>" | "other <exception>" | "crash <signal>" | "hang", peak KiB)."""

    def __init__(self, timeout=30.0, env=None):
        self.timeout = timeout
        self.child = None
        self.peak_kib = 0
        self.env = env or {}

    def _start(self):
        r, w = os.pipe()
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVREL_LOG")}
        env.update(self.env)
        here = os.path.dirname(os.path.abspath(__file__))
        self.child = subprocess.Popen([sys.executable, "-c", CHILD, str(ADDRESS_SPACE), here, str(w)],
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      pass_fds=(w,), text=True, env=env)
        os.close(w)
        self.results, self.pending = r, b""

    def _stop(self):
        if self.child is not None:
            if self.child.poll() is None:
                self.child.kill()
            self.child.wait()
            os.close(self.results)
            self.child = None

    def _line(self, timeout):
        """The child's next line, "" at its end, None when none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.results], [], [], max(left, 0))
            if not ready:
                return None
            chunk = os.read(self.results, 65536)
            if not chunk:
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode() + "\n"

    def read(self, kind, base, path):
        if self.child is None:
            self._start()
        try:
            self.child.stdin.write(f"{kind}\t{base}\t{path}\n")
            self.child.stdin.flush()
        except BrokenPipeError:
            self._stop()
            return self.read(kind, base, path)
        # The first read of a child also reads the original file and imports the module.
        start = self._line(self.timeout + 60)
        done = self._line(self.timeout) if start == "START\n" else start
        if done is None:
            self._stop()
            return "hang", 0
        if not done:
            code = self.child.wait()
            self._stop()
            return f"crash {code}", 0
        _, peak, outcome = done.rstrip("\n").split("\t", 2)
        self.peak_kib = max(self.peak_kib, int(peak))
        return outcome, int(peak)

    def close(self):
        if self.child is not None:
            self.child.stdin.close()
            self.child.wait()
            os.close(self.results)
            self.child = None


def cases(directory, n_hdf5, n_json, seed):
    """Writes the base files and the mutated files into `directory`; yields (kind, base, path, mutation,
    acceptable-change): a read that differs from the original is acceptable only when the mutation is a
    change of values that nothing in the file can reveal (inside unchecksummed raw data, or a JSON
    document that is still valid JSON)."""
    rng = random.Random(seed)
    bases = write_base_files(directory)
    data = {k: open(p, "rb").read() for k, p in bases.items()}
    ranges = {k: raw_data_ranges(bases[k]) for k in HDF5_KINDS}
    bases = {k: p for k, p in bases.items()}
    for i in range(n_hdf5):
        kind = HDF5_KINDS[i % len(HDF5_KINDS)]
        new, how, spots = mutate_hdf5(rng, data[kind])
        path = os.path.join(directory, f"m{i:05d}-{kind}-{how}.h5")
        with open(path, "wb") as f:
            f.write(new)
        inside = spots is not None and all(any(a <= s < e for a, e in ranges[kind]) for s in spots)
        yield kind, bases[kind], path, how, inside
    for i in range(n_json):
        new, how = mutate_json(rng, data["record_json"])
        path = os.path.join(directory, f"j{i:05d}-{how}.json")
        with open(path, "wb") as f:
            f.write(new)
        yield "record_json", bases["record_json"], path, how, valid_json(new)


def _h5py(path, name, attr=None):
    """One value as h5py (its own copy of the library) reads it: a float64 array, or a text."""
    import h5py
    with h5py.File(path, "r") as f:
        if attr is not None:
            v = f[name].attrs[attr]
            v = v.decode("utf-8", "surrogateescape") if isinstance(v, bytes) else str(v)
            return v.split("\0")[0]
        return np.asarray(f[name][()], dtype=np.float64)


def _items(kind, value):
    """The values a reader gave, each with the place h5py reads it from: [(value, dataset, attribute)]."""
    if kind in ("array", "array_gzip", "array_lazy"):
        return [(value, "x", None)]
    if kind in ("df_tensors", "df_tensors_lazy", "pyscf", "pyscf_lazy"):
        return [(v, k, None) for k, v in value.items()]
    if kind == "df_file":
        meta, arrays = value
        return [(a, "df_tensors/" + k, None) for a, k in zip(arrays, ("metric_2c", "cderi_3c", "iaP", "ijP"))] + \
            [(meta[k], "metadata", k) for k in ("auxbasis", "basis", "version")]
    meta, mol, basis, params, results = value
    out = [(np.asarray(mol["coordinates"]), "molecule/coordinates", None),
           ([results["reference"]["energy"]], "results/reference/energy", None)]
    for group, names in (("reference", ("orbital_energies", "occupations")), ("gw", ("qp_energies", "z_factors")),
                         ("bse", ("excitation_energies", "oscillator_strengths"))):
        for k in names:
            out.append(((results.get(group) or {}).get(k), f"results/{group}/{k}", None))
    out += [(meta["tavrel_version"], "metadata", "tavrel_version"), (meta["uuid"], "metadata", "uuid"),
            (basis["ao_basis"], "basis", "ao_basis"), (basis["aux_basis"], "basis", "aux_basis")]
    return out


def _equal(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    if a is None or b is None:
        return a is None and b is None
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)


def agrees_with_h5py(kind, path):
    """Whether every value the reader gave for `path` (pickled by the child with the original's) is the
    original one or what h5py reads at that place."""
    with open(path + ".got", "rb") as f:
        got, original = pickle.load(f)
    for (mine, name, attr), (orig, _, _) in zip(_items(kind, got), _items(kind, original)):
        if _equal(mine, orig):
            continue
        try:
            theirs = _h5py(path, name, attr)
        except Exception:
            return False
        if attr is None and not isinstance(mine, str):
            # the record reads every value whatever the rank, the coordinates as natoms rows
            mine_flat = np.asarray(mine if mine is not None else [], dtype=np.float64).ravel()
            theirs_flat = theirs.ravel()[:mine_flat.size] if name == "molecule/coordinates" else theirs.ravel()
            if kind in ("record",) and not _equal(mine_flat, theirs_flat):
                return False
            if kind != "record" and not _equal(mine, theirs):
                return False
        elif mine != theirs:
            return False
    return True


def absent(kind, path, name):
    """Whether the result list `name` ("gw/qp_energies") is absent from the file, as h5py or Python's JSON
    reader sees it (a damaged name or key that no longer reads as the list's)."""
    group, key = name.split("/")
    if kind == "record_json":
        try:
            doc = json.loads(open(path, "rb").read().decode("utf-8"))
            return not (doc.get("results") or {}).get(group) or key not in doc["results"][group] or \
                not doc["results"][group][key]
        except Exception:
            return False
    import h5py
    try:
        with h5py.File(path, "r") as f:
            return f"results/{group}/{key}" not in f
    except Exception:
        return False


def classify(outcome, acceptable_change, kind=None, path=None):
    """The outcome's class: "correct", "clean error", "crash", "hang" or "fault" (a wrong read, an empty list
    for a present one, or an exception other than OSError). A read that differs from the original is
    correct when the change cannot be noticed in the file (`acceptable_change`) or when h5py, reading with
    its own copy of the library, sees the same values."""
    if outcome == "same" or (outcome == "differs" and acceptable_change):
        return "correct"
    if outcome == "differs" and kind in HDF5_KINDS and agrees_with_h5py(kind, path):
        return "correct"
    if outcome.startswith("empty ") and all(absent(kind, path, name) for name in outcome[6:].split(",")):
        return "correct"
    if outcome.startswith("error "):
        return "clean error"
    if outcome.startswith("crash"):
        return "crash"
    if outcome == "hang":
        return "hang"
    return "fault"


# ---- crafted hostile files ------------------------------------------------------------------------------

# The dataset each reader kind reads and that a crafted file replaces.
TARGET = {"record": "results/gw/qp_energies", "array": "x", "array_gzip": "x", "array_lazy": "x",
          "df_tensors": "df_3c", "df_tensors_lazy": "df_3c", "df_file": "df_tensors/metric_2c", "pyscf": "mo_energy", "pyscf_lazy": "mo_energy"}
# A value no base file holds: a read that returns it has read another file.
FOREIGN = 42.0
DEEP = 30_000  # deeper than the stack of a recursive walk holds


def _copy(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        g.write(f.read())


def _deep_chain(directory):
    """A file holding /deep/a/a/... DEEP groups deep in the original format (made once per directory)."""
    import h5py
    path = os.path.join(directory, "deep-chain.h5")
    if not os.path.exists(path):
        with h5py.File(path + ".tmp", "w") as f:
            g = f.create_group("deep")
            for _ in range(DEEP):
                g = g.create_group("a")
        os.replace(path + ".tmp", path)
    return path


def _foreign_files(directory):
    """A raw file of FOREIGN float64 values, an HDF5 file holding them at /v, and a FIFO."""
    import h5py
    raw, linked, fifo = (os.path.join(directory, n) for n in ("foreign.bin", "foreign.h5", "foreign.fifo"))
    if not os.path.exists(raw):
        np.full(4096, FOREIGN).tofile(raw)
        with h5py.File(linked, "w") as f:
            for shape in ((3, 3, 4), (5, 5), (4,), (7,), (40,)):
                f.create_dataset("v" + "x".join(map(str, shape)), data=np.full(shape, FOREIGN))
        os.mkfifo(fifo)
    return raw, linked, fifo


def _replace_target(path, name, make):
    """Replaces dataset `name` of the file at `path` by `make(file, name, values)` (values: the old ones)."""
    import h5py
    with h5py.File(path, "r+") as f:
        values = f[name][()]
        del f[name]
        make(f, name, values)


def _patch_filter(path, which, value, at=8, fmt="<I"):
    """Patches the filter pipeline entry named `which` (b"shuffle", b"deflate") of the file at `path`: the
    4 bytes of its first client value (at=8) or its 2-byte filter id (at=-8, fmt="<H")."""
    b = bytearray(open(path, "rb").read())
    i = b.find(which + b"\x00")
    assert i >= 0, which
    b[i + at:i + at + struct.calcsize(fmt)] = struct.pack(fmt, value)
    with open(path, "wb") as f:
        f.write(b)


def _filtered(f, name, values):
    f.create_dataset(name, data=values, chunks=values.shape, shuffle=True, compression="gzip", fletcher32=True)


CRAFTED = ("deep", "cycle", "external_storage", "external_zero", "external_fifo", "virtual_fifo", "external_link", "external_link_missing",
           "external_link_fifo", "dangling_soft_link", "shuffle_size_4", "shuffle_size_1e9", "deflate_level_99",
           "unknown_filter", "fifo_path", "device_path")
JSON_CRAFTED = ("fifo_path", "device_path")


def craft(case, kind, base, directory):
    """The path of a crafted file (or a path that is no file) of `case` for reader `kind`, made from the base
    file `base` in `directory`. Every case but "deep" and "cycle" must be refused with an OSError; those two
    may also read the original values."""
    import h5py
    raw, linked, fifo = _foreign_files(directory)
    if case == "fifo_path":
        return fifo
    if case == "device_path":
        return "/dev/zero"
    path = os.path.join(directory, f"{case}-{kind}.h5")
    target = TARGET[kind]
    if case == "deep":
        # the chain first (made once), then the base file's objects copied beside it
        _copy(_deep_chain(directory), path)
        with h5py.File(base, "r") as src, h5py.File(path, "r+") as dst:
            for k in src:
                src.copy(src[k], dst, name=k)
            for k, v in src.attrs.items():
                dst.attrs[k] = v
        return path
    _copy(base, path)
    if case == "cycle":
        # a group that holds itself: /loop/self/self/... without end
        with h5py.File(path, "r+") as f:
            g = f.create_group("loop")
            g["self"] = g
    elif case == "external_storage":
        _replace_target(path, target, lambda f, n, v: f.create_dataset(
            n, shape=v.shape, dtype="<f8", external=[(raw, 0, 8 * v.size)]))
    elif case == "external_fifo":
        _replace_target(path, target, lambda f, n, v: f.create_dataset(
            n, shape=v.shape, dtype="<f8", external=[(fifo, 0, 8 * v.size)]))
    elif case == "virtual_fifo":
        def virtual(f, n, v):
            layout = h5py.VirtualLayout(shape=v.shape, dtype="<f8")
            layout[...] = h5py.VirtualSource(fifo, "v", shape=v.shape)
            f.create_virtual_dataset(n, layout)
        _replace_target(path, target, virtual)
    elif case == "external_zero":
        _replace_target(path, target, lambda f, n, v: f.create_dataset(
            n, shape=(3 << 27,) + v.shape[1:], dtype="<f8", external=[("/dev/zero", 0, h5py.h5f.UNLIMITED)]))
    elif case.startswith("external_link"):
        dest = {"external_link": linked, "external_link_missing": os.path.join(directory, "missing.h5"),
                "external_link_fifo": fifo}[case]
        _replace_target(path, target, lambda f, n, v: f.__setitem__(
            n, h5py.ExternalLink(dest, "/v" + "x".join(map(str, v.shape)))))
    elif case == "dangling_soft_link":
        _replace_target(path, target, lambda f, n, v: f.__setitem__(n, h5py.SoftLink("/nowhere")))
    elif case in ("shuffle_size_4", "shuffle_size_1e9", "deflate_level_99", "unknown_filter"):
        _replace_target(path, target, _filtered)
        if case == "shuffle_size_4":
            _patch_filter(path, b"shuffle", 4)
        elif case == "shuffle_size_1e9":
            _patch_filter(path, b"shuffle", 10**9)
        elif case == "deflate_level_99":
            _patch_filter(path, b"deflate", 99)
        else:
            _patch_filter(path, b"shuffle", 32123, at=-8, fmt="<H")
    else:
        raise ValueError(case)
    return path


def many_chunks_file(path, n=10**6, value=1.5, name="x"):
    """A valid file whose float64 dataset `name` of n values is stored in n one-value chunks (allocated when
    the dataset is made, each holding `value`): the original format, as the writers' files."""
    import h5py
    with h5py.File(path, "w") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((1,))
        dcpl.set_alloc_time(h5py.h5d.ALLOC_TIME_EARLY)
        dcpl.set_fill_value(np.array(value))
        h5py.h5d.create(f.id, name.encode(), h5py.h5t.IEEE_F64LE, h5py.h5s.create_simple((n,)), dcpl=dcpl)
    return path
