"""tavrel.TavrelData: the calculation record behind its Python methods."""
import datetime
import errno
import inspect
import json
import math
import os
import uuid

import numpy as np
import pytest

import tavrel
from conftest import record_inputs, run_python

TavrelData = tavrel.TavrelData


def molecule(**over):
    return record_inputs(molecule=over)[0]


def basis(**over):
    return record_inputs(basis=over)[1]


def params(**over):
    return record_inputs(params=over)[2]


def make(mol=None, bas=None, par=None):
    return TavrelData(mol or molecule(), bas or basis(), par or params())


def raises(exc, call, text=None):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text if exc is not KeyError else info.value.args == (text,)
    return info.value


# ---- constructor --------------------------------------------------------------------------------------

def test_a_new_record_holds_the_inputs_and_initial_results():
    d = make(par=params(gw_params={"n_states": 4, "linearization": "Z"}, bse_params={"tda": True}))
    assert d.get_molecule() == molecule()
    assert d.get_basis() == basis()
    p = d.get_parameters()
    assert p["calculation_type"] == "GWBSE"
    assert p["convergence"] == dict(density_tol=1e-5, diis_space=8, energy_tol=1e-6, max_iterations=30,
                                    use_diis=False)
    assert p["frequency"] == dict(eta=0.01, grid_type="gauss_legendre", n_points=100, omega_max=None)
    assert p["gw_params"] == dict(analytic_continuation=False, contour_deformation=False, linearization="Z",
                                  max_iter=50, n_states=4, starting_point="G0W0")
    assert p["bse_params"] == dict(kernel="TDA", n_excitations=10, tda=True, triplets=False)
    assert d.get_results() == {"reference": dict(energy=0.0, orbital_energies=[], occupations=[], homo=0, lumo=0),
                               "timings": {"total_time": 0.0}}
    assert d.array_cache is None


GW_DEFAULTS = dict(analytic_continuation=False, contour_deformation=False, linearization="Newton", max_iter=50,
                   n_states=10, starting_point="G0W0")


