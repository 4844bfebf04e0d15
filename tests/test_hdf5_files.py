"""The array, DF-tensor and PySCF-data HDF5 files of module tavrel and the chunk planner, checked against
h5py (what is written) and NumPy (what is read back)."""
import json
import os
import re

import numpy as np
import pytest

import tavrel
from conftest import run_python

h5py = pytest.importorskip("h5py")

TavrelData = tavrel.TavrelData


def make():
    return TavrelData(dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1),
                      dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
                      dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
                           frequency=dict(grid_type="g", n_points=1, eta=0.1)))


def bits(a):
    return np.ascontiguousarray(a, dtype="<f8").view("<u8")


def assert_bit_equal(got, want):
    assert got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


# ---- optimize_hdf5_chunks ------------------------------------------------------------------------------

@pytest.mark.parametrize("args,kwargs,want", [
    (((1000, 1000),), {}, [500, 500]),
    (((100, 100, 100),), {}, [50, 50, 100]),
    (((300, 300, 1000),), {}, [38, 75, 63]),
    (((4096, 4096),), {}, [512, 512]),
    (((512, 512),), {}, [512, 512]),
    (((513, 512),), {}, [257, 512]),
    (((1, 1000000),), {}, [1, 250000]),
    (((1000, 1000),), {"dtype_size": 4}, [500, 1000]),
    (((1000, 1000),), {"cache_mb": 1}, [125, 250]),
    (((100, 100, 100),), {"cache_mb": 64}, [100, 100, 100]),
    (((1000000,),), {}, [1000000]),
    (((5, 5, 5, 5),), {}, [5, 5, 5, 5]),
    (((),), {}, []),
    (((10, 10),), {"dtype_size": 0}, [10, 10]),
    # a list and a NumPy array as the shape, positional counts
    (([1000, 1000], 8, 8), {}, [500, 500]),
    ((np.array([1000, 1000]),), {}, [500, 500]),
    # elements larger than the target end at ones; products past 2**64 count as above any target
    (((1000, 7),), {"cache_mb": 0}, [1, 1]),
    (((4, 4, 4),), {"dtype_size": 2**63}, [1, 1, 1]),
    (((2**64 - 1, 2**64 - 1),), {}, [512, 512]),
    (((2**64 - 1, 2**64 - 1, 0),), {"cache_mb": 0}, [2**64 - 1, 2**64 - 1, 0]),
    (((1000, 1000),), {"cache_mb": 2**64 - 1}, [1000, 1000]),
])
def test_optimize_hdf5_chunks(args, kwargs, want):
    got = tavrel.optimize_hdf5_chunks(*args, **kwargs)
    assert type(got) is list and got == want and all(type(x) is int for x in got)


@pytest.mark.parametrize("call,exc", [
    (lambda: tavrel.optimize_hdf5_chunks("ab"), TypeError),
    (lambda: tavrel.optimize_hdf5_chunks((2, 2), None), TypeError),
    (lambda: tavrel.optimize_hdf5_chunks((2, 2), cache_mb=1.0), TypeError),
    (lambda: tavrel.optimize_hdf5_chunks((2, -1)), OverflowError),
    (lambda: tavrel.optimize_hdf5_chunks((2, 2), 2**64), OverflowError),
])
def test_optimize_hdf5_chunks_refusals(call, exc):
    with pytest.raises(exc):
        call()


# ---- arrays ----------------------------------------------------------------------------------------------

_R = np.random.default_rng(7)
_BIG3 = _R.normal(size=(40, 60, 300))
ARRAYS = [
    ("1-D", _R.normal(size=17)),
    ("2-D", _R.normal(size=(5, 3)) * np.array([1e300, -0.0, 5e-324])),
    ("3-D", _BIG3),
    ("fortran", np.asfortranarray(_R.normal(size=(6, 4)))),
    ("strided", _BIG3[::3, ::-2, 5:9]),
    ("nan-inf", np.array([[np.nan, np.inf], [-np.inf, -0.0]])),
    ("integers", np.arange(12, dtype=np.int32).reshape(3, 4)),
    ("list", [[1, 2.5], [3, 4]]),
    ("float32", np.linspace(0, 1, 5, dtype=np.float32)),
    ("scalar", np.float64(2.5)),
    ("empty", np.zeros((0, 5))),
    ("4-D", _R.normal(size=(2, 3, 2, 2))),
]


