"""BSE-TDA: wall time of tavrel's Davidson solver against PySCF's TDA and a dense numpy.linalg.eigh.

Same problem for all three: the TDA matrix of a density-fitted RHF (w0 = identity, HF orbital-energy
differences, metric-contracted DF tensors), the 10 lowest singlets.

    .venv/bin/python benchmarks/bse.py [--threads N] [--molecules benzene,naphthalene] [--no-dense]
    .venv/bin/python benchmarks/bse.py --compare DIR [--molecules benzene] [--repeat 3]

--compare DIR times tavrel's solve_davidson alone against another build of tavrel (the directory that
holds its tavrel*.so, e.g. a build of an earlier commit): one child process per build and CPU count
(one CPU and all CPUs), the two builds taking turns, best of --repeat, with the iterations and the
largest difference of the eigenvalues beside.

Each code runs with its default convergence test: tavrel's residual norms below 1e-5, PySCF's conv_tol
1e-5 on the eigenvalue change and sqrt(conv_tol), about 3e-3, on the residual norms; tavrel's test is
the stricter one. (PySCF with conv_tol 1e-9, residual norms below 3e-5, does not converge the
degenerate benzene roots within its 100 cycles.)
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from timing import best_of  # noqa: E402

MOLECULES = {
    "benzene": """
        C 0.000000 1.396792 0.000000; C 1.209657 0.698396 0.000000; C 1.209657 -0.698396 0.000000
        C 0.000000 -1.396792 0.000000; C -1.209657 -0.698396 0.000000; C -1.209657 0.698396 0.000000
        H 0.000000 2.484212 0.000000; H 2.151390 1.242106 0.000000; H 2.151390 -1.242106 0.000000
        H 0.000000 -2.484212 0.000000; H -2.151390 -1.242106 0.000000; H -2.151390 1.242106 0.000000""",
    "naphthalene": """
        C 0.000000 0.714000 0.000000; C 0.000000 -0.714000 0.000000
        C 1.242000 1.400000 0.000000; C 1.242000 -1.400000 0.000000
        C -1.242000 1.400000 0.000000; C -1.242000 -1.400000 0.000000
        C 2.432000 0.704000 0.000000; C 2.432000 -0.704000 0.000000
        C -2.432000 0.704000 0.000000; C -2.432000 -0.704000 0.000000
        H 1.242000 2.488000 0.000000; H 1.242000 -2.488000 0.000000
        H -1.242000 2.488000 0.000000; H -1.242000 -2.488000 0.000000
        H 3.377000 1.244000 0.000000; H 3.377000 -1.244000 0.000000
        H -3.377000 1.244000 0.000000; H -3.377000 -1.244000 0.000000""",
}
N_ROOTS = 10


def dense_matrix(nocc, nvirt, naux, delta, df_ia, df_ij, df_ab):
    h = 2.0 * df_ia @ df_ia.T
    w = (df_ij @ df_ab.T).reshape(nocc, nocc, nvirt, nvirt).transpose(0, 2, 1, 3).reshape(nocc * nvirt, -1)
    h -= w
    h[np.diag_indices_from(h)] += delta
    return h


def run(name, args):
    from pyscf import gto, scf

    import tavrel.bse as bse
    from bse_inputs import kernel_blocks, mo_df_tensor

    mol = gto.M(atom=MOLECULES[name], basis="def2-svp", verbose=0)
    mf = scf.RHF(mol).density_fit()
    mf.conv_tol = 1e-10
    mf.kernel()
    nocc = mol.nelectron // 2
    lpq = mo_df_tensor(mf)
    blocks = kernel_blocks(lpq, mf.mo_energy, nocc)
    _, nvirt, naux, delta, df_ia, df_ij, df_ab = blocks
    n = nocc * nvirt
    print(f"\n{name}/def2-SVP: nocc {nocc}, nvirt {nvirt}, naux {naux}, n_trans {n}")

    t_build, kernel = best_of(lambda: bse.BSETDAKernel(*blocks, np.eye(naux)), 1)
    x = np.random.default_rng(0).normal(size=(n, N_ROOTS))
    t_apply, _ = best_of(lambda: kernel.apply_hamiltonian_batch(x), args.repeat)
    flops = N_ROOTS * (2.0 * n * naux * (nocc + nvirt) + 4.0 * n * naux)
    print(f"  kernel construction {t_build:8.3f} s; H on {N_ROOTS} vectors {t_apply:8.4f} s "
          f"({flops / t_apply / 1e9:.1f} GFLOP/s)")

    rows, e_ours = [], None
    for label, tol, pyscf_tol in (("defaults", 1e-5, 1e-5),):
        t_ours, res = best_of(lambda: kernel.solve_davidson(N_ROOTS, tol_residual=tol), args.repeat)

        def pyscf_tda():
            td = mf.TDA()
            td.nstates = N_ROOTS
            td.conv_tol = pyscf_tol
            td.kernel()
            return td

        t_pyscf, td = best_of(pyscf_tda, args.repeat)
        diff = np.max(np.abs(res["eigenvalues"] - td.e))
        e_ours = res["eigenvalues"] if e_ours is None else e_ours
        rows.append((label, t_ours, res["iterations"], res["max_residual"], t_pyscf, bool(np.all(td.converged)),
                     diff))
    print(f"  {'convergence':<16} {'tavrel (s)':>10} {'iter':>5} {'max resid':>10} {'PySCF TDA (s)':>14} "
          f"{'conv':>5} {'ratio':>7} {'max |dE| (Ha)':>14}")
    for label, t_ours, it, resid, t_pyscf, conv, diff in rows:
        print(f"  {label:<16} {t_ours:10.3f} {it:5d} {resid:10.1e} {t_pyscf:14.3f} {str(conv):>5} "
              f"{t_pyscf / t_ours:6.1f}x {diff:14.1e}")

    t_dense = None
    if not args.no_dense and n * n * 8 * 3 < args.dense_limit_gb * 1e9:
        def dense():
            h = dense_matrix(nocc, nvirt, naux, delta, df_ia, df_ij, df_ab)
            return np.linalg.eigh(h)[0][:N_ROOTS]

        t_dense, e_dense = best_of(dense, 1)
        print(f"  dense build + numpy.linalg.eigh {t_dense:8.3f} s, ratio {t_dense / rows[0][1]:6.1f}x; "
              f"max |dE| vs tavrel {np.max(np.abs(e_dense - e_ours)):.1e}")
    return name, rows, t_dense


def solve_child(args):
    """Child of --compare: times solve_davidson on the saved kernel inputs and prints one line."""
    import json

    data = np.load(args.solve_only)
    blocks = (int(data["nocc"]), int(data["nvirt"]), int(data["naux"]), data["delta"], data["df_ia"], data["df_ij"],
              data["df_ab"])
    import tavrel.bse as bse

    kernel = bse.BSETDAKernel(*blocks, np.eye(blocks[2]))
    t, res = best_of(lambda: kernel.solve_davidson(N_ROOTS), args.repeat)
    print("RESULT " + json.dumps({"time": t, "iterations": res["iterations"], "converged": res["all_converged"],
                                  "eigenvalues": res["eigenvalues"].tolist()}))


def compare(args):
    """Current build against the build in args.compare, per molecule, on one CPU and on all CPUs."""
    import json
    import subprocess
    import tempfile

    from pyscf import gto, scf

    from bse_inputs import kernel_blocks, mo_df_tensor

    all_cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.molecules.split(","):
            mol = gto.M(atom=MOLECULES[name], basis="def2-svp", verbose=0)
            mf = scf.RHF(mol).density_fit()
            mf.conv_tol = 1e-10
            mf.kernel()
            nocc = mol.nelectron // 2
            nocc, nvirt, naux, delta, df_ia, df_ij, df_ab = kernel_blocks(mo_df_tensor(mf), mf.mo_energy, nocc)
            path = os.path.join(tmp, f"{name}.npz")
            np.savez(path, nocc=nocc, nvirt=nvirt, naux=naux, delta=delta, df_ia=df_ia, df_ij=df_ij, df_ab=df_ab)
            print(f"\n{name}/def2-SVP, {N_ROOTS} lowest singlets: n_trans {nocc * nvirt}, naux {naux}")
            print(f"  {'CPUs':>4} {'earlier (s)':>11} {'iter':>5} {'this (s)':>9} {'iter':>5} {'ratio':>6} "
                  f"{'max |dE| (Ha)':>14}")
            for cpus in sorted({1, all_cpus}):
                best = {}
                for _ in range(args.repeat):
                    for build, lib in (("earlier", args.compare), ("this", None)):
                        env = dict(os.environ)
                        if lib:
                            env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(lib), env.get("PYTHONPATH", "")])
                        cmd = [sys.executable, os.path.abspath(__file__), "--solve-only", path, "--threads", str(cpus),
                               "--repeat", "1"]
                        out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
                        line = [x for x in out.splitlines() if x.startswith("RESULT ")][-1]
                        r = json.loads(line[len("RESULT "):])
                        if build not in best or r["time"] < best[build]["time"]:
                            best[build] = r
                e, t = best["earlier"], best["this"]
                diff = np.max(np.abs(np.array(e["eigenvalues"]) - np.array(t["eigenvalues"])))
                print(f"  {cpus:>4} {e['time']:11.3f} {e['iterations']:5d} {t['time']:9.3f} {t['iterations']:5d} "
                      f"{t['time'] / e['time']:6.2f} {diff:14.1e}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", type=int, default=None, help="CPUs for both codes (default: all)")
    p.add_argument("--molecules", default="benzene,naphthalene")
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--no-dense", action="store_true")
    p.add_argument("--dense-limit-gb", type=float, default=4.0)
    p.add_argument("--compare", default=None, help="directory of another build to time solve_davidson against")
    p.add_argument("--solve-only", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.threads:
        cpus = sorted(os.sched_getaffinity(0))[: args.threads]
        os.sched_setaffinity(0, set(cpus))
        os.environ["OPENBLAS_NUM_THREADS"] = os.environ["OMP_NUM_THREADS"] = str(len(cpus))
    # NumPy (and the BLAS libraries) read their thread settings when first loaded: import them now.
    global np
    import numpy as np
    from pyscf import lib

    from timing import blas_line

    if args.solve_only:
        return solve_child(args)
    if args.compare:
        print(blas_line())
        return compare(args)
    threads = len(os.sched_getaffinity(0))
    lib.num_threads(threads)
    print(blas_line())
    print(f"BSE-TDA, {N_ROOTS} lowest singlets, {threads} CPUs (tavrel pool and PySCF OpenMP threads)")
    results = [run(name, args) for name in args.molecules.split(",")]
    print("\nratios (wall time of the other code / tavrel's solve_davidson; above 1 means tavrel is faster):")
    for name, rows, t_dense in results:
        parts = [f"PySCF TDA {rows[0][4] / rows[0][1]:.1f}x"]
        if t_dense is not None:
            parts.append(f"dense eigh {t_dense / rows[0][1]:.1f}x")
        print(f"  {name}: " + "; ".join(parts))


if __name__ == "__main__":
    main()
