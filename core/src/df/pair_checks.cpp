#include "df/pair_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/pool.hpp"

namespace tavrel::df {

namespace {

// Largest finite |v| of `count` rows of naux values; row(k) gives the start of row k.
template <class Row>
double largest_finite(std::size_t count, std::size_t naux, Row&& row) {
    std::vector<double> part(count, 0.0);
    pool::parallel_for(count, [&](std::size_t k) {
        const double* r = row(k);
        double m = 0.0;
        for (std::size_t P = 0; P < naux; ++P) {
            const double v = std::fabs(r[P]);
            if (v > m && v <= std::numeric_limits<double>::max()) m = v;
        }
        part[k] = m;
    });
    double m = 0.0;
    for (const double v : part) m = std::max(m, v);
    return m;
}

// The first mismatch over tasks 0..count-1, each of which finds the first of its own pairs.
template <class Task>
std::optional<PairMismatch> first_over(std::size_t count, Task&& task) {
    std::vector<std::optional<PairMismatch>> found(count);
    pool::parallel_for(count, [&](std::size_t t) { found[t] = task(t); });
    for (auto& f : found)
        if (f) return f;
    return std::nullopt;
}

// The first P at which the rows x and y differ by more than tol (a NaN difference does not).
std::optional<std::size_t> first_differing(const double* x, const double* y, std::size_t naux, double tol) {
    for (std::size_t P = 0; P < naux; ++P)
        if (std::fabs(x[P] - y[P]) > tol) return P;
    return std::nullopt;
}

}  // namespace

std::optional<PairMismatch> first_asymmetry(const double* block, std::size_t n, std::size_t naux) {
    if (n < 2 || naux == 0) return std::nullopt;
    const double tol = kPairAgreement * largest_finite(n * n, naux, [&](std::size_t r) { return block + r * naux; });
    return first_over(n, [&](std::size_t p) -> std::optional<PairMismatch> {
        for (std::size_t q = p + 1; q < n; ++q) {
            const double* x = block + (p * n + q) * naux;
            const double* y = block + (q * n + p) * naux;
            if (const auto P = first_differing(x, y, naux, tol))
                return PairMismatch{p, q, *P, p * n + q, q * n + p, x[*P], y[*P]};
        }
        return std::nullopt;
    });
}

std::optional<PairMismatch> first_ia_mismatch(const double* ia, const double* mi, std::size_t nocc, std::size_t nvir,
                                              std::size_t naux) {
    if (nocc == 0 || nvir == 0 || naux == 0) return std::nullopt;
    const std::size_t n_pairs = nocc * nvir;
    const double tol =
        kPairAgreement * std::max(largest_finite(n_pairs, naux, [&](std::size_t r) { return ia + r * naux; }),
                                  largest_finite(n_pairs, naux, [&](std::size_t r) { return mi + (nocc * nocc + r) * naux; }));
    return first_over(nocc, [&](std::size_t i) -> std::optional<PairMismatch> {
        for (std::size_t a = 0; a < nvir; ++a) {
            const std::size_t ra = i * nvir + a, rb = (nocc + a) * nocc + i;
            const double* x = ia + ra * naux;
            const double* y = mi + rb * naux;
            if (const auto P = first_differing(x, y, naux, tol)) return PairMismatch{i, a, *P, ra, rb, x[*P], y[*P]};
        }
        return std::nullopt;
    });
}

void symmetrize_pairs(double* block, std::size_t n, std::size_t naux) {
    pool::parallel_for(n, [&](std::size_t p) {
        for (std::size_t q = p + 1; q < n; ++q) {
            double* x = block + (p * n + q) * naux;
            double* y = block + (q * n + p) * naux;
            // Halves first, so that no sum overflows; for normal numbers the same bits as (x + y) * 0.5.
            for (std::size_t P = 0; P < naux; ++P)
                if (x[P] != y[P]) x[P] = y[P] = 0.5 * x[P] + 0.5 * y[P];
        }
    });
}

}  // namespace tavrel::df
