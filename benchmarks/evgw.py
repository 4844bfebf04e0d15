"""evGW to convergence: tavrel.evgw against PySCF's EVGW on the same DF-PBE inputs (the same MO-basis
DF tensor; PySCF builds it itself from the mean-field DF object inside its timed run), nw = 100 imaginary
frequencies, Newton-solved quasiparticle equation in both), on one thread and on all threads side by
side: the time to convergence, the time per cycle (wall time over cycles), the useful rate of a cycle's
self-energy against a true DGEMM of the pair width at the same threads, and the cost exponent over the
def2-SVP series (water, NH3, benzene, naphthalene), and the cost of the checks evgw makes of its
arguments before any work against the time of a cycle. Each run is a separate process, so that its peak
memory can be measured: the peak resident size during the run above the resident size before it. One
thread: the child is pinned to one CPU with one OpenMP/BLAS thread.

    python benchmarks/evgw.py [--quick] [--systems water,nh3,...] [--pyscf-max-nmo N] [--pyscf-threads 1,all]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HA2MEV = 27211.386245988
NFREQ = 100


def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def dgemm_rate(naux, ncols):
    """GFLOP/s of a true DGEMM [naux, naux] x [naux, ncols] (distinct operands) at this process's threads."""
    import numpy as np

    rng = np.random.default_rng(0)
    a, b = rng.random((naux, naux)), rng.random((naux, ncols))
    a @ b
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        a @ b
        best = min(best, time.perf_counter() - t)
    return 2.0 * naux * naux * ncols / best / 1e9


def check_time(d, blocks):
    """Seconds of what tavrel.evgw reads of its arguments before any work: a call whose abP differs from its
    transpose only in the last pair the checks compare, so that every check runs to its end and refuses
    (the shapes and settings, the order of the energies, iaP against the virtual rows of ijP, the symmetry
    of the occupied rows of ijP and of abP); best of three."""
    import numpy as np

    import tavrel

    ia, mi, ab = blocks
    nocc, naux = d["nocc"], ia.shape[1]
    nvir = len(d["mo_energy"]) - nocc
    ab = ab.copy()
    ab[(nvir - 2) * nvir + nvir - 1, naux - 1] += 1.0
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        try:
            tavrel.evgw(d["mo_energy"], d["mo_occ"], ia, mi, ab, np.zeros((naux, 1)), d["vxc"], verbose=0)
        except ValueError as e:
            assert str(e).startswith(f"abP is not symmetric: (a b|P) with a={nvir - 2}, b={nvir - 1}, P={naux - 1} ")
        best = min(best, time.perf_counter() - t)
    return best


