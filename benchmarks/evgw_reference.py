"""Converged evGW frontier energies of one molecule from three routes on the same MO-basis DF tensor:
tavrel (the main job's options), PySCF's AC evGW (EVGW, density-fitted exchange) and an analytic evGW
without continuation: the RPA (Casida) self-energy of PySCF's evgw_exact (its equations, its broadening
3 * eta in the real part, W and G from the previous cycle, the quasiparticle equation solved per orbital
by Newton's method from the previous cycle's energy), written here to hold only the squared transition
densities (one array [n_mo, n_mo, n_exc]) so that it reaches benzene / def2-TZVP. With --exact, PySCF's
evgw_exact itself too (small molecules only: it holds several arrays of that size). G0W0 (one cycle) of
tavrel and of the analytic route are printed beside. The route tavrel-lin is tavrel with linearised
quasiparticle steps instead of Newton's; with both routes, the differences between their converged
energies (frontier, and the three orbitals that differ most). With --residual, each tavrel evGW run is checked against its own
equation: E_p - e_p - Sigma_x,p - Re Sigma_c,p(E_p) + vxc_p at the returned energies E over the orbitals of
its convergence window, Sigma_c(i w) built on E by PySCF (gw_ac.get_sigma, on the symmetrised tensor) and
continued through the support points tavrel uses by PySCF's Thiele coefficients. Times are wall times of
each run.

    python benchmarks/evgw_reference.py [--molecule benzene] [--basis def2-tzvp] [--auxbasis default]
        [--routes tavrel,tavrel-lin,pyscf-ac,analytic] [--conv-tol 1e-5] [--residual] [--exact] [--cpus 2]

The mean field is DF-PBE; --auxbasis default takes PySCF's default auxiliary set of the mean field (a
Coulomb-fitting set), `ri` the RI set fitted for correlation (def2-svp -> def2-svp-ri).
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

HA2EV = 27.2114
PYSCF_ETA = 5.0e-3  # evgw_exact's default broadening (its real part uses (3 eta)^2)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--molecule", default="benzene")
    p.add_argument("--basis", default="def2-tzvp")
    p.add_argument("--auxbasis", default="default", help="'default' (PySCF's choice) or 'ri'")
    p.add_argument("--routes", default="tavrel,pyscf-ac,analytic")
    p.add_argument("--exact", action="store_true", help="also PySCF's evgw_exact (small molecules)")
    p.add_argument("--cpus", type=int, default=2)
    p.add_argument("--max-cycle", type=int, default=60, help="cycles of the analytic route at most")
    p.add_argument("--conv-tol", type=float, default=None, help="conv_tol of the tavrel routes (default: the main job's)")
    p.add_argument("--residual", action="store_true", help="the quasiparticle equation's residual of the tavrel runs")
    return p.parse_args(argv)


def support_columns(nws):
    """The continued fraction's support points among the nws self-energy columns (frequency 0 first), as
    tavrel picks them: every sixth from column 1 below column 40, then every fourth, an even count."""
    if nws < 2:
        return []
    cols = list(range(1, min(nws, 40), 6))
    cols += list(range(cols[-1] + 4, nws, 4))
    return cols[: len(cols) - len(cols) % 2]


def qp_residuals(d, res, nfreq, orbitals):
    """r_p = E_p - e_p - Sigma_x,p - Re Sigma_c,p(E_p) + vxc_p at the run's energies E: PySCF's imaginary-axis
    self-energy on E (scaled Legendre grid, x0 0.5, columns below 5 Ha), PySCF's Thiele coefficients through
    tavrel's support points, the fraction evaluated at E_p minus the midpoint of E's HOMO and LUMO."""
    import numpy as np
    from pyscf.gw import gw_ac
    from pyscf.gw.utils.ac_grid import _get_scaled_legendre_roots, thiele_ndarray

    e_qp, nocc = res["qp_energies"], d["nocc"]
    lpq = 0.5 * (d["lpq"] + d["lpq"].transpose(0, 2, 1))
    gw = gw_ac.GWAC(d["mf"])
    freqs, wts = _get_scaled_legendre_roots(nfreq)
    ef = 0.5 * (e_qp[nocc - 1] + e_qp[nocc])
    sigma, omega = gw_ac.get_sigma(gw, list(orbitals), lpq, freqs, wts, ef, e_qp, iw_cutoff=5.0,
                                   eval_freqs=np.concatenate(([0.0], freqs)))
    cols = support_columns(sigma.shape[1])
    out = []
    for row, p in enumerate(orbitals):
        z = 1j * (omega[cols] - ef).imag
        y = sigma[row, cols]
        if p < nocc:  # PySCF puts every row at ef + i w; an occupied one continues from ef - i w
            z, y = z.conj(), y.conj()
        a = thiele_ndarray(np.asarray(y, complex), np.asarray(z, complex))
        x = e_qp[p] - ef
        v = np.zeros((), complex)
        for k in range(len(a) - 1, 0, -1):
            v = a[k] * (x - z[k - 1]) / (1.0 + v)
        s = (a[0] / (1.0 + v)).real
        out.append(e_qp[p] - d["mo_energy"][p] - res["sigma_x"][p] - s + d["vxc"][p])
    return np.array(out)


def window(e, nocc, width):
    """The orbitals of the convergence window: HOMO, LUMO and those within `width` below and above them."""
    return [p for p in range(len(e)) if e[nocc - 1] - width <= e[p] <= e[nocc - 1] or e[nocc] <= e[p] <= e[nocc] + width]


def mean_field(name, basis, auxbasis):
    import numpy as np
    from pyscf import dft, gto
    from pyscf.gw import gw_ac

    from gw_inputs import vxc_diagonal
    from molecules import GEOMETRIES, ri_auxbasis

    mol = gto.M(atom=GEOMETRIES[name], basis=basis, verbose=0)
    mf = dft.RKS(mol, xc="pbe")
    mf = mf.density_fit() if auxbasis == "default" else mf.density_fit(auxbasis=ri_auxbasis(basis))
    mf.conv_tol = 1e-10
    mf.kernel()
    gw = gw_ac.GWAC(mf)
    gw.initialize_df()
    lpq = np.ascontiguousarray(gw.ao2mo(mf.mo_coeff))
    return {"mol": mol, "mf": mf, "lpq": lpq, "vxc": vxc_diagonal(mf), "nocc": mol.nelectron // 2,
            "mo_energy": np.array(mf.mo_energy), "mo_occ": np.array(mf.mo_occ), "aux": mf.with_df.auxbasis}


def squared_transition_densities(e, lpq, nocc, chunk=256):
    """RPA excitation energies and rho2[p, m, s] = rho_s(p, m)^2 with PySCF's phRPA and transition
    densities, built over blocks of excitations."""
    import numpy as np
    from pyscf.gw.gw_exact_df import diagonalize_phrpa

    exci, xpy = diagonalize_phrpa(nocc=nocc, mo_energy=e, Lpq=lpq)
    naux, nmo, _ = lpq.shape
    lov = lpq[:, :nocc, nocc:].reshape(naux, -1)
    flat = lpq.reshape(naux, -1)
    rho2 = np.empty((nmo, nmo, len(exci)))
    for s0 in range(0, len(exci), chunk):
        t = xpy[s0:s0 + chunk] @ lov.T
        r = (t @ flat).reshape(-1, nmo, nmo)
        rho2[:, :, s0:s0 + chunk] = np.square(r).transpose(1, 2, 0)
    return exci, rho2


def analytic_evgw(d, eta=PYSCF_ETA, max_cycle=60, tol=1e-7, one_shot=False, log=None):
    """evgw_exact's equations: Sigma_p(w) = 2 sum_ms rho_s(p, m)^2 x / (x^2 + (3 eta)^2), x = w - E_m + W_s
    (m occupied) or w - E_m - W_s (m virtual), E and the RPA of the previous cycle; E_p solves
    E_p = (hcore + J + K)_pp + Sigma_p(E_p) = e_p + Sigma_x,p - vxc_p + Sigma_p(E_p). Stops when no
    energy moves by tol (Hartree)."""
    import numpy as np

    lpq, nocc, e0 = d["lpq"], d["nocc"], d["mo_energy"]
    sx = -np.einsum("Ppi,Ppi->p", lpq[:, :, :nocc], lpq[:, :, :nocc])
    h = e0 + sx - d["vxc"]
    eta2 = (3.0 * eta) ** 2
    e = e0.copy()
    for cycle in range(1, max_cycle + 1):
        exci, rho2 = squared_transition_densities(e, lpq, nocc)
        shift = np.concatenate([np.broadcast_to(exci, (nocc, len(exci))), -np.broadcast_to(exci, (len(e) - nocc,
                                                                                               len(exci)))])
        base = -e[:, None] + shift  # x = w + base[m, s]
        new = e.copy()
        for p in range(len(e)):
            w = e[p]
            for _ in range(100):
                x = w + base
                den = x * x + eta2
                s = 2.0 * np.sum(rho2[p] * x / den)
                ds = 2.0 * np.sum(rho2[p] * (eta2 - x * x) / (den * den))
                step = (w - h[p] - s) / (1.0 - ds)
                w -= step
                if abs(step) < 1e-12:
                    break
            new[p] = w
        change = np.abs(new - e)
        e = new
        if log:
            log(f"    analytic cycle {cycle}: max |dE| {change.max():.1e} Ha (MO {int(change.argmax())}), "
                f"HOMO {e[nocc - 1] * HA2EV:.4f} eV, LUMO {e[nocc] * HA2EV:.4f} eV")
        if one_shot or change.max() < tol:
            return e, cycle, True
    return e, max_cycle, False


def main(argv=None):
    args = parse_args(argv)
    from timing import confine_to_cpus

    confine_to_cpus(args.cpus)
    import numpy as np

    from evgw_noise import quiet_stdout
    from molecules import set_pyscf_threads

    set_pyscf_threads(args.cpus)
    routes = args.routes.split(",")
    t = time.perf_counter()
    d = mean_field(args.molecule, args.basis, args.auxbasis)
    nocc = d["nocc"]
    print(f"{args.molecule} / {args.basis}, auxiliary set {d['aux']}: n_mo {len(d['mo_energy'])}, n_occ {nocc}, "
          f"n_aux {d['lpq'].shape[0]}; mean field {time.perf_counter() - t:.0f} s; {args.cpus} CPUs", flush=True)

    def line(label, e, wall, extra=""):
        print(f"  {label:<22} HOMO {e[nocc - 1]:.6f} Ha = {e[nocc - 1] * HA2EV:9.4f} eV, LUMO {e[nocc]:.6f} Ha = "
              f"{e[nocc] * HA2EV:8.4f} eV  ({wall:.0f} s{extra})", flush=True)

    results = {}
    tavrel_routes = [(name, solver) for name, solver in (("tavrel", "newton"), ("tavrel-lin", "linearized"))
                     if name in routes]
    if tavrel_routes:
        import tavrel
        from gw_inputs import evgw_blocks
        from water import GW_OPTIONS

        blocks = evgw_blocks(d["lpq"], nocc)
        base = dict(GW_OPTIONS) if args.conv_tol is None else dict(GW_OPTIONS, conv_tol=args.conv_tol)
        runs = []
        for name, solver in tavrel_routes:
            tag = "" if solver == "newton" else " (lin)"
            runs += [(f"tavrel G0W0{tag}", dict(base, qp_solver=solver, max_cycle=1)),
                     (f"tavrel evGW{tag}", dict(base, qp_solver=solver))]
        for label, opts in runs:
            t = time.perf_counter()
            with quiet_stdout():
                r = tavrel.evgw(d["mo_energy"], d["mo_occ"], *blocks, np.zeros((d["lpq"].shape[0], 1)), d["vxc"],
                                **opts)
            results[label] = r["qp_energies"]
            extra = f", {r['n_cycles']} cycles" + ("" if opts["max_cycle"] == 1 else f", converged {r['converged']}")
            if args.residual and opts["max_cycle"] > 1:
                orbitals = window(d["mo_energy"], nocc, opts["frontier_window"])
                res = qp_residuals(d, r, opts["nfreq"], orbitals)
                k = int(np.argmax(np.abs(res)))
                extra += (f"; residual over the window (MO {orbitals[0]}-{orbitals[-1]}) at most {abs(res[k]):.1e} Ha "
                          f"(MO {orbitals[k]}), conv_tol {opts['conv_tol']:g}")
            line(label, r["qp_energies"], time.perf_counter() - t, extra)
        if len(tavrel_routes) == 2:
            a, b = results["tavrel evGW"], results["tavrel evGW (lin)"]
            print(f"  tavrel evGW, linearised - Newton: HOMO {(b[nocc - 1] - a[nocc - 1]) * HA2EV * 1000:+.3f} meV, "
                  f"LUMO {(b[nocc] - a[nocc]) * HA2EV * 1000:+.3f} meV")
            # Where the two part: orbitals whose equation has more than one solution near the energies the
            # cycles reach (far from the Fermi level) can settle on different ones.
            e0 = d["mo_energy"]
            mu = 0.5 * (e0[nocc - 1] + e0[nocc])
            far = np.argsort(-np.abs(b - a))[:3]
            print("  largest differences: " + ", ".join(
                f"MO {p} ({e0[p] - mu:+.2f} Ha from the mean-field Fermi level) {(b[p] - a[p]) * HA2EV * 1000:+.1f} meV"
                for p in far))
    if "pyscf-ac" in routes:
        from pyscf.gw import evgw

        t = time.perf_counter()
        ev = evgw.EVGW(d["mf"])
        ev.vhf_df = True
        ev.ao2mo = lambda *a, **k: d["lpq"]
        ev.kernel()
        results["PySCF AC evGW"] = np.asarray(ev.mo_energy)
        line("PySCF AC evGW", results["PySCF AC evGW"], time.perf_counter() - t)
    if "analytic" in routes:
        t = time.perf_counter()
        g0w0, _, _ = analytic_evgw(d, one_shot=True)
        line("analytic G0W0", g0w0, time.perf_counter() - t)
        t = time.perf_counter()
        ev, cycles, conv = analytic_evgw(d, max_cycle=args.max_cycle, log=print)
        results["analytic evGW"] = ev
        line("analytic evGW", ev, time.perf_counter() - t, f", {cycles} cycles, converged {conv}")
    if args.exact:
        from pyscf.gw import evgw_exact

        t = time.perf_counter()
        ex = evgw_exact.EVGWExact(d["mf"])
        ex.vhf_df = True
        ex.ao2mo = lambda *a, **k: d["lpq"]
        ex.conv_tol = 1e-12
        ex.max_cycle = args.max_cycle
        ex.kernel()
        results["PySCF evgw_exact"] = np.asarray(ex.mo_energy)
        line("PySCF evgw_exact", results["PySCF evgw_exact"], time.perf_counter() - t)
    ref = next((k for k in ("PySCF evgw_exact", "analytic evGW") if k in results), None)
    if ref:
        for k, v in results.items():
            if "evGW" in k and k != ref:
                print(f"  {k} - {ref}: HOMO {(v[nocc - 1] - results[ref][nocc - 1]) * HA2EV * 1000:+.1f} meV, "
                      f"LUMO {(v[nocc] - results[ref][nocc]) * HA2EV * 1000:+.1f} meV")


if __name__ == "__main__":
    main()
