"""compute_3center_integrals: (μν|P) of the built-in molecules' mock sets through libcint, against PySCF's
own integral driver on raw tables written out here from the molecules and sets (independently of the
code under test), and against the closed form of (ss|s) for s-only elements."""
import hashlib
import json
import math

import numpy as np
import pytest
from pyscf import gto

import tavrel
from conftest import run_python

MOLECULES = {
    "CO": [(6, (0.0, 0.0, 0.0)), (8, (0.0, 0.0, 2.13))],
    "H2O": [(8, (0.0, 0.0, 0.0)), (1, (0.0, 1.4, 1.1)), (1, (0.0, -1.4, 1.1))],
    "NH3": [(7, (0.0, 0.0, 0.0)), (1, (0.0, 1.91, 0.56)), (1, (1.65, -0.96, 0.56)), (1, (-1.65, -0.96, 0.56))],
    "C6H6": [(6, (2.63, 0.0, 0.0)), (6, (1.315, 2.27758, 0.0)), (6, (-1.315, 2.27758, 0.0)),
             (6, (-2.63, 0.0, 0.0)), (6, (-1.315, -2.27758, 0.0)), (6, (1.315, -2.27758, 0.0)),
             (1, (5.26, 0.0, 0.0)), (1, (2.63, 4.55516, 0.0)), (1, (-2.63, 4.55516, 0.0)),
             (1, (-5.26, 0.0, 0.0)), (1, (-2.63, -4.55516, 0.0)), (1, (2.63, -4.55516, 0.0))],
}
# Shell types in order (angular momenta), as the mock sets are laid out for each molecule.
AO_SHELLS = {"H2O": "sssps s", "CO": "sssps sss", "NH3": "sssps sp", "C6H6": "sssp" + "ssp" * 6}
AUX_SHELLS = {"H2O": "spdssp sss", "CO": "spdssp sssss", "NH3": "spdsspdss", "C6H6": "spds" * 6 + "spss"}
AO_PRIMS = ([3.42525091, 0.62391373, 0.1688554], [0.15432897, 0.53532814, 0.44463454])
AUX_PRIMS = ([10.0, 4.0, 1.5, 0.5, 0.15], [0.1, 0.2, 0.3, 0.25, 0.15])
DIMS = {"H2O": (8, 8, 17), "NH3": (11, 11, 21), "CO": (10, 10, 19), "C6H6": (36, 36, 66)}


def raw_tables(name):
    """libcint's atm / bas / env for the orbital set followed by the auxiliary set. Shell k sits on atom
    k mod 3, or on atom k mod (atom count) where the molecule has no atom k mod 3 (CO)."""
    atoms = MOLECULES[name]
    env = [0.0] * 20
    atm = []
    for z, xyz in atoms:
        atm.append([z, len(env), 0, 0, 0, 0])
        env.extend(xyz)
    bas = []
    for shells, (exps, coefs) in ((AO_SHELLS[name], AO_PRIMS), (AUX_SHELLS[name], AUX_PRIMS)):
        for k, kind in enumerate(shells.replace(" ", "")):
            atom = k % 3 if k % 3 < len(atoms) else k % len(atoms)
            bas.append([atom, "spd".index(kind), len(exps), 1, 0, len(env), len(env) + len(exps), 0])
            env.extend(exps + coefs)
    return (np.array(atm, np.int32), np.array(bas, np.int32), np.array(env),
            len(AO_SHELLS[name].replace(" ", "")), len(AUX_SHELLS[name].replace(" ", "")))


def reference(name):
    atm, bas, env, nao_sh, naux_sh = raw_tables(name)
    ref = gto.moleintor.getints("int3c2e_sph", atm, bas, env,
                                shls_slice=(0, nao_sh, 0, nao_sh, nao_sh, nao_sh + naux_sh), aosym="s1")
    return 0.5 * (ref + ref.transpose(1, 0, 2))


