"""The calculation record's HDF5 file: TavrelData.to_hdf5 / TavrelData.from_hdf5, checked with h5py."""
import json
import os
import stat

import h5py
import numpy as np
import pytest

import tavrel
from conftest import record_inputs

TavrelData = tavrel.TavrelData
BIG = 2**31  # one above the largest size the file's int32 holds


def molecule(**over):
    return record_inputs(molecule={"charge": -1, "multiplicity": 2, **over})[0]


def params(**over):
    return record_inputs(params={"calculation_type": "EvGW", **over})[2]


def record(mol=None, par=None, gw=True, bse=True, n=5):
    d = TavrelData(mol or molecule(), record_inputs()[1], par or params())
    d.set_reference_results(-76.2, list(np.linspace(-20.0, 1.0, n)), [2.0] * 3 + [0.0] * (n - 3), 2, 3)
    if gw:
        d.set_gw_results(list(np.linspace(-0.5, 0.3, n)), [0.9] * n, True, 7)
    if bse:
        d.set_bse_results([0.3, 0.35], [0.1, 0.0], [[0.1, 0.2, 0.3], [-1.0, 0.0, 2.5]])
    return d


def raises_io(call, text):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError and info.value.args == (text,)


def vl_utf8(attrs, name):
    t = attrs.get_id(name).get_type()
    return isinstance(t, h5py.h5t.TypeStringID) and t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8


# ---- layout --------------------------------------------------------------------------------------------

def test_layout_types_and_storage(tmp_path):
    path = str(tmp_path / "r.h5")
    d = record(n=1500)
    d.to_hdf5(path)
    meta = d.get_metadata()
    with h5py.File(path, "r") as f:
        assert sorted(f) == ["basis", "metadata", "molecule", "parameters", "results"]
        # texts: scalar variable-length UTF-8 attributes
        texts = [(f["metadata"], k) for k in ("tavrel_version", "timestamp", "uuid")] + [
            (f["molecule"], "symbols"), (f["basis"], "ao_basis"), (f["basis"], "aux_basis"),
            (f["parameters"], "calculation_type"), (f["parameters/frequency"], "grid_type")]
        for g, k in texts:
            assert vl_utf8(g.attrs, k), (g.name, k)
        assert f["metadata"].attrs["timestamp"] == meta["timestamp"] and meta["timestamp"].endswith("+00:00")
        assert f["metadata"].attrs["uuid"] == meta["uuid"]
        assert "custom" not in f["metadata"].attrs and "symmetry" not in f["molecule"].attrs
        assert f["molecule"].attrs["symbols"] == "O,H,H"
        assert f["parameters"].attrs["calculation_type"] == '"EvGW"'
        # integers: scalar int32; numbers: scalar float64
        ints = {"molecule/natoms": 3, "molecule/charge": -1, "molecule/multiplicity": 2, "basis/n_ao": 24,
                "basis/n_aux": 84, "parameters/convergence/max_iterations": 30,
                "parameters/frequency/n_points": 100, "results/reference/homo": 2, "results/reference/lumo": 3,
                "results/gw/converged": 1, "results/gw/iterations": 7}
        for name, value in ints.items():
            assert f[name].dtype == np.dtype("<i4") and f[name].shape == () and f[name][()] == value, name
        floats = {"parameters/convergence/energy_tol": 1e-6, "parameters/convergence/density_tol": 1e-5,
                  "parameters/frequency/eta": 0.01, "results/reference/energy": -76.2,
                  "results/timings/total_time": 0.0}
        for name, value in floats.items():
            assert f[name].dtype == np.dtype("<f8") and f[name].shape == () and f[name][()] == value, name
        # atomic numbers: int32 list, contiguous, no filters
        z = f["molecule/atomic_numbers"]
        assert z.dtype == np.dtype("<i4") and list(z[()]) == [8, 1, 1]
        assert z.chunks is None and z.compression is None and z.id.get_create_plist().get_nfilters() == 0
        # arrays: fixed extents, chunks, shuffle -> deflate 6 -> Fletcher-32
        arrays = {"molecule/coordinates": ((3, 3), (3, 3), molecule()["coordinates"]),
                  "results/reference/orbital_energies": ((1500,), (1024,), np.linspace(-20.0, 1.0, 1500)),
                  "results/reference/occupations": ((1500,), (1024,), [2.0] * 3 + [0.0] * 1497),
                  "results/gw/qp_energies": ((1500,), (1024,), np.linspace(-0.5, 0.3, 1500)),
                  "results/gw/z_factors": ((1500,), (1024,), [0.9] * 1500),
                  "results/bse/excitation_energies": ((2,), (2,), [0.3, 0.35]),
                  "results/bse/oscillator_strengths": ((2,), (2,), [0.1, 0.0]),
                  "results/bse/dipole_moments": ((2, 3), (2, 3), [[0.1, 0.2, 0.3], [-1.0, 0.0, 2.5]])}
        for name, (shape, chunks, values) in arrays.items():
            ds = f[name]
            assert ds.dtype == np.dtype("<f8") and ds.shape == shape and ds.maxshape == shape, name
            assert ds.chunks == chunks, name
            assert (ds.compression, ds.compression_opts, ds.shuffle, ds.fletcher32) == ("gzip", 6, True, True)
            plist = ds.id.get_create_plist()
            assert [plist.get_filter(i)[0] for i in range(plist.get_nfilters())] == [
                h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_DEFLATE, h5py.h5z.FILTER_FLETCHER32]
            np.testing.assert_array_equal(ds[()], values)


