/*
 * Computes the diagonal imaginary-axis correlation self-energy one quadrature point at a time and
 * keeps, for each point, the screened-interaction rows W_mn so that a later evaluation with new
 * orbital energies only rebuilds the propagator weights. get_sigma_diag_and_cache forms the
 * response at each frequency, inverts 1 - chi by LU, subtracts the identity, contracts with the
 * density-fitting tensor and accumulates sigma. get_sigma_diag_cached reads the stored rows back
 * with poles at the new energies. It needs a cache filled by a successful get_sigma_diag_and_cache
 * call and checks every cached array against the stored sizes before using it.
 */
#include "selfenergy/frequency_cache.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/out.hpp"
#include "selfenergy/ac_kernels.hpp"
#include "dielectric/inversion.hpp"

namespace tavrel::selfenergy {

ImagAxisSigma get_sigma_diag_and_cache(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                                       std::size_t nocc, const ACGridConfig& config, FrequencyCache& cache) {
    detail::check_inputs(mo_energy, lpq, orbs, nocc);
    const detail::AcSetup s = detail::make_setup(mo_energy, detail::shape_of(lpq), orbs, nocc, config, nullptr, true);
    const std::size_t norbs = orbs.size(), nws = s.nw_sigma, naux = s.naux, nmo = s.nmo;

    ImagAxisSigma result = detail::zero_sigma_on_grid(s);
    ArrayD w_mn({s.nw, norbs, nmo});

    // With no quadrature points the result stays the zero sigma from zero_sigma_on_grid and the
    // cache still gets filled, with an empty [0, norbs, nmo] W_mn.
    if (s.nw > 0) {
        const Contiguous<double> tensor(lpq);  // the tensor [naux, nmo, nmo] read in place
        const std::vector<double> ov = detail::occupied_virtual_rows(tensor.data(), naux, nmo, nocc);
        const detail::ScreenedContraction contraction(tensor.data(), naux, nmo, orbs);
        // wrows holds one row of nmo values per entry of contraction.distinct(); row_of()[r] names
        // the wrows row that belongs to orbs[r].
        const std::size_t nrows = contraction.distinct().size();
        std::vector<double> eps(naux * naux), tmp, work, wrows(nrows * nmo);
        detail::ScreenedContraction::Workspace ws;
        detail::Propagator g_occ, g_vir;
        for (std::size_t k = 0; k < s.nw; ++k) {
            interrupt::poll();  // the cache is replaced only at the end, so a stop leaves it as it was
            const double w = s.grid.freqs[k], wt = s.grid.wts[k];
            detail::rho_response(ov.data(), nocc, s.nvir, naux, s.energies.data(), w, eps.data(), tmp, work);
            detail::one_minus(naux, eps.data());
            // try_inverse_lu inverts eps in place and returns a message only on failure; that
            // point is skipped, so its slab of w_mn also stays zero in the cache.
            if (const auto lu = dielectric::try_inverse_lu(naux, eps.data())) {
                out::stderr_line("WARNING: Matrix inversion failed at freq " + std::to_string(k) + ": " + *lu);
                continue;  // W of this point stays zero and it adds nothing
            }
            // Subtracting the identity from the inverse leaves only the screened part, eps^-1 - 1,
            // which is what the contraction and the cached rows carry.
            for (std::size_t i = 0; i < naux; ++i) eps[i * naux + i] -= 1.0;
            contraction.from_inverse(eps.data(), wrows.data(), ws);
            // Slab k of w_mn is [norbs, nmo]. The distinct rows are expanded here to one row per
            // position in orbs, so the cached path can use an identity row map.
            double* wk = w_mn.data() + k * norbs * nmo;
            for (std::size_t r = 0; r < norbs; ++r)
                std::copy_n(wrows.data() + contraction.row_of()[r] * nmo, nmo, wk + r * nmo);
            detail::propagator_weights(s.e_occ, w, wt, g_occ);
            detail::propagator_weights(s.e_vir, w, wt, g_vir);
            detail::add_sigma(wrows.data(), nmo, contraction.row_of(), orbs, nocc, g_occ, g_vir, nws,
                              result.sigma.data());
        }
    }

    // Replace every field at once, after all computations.
    cache.orbs = orbs;
    cache.freqs = s.grid.freqs;
    cache.wts = s.grid.wts;
    cache.nmo = nmo;
    cache.nocc = nocc;
    cache.norbs = norbs;
    cache.W_mn = std::move(w_mn);
    cache.nw_sigma = nws;
    cache.fermi_level = s.fermi;
    cache.omega_occ = s.omega_occ;
    cache.omega_vir = s.omega_vir;
    cache.valid = true;
    return result;
}

ImagAxisSigma get_sigma_diag_cached(const ViewD& mo_energy, const FrequencyCache& cache, std::size_t nw) {
    if (!cache.valid) throw CoreError::invalid_input("FrequencyCache is not valid - call get_sigma_diag_and_cache first");
    if (!cache.W_mn) throw CoreError::invalid_input("W_mn not cached");
    if (!cache.omega_occ) throw CoreError::invalid_input("omega_occ not cached");
    if (!cache.omega_vir) throw CoreError::invalid_input("omega_vir not cached");
    const std::size_t nmo = cache.nmo, norbs = cache.norbs, nws = cache.nw_sigma;
    // mo_energy may hold more than nmo entries; only the first nmo are read as new pole positions.
    if (mo_energy.ndim() != 1 || mo_energy.shape(0) < nmo)
        throw CoreError::invalid_input("mo_energy has " + std::to_string(mo_energy.size()) + " entries, fewer than the " +
                                       std::to_string(nmo) + " cached orbitals");
    if (nw > cache.freqs.size() || nw > cache.W_mn->shape(0))
        throw CoreError::invalid_input("nw=" + std::to_string(nw) + " exceeds the " + std::to_string(cache.freqs.size()) +
                                       " cached quadrature points");
    if (cache.orbs.size() != norbs || cache.W_mn->shape(1) != norbs || cache.W_mn->shape(2) != nmo ||
        cache.omega_occ->size() != nws || cache.omega_vir->size() != nws || cache.wts.size() != cache.freqs.size())
        throw CoreError::invalid_input("FrequencyCache arrays are inconsistent with its sizes");

    std::vector<double> energies(nmo);
    for (std::size_t m = 0; m < nmo; ++m) energies[m] = mo_energy(m);
    // The same energies give two pole sets, shifted with the occupied and the virtual sigma grid
    // around the Fermi level of the build.
    const ArrayZ e_occ = detail::shifted_energies(energies, *cache.omega_occ, cache.fermi_level);
    const ArrayZ e_vir = detail::shifted_energies(energies, *cache.omega_vir, cache.fermi_level);

    ImagAxisSigma result{ArrayZ({norbs, nws}), ArrayZ({norbs, nws})};
    for (std::size_t r = 0; r < norbs; ++r) {
        // Each row takes the omega grid of its own orbital class, decided by the cached nocc and
        // not by the new energies.
        const auto& om = cache.orbs[r] < cache.nocc ? *cache.omega_occ : *cache.omega_vir;
        for (std::size_t l = 0; l < nws; ++l) result.omega(r, l) = om[l];
    }
    // The identity map matches the per-orbital layout that get_sigma_diag_and_cache stored in
    // W_mn.
    std::vector<std::size_t> rows(norbs);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    detail::Propagator g_occ, g_vir;
    // Only the first nw points are summed, so an nw below the cached count gives a truncated
    // quadrature, and nw = 0 leaves sigma at zero.
    for (std::size_t k = 0; k < nw; ++k) {
        detail::propagator_weights(e_occ, cache.freqs[k], cache.wts[k], g_occ);
        detail::propagator_weights(e_vir, cache.freqs[k], cache.wts[k], g_vir);
        detail::add_sigma(cache.W_mn->data() + k * norbs * nmo, nmo, rows, cache.orbs, cache.nocc, g_occ, g_vir, nws,
                          result.sigma.data());
    }
    return result;
}

}  // namespace tavrel::selfenergy
