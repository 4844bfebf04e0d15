/*
 * Checks the shapes of P0 and Lpq for the screened self-energies, and forms (n|W|m) for all
 * orbital pairs at one frequency. PairScreening keeps a pointer to L and a column-block width
 * fixed at construction. apply multiplies W into one block of L at a time, reduces over the
 * auxiliary index into a block accumulator, and writes the transposed block into out.
 */
#include "selfenergy/pair_screening.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"

#include "linalg/dense.hpp"

namespace tavrel::selfenergy {

void check_screening_shapes(const ViewD& p0, const ViewD& lpq, std::size_t nmo, std::size_t n_freqs,
                            std::size_t n_weights) {
    // naux is taken from P0, so Lpq is checked against it and not the other way round.
    const std::size_t nfreq = p0.shape(0), naux = p0.shape(1);
    auto s = [](std::size_t v) { return std::to_string(v); };
    if (p0.shape(1) != p0.shape(2))
        throw CoreError::dimension_mismatch("P₀ not square: " + s(p0.shape(1)) + " x " + s(p0.shape(2)));
    if (lpq.shape(0) != naux)
        throw CoreError::dimension_mismatch("Lpq naux " + s(lpq.shape(0)) + " != P₀ naux " + s(naux));
    if (lpq.shape(1) != nmo || lpq.shape(2) != nmo)
        throw CoreError::dimension_mismatch("Lpq MO dimensions (" + s(lpq.shape(1)) + ", " + s(lpq.shape(2)) +
                                            ") != nmo " + s(nmo));
    if (n_weights != nfreq)
        throw CoreError::dimension_mismatch("Weights length " + s(n_weights) + " != nfreq " + s(nfreq));
    if (n_freqs != nfreq)
        throw CoreError::dimension_mismatch("Frequencies length " + s(n_freqs) + " != nfreq " + s(nfreq));
}

PairScreening::PairScreening(const double* l, std::size_t naux, std::size_t nmo) : l_(l), naux_(naux), nmo_(nmo) {
    // Column blocks of about half a million doubles keep the per-task work matrix small.
    const std::size_t per_m = std::max<std::size_t>(1, naux * nmo);
    block_m_ = std::max<std::size_t>(1, (std::size_t{1} << 19) / per_m);
}

void PairScreening::apply(const double* w, double* out) const {
    const std::size_t nmo = nmo_, naux = naux_, nn = nmo * nmo;
    std::fill(out, out + nn, 0.0);
    // Empty dimensions leave out all zero and skip the DGEMM.
    if (nmo == 0 || naux == 0) return;
    std::vector<double> y, acc;
    for (std::size_t m0 = 0; m0 < nmo; m0 += block_m_) {
        const std::size_t m1 = std::min(nmo, m0 + block_m_);
        const std::size_t cols = (m1 - m0) * nmo;
        y.resize(naux * cols);
        // y[P, (m - m0)*nmo + n] = sum_Q W[P,Q] L[Q, m, n]
        linalg::gemm(false, false, naux, cols, naux, 1.0, w, naux, l_ + m0 * nmo, nn, 0.0, y.data(), cols);
        // (n|W|m) = sum_P L[P, n, m] y[P, (m, n)], P ascending. This pass costs 1/naux of the DGEMM.
        acc.assign(cols, 0.0);
        // Summing over P in the outer loop, in ascending order, fixes the order of the additions
        // for each element, so the result does not depend on the block width.
        for (std::size_t p = 0; p < naux; ++p) {
            const double* lp = l_ + p * nn;
            const double* yp = y.data() + p * cols;
            for (std::size_t m = m0; m < m1; ++m) {
                double* a = acc.data() + (m - m0) * nmo;
                const double* b = yp + (m - m0) * nmo;
                for (std::size_t n = 0; n < nmo; ++n) a[n] += lp[n * nmo + m] * b[n];
            }
        }
        // The accumulator is ordered (m, n) but out is [n, m], so the block is written transposed.
        // Each call uses only its own local y and acc.
        for (std::size_t m = m0; m < m1; ++m)
            for (std::size_t n = 0; n < nmo; ++n) out[n * nmo + m] = acc[(m - m0) * nmo + n];
    }
}

}  // namespace tavrel::selfenergy