@pytest.mark.parametrize("over,path,expected", [
    # absent or not a dictionary: no GW settings
    ({}, ("gw_params",), None),
    ({"gw_params": None}, ("gw_params",), None),
    ({"gw_params": []}, ("gw_params",), None),
    ({"bse_params": 5}, ("bse_params",), None),
    ({"gw_params": {}}, ("gw_params",), GW_DEFAULTS),
    # values that do not convert keep their defaults, silently
    ({"gw_params": {"n_states": -1}}, ("gw_params", "n_states"), 10),
    ({"gw_params": {"n_states": 2.0}}, ("gw_params", "n_states"), 10),
    ({"gw_params": {"n_states": np.int32(7)}}, ("gw_params", "n_states"), 7),
    ({"gw_params": {"contour_deformation": 1}}, ("gw_params", "contour_deformation"), False),
    ({"gw_params": {"contour_deformation": np.bool_(True)}}, ("gw_params", "contour_deformation"), True),
    ({"gw_params": {"starting_point": b"PBE"}}, ("gw_params", "starting_point"), "G0W0"),
    ({"gw_params": {"starting_point": "\ud800"}}, ("gw_params", "starting_point"), "G0W0"),
    ({"bse_params": {"n_excitations": 2**64}}, ("bse_params", "n_excitations"), 10),
    ({"bse_params": {"kernel": "full", "triplets": True}}, ("bse_params",),
     dict(kernel="full", n_excitations=10, tda=False, triplets=True)),
    ({"convergence": dict(energy_tol=1, density_tol=1, max_iterations=1, use_diis=1)}, ("convergence", "use_diis"),
     False),
    ({"convergence": dict(energy_tol=1, density_tol=1, max_iterations=1, use_diis=True)},
     ("convergence", "use_diis"), True),
    ({"convergence": dict(energy_tol=1, density_tol=1, max_iterations=1, diis_space=None)},
     ("convergence", "diis_space"), 8),
    ({"convergence": dict(energy_tol=1, density_tol=1, max_iterations=1, diis_space=12)},
     ("convergence", "diis_space"), 12),
    ({"frequency": dict(grid_type="g", n_points=1, eta=0.1, omega_max=None)}, ("frequency", "omega_max"), None),
    ({"frequency": dict(grid_type="g", n_points=1, eta=0.1, omega_max="big")}, ("frequency", "omega_max"), None),
    ({"frequency": dict(grid_type="g", n_points=1, eta=0.1, omega_max=5)}, ("frequency", "omega_max"), 5.0),
    # reported: non-finite floats as None, sizes from 2**63 on as floats
    ({"frequency": dict(grid_type="g", n_points=1, eta=0.1, omega_max=math.inf)}, ("frequency", "omega_max"), None),
    ({"frequency": dict(grid_type="g", n_points=1, eta=math.nan)}, ("frequency", "eta"), None),
    ({"frequency": dict(grid_type="g", n_points=2**63, eta=0.1)}, ("frequency", "n_points"), 9.223372036854776e18),
    ({"frequency": dict(grid_type="g", n_points=2**63 - 1, eta=0.1)}, ("frequency", "n_points"), 2**63 - 1),
])
def test_dictionary_defaults_and_parameter_values(over, path, expected):
    got = make(par=params(**over)).get_parameters()
    for key in path:
        got = got[key]
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("mol,bas,par,key", [
    ({}, {}, {}, "natoms"),
    (None, {}, None, "ao_basis"),
    (None, None, {"frequency": {}}, "calculation_type"),
    *[({k: v for k, v in molecule().items() if k != key}, None, None, key) for key in ("natoms", "symbols", "atomic_numbers", "coordinates", "charge", "multiplicity")],
    *[(None, {k: v for k, v in basis().items() if k != key}, None, key)
      for key in ("ao_basis", "n_ao", "aux_basis", "n_aux")],
    (None, None, {k: v for k, v in params().items() if k != "convergence"}, "convergence"),
    (None, None, {k: v for k, v in params().items() if k != "frequency"}, "frequency"),
    (None, None, params(convergence=dict(density_tol=1, max_iterations=1)), "energy_tol"),
    (None, None, params(convergence=dict(energy_tol=1, max_iterations=1)), "density_tol"),
    (None, None, params(convergence=dict(energy_tol=1, density_tol=1)), "max_iterations"),
    (None, None, params(frequency=dict(n_points=1, eta=0.1)), "grid_type"),
    (None, None, params(frequency=dict(grid_type="g", eta=0.1)), "n_points"),
    (None, None, params(frequency=dict(grid_type="g", n_points=1)), "eta"),
])
def test_required_keys(mol, bas, par, key):
    raises(KeyError, lambda: TavrelData(molecule() if mol is None else mol, basis() if bas is None else bas,
                                        params() if par is None else par), f"Missing '{key}' key")


