#include "selfenergy/correlation_ac.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/out.hpp"
#include "common/pool.hpp"
#include "grids/frequency_grids.hpp"
#include "grids/gauss_legendre.hpp"
#include "selfenergy/ac_kernels.hpp"
#include "dielectric/inversion.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

namespace tavrel::selfenergy {

LegendreGrid compute_scaled_legendre_grid(std::size_t nw, double x0) {
    if (const auto err = grid_size_error("nw", nw)) throw CoreError::invalid_input(*err);
    memory::require(memory::bytes_of(nw, 2 * sizeof(double)), "argument 'nw'");
    // The rule's buffers become the grid's, mapped in place onto [0, inf).
    grids::GaussLegendreRule rule = grids::gauss_legendre(nw);
    LegendreGrid g{std::move(rule.nodes), std::move(rule.weights)};
    for (std::size_t k = 0; k < nw; ++k) {
        const double x = g.freqs[k], w = g.wts[k];
        g.freqs[k] = grids::pyscf_frequency(x, x0);
        g.wts[k] = grids::pyscf_weight(w, x, x0);
    }
    return g;
}

std::vector<std::size_t> evaluation_frequencies(const LegendreGrid& grid, double iw_cutoff) {
    std::vector<std::size_t> eval;
    for (std::size_t k = 0; k < grid.freqs.size(); ++k)
        if (grid.freqs[k] < iw_cutoff) eval.push_back(k);
    return eval;
}

namespace detail {

namespace {

// Scratch of one quadrature point, kept per pool thread and reused by every later point on it (every
// buffer is overwritten before it is read, so which thread ran a point never shows in its values).
struct PointBuffers {
    std::vector<double> eps, fac, wrows, f, work;
    ScreenedContraction::Workspace ws;
    Propagator g_occ, g_vir;
};

}  // namespace

ImagAxisSigma sigma_on_grid(const AcSetup& s, const TensorBlocks& blocks) {
    const std::size_t norbs = s.orbs.size(), nws = s.nw_sigma, naux = s.naux, nmo = s.nmo, nocc = s.nocc;
    ImagAxisSigma result = zero_sigma_on_grid(s);
    if (s.nw == 0) return result;
    const ScreenedContraction& contraction = blocks.contraction;
    const std::size_t nrows = contraction.distinct().size();

    // One task per quadrature point; each writes only its own contribution, into a slot that is its
    // alone in its round: a round holds at most `slots` consecutive points (point k takes slot
    // k mod slots), and every contribution of a round is added before the next round begins, so the
    // slots, and the memory of the contributions, serve the whole grid.
    const std::size_t point_size = norbs * nws;
    const std::size_t slots = held_points(s.nw, memory::bytes_of(point_size, sizeof(cplx)), pool::current_num_threads());
    std::vector<std::vector<cplx>> contrib(slots);
    tbb::enumerable_thread_specific<PointBuffers> buffers;
    auto point = [&](std::size_t k) {
        const double w = s.grid.freqs[k], wt = s.grid.wts[k];
        PointBuffers& b = buffers.local();
        std::vector<cplx>& ck = contrib[k % slots];
        ck.assign(point_size, cplx(0.0, 0.0));
        b.eps.resize(naux * naux);
        rho_response(blocks.ov.data(), nocc, s.nvir, naux, s.energies.data(), w, b.eps.data(), b.f, b.work);
        one_minus(naux, b.eps.data());

        b.wrows.assign(nrows * nmo, 0.0);
        b.fac.assign(b.eps.begin(), b.eps.end());
        const blas::Int chol = cholesky_upper(naux, b.fac.data());
        if (chol == 0) {
            contraction.from_cholesky(b.fac.data(), b.wrows.data(), b.ws);
        } else {
            std::vector<double> inv(b.eps);
            if (const auto lu = dielectric::try_inverse_lu(naux, inv.data())) {
                out::stderr_line("WARNING: Matrix inversion failed at freq " + std::to_string(k) +
                                 ": Chol=" + blas::lapack_failure_text(chol, "DPOTRF") + ", LU=" + *lu);
                return;
            }
            for (std::size_t i = 0; i < naux; ++i) inv[i * naux + i] -= 1.0;
            contraction.from_inverse(inv.data(), b.wrows.data(), b.ws);
        }
        propagator_weights(s.e_occ, w, wt, b.g_occ);
        propagator_weights(s.e_vir, w, wt, b.g_vir);
        add_sigma(b.wrows.data(), nmo, contraction.row_of(), s.orbs, nocc, b.g_occ, b.g_vir, nws, ck.data());
    };
    // Contributions are added in grid order, on the calling thread, between rounds: then every point
    // of the rounds before is done.
    cplx* sig = result.sigma.data();
    std::size_t next = 0;
    auto add_done = [&](std::size_t end) {
        for (; next < end; ++next) {
            const cplx* c = contrib[next % slots].data();
            for (std::size_t i = 0; i < point_size; ++i) sig[i] += c[i];
        }
    };
    std::vector<char> done(s.nw, 0);
    // In rounds of at most `slots` points, with an interrupt check between them on the calling thread.
    pool::parallel_for_in_rounds(
        s.nw,
        [&](std::size_t k) {
            point(k);
            done[k] = 1;
        },
        [&] {
            interrupt::poll();
            std::size_t end = next;
            while (end < s.nw && done[end]) ++end;
            add_done(end);
        },
        slots);
    add_done(s.nw);
    return result;
}

}  // namespace detail

ImagAxisSigma get_sigma_diag(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                             std::size_t nocc, const ACGridConfig& config) {
    detail::check_inputs(mo_energy, lpq, orbs, nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, detail::shape_of(lpq), orbs, nocc, config);
    if (s.nw == 0) return detail::zero_sigma_on_grid(s);
    const Contiguous<double> tensor(lpq);  // the tensor [naux, nmo, nmo] read in place
    const detail::TensorBlocks blocks(tensor.data(), s.naux, s.nmo, nocc, orbs);
    return detail::sigma_on_grid(s, blocks);
}

struct SigmaDiagPlan::Impl {
    std::vector<std::size_t> orbs;
    std::size_t nocc = 0;
    ACGridConfig config;
    detail::TensorShape shape;
    LegendreGrid grid;
    std::optional<detail::TensorBlocks> blocks;
};

SigmaDiagPlan::SigmaDiagPlan(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                             std::size_t nocc, const ACGridConfig& config) {
    detail::check_inputs(mo_energy, lpq, orbs, nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, detail::shape_of(lpq), orbs, nocc, config);
    impl_ = std::make_unique<Impl>(Impl{orbs, nocc, config, detail::shape_of(lpq), s.grid, std::nullopt});
    if (s.nw > 0) {
        const Contiguous<double> tensor(lpq);  // read in place when row-major; a copy only while packing
        impl_->blocks.emplace(tensor.data(), s.naux, s.nmo, nocc, orbs);
    }
}

SigmaDiagPlan::SigmaDiagPlan(const ViewD& mo_energy, const SymmetricBlocks& tensor,
                             const std::vector<std::size_t>& orbs, const ACGridConfig& config) {
    const detail::TensorShape shape{tensor.naux, tensor.nmo(), false};
    detail::check_orbitals(mo_energy, shape.nmo, orbs, tensor.nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, shape, orbs, tensor.nocc, config);
    impl_ = std::make_unique<Impl>(Impl{orbs, tensor.nocc, config, shape, s.grid, std::nullopt});
    if (s.nw > 0) impl_->blocks.emplace(tensor, orbs);
}

SigmaDiagPlan::~SigmaDiagPlan() = default;

ImagAxisSigma SigmaDiagPlan::evaluate(const ViewD& mo_energy) const {
    const Impl& p = *impl_;
    detail::check_orbitals(mo_energy, p.shape.nmo, p.orbs, p.nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, p.shape, p.orbs, p.nocc, p.config, &p.grid);
    if (s.nw == 0) return detail::zero_sigma_on_grid(s);
    return detail::sigma_on_grid(s, *p.blocks);
}

}  // namespace tavrel::selfenergy
