#include "selfenergy/correlation_ac.hpp"

#include <cmath>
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

ImagAxisSigma get_sigma_diag(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                             std::size_t nocc, const ACGridConfig& config) {
    detail::check_inputs(mo_energy, lpq, orbs, nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, lpq, orbs, nocc, config);
    const std::size_t norbs = orbs.size(), nws = s.nw_sigma, naux = s.naux, nmo = s.nmo;

    ImagAxisSigma result = detail::zero_sigma_on_grid(s);
    if (s.nw == 0) return result;

    const Contiguous<double> tensor(lpq);  // the tensor [naux, nmo, nmo] read in place
    const std::vector<double> ov = detail::occupied_virtual_rows(tensor.data(), naux, nmo, nocc);
    const detail::ScreenedContraction contraction(tensor.data(), naux, nmo, orbs);
    const std::size_t nrows = contraction.distinct().size();

    // One task per quadrature point; each writes only its own contribution.
    std::vector<ArrayZ> contrib(s.nw);
    auto point = [&](std::size_t k) {
        const double w = s.grid.freqs[k], wt = s.grid.wts[k];
        ArrayZ ck({norbs, nws});
        std::vector<double> eps(naux * naux), tmp, work;
        detail::rho_response(ov.data(), nocc, s.nvir, naux, s.energies.data(), w, eps.data(), tmp, work);
        detail::one_minus(naux, eps.data());

        std::vector<double> wrows(nrows * nmo, 0.0);
        detail::ScreenedContraction::Workspace ws;
        std::vector<double> fac(eps);
        const int chol = detail::cholesky_upper(naux, fac.data());
        if (chol == 0) {
            contraction.from_cholesky(fac.data(), wrows.data(), ws);
        } else {
            std::vector<double> inv(eps);
            if (const auto lu = dielectric::try_inverse_lu(naux, inv.data())) {
                out::stderr_line("WARNING: Matrix inversion failed at freq " + std::to_string(k) +
                                 ": Chol=" + blas::lapack_failure_text(chol, "DPOTRF") + ", LU=" + *lu);
                contrib[k] = std::move(ck);
                return;
            }
            for (std::size_t i = 0; i < naux; ++i) inv[i * naux + i] -= 1.0;
            contraction.from_inverse(inv.data(), wrows.data(), ws);
        }
        detail::Propagator g_occ, g_vir;
        detail::propagator_weights(s.e_occ, w, wt, g_occ);
        detail::propagator_weights(s.e_vir, w, wt, g_vir);
        detail::add_sigma(wrows.data(), nmo, contraction.row_of(), orbs, nocc, g_occ, g_vir, nws, ck.data());
        contrib[k] = std::move(ck);
    };
    // In rounds, with an interrupt check between them on the calling thread.
    pool::parallel_for_in_rounds(s.nw, point, [] { interrupt::poll(); });

    // Grid order, on the calling thread.
    cplx* sig = result.sigma.data();
    for (std::size_t k = 0; k < s.nw; ++k) {
        const cplx* c = contrib[k].data();
        for (std::size_t i = 0; i < norbs * nws; ++i) sig[i] += c[i];
    }
    return result;
}

}  // namespace tavrel::selfenergy