def test_round_trip_keeps_what_the_file_holds_and_defaults_the_rest(tmp_path):
    path = str(tmp_path / "r.h5")
    d = record(mol=molecule(symmetry="C2v"),
               par=params(calculation_type="GWBSE", gw_params={"n_states": 4}, bse_params={"tda": True},
                          convergence=dict(energy_tol=1e-6, density_tol=1e-5, max_iterations=30,
                                           use_diis=True, diis_space=3),
                          frequency=dict(grid_type="g", n_points=10, eta=0.01, omega_max=3.0)))
    d.to_hdf5(path)
    back = TavrelData.from_hdf5(path=path)
    assert type(back) is TavrelData and back.array_cache is None
    assert back.get_metadata() == d.get_metadata()
    assert back.get_molecule() == d.get_molecule()
    assert back.get_basis() == d.get_basis()
    assert back.get_results() == d.get_results()
    p = back.get_parameters()
    assert p["gw_params"] is None and p["bse_params"] is None and p["calculation_type"] == "GWBSE"
    assert p["convergence"] == dict(density_tol=1e-5, diis_space=8, energy_tol=1e-6, max_iterations=30,
                                    use_diis=False)
    assert p["frequency"] == dict(eta=0.01, grid_type="g", n_points=10, omega_max=None)


def test_empty_parts_are_left_out_and_read_back(tmp_path):
    path = str(tmp_path / "r.h5")
    d = TavrelData(molecule(), dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0), params())
    d.to_hdf5(path)
    with h5py.File(path, "r") as f:
        assert sorted(f["results"]) == ["reference", "timings"]
        assert sorted(f["results/reference"]) == ["energy", "homo", "lumo"]
        assert "custom" not in f["metadata"].attrs
    assert TavrelData.from_hdf5(path).get_results() == d.get_results()


@pytest.mark.parametrize("results", [False, True])
def test_a_record_of_no_atoms_round_trips_through_both_forms(tmp_path, results):
    """natoms 0: empty coordinates and atomic numbers, stored as empty contiguous datasets."""
    d = record(mol=molecule(natoms=0, symbols=[], atomic_numbers=[], coordinates=[]), gw=results, bse=results)
    h5 = str(tmp_path / "r.h5")
    d.to_hdf5(h5)
    with h5py.File(h5, "r") as f:
        for name, dtype, shape in (("coordinates", "<f8", (0, 3)), ("atomic_numbers", "<i4", (0,))):
            ds = f["molecule/" + name]
            assert ds.dtype == np.dtype(dtype) and ds.shape == ds.maxshape == shape, name
            assert ds.chunks is None and ds.id.get_create_plist().get_nfilters() == 0, name
        assert f["molecule/natoms"][()] == 0
    js = str(tmp_path / "r.json")
    d.to_json(js)
    for back in (TavrelData.from_hdf5(h5), TavrelData.from_json(js)):
        assert back.get_molecule() == d.get_molecule()
        assert back.get_molecule()["natoms"] == 0 and back.get_molecule()["coordinates"] == []
        assert back.get_metadata() == d.get_metadata()
        assert back.get_results() == d.get_results()


