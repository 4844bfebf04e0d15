// Diagonal of the exchange self-energy from the occupied-virtual density-fitting block.
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// Sigma_x[i] = -sum_a sum_PQ (ia|P) V[P,Q] (ia|Q) for the occupied orbitals i < n_occ of
// ia_p [n_occ, n_virt, n_aux]; elements n_occ .. n_mo-1 are 0. V = coulomb_matrix_inv [n_aux, n_aux]
// enters as passed. Throws CoreError InvalidInput (shapes, non-finite input, no occupied orbital) or
// NumericalError (non-finite result).
std::vector<double> compute_exchange_selfenergy(const ViewD& ia_p, const ViewD& coulomb_matrix_inv, std::size_t n_mo);

// The legacy RI exchange self-energy: never implemented; always an internal invariant failure.
[[noreturn]] void legacy_exchange_ri();

}  // namespace tavrel::selfenergy
