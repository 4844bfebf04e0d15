"""Inputs of tavrel's GW from PySCF objects, shared by the main job, the GW100 check, the benchmarks and
the tests: the metric-contracted DF tensor in the MO basis (PySCF's integrals, factored and contracted by
tavrel), the diagonal of the exchange-correlation potential, and the three blocks `tavrel.evgw` takes.
"""
import numpy as np
from pyscf import df


def fitted_ao_tensor(mol, auxbasis):
    """(μν|P) of the auxiliary set contracted with the inverse square root of its metric (P|Q), as
    [naux, nao, nao], with the metric's size, condition number and Cholesky reconstruction error: PySCF
    supplies the integrals, tavrel factors the metric and contracts."""
    # Imported here, so that importing these recipes leaves the library unloaded: the benchmarks pin
    # their process to one CPU before the library sizes its pool.
    import tavrel

    auxmol = df.addons.make_auxmol(mol, auxbasis)
    metric = auxmol.intor("int2c2e")
    nao, naux = mol.nao_nr(), auxmol.nao_nr()
    j3c = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s1").reshape(nao * nao, naux)
    chol = tavrel.compute_cholesky_metric(metric)
    metric_info = {"naux": naux, "condition_number": chol["condition_number"],
                   "cholesky_error": float(np.abs(chol["L"] @ chol["L"].T - metric).max())}
    fitted = tavrel.apply_metric_inv_sqrt(metric, j3c.T)  # [naux, nao*nao], j3c read in place
    return fitted.reshape(naux, nao, nao), metric_info


def mo_df_tensor(mol, mo_coeff, auxbasis):
    """(pq|P) over all orbital pairs as [naux, nmo, nmo], the metric-contracted AO tensor taken to the MO
    basis by tavrel, exactly symmetric in p and q; with the metric's figures of `fitted_ao_tensor`."""
    import tavrel

    fitted, metric_info = fitted_ao_tensor(mol, auxbasis)
    c = np.asarray(mo_coeff)
    nmo, naux = c.shape[1], fitted.shape[0]
    pairs = tavrel.transform_to_mo_basis(fitted.transpose(1, 2, 0), c, c)  # [nmo*nmo, naux], read in place
    del fitted
    lpq = np.ascontiguousarray(pairs.T).reshape(naux, nmo, nmo)
    del pairs
    symmetrize_pairs(lpq)
    return lpq, metric_info


def symmetrize_pairs(lpq):
    """Replaces (pq|P) and (qp|P) of lpq [naux, nmo, nmo] by their mean, in place. The transformation
    computes the two separately, and their rounding differs by the AO tensor's rounding times the size of
    the MO coefficients, which is large in a nearly linearly dependent basis (3e-8 of the largest element for
    benzene in aug-cc-pVDZ, 1e-7 in def2-TZVPD). With the mean in both, the blocks taken from the tensor agree exactly, and
    nothing that reads them depends on the tolerance of its agreement check (evGW, which takes the mean of
    the copies itself, gives the same energies to the bit)."""
    nmo = lpq.shape[1]
    step = max(1, (1 << 22) // max(1, nmo * nmo))  # a transposed copy of at most 32 MB at a time
    for p0 in range(0, lpq.shape[0], step):
        part = lpq[p0:p0 + step]
        part += part.transpose(0, 2, 1)  # NumPy copies the overlapping operand first
        part *= 0.5
    return lpq


def vxc_diagonal(mf):
    """<p|v_xc|p> of every orbital of a converged Kohn-Sham mean field."""
    dm = mf.make_rdm1()
    v_xc = mf.get_veff(mf.mol, dm) - mf.get_j(mf.mol, dm)
    return np.einsum("pi,pq,qi->i", mf.mo_coeff, v_xc, mf.mo_coeff)


def evgw_blocks(lpq, nocc):
    """(ia|P), (mi|P) over every orbital m, and (ab|P) from Lpq [naux, nmo, nmo], each as [pairs, naux]."""
    naux = lpq.shape[0]
    full = lpq.transpose(1, 2, 0)  # [p, q, P]
    ia = np.ascontiguousarray(full[:nocc, nocc:, :]).reshape(-1, naux)
    mi = np.ascontiguousarray(full[:, :nocc, :]).reshape(-1, naux)
    ab = np.ascontiguousarray(full[nocc:, nocc:, :]).reshape(-1, naux)
    return ia, mi, ab
