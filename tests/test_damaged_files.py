"""Damaged files: every reader answers a damaged file with a correct read or an OSError, never a crash, an
endless read, a huge allocation or an empty list for a list the file holds. Each file is read in a child
interpreter under a 4 GiB address-space limit (see damaged_files.py), so a regression fails the test
instead of ending the session."""
import os
import struct

import h5py
import numpy as np
import pytest

import damaged_files as dmg


@pytest.fixture(scope="module")
def runner():
    r = dmg.Runner(timeout=60.0)
    yield r
    r.close()


@pytest.fixture(scope="module")
def bases(tmp_path_factory):
    return dmg.write_base_files(str(tmp_path_factory.mktemp("bases")))


def patched(tmp_path, base, name, edit):
    """A copy of `base` with `edit(bytearray)` applied."""
    b = bytearray(open(base, "rb").read())
    edit(b)
    path = str(tmp_path / name)
    with open(path, "wb") as f:
        f.write(b)
    return path


def dataspace(b, dims, new_dims=None, rank=None):
    """Patches the one version-1 dataspace message whose extents and maximum extents are `dims`."""
    sig = bytes([1, len(dims), 1, 0, 0, 0, 0, 0]) + struct.pack(f"<{2 * len(dims)}Q", *dims, *dims)
    at = b.find(sig)
    assert at >= 0
    if rank is not None:
        b[at + 1] = rank
    if new_dims is not None:
        b[at + 8:at + 8 + 8 * len(dims)] = struct.pack(f"<{len(dims)}Q", *new_dims)


def error_of(runner, kind, base, path):
    outcome, _ = runner.read(kind, base, path)
    assert outcome.startswith("error "), outcome
    return outcome[len("error "):]


@pytest.mark.parametrize("kind, dims, prefix, name", [
    # `qp_energies` comes first among the lists of 7 values of the base record
    ("record", [7], "Failed to read HDF5: ", "`/results/gw/qp_energies`"),
    ("array", [40], "HDF5 read failed: ", "`/x`"),
])
def test_extents_beyond_their_maximum_are_refused_before_reading(tmp_path, runner, bases, kind, dims, prefix, name):
    path = patched(tmp_path, bases[kind], "d.h5", lambda b: dataspace(b, dims, [16187394]))
    text = error_of(runner, kind, bases[kind], path)
    # Refused when the dataset is opened (the library's own check) or by the layer's check before a read;
    # either way the error names the dataset and both extents.
    assert text.startswith(prefix), text
    assert name in text and "16187394" in text and str(dims[0]) in text, text


def test_extents_beyond_what_the_storage_holds_are_refused(tmp_path, runner, bases):
    # extents and maximum extents both grown: 2**22 values of 8 bytes from one compressed chunk
    def edit(b):
        sig = bytes([1, 1, 1, 0, 0, 0, 0, 0]) + struct.pack("<QQ", 7, 7)
        at = b.find(sig)
        b[at + 8:at + 24] = struct.pack("<QQ", 2**22, 2**22)
    path = patched(tmp_path, bases["record"], "d.h5", edit)
    text = error_of(runner, "record", bases["record"], path)
    assert text.startswith("Failed to read HDF5: dataset `/results/gw/qp_energies` [4194304] needs 33554432 bytes, "
                           "more than its ") and text.endswith(" bytes of storage hold")


def test_a_chunk_shape_of_another_rank_is_refused_before_reading(tmp_path, runner, bases):
    # the three-centre tensor's dataspace cut to rank 1 (3,) while its chunks stay (3, 3, 4)
    path = patched(tmp_path, bases["df_tensors"], "d.h5", lambda b: dataspace(b, [3, 3, 4], rank=1))
    assert error_of(runner, "df_tensors", bases["df_tensors"], path) == \
        "HDF5 read failed: dataset `/df_3c` [3] has chunks of rank 3 [3, 3, 4]"


def test_a_damaged_global_heap_fails_at_once(tmp_path, runner, bases):
    # 256 zero bytes after the header of the heap collection that holds the file's texts
    def edit(b):
        at = b.find(b"GCOL")
        b[at + 16:at + 16 + 256] = bytes(256)
    path = patched(tmp_path, bases["df_file"], "d.h5", edit)
    text = error_of(runner, "df_file", bases["df_file"], path)
    assert text.startswith("HDF5 read failed: cannot read attribute ") and "global heap collection" in text


def test_a_local_heap_size_beyond_the_file_is_refused_before_the_library_reads_it(tmp_path, runner, bases):
    def edit(b):
        at = b.find(b"HEAP")
        b[at + 8:at + 16] = struct.pack("<Q", 2**64 - 1)
    path = patched(tmp_path, bases["array"], "d.h5", edit)
    assert error_of(runner, "array", bases["array"], path) == \
        "HDF5 read failed: cannot open file `" + path + "`: its local heap at 680 has a data size larger than the file"


