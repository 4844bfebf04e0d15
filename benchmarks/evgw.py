"""evGW to convergence: tavrel.evgw against PySCF's EVGW on the same DF-PBE inputs (the same MO-basis
DF tensor; PySCF builds it itself from the mean-field DF object inside its timed run), nw = 100 imaginary frequencies, Newton-solved quasiparticle equation in both). Each run is a
separate process, so that its peak memory can be measured: the peak resident size during the run above
the resident size before it.

    python benchmarks/evgw.py [--quick]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HA2MEV = 27211.386245988


def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def child(engine, name, basis):
    sys.path.insert(0, os.path.dirname(__file__))
    import numpy as np

    from molecules import mean_field

    d = mean_field(name, basis)
    lpq, nocc = d["lpq"], d["nocc"]
    naux = lpq.shape[0]
    if engine == "tavrel":
        import tavrel

        full = lpq.transpose(1, 2, 0)
        blocks = [np.ascontiguousarray(full[:nocc, nocc:, :]).reshape(-1, naux),
                  np.ascontiguousarray(full[:, :nocc, :]).reshape(-1, naux),
                  np.ascontiguousarray(full[nocc:, nocc:, :]).reshape(-1, naux)]
        run = lambda: tavrel.evgw(d["mo_energy"], d["mo_occ"], *blocks, np.zeros((naux, 1)), d["vxc"],  # noqa: E731
                                  nfreq=100, qp_solver="newton", diis=True, frontier_window=0.1, conv_tol=1e-5,
                                  max_cycle=50, verbose=0)
    else:
        from pyscf.gw import evgw

        def run():
            ev = evgw.EVGW(d["mf"])
            ev.vhf_df = True  # exchange and Coulomb from the same DF tensor (it rebuilds it from mf.with_df)
            ev.kernel()
            return ev
    with open("/proc/self/clear_refs", "w") as f:  # restart the peak-RSS counter
        f.write("5")
    before = rss_kib("VmRSS")
    t = time.perf_counter()
    res = run()
    wall = time.perf_counter() - t
    peak = rss_kib("VmHWM") - before
    if engine == "tavrel":
        e, cycles, conv = res["qp_energies"], res["n_cycles"], res["converged"]
    else:
        e, cycles, conv = res.mo_energy, -1, True
    print(json.dumps({"wall": wall, "peak_mib": peak / 1024, "homo": float(e[nocc - 1]), "lumo": float(e[nocc]),
                      "cycles": int(cycles), "converged": bool(conv), "nmo": int(lpq.shape[1]), "naux": naux}))


def measure(engine, name, basis, env=None):
    proc = subprocess.run([sys.executable, __file__, "--child", engine, name, basis], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="def2-SVP only")
    ap.add_argument("--child", nargs=3)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    sys.path.insert(0, os.path.dirname(__file__))
    from molecules import CASES

    one = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    print(f"{os.cpu_count()} CPUs; PySCF timed on one thread and, when that takes over 30 s, on all threads "
          "(the better is used)")
    print(f"{'system':<20}{'nmo':>5}{'naux':>6}{'cyc':>5}{'tavrel s':>10}{'MiB':>8}{'pyscf s':>10}{'MiB':>8}"
          f"{'ratio':>7}{'dHOMO meV':>11}{'dLUMO meV':>11}")
    for name, basis in CASES:
        if args.quick and basis != "def2-svp":
            continue
        ours = measure("tavrel", name, basis)
        # Small systems run best on one thread (and are not at the mercy of other load); large ones on all.
        ref = measure("pyscf", name, basis, one)
        if ref["wall"] > 30:
            ref_all = measure("pyscf", name, basis)
            if ref_all["wall"] < ref["wall"]:
                ref = ref_all
        print(f"{name + '/' + basis:<20}{ours['nmo']:>5}{ours['naux']:>6}{ours['cycles']:>5}{ours['wall']:>10.2f}"
              f"{ours['peak_mib']:>8.0f}{ref['wall']:>10.2f}{ref['peak_mib']:>8.0f}{ref['wall'] / ours['wall']:>7.1f}"
              f"{(ours['homo'] - ref['homo']) * HA2MEV:>11.2f}{(ours['lumo'] - ref['lumo']) * HA2MEV:>11.2f}"
              + ("" if ours["converged"] else "  (tavrel not converged)"))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
