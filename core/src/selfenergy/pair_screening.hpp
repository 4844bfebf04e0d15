// Screened-interaction matrix elements over all orbital pairs for one frequency:
//   out[n * nmo + m] = (n|W|m) = sum_PQ L[P,n,m] W[P,Q] L[Q,m,n]
// formed as one DGEMM of W with the density-fitting tensor (in column blocks), followed by a dot
// product over the auxiliary index in ascending order.
#pragma once

#include <cstddef>

#include "common/array.hpp"

namespace tavrel::selfenergy {

// Shape checks shared by the self-energies that take P0 [nfreq, naux, naux] and Lpq [naux, nmo, nmo]
// with frequency and weight counts; each failure is a DimensionMismatch.
void check_screening_shapes(const ViewD& p0, const ViewD& lpq, std::size_t nmo, std::size_t n_freqs,
                            std::size_t n_weights);

class PairScreening {
public:
    // l: the full tensor L[P, p, q], row-major [naux, nmo, nmo]. Keeps a pointer; `l` must outlive this
    // object.
    PairScreening(const double* l, std::size_t naux, std::size_t nmo);

    // w: W [naux, naux] row-major; out: [nmo, nmo]. Safe to call concurrently from several tasks.
    void apply(const double* w, double* out) const;

private:
    const double* l_;
    std::size_t naux_, nmo_;
    std::size_t block_m_;  // orbitals m per DGEMM column block
};

}  // namespace tavrel::selfenergy
