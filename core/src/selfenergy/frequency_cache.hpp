// Frequency cache: the screened-interaction factors W_m(p, w_k) of every quadrature point of one
// imaginary-axis build, so that a later Sigma_c(i w) needs only the free propagator. Only the poles e_m
// follow the energies of a cached evaluation: grid, orbital list, Fermi level and nocc stay those of
// the build.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/array.hpp"
#include "selfenergy/correlation_ac.hpp"

namespace tavrel::selfenergy {

struct FrequencyCache {
    std::vector<std::size_t> orbs;
    std::vector<double> freqs;
    std::vector<double> wts;
    std::size_t nmo = 0;
    std::size_t nocc = 0;
    std::size_t norbs = 0;
    std::optional<ArrayD> W_mn;  // [nw, norbs, nmo]
    std::size_t nw_sigma = 0;
    double fermi_level = 0.0;
    std::optional<std::vector<cplx>> omega_occ;  // [nw_sigma]
    std::optional<std::vector<cplx>> omega_vir;  // [nw_sigma]
    bool valid = false;
};

// Sigma_c(i w) as get_sigma_diag computes it (the dielectric matrix inverted by LU only, one quadrature
// point after the other on the calling thread), filling `cache` when the call succeeds. A failed call
// leaves the cache as it was.
ImagAxisSigma get_sigma_diag_and_cache(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs,
                                       std::size_t nocc, const ACGridConfig& config, FrequencyCache& cache);

// Sigma_c(i w) from a filled cache, the first `nw` quadrature points summed, with the propagator poles
// at `mo_energy` (at least nmo entries). Errors (InvalidInput): an empty cache, missing cached arrays,
// too few energies, nw beyond the cached grid.
ImagAxisSigma get_sigma_diag_cached(const ViewD& mo_energy, const FrequencyCache& cache, std::size_t nw);

}  // namespace tavrel::selfenergy