@pytest.mark.parametrize("mol,par,exc,text", [
    # values read from the dictionaries fail with the conversion's own error, without an argument name
    (molecule(natoms="3"), None, TypeError, None),
    (molecule(natoms=3.0), None, TypeError, None),
    (molecule(natoms=-1), None, OverflowError, None),
    (molecule(symbols="OHH"), None, TypeError, None),
    (molecule(symbols={"O": 1}), None, TypeError, None),
    (molecule(symbols=["O", 1, "H"]), None, TypeError, None),
    (molecule(symbols=["O\ud800"]), None, UnicodeEncodeError, None),
    (molecule(atomic_numbers=[8, 2**32]), None, OverflowError, None),
    (molecule(atomic_numbers=[8, -1]), None, OverflowError, None),
    (molecule(charge=2**31), None, OverflowError, None),
    (molecule(charge=-2**31 - 1), None, OverflowError, None),
    (molecule(charge=None), None, TypeError, None),
    (molecule(multiplicity=-1), None, OverflowError, None),
    (molecule(multiplicity=2**32), None, OverflowError, None),
    (molecule(coordinates=((0.0, 0.0, 0.0),)), None, TypeError, None),
    (molecule(coordinates=[(0.0, 0.0, 0.0)]), None, TypeError, None),
    (molecule(coordinates=np.zeros((3, 3))), None, TypeError, None),
    (molecule(coordinates=[[0.0, 0.0, "x"]]), None, TypeError, None),
    (molecule(coordinates=[[0, 0, 0], [0, 0]]), None, ValueError, "Coordinates must be 3D"),
    (molecule(coordinates=[[0, 0, 0, 0], "not looked at"]), None, ValueError, "Coordinates must be 3D"),
    (None, params(calculation_type="g0w0"), ValueError, "Unknown calculation type: g0w0"),
    (None, params(calculation_type="G0W0 "), ValueError, "Unknown calculation type: G0W0 "),
    (None, params(calculation_type=1), TypeError, None),
    (None, params(calculation_type="nope", convergence=None), ValueError, "Unknown calculation type: nope"),
    (None, params(convergence=[1.0]), TypeError, None),
    (None, params(frequency="gl"), TypeError, None),
    (None, params(convergence=dict(energy_tol="1e-6", density_tol=1, max_iterations=1)), TypeError, None),
    (None, params(convergence=dict(energy_tol=1, density_tol=1, max_iterations=-3)), OverflowError, None),
    (None, params(frequency=dict(grid_type=None, n_points=1, eta=0.1)), TypeError, None),
])
def test_value_conversion_errors_carry_no_argument_name(mol, par, exc, text):
    e = raises(exc, lambda: make(mol=mol, par=par), text)
    assert not str(e).startswith("argument")


@pytest.mark.parametrize("args,text", [
    ((1, {}, {}), "argument 'molecule_dict': "),
    (({}, [], {}), "argument 'basis_dict': "),
    (({}, {}, None), "argument 'params_dict': "),
    (((), (), ()), "argument 'molecule_dict': "),  # the first one that is not a dictionary, before any key
    (({}, {}), "TavrelData.__new__() missing 1 required positional argument: 'params_dict'"),
    (({}, {}, {}, {}), "TavrelData.__new__() takes 3 positional arguments but 4 were given"),
])
def test_constructor_argument_errors(args, text):
    e = raises(TypeError, lambda: TavrelData(*args))
    assert str(e).startswith(text)


def test_constructor_keywords_and_dict_subclasses():
    class D(dict):
        pass

    d = TavrelData(params_dict=D(params()), basis_dict=basis(), molecule_dict=D(molecule()))
    assert d.get_basis() == basis()
    with pytest.raises(TypeError, match="unexpected keyword argument 'mol'"):
        TavrelData(mol={}, basis_dict={}, params_dict={})


def test_values_are_stored_unchecked_and_copied():
    coords = [[0, 1, 2]]
    mol = molecule(natoms=3, symbols=("O", "H"), atomic_numbers=np.array([8], dtype=np.int64), coordinates=coords,
                   charge=-2, multiplicity=np.uint8(3))
    d = make(mol=mol)
    coords[0][0] = 99
    got = d.get_molecule()
    assert got == dict(natoms=3, symbols=["O", "H"], atomic_numbers=[8], coordinates=[[0.0, 1.0, 2.0]], charge=-2,
                       multiplicity=3)
    assert type(got["coordinates"][0][0]) is float
    assert make(mol=molecule(natoms=3, symbols=["O", "H"], atomic_numbers=[8], coordinates=[])).get_molecule()[
        "coordinates"] == []
    # every call hands out new objects
    assert d.get_molecule()["symbols"] is not got["symbols"]


@pytest.mark.parametrize("symmetry,expected", [(None, None), (5, None), (b"C2v", None), ("C2v", "C2v")])
def test_symmetry(symmetry, expected):
    mol = molecule(symmetry=symmetry)
    keys = ["natoms", "symbols", "atomic_numbers", "coordinates", "charge", "multiplicity"]
    got = make(mol=mol).get_molecule()
    assert list(got) == keys + (["symmetry"] if expected else [])
    assert got.get("symmetry") == expected
    assert list(make(mol=molecule()).get_molecule()) == keys