@pytest.mark.parametrize("name,array", ARRAYS, ids=[a[0] for a in ARRAYS])
def test_array_round_trip(tmp_path, name, array):
    path = str(tmp_path / "a.h5")
    want = np.asarray(array, dtype=np.float64)
    d = make()
    assert d.save_array_to_hdf5(path, "group/sub/x", array) is None
    assert listing(tmp_path) == ["a.h5"]
    with h5py.File(path, "r") as f:
        ds = f["group/sub/x"]
        assert ds.dtype == np.dtype("<f8")
        assert_bit_equal(ds[()], want)
        assert ds.compression is None
        if want.ndim in (2, 3) and want.size:
            # the planner's chunks, never larger than the data
            plan = tavrel.optimize_hdf5_chunks(want.shape)
            assert ds.chunks == tuple(min(c, e) for c, e in zip(plan, want.shape))
        else:
            assert ds.chunks is None
    got = d.load_array_from_hdf5(path, "/group/sub/x")
    assert type(got) is np.ndarray and got.flags.c_contiguous and got.flags.writeable
    assert_bit_equal(got, want)


@pytest.mark.parametrize("chunk_size,compression,chunks,level", [
    ([4, 4], None, (4, 4), None),
    ((100, 2), 0, (10, 2), 0),        # clipped to the data's extents
    (np.array([3, 7]), 9, (3, 7), 9),
    (None, 5, (10, 7), 5),            # the planner's chunk (the whole array here)
])
def test_array_chunks_and_compression(tmp_path, chunk_size, compression, chunks, level):
    path = str(tmp_path / "c.h5")
    a = _R.normal(size=(10, 7))
    make().save_array_to_hdf5(path, "x", a, chunk_size, compression)
    with h5py.File(path, "r") as f:
        ds = f["x"]
        assert ds.chunks == chunks
        assert (ds.compression, ds.compression_opts) == (("gzip", level) if level is not None else (None, None))
        assert_bit_equal(ds[()], a)


def test_one_dimensional_array_is_chunked_only_to_compress(tmp_path):
    path = str(tmp_path / "c.h5")
    a = np.arange(600_000.0)
    make().save_array_to_hdf5(path, "plain", a)
    make().save_array_to_hdf5(path, "packed", a, compression=3)
    with h5py.File(path, "r") as f:
        assert f["plain"].chunks is None
        assert f["packed"].chunks == (150000,) and f["packed"].compression_opts == 3
        assert_bit_equal(f["packed"][()], a)


@pytest.mark.parametrize("shape,chunk_size,compression", [
    ((7, 300, 500), (3, 7, 11), 1),         # hyperslabs of whole chunk rows: [3, 300, 500]
    ((2, 600_000), (1, 1000), None),        # the inner extent split too: a 2 x 2 grid of hyperslabs
    ((1_100_000,), None, None),             # contiguous: hyperslabs of rows
    ((1_100_000,), (1000,), 1),             # small chunks, which the chunk cache holds until flushed
])
def test_large_arrays_are_written_in_pieces_each_value_in_its_place(tmp_path, shape, chunk_size, compression):
    """Writes above 4 MiB go in hyperslabs (with interrupt checks between them)."""
    path = str(tmp_path / "big.h5")
    a = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) * 0.5 - 3.0
    make().save_array_to_hdf5(path, "x", a, chunk_size, compression)
    with h5py.File(path, "r") as f:
        assert f["x"].chunks == (tuple(chunk_size) if chunk_size else None)
        assert_bit_equal(f["x"][()], a)


