// tavrel.evgw and tavrel.run_evgw, and the runner behind both.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "df/pair_checks.hpp"
#include "qp/evgw.hpp"
#include "qp/evgw_runner.hpp"
#include "selfenergy/correlation_ac.hpp"

namespace tavrel::bind {

namespace {

struct RunnerArgs {
    ViewD mo_energy, mo_occ, iaP, ijP, abP, chol_v, vxc_dft;
    std::uint64_t max_cycle = 12;
    double conv_tol = 1e-4, conv_tol_z = 1e-3, damping = 0.5;
    bool damping_dynamic = false, diis = false;
    std::uint64_t diis_space = 6, nfreq = 48;
    double eta = 0.01;
    std::uint32_t verbose = 1;
    double energy_window = 2.0;
    bool frontier_convergence = true;
    double frontier_window = 1.0;
    std::optional<std::uint64_t> n_occ_active, n_vir_active;
    std::string qp_solver = "linearized";
    std::uint64_t newton_max_iterations = 50;
    double newton_energy_tolerance = 1e-8;
    // Buffers the caller built from its arguments and holds during the run.
    memory::Footprint held;
    // run_evgw without abP: the virtual-virtual block is the zero block the caller made.
    bool ab_absent = false;
};

using Wide = unsigned __int128;

std::string shape_list(const std::vector<Wide>& dims) {
    std::string s = "[";
    for (std::size_t k = 0; k < dims.size(); ++k) s += (k ? ", " : "") + numfmt::decimal(dims[k]);
    return s + "]";
}

std::string shape_of(const ViewD& v) { return shape_list(std::vector<Wide>(v.shape().begin(), v.shape().end())); }

// A float as Python writes it ("0.0", "-1.0", "nan").
std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

py::array_t<double> vec_to_numpy(const std::vector<double>& v) { return to_numpy(std::vector<double>(v)); }

struct Sizes {
    std::uint64_t n_mo = 0, n_occ = 0, n_vir = 0, n_aux = 0;
};

// Every refusal of the run, before anything is built or printed: the occupations, the shapes of the
// arrays against the sizes they imply, and the settings that would make the result meaningless. `iaP` is
// the caller's own block, [n_occ*n_vir, n_aux] or (run_evgw) [n_occ, n_vir, n_aux]; `abP` is null when
// the caller gave none (run_evgw makes the zero block from iaP's shape).
Sizes check_arguments(const RunnerArgs& a, const ViewD& iaP, const ViewD* abP) {
    Sizes s;
    const std::uint64_t n_mo = s.n_mo = a.mo_energy.shape(0);
    const std::string mo_text = std::to_string(n_mo);

    // Occupations: one per orbital, compared before any is read.
    const std::uint64_t n_occ_entries = a.mo_occ.shape(0);
    if (n_occ_entries != n_mo) {
        // mo_occ and vxc_dft agreeing on their length point at mo_energy.
        if (n_occ_entries == a.vxc_dft.shape(0))
            raise_value_error("mo_energy has shape " + shape_of(a.mo_energy) + ", expected [" +
                              std::to_string(n_occ_entries) + "] (one energy per orbital: mo_occ and vxc_dft have " +
                              std::to_string(n_occ_entries) + " entries)");
        raise_value_error("mo_occ has shape " + shape_of(a.mo_occ) + ", expected [" + mo_text + "] ([n_mo] with n_mo=" +
                          mo_text + ", the length of mo_energy)");
    }
    // Closed shell, occupied orbitals first. A zero-stride view holds one value (and may be longer
    // than memory): it is read once.
    const std::uint64_t n_read = a.mo_occ.stride(0) == 0 ? std::min<std::uint64_t>(n_mo, 1) : n_mo;
    std::uint64_t n_occ = 0;
    for (std::uint64_t i = 0; i < n_read; ++i) {
        const double v = a.mo_occ(i);
        if (v != 0.0 && v != 2.0)
            raise_value_error("mo_occ[" + std::to_string(i) + "] is " + float_text(v) +
                              ": evGW takes closed-shell occupations only (0 or 2)");
        if (v == 0.0) continue;
        if (n_occ != i)
            raise_value_error("mo_occ[" + std::to_string(i) + "] is " + float_text(v) + " after mo_occ[" +
                              std::to_string(n_occ) + "] is " + float_text(a.mo_occ(n_occ)) +
                              ": the occupied orbitals must come first");
        ++n_occ;
    }
    if (n_read < n_mo && n_occ == 1) n_occ = n_mo;
    if (n_occ == 0 || n_occ >= n_mo)
        raise_value_error("Invalid number of occupied orbitals: " + std::to_string(n_occ) +
                          " entries of mo_occ are > 0, but evGW needs 1 <= n_occ < n_mo = " + mo_text);
    const std::uint64_t n_vir = s.n_vir = n_mo - n_occ;
    s.n_occ = n_occ;
    const std::uint64_t n_aux = s.n_aux = a.chol_v.shape(0);

    // The three blocks: every dimension, not only the element count.
    const std::string occ = std::to_string(n_occ), vir = std::to_string(n_vir), aux = std::to_string(n_aux);
    struct Block {
        const char* name;
        const ViewD* view;
        std::vector<Wide> want;
        std::string layout;
    };
    std::vector<Block> blocks;
    if (iaP.ndim() == 3)
        blocks.push_back({"iaP", &iaP, {n_occ, n_vir, n_aux},
                          "[n_occ, n_vir, n_aux] with n_occ=" + occ + ", n_vir=" + vir + ", n_aux=" + aux});
    else
        blocks.push_back({"iaP", &iaP, {Wide(n_occ) * n_vir, n_aux},
                          "[n_occ*n_vir, n_aux] with n_occ=" + occ + ", n_vir=" + vir + ", n_aux=" + aux});
    blocks.push_back({"ijP", &a.ijP, {Wide(n_mo) * n_occ, n_aux},
                      "[n_mo*n_occ, n_aux] with n_mo=" + mo_text + ", n_occ=" + occ + ", n_aux=" + aux});
    if (abP)
        blocks.push_back({"abP", abP, {Wide(n_vir) * n_vir, n_aux},
                          "[n_vir*n_vir, n_aux] with n_vir=" + vir + ", n_aux=" + aux});
    // n_aux is chol_v's first dimension: when the blocks agree on every other dimension and on an n_aux of
    // their own, chol_v is the odd one.
    const auto last = [](const ViewD& v) { return v.shape(v.ndim() - 1); };
    const std::uint64_t block_aux = last(*blocks.front().view);
    bool agree = block_aux != n_aux;
    std::string names;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        for (std::size_t d = 0; d + 1 < b.want.size(); ++d) agree = agree && Wide(b.view->shape(d)) == b.want[d];
        agree = agree && last(*b.view) == block_aux;
        names += (k == 0 ? "" : k + 1 == blocks.size() ? " and " : ", ") + std::string(b.name);
    }
    if (agree)
        raise_value_error("chol_v has shape " + shape_of(a.chol_v) + ", expected [" + std::to_string(block_aux) +
                          ", *] ([n_aux, *]: n_aux=" + std::to_string(block_aux) + " is the last dimension of " +
                          names + ")");
    for (const Block& b : blocks) {
        const std::vector<std::size_t>& got = b.view->shape();
        if (!std::equal(got.begin(), got.end(), b.want.begin(), b.want.end(),
                        [](std::size_t g, Wide w) { return Wide(g) == w; }))
            raise_value_error(std::string(b.name) + " has shape " + shape_of(*b.view) + ", expected " +
                              shape_list(b.want) + " (" + b.layout + ")");
    }
    if (a.vxc_dft.shape(0) != n_mo)
        raise_value_error("vxc_dft has shape " + shape_of(a.vxc_dft) + ", expected [" + mo_text +
                          "] ([n_mo] with n_mo=" + mo_text + ")");