def test_provenance():
    before = datetime.datetime.now(datetime.timezone.utc)
    a, b = make(), make()
    after = datetime.datetime.now(datetime.timezone.utc)
    meta = a.get_metadata()
    assert list(meta)[:3] == ["tavrel_version", "timestamp", "uuid"]
    assert set(meta) - {"tavrel_version", "timestamp", "uuid"} <= {"user", "hostname"}
    assert meta["tavrel_version"] == "0.6.0" == tavrel.__version__
    u = uuid.UUID(meta["uuid"])
    assert u.version == 4 and u.variant == uuid.RFC_4122 and str(u) == meta["uuid"]
    assert meta["uuid"] != b.get_metadata()["uuid"]
    assert meta["timestamp"].endswith("+00:00")
    t = datetime.datetime.fromisoformat(meta["timestamp"])  # fractions beyond microseconds are cut
    assert t.utcoffset() == datetime.timedelta(0)
    assert before - datetime.timedelta(microseconds=1) <= t <= after
    frac = meta["timestamp"][19:-6]
    assert frac == "" or (frac[0] == "." and len(frac) in (4, 7, 10))
    if "hostname" in meta:
        assert meta["hostname"] == os.uname().nodename
    # nothing changes provenance afterwards
    a.set_gw_results([1.0], [1.0], True, 1)
    assert a.get_metadata() == meta


@pytest.mark.parametrize("user,expected", [(None, "absent"), ("", ""), ("alice", "alice")])
def test_user_from_the_environment(user, expected):
    code = ("import tavrel\n"
            "d = tavrel.TavrelData(dict(natoms=0, symbols=[], atomic_numbers=[], coordinates=[], charge=0,"
            " multiplicity=1), dict(ao_basis='a', n_ao=0, aux_basis='b', n_aux=0), dict(calculation_type='G0W0',"
            " convergence=dict(energy_tol=1, density_tol=1, max_iterations=1),"
            " frequency=dict(grid_type='g', n_points=1, eta=0.1)))\n"
            "print(repr(d.get_metadata().get('user', 'absent')))\n")
    out = run_python(code, env={"USER": user}).stdout.strip().splitlines()[-1]
    assert out == repr(expected)


# ---- getters --------------------------------------------------------------------------------------------

def test_parameters_keys_in_byte_order_whatever_the_input_order():
    par = dict(reversed(list(params(gw_params={}, bse_params={}).items())))
    p = make(par=par).get_parameters()
    assert list(p) == ["bse_params", "calculation_type", "convergence", "frequency", "gw_params"]
    assert list(p["gw_params"]) == ["analytic_continuation", "contour_deformation", "linearization", "max_iter",
                                    "n_states", "starting_point"]
    assert list(p["bse_params"]) == ["kernel", "n_excitations", "tda", "triplets"]
    assert list(p["convergence"]) == ["density_tol", "diis_space", "energy_tol", "max_iterations", "use_diis"]
    assert list(p["frequency"]) == ["eta", "grid_type", "n_points", "omega_max"]
    p["convergence"]["energy_tol"] = 5.0
    assert make(par=par).get_parameters()["convergence"]["energy_tol"] == 1e-6


@pytest.mark.parametrize("kind", ["G0W0", "EvGW", "ScGW", "BSE", "GWBSE"])
def test_calculation_types(kind):
    assert make(par=params(calculation_type=kind)).get_parameters()["calculation_type"] == kind


def test_results_keys_follow_the_setters():
    d = make()
    assert list(d.get_results()) == ["reference", "timings"]
    d.set_bse_results([0.3], [0.1], [[0.0, 0.0, 1.0]])
    assert list(d.get_results()) == ["reference", "bse", "timings"]
    d.set_gw_results([-0.5, 0.2], [0.9], True, 7)
    r = d.get_results()
    assert list(r) == ["reference", "gw", "bse", "timings"]
    assert list(r["reference"]) == ["energy", "orbital_energies", "occupations", "homo", "lumo"]
    assert r["gw"] == dict(qp_energies=[-0.5, 0.2], z_factors=[0.9], converged=True, iterations=7)
    assert list(r["gw"]) == ["qp_energies", "z_factors", "converged", "iterations"]
    assert r["bse"] == dict(excitation_energies=[0.3], oscillator_strengths=[0.1], dipole_moments=[[0.0, 0.0, 1.0]])
    assert list(r["bse"]) == ["excitation_energies", "oscillator_strengths", "dipole_moments"]
    assert list(d.get_basis()) == ["ao_basis", "n_ao", "aux_basis", "n_aux"]


# ---- setters ----------------------------------------------------------------------------------------------

def test_setters_replace_only_what_they_name():
    d = make()
    d.set_gw_results([1.0], [0.8], False, 2)
    d.set_reference_results(1.5, [0.1, 0.2], [2.0], 7, 3)
    r = d.get_results()
    assert r["reference"] == dict(energy=1.5, orbital_energies=[0.1, 0.2], occupations=[2.0], homo=7, lumo=3)
    assert r["gw"]["z_factors"] == [0.8]
    mo = d.get_mo_data_as_numpy()
    assert list(mo) == ["mo_energy", "mo_occ", "homo", "lumo"]
    assert mo["mo_energy"].shape == (2,) and mo["mo_occ"].shape == (1,) and (mo["homo"], mo["lumo"]) == (7, 3)
    # numpy setter: energies and occupations only; the coefficients are read nowhere
    d.set_mo_data_from_numpy(np.full((5, 5), np.nan), np.array([-1.0, 0.5, 2.0]), np.array([2.0, 0.0, 0.0]))
    r2 = d.get_results()
    assert r2["reference"] == dict(energy=1.5, orbital_energies=[-1.0, 0.5, 2.0], occupations=[2.0, 0.0, 0.0],
                                   homo=7, lumo=3)
    assert r2["gw"] == r["gw"]
    # a new GW result replaces the old one whole
    d.set_gw_results(np.array([3.0]), (1.0,), np.bool_(True), np.uint64(2**64 - 1))
    assert d.get_results()["gw"] == dict(qp_energies=[3.0], z_factors=[1.0], converged=True, iterations=2**64 - 1)


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.set_gw_results([1.0], [1.0], 1, 3), TypeError, "argument 'converged': "),
    (lambda d: d.set_gw_results([1.0], [1.0], True, -1), OverflowError, None),
    (lambda d: d.set_gw_results("12", [1.0], True, 1), TypeError, "argument 'qp_energies': "),
    (lambda d: d.set_gw_results([1.0], {1.0}, True, 1), TypeError, "argument 'z_factors': "),
    (lambda d: d.set_gw_results([1.0], [None], True, 1), TypeError, "argument 'z_factors': "),
    (lambda d: d.set_gw_results([1.0], [1.0], True, 1.0), TypeError, "argument 'iterations': "),
    (lambda d: d.set_reference_results("1", [], [], 0, 0), TypeError, "argument 'energy': "),
    (lambda d: d.set_reference_results(1.0, [], [], 0, 2**64), OverflowError, None),
    (lambda d: d.set_reference_results(1.0, [], []), TypeError,
     "TavrelData.set_reference_results() missing 2 required positional arguments: 'homo' and 'lumo'"),
    (lambda d: d.set_bse_results([1.0], [1.0], [[1.0, 2.0, 3.0], [1.0, 2.0]]), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda d: d.set_bse_results([1.0], [1.0], [[1.0, 2.0, 3.0, 4.0]]), ValueError,
     "expected a sequence of length 3 (got 4)"),
    (lambda d: d.set_bse_results([1.0], [1.0], [1.0]), TypeError, "argument 'dipole_moments': "),
    (lambda d: d.set_bse_results([1.0], [1.0], [[1.0, "2", 3.0]]), TypeError, "argument 'dipole_moments': "),
    (lambda d: d.set_mo_data_from_numpy(np.zeros((2, 2)), np.zeros(2, np.float32), np.zeros(2)), TypeError,
     "argument 'mo_energy': "),
    (lambda d: d.set_mo_data_from_numpy([[0.0]], np.zeros(2), np.zeros(2)), TypeError, "argument '_mo_coeff': "),
    (lambda d: d.set_mo_data_from_numpy(np.zeros(2), np.zeros(2), np.zeros(2)), TypeError, "argument '_mo_coeff': "),
    (lambda d: d.set_mo_data_from_numpy(np.zeros((2, 2)), [0.0], np.zeros(2)), TypeError, "argument 'mo_energy': "),
    (lambda d: d.set_mo_data_from_numpy(np.zeros((2, 2)), np.zeros(2), np.zeros((2, 1))), TypeError,
     "argument 'mo_occ': "),
])
def test_a_failed_setter_changes_nothing(call, exc, text):
    d = make()
    d.set_reference_results(1.0, [0.5], [2.0], 1, 2)
    d.set_gw_results([0.1], [0.9], True, 4)
    d.set_bse_results([0.2], [0.3], [[1.0, 0.0, 0.0]])
    before = d.get_results()
    e = raises(exc, lambda: call(d))
    if text is not None:
        assert str(e).startswith(text) if text.startswith("argument") else str(e) == text
    assert d.get_results() == before


