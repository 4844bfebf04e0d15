"""The DF-tensor file and its classes DFTensorsHDF5 / DFMetadata of both modules. Files are read and
forged with h5py, an independent reader and writer of the format."""
import os
import threading

import h5py
import numpy as np
import pytest
from h5py import h5t, h5z

import tavrel
import tavrel_core

MODULES = [tavrel, tavrel_core]
DESCRIPTIONS = {"metric_2c": "2-center metric (P|Q)", "cderi_3c": "Cholesky-decomposed 3-center integrals",
                "iaP": "Occupied-virtual DF tensor", "ijP": "Occupied-occupied DF tensor"}


def chunk_rule(r, c):
    """The chunk shape of an r x c tensor, written out independently of the library."""
    if r == c:
        return (min(r, 256),) * 2
    if r < c:
        c0 = min(r, 1024)
        return c0, min(c, 65536 // c0, 8192)
    c1 = min(c, 512)
    return min(r, 65536 // c1, 8192), c1


def arrays(naux=5, nao=3, nocc=2, nvir=1, seed=0, tag=None):
    """Consistent random arrays (metric symmetric); with `tag` every value is that number."""
    rng = np.random.default_rng(seed)
    m = rng.normal(size=(naux, naux))
    a = [m + m.T, rng.normal(size=(naux, nao * (nao + 1) // 2)), rng.normal(size=(nocc * nvir, naux)),
         rng.normal(size=(nocc * nocc, naux))]
    if tag is not None:
        a = [np.full_like(x, tag) for x in a]
    return a


def build(mod, *, counts=(5, 3, 2, 1), texts=("def2-svp-ri", "def2-svp"), **over):
    a = dict(zip(("metric_2c", "cderi_3c", "ia_p", "ij_p"), arrays(*counts)))
    a.update(over)
    return mod.DFTensorsHDF5(**a, naux=counts[0], nao=counts[1], nocc=counts[2], nvir=counts[3],
                             auxbasis=texts[0], basis=texts[1])


def getters(obj):
    return [obj.get_metric_2c(), obj.get_cderi_3c(), obj.get_ia_p(), obj.get_ij_p()]


def read_ioerror(fn):
    with pytest.raises(OSError) as info:
        fn()
    assert type(info.value) is OSError and len(info.value.args) == 1
    return info.value.args[0]


def vl_utf8(attr_id):
    t = attr_id.get_type()
    return t.is_variable_str() and t.get_cset() == h5t.CSET_UTF8


@pytest.fixture(scope="module")
def water():
    """Water / def2-SVP with the def2-SVP-RI set: the metric (P|Q), the packed (μν|P) as [naux, nao(nao+1)/2]
    and the iaP / ijP blocks in Löwdin-orthogonalised orbitals (five occupied)."""
    from pyscf import df, gto
    from water import AUXBASIS, BASIS, WATER

    mol = gto.M(atom=WATER, basis=BASIS, verbose=0)
    auxmol = df.addons.make_auxmol(mol, AUXBASIS)
    nao, naux, nocc = mol.nao_nr(), auxmol.nao_nr(), 5
    metric = auxmol.intor("int2c2e")
    packed = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s2ij")  # [nao(nao+1)/2, naux]
    full = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s1").reshape(nao, nao, naux)
    s = mol.intor("int1e_ovlp")
    w, v = np.linalg.eigh(s)
    c = v @ np.diag(w ** -0.5) @ v.T
    mo = np.einsum("mi,na,mnP->iaP", c, c, full)
    counts = dict(naux=naux, nao=nao, nocc=nocc, nvir=nao - nocc)
    return dict(metric_2c=metric, cderi_3c=np.ascontiguousarray(packed.T), ia_p=mo[:nocc, nocc:].reshape(-1, naux),
                ij_p=mo[:nocc, :nocc].reshape(-1, naux), counts=counts)


# ---- the file, read by h5py ---------------------------------------------------------------------------

@pytest.mark.parametrize("writer,reader", [(tavrel, tavrel_core), (tavrel_core, tavrel)])
def test_water_file_as_h5py_reads_it(tmp_path, water, writer, reader):
    p = str(tmp_path / "water_df.h5")
    obj = writer.DFTensorsHDF5(water["metric_2c"], water["cderi_3c"], water["ia_p"], water["ij_p"],
                               **water["counts"], auxbasis="def2-svp-ri", basis="def2-svp")
    assert obj.save_hdf5(p) is None
    n = water["counts"]
    with h5py.File(p, "r") as f:
        assert list(f) == ["df_tensors", "metadata"]
        g = f["df_tensors"]
        assert list(g) == sorted(DESCRIPTIONS)
        for name, key in [("metric_2c", "metric_2c"), ("cderi_3c", "cderi_3c"), ("iaP", "ia_p"), ("ijP", "ij_p")]:
            ds = g[name]
            assert ds.dtype == np.dtype("<f8") and ds.maxshape == ds.shape
            assert np.array_equal(ds[()], water[key])
            assert ds.chunks == chunk_rule(*ds.shape)
            assert (ds.compression, ds.compression_opts, ds.shuffle, ds.fletcher32) == ("gzip", 6, True, True)
            dcpl = ds.id.get_create_plist()
            assert [dcpl.get_filter(i)[0] for i in range(dcpl.get_nfilters())] == [
                h5z.FILTER_SHUFFLE, h5z.FILTER_DEFLATE, h5z.FILTER_FLETCHER32]
            assert list(ds.attrs) == ["description"] and ds.attrs["description"] == DESCRIPTIONS[name]
            assert vl_utf8(ds.attrs.get_id("description"))
        assert g["cderi_3c"].shape == (n["naux"], n["nao"] * (n["nao"] + 1) // 2)
        md = f["metadata"]
        assert list(md) == ["nao", "naux", "nocc", "nvir"]
        for k in ("naux", "nao", "nocc", "nvir"):
            assert md[k].shape == () and md[k].dtype == np.dtype("<u8") and md[k].chunks is None
            assert md[k][()] == n[k]
        assert dict(md.attrs) == {"auxbasis": "def2-svp-ri", "basis": "def2-svp", "version": "1.0"}
        assert all(vl_utf8(md.attrs.get_id(k)) for k in md.attrs)

    back = reader.DFTensorsHDF5.load_hdf5(p)
    assert type(back) is reader.DFTensorsHDF5
    for got, key in zip(getters(back), ("metric_2c", "cderi_3c", "ia_p", "ij_p")):
        assert got.dtype == np.float64 and got.flags.c_contiguous and np.array_equal(got, water[key])
    assert back.get_metadata() == {**n, "auxbasis": "def2-svp-ri", "basis": "def2-svp", "version": "1.0"}


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("counts", [(1, 1, 1, 1), (7, 4, 3, 2), (300, 40, 5, 30)])
def test_random_round_trip_keeps_every_bit_and_utf8_texts(tmp_path, mod, counts):
    texts = ("Ångström-RI \u2192 aux", "cc-pVTZ \U0001F600")
    obj = build(mod, counts=counts, texts=texts)
    p = str(tmp_path / "r.h5")
    obj.save_hdf5(p)
    back = mod.DFTensorsHDF5.load_hdf5(p)
    for a, b in zip(getters(obj), getters(back)):
        assert a.tobytes() == b.tobytes()
    with h5py.File(p, "r") as f:
        assert (f["metadata"].attrs["auxbasis"], f["metadata"].attrs["basis"]) == texts
        assert f["df_tensors/metric_2c"].chunks == chunk_rule(counts[0], counts[0])
    md = back.get_metadata_obj()
    assert (md.auxbasis, md.basis, md.version) == (*texts, "1.0")


# ---- classes --------------------------------------------------------------------------------------------

def test_each_module_has_its_own_distinct_types(tmp_path):
    a, b = build(tavrel), build(tavrel_core)
    assert tavrel.DFTensorsHDF5 is not tavrel_core.DFTensorsHDF5
    assert tavrel.DFMetadata is not tavrel_core.DFMetadata
    assert not isinstance(a, tavrel_core.DFTensorsHDF5) and not isinstance(b, tavrel.DFTensorsHDF5)
    assert type(a.get_metadata_obj()) is tavrel.DFMetadata
    assert type(b.get_metadata_obj()) is tavrel_core.DFMetadata
    for mod in MODULES:
        assert mod.__all__.count("DFTensorsHDF5") == 1 and mod.__all__.count("DFMetadata") == 1
        assert mod.__all__.index("DFMetadata") == mod.__all__.index("DFTensorsHDF5") + 1
    assert tavrel.__all__.index("DFTensorsHDF5") == tavrel.__all__.index("bse") + 1
    core = tavrel_core.__all__
    assert core.index("debug_compute_screening_intermediates") + 1 == core.index("DFTensorsHDF5")
    assert core.index("DFMetadata") + 1 == core.index("gauss_legendre_grid")


@pytest.mark.parametrize("mod", MODULES)
def test_docstrings_reprs_versions_and_properties(mod):
    T, M = mod.DFTensorsHDF5, mod.DFMetadata
    assert T.__text_signature__ == "(metric_2c, cderi_3c, ia_p, ij_p, naux, nao, nocc, nvir, auxbasis, basis)"
    assert T.__doc__ == "Python wrapper for S2.4 DF tensor HDF5 I/O"
    assert M.__text_signature__ == "(naux, nao, nocc, nvir, auxbasis, basis)"
    assert M.__doc__ == "Python wrapper for DF tensor metadata"
    docs = {"save_hdf5": ("($self, filename)", "Save DF tensors to HDF5 file"),
            "load_hdf5": ("(filename)", "Load DF tensors from HDF5 file"),
            "get_metric_2c": ("($self)", "Get metric_2c as numpy array"),
            "get_cderi_3c": ("($self)", "Get cderi_3c as numpy array"),
            "get_ia_p": ("($self)", "Get ia_p as numpy array"),
            "get_ij_p": ("($self)", "Get ij_p as numpy array"),
            "get_metadata": ("($self)", "Get metadata as Python dict"),
            "get_metadata_obj": ("($self)", "Get metadata object")}
    for name, (sig, doc) in docs.items():
        f = getattr(T, name)
        assert (f.__text_signature__, f.__doc__) == (sig, doc), name

    md = M(100, 20, 5, 15, "A", "B")
    assert repr(md) == "DFMetadata(naux=100, nao=20, nocc=5, nvir=15, auxbasis='A', basis='B')"
    assert (md.naux, md.nao, md.nocc, md.nvir, md.auxbasis, md.basis, md.version) == (100, 20, 5, 15, "A", "B", "2.4")
    big = M(naux=2**64 - 1, nao=0, nocc=0, nvir=0, auxbasis="it's", basis="")
    assert big.naux == 2**64 - 1 and repr(big).endswith("auxbasis='it's', basis='')")
    obj = build(mod, texts=("A", "B"))
    assert repr(obj) == "DFTensorsHDF5(naux=5, nao=3, nocc=2, nvir=1, auxbasis='A', basis='B')"
    assert obj.get_metadata_obj().version == "1.0" and obj.get_metadata()["version"] == "1.0"
    assert list(obj.get_metadata()) == ["naux", "nao", "nocc", "nvir", "auxbasis", "basis", "version"]
    with pytest.raises(AttributeError):
        md.naux = 3


@pytest.mark.parametrize("mod", MODULES)
def test_getters_return_fresh_copies(mod):
    obj = build(mod)
    first = obj.get_metric_2c()
    keep = first.copy()
    first[:] = 7.0
    again = obj.get_metric_2c()
    assert np.array_equal(again, keep) and again is not obj.get_metric_2c()


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("call,exc,text", [
    (lambda T: T(np.eye(2).ravel(), *arrays()[1:], 5, 3, 2, 1, "a", "b"), TypeError, "argument 'metric_2c': "),
    (lambda T: T(*arrays()[:3], np.ones((2, 5), dtype=np.float32), 5, 3, 2, 1, "a", "b"), TypeError,
     "argument 'ij_p': "),
    (lambda T: T(*arrays(), -1, 3, 2, 1, "a", "b"), OverflowError, None),
    (lambda T: T(*arrays(), 5, 2**64, 2, 1, "a", "b"), OverflowError, None),
    (lambda T: T(*arrays(), 5, 3.0, 2, 1, "a", "b"), TypeError, "argument 'nao': "),
    (lambda T: T(*arrays(), 5, 3, 2, 1, b"a", "b"), TypeError, "argument 'auxbasis': "),
    (lambda T: T(*arrays(), 5, 3, 2, 1, "a"), TypeError, None),
    (lambda T: T.load_hdf5(b"x.h5"), TypeError, "argument 'filename': "),
    (lambda T: T.__new__(T).get_ia_p(), TypeError, "the DFTensorsHDF5 object is not initialised"),
])
def test_argument_errors(mod, call, exc, text):
    with pytest.raises(exc) as info:
        call(mod.DFTensorsHDF5)
    if text:
        assert str(info.value).startswith(text), str(info.value)


def test_save_refuses_a_path_object(tmp_path):
    import pathlib

    with pytest.raises(TypeError, match="^argument 'filename': "):
        build(tavrel).save_hdf5(pathlib.Path(tmp_path / "x.h5"))


# ---- memory order (the constructor copies to row-major order) ---------------------------------------------

@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("order", ["column-major", "reversed rows", "reversed both", "strided"])
def test_any_memory_order_is_kept_by_value_and_saves(tmp_path, mod, order):
    metric, cderi, ia, ij = arrays(naux=5, nao=3, nocc=3, nvir=2)
    given = {"column-major": lambda a: np.asfortranarray(a), "reversed rows": lambda a: a[::-1].copy()[::-1],
             "reversed both": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
             "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2]}[order]
    views = [given(x) for x in (metric, cderi, ia, ij)]
    assert all(np.array_equal(v, x) for v, x in zip(views, (metric, cderi, ia, ij)))
    obj = mod.DFTensorsHDF5(*views, 5, 3, 3, 2, "a", "b")
    assert np.array_equal(obj.get_ia_p(), ia)
    p = str(tmp_path / "o.h5")
    obj.save_hdf5(p)
    with h5py.File(p, "r") as f:
        assert np.array_equal(f["df_tensors/iaP"][()], ia) and np.array_equal(f["df_tensors/metric_2c"][()], metric)


# ---- refused writes leave the old file byte for byte ------------------------------------------------------

REFUSED = [
    ("wrong ia_p rows", lambda m: build(m, ia_p=np.ones((3, 5))), "Schema validation failed before write"),
    ("NaN in cderi_3c", lambda m: build(m, cderi_3c=np.full((5, 6), np.nan)), "Schema validation failed before write"),
    ("asymmetric metric", lambda m: build(m, metric_2c=np.eye(5) + np.triu(np.full((5, 5), 2e-10), 1)),
     "Schema validation failed before write"),
    ("nao(nao+1)/2 wraps", lambda m: m.DFTensorsHDF5(*arrays(), 5, 2**33, 2, 1, "a", "b"),
     "Schema validation failed before write"),
    ("nocc*nvir wraps", lambda m: m.DFTensorsHDF5(*arrays(), 5, 3, 2**32, 2**32, "a", "b"),
     "Schema validation failed before write"),
    ("nocc zero", lambda m: m.DFTensorsHDF5(*arrays(nocc=0), 5, 3, 0, 1, "a", "b"),
     "Failed to create dataset iaP: a tensor with a zero extent cannot be stored, got [0, 5]"),
    ("nao zero", lambda m: m.DFTensorsHDF5(*arrays(nao=0), 5, 0, 2, 1, "a", "b"),
     "Failed to create dataset cderi_3c: a tensor with a zero extent cannot be stored, got [5, 0]"),
    ("naux zero", lambda m: m.DFTensorsHDF5(*arrays(naux=0), 0, 3, 2, 1, "a", "b"),
     "Failed to create dataset metric_2c: a tensor with a zero extent cannot be stored, got [0, 0]"),
    ("NUL in a text", lambda m: build(m, texts=("a", "b\0c")), "string error: variable length string with internal null"),
]


@pytest.mark.parametrize("mod", MODULES)
@pytest.mark.parametrize("name,make,text", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_write_leaves_the_old_file(tmp_path, mod, name, make, text):
    p = str(tmp_path / "df.h5")
    build(mod, texts=("old", "old")).save_hdf5(p)
    before = open(p, "rb").read()
    obj = make(mod)
    assert read_ioerror(lambda: obj.save_hdf5(p)) == "HDF5 write failed: " + text
    assert open(p, "rb").read() == before
    assert os.listdir(tmp_path) == ["df.h5"]


def test_a_written_file_replaces_the_old_one_whole(tmp_path):
    p = str(tmp_path / "df.h5")
    build(tavrel, counts=(300, 40, 5, 30)).save_hdf5(p)
    small = build(tavrel, counts=(2, 1, 1, 1))
    small.save_hdf5(p)
    with h5py.File(p, "r") as f:
        assert f["df_tensors/metric_2c"].shape == (2, 2)
    assert np.array_equal(tavrel.DFTensorsHDF5.load_hdf5(p).get_cderi_3c(), small.get_cderi_3c())


@pytest.mark.parametrize("mod", MODULES)
def test_nul_in_a_path_is_refused_not_truncated(tmp_path, mod):
    p = str(tmp_path / "x.h5")
    assert read_ioerror(lambda: build(mod).save_hdf5(p + "\0.tmp")) == (
        "HDF5 write failed: Failed to create HDF5 file: file name contained an unexpected NUL byte")
    assert not os.path.exists(p) and os.listdir(tmp_path) == []
    build(mod).save_hdf5(p)
    assert read_ioerror(lambda: mod.DFTensorsHDF5.load_hdf5(p + "\0")) == (
        "HDF5 read failed: Failed to open HDF5 file: file name contained an unexpected NUL byte")


def test_a_name_with_undecodable_bytes_names_that_file(tmp_path):
    name = os.fsdecode(b"df-\xff.h5")  # as os.listdir hands it over
    build(tavrel).save_hdf5(str(tmp_path / name))
    assert os.listdir(os.fsencode(tmp_path)) == [b"df-\xff.h5"]
    assert tavrel.DFTensorsHDF5.load_hdf5(str(tmp_path / name)).get_metadata()["naux"] == 5


def test_unwritable_places(tmp_path):
    obj = build(tavrel)
    text = read_ioerror(lambda: obj.save_hdf5(str(tmp_path / "missing" / "x.h5")))
    assert text.startswith("HDF5 write failed: Failed to create HDF5 file: No such file or directory"), text
    assert read_ioerror(lambda: obj.save_hdf5(str(tmp_path))).startswith(
        "HDF5 write failed: Failed to create HDF5 file: Is a directory")


# ---- bad files ---------------------------------------------------------------------------------------------

def replace(f, path, data):
    del f[path]
    f[path] = data


BAD_FILES = [
    ("version 1.1", lambda f: f["metadata"].attrs.__setitem__("version", "1.1"), "Schema validation failed after read"),
    ("version '1.0 '", lambda f: f["metadata"].attrs.__setitem__("version", "1.0 "),
     "Schema validation failed after read"),
    ("no version", lambda f: f["metadata"].attrs.__delitem__("version"),
     "attribute `version` of `/metadata` not found"),
    ("auxbasis not UTF-8", lambda f: f["metadata"].attrs.__setitem__("auxbasis", np.bytes_(b"def2\xffri")),
     "attribute `auxbasis` of `/metadata` is not valid UTF-8"),
    ("basis with a NUL", lambda f: f["metadata"].attrs.__setitem__("basis", np.array(b"def2\0svp", dtype="S10")),
     "attribute `basis` of `/metadata` holds a text with a NUL character inside it"),
    ("version with a NUL", lambda f: f["metadata"].attrs.__setitem__("version", np.array(b"1.0\0x", dtype="S5")),
     "attribute `version` of `/metadata` holds a text with a NUL character inside it"),
    ("NaN in metric", lambda f: f["df_tensors/metric_2c"].__setitem__((0, 0), np.nan),
     "Schema validation failed after read"),
    ("cderi_3c [5, 5]", lambda f: replace(f, "df_tensors/cderi_3c", np.zeros((5, 5))),
     "Dataset cderi_3c shape mismatch: expected [5, 6], got [5, 5]"),
    ("iaP 3-D", lambda f: replace(f, "df_tensors/iaP", np.zeros((2, 5, 1))),
     "Dataset iaP shape mismatch: expected [2, 5], got [2, 5, 1]"),
    ("ijP scalar", lambda f: replace(f, "df_tensors/ijP", 1.0), "Dataset ijP shape mismatch: expected [4, 5], got []"),
    ("no iaP", lambda f: f["df_tensors"].__delitem__("iaP"), "Missing dataset: iaP"),
    ("no /df_tensors", lambda f: f.__delitem__("df_tensors"), "Missing /df_tensors group"),
    ("no /metadata", lambda f: f.__delitem__("metadata"), "Failed to open /metadata group"),
    ("naux -1", lambda f: replace(f, "metadata/naux", np.int64(-1)),
     "dataset `/metadata/naux` holds -1, outside the uint64 range"),
    ("nao as text", lambda f: replace(f, "metadata/nao", "three"), "dataset `/metadata/nao` does not hold uint64 values"),
    ("nao 2**33", lambda f: replace(f, "metadata/nao", np.uint64(2**33)),
     "Dataset cderi_3c shape mismatch: expected [5, nao(nao+1)/2 for nao = 8589934592, beyond "
     "18446744073709551615], got [5, 6]"),
    ("nocc 2**33", lambda f: replace(f, "metadata/nocc", np.uint64(2**33)),
     "Dataset iaP shape mismatch: expected [8589934592, 5], got [2, 5]"),
]


@pytest.mark.parametrize("name,forge,text", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_files_fail_to_load(tmp_path, name, forge, text):
    p = str(tmp_path / "bad.h5")
    build(tavrel).save_hdf5(p)
    with h5py.File(p, "r+") as f:
        forge(f)
    assert read_ioerror(lambda: tavrel_core.DFTensorsHDF5.load_hdf5(p)) == "HDF5 read failed: " + text


def test_missing_and_foreign_files(tmp_path):
    text = read_ioerror(lambda: tavrel.DFTensorsHDF5.load_hdf5(str(tmp_path / "none.h5")))
    assert text.startswith("HDF5 read failed: Failed to open HDF5 file: "), text
    p = tmp_path / "plain.txt"
    p.write_text("not hdf5")
    assert read_ioerror(lambda: tavrel.DFTensorsHDF5.load_hdf5(str(p))).startswith(
        "HDF5 read failed: Failed to open HDF5 file: ")


def test_a_corrupted_chunk_is_caught_by_its_checksum(tmp_path):
    p = str(tmp_path / "c.h5")
    obj = build(tavrel, counts=(300, 40, 5, 30))
    obj.save_hdf5(p)
    with h5py.File(p, "r") as f:
        info = f["df_tensors/cderi_3c"].id.get_chunk_info(0)
    with open(p, "r+b") as raw:
        raw.seek(info.byte_offset + info.size // 2)
        byte = raw.read(1)
        raw.seek(-1, os.SEEK_CUR)
        raw.write(bytes([byte[0] ^ 0xFF]))
    with h5py.File(p, "r") as f, pytest.raises(OSError):
        f["df_tensors/cderi_3c"][()]  # the independent reader sees it too
    assert read_ioerror(lambda: tavrel.DFTensorsHDF5.load_hdf5(p)) == (
        "HDF5 read failed: Failed to read dataset cderi_3c")


def test_timestamp_and_git_commit_are_kept_only_when_the_file_has_them(tmp_path):
    p, q, r = (str(tmp_path / n) for n in ("a.h5", "b.h5", "c.h5"))
    build(tavrel_core).save_hdf5(p)
    with h5py.File(p, "r+") as f:
        f["metadata"].attrs["timestamp"] = "2025-01-02T03:04:05+00:00"
        f["metadata"].attrs["git_commit"] = "abc123"
    back = tavrel_core.DFTensorsHDF5.load_hdf5(p)
    assert list(back.get_metadata()) == ["naux", "nao", "nocc", "nvir", "auxbasis", "basis", "version"]
    back.save_hdf5(q)
    with h5py.File(q, "r") as f:
        attrs = f["metadata"].attrs
        assert sorted(attrs) == ["auxbasis", "basis", "git_commit", "timestamp", "version"]
        assert (attrs["timestamp"], attrs["git_commit"]) == ("2025-01-02T03:04:05+00:00", "abc123")
        assert vl_utf8(attrs.get_id("timestamp"))
    with h5py.File(p, "r+") as f:
        del f["metadata"].attrs["timestamp"]
        f["metadata"].attrs["git_commit"] = np.int32(5)  # not a text: left out without an error
    tavrel_core.DFTensorsHDF5.load_hdf5(p).save_hdf5(r)
    with h5py.File(r, "r") as f:
        assert sorted(f["metadata"].attrs) == ["auxbasis", "basis", "version"]


@pytest.mark.parametrize("value", [np.bytes_(b"2025\xff"), np.array(b"abc\0def", dtype="S8")], ids=["not UTF-8", "NUL"])
def test_timestamp_and_git_commit_that_are_no_readable_text_are_left_out(tmp_path, value):
    p, q = str(tmp_path / "a.h5"), str(tmp_path / "b.h5")
    build(tavrel).save_hdf5(p)
    with h5py.File(p, "r+") as f:
        f["metadata"].attrs["timestamp"] = value
        f["metadata"].attrs["git_commit"] = value
    tavrel.DFTensorsHDF5.load_hdf5(p).save_hdf5(q)
    with h5py.File(q, "r") as f:
        assert sorted(f["metadata"].attrs) == ["auxbasis", "basis", "version"]


def test_a_file_too_large_for_the_machine_is_refused_before_reading(tmp_path):
    p = str(tmp_path / "huge.h5")
    naux = 2**18  # metric_2c alone: 512 GiB, never written, so the file stays small
    with h5py.File(p, "w") as f:
        g = f.create_group("df_tensors")
        for name, shape in [("metric_2c", (naux, naux)), ("cderi_3c", (naux, 1)), ("iaP", (1, naux)),
                            ("ijP", (1, naux))]:
            g.create_dataset(name, shape=shape, dtype="<f8", chunks=(1, 1) if name != "metric_2c" else (256, 256))
        md = f.create_group("metadata")
        for k, v in dict(naux=naux, nao=1, nocc=1, nvir=1).items():
            md[k] = np.uint64(v)
        md.attrs.update(auxbasis="a", basis="b", version="1.0")
    with pytest.raises(MemoryError, match="^argument 'filename' needs "):
        tavrel.DFTensorsHDF5.load_hdf5(p)


# ---- one file, many threads --------------------------------------------------------------------------------

def test_eight_threads_writing_one_file_leave_one_whole_record(tmp_path):
    p = str(tmp_path / "shared.h5")
    spellings = [p, str(tmp_path) + "//shared.h5", str(tmp_path) + "/./shared.h5"]
    objects = [tavrel.DFTensorsHDF5(*arrays(tag=float(k)), 5, 3, 2, 1, f"writer {k}", "b") for k in range(8)]
    errors, seen = [], []
    start = threading.Barrier(8)

    def work(k):
        try:
            start.wait()
            for i in range(6):
                objects[k].save_hdf5(spellings[(k + i) % 3])
                got = tavrel_core.DFTensorsHDF5.load_hdf5(p)
                seen.append(got)
        except Exception as e:  # noqa: BLE001  (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for got in seen + [tavrel.DFTensorsHDF5.load_hdf5(p)]:
        tag = got.get_metric_2c()[0, 0]
        assert all(np.all(a == tag) for a in getters(got))
        assert got.get_metadata()["auxbasis"] == f"writer {int(tag)}"
    assert os.listdir(tmp_path) == ["shared.h5"]