def test_large_df_tensors_through_a_large_chunk_cache(tmp_path):
    """The cache holds every chunk of a hyperslab until the dataset is flushed after it."""
    path = str(tmp_path / "big.h5")
    df_3c = np.arange(60 * 60 * 300, dtype=np.float64).reshape(60, 60, 300) - 7.0
    make().save_df_tensors(path, df_3c, np.eye(300), "gzip", 256)
    got = make().load_df_tensors(path)
    assert_bit_equal(got["df_3c"], df_3c)
    assert_bit_equal(got["df_2c"], np.eye(300))


def test_existing_file_keeps_its_other_objects(tmp_path):
    path = str(tmp_path / "keep.h5")
    with h5py.File(path, "w") as f:
        f["other/data"] = np.arange(4)
        f.attrs["title"] = "kept"
        f["x"] = np.zeros(3)
    a = _R.normal(size=(2, 5))
    make().save_array_to_hdf5(path, "x", a)          # replaces the dataset of that name
    make().save_array_to_hdf5(path, "other/y", -a)   # adds one to an existing group
    with h5py.File(path, "r") as f:
        assert f.attrs["title"] == "kept"
        assert list(f["other/data"][()]) == [0, 1, 2, 3]
        assert_bit_equal(f["x"][()], a)
        assert_bit_equal(f["other/y"][()], -a)
    assert listing(tmp_path) == ["keep.h5"]


def test_lazy_loads_map_only_what_can_be_mapped(tmp_path):
    path = str(tmp_path / "lazy.h5")
    a = _R.normal(size=(30, 20))
    with h5py.File(path, "w") as f:
        f["contiguous"] = a
        f.create_dataset("chunked", data=a, chunks=(5, 5))
        f.create_dataset("big_endian", data=a, dtype=">f8")
        f.create_dataset("int", data=np.arange(6, dtype=np.int16))
        f.create_dataset("unallocated", shape=(4,), dtype="<f8")
        f.create_dataset("empty", shape=(0, 3), dtype="<f8")
    d = make()
    for name, kind, want in [("contiguous", "memory_mapped", a), ("chunked", "in_memory", a),
                             ("big_endian", "in_memory", a), ("int", "in_memory", np.arange(6.0)),
                             ("unallocated", "in_memory", np.zeros(4)), ("empty", "in_memory", np.zeros((0, 3)))]:
        got = d.load_array_from_hdf5(path, name, lazy=True)
        assert list(got) == ["type", "path", "dataset", "data"]
        assert (got["type"], got["path"], got["dataset"]) == (kind, path, name)
        data = got["data"]
        assert isinstance(data, np.memmap) == (kind == "memory_mapped")
        assert data.dtype == np.float64
        assert_bit_equal(data, want)
        if kind == "memory_mapped":
            assert not data.flags.writeable and data.flags.aligned
    # what this library writes uncompressed and contiguous can be mapped
    make().save_array_to_hdf5(path, "mine", np.arange(5.0))
    got = d.load_array_from_hdf5(path, "mine", lazy=True)
    assert got["type"] == "memory_mapped" and list(got["data"]) == [0.0, 1.0, 2.0, 3.0, 4.0]
    # a map keeps showing the file it was made from, even after the file is replaced
    make().save_array_to_hdf5(path, "mine", np.zeros(5))
    assert list(got["data"]) == [0.0, 1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("chunks", [None, (100,)], ids=["contiguous", "chunked"])
def test_values_a_file_never_stored_read_as_zeros_whatever_its_fill_settings(tmp_path, chunks):
    """A dataset whose fill time is "never" leaves the reader's buffer as it was where the file stores
    nothing (storage never allocated, chunks never written): those values read as zeros, never as what
    the memory held before (here: a read of sevens just freed, whose memory the next read reuses)."""
    path, sevens = str(tmp_path / "never.h5"), str(tmp_path / "sevens.h5")
    with h5py.File(path, "w") as f:
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if chunks:
            dcpl.set_chunk(chunks)
        dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
        x = h5py.Dataset(h5py.h5d.create(f.id, b"x", h5py.h5t.IEEE_F64LE, h5py.h5s.create_simple((1000,)), dcpl=dcpl))
        if chunks:
            x[:100] = 3.0  # one chunk of ten stored
    with h5py.File(sevens, "w") as f:
        f["x"] = np.full(1000, 7.0)
    want = np.zeros(1000)
    if chunks:
        want[:100] = 3.0
    d = make()
    for _ in range(20):
        del_me = d.load_array_from_hdf5(sevens, "x")
        del del_me
        assert_bit_equal(d.load_array_from_hdf5(path, "x"), want)


# ---- DF tensors ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("e3,e2,chunk3,chunk2", [
    ((10, 10, 20), (20, 20), (10, 10, 20), (20, 20)),   # planned [16, 16, 20] and [64, 64], clipped
    ((50, 50, 200), (64, 200), (50, 50, 100), (64, 200)),  # a non-square metric is accepted
    ((0, 5, 5), (0, 0), None, None),                    # nothing to chunk
])
def test_df_tensors_round_trip(tmp_path, e3, e2, chunk3, chunk2):
    path = str(tmp_path / "df.h5")
    big3 = _R.normal(size=tuple(2 * x for x in e3))
    df_3c = big3[::2, 1::2, ::-2]        # a strided view
    df_2c = np.asfortranarray(_R.normal(size=e2))
    d = make()
    assert d.save_df_tensors(path, df_3c, df_2c, "gzip", 16) is None
    with h5py.File(path, "r") as f:
        assert sorted(f) == ["df_2c", "df_3c"]
        for name, want, chunks in [("df_3c", df_3c, chunk3), ("df_2c", df_2c, chunk2)]:
            ds = f[name]
            assert ds.dtype == np.dtype("<f8") and ds.chunks == chunks
            assert (ds.compression, ds.compression_opts) == (("gzip", 4) if chunks else (None, None))
            assert_bit_equal(ds[()], want)
    for memory_map in (False, True):
        got = d.load_df_tensors(path, memory_map)
        assert list(got) == ["df_3c", "df_2c", "memory_mapped", "path"]
        assert got["memory_mapped"] is False and got["path"] == path   # chunked data is read, not mapped
        assert_bit_equal(got["df_3c"], df_3c)
        assert_bit_equal(got["df_2c"], df_2c)