def more_filters(b):
    at = b.find(b"\x01\x03\x00\x00\x00\x00\x00\x00\x02\x00")  # a pipeline of shuffle, deflate, Fletcher-32
    b[at + 1] = 11


def hidden_chunk(b):
    # the three-centre tensor's chunk B-tree leaf: the last (element) coordinate of its first key must be 0
    at = b.find(b"TREE\x01\x00")
    b[at + 24 + 8 + 8 * 3 + 1] = 0xE0


@pytest.mark.parametrize("kind, edit, text", [
    # the library reads past the message (and may crash later in the process)
    ("df_file", more_filters, "has a damaged message of type 11"),
    # the library's lookup misses the chunk and reads fill values
    ("df_tensors", hidden_chunk, "has a damaged key"),
])
def test_damaged_object_headers_and_chunk_keys_are_refused_at_open(tmp_path, runner, bases, kind, edit, text):
    path = patched(tmp_path, bases[kind], "d.h5", edit)
    message = error_of(runner, kind, bases[kind], path)
    assert message.startswith("HDF5 read failed: ") and f"cannot open file `{path}`: its " in message
    assert message.endswith(text)


# ---- files cut inside their superblock ------------------------------------------------------------------

def _reads():
    """Each HDF5 reader of a file of `damaged_files.write_base_files`: its first text and its read."""
    import tavrel
    from conftest import empty_tavrel_data
    e = empty_tavrel_data()
    return {
        "record": ("Failed to read HDF5: ", tavrel.TavrelData.from_hdf5),
        "array": ("HDF5 read failed: ", lambda p: e.load_array_from_hdf5(p, "x")),
        "array_lazy": ("HDF5 read failed: ", lambda p: e.load_array_from_hdf5(p, "x", lazy=True)),
        "array_gzip": ("HDF5 read failed: ", lambda p: e.load_array_from_hdf5(p, "x")),
        "pyscf": ("HDF5 read failed: ", tavrel.load_pyscf_data),
        "pyscf_lazy": ("HDF5 read failed: ", lambda p: tavrel.load_pyscf_data(p, lazy_load=True)),
        "df_tensors": ("HDF5 read failed: ", e.load_df_tensors),
        "df_tensors_lazy": ("HDF5 read failed: ", lambda p: e.load_df_tensors(p, True)),
        "df_file": ("HDF5 read failed: ", tavrel.DFTensorsHDF5.load_hdf5),
    }


def test_a_file_cut_inside_its_superblock_says_so(tmp_path, bases):
    """Every HDF5 reader, on its file cut to each length from 0 to 30 bytes and to the last length inside its
    superblock (95 bytes for the original format tavrel and h5py write, 47 for the superblock of version 3
    that h5py writes with libver="latest"): an OSError with the reader's first text, one of whose messages
    says that the file's superblock is cut short, naming the file. A file cut within its signature (1-7
    bytes) is cut inside its superblock too; an empty file has no signature."""
    files = {kind: (base, 95) for kind, base in bases.items() if kind != "record_json"}
    for libver, last in (("earliest", 95), ("latest", 47)):
        path = str(tmp_path / f"h5py_{libver}.h5")
        with h5py.File(path, "w", libver=libver) as f:
            f["x"] = np.arange(40.0)
        files[f"array (h5py, libver={libver})"] = (path, last)
    reads = _reads()
    wrong = []
    for kind, (base, last) in files.items():
        first, read = reads[kind.split(" ")[0]]
        data = open(base, "rb").read()
        assert data[:8] == b"\x89HDF\r\n\x1a\n" and (data[8] == 3) == ("latest" in kind)
        for n in list(range(31)) + [last]:
            path = str(tmp_path / "cut.h5")
            with open(path, "wb") as f:
                f.write(data[:n])
            try:
                read(path)
                wrong.append((kind, n, "read"))
                continue
            except OSError as e:
                texts = []
                while e is not None:
                    texts.append(str(e))
                    e = e.__cause__
            reason = "file signature not found" if n == 0 else "its superblock is cut short"
            if not (texts[0].startswith(first) and any(t.endswith(f"cannot open file `{path}`: {reason}") for t in texts)):
                wrong.append((kind, n, texts))
    assert not wrong, "\n".join(map(str, wrong[:8]))


# ---- present but unreadable lists of the record -------------------------------------------------------


