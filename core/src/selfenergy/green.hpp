// The mean-field Green's function G_n(w) = 1 / (w + mu - e_n) at complex frequencies.
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// Frequency-major values, element [w * nmo + n] = G_n(omega[w]); read as column-major this is the
// orbital-major [nmo, nfreq] array. Throws CoreError InvalidInput (non-finite input) or NumericalError
// (non-finite value, e.g. a real frequency on a pole).
std::vector<cplx> compute_green_function(const ViewZ& omega, const ViewD& mo_energy, double chemical_potential);

}  // namespace tavrel::selfenergy
