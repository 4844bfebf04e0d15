"""Damaged HDF5 files through the readers: every read gives the data or an OSError, and never takes the
process down. Each file is one the writers made, with a few bytes changed (cases found by random byte
changes; each one crashed the HDF5 1.10 library). Every case runs in its own interpreter, so a crash is a
failed test, not a dead test run."""
import json

import pytest

from conftest import run_python

# Builds the file of a kind in `path` (the same bytes on every machine: the record's provenance is fixed),
# changes it and runs that kind's reads; prints the outcome of each read.
CHILD = r"""
import json, sys
import numpy as np
import tavrel

kind, path, patch = KIND, PATH, PATCH
T = tavrel.TavrelData
d = T(dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0, multiplicity=1),
      dict(ao_basis="a", n_ao=0, aux_basis="b", n_aux=0),
      dict(calculation_type="G0W0", convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),
           frequency=dict(grid_type="g", n_points=1, eta=0.1)))
rng = np.random.default_rng(0)
if kind == "record":
    mol = dict(natoms=3, symbols=["O", "H", "H"], atomic_numbers=[8, 1, 1],
               coordinates=[[0.0, 0.0, 0.1173], [0.0, 0.7572, -0.4692], [0.0, -0.7572, -0.4692]],
               charge=0, multiplicity=1)
    par = dict(calculation_type="EvGW", convergence=dict(energy_tol=1e-6, density_tol=1e-5, max_iterations=30),
               frequency=dict(grid_type="gauss_legendre", n_points=100, eta=0.01))
    r = T(mol, dict(ao_basis="def2-SVP", n_ao=24, aux_basis="def2-SVP-RI", n_aux=84), par)
    r.set_reference_results(-76.2, list(np.linspace(-20.0, 1.0, 5)), [2.0] * 3 + [0.0] * 2, 2, 3)
    r.set_gw_results(list(np.linspace(-0.5, 0.3, 5)), [0.9] * 5, True, 7)
    r.set_bse_results([0.3, 0.35], [0.1, 0.0], [[0.1, 0.2, 0.3], [-1.0, 0.0, 2.5]])
    r.to_json(path + ".json")
    j = json.load(open(path + ".json"))
    j["metadata"].update(tavrel_version="9.9.9", hostname="vm", timestamp="2026-01-01T00:00:00Z",
                         uuid="00000000-0000-4000-8000-000000000000")
    json.dump(j, open(path + ".json", "w"))
    T.from_json(path + ".json").to_hdf5(path)
    reads = [lambda: T.from_hdf5(path).get_results()]
elif kind == "array":
    d.save_array_to_hdf5(path, "x", np.arange(12.0).reshape(3, 4))
    reads = [lambda: d.load_array_from_hdf5(path, "x"), lambda: d.load_array_from_hdf5(path, "x", True)]
elif kind == "array-gzip":
    d.save_array_to_hdf5(path, "g/x", np.arange(60.0).reshape(3, 4, 5), [2, 2, 5], 4)
    reads = [lambda: d.load_array_from_hdf5(path, "g/x"), lambda: d.load_array_from_hdf5(path, "g/x", True)]
elif kind == "df-pair":
    d.save_df_tensors(path, rng.normal(size=(4, 3, 3)), np.eye(4), "gzip", 4)
    reads = [lambda: d.load_df_tensors(path), lambda: d.load_df_tensors(path, True)]
else:
    m = rng.normal(size=(5, 5))
    tavrel.DFTensorsHDF5(m + m.T, rng.normal(size=(5, 6)), rng.normal(size=(2, 5)), rng.normal(size=(4, 5)),
                         5, 3, 2, 1, "def2-svp-ri", "def2-svp").save_hdf5(path)
    reads = [lambda: tavrel.DFTensorsHDF5.load_hdf5(path)]
data = bytearray(open(path, "rb").read())
for offset, old, new in patch:
    if offset < 0:  # the local heap's data-size field: 8 bytes, 8 after its signature
        offset = data.index(b"HEAP") + 8
        old = bytes(data[offset:offset + 8])
    assert bytes(data[offset:offset + len(new)]) == old, ("the written file changed", offset)
    data[offset:offset + len(new)] = new
open(path, "wb").write(data)
outcomes = []
for read in reads:
    try:
        read()
        outcomes.append("read")
    except OSError:
        outcomes.append("OSError")
print(json.dumps(outcomes))
"""

FF = b"\xff" * 8


def b(*values):
    return bytes(values)


# (kind, [(offset, bytes there, bytes written)]): offsets into the file the child writes.
CASES = [
    ("array", [(-1, None, FF)]),  # local heap data size 2**64 - 1
    ("array-gzip", [(1926, b(0), b(69))]),
    ("array-gzip", [(2024, b(0), b(210))]),
    ("array-gzip", [(2028, b(0), b(216))]),
    ("df-pair", [(128, b(168, 2, 0, 0, 0, 0, 0, 0), FF)]),
    ("df-pair", [(895, b(0), b(4))]),
    ("df-pair", [(997, b(0), b(220))]),
    ("df-pair", [(6662, b(0), b(200))]),
    ("df-pair", [(6745, b(2, 3, 200), b(0, 0, 0))]),
    ("df-pair", [(6761, b(0), b(230))]),
    ("df-tensor", [(1408, b(136, 5, 0, 0, 0, 0, 0, 0), FF)]),
    ("df-tensor", [(5345, b(0), b(174))]),
    ("df-tensor", [(5349, b(0), b(17))]),
    ("df-tensor", [(5407, b(0), b(255))]),
    ("df-tensor", [(11497, b(0), b(104))]),
    ("record", [(6246, b(0), b(191))]),
    ("record", [(6319, b(0), b(16))]),
    ("record", [(16095, b(0), b(211))]),
    ("record", [(31031, b(0), b(19))]),
    ("record", [(34646, b(0), b(222))]),
]


@pytest.mark.parametrize("kind,patch", CASES, ids=[f"{k}-{p[0][0] if p[0][0] >= 0 else 'heap-size'}"
                                                   for k, p in CASES])
def test_damaged_file_reads_cleanly(tmp_path, kind, patch):
    code = (CHILD.replace("KIND", repr(kind)).replace("PATH", repr(str(tmp_path / "f.h5")))
            .replace("PATCH", repr(patch)))
    proc = run_python(code, check=False)
    assert proc.returncode == 0, f"the read ended the process ({proc.returncode}):\n{proc.stderr[-2000:]}"
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcomes and set(outcomes) <= {"read", "OSError"}