@pytest.mark.parametrize("name", list(MOLECULES))
def test_integrals_equal_pyscf_on_the_same_tables(name):
    out = tavrel.compute_3center_integrals(name, 0, 0)
    assert out.shape == DIMS[name] and out.dtype == np.float64
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert np.array_equal(out, out.transpose(1, 0, 2))
    ref = reference(name)
    np.testing.assert_allclose(out, ref, rtol=1e-12, atol=1e-14 * np.abs(ref).max())


def ss_s(a_exps, a_coefs, A, b_exps, b_coefs, B, c_exps, c_coefs, C):
    """(ab|c) of three contracted s functions with raw coefficients, times libcint's s-function factor
    1/(2 sqrt(pi)) per function."""
    total = 0.0
    for a, ca in zip(a_exps, a_coefs):
        for b, cb in zip(b_exps, b_coefs):
            p = a + b
            P = (a * np.asarray(A) + b * np.asarray(B)) / p
            k = math.exp(-a * b / p * np.sum((np.asarray(A) - np.asarray(B)) ** 2))
            for c, cc in zip(c_exps, c_coefs):
                t = p * c / (p + c) * np.sum((P - np.asarray(C)) ** 2)
                f0 = 1.0 if t < 1e-15 else 0.5 * math.sqrt(math.pi / t) * math.erf(math.sqrt(t))
                total += ca * cb * cc * k * 2 * math.pi ** 2.5 / (p * c * math.sqrt(p + c)) * f0
    return total * (0.5 / math.sqrt(math.pi)) ** 3


def test_s_only_elements_against_the_closed_form():
    out = tavrel.compute_3center_integrals("H2O", 0, 0)
    atoms = [xyz for _, xyz in MOLECULES["H2O"]]
    # Orbital functions 0, 1, 2 are the s shells on atoms 0, 1, 2; auxiliary function 0 is the s shell on
    # atom 0 and function 9 (after s, p, d) the s shell at position 3, on atom 0.
    for mu, nu, p, p_atom in [(0, 0, 0, 0), (0, 1, 0, 0), (1, 2, 0, 0), (2, 2, 9, 0), (0, 2, 10, 1)]:
        want = ss_s(*AO_PRIMS, atoms[mu], *AO_PRIMS, atoms[nu], *AUX_PRIMS, atoms[p_atom])
        assert out[mu, nu, p] == pytest.approx(want, rel=1e-12), (mu, nu, p)


def test_size_arguments_are_converted_but_not_used():
    a = tavrel.compute_3center_integrals("NH3", 0, 0)
    assert np.array_equal(a, tavrel.compute_3center_integrals(molecule_name="NH3", _nbasis=5, _naux=2**63))
    with pytest.raises(OverflowError):
        tavrel.compute_3center_integrals("NH3", -1, 0)
    with pytest.raises(TypeError, match="_naux"):
        tavrel.compute_3center_integrals("NH3", 0, 1.5)
    with pytest.raises(TypeError, match="molecule_name"):
        tavrel.compute_3center_integrals(b"NH3", 0, 0)


LOG_CHILD = r"""
import sys, numpy as np, tavrel
for name in ["H2O", "C6H6", "h2o", "CH4", ""]:
    print("== " + name, flush=True)
    try:
        tavrel.compute_3center_integrals(name, 0, 0)
        print("ok", flush=True)
    except Exception as e:
        print(type(e).__name__ + ": " + str(e), flush=True)
"""


@pytest.fixture(scope="module")
def logs():
    out, current = {}, None
    for line in run_python(LOG_CHILD, env={"TAVREL_LOG": "tavrel_core=debug"}).stdout.splitlines():
        if line.startswith("== "):
            current = out[line[3:]] = {"records": [], "outcome": None}
        elif line.startswith("{") and current is not None:
            r = json.loads(line)
            current["records"].append((r["level"], r["target"], r["fields"]["message"]))
        elif current is not None:
            current["outcome"] = line
    return out


