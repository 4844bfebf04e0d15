"""Inputs of a BSE-TDA calculation from PySCF objects and quasiparticle energies.

A small recipe that scripts and tests share:

    lpq = mo_df_tensor(mf)                          # [naux, nmo, nmo], metric-contracted
    w0 = static_screening(lpq, qp_energy, nocc)     # (I - Pi(0))^-1 in the same auxiliary basis
    kernel = build_kernel(lpq, qp_energy, nocc, w0, spin="singlet")
    result = kernel.solve_davidson(n_roots=5, tol_residual=1e-6)

Everything is in Hartree. With w0 = identity and mean-field orbital energies the kernel is the
TDA matrix of the density-fitted mean field (mf.TDA() of a density-fitted RHF).
"""
import numpy as np


def mo_df_tensor(mf, mo_coeff=None):
    """Metric-contracted three-index tensor L[P, p, q] = sum_Q (pq|Q) (Q|P)^-1/2 in the MO basis.

    `mf` is a density-fitted PySCF mean field (`.density_fit()`); (pq|rs) = sum_P L[P,p,q] L[P,r,s]."""
    from pyscf import lib

    c = np.asarray(mf.mo_coeff if mo_coeff is None else mo_coeff)
    nmo = c.shape[1]
    with_df = mf.with_df
    out = np.empty((with_df.get_naoaux(), nmo, nmo))
    p0 = 0
    for block in with_df.loop():
        p1 = p0 + block.shape[0]
        out[p0:p1] = lib.einsum("Lmn,mp,nq->Lpq", lib.unpack_tril(block), c, c)
        p0 = p1
    return out


def kernel_blocks(lpq, mo_energy, nocc):
    """The arrays of BSETDAKernel from the MO tensor [naux, nmo, nmo] and orbital energies.

    Returns (nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab): rows i*nvirt + a, i*nocc + j and
    a*nvirt + b, the auxiliary index last."""
    naux, nmo, _ = lpq.shape
    nvirt = nmo - nocc
    e = np.asarray(mo_energy, dtype=float)
    delta_qp = (e[None, nocc:] - e[:nocc, None]).ravel()
    df_ia = np.ascontiguousarray(lpq[:, :nocc, nocc:].reshape(naux, -1).T)
    df_ij = np.ascontiguousarray(lpq[:, :nocc, :nocc].reshape(naux, -1).T)
    df_ab = np.ascontiguousarray(lpq[:, nocc:, nocc:].reshape(naux, -1).T)
    return nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab


def static_polarizability(df_ia, delta_qp):
    """Pi(0)[P, Q] = -4 sum_ia L[ia, P] L[ia, Q] / (e_a - e_i): the closed-shell static response in
    the metric-contracted auxiliary basis (two spins, resonant and antiresonant parts)."""
    return -4.0 * (df_ia / np.asarray(delta_qp)[:, None]).T @ df_ia


def static_screening(lpq, qp_energy, nocc):
    """w0 = (I - Pi(0))^-1, the static screened interaction (bare Coulomb included) in the
    metric-contracted auxiliary basis, with Pi(0) built from the quasiparticle energies.

    Symmetrised, so that the kernel's symmetry check always passes."""
    _, _, naux, delta_qp, df_ia, _, _ = kernel_blocks(lpq, qp_energy, nocc)
    eps = np.eye(naux) - static_polarizability(df_ia, delta_qp)
    w0 = np.linalg.solve(eps, np.eye(naux))
    return 0.5 * (w0 + w0.T)


def build_kernel(lpq, qp_energy, nocc, w0=None, spin="singlet"):
    """BSETDAKernel from the MO tensor, quasiparticle energies and the screened interaction
    (default: the static screening of `static_screening`)."""
    import tavrel.bse

    if w0 is None:
        w0 = static_screening(lpq, qp_energy, nocc)
    nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab = kernel_blocks(lpq, qp_energy, nocc)
    return tavrel.bse.BSETDAKernel(nocc, nvirt, naux, delta_qp, df_ia, df_ij, df_ab, w0, spin)


def dominant_transitions(eigenvector, nocc, nvirt, count=2):
    """The `count` largest |X[i, a]|^2 of one exciton: a list of (i, a, weight), a counted from the
    first virtual orbital."""
    w = np.asarray(eigenvector).reshape(nocc, nvirt) ** 2
    order = np.argsort(w.ravel())[::-1][:count]
    return [(int(r // nvirt), int(r % nvirt), float(w.ravel()[r])) for r in order]