def test_df_tensors_uncompressed_and_mapped(tmp_path):
    path = str(tmp_path / "df.h5")
    df_3c, df_2c = _R.normal(size=(3, 3, 4)), _R.normal(size=(4, 4))
    make().save_df_tensors(path, df_3c, df_2c)
    with h5py.File(path, "r") as f:
        assert f["df_3c"].chunks == (3, 3, 4) and f["df_3c"].compression is None
    # contiguous tensors written by h5py are mapped
    with h5py.File(path, "w") as f:
        f["df_3c"], f["df_2c"] = df_3c, df_2c
    got = make().load_df_tensors(path, memory_map=True)
    assert got["memory_mapped"] is True
    assert isinstance(got["df_3c"], np.memmap) and isinstance(got["df_2c"], np.memmap)
    assert_bit_equal(got["df_3c"], df_3c)
    got = make().load_df_tensors(path)
    assert got["memory_mapped"] is False and not isinstance(got["df_3c"], np.memmap)


def test_df_tensors_of_the_wrong_rank_are_refused(tmp_path):
    path = str(tmp_path / "df.h5")
    with h5py.File(path, "w") as f:
        f["df_3c"], f["df_2c"] = np.zeros((2, 2)), np.zeros((2, 2))
    with pytest.raises(OSError) as info:
        make().load_df_tensors(path)
    assert str(info.value) == "HDF5 read failed: dataset `/df_3c` has 2 dimensions, not 3"


