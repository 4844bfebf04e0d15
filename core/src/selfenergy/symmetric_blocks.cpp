/*
 * Reads the symmetrised density-fitting tensor from the three pair blocks. row picks the block and
 * the offset of a pair, copy_pair averages the two orientations, and frobenius_norm sums the
 * squares of all pairs in parallel.
 */
#include "selfenergy/symmetric_blocks.hpp"

#include <cmath>
#include <vector>

#include "common/pool.hpp"

namespace tavrel::selfenergy {

const double* SymmetricBlocks::row(std::size_t p, std::size_t q) const {
    // Example: nocc = 2, nvir = 3. (4, 1) is mi row 4·2 + 1 = 9; (1, 3) is ia row 1·3 + 0 = 3; (3,
    // 4) is ab row 1·3 + 1 = 4.
    if (q < nocc) return mi + (p * nocc + q) * naux;
    if (p < nocc) return ia + (p * nvir + (q - nocc)) * naux;
    return ab + ((p - nocc) * nvir + (q - nocc)) * naux;
}

void SymmetricBlocks::copy_pair(std::size_t p, std::size_t q, double* dst) const {
    const double* x = row(p, q);
    if (p == q) {
        for (std::size_t P = 0; P < naux; ++P) dst[P] = x[P];
        return;
    }
    const double* y = row(q, p);
    for (std::size_t P = 0; P < naux; ++P) dst[P] = (x[P] + y[P]) * 0.5;
}

double SymmetricBlocks::frobenius_norm() const {
    // One partial sum per row p (the diagonal once, each pair q > p twice), added in order of p.
    const std::size_t n = nmo();
    std::vector<double> partial(n, 0.0);
    // Each task owns its buffer and its partial[p] slot. Adding the partials serially in order of
    // p makes the sum independent of how the pool schedules rows.
    pool::parallel_for(n, [&](std::size_t p) {
        std::vector<double> v(naux);
        double s = 0.0;
        for (std::size_t q = p; q < n; ++q) {
            copy_pair(p, q, v.data());
            double t = 0.0;
            for (std::size_t P = 0; P < naux; ++P) t += v[P] * v[P];
            // Off-diagonal pairs count twice because copy_pair(q, p) computes (y + x)·0.5, which
            // equals (x + y)·0.5 exactly.
            s += q == p ? t : 2.0 * t;
        }
        partial[p] = s;
    });
    double total = 0.0;
    for (const double s : partial) total += s;
    return std::sqrt(total);
}

}  // namespace tavrel::selfenergy