def test_dipole_moments_accept_sequences_of_length_three():
    d = make()
    d.set_bse_results([1.0, 2.0], [0.1, 0.2], np.arange(6.0).reshape(2, 3))
    assert d.get_results()["bse"]["dipole_moments"] == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
    d.set_bse_results([], [], [(1, 2, 3)])
    assert d.get_results()["bse"] == dict(excitation_energies=[], oscillator_strengths=[],
                                          dipole_moments=[[1.0, 2.0, 3.0]])


def test_numpy_data_is_copied_both_ways():
    d = make()
    base = np.arange(10.0)
    occ = np.array([2.0, 2.0, 0.0])
    d.set_mo_data_from_numpy(np.asfortranarray(np.ones((3, 2))), base[::2], occ[::-1])
    base[:] = -1.0
    occ[:] = -1.0
    a, b = d.get_mo_data_as_numpy(), d.get_mo_data_as_numpy()
    assert np.array_equal(a["mo_energy"], [0.0, 2.0, 4.0, 6.0, 8.0]) and np.array_equal(a["mo_occ"], [0.0, 2.0, 2.0])
    assert a["mo_energy"].dtype == np.float64 and a["mo_energy"].flags.c_contiguous
    assert a["mo_energy"] is not b["mo_energy"] and not np.shares_memory(a["mo_energy"], b["mo_energy"])
    a["mo_energy"][:] = 7.0
    assert np.array_equal(b["mo_energy"], [0.0, 2.0, 4.0, 6.0, 8.0])
    assert d.get_results()["reference"]["orbital_energies"] == [0.0, 2.0, 4.0, 6.0, 8.0]


def test_a_count_that_shrinks_an_earlier_sequence_leaves_the_copy_intact():
    energies = np.linspace(-1.0, 1.0, 100_000).copy()
    expected = energies.tolist()

    class Shrinking:
        def __index__(self):
            energies.resize((1,), refcheck=False)
            [np.full(100_000, np.nan) for _ in range(3)]
            return 4

    d = make()
    d.set_reference_results(0.5, energies, [2.0], Shrinking(), 5)
    assert energies.shape == (1,)
    assert d.get_results()["reference"]["orbital_energies"] == expected
    assert d.get_results()["reference"]["homo"] == 4


def test_dictionaries_changed_while_read():
    mol = molecule()

    class Clearing:
        def __index__(self):
            mol.clear()
            [np.full(100, np.nan) for _ in range(10)]
            return 3

    mol["natoms"] = Clearing()
    raises(KeyError, lambda: make(mol=mol), "Missing 'symbols' key")

    rows = [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]

    class Emptying:
        def __float__(self):
            rows.clear()
            return 5.0

    rows[0][1] = Emptying()
    got = make(mol=molecule(coordinates=rows)).get_molecule()["coordinates"]
    assert got == [[0.0, 5.0, 0.0]]  # rows after the change are no longer there


# ---- the access flag ----------------------------------------------------------------------------------

