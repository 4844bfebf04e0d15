"""Sensitivity of converged evGW to rounding noise in the mean-field energies, and what "converged" means.

For each molecule (def2-SVP, DF-PBE with the matching RI auxiliary set, PySCF's MO-basis tensor), the
mean-field energies are perturbed as mo_energy * (1 + 1e-13 N(0, 1)), one draw per seed, and evGW is run
with the main job's options (examples/water.py GW_OPTIONS). Printed per molecule: mean, standard deviation
and range of the converged HOMO and LUMO over the seeds, the cycles (mean, min, max) and how many runs
converged; the same input run to the tighter tolerance --tight, and the largest distance of a run's HOMO
and LUMO from its own tight run, against 2 conv_tol (a run reported as converged should lie that close to
its fixed point); the same for one-shot G0W0 (one cycle) and, with --pyscf, for PySCF's own AC evGW (EVGW)
on the same tensor (on fewer seeds: it is slow); with --analytic, the distance of tavrel's mean HOMO and
LUMO from PySCF's fully analytic evGW (evgw_exact, its default settings) on the same tensor, density-fitted
exchange. Also the time per tavrel cycle, and last a table of the figures of every molecule.

    python benchmarks/evgw_noise.py [--molecules hf,co2,water,n2,ch4,formaldehyde] [--seeds 20]
        [--tight 1e-7] [--pyscf] [--pyscf-seeds 5] [--analytic] [--cpus 2]
"""
import argparse
import copy
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

HA2MEV = 27211.4  # the library's 27.2114 eV per Hartree
NOISE = 1e-13


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--molecules", default="hf,co2,water,n2,ch4,formaldehyde")
    p.add_argument("--basis", default="def2-svp")
    p.add_argument("--seeds", type=int, default=20)
    p.add_argument("--tight", type=float, default=1e-7, help="conv_tol of the reference run of every input")
    p.add_argument("--pyscf", action="store_true", help="also PySCF's AC evGW on the same inputs")
    p.add_argument("--pyscf-seeds", type=int, default=5, help="seeds of PySCF's AC evGW (about a minute each)")
    p.add_argument("--analytic", action="store_true", help="distance from PySCF's analytic evGW (evgw_exact)")
    p.add_argument("--cpus", type=int, default=2, help="CPUs this process may use (tavrel's pool, BLAS)")
    return p.parse_args(argv)


def spread(values):
    import numpy as np

    v = np.asarray(values) * HA2MEV
    return v.mean(), v.std(), v.max() - v.min()


def perturbed(e, seed):
    import numpy as np

    return e * (1.0 + NOISE * np.random.default_rng(seed).standard_normal(e.shape))


