/*
 * Inverts a real square matrix by Gauss-Jordan elimination with partial pivoting, done in complex
 * arithmetic on the augmented matrix [ε | I], then checks the result by forming ε·ε⁻¹ with ZGEMM.
 * If the largest deviation from the identity is above 1e-8 it is logged as a WARN, otherwise at
 * DEBUG. Only the real part of the inverse is returned. Memory for each stage is required through
 * memory::Footprint before that stage allocates it.
 */
#include "dielectric/epsilon_inverse.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/blas.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"

namespace tavrel::dielectric {

namespace {

constexpr const char* kTarget = "tavrel_core::dielectric";
constexpr const char* kSource = "tavrel_core/src/dielectric/mod";
// An absolute threshold on the pivot's modulus, not scaled by the size of the matrix's entries.
constexpr double kSingularPivot = 1e-14;
constexpr double kAccuracyTolerance = 1e-8;

// Gauss-Jordan elimination on the augmented matrix a [n, 2n]; complex arithmetic written out so the
// rounding is that of the plain formulas (no scaled division).
void gauss_jordan(std::size_t n, std::vector<cplx>& a) {
    const std::size_t w = 2 * n;
    for (std::size_t k = 0; k < n; ++k) {
        // Partial pivoting picks the row at or below k whose entry in column k has the largest
        // modulus; on a tie the strict comparison keeps the upper row.
        std::size_t pivot = k;
        double m = std::hypot(a[k * w + k].real(), a[k * w + k].imag());
        for (std::size_t r = k + 1; r < n; ++r) {
            const double mr = std::hypot(a[r * w + k].real(), a[r * w + k].imag());
            if (mr > m) {
                m = mr;
                pivot = r;
            }
        }
        if (m < kSingularPivot) throw CoreError::numerical("Matrix is singular at pivot " + std::to_string(k));
        if (pivot != k)
            for (std::size_t j = 0; j < w; ++j) std::swap(a[k * w + j], a[pivot * w + j]);

        // Row k is divided by the pivot using (ar + i·ai)/(pr + i·pi) = ((ar·pr + ai·pi) + i(ai·pr
        // − ar·pi))/d. For a pivot of 2i, d = 4 and the pivot itself becomes (4/4, 0/4) = 1.
        const double pr = a[k * w + k].real(), pi = a[k * w + k].imag();
        const double d = pr * pr + pi * pi;
        for (std::size_t j = 0; j < w; ++j) {
            const double ar = a[k * w + j].real(), ai = a[k * w + j].imag();
            a[k * w + j] = cplx((ar * pr + ai * pi) / d, (ai * pr - ar * pi) / d);
        }

        // Rows are independent once row k is final: each task updates its own rows.
        const cplx* rowk = a.data() + k * w;
        auto eliminate = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) {
                if (r == k) continue;
                cplx* row = a.data() + r * w;
                // The factor is read before the loop because row[k] itself is overwritten when j =
                // k, after which it is zero.
                const double fr = row[k].real(), fi = row[k].imag();
                for (std::size_t j = 0; j < w; ++j) {
                    const double br = rowk[j].real(), bi = rowk[j].imag();
                    row[j] = cplx(row[j].real() - (fr * br - fi * bi), row[j].imag() - (fr * bi + fi * br));
                }
            }
        };
        // The elimination runs serially below 65536 entries of the augmented matrix, which means n
        // up to 181 (181·362 = 65522, while 182·364 = 66248).
        if (n * w < (1u << 16))
            eliminate(0, n);
        else
            pool::parallel_for_ranges(n, 16, eliminate);
    }
}

}  // namespace

// Throws CoreError InvalidInput for a non-square input, and CoreError Numerical from the
// elimination when a pivot's modulus is below 1e-14.
ArrayD compute_epsilon_inverse(const ViewD& epsilon) {
    const std::size_t n_rows = epsilon.shape(0), n_cols = epsilon.shape(1);
    const std::size_t n = n_rows;
    // The real copy and its complex form; once the matrix is known to be square, the elimination's
    // [n, 2n] matrix and the inverse (the product check and the result come after the former is freed).
    memory::Footprint need;
    // Required before the copies are made, over rows times columns, because the shape is not yet
    // known to be square.
    need.add(sizeof(double) + sizeof(cplx), {{"epsilon", n_rows}, {"epsilon", n_cols}}).require();
    const ArrayD real = epsilon.to_owned();
    std::vector<cplx> eps(real.size());
    for (std::size_t i = 0; i < real.size(); ++i) eps[i] = cplx(real[i], 0.0);

    log::event(log::Level::Info, kTarget, "Initializing dielectric function calculator", {{"naux", std::uint64_t{n}}},
               {kSource, 103});
    log::Span span(log::Level::Info, kTarget, "compute_epsilon_inv", {}, {kSource, 143});

    // n comes from the row count, so the message compares the column count against the rows.
    if (n_cols != n)
        throw CoreError::invalid_input("Epsilon dimensions (" + std::to_string(n_rows) + ", " + std::to_string(n_cols) +
                                       ") don't match naux " + std::to_string(n));
    log::event(log::Level::Info, kTarget, "Computing inverse dielectric matrix", {}, {kSource, 153});
    need.add(3 * sizeof(cplx), {{"epsilon", n}, {"epsilon", n}}).require();

    const std::size_t w = 2 * n;
    std::vector<cplx> a(n * w);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a[i * w + j] = eps[i * n + j];
        a[i * w + n + i] = cplx(1.0, 0.0);
    }
    gauss_jordan(n, a);
    std::vector<cplx> inv(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) inv[i * n + j] = a[i * w + n + j];
    a.clear();
    a.shrink_to_fit();

    double err = 0.0;
    // An empty matrix skips the product and leaves err at 0, so it is logged at DEBUG.
    if (n > 0) {
        std::vector<cplx> prod(n * n);
        const cplx one(1.0, 0.0), zero(0.0, 0.0);
        const auto bn = blas::dim(n);
        cblas_zgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bn, bn, bn, &one, eps.data(), bn, inv.data(), bn, &zero,
                    prod.data(), bn);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                const cplx d = prod[i * n + j] - cplx(i == j ? 1.0 : 0.0, 0.0);
                const double e = std::hypot(d.real(), d.imag());
                if (e > err) err = e;
            }
    }
    if (err <= kAccuracyTolerance)
        log::event(log::Level::Debug, kTarget, "Dielectric inversion error: " + numfmt::exp(err, 2), {}, {kSource, 180});
    else
        log::event(log::Level::Warn, kTarget, "Dielectric inversion may be inaccurate: max error = " + numfmt::exp(err, 2),
                   {}, {kSource, 175});

    ArrayD out({n, n});
    // For finite input every imaginary part stays zero: each imaginary result in the division and
    // the elimination is built from products that each contain a zero imaginary part.
    for (std::size_t i = 0; i < n * n; ++i) out[i] = inv[i].real();
    return out;
}

}  // namespace tavrel::dielectric