@pytest.mark.parametrize("inner,text", [
    (lambda d: d.set_gw_results([], [], True, 0), "Already borrowed"),
    (lambda d: d.set_mo_data_from_numpy(np.zeros((1, 1)), np.zeros(1), np.zeros(1)), "Already borrowed"),
    (lambda d: d.get_results(), "Already mutably borrowed"),
    (lambda d: d.get_metadata(), "Already mutably borrowed"),
    (lambda d: d.array_cache, "Already mutably borrowed"),
    (lambda d: d.to_json("unused.json"), "Already mutably borrowed"),
    (lambda d: d.save_df_tensors("unused.h5", np.zeros((1, 1, 1)), np.zeros((1, 1))), "Already mutably borrowed"),
])
def test_reentrant_calls_during_a_setter_are_refused(inner, text):
    d = make()
    d.set_reference_results(1.0, [0.1], [2.0], 1, 2)
    before = d.get_results()
    seen = []

    class Reentrant:
        def __index__(self):
            try:
                inner(d)
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return 0

    raises(RuntimeError, lambda: d.set_reference_results(2.0, [0.5], [1.0], Reentrant(), 0), text)
    assert seen == [text]
    assert d.get_results() == before
    # the flag is released on the failing path
    d.set_gw_results([1.0], [1.0], True, 1)
    assert "gw" in d.get_results()


def test_uninitialised_objects_are_refused():
    o = TavrelData.__new__(TavrelData)
    for call in (lambda: o.get_metadata(), lambda: o.get_results(), lambda: o.array_cache,
                 lambda: o.set_gw_results([], [], True, 0), lambda: o.to_json("x.json"),
                 lambda: o.get_mo_data_as_numpy(), lambda: o.load_df_tensors("x.h5")):
        raises(TypeError, call, "the TavrelData object is not initialised")
    with pytest.raises(TypeError, match="descriptor 'get_results'"):
        TavrelData.get_results(5)


# ---- the Python surface --------------------------------------------------------------------------------

METHODS = [
    ("to_json", "($self, path)", "Save data to JSON file"),
    ("from_json", "(path)", "Load data from JSON file"),
    ("to_hdf5", "($self, path)", "Save data to HDF5 file"),
    ("from_hdf5", "(path)", "Load data from HDF5 file"),
    ("get_metadata", "($self)", "Get metadata as dictionary"),
    ("get_molecule", "($self)", "Get molecule information as dictionary"),
    ("get_basis", "($self)", "Get basis set information as dictionary"),
    ("get_parameters", "($self)", "Get calculation parameters as dictionary"),
    ("get_results", "($self)", "Get results as dictionary"),
    ("set_reference_results", "($self, energy, orbital_energies, occupations, homo, lumo)", "Update reference results"),
    ("set_gw_results", "($self, qp_energies, z_factors, converged, iterations)", "Update GW results"),
    ("set_bse_results", "($self, excitation_energies, oscillator_strengths, dipole_moments)", "Update BSE results"),
    ("save_array_to_hdf5", "($self, path, dataset_name, array, chunk_size=None, compression=None)", None),
    ("load_array_from_hdf5", "($self, path, dataset_name, lazy=False)", None),
    ("set_mo_data_from_numpy", "($self, _mo_coeff, mo_energy, mo_occ)",
     "Set orbital coefficients from NumPy arrays (zero-copy)\n\nArgs:\n"
     "    mo_coeff: MO coefficients as NumPy array (n_ao, n_mo)\n"
     "    mo_energy: MO energies as NumPy array (n_mo,)\n"
     "    mo_occ: MO occupations as NumPy array (n_mo,)"),
    ("get_mo_data_as_numpy", "($self)",
     "Get orbital data as NumPy arrays (zero-copy views when possible)\n\nReturns:\n"
     "    Dictionary with 'mo_energy' and 'mo_occ' as NumPy arrays"),
    ("save_df_tensors", "($self, path, df_3c, df_2c, compression=None, chunk_cache_size=None)", None),
    ("load_df_tensors", "($self, path, memory_map=False)", None),
]