@pytest.mark.parametrize("call", [
    lambda d, p: d.save_df_tensors(p, np.zeros((2, 2), np.float64), np.zeros((2, 2))),
    lambda d, p: d.save_df_tensors(p, np.zeros((2, 2, 2), np.float32), np.zeros((2, 2))),
    lambda d, p: d.save_df_tensors(p, [[[0.0]]], np.zeros((1, 1))),
])
def test_df_tensor_argument_kinds(tmp_path, call):
    with pytest.raises(TypeError):
        call(make(), str(tmp_path / "x.h5"))
    assert listing(tmp_path) == []


# ---- PySCF data ------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def h2():
    gto = pytest.importorskip("pyscf.gto")
    from pyscf import scf
    mol = gto.M(atom="H 0 0 0; H 0 0 0.74", basis="sto-3g", verbose=0)
    rhf = scf.RHF(mol).run()
    uhf = scf.UHF(mol).run()
    assert rhf.converged and uhf.converged
    return mol, rhf, uhf


@pytest.mark.parametrize("which", ["rhf", "uhf"])
def test_pyscf_round_trip(tmp_path, h2, which):
    mol, rhf, uhf = h2
    mf = rhf if which == "rhf" else uhf
    path = str(tmp_path / "mf.h5")
    got = tavrel.save_pyscf_data(path, mf, "def2-universal-jkfit", "gzip")
    assert got == {"nao": mol.nao, "natm": mol.natm, "path": path, "aux_basis": "def2-universal-jkfit",
                   "compression": "gzip"}
    assert list(got) == ["nao", "natm", "path", "aux_basis", "compression"]
    with h5py.File(path, "r") as f:
        assert (f.attrs["nao"], f.attrs["natm"], f.attrs["aux_basis"]) == (2, 2, "def2-universal-jkfit")
        for name in ("mo_coeff", "mo_energy", "mo_occ"):
            want = np.asarray(getattr(mf, name))
            assert f[name].dtype == np.dtype("<f8") and f[name].compression == "gzip"
            assert_bit_equal(f[name][()], want)
    assert np.asarray(uhf.mo_coeff).shape == (2, 2, 2)
    for lazy in (False, True):
        back = tavrel.load_pyscf_data(path, lazy)
        assert list(back) == ["path", "lazy_load", "mo_coeff", "mo_energy", "mo_occ"]
        assert back["path"] == path and back["lazy_load"] is lazy
        for name in ("mo_coeff", "mo_energy", "mo_occ"):
            assert_bit_equal(back[name], np.asarray(getattr(mf, name)))


def test_pyscf_uncompressed_loads_lazily_as_maps(tmp_path, h2):
    path = str(tmp_path / "mf.h5")
    got = tavrel.save_pyscf_data(path, h2[1])
    assert list(got) == ["nao", "natm", "path"]
    with h5py.File(path, "r") as f:
        assert f["mo_coeff"].chunks is None and "aux_basis" not in f.attrs
    back = tavrel.load_pyscf_data(path, lazy_load=True)
    assert all(isinstance(back[k], np.memmap) for k in ("mo_coeff", "mo_energy", "mo_occ"))
    assert not isinstance(tavrel.load_pyscf_data(path)["mo_coeff"], np.memmap)


class _Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _mf(nao=26, natm=3, **over):
    mol = _Obj(nao=nao, natm=natm)
    kw = dict(mol=mol, mo_coeff=np.eye(3), mo_energy=np.arange(3.0), mo_occ=np.array([2.0, 0, 0]))
    kw.update(over)
    return _Obj(**kw)


def test_pyscf_counts_may_be_methods_of_older_objects(tmp_path):
    path = str(tmp_path / "m.h5")
    assert tavrel.save_pyscf_data(path, _mf(nao=lambda: 26, natm=lambda: 3)) == {"nao": 26, "natm": 3, "path": path}
    assert tavrel.save_pyscf_data(path, _mf(nao=np.int64(26), natm=3))["nao"] == 26


# ---- refused and failed writes ----------------------------------------------------------------------------

def _no_mo_occ():
    m = _mf()
    del m.mo_occ
    return m


