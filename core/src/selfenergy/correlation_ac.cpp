#include "selfenergy/correlation_ac.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/out.hpp"
#include "common/pool.hpp"
#include "selfenergy/ac_kernels.hpp"
#include "dielectric/inversion.hpp"

namespace tavrel::selfenergy {

LegendreGrid compute_scaled_legendre_grid(std::size_t nw, double x0) {
    LegendreGrid g;
    if (nw == 0) return g;
    // The order of the Jacobi matrix must fit LAPACK's integer (and its square the address space);
    // checked before anything of that size is allocated.
    if (nw > static_cast<std::size_t>(std::numeric_limits<lapack_int>::max()))
        throw Panic("LAPACK DSYEV failed for Jacobi matrix: order " + std::to_string(nw) +
                    " exceeds the LAPACK integer range");
    std::vector<double> x(nw), w(nw);
    if (nw == 1) {
        x[0] = 0.0;
        w[0] = 2.0;
    } else {
        // Golub-Welsch: Jacobi matrix of the Legendre polynomials (symmetric, so row- and column-major
        // storage agree); eigenvectors come back as columns.
        std::vector<double> j(nw * nw, 0.0);
        for (std::size_t k = 1; k < nw; ++k) {
            const double kk = static_cast<double>(k);
            const double beta = kk / std::sqrt((2.0 * kk - 1.0) * (2.0 * kk + 1.0));
            j[(k - 1) * nw + k] = beta;
            j[k * nw + (k - 1)] = beta;
        }
        const auto ln = static_cast<lapack_int>(nw);
        // A small eigenproblem: BLAS threads would only spin (badly so on a loaded machine).
        const pool::BlasSerialGuard serial;
        double query = 0.0;
        int info = LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'U', ln, j.data(), ln, x.data(), &query, -1);
        if (info == 0) {
            const auto lwork = std::max<lapack_int>(static_cast<lapack_int>(query), 3 * ln);
            std::vector<double> work(static_cast<std::size_t>(lwork));
            info = LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'U', ln, j.data(), ln, x.data(), work.data(), lwork);
        }
        if (info != 0)
            throw Panic("LAPACK DSYEV failed for Jacobi matrix: " + blas::lapack_failure_text(info, "DSYEV"));
        for (std::size_t k = 0; k < nw; ++k) {
            const double v0 = j[k * nw];  // first component of eigenvector k
            w[k] = 2.0 * v0 * v0;
        }
    }
    g.freqs.resize(nw);
    g.wts.resize(nw);
    for (std::size_t k = 0; k < nw; ++k) {
        g.freqs[k] = ((x[k] + 1.0) * x0) / (1.0 - x[k]);
        g.wts[k] = ((w[k] + w[k]) * x0) / ((1.0 - x[k]) * (1.0 - x[k]));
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