def test_class_surface():
    assert TavrelData.__name__ == "TavrelData"
    assert TavrelData.__text_signature__ == "(molecule_dict, basis_dict, params_dict)"
    assert TavrelData.__doc__ == "Python-accessible Tavrel data container with optimized I/O"
    assert str(inspect.signature(TavrelData)) == "(molecule_dict, basis_dict, params_dict)"
    assert "TavrelData" in tavrel.__all__
    assert tavrel.__all__.index("TavrelData") == tavrel.__all__.index("transform_3center_mo") + 1
    assert TavrelData.array_cache.__doc__ == "Cache for NumPy arrays to enable zero-copy transfers"
    d = make()
    with pytest.raises(AttributeError):
        d.array_cache = {}
    # the method table in its order (the HDF5 record methods take the places after from_json)
    names = [k for k in vars(TavrelData) if k in {m[0] for m in METHODS}]
    assert names == [m[0] for m in METHODS]


@pytest.mark.parametrize("name,sig,doc", METHODS, ids=[m[0] for m in METHODS])
def test_docstrings_and_text_signatures(name, sig, doc):
    f = getattr(TavrelData, name)
    assert f.__text_signature__ == sig
    if doc is not None:
        assert f.__doc__ == doc
    bound = getattr(make(), name)
    params_after_self = sig[1:-1].split(", ")
    params_after_self = [p for p in params_after_self if p and p != "$self"]
    assert str(inspect.signature(bound)) == "(" + ", ".join(params_after_self) + ")"


# ---- JSON file ------------------------------------------------------------------------------------------

def full_record():
    d = make(mol=molecule(symmetry="C2v"), par=params(gw_params={"n_states": 4}, bse_params={}))
    d.set_reference_results(-76.3, [-0.5, 0.1], [2.0, 0.0], 0, 1)
    d.set_gw_results([-0.45, 0.12], [0.9, 0.95], True, 5)
    d.set_bse_results([0.3], [0.05], [[0.1, 0.2, 0.3]])
    return d


def test_json_round_trip(tmp_path):
    d = full_record()
    path = tmp_path / "record.json"
    assert d.to_json(str(path)) is None
    doc = json.loads(path.read_text(encoding="utf-8"))
    assert list(doc) == ["metadata", "molecule", "basis", "parameters", "results"]
    assert doc["metadata"]["uuid"] == d.get_metadata()["uuid"]
    assert doc["results"]["gw"]["qp_energies"] == [-0.45, 0.12]
    assert doc["molecule"]["coordinates"] == molecule()["coordinates"]
    back = TavrelData.from_json(path=str(path))
    assert type(back) is TavrelData and back.array_cache is None
    for getter in ("get_metadata", "get_molecule", "get_basis", "get_parameters", "get_results"):
        assert getattr(back, getter)() == getattr(d, getter)()


def test_json_errors(tmp_path):
    d = make()
    e = raises(OSError, lambda: d.to_json("a\0b.json"), "Failed to write JSON: file name contained an unexpected NUL byte")
    assert len(e.args) == 1
    raises(OSError, lambda: TavrelData.from_json("a\0b.json"),
           "Failed to read JSON: file name contained an unexpected NUL byte")
    missing = tmp_path / "no" / "such" / "record.json"
    e = raises(OSError, lambda: d.to_json(str(missing)))
    assert str(e) == f"Failed to write JSON: {os.strerror(errno.ENOENT)} (os error 2)" and len(e.args) == 1
    assert not missing.parent.exists()
    e = raises(OSError, lambda: TavrelData.from_json(str(missing)))
    assert str(e) == f"Failed to read JSON: {os.strerror(errno.ENOENT)} (os error 2)"
    (tmp_path / "empty.json").write_bytes(b"")
    e = raises(OSError, lambda: TavrelData.from_json(str(tmp_path / "empty.json")))
    assert str(e).startswith("Failed to read JSON: ")


@pytest.mark.parametrize("call,text", [
    (lambda d: d.to_json(1), "argument 'path': "),
    (lambda d: d.to_json(), "TavrelData.to_json() missing 1 required positional argument: 'path'"),
    (lambda d: TavrelData.from_json(b"x.json"), "argument 'path': "),
    (lambda d: TavrelData.from_json("x", "y"), "TavrelData.from_json() takes 1 positional argument but 2 were given"),
])
def test_json_argument_errors(call, text):
    e = raises(TypeError, lambda: call(make()))
    assert str(e).startswith(text)