def corrupt_chunk(name):
    def fn(path):
        with h5py.File(path, "r") as f:
            info = f[name].id.get_chunk_info(0)
        with open(path, "r+b") as f:
            f.seek(info.byte_offset + info.size // 2)
            byte = f.read(1)
            f.seek(info.byte_offset + info.size // 2)
            f.write(bytes([byte[0] ^ 0x55]))
    return fn


def replace_dataset(name, **create):
    def fn(path):
        with h5py.File(path, "r+") as f:
            del f[name]
            f.create_dataset(name, **create)
    return fn


@pytest.mark.parametrize("name, damage, reason", [
    ("results/gw/z_factors", corrupt_chunk("results/gw/z_factors"), "cannot read dataset"),
    ("results/reference/orbital_energies", corrupt_chunk("results/reference/orbital_energies"), "cannot read dataset"),
    ("results/gw/qp_energies", replace_dataset("results/gw/qp_energies", data=np.array(["x"], dtype=h5py.string_dtype())),
     "does not hold float64 values"),
    ("results/bse/excitation_energies", replace_dataset("results/bse/excitation_energies", shape=(2**22,),
                                                       chunks=(1024,), dtype="<f8", fletcher32=True,
                                                       compression="gzip"),
     "needs 33554432 bytes, more than its 0 bytes of storage hold"),
])
def test_a_present_list_that_cannot_be_read_fails_naming_it(tmp_path, runner, bases, name, damage, reason):
    path = str(tmp_path / "r.h5")
    with open(bases["record"], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    damage(path)
    text = error_of(runner, "record", bases["record"], path)
    assert text.startswith("Failed to read HDF5: ") and f"`/{name}`" in text and reason in text


def _record_with_lists(path):
    import tavrel
    from conftest import record_inputs
    d = tavrel.TavrelData(*record_inputs())
    v = np.random.default_rng(5).normal(size=5000)
    d.set_gw_results(v, v[::-1], True, 3)
    d.to_hdf5(path)


def _read_record(path):
    import tavrel
    tavrel.TavrelData.from_hdf5(path)


def _array_file(path):
    from conftest import empty_tavrel_data
    empty_tavrel_data().save_array_to_hdf5(path, "x", np.random.default_rng(6).normal(size=(200, 300)),
                                           compression=4)


def _read_array(path):
    from conftest import empty_tavrel_data
    empty_tavrel_data().load_array_from_hdf5(path, "x")


def _df_file(path):
    import tavrel
    rng = np.random.default_rng(7)
    naux, nao = 60, 20
    tavrel.DFTensorsHDF5(np.eye(naux), rng.normal(size=(naux, nao * (nao + 1) // 2)), np.ones((2, naux)),
                         np.ones((1, naux)), naux, nao, 1, 2, "aux", "orb").save_hdf5(path)


def _read_df(path):
    import tavrel
    tavrel.DFTensorsHDF5.load_hdf5(path)


@pytest.mark.parametrize("write, read, name, text", [
    # deflate alone: the inflated stream fails
    (_array_file, _read_array, "x", "HDF5 read failed: cannot read dataset `/x`: filter returned failure during read"),
    # shuffle, deflate and Fletcher-32: the checksum fails
    (_df_file, _read_df, "df_tensors/cderi_3c", "HDF5 read failed: Failed to read dataset cderi_3c"),
    (_record_with_lists, _read_record, "results/gw/z_factors",
     "Failed to read HDF5: cannot read dataset `/results/gw/z_factors`: "),
])
def test_a_chunk_its_filters_refuse_fails_naming_the_file(tmp_path, write, read, name, text):
    """The library's reason for a failed filter does not name the file: the OSError's causes do."""
    path = str(tmp_path / "c.h5")
    write(path)
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info(0)
    with open(path, "r+b") as raw:
        raw.seek(info.byte_offset + 8)
        raw.write(b"\xff" * 32)
    with pytest.raises(OSError) as got:
        read(path)
    assert str(got.value).startswith(text)
    texts, e = [], got.value
    while e is not None:
        texts.append(str(e))
        e = e.__cause__
    assert any(t.startswith(f"cannot read file `{path}`: ") for t in texts), texts


def test_absent_lists_still_read_as_empty(tmp_path, bases):
    import tavrel
    path = str(tmp_path / "r.h5")
    with open(bases["record"], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    with h5py.File(path, "r+") as f:
        del f["results/gw/qp_energies"], f["results/reference/orbital_energies"]
    res = tavrel.TavrelData.from_hdf5(path).get_results()
    assert res["gw"]["qp_energies"] == [] and res["reference"]["orbital_energies"] == []
    assert res["gw"]["z_factors"] == [0.9] * 7


# ---- generated damage over every reader ---------------------------------------------------------------


def test_mutated_files_through_every_reader(tmp_path, runner):
    faults = []
    counts = {}
    for kind, base, path, how, acceptable in dmg.cases(str(tmp_path), n_hdf5=90, n_json=30, seed=20261213):
        outcome, _ = runner.read(kind, base, path)
        cls = dmg.classify(outcome, acceptable, kind, path)
        counts[cls] = counts.get(cls, 0) + 1
        if cls not in ("correct", "clean error"):
            faults.append((os.path.basename(path), outcome))
    assert not faults, faults
    assert counts.get("clean error", 0) > 30 and counts.get("correct", 0) > 10
    # Under the sanitizer the children run without the address-space limit and their peak holds its
    # shadow memory (4.6 GB measured): the normal run checks the peak.
    if not os.environ.get("TAVREL_SANITIZER"):
        assert runner.peak_kib < dmg.ADDRESS_SPACE // 1024
