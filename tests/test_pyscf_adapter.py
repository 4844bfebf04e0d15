"""The native side of the PySCF adapter: parse_pyscf_mol and the two integral placeholders."""
import inspect
import types

import pytest
from pyscf import gto

import tavrel

from conftest import WATER

NOT_IMPLEMENTED = ("Direct {}-center integral computation from Vorn is not yet implemented. Use PySCF's native "
                   "density fitting in Python (validated to < 1e-14). See tavrel.pyscf_adapter.PySCFAdapter for "
                   "production implementation.")


class Nao:
    """An integer-like nao: only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("nao,expected", [
    (10, (10, 30)),
    (0, (0, 0)),
    (Nao(7), (7, 21)),
    (2**64 - 1, (2**64 - 1, 2**64 - 3)),  # 3 * nao wraps modulo 2**64
])
def test_parse_reads_nao_of_any_object(nao, expected):
    assert tavrel.parse_pyscf_mol(types.SimpleNamespace(nao=nao)) == expected


def test_parse_pyscf_molecule():
    mol = gto.M(atom=WATER, basis="def2-svp")
    assert tavrel.parse_pyscf_mol(mol) == (mol.nao, 3 * mol.nao) == (24, 72)
    assert tavrel.parse_pyscf_mol(mol=mol) == (24, 72)


class Raises:
    @property
    def nao(self):
        raise KeyError("from the property")


@pytest.mark.parametrize("mol,error,text", [
    (types.SimpleNamespace(nelec=10), AttributeError, "nao"),
    (Raises(), KeyError, "from the property"),  # whatever the lookup raises passes through
    (types.SimpleNamespace(nao=2.0), TypeError, "'float' object cannot be interpreted as an integer"),
    (types.SimpleNamespace(nao="10"), TypeError, "'str' object cannot be interpreted as an integer"),
    (types.SimpleNamespace(nao=-1), OverflowError, ""),
    (types.SimpleNamespace(nao=2**64), OverflowError, ""),
])
def test_parse_errors_pass_through(mol, error, text):
    with pytest.raises(error) as info:
        tavrel.parse_pyscf_mol(mol)
    assert type(info.value) is error and text in str(info.value)


@pytest.mark.parametrize("call,text", [
    (lambda: tavrel.compute_2center_pyscf(None), NOT_IMPLEMENTED.format(2)),
    (lambda: tavrel.compute_2center_pyscf(_auxmol=object()), NOT_IMPLEMENTED.format(2)),
    (lambda: tavrel.compute_3center_pyscf(None, None), NOT_IMPLEMENTED.format(3)),
    (lambda: tavrel.compute_3center_pyscf(1, _auxmol="x"), NOT_IMPLEMENTED.format(3)),
])
def test_placeholders_raise_not_implemented(call, text):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("call", [
    lambda: tavrel.parse_pyscf_mol(),
    lambda: tavrel.parse_pyscf_mol(None, None),
    lambda: tavrel.parse_pyscf_mol(molecule=None),
    lambda: tavrel.compute_2center_pyscf(),
    lambda: tavrel.compute_2center_pyscf(auxmol=None),
    lambda: tavrel.compute_3center_pyscf(None),
    lambda: tavrel.compute_3center_pyscf(None, None, None),
])
def test_argument_count_and_names_are_checked(call):
    with pytest.raises(TypeError):
        call()


def test_signatures_docstrings_and_registration():
    assert str(inspect.signature(tavrel.parse_pyscf_mol)) == "(mol)"
    assert str(inspect.signature(tavrel.compute_2center_pyscf)) == "(_auxmol)"
    assert str(inspect.signature(tavrel.compute_3center_pyscf)) == "(_mol, _auxmol)"
    assert tavrel.parse_pyscf_mol.__doc__ == "Parse PySCF molecule object to extract basis information"
    assert tavrel.compute_2center_pyscf.__doc__ == (
        "Compute 2-center integrals (P|Q) for PySCF auxiliary basis\n\n"
        "**Note**: This function is not yet implemented for production use.\n"
        "For S2.5 (PySCF Adapter & MO Transformation), DF tensor computation\n"
        "is performed in Python using PySCF's native density fitting capabilities,\n"
        "which has been validated to < 1e-14 tolerance.\n\n"
        "To compute 2-center integrals, use Python:\n"
        "```python\n"
        "import pyscf.df\n"
        "v_pq = auxmol.intor('int2c2e')  # PySCF native implementation\n"
        "```")
    assert tavrel.compute_3center_pyscf.__doc__ == (
        "Compute 3-center integrals (μν|P) for PySCF molecule\n\n"
        "**Note**: This function is not yet implemented for production use.\n"
        "For S2.5 (PySCF Adapter & MO Transformation), 3-center integrals are\n"
        "computed in Python using PySCF's native density fitting, which has been\n"
        "validated to < 1e-14 tolerance.\n\n"
        "To compute 3-center integrals, use Python:\n"
        "```python\n"
        "import pyscf.df\n"
        "j3c = df.incore.aux_e2(mol, auxmol, intor='int3c2e')  # PySCF native\n"
        "```")
    names = tavrel.__all__
    order = ["compute_epsilon_inverse", "parse_pyscf_mol", "compute_2center_pyscf", "compute_3center_pyscf", "bse"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert positions[1:4] == [positions[1], positions[1] + 1, positions[1] + 2]
