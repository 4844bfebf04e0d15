"""Test molecules and their PySCF DF-PBE data for the benchmark scripts."""
import os
import sys

import numpy as np

# The GW input recipes of the examples.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from gw_inputs import vxc_diagonal  # noqa: E402

GEOMETRIES = {
    "water": "O 0.000000 0.000000 0.117300; H 0.000000 0.757200 -0.469200; H 0.000000 -0.757200 -0.469200",
    "nh3": ("N 0.000000 0.000000 0.116200; H 0.000000 0.937700 -0.271100; "
            "H 0.812100 -0.468900 -0.271100; H -0.812100 -0.468900 -0.271100"),
    # GW100 geometries (experimental structures)
    "n2": "N 0.0000 0.0000 0.0000; N 0.0000 0.0000 1.0977",
    "ch4": ("C 0.0000 0.0000 0.0000; H 0.6276 -0.6275 0.6276; H -0.6276 0.6276 0.6276; "
            "H -0.6276 -0.6276 -0.6276; H 0.6276 0.6276 -0.6276"),
    "co": "C 0.0000 0.0000 0.0000; O 0.0000 0.0000 1.283",
    "hf": "H 0.0000 0.0000 0.0000; F 0.0000 0.0000 0.9169",
    "co2": "O 0.0000 0.0000 1.16; C 0.0000 0.0000 0.0000; O 0.0000 0.0000 -1.16",
    "formaldehyde": "C 0.0000 0.0000 0.0000; O 0.0000 0.0000 1.208; H 0.9490 0.0000 -0.5873; H -0.9490 0.0000 -0.5873",
    "lih": "Li 0.0000 0.0000 0.0000; H 0.0000 0.0000 1.5949",
    # not in GW100: approximate experimental structures (C2v, in the yz plane)
    "acetone": ("O 0 0 1.405; C 0 0 0.192; C 0 1.285 -0.589; C 0 -1.285 -0.589; H 0 2.134 0.094; "
                "H 0 -2.134 0.094; H 0.880 1.331 -1.249; H -0.880 1.331 -1.249; H 0.880 -1.331 -1.249; "
                "H -0.880 -1.331 -1.249"),
    "thiophene": ("S 0 0 1.189; C 0 1.233 -0.012; C 0 -1.233 -0.012; C 0 0.712 -1.286; C 0 -0.712 -1.286; "
                  "H 0 2.255 0.339; H 0 -2.255 0.339; H 0 1.330 -2.178; H 0 -1.330 -2.178"),
    "benzene": "; ".join(
        [f"C {1.397 * np.cos(k * np.pi / 3):.6f} {1.397 * np.sin(k * np.pi / 3):.6f} 0.0" for k in range(6)]
        + [f"H {2.481 * np.cos(k * np.pi / 3):.6f} {2.481 * np.sin(k * np.pi / 3):.6f} 0.0" for k in range(6)]),
    # the structures of the BSE symmetry tests (tests/test_bse_kernel.py)
    "acetylene": "C 0 0 0.6013; C 0 0 -0.6013; H 0 0 1.6644; H 0 0 -1.6644",
    "ethylene": ("C 0 0 0.6695; C 0 0 -0.6695; H 0 0.929906 1.230455; H 0 0.929906 -1.230455; "
                 "H 0 -0.929906 1.230455; H 0 -0.929906 -1.230455"),
    "pyrazine": ("N 0 1.39 0; C -1.203775 0.695 0; C -1.203775 -0.695 0; N 0 -1.39 0; C 1.203775 -0.695 0; "
                 "C 1.203775 0.695 0; H -2.139083 1.235 0; H -2.139083 -1.235 0; H 2.139083 -1.235 0; "
                 "H 2.139083 1.235 0"),
    "naphthalene": "; ".join(
        [f"C 0.000000 {y:.6f} 0.0" for y in (0.7165, -0.7165)]
        + [f"C {x:.6f} {y:.6f} 0.0" for x in (1.2416, -1.2416) for y in (1.4033, -1.4033)]
        + [f"C {x:.6f} {y:.6f} 0.0" for x in (2.4329, -2.4329) for y in (0.7080, -0.7080)]
        + [f"H {x:.6f} {y:.6f} 0.0" for x in (1.2406, -1.2406) for y in (2.4906, -2.4906)]
        + [f"H {x:.6f} {y:.6f} 0.0" for x in (3.3775, -3.3775) for y in (1.2453, -1.2453)]),
    # idealised (D2h): hexagons of 1.40 A bonds, C-H 1.08 A
    "anthracene": "; ".join(
        [f"C {x:.6f} {y:.6f} 0.0" for x in (1.212436, -1.212436, 3.637307, -3.637307) for y in (0.7, -0.7)]
        + [f"C {x:.6f} {y:.6f} 0.0" for x in (0.0, 2.424871, -2.424871) for y in (1.4, -1.4)]
        + [f"H {x:.6f} {y:.6f} 0.0" for x in (0.0, 2.424871, -2.424871) for y in (2.48, -2.48)]
        + [f"H {x:.6f} {y:.6f} 0.0" for x in (4.572615, -4.572615) for y in (1.24, -1.24)]),
}