def test_json_hdf5_json_round_trip(tmp_path):
    """A record that holds only what the HDF5 form holds (with a `custom` map) survives JSON -> HDF5 -> JSON."""
    d = TavrelData(molecule(), dict(ao_basis="a", n_ao=2, aux_basis="b", n_aux=3), params())
    d.set_reference_results(-1.5, [-0.5, 0.25], [2.0, 0.0], 0, 1)
    d.set_gw_results([-0.4, 0.3], [0.9, 0.8], False, 4)
    d.set_bse_results([0.2], [0.05], [[0.0, 1.0, -2.0]])
    first = str(tmp_path / "a.json")
    d.to_json(first)
    doc = json.load(open(first))
    doc["metadata"].update(timestamp="2024-05-01T12:00:00.000001Z", parent_uuid="p", git_commit="abc",
                           custom={"run": {"b": [1, -2, 0.5, None, True, "t\u00e9\n\"x\""]}, "a": 1})
    with open(first, "w") as f:
        json.dump(doc, f)
    h5 = str(tmp_path / "b.h5")
    TavrelData.from_json(first).to_hdf5(h5)
    with h5py.File(h5, "r") as f:
        assert f["metadata"].attrs["timestamp"] == "2024-05-01T12:00:00.000001+00:00"
        custom = f["metadata"].attrs["custom"]
        assert " " not in custom and json.loads(custom) == doc["metadata"]["custom"]
    second = str(tmp_path / "c.json")
    TavrelData.from_hdf5(h5).to_json(second)
    assert json.load(open(second)) == doc


def test_custom_single_entry_text(tmp_path):
    src = str(tmp_path / "a.json")
    record().to_json(src)
    doc = json.load(open(src))
    doc["metadata"]["custom"] = {"a": 1}
    json.dump(doc, open(src, "w"))
    path = str(tmp_path / "r.h5")
    TavrelData.from_json(src).to_hdf5(path)
    with h5py.File(path, "r") as f:
        assert f["metadata"].attrs["custom"] == '{"a":1}'


# ---- refused writes leave the old file as it was -------------------------------------------------------

def set_homo(value):
    d = record()
    d.set_reference_results(0.0, [], [], value, 0)
    return d


def set_lumo(value):
    d = record()
    d.set_reference_results(0.0, [], [], 0, value)
    return d


def set_iterations(value):
    d = record()
    d.set_gw_results([1.0], [1.0], True, value)
    return d


