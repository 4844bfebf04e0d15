#include "qp/evgw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "linalg/dense.hpp"
#include "qp/convergence.hpp"
#include "qp/evgw_runner.hpp"
#include "qp/qp_update.hpp"
#include "selfenergy/ac_footprint.hpp"
#include "selfenergy/correlation_ac.hpp"
#include "selfenergy/frequency_cache.hpp"
#include "selfenergy/pade.hpp"

namespace tavrel::qp {

namespace {

using numfmt::fixed;

void say(const std::string& line) { out::stdout_line(line); }

std::string padw(std::size_t v, std::size_t width) {
    std::string s = std::to_string(v);
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// The error that ends a run whose quasiparticle energy of orbital p turned NaN or infinite in cycle k.
CoreError non_finite_energy(std::size_t p, double energy, std::size_t k) {
    return CoreError::numerical("qp_energies contains NaN or Inf values: orbital " + std::to_string(p) + " is " +
                                numfmt::display(energy) + " in cycle " + std::to_string(k));
}

// Largest value ignoring NaN, starting from 0.
double nan_max(double m, double v) { return v > m ? v : m; }

std::string size_text(const char* what, const std::vector<std::size_t>& got, const std::vector<std::size_t>& want) {
    auto list = [](const std::vector<std::size_t>& v) {
        std::string s = "[";
        for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
        return s + "]";
    };
    return std::string(what) + " has shape " + list(got) + ", expected " + list(want);
}

void check_sizes(const EvGWConfig& c, const ViewD& mo_energy, const ViewD& vxc) {
    if (c.n_occ == 0 || c.n_occ >= c.n_mo)
        throw CoreError::invalid_input("Invalid n_occ=" + std::to_string(c.n_occ) + ": must be in range [1, " +
                                       std::to_string(c.n_mo) + ")");
    if (mo_energy.ndim() != 1 || mo_energy.shape(0) < c.n_mo)
        throw CoreError::invalid_input(size_text("mo_energy", mo_energy.shape(), {c.n_mo}));
    if (vxc.ndim() != 1 || vxc.shape(0) < c.n_mo) throw CoreError::invalid_input(size_text("vxc", vxc.shape(), {c.n_mo}));
    if (const auto err = selfenergy::grid_size_error("nfreq", c.nfreq)) throw CoreError::invalid_input(*err);
    if (c.qp_solver == kQpNewton && !(c.newton_energy_tolerance > 0.0))
        throw CoreError::invalid_input("newton_energy_tolerance must be a number > 0, got " +
                                       numfmt::display(c.newton_energy_tolerance));
}

void check_sizes(const EvGWConfig& c, const ViewD& mo_energy, const ViewD& miP, const ViewD& vxc, const ViewD& lpq) {
    check_sizes(c, mo_energy, vxc);
    const std::vector<std::size_t> mi = {c.n_mo, c.n_occ, c.n_aux};
    if (miP.ndim() != 3 || miP.shape() != mi) throw CoreError::invalid_input(size_text("miP", miP.shape(), mi));
    const std::vector<std::size_t> l = {c.n_mo, c.n_mo, c.n_aux};
    if (lpq.ndim() != 3 || lpq.shape() != l) throw CoreError::invalid_input(size_text("Lpq", lpq.shape(), l));
}

// Sigma_x[m, n] = -sum_iP (mi|P)(ni|P), one DSYRK over the rows of miP viewed as [n_mo, n_occ n_aux].
ArrayD exchange_matrix(const ViewD& miP, std::size_t n_mo, std::size_t k) {
    ArrayD sx({n_mo, n_mo});
    if (k == 0) {
        for (std::size_t i = 0; i < sx.size(); ++i) sx[i] = -0.0;
        return sx;
    }
    const Contiguous<double> b(miP);
    linalg::syrk_full(false, n_mo, k, -1.0, b.data(), k, 0.0, sx.data(), n_mo);
    return sx;
}

// The imaginary-axis grid of every cycle.
selfenergy::ACGridConfig cycle_grid(const EvGWConfig& c) { return {c.nfreq, c.iw_cutoff, 0.5}; }

// The number of support points of every cycle's continued fraction on the run's grid.
std::size_t support_point_count(const EvGWConfig& c) {
    const selfenergy::ACGridConfig grid = cycle_grid(c);
    const selfenergy::LegendreGrid g = selfenergy::compute_scaled_legendre_grid(grid.nw, grid.x0);
    return selfenergy::pade_support_columns(1 + selfenergy::evaluation_frequencies(g, grid.iw_cutoff).size()).size();
}

// The banner states the windows the run applies: the far orbitals' continued fraction (when it differs
// from the full one) and the convergence window. The active-orbital settings (energy_window,
// n_occ_active, n_vir_active) select nothing: every orbital is updated in every cycle.
void print_banner(const EvGWConfig& c, std::size_t n_far) {
    const std::size_t n_mo = c.n_mo, n_occ = c.n_occ;
    const std::string rule(60, '=');
    say(rule);
    say("              evGW Self-Consistency Driver                   ");
    say(rule);
    say(" n_mo: " + padw(n_mo, 4) + "  n_occ: " + padw(n_occ, 4) + "  n_vir: " + padw(n_mo - n_occ, 4) +
        "  n_aux: " + padw(c.n_aux, 4));
    say(" max_iter: " + padw(c.max_cycle, 2) + "  conv_tol: " + numfmt::exp(c.conv_tol, 0) +
        "  damping: " + fixed(c.damping, 2));
    if (c.diis)
        say(" DIIS: enabled (subspace dim = " + std::to_string(c.diis_space) + ")");
    else
        say(" DIIS: disabled (using simple damping)");
    if (n_far > 0 && c.max_cycle >= 2) {
        const std::size_t n_pade = support_point_count(c);
        if (n_pade > kFarSupportPoints)
            say(" Continued fraction: " + std::to_string(n_pade) + " support points; from cycle 2, " +
                std::to_string(kFarSupportPoints) + " of them for the " + std::to_string(n_far) +
                " orbitals beyond " + fixed(kFarFromFermi, 1) + " Ha of the Fermi level");
    }
    if (c.frontier_convergence)
        say(" Convergence: frontier orbitals only (window = " + fixed(c.frontier_window, 1) + " Ha)");
    if (c.use_frequency_caching) {
        say(" Frequency caching: ENABLED");
        say("   WARNING: Caching gives WRONG results for evGW (iter > 1)!");
        say("   P0/W will NOT update with QP energies. Use only for G0W0.");
    } else {
        say(" Frequency caching: DISABLED (correct evGW mode)");
        say("   P0/W will be recomputed at each iteration with updated QP energies.");
    }
    say(" Using validated AC method from correlation_ac");
    say(rule);
}

}  // namespace

void add_evgw_footprint(memory::Footprint& f, const EvGWConfig& c, const char* tensor_argument,
                        const char* orbitals_argument) {
    const memory::Footprint::Extent orbitals{orbitals_argument, c.n_mo};
    // Sigma_x, and the energies, Z factors and self-energies of a cycle (a dozen [n_mo] vectors).
    f.add(sizeof(double), {orbitals, orbitals}).add(12 * sizeof(double), {orbitals});
    const selfenergy::AcSizes sizes{c.n_aux, c.n_mo, c.n_occ, c.n_mo, c.n_mo, false, c.use_frequency_caching};
    selfenergy::add_ac_footprint(f, sizes, cycle_grid(c), {"nfreq", tensor_argument, orbitals_argument});
}

namespace {

// The tensor a run reads: the caller's Lpq seen as [n_mo, n_mo, n_aux], or the blocks of a symmetric one.
struct RunTensor {
    const ViewD* lpq = nullptr;
    const selfenergy::SymmetricBlocks* blocks = nullptr;
};

EvGWResult run_evgw(const EvGWConfig& c, const ViewD& mo_energy, const ViewD& vxc_in, ArrayD sigma_x,
                    const RunTensor& tensor);

}  // namespace

EvGWResult solve_evgw(const EvGWConfig& c, const ViewD& mo_energy, const ViewD& miP, const ViewD& vxc_in,
                      const ViewD& lpq) {
    check_sizes(c, mo_energy, miP, vxc_in, lpq);
    // The tensor with the auxiliary index first: the caller's memory when it is already laid out so.
    const ViewD lpq_aux_view(lpq.ptr(), {c.n_aux, c.n_mo, c.n_mo}, {lpq.stride(2), lpq.stride(0), lpq.stride(1)});
    memory::Footprint need;
    if (!lpq_aux_view.c_contiguous()) need.add(sizeof(double), {{"lpq", lpq.size()}});
    if (!miP.c_contiguous()) need.add(sizeof(double), {{"miP", miP.size()}});  // read row-major for Sigma_x
    add_evgw_footprint(need, c, "lpq", "mo_energy");
    need.require();
    ArrayD sigma_x = exchange_matrix(miP, c.n_mo, c.n_occ * c.n_aux);
    return run_evgw(c, mo_energy, vxc_in, std::move(sigma_x), RunTensor{&lpq, nullptr});
}

EvGWResult solve_evgw(const EvGWConfig& c, const ViewD& mo_energy, const selfenergy::SymmetricBlocks& tensor,
                      const ViewD& vxc_in) {
    if (tensor.nocc != c.n_occ || tensor.nmo() != c.n_mo || tensor.naux != c.n_aux)
        throw CoreError::invalid_input(size_text("the tensor blocks", {tensor.nocc, tensor.nvir, tensor.naux},
                                                 {c.n_occ, c.n_mo - std::min(c.n_occ, c.n_mo), c.n_aux}));
    check_sizes(c, mo_energy, vxc_in);
    memory::Footprint need;
    need.add(sizeof(double), {{"tensor", c.n_mo}, {"tensor", c.n_occ}, {"tensor", c.n_aux}});  // (m i|P), until Sigma_x
    add_evgw_footprint(need, c, "tensor", "mo_energy");
    need.require();
    ArrayD sigma_x;
    {
        const ArrayD mip = occupied_rows(tensor);
        sigma_x = exchange_matrix(ViewD(mip), c.n_mo, c.n_occ * c.n_aux);
    }
    return run_evgw(c, mo_energy, vxc_in, std::move(sigma_x), RunTensor{nullptr, &tensor});
}

namespace {

EvGWResult run_evgw(const EvGWConfig& c, const ViewD& mo_energy, const ViewD& vxc_in, ArrayD sigma_x,
                    const RunTensor& tensor) {
    const std::size_t n_mo = c.n_mo, n_occ = c.n_occ, homo = n_occ - 1, lumo = n_occ;
    const bool verbose1 = c.verbose >= 1, verbose2 = c.verbose >= 2;

    // D1: frontier orbitals and the mean-field Fermi level (banner and window only).
    std::vector<double> e(n_mo), vxc(n_mo);
    for (std::size_t p = 0; p < n_mo; ++p) {
        e[p] = mo_energy(p);
        vxc[p] = vxc_in(p);
    }
    const double mu_mf = (e[homo] + e[lumo]) * 0.5;
    // Orbitals far from the Fermi level: continued through fewer support points from cycle 2 on.
    std::vector<char> far(n_mo, 0);
    std::size_t n_far = 0;
    for (std::size_t p = 0; p < n_mo; ++p)
        if (std::fabs(e[p] - mu_mf) > kFarFromFermi) {
            far[p] = 1;
            ++n_far;
        }
    if (verbose1) print_banner(c, n_far);

    // D4: exchange self-energy (formed by the caller).
    EvGWResult res;
    res.sigma_x = std::move(sigma_x);
    std::vector<double> sx(n_mo);
    for (std::size_t p = 0; p < n_mo; ++p) sx[p] = res.sigma_x(p, p);
    if (verbose1) {
        say("\nExchange self-energy Sigma_x computed:");
        say("  Sigma_x[HOMO] = " + fixed(sx[homo], 6) + " Ha = " + fixed(sx[homo] * kHartreeToEv, 4) + " eV");
        say("  Sigma_x[LUMO] = " + fixed(sx[lumo], 6) + " Ha = " + fixed(sx[lumo] * kHartreeToEv, 4) + " eV");
    }

    // D5: the auxiliary-first tensor (a copy when strided), energies, Z factors, self-energies, grid
    // settings, monitor, cache.
    // Blocks are read as they are, unless the frequency cache needs the tensor in memory.
    ArrayD lpq_aux_owned;
    ViewD lpq_aux;
    if (tensor.lpq) {
        const ViewD& lpq = *tensor.lpq;
        lpq_aux = ViewD(lpq.ptr(), {c.n_aux, n_mo, n_mo}, {lpq.stride(2), lpq.stride(0), lpq.stride(1)});
        if (!lpq_aux.c_contiguous()) {
            lpq_aux_owned = lpq_aux.to_owned();
            lpq_aux = ViewD(lpq_aux_owned);
        }
    } else if (c.use_frequency_caching) {
        lpq_aux_owned = assemble_full_tensor(*tensor.blocks);
        lpq_aux = ViewD(lpq_aux_owned);
    }
    std::vector<double> E = e, Z(n_mo, 1.0);
    res.sigma_c.assign(n_mo, cplx(0.0, 0.0));
    std::vector<std::size_t> orbs(n_mo);
    std::iota(orbs.begin(), orbs.end(), std::size_t{0});
    const selfenergy::ACGridConfig grid = cycle_grid(c);

    // D8: convergence window from the mean-field energies.
    std::size_t lo = 0, hi = n_mo;
    if (c.frontier_convergence) {
        lo = homo;
        if (e[homo] >= e[homo] - c.frontier_window)
            while (lo > 0 && e[lo - 1] >= e[homo] - c.frontier_window) --lo;
        hi = lumo + 1;
        if (e[lumo] + c.frontier_window >= e[lumo])
            while (hi < n_mo && e[hi] <= e[lumo] + c.frontier_window) ++hi;
    }

    // DIIS takes its error vector from the convergence window and extrapolates every orbital with the
    // coefficients: the energies far from the Fermi level (core, high virtual), continued far from the
    // support points, change by orders of magnitude more from cycle to cycle and would otherwise choose
    // the coefficients of the frontier orbitals.
    ConvergenceMonitor monitor(ConvergenceCriteria{c.conv_tol, c.conv_tol_z, 5, true},
                               c.diis ? AccelerationMethod::diis(c.diis_space, lo, hi) : AccelerationMethod::none());
    selfenergy::FrequencyCache cache;
    // The tensor's energy-independent blocks and the grid, built in the first cycle for all of them.
    std::optional<selfenergy::SigmaDiagPlan> plan;
    bool diis_applied = false;

    const double a = c.damping;
    for (std::size_t k = 1; k <= c.max_cycle; ++k) {
        interrupt::poll();
        const std::vector<double> E_old = E;
        const std::vector<double>& e_sigma = k == 1 ? e : E_old;
        if (k >= 2 && verbose2) {
            const double hf_gap = (e[lumo] - e[homo]) * kHartreeToEv;
            const double qp_gap = (E_old[lumo] - E_old[homo]) * kHartreeToEv;
            say("  [evGW] Using QP energies for P0:");
            say("    HF gap:  " + fixed(hf_gap, 4) + " eV (HOMO=" + fixed(e[homo] * kHartreeToEv, 4) +
                ", LUMO=" + fixed(e[lumo] * kHartreeToEv, 4) + ")");
            say("    QP gap:  " + fixed(qp_gap, 4) + " eV (HOMO=" + fixed(E_old[homo] * kHartreeToEv, 4) +
                ", LUMO=" + fixed(E_old[lumo] * kHartreeToEv, 4) + ")");
            say("    Gap change: " + fixed(qp_gap - hf_gap, 4) + " eV");
        }

        // D6.3: Sigma_c(i w). The continued fraction below is measured from the Fermi level that this
        // self-energy was built around.
        selfenergy::ImagAxisSigma sig;
        double mu;
        const ViewD ev(e_sigma.data(), {n_mo}, {sizeof(double)});
        if (c.use_frequency_caching) {
            if (k == 1) {
                sig = selfenergy::get_sigma_diag_and_cache(ev, lpq_aux, orbs, n_occ, grid, cache);
            } else {
                if (k == 2 && verbose1) {
                    say("\n  [WARNING] Frequency caching is enabled for evGW!");
                    say("  This gives INCORRECT results (evGW = G0W0).");
                    say("  Set use_frequency_caching = false for correct evGW.\n");
                }
                const ViewD mf(e.data(), {n_mo}, {sizeof(double)});
                sig = selfenergy::get_sigma_diag_cached(mf, cache, c.nfreq);
            }
            mu = cache.fermi_level;
        } else {
            if (!plan) {
                if (tensor.blocks)
                    plan.emplace(ev, *tensor.blocks, orbs, grid);
                else
                    plan.emplace(ev, lpq_aux, orbs, n_occ, grid);
            }
            sig = plan->evaluate(ev);
            mu = (e_sigma[homo] + e_sigma[lumo]) * 0.5;
        }

        // D6.4-6: continued fraction and the update of every orbital.
        const std::vector<std::size_t> columns = selfenergy::pade_support_columns(sig.sigma.shape(1));
        const selfenergy::PadeFit fit = selfenergy::fit_pade_thiele_diag(sig.sigma, sig.omega, columns);
        std::optional<selfenergy::PadeFit> far_fit;
        if (k >= 2 && n_far > 0 && columns.size() > kFarSupportPoints)
            far_fit = selfenergy::fit_pade_thiele_diag(
                sig.sigma, sig.omega, selfenergy::spread_support_columns(columns, kFarSupportPoints));
        std::vector<double> E_new(n_mo, 0.0), Z_new(n_mo, 0.0);
        for (std::size_t p = 0; p < n_mo; ++p) {
            interrupt::poll();
            const selfenergy::PadeFit& f = far_fit && far[p] ? *far_fit : fit;
            const std::size_t npade = f.coeff.shape(0);
            const PadeRow row{f.omega_fit.data() + p * npade, 1, f.coeff.data() + p, n_mo, npade};
            const double e_start = k == 1 ? e[p] : E_old[p];
            if (c.qp_solver == kQpLinearized) {
                const QpLinearized u = update_qp_linearized(row, e[p], sx[p], vxc[p], mu, e_start, c.z_min, c.z_max);
                E_new[p] = u.energy;
                Z_new[p] = u.z;
                res.sigma_c[p] = u.sigma_c;
                continue;
            }
            const double g =
                k == 1 ? update_qp_linearized(row, e[p], sx[p], vxc[p], mu, e[p], c.z_min, c.z_max).energy : E_old[p];
            QpNewtonSettings st;
            st.e_hf = e[p];
            st.sigma_x = sx[p];
            st.vxc = vxc[p];
            st.fermi_level = mu;
            st.max_iterations = c.newton_max_iterations;
            st.energy_tolerance = c.newton_energy_tolerance;
            st.z_min = c.z_min;
            st.z_max = c.z_max;
            st.verbose = c.verbose >= 3;
            try {
                const QpSolution sol = solve_qp_newton(row, st, g);
                E_new[p] = sol.qp_energy;
                Z_new[p] = sol.z_factor;
                res.sigma_c[p] = sol.sigma_c;
            } catch (const CoreError& err) {
                // A numerical error means the equation itself cannot be evaluated (NaN or infinite input,
                // a self-energy that does not evaluate): the linearised step would only carry the same
                // values on, so the run ends here. When Newton and the bisection merely did not converge,
                // the linearised step from the guess stands in.
                if (err.kind() == CoreError::Kind::NumericalError) {
                    const auto* nf = dynamic_cast<const QpNotFinite*>(&err);
                    throw non_finite_energy(p, nf ? nf->energy() : std::numeric_limits<double>::quiet_NaN(), k);
                }
                const QpLinearized u = update_qp_linearized(row, e[p], sx[p], vxc[p], mu, g, c.z_min, c.z_max);
                E_new[p] = u.energy;
                Z_new[p] = u.z;
                res.sigma_c[p] = u.sigma_c;
            }
        }

        // D7: mixing.
        double damping_used = 1.0;
        auto damp = [&] {
            for (std::size_t i = 0; i < n_mo; ++i) {
                E[i] = a * E_new[i] + (1.0 - a) * E_old[i];
                Z[i] = a * Z_new[i] + (1.0 - a) * Z[i];
            }
            damping_used = a;
        };
        if (k == 1) {
            E = E_new;
            Z = Z_new;
            monitor.record_iteration(E, Z);
            // From cycle 2 the fraction of an orbital is evaluated near its quasiparticle energy, measured from
            // the Fermi level of that cycle's self-energy: an orbital whose first-cycle energy lies beyond
            // kFarFromFermi of that level is far too, whatever its mean-field energy (the 2s orbital of HF,
            // 0.91 Ha below the mean-field level and 1.2 Ha below the quasiparticle one, where a change of
            // 1e-14 in its data moved the full fraction by 0.1 Ha). Fixed from here on, so that every later
            // cycle applies the same map.
            const double mu_next = c.use_frequency_caching ? cache.fermi_level : (E[homo] + E[lumo]) * 0.5;
            std::size_t added = 0;
            for (std::size_t p = 0; p < n_mo; ++p)
                if (!far[p] && std::fabs(E[p] - mu_next) > kFarFromFermi) {
                    far[p] = 1;
                    ++added;
                }
            n_far += added;
            if (verbose1 && added > 0 && c.max_cycle >= 2 && support_point_count(c) > kFarSupportPoints)
                say("  From cycle 2 also for the " + std::to_string(added) + " orbitals whose energies now lie beyond " +
                    fixed(kFarFromFermi, 1) + " Ha of the Fermi level: " + std::to_string(kFarSupportPoints) +
                    " support points");
        } else if (k == 2) {
            damp();
            monitor.record_iteration(E, Z);
        } else if (!c.diis) {
            damp();
        } else {
            try {
                const VecPair d = monitor.extrapolate_diis(E_new, Z_new);
                double de = 0.0, dz = 0.0;
                for (std::size_t i = 0; i < n_mo; ++i) {
                    de = nan_max(de, std::fabs(d.first[i] - E_new[i]));
                    dz = nan_max(dz, std::fabs(d.second[i] - Z_new[i]));
                }
                if (de < 0.5 && dz < 0.2) {
                    E = d.first;
                    Z = d.second;
                    diis_applied = true;
                    if (verbose2)
                        say("  [DIIS] Extrapolation applied (dE_max=" + fixed(de, 4) + ", dZ_max=" + fixed(dz, 4) + ")");
                } else {
                    if (verbose2)
                        say("  [DIIS] Fallback to damping (dE_max=" + fixed(de, 4) + " > 0.5 or dZ_max=" +
                            fixed(dz, 4) + " > 0.2)");
                    damp();
                    diis_applied = false;
                }
            } catch (const CoreError& err) {
                if (verbose2) say("  [DIIS] Error: " + err.text() + ", falling back to damping");
                damp();
                diis_applied = false;
            }
            for (double& z : Z) z = clamp_z(z, c.z_min, c.z_max);
            // The mixed values are the previous iterate of the next extrapolation.
            monitor.record_iteration(E, Z);
        }

        // A non-finite energy never passes for converged: the run ends here, naming the orbital.
        for (std::size_t i = 0; i < n_mo; ++i)
            if (!std::isfinite(E[i])) throw non_finite_energy(i, E[i], k);

        // D9: changes and records. The change of a cycle is what its quasiparticle update made of the
        // energies it started from, before any mixing: zero exactly at the fixed point, and a bound on the
        // distance still to go. The mixed change says less: damping scales it down (by half with the
        // default weight) and an extrapolation can make it small while the update still moves.
        double de_all = 0.0, de_win = 0.0, sq = 0.0;
        std::size_t at_all = 0;
        for (std::size_t i = 0; i < n_mo; ++i) {
            const double d = std::fabs(E_new[i] - E_old[i]);
            if (d > de_all) at_all = i;
            de_all = nan_max(de_all, d);
            if (i >= lo && i < hi) {
                de_win = nan_max(de_win, d);
                sq += d * d;
            }
        }
        const double rms = std::sqrt(sq / static_cast<double>(hi - lo));
        res.iteration_records.push_back(EvGWIterationRecord{E, Z, k - 1, de_win, rms, damping_used});
        res.qp_energy_history.push_back(E);
        res.max_energy_changes.push_back(de_win);
        res.rms_changes.push_back(rms);

        // D10: report.
        if (verbose1) {
            const std::string suffix = diis_applied ? " [DIIS]" : "";
            if (c.frontier_convergence) {
                say("\nIteration " + padw(k, 2) + ": max_dE(frontier) = " + numfmt::exp(de_win, 2) +
                    " Ha, max_dE(all) = " + numfmt::exp(de_all, 2) + " Ha (MO " + std::to_string(at_all) + ")" +
                    suffix);
                say("  Convergence window: MO " + std::to_string(lo) + "-" + std::to_string(hi - 1) + " (" +
                    std::to_string(hi - lo) + " orbitals)");
            } else {
                say("\nIteration " + padw(k, 2) + ": max_dE = " + numfmt::exp(de_win, 2) +
                    " Ha, rms_dE = " + numfmt::exp(rms, 2) + " Ha" + suffix);
            }
            say("  E_QP[HOMO] = " + fixed(E[homo], 6) + " Ha = " + fixed(E[homo] * kHartreeToEv, 4) +
                " eV  (Z = " + fixed(Z[homo], 4) + ")");
            say("  E_QP[LUMO] = " + fixed(E[lumo], 6) + " Ha = " + fixed(E[lumo] * kHartreeToEv, 4) +
                " eV  (Z = " + fixed(Z[lumo], 4) + ")");
            say("  Sigma_c[HOMO] = " + fixed(res.sigma_c[homo].real(), 6) + " Ha, Sigma_c[LUMO] = " +
                fixed(res.sigma_c[lumo].real(), 6) + " Ha");
        }

        // D11: test.
        if (c.conv_tol > de_win) {
            if (verbose1) say("\n[OK] evGW converged in " + std::to_string(k) + " iterations!");
            res.converged = true;
            res.n_iterations = res.n_cycles = k;
            res.qp_energies = E;
            res.z_factors = Z;
            return res;
        }
    }
    if (verbose1) say("\n[WARN] evGW did not converge in " + std::to_string(c.max_cycle) + " iterations");
    res.converged = false;
    res.n_iterations = res.n_cycles = c.max_cycle;
    res.qp_energies = E;
    res.z_factors = Z;
    return res;
}

}  // namespace

}  // namespace tavrel::qp
