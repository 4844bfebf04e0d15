"""How far the two copies of an element of the evGW and BSE blocks lie apart: in valid tensors (rounding)
and in blocks laid out wrongly (the errors the agreement checks are there for).

The blocks hold some elements twice: (ij|P) and (ji|P) in the occupied rows of `ijP` (`df_ij`), (ab|P)
and (ba|P) in `abP` (`df_ab`), (ia|P) in `iaP` and in the virtual rows of `ijP`. Each figure is the
largest difference between the two copies over the block, divided by the largest |element| compared,
the measure of the checks (`df::kPairAgreement` in core/src/df/pair_checks.hpp).

For every molecule and basis (DF-PBE, with the basis's RI auxiliary set) the script builds (pq|P) the way
`examples/gw_inputs.mo_df_tensor` did before it symmetrised its result: the three-centre integrals
contracted with the metric's inverse square root, then taken to the MO basis (`raw`). It prints the
metric's condition number, the smallest eigenvalue of the overlap matrix, the largest |MO coefficient|,
the asymmetry of the fitted AO tensor, and of the three pairs of copies of `raw`; the same of the tensor
transformed from the symmetrised AO tensor (`sym AO`); and of the recipe's tensor as it is now (`recipe`,
exactly symmetric). Then, on the same tensor, the layout errors: `iaP` with the virtual index first
(rows a*n_occ + i), `iaP` and `abP` taken from [n_aux, pairs] memory without moving the auxiliary index
last, `ijP` occupied-major (rows i*n_mo + m), `ijP` with zero virtual rows; last the largest figure of a
valid tensor and the smallest of a layout error, between which the checks' bound must lie.

    .venv/bin/python benchmarks/df_pair_agreement.py [--cases water/aug-cc-pvdz ...]

Default cases: the four of the test table (tests/test_df_pair_agreement.py, there with an RHF mean field),
ethylene in two diffuse bases, pyrazine and benzene (benzene in aug-cc-pVDZ and def2-TZVPD takes one to two
minutes each, most of it the mean field).
"""
import argparse
import os
import sys
import time

# The metrics of these bases are ill-conditioned by design: tavrel's warnings about them are left out.
os.environ.setdefault("TAVREL_LOG", "error")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from molecules import GEOMETRIES  # noqa: E402

DEFAULT = ["water/aug-cc-pvdz", "hf/aug-cc-pvtz", "hf/def2-qzvp", "acetylene/def2-tzvpd", "ethylene/def2-tzvpd",
           "ethylene/aug-cc-pvtz", "pyrazine/aug-cc-pvdz", "benzene/aug-cc-pvdz", "benzene/def2-tzvpd"]


def asymmetry(x, y):
    """max |x - y| / max(|x|, |y|) over two arrays holding the same elements."""
    scale = max(np.abs(x).max(), np.abs(y).max())
    return float(np.abs(x - y).max() / scale)


def pair_figures(lpq, nocc):
    """The three measures of the checks on the blocks of lpq [naux, nmo, nmo]: occupied rows of ijP,
    abP, iaP against the virtual rows of ijP."""
    occ = lpq[:, :nocc, :nocc]
    vir = lpq[:, nocc:, nocc:]
    return (asymmetry(occ, occ.transpose(0, 2, 1)), asymmetry(vir, vir.transpose(0, 2, 1)),
            asymmetry(lpq[:, :nocc, nocc:], lpq[:, nocc:, :nocc].transpose(0, 2, 1)))


def layout_errors(lpq, nocc):
    """(name, measure) of blocks in a wrong layout with the right shapes, against the right blocks."""
    naux, nmo, _ = lpq.shape
    nvir = nmo - nocc
    full = lpq.transpose(1, 2, 0)
    ia = np.ascontiguousarray(full[:nocc, nocc:]).reshape(-1, naux)
    mi = np.ascontiguousarray(full[:, :nocc]).reshape(-1, naux)
    mi_vir = mi[nocc * nocc:].reshape(nvir, nocc, naux).transpose(1, 0, 2).reshape(-1, naux)  # as ia rows

    def occ_rows(m):
        o = m[:nocc * nocc].reshape(nocc, nocc, naux)
        return asymmetry(o, o.transpose(1, 0, 2))

    def ab_sym(ab):
        b = ab.reshape(nvir, nvir, naux)
        return asymmetry(b, b.transpose(1, 0, 2))

    ia_vmajor = np.ascontiguousarray(full[nocc:, :nocc]).reshape(-1, naux)  # rows a*nocc + i
    ia_auxfirst = np.ascontiguousarray(lpq[:, :nocc, nocc:]).reshape(-1, naux)
    ab_auxfirst = np.ascontiguousarray(lpq[:, nocc:, nocc:]).reshape(-1, naux)
    mi_omajor = np.ascontiguousarray(full[:nocc, :]).reshape(-1, naux)  # rows i*nmo + m
    mi_zero = mi.copy()
    mi_zero[nocc * nocc:] = 0.0
    return [("iaP virtual-major", asymmetry(ia_vmajor, mi_vir)),
            ("iaP auxiliary index first", asymmetry(ia_auxfirst, mi_vir)),
            ("ijP occupied-major: iaP check", asymmetry(ia, mi_omajor[nocc * nocc:].reshape(nvir, nocc, naux)
                                                        .transpose(1, 0, 2).reshape(-1, naux))),
            ("ijP occupied-major: occupied rows", occ_rows(mi_omajor)),
            ("ijP virtual rows zero", asymmetry(ia, mi_zero[nocc * nocc:].reshape(nvir, nocc, naux)
                                                .transpose(1, 0, 2).reshape(-1, naux))),
            ("abP auxiliary index first", ab_sym(ab_auxfirst))]