def ri_auxbasis(basis):
    """The RI auxiliary set fitted for correlation with `basis` (def2-svp -> def2-svp-ri); PySCF's
    default for a pure functional is a Coulomb-fitting set, which costs GW about 30 meV."""
    return basis.lower() + "-ri"


def mean_field(name, basis):
    """DF-PBE mean field with the matching RI auxiliary basis, the MO-basis DF tensor [naux, nmo, nmo]
    and the diagonal of vxc."""
    from pyscf import dft, gto
    from pyscf.gw import gw_ac

    mol = gto.M(atom=GEOMETRIES[name], basis=basis, verbose=0)
    mf = dft.RKS(mol, xc="pbe").density_fit(auxbasis=ri_auxbasis(basis))
    mf.conv_tol = 1e-10
    mf.kernel()
    gw = gw_ac.GWAC(mf)
    gw.initialize_df()
    lpq = np.ascontiguousarray(gw.ao2mo(mf.mo_coeff))
    vxc = vxc_diagonal(mf)
    nocc = mol.nelectron // 2
    return {"mol": mol, "mf": mf, "lpq": lpq, "vxc": vxc, "nocc": nocc, "mo_energy": np.array(mf.mo_energy),
            "mo_occ": np.array(mf.mo_occ)}


CASES = [(m, b) for m in ("water", "nh3", "benzene") for b in ("def2-svp", "def2-tzvp")]
# The series over which the cost exponent is fitted (time ~ n_mo^k).
SCALING = [(m, "def2-svp") for m in ("water", "nh3", "benzene", "naphthalene")]


def cost_exponent(nmo, seconds):
    """Least-squares slope of log(seconds) against log(nmo)."""
    if len(nmo) < 2:
        return float("nan")
    return float(np.polyfit(np.log(np.asarray(nmo, float)), np.log(np.asarray(seconds, float)), 1)[0])


def pin_one_cpu():
    """Restricts this process to its first allowed CPU (tavrel's pool then has one thread)."""
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})


ONE_THREAD_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def _numpy_blas_setters():
    """set_num_threads functions of the OpenBLAS copies that NumPy and SciPy bundle."""
    import ctypes

    import scipy.linalg  # noqa: F401  (loads SciPy's BLAS)

    from timing import TAVREL_BLAS

    # NumPy's and SciPy's copies, not the one tavrel links (which tavrel sets per call itself).
    libs = sorted({line.split()[-1] for line in open("/proc/self/maps")
                   if "scipy_openblas" in line and os.path.basename(line.split()[-1]) != TAVREL_BLAS})
    setters = []
    for path in libs:
        lib = ctypes.CDLL(path)
        for sym in ("scipy_openblas_set_num_threads64_", "scipy_openblas_set_num_threads"):
            fn = getattr(lib, sym, None)
            if fn is not None:
                fn.argtypes = [ctypes.c_int]
                setters.append(fn)
                break
    return setters


def set_pyscf_threads(n):
    """Thread count of PySCF's OpenMP code and of NumPy's and SciPy's own BLAS (what PySCF runs on);
    returns False when the BLAS setters are not found."""
    from pyscf import lib

    lib.num_threads(int(n))
    setters = _numpy_blas_setters()
    for fn in setters:
        fn(int(n))
    return bool(setters)


def library_dgemm_rate(naux, ncols, threads, repeat=3):
    """GFLOP/s of a true DGEMM [naux, naux] x [naux, ncols] (distinct operands) in the OpenBLAS that
    tavrel itself links (the scipy-openblas64 wheel's, 64-bit integers), at `threads` BLAS threads: the rate
    tavrel's own products can reach, where NumPy's figure is that of the OpenBLAS build NumPy bundles."""
    import ctypes
    import time

    from timing import linked_blas

    lib = linked_blas()
    set_threads, get_threads = lib.scipy_openblas_set_num_threads64_, lib.scipy_openblas_get_num_threads64_
    set_threads.argtypes = [ctypes.c_int]
    get_threads.restype = ctypes.c_int
    dgemm = lib.scipy_cblas_dgemm64_
    ptr, i, e, d = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_double
    dgemm.argtypes = [e, e, e, i, i, i, d, ptr, i, ptr, i, d, ptr, i]
    rng = np.random.default_rng(0)
    a, b = rng.random((naux, naux)), rng.random((naux, ncols))
    c = np.empty((naux, ncols))
    old = get_threads()
    set_threads(int(threads))

    def run():  # row-major, no transposes
        dgemm(101, 111, 111, naux, ncols, naux, 1.0, a.ctypes.data, naux, b.ctypes.data, ncols, 0.0, c.ctypes.data,
              ncols)

    run()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t)
    set_threads(old)
    return 2.0 * naux * naux * ncols / best / 1e9
