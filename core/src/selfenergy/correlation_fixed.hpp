// Diagonal correlation self-energy from a caller-supplied Green's function on the imaginary axis:
//   Sigma_n = -(1/pi) sum_w sum_m (n| (I - P0(iw))^-1 - I |m) G_m(iw)
// with the quadrature weights already folded into G by the caller.
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// green [nfreq, nmo] complex, p0 [nfreq, naux, naux], lpq [naux, nmo, nmo]; only the lengths of the
// frequency and weight arrays are compared. Frequencies run as pool tasks (one DGEMM per frequency
// over all orbital pairs); their contributions are summed afterwards in frequency order. A singular
// dielectric matrix at one frequency is reported on standard error and that frequency contributes
// nothing. Throws CoreError DimensionMismatch or NumericalError.
std::vector<cplx> compute_correlation_fixed(const ViewZ& green, const ViewD& p0, const ViewD& lpq, std::size_t n_freqs,
                                            std::size_t n_weights);

}  // namespace tavrel::selfenergy