REFUSED = [
    ("compression 10", lambda d, p: d.save_array_to_hdf5(p, "x", np.zeros(3), None, 10), ValueError,
     "compression must be a level from 0 to 9, got 10"),
    ("compression -1", lambda d, p: d.save_array_to_hdf5(p, "x", np.zeros(3), None, -1), OverflowError, None),
    ("chunk rank", lambda d, p: d.save_array_to_hdf5(p, "x", np.zeros((3, 3)), [2]), ValueError,
     "chunk_size has 1 extents, the array 2 dimensions"),
    ("chunk zero", lambda d, p: d.save_array_to_hdf5(p, "x", np.zeros((3, 3)), [2, 0]), ValueError,
     "chunk_size must not hold a zero extent: [2, 0]"),
    ("chunk 4 GiB", lambda d, p: d.save_array_to_hdf5(p, "x", np.broadcast_to(0.0, (2**16, 2**14)), [2**16, 2**14]),
     ValueError, "chunk_size [65536, 16384] holds 4 GiB or more"),
    ("chunk text", lambda d, p: d.save_array_to_hdf5(p, "x", np.zeros(3), "ab"), TypeError, None),
    ("complex", lambda d, p: d.save_array_to_hdf5(p, "x", np.ones(2, complex)), TypeError,
     "argument 'array': cannot convert an array of dtype complex128 to float64"),
    ("None", lambda d, p: d.save_array_to_hdf5(p, "x", None), TypeError,
     "argument 'array': cannot convert an array of dtype object to float64"),
    ("ragged", lambda d, p: d.save_array_to_hdf5(p, "x", [[1.0], [1.0, 2.0]]), TypeError, None),
    ("no dataset name", lambda d, p: d.save_array_to_hdf5(p, "g/", np.zeros(3)), ValueError,
     "dataset_name must end in a dataset name, got 'g/'"),
    ("NUL in name", lambda d, p: d.save_array_to_hdf5(p, "a\0b", np.zeros(3)), OSError,
     "HDF5 write failed: object name contained an unexpected NUL byte"),
    ("a group's name", lambda d, p: d.save_array_to_hdf5(p, "grp", np.zeros(3)), OSError,
     "HDF5 write failed: `/grp` is not a dataset"),
    ("under a dataset", lambda d, p: d.save_array_to_hdf5(p, "keep/y", np.zeros(3)), OSError,
     "HDF5 write failed: `/keep` is not a group"),
    ("lzf", lambda d, p: d.save_df_tensors(p, np.zeros((1, 1, 1)), np.zeros((1, 1)), "lzf"), ValueError,
     "Unsupported compression 'lzf': the accepted values are 'gzip' and None"),
    ("pyscf lzf", lambda d, p: tavrel.save_pyscf_data(p, _mf(), None, "lzf"), ValueError,
     "Unsupported compression 'lzf': the accepted values are 'gzip' and None"),
    ("pyscf no mo_occ", lambda d, p: tavrel.save_pyscf_data(p, _no_mo_occ()), AttributeError, None),
    ("pyscf nao text", lambda d, p: tavrel.save_pyscf_data(p, _mf(nao="26")), TypeError, None),
    ("pyscf natm -1", lambda d, p: tavrel.save_pyscf_data(p, _mf(natm=-1)), OverflowError, None),
    ("pyscf complex", lambda d, p: tavrel.save_pyscf_data(p, _mf(mo_coeff=np.eye(2) * 1j)), TypeError,
     "argument 'mf': mo_coeff: cannot convert an array of dtype complex128 to float64"),
    ("pyscf NUL aux", lambda d, p: tavrel.save_pyscf_data(p, _mf(), "a\0b"), OSError,
     "HDF5 write failed: string error: variable length string with internal null"),
]