REFUSED = [
    (lambda: record(mol=molecule(natoms=BIG)), "natoms overflow"),
    (lambda: record(mol=molecule(multiplicity=BIG)), "multiplicity overflow"),
    (lambda: record(mol=molecule(atomic_numbers=[8, BIG, 1])), "atomic number overflow"),
    (lambda: TavrelData(molecule(), dict(ao_basis="a", n_ao=BIG, aux_basis="b", n_aux=0), params()),
     "n_ao overflow"),
    (lambda: TavrelData(molecule(), dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=BIG), params()),
     "n_aux overflow"),
    (lambda: record(par=params(convergence=dict(energy_tol=1, density_tol=1, max_iterations=BIG))),
     "max_iterations overflow"),
    (lambda: record(par=params(frequency=dict(grid_type="g", n_points=BIG, eta=0.1))), "n_points overflow"),
    (lambda: set_homo(BIG), "homo overflow"),
    (lambda: set_lumo(BIG), "lumo overflow"),
    (lambda: set_iterations(BIG), "iterations overflow"),
    (lambda: record(mol=molecule(natoms=2**31 - 1)),  # passes its range check, then fails at the list
     "shape mismatch writing dataset `/molecule/atomic_numbers`: the dataset is [2147483647], the data [3]"),
    (lambda: record(mol=molecule(atomic_numbers=[8, 1])),
     "shape mismatch writing dataset `/molecule/atomic_numbers`: the dataset is [3], the data [2]"),
    (lambda: record(mol=molecule(coordinates=[[0.0, 0.0, 0.0]] * 2)),
     "length mismatch writing dataset `/molecule/coordinates`: the dataset holds 9 elements, the data 6"),
    (lambda: record(mol=molecule(natoms=0, symbols=[], atomic_numbers=[], coordinates=[[0.0, 0.0, 0.0]])),
     "length mismatch writing dataset `/molecule/coordinates`: the dataset holds 0 elements, the data 3"),
    (lambda: record(mol=molecule(symbols=["O", "H,H"])), "element symbol `H,H` contains a comma"),
    (lambda: record(mol=molecule(symbols=["O", "H"])), "the molecule has 2 element symbols for 3 atoms"),
    (lambda: record(mol=molecule(natoms=1, symbols=[], atomic_numbers=[1], coordinates=[[0.0, 0.0, 0.0]])),
     "the molecule has 0 element symbols for 1 atom"),
    (lambda: record(mol=molecule(natoms=1, symbols=[""], atomic_numbers=[1], coordinates=[[0.0, 0.0, 0.0]])),
     "a single empty element symbol cannot be stored (it reads back as no symbols)"),
    (lambda: record(mol=molecule(symbols=["O", "H\0", "H"])),
     "string error: variable length string with internal null"),
    (lambda: record(mol=molecule(symmetry="C\0")), "string error: variable length string with internal null"),
    (lambda: TavrelData(molecule(), dict(ao_basis="a\0", n_ao=0, aux_basis="b", n_aux=0), params()),
     "string error: variable length string with internal null"),
    (lambda: record(par=params(frequency=dict(grid_type="\0", n_points=1, eta=0.1))),
     "string error: variable length string with internal null"),
]


@pytest.mark.parametrize("make,text", REFUSED, ids=[r[1][:40] for r in REFUSED])
def test_refused_write_leaves_the_old_file(tmp_path, make, text):
    path = tmp_path / "r.h5"
    record().to_hdf5(str(path))
    before = path.read_bytes()
    d = make()
    raises_io(lambda: d.to_hdf5(str(path)), "Failed to write HDF5: " + text)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["r.h5"]  # no temporary file left behind


def test_year_outside_0_to_9999_is_refused_on_write(tmp_path):
    # 0000-01-01T00:00:00+01:00 is the last hour of year -1 in UTC: the JSON form reads it, no RFC 3339
    # text with "+00:00" holds it.
    src = tmp_path / "a.json"
    record().to_json(str(src))
    doc = json.load(open(src))
    doc["metadata"]["timestamp"] = "0000-01-01T00:00:00+01:00"
    json.dump(doc, open(src, "w"))
    d = TavrelData.from_json(str(src))
    path = tmp_path / "r.h5"
    raises_io(lambda: d.to_hdf5(str(path)), "Failed to write HDF5: timestamp year out of range")
    assert sorted(os.listdir(tmp_path)) == ["a.json"]


def test_writing_replaces_an_existing_file_whole(tmp_path):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as f:
        f["stale"] = np.arange(4.0)
    record(gw=False).to_hdf5(path)
    with h5py.File(path, "r") as f:
        assert "stale" not in f and "gw" not in f["results"]


