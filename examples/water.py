"""Water / def2-SVP: PySCF DF-PBE mean field, then evGW quasiparticle energies with tavrel.

    python examples/water.py
"""
import sys

import numpy as np
from pyscf import dft, gto
from pyscf.gw import gw_ac

import tavrel

HARTREE_TO_EV = 27.2114
WATER = "O 0.000000 0.000000 0.117300; H 0.000000 0.757200 -0.469200; H 0.000000 -0.757200 -0.469200"


def mean_field():
    """DF-PBE on water/def2-SVP; returns the mean-field data and the MO-basis DF tensor."""
    mol = gto.M(atom=WATER, basis="def2-svp", verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit()
    mf.conv_tol = 1e-10
    mf.kernel()
    gw = gw_ac.GWAC(mf)
    gw.initialize_df()
    lpq = np.ascontiguousarray(gw.ao2mo(mf.mo_coeff))  # (pq|P) as [naux, nmo, nmo]
    dm = mf.make_rdm1()
    v_xc = mf.get_veff(mol, dm) - mf.get_j(mol, dm)
    vxc = np.einsum("pi,pq,qi->i", mf.mo_coeff, v_xc, mf.mo_coeff)
    return {"mol": mol, "mf": mf, "mo_energy": np.array(mf.mo_energy), "mo_occ": np.array(mf.mo_occ),
            "lpq": lpq, "vxc": vxc, "nocc": mol.nelectron // 2}


def run_gw(data, **options):
    """evGW from the DF blocks (ia|P), (mi|P) over all orbitals m, and (ab|P)."""
    lpq, nocc = data["lpq"], data["nocc"]
    naux = lpq.shape[0]
    full = lpq.transpose(1, 2, 0)  # [p, q, P]
    iaP = np.ascontiguousarray(full[:nocc, nocc:, :]).reshape(-1, naux)
    ijP = np.ascontiguousarray(full[:, :nocc, :]).reshape(-1, naux)
    abP = np.ascontiguousarray(full[nocc:, nocc:, :]).reshape(-1, naux)
    chol_v = np.zeros((naux, 1))  # only its first dimension (n_aux) is read
    sys.stdout.flush()  # the report below is written straight to standard output
    return tavrel.evgw(data["mo_energy"], data["mo_occ"], iaP, ijP, abP, chol_v, data["vxc"], **options)


def main():
    data = mean_field()
    res = run_gw(data)
    nocc = data["nocc"]
    print()
    print("evGW@PBE, water / def2-SVP")
    print(f"{'orbital':<9}{'E_PBE (eV)':>12}{'E_QP (eV)':>12}{'Z':>8}")
    for p in range(nocc - 3, nocc + 3):
        label = f"HOMO-{nocc - 1 - p}" if p < nocc - 1 else "HOMO" if p == nocc - 1 else \
            "LUMO" if p == nocc else f"LUMO+{p - nocc}"
        print(f"{label:<9}{data['mo_energy'][p] * HARTREE_TO_EV:>12.4f}"
              f"{res['qp_energies'][p] * HARTREE_TO_EV:>12.4f}{res['z_factors'][p]:>8.4f}")
    print(f"IP  = {res['ip'] * HARTREE_TO_EV:.4f} eV")
    print(f"EA  = {res['ea'] * HARTREE_TO_EV:.4f} eV")
    print(f"gap = {res['gap'] * HARTREE_TO_EV:.4f} eV")
    print(f"cycles: {res['n_cycles']}, converged: {res['converged']}")
    print(f"tavrel {tavrel.version()}")


if __name__ == "__main__":
    main()