@pytest.mark.parametrize("name,call,exc,text", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_or_failed_write_leaves_the_file_byte_identical(tmp_path, name, call, exc, text):
    path = tmp_path / "old.h5"
    with h5py.File(path, "w") as f:
        f["keep"] = np.arange(3.0)
        f.create_group("grp")
    before = path.read_bytes()
    with pytest.raises(exc) as info:
        call(make(), str(path))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert path.read_bytes() == before
    assert listing(tmp_path) == ["old.h5"]


@pytest.mark.parametrize("fn", [TavrelData.save_df_tensors, tavrel.save_pyscf_data])
def test_compression_docstrings_offer_what_is_accepted(fn):
    line = next(line for line in fn.__doc__.splitlines() if line.strip().startswith("compression:"))
    offered = set(re.findall(r"'(\w+)'", line))
    assert offered == {"gzip"} and "None" in line, line


def test_a_file_that_is_not_hdf5_is_not_replaced(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"not an HDF5 file\n")
    with pytest.raises(OSError) as info:
        make().save_array_to_hdf5(str(path), "x", np.zeros(2))
    assert str(info.value) == f"HDF5 write failed: cannot open file `{path}`: file signature not found"
    assert path.read_bytes() == b"not an HDF5 file\n" and listing(tmp_path) == ["notes.txt"]


# ---- missing files and datasets, NUL in paths ---------------------------------------------------------------

def test_missing_files_and_datasets(tmp_path):
    d = make()
    missing = str(tmp_path / "none.h5")
    for call in (lambda: d.load_array_from_hdf5(missing, "x"), lambda: d.load_array_from_hdf5(missing, "x", True),
                 lambda: d.load_df_tensors(missing), lambda: d.load_df_tensors(missing, True),
                 lambda: tavrel.load_pyscf_data(missing), lambda: tavrel.load_pyscf_data(missing, True)):
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == f"HDF5 read failed: cannot open file `{missing}`: No such file or directory"
    path = str(tmp_path / "x.h5")
    d.save_array_to_hdf5(path, "x", [1.0])
    for call, name in [(lambda: d.load_array_from_hdf5(path, "y"), "y"), (lambda: d.load_array_from_hdf5(path, "y", True), "y"),
                       (lambda: d.load_df_tensors(path), "df_3c"), (lambda: tavrel.load_pyscf_data(path), "mo_coeff")]:
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == f"HDF5 read failed: dataset `/{name}` not found"
    nodir = str(tmp_path / "no" / "x.h5")
    with pytest.raises(OSError) as info:
        d.save_df_tensors(nodir, np.zeros((1, 1, 1)), np.zeros((1, 1)))
    assert str(info.value) == f"HDF5 write failed: cannot create file `{nodir}`: No such file or directory (os error 2)"


@pytest.mark.parametrize("call,prefix", [
    (lambda d: d.save_array_to_hdf5("a\0b.h5", "x", [1.0]), "HDF5 write failed: "),
    (lambda d: d.load_array_from_hdf5("a\0b.h5", "x"), "HDF5 read failed: "),
    (lambda d: d.save_df_tensors("a\0b.h5", np.zeros((1, 1, 1)), np.zeros((1, 1))), "HDF5 write failed: "),
    (lambda d: d.load_df_tensors("a\0b.h5", True), "HDF5 read failed: "),
    (lambda d: tavrel.save_pyscf_data("a\0b.h5", _mf()), "HDF5 write failed: "),
    (lambda d: tavrel.load_pyscf_data("a\0b.h5"), "HDF5 read failed: "),
])
def test_nul_in_path(tmp_path, monkeypatch, call, prefix):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        call(make())
    assert info.value.args == (prefix + "file name contained an unexpected NUL byte",)
    assert listing(tmp_path) == []


# ---- log records ----------------------------------------------------------------------------------------

def test_log_records(tmp_path):
    code = (
        "import numpy as np, tavrel, types\n"
        "d = tavrel.TavrelData(dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0,"
        " multiplicity=1), dict(ao_basis='a', n_ao=0, aux_basis='b', n_aux=0), dict(calculation_type='G0W0',"
        " convergence=dict(energy_tol=1, density_tol=1, max_iterations=1), frequency=dict(grid_type='g',"
        " n_points=1, eta=0.1)))\n"
        "p = PATH\n"
        "d.save_df_tensors(p + '/df.h5', np.zeros((10, 10, 20)), np.zeros((20, 20)))\n"
        "d.save_df_tensors(p + '/df.h5', np.zeros((200, 200, 1000))[:, :, :1], np.zeros((1000, 1000))[:9, :7],"
        " 'gzip', 64)\n"
        "try:\n"
        "    d.save_df_tensors(p + '/df.h5', np.zeros((1, 1, 1)), np.zeros((1, 1)), 'zstd')\n"
        "except ValueError:\n"
        "    pass\n"
        "mol = types.SimpleNamespace(nao=lambda: 26, natm=lambda: 3)\n"
        "mf = types.SimpleNamespace(mol=mol, mo_coeff=np.eye(2), mo_energy=np.zeros(2), mo_occ=np.zeros(2))\n"
        "tavrel.save_pyscf_data(p + '/mf.h5', mf)\n"
        "d.save_array_to_hdf5(p + '/a.h5', 'x', np.zeros(3))\n"
        "d.load_df_tensors(p + '/df.h5')\n"
    ).replace("PATH", repr(str(tmp_path)))
    out = run_python(code, env={"TAVREL_LOG": "tavrel::schema=info"}).stdout
    recs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    got = [(r["level"], r["fields"]["message"]) for r in recs if r["target"] == "tavrel::schema"]
    p = str(tmp_path)
    assert got == [
        ("INFO", f"Saving DF tensors to {p}/df.h5: 3c[10, 10, 20] with chunks [16, 16, 20], 2c[20, 20] with chunks [64, 64]"),
        ("INFO", f"Saving DF tensors to {p}/df.h5: 3c[200, 200, 1] with chunks [200, 200, 16], 2c[9, 7] with chunks [64, 64]"),
        ("INFO", "Using gzip compression"),
        ("INFO", "Using 64MB chunk cache"),
        ("INFO", f"Saving PySCF data to {p}/mf.h5: 3 atoms, 26 AOs"),
    ]
    assert listing(tmp_path) == ["a.h5", "df.h5", "mf.h5"]


# ---- the Python surface ---------------------------------------------------------------------------------

def test_module_functions_follow_the_class_in_all():
    names = tavrel.__all__
    i = names.index("TavrelData")
    assert names[i:i + 4] == ["TavrelData", "save_pyscf_data", "load_pyscf_data", "optimize_hdf5_chunks"]
    import inspect
    assert str(inspect.signature(tavrel.save_pyscf_data)) == "(path, mf, aux_basis=None, compression=None)"
    assert str(inspect.signature(tavrel.load_pyscf_data)) == "(path, lazy_load=False)"
    assert str(inspect.signature(tavrel.optimize_hdf5_chunks)) == "(shape, dtype_size=8, cache_mb=8)"
    assert tavrel.optimize_hdf5_chunks.__doc__.startswith("Calculate optimal HDF5 chunk sizes")
    assert TavrelData.load_df_tensors.__doc__.endswith("Dictionary with 'df_3c' and 'df_2c' arrays")


@pytest.mark.parametrize("call,text", [
    (lambda d: tavrel.load_pyscf_data("x.h5", 1), "argument 'lazy_load': "),
    (lambda d: d.load_array_from_hdf5("x.h5", "x", None), "argument 'lazy': "),
    (lambda d: d.load_df_tensors("x.h5", memory_map=0), "argument 'memory_map': "),
    (lambda d: d.save_array_to_hdf5(b"x.h5", "x", [1.0]), "argument 'path': "),
    (lambda d: d.save_df_tensors("x.h5", np.zeros((1, 1, 1)), np.zeros((1, 1)), 4), "argument 'compression': "),
    (lambda d: tavrel.save_pyscf_data("x.h5", _mf(), 5), "argument 'aux_basis': "),
    (lambda d: d.save_array_to_hdf5("x.h5", "x"), "TavrelData.save_array_to_hdf5() missing 1 required positional"),
])
def test_argument_kinds(tmp_path, monkeypatch, call, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        call(make())
    assert str(info.value).startswith(text)
    assert listing(tmp_path) == []