    // Settings, in the order of the arguments.
    if (!(a.conv_tol >= 0.0)) raise_value_error("conv_tol must be a number >= 0, got " + float_text(a.conv_tol));
    if (!(a.conv_tol_z >= 0.0))
        raise_value_error("conv_tol_z must be a number >= 0, got " + float_text(a.conv_tol_z));
    // Damping 0 would keep the first cycle's energies; above 1 or below 0 it extrapolates.
    if (!(a.damping > 0.0 && a.damping <= 1.0))
        raise_value_error("damping must be in (0, 1], got " + float_text(a.damping));
    if (const auto err = selfenergy::grid_size_error("nfreq", a.nfreq)) raise_value_error(*err);
    if (a.nfreq < qp::kMinNfreq)
        raise_value_error("nfreq must be at least " + std::to_string(qp::kMinNfreq) +
                          " for the continued-fraction fit of the self-energy, got " + std::to_string(a.nfreq));
    if (a.frontier_convergence && !(a.frontier_window >= 0.0))
        raise_value_error("frontier_window must be a number >= 0 when frontier_convergence is on, got " +
                          float_text(a.frontier_window));
    // A zero tolerance can never be met (|f| < tol).
    if (!(a.newton_energy_tolerance > 0.0))
        raise_value_error("newton_energy_tolerance must be a number > 0, got " + float_text(a.newton_energy_tolerance));
    return s;
}

// Two neighbouring mean-field energies out of order by no more than this (Hartree) are degenerate
// orbitals in the order rounding left them (a relative change of 1e-13 swaps such a pair).
constexpr double kEnergyOrderSlack = 1e-8;

// The mean-field energies ascend within the occupied and within the virtual orbitals: the convergence
// window and the Fermi level are read off them in that order. Degenerate orbitals in either order and NaN
// (which the run reports as a non-finite energy) pass; the energies are not compared across the gap.
void check_energy_order(const ViewD& e, std::uint64_t n_occ) {
    const std::uint64_t n_mo = e.shape(0);
    if (e.stride(0) == 0) return;  // one value
    for (std::uint64_t p = 0; p + 1 < n_mo; ++p) {
        if (p + 1 == n_occ || !(e(p) - e(p + 1) > kEnergyOrderSlack)) continue;
        const bool occupied = p < n_occ;
        raise_value_error("mo_energy must be in ascending order within the occupied and within the virtual "
                          "orbitals: mo_energy[" + std::to_string(p) + "] = " + float_text(e(p)) + " is above mo_energy[" +
                          std::to_string(p + 1) + "] = " + float_text(e(p + 1)) + " (both " +
                          (occupied ? "occupied" : "virtual") + ", n_occ=" + std::to_string(n_occ) + ")");
    }
}

// The blocks hold some elements twice: (i a|P) in iaP and in the virtual rows of ijP, (i j|P) and (j i|P)
// in the occupied rows of ijP, (a b|P) and (b a|P) in abP. Copies that disagree beyond rounding mean a
// block in another row order than the one documented (iaP with the virtual index first, say), which has
// the right shape and would run to a wrong answer: refused, naming the order. `ab` null: no abP was given
// (the zero block in its place has nothing to compare).
void check_block_agreement(const double* ia, const double* mi, const double* ab, std::uint64_t n_occ,
                           std::uint64_t n_vir, std::uint64_t n_aux) {
    const std::string agree = " (the two must agree to " + numfmt::exp(df::kPairAgreement, 0) +
                              " of the largest element)";
    if (const auto m = df::first_ia_mismatch(ia, mi, n_occ, n_vir, n_aux))
        raise_value_error("iaP does not match the virtual rows of ijP: (i a|P) with i=" + std::to_string(m->p) +
                          ", a=" + std::to_string(m->q) + ", P=" + std::to_string(m->aux) + " is " + float_text(m->a) +
                          " in iaP row " + std::to_string(m->row_a) + " but " + float_text(m->b) + " in ijP row " +
                          std::to_string(m->row_b) + agree + "; iaP rows are i*n_vir + a (the occupied index first), "
                          "ijP rows m*n_occ + i");
    if (const auto m = df::first_asymmetry(mi, n_occ, n_aux))
        raise_value_error("ijP is not symmetric in its occupied rows: (i j|P) with i=" + std::to_string(m->p) +
                          ", j=" + std::to_string(m->q) + ", P=" + std::to_string(m->aux) + " is " + float_text(m->a) +
                          " in row " + std::to_string(m->row_a) + " but (j i|P) is " + float_text(m->b) + " in row " +
                          std::to_string(m->row_b) + agree + "; ijP rows are m*n_occ + i");
    if (const auto m = ab ? df::first_asymmetry(ab, n_vir, n_aux) : std::nullopt)
        raise_value_error("abP is not symmetric: (a b|P) with a=" + std::to_string(m->p) + ", b=" +
                          std::to_string(m->q) + ", P=" + std::to_string(m->aux) + " is " + float_text(m->a) +
                          " in row " + std::to_string(m->row_a) + " but (b a|P) is " + float_text(m->b) + " in row " +
                          std::to_string(m->row_b) + agree + "; abP rows are a*n_vir + b");
}

// The run on checked arguments (check_arguments gave `s`).
py::object execute_evgw(const RunnerArgs& a, const Sizes& s) {
    const std::uint64_t n_mo = s.n_mo, n_occ = s.n_occ, n_vir = s.n_vir, n_aux = s.n_aux;

    // 3. Configuration (damping_dynamic and eta have no effect; the solver is read below).
    qp::EvGWConfig cfg;
    cfg.nfreq = a.nfreq;
    cfg.iw_cutoff = qp::kRunnerIwCutoff;
    if (a.n_occ_active) cfg.n_occ_active = static_cast<std::size_t>(*a.n_occ_active);
    if (a.n_vir_active) cfg.n_vir_active = static_cast<std::size_t>(*a.n_vir_active);
    cfg.max_cycle = a.max_cycle;
    cfg.conv_tol = a.conv_tol;
    cfg.conv_tol_z = a.conv_tol_z;
    cfg.damping = a.damping;
    cfg.z_min = 0.1;
    cfg.z_max = 0.999;
    cfg.diis_space = a.diis_space;
    cfg.energy_window = a.energy_window;
    cfg.frontier_window = a.frontier_window;
    cfg.newton_energy_tolerance = a.newton_energy_tolerance;
    cfg.newton_max_iterations = a.newton_max_iterations;
    cfg.verbose = a.verbose;
    cfg.diis = a.diis;
    cfg.frontier_convergence = a.frontier_convergence;
    cfg.use_frequency_caching = false;
    cfg.n_mo = n_mo;
    cfg.n_aux = n_aux;
    cfg.n_occ = n_occ;

    // 4. Refused before anything is built: the row-major copies of strided blocks, the occupied rows
    // taken from them for the exchange, the energies and the run (the tensor itself is never formed).
    memory::Footprint need = a.held;
    const std::pair<const ViewD*, const char*> parts[] = {{&a.iaP, "iaP"}, {&a.ijP, "ijP"}, {&a.abP, "abP"}};
    for (const auto& [view, name] : parts)
        if (!view->c_contiguous()) need.add(sizeof(double), {{name, view->size()}});
    need.add(sizeof(double), {{"ijP", a.ijP.size()}}).add(2 * sizeof(double), {{"mo_energy", n_mo}});
    qp::add_evgw_footprint(need, cfg, "mo_energy", "mo_energy");
    need.require();

    // The values that must agree with each other, refused before anything is printed.
    check_energy_order(a.mo_energy, n_occ);
    // The blocks in row-major order (read in place when C-contiguous).
    const Contiguous<double> ia(a.iaP), mi(a.ijP), ab(a.abP);
    check_block_agreement(ia.data(), mi.data(), a.ab_absent ? nullptr : ab.data(), n_occ, n_vir, n_aux);

    // 5-7. The full tensor, read from the blocks as it is needed (the symmetrised pairs of the blocks).
    out::stdout_line("Building full DF tensor from blocks (optimized)...");
    const selfenergy::SymmetricBlocks tensor{ia.data(), mi.data(), ab.data(), n_occ, n_vir, n_aux};
    const double norm = tensor.frobenius_norm();
    out::stdout_line("✓ Full DF tensor built from blocks (optimized): shape " + shape_list({n_mo, n_mo, n_aux}) +
                     ", norm " + numfmt::exp(norm, 2));
    if (norm < 1e-10) TAVREL_WARN("tavrel::evgw", "Full DF tensor has very small norm - may indicate missing data");
    if (a.ab_absent)
        TAVREL_WARN("tavrel::evgw",
                    "No abP given: the virtual-virtual block is taken as zero, so the correlation self-energies of "
                    "the virtual orbitals (the LUMO and above) lack its terms and their energies are not those of "
                    "the full tensor");

    // 8. Quasiparticle solver.
    const std::string lowered = py::str(a.qp_solver).attr("lower")().cast<std::string>();
    const std::optional<qp::QpSolverKind> kind = qp::parse_qp_solver(lowered);
    if (!kind)
        raise_value_error("Invalid qp_solver '" + a.qp_solver + "'. Valid options: 'linearized' (default) or 'newton'");
    cfg.qp_solver = *kind;

    // 9. The driver, on the tensor held by the blocks.
    const std::vector<double> mo_energy = a.mo_energy.to_vector();
    const std::vector<double> vxc = a.vxc_dft.to_vector();
    const auto d = static_cast<std::ptrdiff_t>(sizeof(double));
    qp::EvGWResult res = with_prefix("evGW calculation failed: ", [&] {
        return qp::solve_evgw(cfg, ViewD(mo_energy.data(), {n_mo}, {d}), tensor, ViewD(vxc.data(), {n_mo}, {d}));
    });

    // 10. Result dictionary.
    py::dict out;
    const std::vector<double>& e = res.qp_energies;
    std::vector<double> sx(n_mo), sre(n_mo), sim(n_mo);
    for (std::size_t p = 0; p < n_mo; ++p) {
        sx[p] = res.sigma_x(p, p);
        sre[p] = res.sigma_c[p].real();
        sim[p] = res.sigma_c[p].imag();
    }
    py::list history;
    for (std::size_t k = 0; k < res.qp_energy_history.size(); ++k) {
        py::dict h;
        h["cycle"] = py::int_(k + 1);
        h["qp_energies"] = vec_to_numpy(res.qp_energy_history[k]);
        h["z_factors"] = vec_to_numpy(res.iteration_records[k].z_factors);
        h["energy_change"] = py::float_(res.max_energy_changes[k]);
        h["rms_change"] = py::float_(res.rms_changes[k]);
        h["damping_used"] = py::float_(res.iteration_records[k].damping_used);
        h["converged"] = py::bool_(res.converged && k + 1 == res.n_iterations);
        history.append(h);
    }
    out["qp_energies"] = vec_to_numpy(e);
    out["z_factors"] = vec_to_numpy(res.z_factors);
    out["converged"] = py::bool_(res.converged);
    out["n_cycles"] = py::int_(res.n_iterations);
    out["final_error"] = py::float_(res.max_energy_changes.empty() ? 0.0 : res.max_energy_changes.back());
    out["sigma_x"] = to_numpy(std::move(sx));
    out["sigma_c_re"] = to_numpy(std::move(sre));
    out["sigma_c_im"] = to_numpy(std::move(sim));
    out["iteration_history"] = history;
    out["ip"] = py::float_(-e[n_occ - 1]);
    out["ea"] = py::float_(-e[n_occ]);
    out["gap"] = py::float_(e[n_occ] - e[n_occ - 1]);
    return py::object(std::move(out));
}

py::object evgw(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"evgw",
                              {"mo_energy", "mo_occ", "iaP", "ijP", "abP", "chol_v", "vxc_dft", "max_cycle", "conv_tol",
                               "conv_tol_z", "damping", "damping_dynamic", "diis", "diis_space", "_diis_start_cycle",
                               "_freq_int", "nfreq", "eta", "_check_stability", "verbose", "energy_window",
                               "frontier_convergence", "frontier_window", "n_occ_active", "n_vir_active", "qp_solver",
                               "newton_max_iterations", "newton_energy_tolerance"},
                              7};
    return guarded([&] {
        auto [mo_energy, mo_occ, iaP, ijP, abP, chol_v, vxc_dft, max_cycle, conv_tol, conv_tol_z, damping,
              damping_dynamic, diis, diis_space, diis_start, freq_int, nfreq, eta, check_stability, verbose,
              energy_window, frontier_convergence, frontier_window, n_occ_active, n_vir_active, qp_solver, newton_max,
              newton_tol] =
            parse<ArrayF64<1>, ArrayF64<1>, ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, ArrayF64<1>, Maybe<U64>,
                  Maybe<F64>, Maybe<F64>, Maybe<F64>, Maybe<Bool>, Maybe<Bool>, Maybe<U64>, Maybe<U64>, Maybe<Str>,
                  Maybe<U64>, Maybe<F64>, Maybe<Bool>, Maybe<U32>, Maybe<F64>, Maybe<Bool>, Maybe<F64>, Opt<U64>,
                  Opt<U64>, Maybe<Str>, Maybe<U64>, Maybe<F64>>(spec, args, kwargs);
        (void)diis_start;
        (void)freq_int;
        (void)check_stability;
        RunnerArgs r{mo_energy, mo_occ, iaP, ijP, abP, chol_v, vxc_dft};
        r.max_cycle = max_cycle.value_or(12);
        r.conv_tol = conv_tol.value_or(1e-4);
        r.conv_tol_z = conv_tol_z.value_or(1e-3);
        r.damping = damping.value_or(0.5);
        r.damping_dynamic = damping_dynamic.value_or(false);
        r.diis = diis.value_or(false);
        r.diis_space = diis_space.value_or(6);
        r.nfreq = nfreq.value_or(48);
        r.eta = eta.value_or(0.01);
        r.verbose = verbose.value_or(1);
        r.energy_window = energy_window.value_or(2.0);
        r.frontier_convergence = frontier_convergence.value_or(true);
        r.frontier_window = frontier_window.value_or(1.0);
        r.n_occ_active = n_occ_active;
        r.n_vir_active = n_vir_active;
        r.qp_solver = qp_solver.value_or("linearized");
        r.newton_max_iterations = newton_max.value_or(50);
        r.newton_energy_tolerance = newton_tol.value_or(1e-8);
        const Sizes sizes = check_arguments(r, r.iaP, &r.abP);
        return execute_evgw(r, sizes);
    });
}

