// A density-fitting tensor symmetric in its orbital indices, read straight from the three row-major
// blocks that evGW takes, without forming the tensor: (i a|P) [nocc, nvir, naux], (m i|P) [nmo, nocc,
// naux] (every orbital with every occupied one) and (a b|P) [nvir, nvir, naux]. The pair (p, q) is held
// by the row x(p, q) of (m i) when q < nocc, of (i a) when p < nocc <= q and of (a b) otherwise; the
// tensor is
//
//   L[P, p, q] = (x(p, q)[P] + x(q, p)[P]) / 2   (p != q),    L[P, p, p] = x(p, p)[P].
//
// Every value below is formed by exactly that expression, so each equals, bit for bit, the element of
// the tensor assembled and symmetrised in memory.
#pragma once

#include <cstddef>

namespace tavrel::selfenergy {

struct SymmetricBlocks {
    const double* ia = nullptr;
    const double* mi = nullptr;
    const double* ab = nullptr;
    std::size_t nocc = 0, nvir = 0, naux = 0;

    std::size_t nmo() const { return nocc + nvir; }
    // The row x(p, q) [naux].
    const double* row(std::size_t p, std::size_t q) const;
    // dst[P] = L[P, p, q] for every P.
    void copy_pair(std::size_t p, std::size_t q, double* dst) const;
    // Square root of the sum of the squares of every element of L.
    double frobenius_norm() const;
};

}  // namespace tavrel::selfenergy