def child(engine, name, basis, threads):
    sys.path.insert(0, os.path.dirname(__file__))
    from molecules import library_dgemm_rate, mean_field, pin_one_cpu
    from gw_inputs import evgw_blocks

    if threads == "1":
        pin_one_cpu()
    import numpy as np

    d = mean_field(name, basis)
    lpq, nocc = d["lpq"], d["nocc"]
    naux = lpq.shape[0]
    cycles = [0]
    if engine == "tavrel":
        import tavrel

        blocks = evgw_blocks(lpq, nocc)
        run = lambda: tavrel.evgw(d["mo_energy"], d["mo_occ"], *blocks, np.zeros((naux, 1)), d["vxc"],  # noqa: E731
                                  nfreq=NFREQ, qp_solver="newton", diis=True, frontier_window=0.1, conv_tol=1e-5,
                                  max_cycle=50, verbose=0)
    else:
        from pyscf.gw import evgw

        # Cycles counted as self-energy builds (one per cycle).
        build = evgw.get_sigma

        def counted(*a, **k):
            cycles[0] += 1
            return build(*a, **k)

        evgw.get_sigma = counted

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
    checks = float("nan")
    if engine == "tavrel":
        checks = check_time(d, blocks)
    if engine == "tavrel":
        e, ncyc, conv = res["qp_energies"], res["n_cycles"], res["converged"]
    else:
        e, ncyc, conv = res.mo_energy, cycles[0], True
    nmo = int(lpq.shape[1])
    print(json.dumps({"wall": wall, "peak_mib": peak / 1024, "checks": checks, "homo": float(e[nocc - 1]), "lumo": float(e[nocc]),
                      "cycles": int(ncyc), "converged": bool(conv), "nmo": nmo, "naux": naux, "nocc": int(nocc),
                      "tensor_mib": lpq.nbytes / 2**20, "dgemm": dgemm_rate(naux, nmo * (nmo + 1) // 2),
                      "dgemm_lib": library_dgemm_rate(naux, nmo * (nmo + 1) // 2,
                                                      1 if threads == "1" else os.cpu_count())}))


def measure(engine, name, basis, threads):
    from molecules import ONE_THREAD_ENV

    env = {**os.environ, **(ONE_THREAD_ENV if threads == "1" else {})}
    proc = subprocess.run([sys.executable, __file__, "--child", engine, name, basis, threads], capture_output=True,
                          text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="the def2-SVP series only")
    ap.add_argument("--systems", help="comma-separated molecule names (default: all)")
    ap.add_argument("--pyscf-max-nmo", type=int, default=10**9, help="skip PySCF above this orbital count")
    ap.add_argument("--pyscf-threads", default="1,all",
                    help="PySCF runs to make: 1, all or both (without 'all', tavrel on all threads is compared with "
                    "PySCF's one-thread run)")
    ap.add_argument("--child", nargs=4)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    sys.path.insert(0, os.path.dirname(__file__))
    from molecules import CASES, SCALING, cost_exponent
    from timing import blas_line

    print(blas_line())
    cases = list(SCALING) + [c for c in CASES if c not in SCALING and not args.quick]
    if args.systems:
        keep = set(args.systems.split(","))
        cases = [c for c in cases if c[0] in keep]
    py_threads = args.pyscf_threads.split(",")
    print(f"{os.cpu_count()} CPUs; times in s; /cyc = wall over cycles; x = PySCF over tavrel; GF/s = useful rate "
          "of a cycle's self-energy (per-cycle time), frac = over a true DGEMM of the pair width (NumPy's; fracL: "
          "the OpenBLAS tavrel links); MiB = peak memory above the start, xT = over the MO tensor's size; chk = "
          "the checks of evgw's arguments before any work (a call refused by the last pair they compare), ms and "
          "% of a cycle")
    one_thread = {}
    for threads in ("1", "all"):
        print(f"\n--- {'one thread' if threads == '1' else 'all threads'} ---")
        print(f"{'system':<20}{'nmo':>5}{'naux':>6}{'cyc':>5}{'tavrel':>9}{'/cyc':>8}{'MiB':>7}{'xT':>5}{'GF/s':>7}"
              f"{'frac':>6}{'fracL':>6}"
              f"{'chk ms':>7}{'chk%':>6}"
              f"{'pcyc':>5}{'pyscf':>9}{'/cyc':>8}{'MiB':>7}{'x conv':>7}{'x cyc':>7}{'dHOMO':>8}{'dLUMO':>8}")
        nmos, per_ours, per_ref, nmos_ref = [], [], [], []
        for name, basis in cases:
            ours = measure("tavrel", name, basis, threads)
            ref, note = None, ""
            if ours["nmo"] <= args.pyscf_max_nmo and threads in py_threads:
                ref = measure("pyscf", name, basis, threads)
                one_thread[name, basis] = ref
            elif threads == "all" and (name, basis) in one_thread:
                # PySCF on all threads not run: compared with its one-thread run instead.
                ref, note = one_thread[name, basis], "  (PySCF: its one-thread run)"
            nmo, naux, nocc = ours["nmo"], ours["naux"], ours["nocc"]
            flops = NFREQ * naux * naux * (nocc * (nmo - nocc) + nmo * (nmo + 1) // 2)
            cyc = ours["wall"] / ours["cycles"]
            rate = flops / cyc / 1e9
            line = (f"{name + '/' + basis:<20}{nmo:>5}{naux:>6}{ours['cycles']:>5}{ours['wall']:>9.2f}{cyc:>8.3f}"
                    f"{ours['peak_mib']:>7.0f}{ours['peak_mib'] / ours['tensor_mib']:>5.2f}{rate:>7.1f}"
                    f"{rate / ours['dgemm']:>6.2f}"
                    f"{rate / ours['dgemm_lib']:>6.2f}"
                    f"{ours['checks'] * 1000:>7.2f}{100 * ours['checks'] / cyc:>6.2f}")
            if ref is not None:
                rcyc = ref["wall"] / max(ref["cycles"], 1)
                line += (f"{ref['cycles']:>5}{ref['wall']:>9.2f}{rcyc:>8.3f}{ref['peak_mib']:>7.0f}"
                         f"{ref['wall'] / ours['wall']:>7.1f}{rcyc / cyc:>7.1f}"
                         f"{(ours['homo'] - ref['homo']) * HA2MEV:>8.2f}{(ours['lumo'] - ref['lumo']) * HA2MEV:>8.2f}")
            else:
                line += "  (PySCF skipped)"
            line += f"   tensor {ours['tensor_mib']:.0f} MiB" + ("" if ours["converged"] else "  (tavrel not converged)")
            line += note
            print(line)
            sys.stdout.flush()
            if (name, basis) in SCALING:
                nmos.append(nmo)
                per_ours.append(cyc)
                if ref is not None:
                    nmos_ref.append(nmo)
                    per_ref.append(rcyc)
        print(f"cost exponent per cycle over the def2-SVP series (time ~ nmo^k): tavrel "
              f"{cost_exponent(nmos, per_ours):.2f}"
              + (f", PySCF {cost_exponent(nmos_ref, per_ref):.2f}" if len(per_ref) > 1 else "")
              )


if __name__ == "__main__":
    main()