class quiet_stdout:
    """File descriptor 1 to /dev/null for the duration (the evGW entry's two lines of every call)."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def tavrel_runs(d, seeds, options):
    import numpy as np

    import tavrel
    from gw_inputs import evgw_blocks

    lpq, nocc = d["lpq"], d["nocc"]
    blocks = evgw_blocks(lpq, nocc)
    chol_v = np.zeros((lpq.shape[0], 1))
    out = []
    for seed in seeds:
        t = time.perf_counter()
        with quiet_stdout():
            res = tavrel.evgw(perturbed(d["mo_energy"], seed), d["mo_occ"], *blocks, chol_v, d["vxc"], **options)
        wall = time.perf_counter() - t
        e = res["qp_energies"]
        out.append((e[nocc - 1], e[nocc], res["n_cycles"], bool(res["converged"]), wall))
    return out


def pyscf_runs(d, seeds):
    from pyscf.gw import evgw

    nocc = d["nocc"]
    out = []
    for seed in seeds:
        mf = copy.copy(d["mf"])
        mf.mo_energy = perturbed(d["mo_energy"], seed)
        ev = evgw.EVGW(mf)
        ev.vhf_df = True
        ev.ao2mo = lambda *a, **k: d["lpq"]  # the same tensor (set through ao2mo: kernel reads its own copy)
        cycles = [0]
        orig = evgw.get_sigma

        def counted(*a, **k):
            cycles[0] += 1
            return orig(*a, **k)

        evgw.get_sigma = counted
        try:
            ev.kernel()
        finally:
            evgw.get_sigma = orig
        e = ev.mo_energy
        out.append((e[nocc - 1], e[nocc], cycles[0], cycles[0] < ev.max_cycle, 0.0))  # stopped before its limit
    return out


def analytic(d):
    import numpy as np
    from pyscf.gw import evgw_exact

    ev = evgw_exact.EVGWExact(d["mf"])
    ev.vhf_df = True
    ev.ao2mo = lambda *a, **k: d["lpq"]
    ev.conv_tol = 1e-12
    ev.max_cycle = 60
    ev.kernel()
    e = np.asarray(ev.mo_energy)
    return e[d["nocc"] - 1], e[d["nocc"]]


def report(label, runs, converged=True):
    homo = spread([r[0] for r in runs])
    lumo = spread([r[1] for r in runs])
    cyc = [r[2] for r in runs]
    conv = sum(r[3] for r in runs)
    print(f"  {label:<14} HOMO {homo[0] / 1000:9.4f} eV std {homo[1]:6.3f} range {homo[2]:6.3f} meV | "
          f"LUMO {lumo[0] / 1000:8.4f} eV std {lumo[1]:6.3f} range {lumo[2]:6.3f} meV | "
          f"cycles {sum(cyc) / len(cyc):5.2f} [{min(cyc)}-{max(cyc)}]"
          + (f" converged {conv}/{len(runs)}" if converged else ""), flush=True)
    return homo, lumo


def main(argv=None):
    args = parse_args(argv)
    from timing import confine_to_cpus

    confine_to_cpus(args.cpus)
    from molecules import mean_field
    from water import GW_OPTIONS

    seeds = list(range(args.seeds))
    print(f"evGW under relative noise {NOISE:g} on mo_energy, {args.seeds} seeds, {args.basis}, options {GW_OPTIONS}")
    summary = []
    for name in args.molecules.split(","):
        d = mean_field(name, args.basis)
        print(f"{name}: n_mo {len(d['mo_energy'])}, n_occ {d['nocc']}, n_aux {d['lpq'].shape[0]}", flush=True)
        runs = tavrel_runs(d, seeds, GW_OPTIONS)
        homo, lumo = report("tavrel evGW", runs)
        per_cycle = sum(r[4] for r in runs) / sum(r[2] for r in runs)
        tight = tavrel_runs(d, seeds, dict(GW_OPTIONS, conv_tol=args.tight, max_cycle=2 * GW_OPTIONS["max_cycle"]))
        report(f"  at {args.tight:g}", tight)
        # Each run against the same input run to the tight tolerance: the distance a "converged" leaves.
        dist = [max(abs(r[0] - t[0]), abs(r[1] - t[1])) * HA2MEV for r, t in zip(runs, tight)]
        bound = 2.0 * GW_OPTIONS["conv_tol"] * HA2MEV
        within = sum(x <= bound for x in dist)
        print(f"  HOMO and LUMO of each run from its run at {args.tight:g}: largest {max(dist):.3f} meV, "
              f"{within}/{len(dist)} within 2 conv_tol ({bound:.2f} meV)", flush=True)
        g0w0 = tavrel_runs(d, seeds, dict(GW_OPTIONS, max_cycle=1))
        report("tavrel G0W0", g0w0, converged=False)
        print(f"  time per evGW cycle {per_cycle * 1000:.0f} ms")
        if args.pyscf:
            report("PySCF AC evGW", pyscf_runs(d, seeds[: args.pyscf_seeds]))
        off = (float("nan"), float("nan"))
        if args.analytic:
            ha, la = analytic(d)
            off = (homo[0] - ha * HA2MEV, lumo[0] - la * HA2MEV)
            print(f"  analytic evGW  HOMO {ha * HA2MEV / 1000:9.4f} eV, LUMO {la * HA2MEV / 1000:8.4f} eV; "
                  f"tavrel mean - analytic: HOMO {off[0]:+.2f} meV, LUMO {off[1]:+.2f} meV")
        summary.append((name, homo, lumo, runs, max(dist), within, off))
    print(f"\nsummary, tavrel evGW at conv_tol {GW_OPTIONS['conv_tol']:g} over {args.seeds} seeds (meV): sd and range "
          f"of HOMO and LUMO, largest distance of a run from its run at {args.tight:g} (bound 2 conv_tol = "
          f"{2.0 * GW_OPTIONS['conv_tol'] * HA2MEV:.2f} meV), cycles, mean minus the analytic evGW")
    print(f"{'molecule':<14}{'HOMO sd':>8}{'range':>7}{'LUMO sd':>8}{'range':>7}{'dist':>7}{'within':>8}{'cycles':>8}"
          f"{'dHOMO':>8}{'dLUMO':>8}")
    for n, h, lu, rs, dmax, within, off in summary:
        print(f"{n:<14}{h[1]:>8.3f}{h[2]:>7.3f}{lu[1]:>8.3f}{lu[2]:>7.3f}{dmax:>7.3f}{within:>5}/{len(rs):<2}"
              f"{sum(r[2] for r in rs) / len(rs):>8.2f}{off[0]:>8.2f}{off[1]:>8.2f}")


if __name__ == "__main__":
    main()