def test_log_records_of_a_run(logs):
    a, b = "tavrel_core::integrals", "tavrel_core::integrals::libcint_real"
    assert logs["H2O"]["records"] == [
        ("INFO", a, "Creating IntegralEngine for H2O with 8 basis functions and 18 auxiliary functions"),
        ("INFO", b, "Initializing libcint engine for H2O"),
        ("DEBUG", b, "Molecule: 3 atoms, AO basis: 8 functions, Aux basis: 18 functions"),
        ("INFO", b, "Libcint engine initialized successfully"),
        ("INFO", a, "Computing 3-center integrals (μν|P)"),
        ("DEBUG", a, "Dimensions: (8, 8, 18)"),
        ("INFO", b, "Computing 3-center integrals (μν|P) using libcint int3c2e"),
        ("DEBUG", b, "Raw 3-center integral shape from libcint: [8, 8, 17]"),
        ("INFO", b, "3-center integrals computed: shape (8, 8, 17), norm: "
                    + f"{np.linalg.norm(reference('H2O')):.6e}".replace("e+0", "e").replace("e+", "e")),
        ("INFO", a, "3-center integrals computed successfully"),
    ]
    # C6H6: 72 functions by the set's count, 66 spherical ones; a difference of 6 is not reported.
    assert not any(level == "WARN" for level, _, _ in logs["C6H6"]["records"])


@pytest.mark.parametrize("name", ["h2o", "CH4", ""])
def test_unknown_names_are_refused_before_any_work(logs, name):
    assert logs[name]["outcome"] == f"ValueError: Unknown molecule: {name}"
    assert logs[name]["records"] == []


def test_without_pyscf_the_error_names_what_is_missing():
    code = "import sys; sys.modules['pyscf'] = None\nimport tavrel\ntry:\n" \
           "    tavrel.compute_3center_integrals('H2O', 0, 0)\nexcept ImportError as e:\n    print('ImportError', e)"
    out = run_python(code, env={"TAVREL_LOG": ""}).stdout
    assert "ImportError compute_3center_integrals needs libcint, which comes with PySCF, and the pyscf package " \
           "is not installed" in out


DIGEST = """
import hashlib, tavrel
print(hashlib.sha256(tavrel.compute_3center_integrals("C6H6", 0, 0).tobytes()).hexdigest())
"""
ONE_THREAD = """
import os
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np, tavrel
tavrel.compute_epsilon_inverse(2.0 * np.eye(256))
"""


def test_same_values_on_one_and_on_all_threads():
    env = {"TAVREL_LOG": ""}
    one = run_python(ONE_THREAD + DIGEST, env=env).stdout.split()[-1]
    many = run_python(DIGEST, env=env).stdout.split()[-1]
    assert one == many == hashlib.sha256(tavrel.compute_3center_integrals("C6H6", 0, 0).tobytes()).hexdigest()


@pytest.mark.parametrize("name,dims", [("H2O", (8, 17)), ("NH3", (11, 22)), ("CO", (10, 19)), ("C6H6", (36, 66))])
def test_integral_dimensions_table(name, dims):
    assert tavrel.get_integral_dimensions(name) == {"nbasis": dims[0], "naux": dims[1]}
    assert tavrel.get_integral_dimensions(molecule_name=name)["nbasis"] == DIMS[name][0]


@pytest.mark.parametrize("name", ["h2o", "", "CO "])
def test_integral_dimensions_of_unknown_names(name):
    with pytest.raises(ValueError) as e:
        tavrel.get_integral_dimensions(name)
    assert str(e.value) == "Unknown molecule: " + name


@pytest.mark.parametrize("args", [(), ("H2O", 1), (b"H2O",), (None,)])
def test_integral_dimensions_argument_errors(args):
    with pytest.raises(TypeError):
        tavrel.get_integral_dimensions(*args)
