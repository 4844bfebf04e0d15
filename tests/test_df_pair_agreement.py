"""The blocks evGW and the BSE kernel take hold some elements twice ((ia|P) in iaP and in ijP's virtual
rows, (ij|P) and (ji|P), (ab|P) and (ba|P)). Tensors from diffuse and large bases carry rounding between
the two copies that grows with the basis's near-linear dependence; the entries accept it and use the mean
of the two copies, and still refuse blocks laid out in another order.

Each case builds (pq|P) with PySCF and tavrel as `examples/gw_inputs.mo_df_tensor` did before it
symmetrised its result (a copy of that recipe below), and the same with 1e-7 relative noise on one
triangle: `evgw` (one cycle), `run_evgw` and `BSETDAKernel` take both, and their energies are those of
the explicitly symmetrised tensor."""
import numpy as np
import pytest
from pyscf import df, gto, scf

import tavrel
import tavrel.bse as bse
from bse_inputs import build_kernel, kernel_blocks, static_screening
from gw_inputs import evgw_blocks, mo_df_tensor

HA2EV = 27.2114

GEOMETRIES = {
    "water": "O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692",
    "hf": "H 0 0 0; F 0 0 0.9169",
    "acetylene": "C 0 0 0.6013; C 0 0 -0.6013; H 0 0 1.6644; H 0 0 -1.6644",
}
# molecule, basis (auxiliary set: the basis's RI set), the metric's condition number at least
CASES = [("water", "aug-cc-pvdz", 1e6), ("hf", "aug-cc-pvtz", 1e6), ("hf", "def2-qzvp", 1e6),
         ("acetylene", "def2-tzvpd", 1e8)]
VARIANTS = ["recipe before the fix", "1e-7 noise on one triangle"]


def old_recipe_tensor(mol, mo_coeff, auxbasis):
    """(pq|P) [naux, nmo, nmo] as examples/gw_inputs.mo_df_tensor built it before it took the mean of the
    two triangles: (μν|P) contracted with the metric's inverse square root, then taken to the MO basis."""
    auxmol = df.addons.make_auxmol(mol, auxbasis)
    metric = auxmol.intor("int2c2e")
    nao, naux = mol.nao_nr(), auxmol.nao_nr()
    j3c = df.incore.aux_e2(mol, auxmol, intor="int3c2e", aosym="s1").reshape(nao * nao, naux)
    fitted = tavrel.apply_metric_inv_sqrt(metric, j3c.T).reshape(naux, nao, nao)
    c = np.asarray(mo_coeff)
    pairs = tavrel.transform_to_mo_basis(fitted.transpose(1, 2, 0), c, c)
    w = np.linalg.eigvalsh(metric)
    return np.ascontiguousarray(pairs.T).reshape(naux, c.shape[1], c.shape[1]), w[-1] / w[0]


def symmetrised(lpq):
    return 0.5 * (lpq + lpq.transpose(0, 2, 1))


def asymmetry(lpq):
    """Largest |(pq|P) - (qp|P)| over the largest |element|."""
    return float(np.abs(lpq - lpq.transpose(0, 2, 1)).max() / np.abs(lpq).max())


@pytest.fixture(scope="module", params=CASES, ids=[f"{m}/{b}" for m, b, _ in CASES])
def case(request):
    name, basis, min_cond = request.param
    mol = gto.M(atom=GEOMETRIES[name], basis=basis, verbose=0)
    mf = scf.RHF(mol).density_fit()
    mf.conv_tol = 1e-7
    mf.kernel()
    assert mf.converged
    raw, cond = old_recipe_tensor(mol, mf.mo_coeff, basis + "-ri")
    assert cond >= min_cond
    nmo = raw.shape[1]
    upper = np.triu(np.ones((nmo, nmo)), 1)
    noise = 1e-7 * np.random.default_rng(7).standard_normal(raw.shape) * upper
    return {"name": f"{name}/{basis}", "mol": mol, "mf": mf, "e": np.asarray(mf.mo_energy),
            "occ": np.asarray(mf.mo_occ), "nocc": mol.nelectron // 2, "raw": raw,
            "noisy": raw * (1.0 + noise), "auxbasis": basis + "-ri"}


def gw_runs(d, lpq, both=True):
    """One cycle of evgw and (with `both`) of run_evgw on the blocks of lpq (HF mean field: vxc = 0)."""
    nocc, naux, nmo = d["nocc"], lpq.shape[0], lpq.shape[1]
    ia, mi, ab = evgw_blocks(lpq, nocc)
    opts = dict(max_cycle=1, nfreq=48, qp_solver="newton", verbose=0)
    one = tavrel.evgw(d["e"], d["occ"], ia, mi, ab, np.zeros((naux, 1)), np.zeros(nmo), **opts)
    if not both:
        return [one["qp_energies"]]
    two = tavrel.run_evgw(dict(opts, mo_energy=d["e"], mo_occ=d["occ"], iaP=ia.reshape(nocc, -1, naux), ijP=mi,
                               abP=ab, chol_v=np.zeros((naux, 1)), vxc_dft=np.zeros(nmo)))
    return [one["qp_energies"], two["qp_energies"]]


def bse_roots(d, lpq, w0):
    """The four lowest singlets of the kernel built from lpq as bse_inputs.build_kernel does."""
    k = build_kernel(lpq, d["e"], d["nocc"], w0)
    r = k.solve_davidson(n_roots=4, tol_residual=1e-7)
    assert r["all_converged"]
    return np.asarray(r["eigenvalues"])


