// Mock MO coefficients: a reproducible matrix with orthonormal columns, test data for the AO-to-MO
// transformation (log target tavrel_core::df::mo_transform).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/array.hpp"

namespace tavrel::df {

// C [n_ao, n_mo], row-major: standard-normal samples of the ChaCha12 stream of `seed` filled row by row,
// columns orthonormalised by modified Gram-Schmidt, then checked (check_orthonormality). The same
// arguments give the same bytes in every process and at every thread count.
// Throws CoreError InvalidInput "Cannot have more MOs than AOs: {n_mo} > {n_ao}" before anything is
// drawn, and memory::TooLarge (naming n_ao) when the buffers do not fit the machine.
ArrayD generate_mock_mo_coefficients(std::size_t n_ao, std::size_t n_mo, std::uint64_t seed);

// Modified Gram-Schmidt over the columns of a row-major [n, m] matrix, in place: column j, reduced in
// order by each finished column k < j, divided by its norm when that exceeds 1e-10 (else left as it is).
void orthonormalize_columns(ArrayD& c);

// Logs WARN "MO coefficients not perfectly orthonormal at [i,k]: S" (six decimals) for every entry of
// S = CᵀC farther than 1e-10 from the identity, row by row. Never fails.
void check_orthonormality(const ArrayD& c);

}  // namespace tavrel::df