def test_paths_that_cannot_be_written_or_read(tmp_path):
    d = record()
    raises_io(lambda: d.to_hdf5(str(tmp_path / "missing" / "r.h5")), "Failed to write HDF5: Failed to create HDF5 file")
    raises_io(lambda: d.to_hdf5(str(tmp_path)), "Failed to write HDF5: Failed to create HDF5 file")
    # a NUL character is refused whole: nothing is created at the part before it
    raises_io(lambda: d.to_hdf5(str(tmp_path / "a\0b")), "Failed to write HDF5: Failed to create HDF5 file")
    raises_io(lambda: TavrelData.from_hdf5(str(tmp_path / "a\0b")), "Failed to read HDF5: Failed to open HDF5 file")
    assert os.listdir(tmp_path) == []
    raises_io(lambda: TavrelData.from_hdf5(str(tmp_path / "none.h5")), "Failed to read HDF5: Failed to open HDF5 file")
    (tmp_path / "plain.h5").write_text("not hdf5")
    raises_io(lambda: TavrelData.from_hdf5(str(tmp_path / "plain.h5")), "Failed to read HDF5: Failed to open HDF5 file")


def make_path(tmp_path, kind):
    """A path of `kind` in tmp_path that is no readable record file."""
    path = str(tmp_path / kind)
    if kind == "directory":
        os.mkdir(path)
    elif kind == "device":
        if os.getuid() != 0:
            pytest.skip("making a device node needs root")
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "loop":
        os.symlink(path + "2", path)
        os.symlink(path, path + "2")
    elif kind == "not HDF5":
        with open(path, "w") as f:
            f.write("not hdf5")
    return path


READ_CAUSES = {
    "missing": "No such file or directory",
    "directory": "Is a directory",
    "device": "it is a character device, not a regular file",
    "FIFO": "it is a FIFO, not a regular file",
    "loop": "Too many levels of symbolic links",
    "not HDF5": "file signature not found",
}


@pytest.mark.parametrize("kind", list(READ_CAUSES))
def test_a_failed_open_keeps_its_message_and_names_path_and_reason_in_its_cause(tmp_path, kind):
    path = make_path(tmp_path, kind)
    with pytest.raises(OSError) as info:
        TavrelData.from_hdf5(path)
    assert type(info.value) is OSError and info.value.args == ("Failed to read HDF5: Failed to open HDF5 file",)
    cause = info.value.__cause__
    assert type(cause) is OSError and cause.args == (f"cannot open file `{path}`: {READ_CAUSES[kind]}",)
    assert info.value.__suppress_context__ and cause.__cause__ is None