@pytest.mark.parametrize("variant", VARIANTS)
def test_diffuse_bases_are_accepted_and_run_on_the_mean(case, variant, capfd):
    """`evgw`, `run_evgw` and `BSETDAKernel` take the tensor with its rounding (or with 1e-7 relative noise
    on one triangle, beyond the former 1e-8 refusal) and give the energies of the symmetrised tensor: evGW
    to the bit (it uses the mean of the copies), BSE to 1e-6 eV (the kernel keeps the mean of df_ij's and
    df_ab's copies; df_ia holds one of them)."""
    lpq = case["raw"] if variant == VARIANTS[0] else case["noisy"]
    if variant == VARIANTS[1]:
        assert asymmetry(lpq) > 1e-8
    sym = symmetrised(lpq)
    got, [ref] = gw_runs(case, lpq), gw_runs(case, sym, both=False)
    for g in got:
        assert np.isfinite(g).all()
        assert np.abs(g - ref).max() * HA2EV <= 1e-6
    # one screened interaction for both kernels, from the symmetrised tensor (w0 is an input of its own)
    w0 = static_screening(sym, case["e"], case["nocc"])
    roots = bse_roots(case, lpq, w0)
    assert np.abs(roots - bse_roots(case, sym, w0)).max() * HA2EV <= 1e-6
    capfd.readouterr()


def test_recipe_gives_the_mean_of_the_two_triangles(case):
    """examples/gw_inputs.mo_df_tensor now keeps the mean of (pq|P) and (qp|P): exactly symmetric, the
    tensor the entries would use anyway, whatever tolerance they apply."""
    lpq, _ = mo_df_tensor(case["mol"], case["mf"].mo_coeff, case["auxbasis"])
    np.testing.assert_array_equal(lpq, lpq.transpose(0, 2, 1))
    np.testing.assert_array_equal(lpq, symmetrised(case["raw"]))


def layouts(lpq, nocc):
    """Blocks of lpq in a wrong order with the right shapes: (block, evgw/BSE argument, its value, the
    start of the evgw refusal)."""
    naux, nmo, _ = lpq.shape
    full = lpq.transpose(1, 2, 0)
    return [
        ("iaP virtual-major", "iaP", np.ascontiguousarray(full[nocc:, :nocc]).reshape(-1, naux),
         "iaP does not match the virtual rows of ijP: (i a|P) with i=0, a="),
        ("iaP auxiliary index first", "iaP", np.ascontiguousarray(lpq[:, :nocc, nocc:]).reshape(-1, naux),
         "iaP does not match the virtual rows of ijP: (i a|P) with i=0, a=0, P="),
        ("ijP occupied-major", "ijP", np.ascontiguousarray(full[:nocc, :]).reshape(-1, naux),
         "iaP does not match the virtual rows of ijP: (i a|P) with i=0, a=0, P="),
        ("ijP auxiliary index first", "ijP", np.ascontiguousarray(lpq[:, :, :nocc]).reshape(-1, naux),
         "iaP does not match the virtual rows of ijP: (i a|P) with i=0, a=0, P="),
        ("abP auxiliary index first", "abP", np.ascontiguousarray(lpq[:, nocc:, nocc:]).reshape(-1, naux),
         "abP is not symmetric: (a b|P) with a=0, b=1, P="),
    ]


LAYOUTS = ["iaP virtual-major", "iaP auxiliary index first", "ijP occupied-major", "ijP auxiliary index first",
           "abP auxiliary index first"]


@pytest.mark.parametrize("which", LAYOUTS)
def test_layout_errors_of_real_tensors_are_refused(case, which, capfd):
    """Blocks laid out in another order differ from the right ones by the size of the data, far above the
    rounding of the same tensor; refused before anything runs, by both evGW entries (and the BSE kernel for
    the blocks it takes)."""
    d, lpq = case, case["raw"]
    nocc, naux, nmo = d["nocc"], lpq.shape[0], lpq.shape[1]
    name, arg, value, text = next(x for x in layouts(lpq, nocc) if x[0] == which)
    blocks = dict(zip(("iaP", "ijP", "abP"), evgw_blocks(lpq, nocc)), **{arg: value})
    with pytest.raises(ValueError) as info:
        tavrel.evgw(d["e"], d["occ"], blocks["iaP"], blocks["ijP"], blocks["abP"], np.zeros((naux, 1)),
                    np.zeros(nmo), max_cycle=1, verbose=0)
    assert str(info.value).startswith(text), (name, str(info.value))
    assert str(info.value).count("(the two must agree to 1e-4 of the largest element)") == 1
    cfg = dict(mo_energy=d["e"], mo_occ=d["occ"], iaP=blocks["iaP"].reshape(nocc, -1, naux), ijP=blocks["ijP"],
               abP=blocks["abP"], chol_v=np.zeros((naux, 1)), vxc_dft=np.zeros(nmo), max_cycle=1, verbose=0)
    with pytest.raises(ValueError) as info:
        tavrel.run_evgw(cfg)
    assert str(info.value).startswith(text), (name, str(info.value))
    assert capfd.readouterr().out == ""
    if arg == "abP" or name == "ijP auxiliary index first":
        _, nvirt, _, delta, df_ia, df_ij, df_ab = kernel_blocks(lpq, d["e"], nocc)
        if arg == "abP":
            df_ab, message = value, "df_ab not symmetric in its two virtual indices: (0 1|"
        else:
            df_ij = np.ascontiguousarray(lpq[:, :nocc, :nocc]).reshape(-1, naux)
            message = "df_ij not symmetric in its two occupied indices: (0 1|"
        with pytest.raises(RuntimeError) as info:
            bse.BSETDAKernel(nocc, nvirt, naux, delta, df_ia, df_ij, df_ab, np.eye(naux))
        assert str(info.value).startswith("Failed to create BSE-TDA kernel: Numerical error: " + message)
