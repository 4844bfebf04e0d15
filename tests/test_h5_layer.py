"""The HDF5 access layer against h5py: files the layer writes (through the C++ test binary) read with h5py,
files h5py writes read by the layer, and h5py's own copy of the library beside the system's in one process."""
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
    """h5py's bundled library and the system library tavrel links, loaded side by side in either order:
    a file made by the system copy is read by h5py and the other way round."""
    code = """
import ctypes
ORDER
lib = ctypes.CDLL("libhdf5_serial.so.103", mode=ctypes.RTLD_LOCAL)
major, minor, rel = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
lib.H5get_libversion(ctypes.byref(major), ctypes.byref(minor), ctypes.byref(rel))
assert (major.value, minor.value) == (1, 10), (major.value, minor.value)
assert h5py.version.hdf5_version_tuple[:2] != (1, 10)  # two distinct copies
lib.H5Fcreate.restype = ctypes.c_int64
lib.H5Fcreate.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int64, ctypes.c_int64]
lib.H5Fclose.argtypes = [ctypes.c_int64]
lib.H5Fopen.restype = ctypes.c_int64
lib.H5Fopen.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int64]
path = PATH
fid = lib.H5Fcreate(path.encode() + b"/sys.h5", 2, 0, 0)  # H5F_ACC_TRUNC, default property lists
assert fid >= 0 and lib.H5Fclose(fid) >= 0
with h5py.File(path + "/sys.h5", "r") as f:
    assert list(f.keys()) == []
with h5py.File(path + "/py.h5", "w") as f:
    f["x"] = 1.0
fid = lib.H5Fopen(path.encode() + b"/py.h5", 0, 0)  # read-only
assert fid >= 0 and lib.H5Fclose(fid) >= 0
print("ok")
"""
    for order in ("import h5py, tavrel", "import tavrel, h5py"):
        proc = run_python(code.replace("ORDER", order).replace("PATH", repr(str(tmp_path))))
        assert proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr
