// Correlation self-energy at zero real frequency by the imaginary-axis integral of the
// contour-deformation method, with a fixed-format report on standard error.
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// mo_energy [nmo], p0 [nfreq, naux, naux], lpq [naux, nmo, nmo], freqs [nfreq], weights [nfreq]:
//   Sigma_n = -(1/pi) sum_w sum_m (n|W(iw)|m) weight_w emo / (emo^2 + w^2),
//   W(iw) = (I - P0(iw))^-1 - I, emo = -e_m - i eta sign(e_n - e_m) (sign -1 unless e_n > e_m).
// Throws CoreError DimensionMismatch (before any output) or NumericalError (singular dielectric
// matrix, non-finite result).
std::vector<cplx> compute_correlation_pyscf_cd(const ViewD& mo_energy, double eta, const ViewD& p0, const ViewD& lpq,
                                               const ViewD& freqs, const ViewD& weights);

}  // namespace tavrel::selfenergy
