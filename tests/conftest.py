"""Shared fixtures: PySCF references are built once per test session and kept small."""
import os
import subprocess
import sys

import numpy as np
import pytest

# The recipes of the main job (examples/) are shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

WATER = "O 0.000000 0.000000 0.117300; H 0.000000 0.757200 -0.469200; H 0.000000 -0.757200 -0.469200"


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process (text mode).

    The child starts from a clean logging environment and writes its Python-level output unbuffered,
    so that `print` output and the log records the core writes to file descriptor 1 arrive in program
    order whatever the caller's environment; `env` entries are set on top (a value of None removes the
    variable)."""
    child_env = {k: v for k, v in os.environ.items()
                 if k not in ("TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR")}
    child_env["PYTHONUNBUFFERED"] = "1"
    for k, v in (env or {}).items():
        if v is None:
            child_env.pop(k, None)
        else:
            child_env[k] = v
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env,
                          timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def water_dft():
    """Water/def2-SVP, density-fitted PBE: mean-field data and the MO-basis DF tensor."""
    from pyscf import dft, gto
    from pyscf.gw import gw_ac

    mol = gto.M(atom=WATER, basis="def2-svp", verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit()
    mf.conv_tol = 1e-11
    mf.kernel()
    gw = gw_ac.GWAC(mf)
    gw.initialize_df()  # the mean-field DF object
    lpq = np.ascontiguousarray(gw.ao2mo(mf.mo_coeff))  # [naux, nmo, nmo]
    nocc = int(np.count_nonzero(mf.mo_occ > 0))
    # Exchange-correlation potential in the MO basis (diagonal), as PySCF's GW uses it.
    dm = mf.make_rdm1()
    v_mf = mf.get_veff(mol, dm) - mf.get_j(mol, dm)
    vxc = np.einsum("pi,pq,qi->i", mf.mo_coeff, v_mf, mf.mo_coeff)
    return {
        "mol": mol,
        "mf": mf,
        "mo_energy": np.array(mf.mo_energy),
        "mo_occ": np.array(mf.mo_occ),
        "mo_coeff": np.array(mf.mo_coeff),
        "nocc": nocc,
        "nmo": lpq.shape[1],
        "naux": lpq.shape[0],
        "lpq": lpq,
        "vxc": vxc,
    }