def build(name, basis):
    import tavrel
    from pyscf import dft, gto

    from gw_inputs import fitted_ao_tensor, mo_df_tensor

    mol = gto.M(atom=GEOMETRIES[name], basis=basis, verbose=0)
    aux = basis + "-ri"
    t0 = time.perf_counter()
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=aux)
    mf.conv_tol = 1e-9
    mf.kernel()
    c = np.asarray(mf.mo_coeff)
    fitted, info = fitted_ao_tensor(mol, aux)
    naux, nmo = fitted.shape[0], c.shape[1]
    raw = tavrel.transform_to_mo_basis(fitted.transpose(1, 2, 0), c, c)
    raw = np.ascontiguousarray(raw.T).reshape(naux, nmo, nmo)
    ao_asym = asymmetry(fitted, fitted.transpose(0, 2, 1))
    sym_ao = 0.5 * (fitted + fitted.transpose(0, 2, 1))
    del fitted
    from_sym = tavrel.transform_to_mo_basis(sym_ao.transpose(1, 2, 0), c, c)
    del sym_ao
    from_sym = np.ascontiguousarray(from_sym.T).reshape(naux, nmo, nmo)
    recipe, _ = mo_df_tensor(mol, c, aux)
    s_min = float(np.linalg.eigvalsh(mol.intor("int1e_ovlp"))[0])
    return {"mol": mol, "nocc": mol.nelectron // 2, "naux": naux, "nmo": nmo, "cond": info["condition_number"],
            "s_min": s_min, "c_max": float(np.abs(c).max()), "ao": ao_asym, "raw": raw, "from_sym": from_sym,
            "recipe": recipe, "seconds": time.perf_counter() - t0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", nargs="*", default=DEFAULT, help="molecule/basis pairs")
    args = ap.parse_args()
    print("Largest difference between the two copies of an element / largest |element| compared")
    print("(occ: ijP occupied rows, vir: abP, ia: iaP against ijP's virtual rows)")
    print(f"{'molecule/basis':24s} {'n_mo':>5s} {'n_aux':>5s} {'cond(P|Q)':>9s} {'min eig S':>9s} {'max|C|':>7s} "
          f"{'AO':>8s} | {'raw occ':>8s} {'raw vir':>8s} {'raw ia':>8s} | {'symAO vir':>9s} {'symAO ia':>8s} | "
          f"{'recipe':>6s}")
    valid_max, layout_min = 0.0, np.inf
    layouts = []
    for case in args.cases:
        name, basis = case.split("/")
        d = build(name, basis)
        raw = pair_figures(d["raw"], d["nocc"])
        sym = pair_figures(d["from_sym"], d["nocc"])
        rec = max(pair_figures(d["recipe"], d["nocc"]))
        valid_max = max(valid_max, *raw)
        print(f"{case:24s} {d['nmo']:5d} {d['naux']:5d} {d['cond']:9.2e} {d['s_min']:9.1e} {d['c_max']:7.1f} "
              f"{d['ao']:8.1e} | {raw[0]:8.1e} {raw[1]:8.1e} {raw[2]:8.1e} | {sym[1]:9.1e} {sym[2]:8.1e} | "
              f"{rec:6.0e}   ({d['seconds']:.0f} s)", flush=True)
        errs = layout_errors(d["raw"], d["nocc"])
        layouts.append((case, errs))
        layout_min = min(layout_min, *(v for _, v in errs))
    print()
    print("Layout errors, on the raw tensors (same measure):")
    names = [n for n, _ in layouts[0][1]]
    for k, n in enumerate(names):
        print(f"  ({k + 1}) {n}")
    print(f"{'molecule/basis':24s} " + " ".join(f"{f'({k + 1})':>9s}" for k in range(len(names))))
    for case, errs in layouts:
        print(f"{case:24s} " + " ".join(f"{v:9.2e}" for _, v in errs))
    print()
    print(f"largest difference in a valid tensor:        {valid_max:.2e}")
    print(f"smallest such difference of a layout error: {layout_min:.2e}")


if __name__ == "__main__":
    main()
