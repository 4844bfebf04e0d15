"""The main job: water/def2-SVP from a density-fitted PBE calculation in PySCF.

Prints the mean-field orbital energies (eV) beside the version of tavrel.
"""
import numpy as np
from pyscf import dft, gto

import tavrel

HARTREE_TO_EV = 27.211386245988
WATER = "O 0.000000 0.000000 0.117300; H 0.000000 0.757200 -0.469200; H 0.000000 -0.757200 -0.469200"


def mean_field():
    mol = gto.M(atom=WATER, basis="def2-svp", verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit()
    mf.conv_tol = 1e-10
    mf.kernel()
    return mol, mf


def main():
    print(f"tavrel {tavrel.version()}")
    mol, mf = mean_field()
    nocc = int(np.count_nonzero(mf.mo_occ > 0))
    print(f"water/def2-SVP, DF-PBE: {mol.nao} basis functions, {nocc} occupied orbitals, "
          f"E = {mf.e_tot:.8f} Ha")
    print(f"{'orbital':>8} {'label':>8} {'occ':>5} {'energy (eV)':>12}")
    for p, (e, occ) in enumerate(zip(mf.mo_energy, mf.mo_occ)):
        label = f"HOMO-{nocc - 1 - p}" if p < nocc - 1 else "HOMO" if p == nocc - 1 else \
            "LUMO" if p == nocc else f"LUMO+{p - nocc}"
        print(f"{p:>8d} {label:>8} {occ:>5.1f} {e * HARTREE_TO_EV:>12.4f}")


if __name__ == "__main__":
    main()
