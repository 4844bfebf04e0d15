"""The HDF5 access layer against h5py: files the layer writes (through the C++ test binary) read with h5py,
files h5py writes read by the layer, and h5py's own copy of the library beside the extension's in one process."""
import os
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from conftest import run_python  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
BINARY = os.path.join(ROOT, "build", "skbuild", "tavrel_cpp_tests")
UTF8 = "Wasser Ångström → H₂O"
MATRIX = np.array([0.5, -1.25, 3e-300, 1e300, -0.0, 7.0, 1, 2, 3, 4, 5, 6, 7, 8, 9]).reshape(5, 3)


def run_gtest(name, **env):
    if not os.path.exists(BINARY):
        pytest.skip("C++ test binary not built")
    proc = subprocess.run([BINARY, "--gtest_filter=H5." + name], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ] 1 test" in proc.stdout and "SKIPPED" not in proc.stdout, proc.stdout


def test_h5py_reads_what_the_layer_writes(tmp_path):
    path = str(tmp_path / "every.h5")
    run_gtest("EveryKindRoundTrips", TAVREL_H5_OUT=path)
    assert [p.name for p in tmp_path.iterdir()] == ["every.h5"]  # the temporary file was renamed
    with h5py.File(path, "r") as f:
        title = f.attrs.get_id("title")
        assert f.attrs["title"] == UTF8
        assert tuple(h5py.check_string_dtype(title.dtype)) == ("utf-8", None)
        assert title.shape == ()
        assert f.attrs.get_id("count").dtype == np.dtype("<u8") and f.attrs["count"] == 2**64 - 1
        g = f["results/gw"]
        for name, dtype, value in [("iterations", "<i4", -3), ("naux", "<u8", 2**40), ("energy", "<f8", -76.25)]:
            assert g[name].dtype == np.dtype(dtype) and g[name].shape == () and g[name][()] == value
            assert g[name].chunks is None
        assert g.attrs.get_id("i32").dtype == np.dtype("<i4") and g.attrs["i32"] == -7
        assert g.attrs["f64"] == 2.5 and list(g.attrs["f64_list"]) == [1.5, -2.5]
        z = g["atomic_numbers"]
        assert z.dtype == np.dtype("<i4") and z.chunks is None and z.compression is None
        assert list(z[()]) == [1, 8, -1]
        m = g["matrix"]
        assert m.dtype == np.dtype("<f8") and m.shape == (5, 3) and m.maxshape == (5, 3)
        assert m.chunks == (2, 3)
        assert (m.compression, m.compression_opts, m.shuffle, m.fletcher32) == ("gzip", 6, True, True)
        dcpl = m.id.get_create_plist()
        order = [dcpl.get_filter(i)[0] for i in range(dcpl.get_nfilters())]
        assert order == [h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_DEFLATE, h5py.h5z.FILTER_FLETCHER32]
        np.testing.assert_array_equal(m[()], MATRIX)
        assert np.signbit(m[1, 1])
        assert m.attrs["description"] == "2-center metric (P|Q)"
        names = f["names"]
        assert tuple(h5py.check_string_dtype(names.dtype)) == ("utf-8", None)
        assert [s.decode() for s in names[()]] == ["H", UTF8, ""]


def test_layer_reads_what_h5py_writes(tmp_path):
    path = str(tmp_path / "foreign.h5")
    with h5py.File(path, "w") as f:
        f.attrs["vl"] = UTF8
        f.attrs["fixed"] = np.bytes_(b"abc")
        g = f.create_group("g")
        g.create_dataset("matrix", data=MATRIX, chunks=(4, 1), compression="gzip", shuffle=True, fletcher32=True)
        g["n"] = np.uint64(42)
        g["z"] = np.array([1, 8], dtype=np.int16)  # the layer converts narrower integers
        f.create_dataset("texts", data=["a", UTF8], dtype=h5py.string_dtype())
    run_gtest("ReadsForeignFile", TAVREL_H5_IN=path)


def test_two_library_copies_in_one_process(tmp_path):
    """h5py's bundled library and the copy linked into the extension, loaded side by side in either order:
    a file the extension writes is read by h5py and the other way round. The extension exports none of the
    library's symbols, so neither copy can bind to the other's, and its copy is 1.14 or later."""
    code = """
import ctypes, re
import numpy as np
ORDER
ext = tavrel.__file__
lib = ctypes.CDLL(ext, mode=ctypes.RTLD_LOCAL)
assert not any(hasattr(lib, name) for name in ("H5open", "H5Fopen", "H5Dread", "H5get_libversion"))
version = re.search(rb"HDF5 library version: (\\d+)\\.(\\d+)", open(ext, "rb").read())
assert tuple(map(int, version.groups())) >= (1, 14), version.group(0)
d = tavrel.TavrelData(dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1),
                      dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
                      dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
                           frequency=dict(grid_type="g", n_points=1, eta=0.1)))
path = PATH
d.save_array_to_hdf5(path + "/ext.h5", "x", np.arange(6.0))
with h5py.File(path + "/ext.h5", "r") as f:
    assert f["x"][()].tolist() == list(range(6))
with h5py.File(path + "/py.h5", "w") as f:
    f["y"] = np.arange(4.0) - 1
assert d.load_array_from_hdf5(path + "/py.h5", "y").tolist() == [-1, 0, 1, 2]
print("ok")
"""
    for order in ("import h5py, tavrel", "import tavrel, h5py"):
        proc = run_python(code.replace("ORDER", order).replace("PATH", repr(str(tmp_path))))
        assert proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr
