// The zero-frequency column of an imaginary-axis correlation self-energy (already normalised).
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// Column 0 of sigma_c_iw [nmo, nfreq]; only the lengths of the frequency and weight arrays are
// compared. Warns on standard error when the largest imaginary part exceeds 1e-5. Throws CoreError
// DimensionMismatch, InvalidInput (non-finite values, no frequency column).
std::vector<cplx> integrate_sigma_c(const ViewZ& sigma_c_iw, std::size_t n_freqs, std::size_t n_weights);

}  // namespace tavrel::selfenergy