// The name of a value of run_evgw's dictionary in messages: config['KEY'].
std::string key_label(const char* key) { return std::string("config['") + key + "']"; }

py::object run_evgw(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"run_evgw", {"config"}, 1};
    return guarded([&] {
        auto [config] = parse<Dict>(spec, args, kwargs);
        DictReader d(config);
        auto required = [&](const char* key) {
            py::handle h = d.get(key);
            if (!h) raise_key_error(std::string(key) + " not found");
            return h;
        };
        auto with_default = [&]<class C>(const char* key, typename C::type fallback, C) {
            py::handle h = d.get(key);
            return h ? convert_key<C>(h, key_label(key)) : fallback;
        };
        // [d0, d1, d2] -> [d0 d1, d2], rows in row-major order of the first two indices.
        auto check_ia = [](const ViewD& ia3) {
            const std::uint64_t d0 = ia3.shape(0), d1 = ia3.shape(1), d2 = ia3.shape(2);
            if (auto err = qp::check_shape(ia3.size(), {d0 * d1, d2}))
                raise_value_error("Failed to reshape iaP from 3D to 2D: " + qp::shape_error_text(*err));
        };

        // First pass, in reading order: every value converted and checked; array values are taken again
        // below, once no more Python code can run.
        const py::handle h_mo_energy = required("mo_energy");
        (void)convert_key<ArrayF64<1>>(h_mo_energy, key_label("mo_energy"));
        const py::handle h_mo_occ = required("mo_occ");
        (void)convert_key<ArrayF64<1>>(h_mo_occ, key_label("mo_occ"));
        const py::handle h_ia = required("iaP");
        check_ia(convert_key<ArrayF64<3>>(h_ia, key_label("iaP")));
        const py::handle h_ij = required("ijP");
        (void)convert_key<ArrayF64<2>>(h_ij, key_label("ijP"));
        const py::handle h_ab = d.get("abP");
        if (h_ab) (void)convert_key<ArrayF64<2>>(h_ab, key_label("abP"));
        const py::handle h_chol = required("chol_v");
        (void)convert_key<ArrayF64<2>>(h_chol, key_label("chol_v"));
        const py::handle h_vxc = required("vxc_dft");
        (void)convert_key<ArrayF64<1>>(h_vxc, key_label("vxc_dft"));
        if (py::handle h = d.get("mnP")) (void)convert_key<ArrayF64<2>>(h, key_label("mnP"));

        RunnerArgs r;
        r.max_cycle = with_default("max_cycle", std::uint64_t{12}, U64{});
        r.conv_tol = with_default("conv_tol", 1e-4, F64{});
        r.damping = with_default("damping", 0.5, F64{});
        (void)with_default("freq_int", std::string("cd"), Str{});
        r.nfreq = with_default("nfreq", std::uint64_t{48}, U64{});
        r.verbose = with_default("verbose", std::uint32_t{1}, U32{});
        r.diis = with_default("diis", true, Bool{});
        r.diis_space = with_default("diis_space", std::uint64_t{6}, U64{});
        r.energy_window = with_default("energy_window", 2.0, F64{});
        r.frontier_convergence = with_default("frontier_convergence", true, Bool{});
        r.frontier_window = with_default("frontier_window", 0.1, F64{});
        r.n_occ_active = with_default("n_occ_active", std::uint64_t{3}, U64{});
        r.n_vir_active = with_default("n_vir_active", std::uint64_t{3}, U64{});
        r.qp_solver = with_default("qp_solver", std::string("linearized"), Str{});
        r.newton_max_iterations = with_default("newton_max_iterations", std::uint64_t{50}, U64{});
        r.newton_energy_tolerance = with_default("newton_energy_tolerance", 1e-8, F64{});
        r.conv_tol_z = 1e-3;
        r.eta = 0.01;
        r.damping_dynamic = false;

        // Second pass: the arrays the body reads, with their layout as it is now.
        r.mo_energy = take_key<ArrayF64<1>>(h_mo_energy, key_label("mo_energy"));
        r.mo_occ = take_key<ArrayF64<1>>(h_mo_occ, key_label("mo_occ"));
        const ViewD ia3 = take_key<ArrayF64<3>>(h_ia, key_label("iaP"));
        check_ia(ia3);
        r.ijP = take_key<ArrayF64<2>>(h_ij, key_label("ijP"));
        if (h_ab) r.abP = take_key<ArrayF64<2>>(h_ab, key_label("abP"));
        r.chol_v = take_key<ArrayF64<2>>(h_chol, key_label("chol_v"));
        r.vxc_dft = take_key<ArrayF64<1>>(h_vxc, key_label("vxc_dft"));
        // iaP is checked as given, [n_occ, n_vir, n_aux]; a missing abP is made from its shape.
        const Sizes sizes = check_arguments(r, ia3, h_ab ? &r.abP : nullptr);
        const std::uint64_t d0 = ia3.shape(0), d1 = ia3.shape(1), d2 = ia3.shape(2);
        // The two-dimensional copy of iaP and, without abP, the zero block its shape implies.
        r.held.add(sizeof(double), {{"iaP", ia3.size()}});
        if (!h_ab) r.held.add(sizeof(double), {{"iaP", d1}, {"iaP", d1}, {"iaP", d2}});
        r.held.require();
        ArrayD ia2 = ia3.to_owned();
        ia2.reshape({static_cast<std::size_t>(d0 * d1), static_cast<std::size_t>(d2)});
        r.iaP = ViewD(ia2);
        ArrayD ab_zero;
        if (!h_ab) {
            ab_zero = ArrayD({static_cast<std::size_t>(d1 * d1), static_cast<std::size_t>(d2)});
            r.abP = ViewD(ab_zero);
            r.ab_absent = true;
        }
        return execute_evgw(r, sizes);
    });
}

}  // namespace

const FunctionDef kEvgwDef{
    "evgw",
    "evgw(mo_energy, mo_occ, iaP, ijP, abP, chol_v, vxc_dft, max_cycle=12, conv_tol=0.0001, conv_tol_z=0.001, "
    "damping=0.5, damping_dynamic=False, diis=False, diis_space=6, _diis_start_cycle=3, _freq_int=\"cd\", nfreq=48, "
    "eta=0.01, _check_stability=True, verbose=1, energy_window=2.0, frontier_convergence=True, frontier_window=1.0, "
    "n_occ_active=None, n_vir_active=None, qp_solver=\"linearized\", newton_max_iterations=50, "
    "newton_energy_tolerance=1e-8)\n--\n\n"
    "Main evGW calculation function exposed to Python\n\n"
    "This function accepts MO data and DF tensors from Python and runs the evGW calculation.",
    evgw};

const FunctionDef kRunEvgwDef{"run_evgw",
                              "run_evgw(config)\n--\n\nAlternative evGW interface using a configuration dictionary",
                              run_evgw};

}  // namespace tavrel::bind