@pytest.mark.parametrize("call,text", [
    (lambda: record().to_hdf5(5), "argument 'path': 'int' object cannot be converted to 'str'"),
    (lambda: TavrelData.from_hdf5(path=b"r.h5"), "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (lambda: TavrelData.from_hdf5(), "TavrelData.from_hdf5() missing 1 required positional argument: 'path'"),
    (lambda: record().to_hdf5("a", "b"), "TavrelData.to_hdf5() takes 1 positional argument but 2 were given"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


# ---- reading --------------------------------------------------------------------------------------------

@pytest.fixture
def good(tmp_path):
    path = str(tmp_path / "r.h5")
    record().to_hdf5(path)
    return path


def edit(path, fn):
    with h5py.File(path, "r+") as f:
        fn(f)


def put(name, value, dtype="<i4"):
    def fn(f):
        del f[name]
        f.create_dataset(name, data=np.array(value, dtype=dtype))
    return fn


def put_attr(group, name, value):
    def fn(f):
        f[group].attrs[name] = value
    return fn


def remove(name, attr=None):
    def fn(f):
        if attr is None:
            del f[name]
        else:
            del f[name].attrs[attr]
    return fn


def is_error(text):
    return lambda msg: msg == "Failed to read HDF5: " + text


def starts(text):
    return lambda msg: msg.startswith("Failed to read HDF5: " + text)


BAD_FILES = [
    (put("molecule/natoms", -1), is_error("Invalid natoms value")),
    (put("molecule/multiplicity", -1), is_error("Invalid multiplicity value")),
    (put("basis/n_ao", -1), is_error("Invalid n_ao value")),
    (put("basis/n_aux", -2), is_error("Invalid n_aux value")),
    (put("parameters/convergence/max_iterations", -1), is_error("Invalid max_iterations value")),
    (put("parameters/frequency/n_points", -1), is_error("Invalid n_points value")),
    (put("results/reference/homo", -1), is_error("Invalid homo value")),
    (put("results/reference/lumo", -1), is_error("Invalid lumo value")),
    (put("molecule/atomic_numbers", [8, -1, 1]), is_error("Invalid atomic number")),
    (put("molecule/natoms", 4), starts("dataset `/molecule/coordinates` holds 9 values")),
    (put("molecule/natoms", 2**31 - 1), starts("dataset `/molecule/coordinates` holds 9 values")),
    (put("molecule/natoms", 3.0, "<f8"), starts("dataset `/molecule/natoms`")),
    (put("molecule/natoms", [3], "<i4"), is_error("dataset `/molecule/natoms` is not scalar")),
    (put("molecule/natoms", 2**40, "<i8"), starts("dataset `/molecule/natoms` holds 1099511627776")),
    (put("molecule/coordinates", ["a", "b"], h5py.string_dtype()), starts("dataset `/molecule/coordinates`")),
    (remove("results/timings"), is_error("group `/results/timings` not found")),
    (remove("results/timings/total_time"), is_error("dataset `/results/timings/total_time` not found")),
    (remove("parameters/convergence"), is_error("group `/parameters/convergence` not found")),
    (remove("metadata", "uuid"), is_error("attribute `uuid` of `/metadata` not found")),
    (remove("molecule", "symbols"), is_error("attribute `symbols` of `/molecule` not found")),
    (put_attr("metadata", "uuid", 5), starts("attribute `uuid` of `/metadata`")),
    (put_attr("metadata", "uuid", np.void(b"\xff\xfe")), starts("attribute `uuid` of `/metadata`")),
    (put_attr("molecule", "symbols", np.bytes_(b"O,\xff")),
     is_error("attribute `symbols` of `/molecule` is not valid UTF-8")),
    (put_attr("molecule", "symbols", np.array(b"O\0,H,H", dtype="S6")),
     is_error("attribute `symbols` of `/molecule` holds a text with a NUL character inside it")),
    (put_attr("molecule", "symbols", "O,H,H,H"),
     is_error("attribute `symbols` of `/molecule` holds 4 element symbols for 3 atoms")),
    (put_attr("molecule", "symbols", "O,H"),
     is_error("attribute `symbols` of `/molecule` holds 2 element symbols for 3 atoms")),
    (put_attr("basis", "ao_basis", np.bytes_(b"def2\xffsvp")),
     is_error("attribute `ao_basis` of `/basis` is not valid UTF-8")),
    (put_attr("metadata", "uuid", np.array(b"1234\0abcd", dtype="S12")),
     is_error("attribute `uuid` of `/metadata` holds a text with a NUL character inside it")),
    (put_attr("parameters/frequency", "grid_type", np.array(b"gauss\0x", dtype="S8")),
     is_error("attribute `grid_type` of `/parameters/frequency` holds a text with a NUL character inside it")),
    (put_attr("parameters", "calculation_type", "EvGW"), is_error("expected value at line 1 column 1")),
    (put_attr("parameters", "calculation_type", '"EvGW" x'), is_error("trailing characters at line 1 column 8")),
    (put_attr("parameters", "calculation_type", '"evgw"'),
     starts("unknown variant `evgw`, expected one of `G0W0`, `EvGW`, `ScGW`, `BSE`, `GWBSE`")),
]


@pytest.mark.parametrize("fn,check", BAD_FILES, ids=range(len(BAD_FILES)))
def test_reader_messages(good, fn, check):
    edit(good, fn)
    before = open(good, "rb").read()
    with pytest.raises(OSError) as info:
        TavrelData.from_hdf5(good)
    assert type(info.value) is OSError and len(info.value.args) == 1
    assert check(info.value.args[0]), info.value.args[0]
    assert open(good, "rb").read() == before


TIMESTAMPS = [
    ("2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00+00:00"),
    ("2024-01-01 12:00:00Z", "2024-01-01T12:00:00+00:00"),
    ("2024-01-01t12:00:00z", "2024-01-01T12:00:00+00:00"),
    ("2024-02-29T23:30:00.5-00:30", "2024-03-01T00:00:00.500+00:00"),
    ("2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00.123456789+00:00"),
    ("2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"),  # a leap second: the next minute's first second
    ("0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"),
    ("9999-12-31T23:59:59-23:59", None),  # a valid instant in year 10000: read, but no file can hold it
]
BAD_TIMESTAMPS = ["2024-01-01T12:00:00Z ", "2024-01-01T12:00:00", "2024-01-01T12:00:00UTC", "2024-01-01T12:00:00+0100",
                  "2024-01-01T12:00:00+24:00", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                  "2024-01-01T24:00:00Z", "2024-01-01T12:60:00Z", "2024-01-01T12:00:61Z", "2024-01-01T12:00:00.Z",
                  "+10000-01-01T00:00:00Z", "-0001-01-01T00:00:00Z", "24-01-01T12:00:00Z", "2024-01-01X12:00:00Z", ""]


@pytest.mark.parametrize("text,expected", TIMESTAMPS)
def test_timestamps_read(good, tmp_path, text, expected):
    edit(good, put_attr("metadata", "timestamp", text))
    back = TavrelData.from_hdf5(good)
    if expected is None:
        raises_io(lambda: back.to_hdf5(str(tmp_path / "y.h5")), "Failed to write HDF5: timestamp year out of range")
    else:
        assert back.get_metadata()["timestamp"] == expected


@pytest.mark.parametrize("text", BAD_TIMESTAMPS)
def test_timestamps_refused(good, text):
    edit(good, put_attr("metadata", "timestamp", text))
    raises_io(lambda: TavrelData.from_hdf5(good), "Failed to read HDF5: Failed to parse timestamp")


def test_optional_items_and_lenient_values(good):
    def fn(f):
        del f["results/gw/converged"]
        f["results/gw/converged"] = np.int32(7)
        del f["results/gw/iterations"]
        f["results/gw/iterations"] = np.int32(-3)
        del f["results/bse/dipole_moments"]
        f["results/bse/dipole_moments"] = np.arange(7.0)
        del f["molecule/atomic_numbers"]
        f["molecule/atomic_numbers"] = np.array([[8, 1], [1, 6]], dtype="<i4")
        del f["results/reference/occupations"]  # missing: empty
        f["metadata"].attrs["user"] = 5  # not a text: none
        f["metadata"].attrs["hostname"] = np.void(b"\xff")  # not a text: none
        f["metadata"].attrs["custom"] = "[1, 2]"  # not an object: empty map
    edit(good, fn)
    back = TavrelData.from_hdf5(good)
    res = back.get_results()
    assert res["gw"]["converged"] is True and res["gw"]["iterations"] == 0
    assert res["bse"]["dipole_moments"] == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    assert res["reference"]["occupations"] == []
    assert back.get_molecule()["atomic_numbers"] == [8, 1, 1, 6]
    meta = back.get_metadata()
    assert "user" not in meta and "hostname" not in meta and "custom" not in meta


def test_a_nul_inside_a_stored_variable_length_text_is_refused(tmp_path):
    # h5py cannot write such a text: the file's own bytes are changed ("OX,H" to "O\0,H" in its heap).
    path = str(tmp_path / "r.h5")
    two_atoms = molecule(natoms=2, symbols=["OX", "H"], atomic_numbers=[8, 1], coordinates=[[0.0] * 3] * 2)
    record(mol=two_atoms).to_hdf5(path)
    data = open(path, "rb").read()
    assert data.count(b"OX,H") == 1
    open(path, "wb").write(data.replace(b"OX,H", b"O\0,H"))
    with h5py.File(path, "r") as f:  # the independent reader sees the NUL
        assert f["molecule"].attrs.get_id("symbols").get_type().is_variable_str()
    raises_io(lambda: TavrelData.from_hdf5(path),
              "Failed to read HDF5: attribute `symbols` of `/molecule` holds a text with a NUL character inside it")


# The optional texts, which the reader may skip: one that is no readable text (not UTF-8, a NUL inside it)
# reads as absent.
@pytest.mark.parametrize("value", [np.bytes_(b"ho\xffst"), np.array(b"ho\0st", dtype="S6")], ids=["not UTF-8", "NUL"])
@pytest.mark.parametrize("group,name", [("metadata", "user"), ("metadata", "hostname"), ("metadata", "git_commit"),
                                        ("metadata", "parent_uuid"), ("molecule", "symmetry")])
def test_optional_texts_that_are_no_readable_text_read_as_absent(good, group, name, value):
    edit(good, put_attr(group, name, value))
    back = TavrelData.from_hdf5(good)
    assert name not in (back.get_metadata() if group == "metadata" else back.get_molecule())
    assert back.get_molecule()["symbols"] == ["O", "H", "H"]


@pytest.mark.parametrize("custom", ['{"a": 1} x', "{", "not json", '{"a": 1}{}', "\udcff"])
def test_custom_text_that_is_not_one_object_reads_as_empty(good, custom):
    value = custom.encode("utf-8", "surrogateescape") if "\udcff" in custom else custom
    edit(good, put_attr("metadata", "custom", value))
    assert "custom" not in TavrelData.from_hdf5(good).get_metadata()


def test_missing_result_groups_read_as_none(good):
    edit(good, lambda f: (remove("results/gw")(f), remove("results/bse")(f)))
    res = TavrelData.from_hdf5(good).get_results()
    assert "gw" not in res and "bse" not in res


def test_present_result_groups_with_empty_lists_stay_present(tmp_path):
    path = str(tmp_path / "r.h5")
    d = record()
    d.set_gw_results([], [], True, 2)
    d.set_bse_results([], [], [[1.0, 2.0, 3.0]])
    d.to_hdf5(path)
    with h5py.File(path, "r") as f:
        assert sorted(f["results/gw"]) == ["converged", "iterations"]
        assert sorted(f["results/bse"]) == ["dipole_moments"]
    res = TavrelData.from_hdf5(path).get_results()
    assert res["gw"] == dict(qp_energies=[], z_factors=[], converged=True, iterations=2)
    assert res["bse"] == dict(excitation_energies=[], oscillator_strengths=[], dipole_moments=[[1.0, 2.0, 3.0]])


@pytest.mark.parametrize("symbols", [[], ["H"], ["", "H"], ["Xx", "", "Y"]])
def test_symbols_round_trip(tmp_path, symbols):
    path = str(tmp_path / "r.h5")
    n = len(symbols)
    record(mol=molecule(natoms=n, symbols=symbols, atomic_numbers=[1] * n,
                        coordinates=[[0.0, 0.0, 0.0]] * n)).to_hdf5(path)
    assert TavrelData.from_hdf5(path).get_molecule()["symbols"] == symbols


def test_huge_stored_extents_are_refused_without_allocating(good):
    def fn(f):
        del f["molecule/coordinates"]
        f.create_dataset("molecule/coordinates", shape=(2**40, 3), chunks=(1024, 3), dtype="<f8")
        f.create_dataset("results/reference/orbital_energies_big", shape=(2**50,), chunks=(1024,), dtype="<f8")
    edit(good, fn)
    with pytest.raises(OSError) as info:
        TavrelData.from_hdf5(good)
    text = info.value.args[0]
    assert text.startswith("Failed to read HDF5: dataset `/molecule/coordinates` [1099511627776, 3] is larger than")
    # an optional list that cannot be held fails the read too
    edit(good, lambda f: (remove("molecule/coordinates")(f),
                          f.create_dataset("molecule/coordinates", data=np.zeros((3, 3))),
                          remove("results/reference/orbital_energies")(f),
                          f.move("results/reference/orbital_energies_big", "results/reference/orbital_energies")))
    with pytest.raises(OSError, match=r"^Failed to read HDF5: dataset `/results/reference/orbital_energies` "
                                      r"\[1125899906842624\] is larger than the memory"):
        TavrelData.from_hdf5(good)
