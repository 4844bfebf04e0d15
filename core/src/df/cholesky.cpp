// The three factorisations of the Coulomb metric V ~ L L^T: plain Cholesky (a column loop for small
// metrics, blocks of DPOTRF, DTRSM and tiled updates on the pool above 100), diagonally pivoted Cholesky
// truncated at small pivots, and a factor from the eigenpairs above a threshold.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "common/blas.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"
#include "df/metric.hpp"
#include "df/parallel.hpp"
#include "linalg/symmetric_eigen.hpp"

namespace tavrel::df {

namespace {

constexpr const char* kTarget = "tavrel_core::df::metric";
constexpr const char* kParallelTarget = "tavrel_core::df::parallel";
constexpr std::size_t kSequentialLimit = 100;  // the column loop up to this size, DPOTRF above
constexpr std::size_t kPanel = 64;             // pivoted: columns per trailing update
constexpr double kParallelPivotLimit = 1e-10;

std::string list_text(const std::vector<std::size_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

// Tiles of the blocked factors: the factor's columns in blocks of kTile, and the updates of the trailing
// matrix cut into kTile x kTile tiles on a grid fixed by the matrix (never by the thread count), each tile
// one BLAS call of one task with OpenBLAS serial. Every element is so the result of the same calls in the
// same order at every thread count, and so is the factor.
constexpr std::size_t kTile = 256;

// Tiles (r, c), c <= r, of the lower triangle of a square of t tiles, in row order: tile k is the pair
// with r (r + 1) / 2 + c = k.
std::pair<std::size_t, std::size_t> lower_tile(std::size_t k) {
    std::size_t r = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
    while (r * (r + 1) / 2 > k) --r;
    while ((r + 1) * (r + 2) / 2 <= k) ++r;
    return {r, k - r * (r + 1) / 2};
}

// A[i, j] -= sum_m P[i, m] P[j, m] on the lower triangle of the row-major trailing matrix A (rows and
// columns [0, m), leading dimension lda) for the row-major panel P [m, k] (leading dimension ldp), in
// tiles of the pool: DSYRK on the diagonal tiles, DGEMM below them.
void trailing_update(std::size_t m, std::size_t k, const double* p, std::size_t ldp, double* a, std::size_t lda) {
    if (m == 0 || k == 0) return;
    const std::size_t tiles = (m + kTile - 1) / kTile;
    pool::parallel_for(tiles * (tiles + 1) / 2, [&](std::size_t t) {
        const auto [r, c] = lower_tile(t);
        const std::size_t r0 = r * kTile, rows = std::min(kTile, m - r0), c0 = c * kTile,
                          cols = std::min(kTile, m - c0);
        if (r == c)
            cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, blas::dim(rows), blas::dim(k), -1.0, p + r0 * ldp,
                        blas::dim(ldp), 1.0, a + r0 * lda + r0, blas::dim(lda));
        else
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas::dim(rows), blas::dim(cols), blas::dim(k), -1.0,
                        p + r0 * ldp, blas::dim(ldp), p + c0 * ldp, blas::dim(ldp), 1.0, a + r0 * lda + c0,
                        blas::dim(lda));
    });
}

// The lower Cholesky factor of the row-major n x n matrix a in place (its lower triangle read and
// written, the strict upper triangle left as it was), right-looking in blocks of kTile columns: DPOTRF of
// the diagonal block on the calling thread, DTRSM of the rows below it and the update of the trailing
// matrix in tiles on the pool, interrupt checks between blocks. LAPACK's info, its failing index counted
// over the whole matrix.
blas::Int blocked_potrf_lower(std::size_t n, double* a) {
    const pool::BlasSerialGuard serial;
    const auto ln = blas::dim(n);
    for (std::size_t j0 = 0; j0 < n; j0 += kTile) {
        interrupt::poll();
        const std::size_t jb = std::min(kTile, n - j0), below = n - j0 - jb;
        double* diag = a + j0 * n + j0;
        // The row-major lower block is the column-major upper one.
        const blas::Int info = LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'U', blas::dim(jb), diag, ln);
        if (info != 0) return info > 0 ? info + static_cast<blas::Int>(j0) : info;
        if (below == 0) break;
        double* panel = a + (j0 + jb) * n + j0;  // rows j0 + jb .. n - 1, columns j0 .. j0 + jb - 1
        const std::size_t row_tiles = (below + kTile - 1) / kTile;
        pool::parallel_for(row_tiles, [&](std::size_t t) {
            const std::size_t r0 = t * kTile, rows = std::min(kTile, below - r0);
            cblas_dtrsm(CblasRowMajor, CblasRight, CblasLower, CblasTrans, CblasNonUnit, blas::dim(rows),
                        blas::dim(jb), 1.0, diag, ln, panel + r0 * n, ln);
        });
        trailing_update(below, jb, panel, n, a + (j0 + jb) * n + j0 + jb, n);
    }
    return 0;
}

// Blocked Cholesky of an n > 100 metric (lower factor, strict upper triangle zero).
ArrayD cholesky_parallel_optimized(const ViewD& metric) {
    const std::size_t n = metric.shape(0);
    const ThreadPoolConfig config = small_problem_thread_config();
    log::Span span(log::Level::Info, kParallelTarget, "cholesky_parallel_optimized",
                   {{"thread_config", log::Debug{debug_text(std::optional<ThreadPoolConfig>(config))}}});
    try {
        apply_thread_pool_config(config);
    } catch (const CoreError& e) {
        TAVREL_DEBUG(kParallelTarget, "Could not apply thread configuration: " + e.text());
    }
    TAVREL_INFO(kParallelTarget, "Parallel Cholesky factorization of " + std::to_string(n) + "x" +
                                     std::to_string(n) + " matrix");
    const pool::ConfiguredScope on_configured_pool;
    ArrayD l = metric.to_owned();
    const blas::Int info = blocked_potrf_lower(n, l.data());
    if (info < 0) blas::check_lapack(info, "DPOTRF");
    // DPOTRF stops at the first pivot that is not positive; a pivot at or below the fixed limit fails too
    // (the factor holds its square root, and the square root is monotonic and correctly rounded).
    const std::size_t done = info > 0 ? static_cast<std::size_t>(info - 1) : n;
    const double limit = std::sqrt(kParallelPivotLimit);
    for (std::size_t j = 0; j < done; ++j)
        if (l(j, j) <= limit)
            throw CoreError::numerical("Matrix not positive definite at index " + std::to_string(j));
    if (info > 0) throw CoreError::numerical("Matrix not positive definite at index " + std::to_string(done));
    for (std::size_t i = 0; i < n; ++i) std::fill(l.data() + i * n + i + 1, l.data() + (i + 1) * n, 0.0);
    TAVREL_INFO(kParallelTarget, "Parallel Cholesky factorization completed");
    return l;
}

// Swaps indices k < j of the symmetric trailing matrix held in the lower triangle of `a` (row-major,
// n x n), together with the finished factor columns 0..k-1 of rows k and j.
void symmetric_swap(double* a, std::size_t n, std::size_t k, std::size_t j) {
    std::swap_ranges(a + k * n, a + k * n + k, a + j * n);
    std::swap(a[k * n + k], a[j * n + j]);
    for (std::size_t m = k + 1; m < j; ++m) std::swap(a[m * n + k], a[j * n + m]);
    for (std::size_t m = j + 1; m < n; ++m) std::swap(a[m * n + k], a[m * n + j]);
}

}  // namespace

CholeskyResult cholesky_standard(const ViewD& metric, double tolerance, double condition_number,
                                 std::vector<double> eigenvalues) {
    TAVREL_DEBUG(kTarget, "Computing standard Cholesky decomposition");
    const std::size_t n = metric.shape(0);
    ArrayD l;
    if (n <= kSequentialLimit) {
        const ArrayD v = metric.to_owned();
        l = ArrayD({n, n});
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < j; ++k) s += l(j, k) * l(j, k);
            const double d = v(j, j) - s;
            if (d <= tolerance) {
                if (d < -tolerance)
                    throw CoreError::numerical("Matrix is not positive definite: negative diagonal " +
                                               numfmt::exp(d, 2) + " at index " + std::to_string(j));
                TAVREL_WARN(kTarget, "Standard Cholesky failed at index " + std::to_string(j) +
                                         ": diagonal = " + numfmt::exp(d, 2));
                return cholesky_pivoted(metric, tolerance, condition_number, std::move(eigenvalues));
            }
            const double ljj = std::sqrt(d);
            l(j, j) = ljj;
            for (std::size_t i = j + 1; i < n; ++i) {
                double t = 0.0;
                for (std::size_t k = 0; k < j; ++k) t += l(i, k) * l(j, k);
                l(i, j) = (v(i, j) - t) / ljj;
            }
        }
    } else {
        TAVREL_DEBUG(kTarget, "Using parallel Cholesky for " + std::to_string(n) + "x" + std::to_string(n) + " matrix");
        l = cholesky_parallel_optimized(metric);
    }
    CholeskyResult r;
    r.L = std::move(l);
    r.method = CholeskyMethod::standard();
    r.condition_number = condition_number;
    r.naux = n;
    r.eigenvalues = std::move(eigenvalues);
    return r;
}

CholeskyResult cholesky_pivoted(const ViewD& metric, double tolerance, double condition_number,
                                std::vector<double> eigenvalues) {
    const std::size_t n = metric.shape(0);
    ArrayD a = metric.to_owned();  // trailing matrix in its lower triangle, factor columns to its left
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = a(i, i);

    const double dmin = min_eigenvalue(d), dmax = max_eigenvalue(d);
    double tau_eff = tolerance;
    bool ill = false;
    if (condition_number > 1e10) {
        tau_eff = dmin < 0.001 ? std::max(tolerance, 1e-8 * dmax) : std::max(tolerance, 1e-14);
        ill = true;
    }
    TAVREL_DEBUG(kTarget, "Computing pivoted Cholesky decomposition with tolerance " + numfmt::exp(tolerance, 2) +
                              " (effective: " + numfmt::exp(tau_eff, 2) +
                              ", κ=" + numfmt::exp(condition_number, 2) + ")");
    double trace = 0.0;
    for (double v : d) trace += v;
    const bool relative_off = ill && dmin >= 0.1;
    const double tau_rel = relative_off ? std::numeric_limits<double>::infinity()
                                        : trace * tau_eff / static_cast<double>(n);

    double* ap = a.data();
    std::size_t r = 0;
    bool truncated = false;
    const pool::BlasSerialGuard serial;  // the panel's own columns run on this thread, serial too
    for (std::size_t k0 = 0; k0 < n && !truncated; k0 += kPanel) {
        const std::size_t k1 = std::min(k0 + kPanel, n);
        for (std::size_t k = k0; k < k1; ++k) {
            // The largest remaining diagonal entry, the last of equals.
            std::size_t j = k;
            double p = d[k];
            for (std::size_t i = k; i < n; ++i) {
                if (std::isnan(d[i]))
                    throw CoreError::numerical("Pivoted Cholesky met a non-finite diagonal entry at step " +
                                               std::to_string(k));
                if (d[i] >= p) {
                    p = d[i];
                    j = i;
                }
            }
            if (p < tau_rel && p < tau_eff) {
                TAVREL_DEBUG(kTarget, "Truncating at rank " + std::to_string(k) + " (pivot=" + numfmt::exp(p, 2) +
                                          " < tol=" + numfmt::exp(tau_eff, 2) +
                                          " or rel_tol=" + numfmt::exp(tau_rel, 2) + ")");
                truncated = true;
                break;
            }
            if (j != k) {
                std::swap(perm[k], perm[j]);
                std::swap(d[k], d[j]);
                symmetric_swap(ap, n, k, j);
            }
            const double lkk = std::sqrt(p);
            ap[k * n + k] = lkk;
            if (k + 1 < n) {
                const std::size_t below = n - k - 1;
                // Column k: the trailing entries carry the updates of the columns before this panel; the
                // panel's own earlier columns are subtracted here.
                if (k > k0)
                    cblas_dgemv(CblasRowMajor, CblasNoTrans, blas::dim(below), blas::dim(k - k0), -1.0,
                                ap + (k + 1) * n + k0, blas::dim(n), ap + k * n + k0, 1, 1.0, ap + (k + 1) * n + k,
                                blas::dim(n));
                for (std::size_t i = k + 1; i < n; ++i) {
                    const double lik = ap[i * n + k] / lkk;
                    ap[i * n + k] = lik;
                    d[i] -= lik * lik;
                }
            }
            r = k + 1;
        }
        if (!truncated && k1 < n) {
            trailing_update(n - k1, k1 - k0, ap + k1 * n + k0, n, ap + k1 * n + k1, n);
            interrupt::poll();
        }
    }

    ArrayD l({n, r});
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < r && c <= i; ++c) l(i, c) = ap[i * n + c];
    a = ArrayD();

    TAVREL_INFO(kTarget, "Pivoted Cholesky completed with rank " + std::to_string(r) + "/" + std::to_string(n) +
                             " (effective tolerance: " + numfmt::exp(tau_eff, 2) +
                             ", κ=" + numfmt::exp(condition_number, 2) + ")");
    TAVREL_DEBUG(kTarget, "L matrix shape after truncation: (" + std::to_string(n) + ", " + std::to_string(r) + ")");
    TAVREL_DEBUG(kTarget, "Permutation: " + list_text(perm));

    CholeskyResult res;
    res.L = std::move(l);
    res.method = CholeskyMethod::pivoted(tau_eff);
    res.rank = r;
    res.permutation = std::move(perm);
    res.condition_number = condition_number;
    res.naux = n;
    res.eigenvalues = std::move(eigenvalues);
    return res;
}

CholeskyResult factorize_by_eigenvalues(const ViewD& metric, double tolerance, double condition_number,
                                        std::vector<double> eigenvalues, std::size_t rank) {
    const std::size_t n = metric.shape(0);
    TAVREL_DEBUG(kTarget, "Computing eigenvalue factorization with rank=" + std::to_string(rank) + "/" +
                              std::to_string(n) + " (tolerance=" + numfmt::exp(tolerance, 2) + ")");
    eigenvalues = {};
    ArrayD u = metric.to_owned();
    std::vector<double> lambda(n);
    if (n > 0) {
        // Column-major 'U' of the row-major copy is the lower triangle; eigenvector i comes back as row i.
        const blas::Int info = linalg::eigh_staged(true, 'U', n, u.data(), lambda.data());
        if (info != 0)
            throw CoreError::numerical("Eigenvalue decomposition failed: " + blas::lapack_failure_text(info, "DSYEVD"));
    }
    const double lmax = max_eigenvalue(lambda);
    double theta;
    if (condition_number > 1e9)
        theta = std::max(lmax * tolerance, 1e-7);
    else if (rank < n)
        theta = std::max(lmax, 1.0) * tolerance;
    else
        theta = std::max(tolerance, 1e-14);
    TAVREL_DEBUG(kTarget, "Eigenvalue factorization threshold: " + numfmt::exp(theta, 2) +
                              " (condition number: " + numfmt::exp(condition_number, 2) + ")");
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < n; ++i)
        if (lambda[i] > theta) valid.push_back(i);
    const std::size_t r = valid.size();
    if (r == 0)
        throw CoreError::numerical("Eigenvalue factorization kept no eigenpair: no eigenvalue above the threshold " +
                                   numfmt::exp(theta, 2) + " (max eigenvalue " + numfmt::exp(lmax, 2) + ")");
    ArrayD l({n, r});
    TAVREL_DEBUG(kTarget, "Building L matrix: naux=" + std::to_string(n) + ", actual_rank=" + std::to_string(r) +
                              ", valid_indices=" + list_text(valid));
    for (std::size_t c = 0; c < r; ++c) {
        const std::size_t i = valid[c];
        const double s = std::sqrt(lambda[i]);
        TAVREL_DEBUG(kTarget, "Column " + std::to_string(c) + ": idx=" + std::to_string(i) + ", eigenvalue=" +
                                  numfmt::exp(lambda[i], 3) + ", sqrt=" + numfmt::exp(s, 3));
        const double* vec = u.data() + i * n;
        for (std::size_t row = 0; row < n; ++row) l(row, c) = vec[row] * s;
    }
    TAVREL_INFO(kTarget, "Eigenvalue factorization completed: rank=" + std::to_string(r) + "/" + std::to_string(n) +
                             ", min_eigval=" + numfmt::exp(lambda[valid.front()], 2) +
                             ", max_eigval=" + numfmt::exp(lambda[valid.back()], 2));
    CholeskyResult res;
    res.L = std::move(l);
    res.method = CholeskyMethod::eigenvalue_decomposition(tolerance, r);
    res.rank = r;
    res.condition_number = condition_number;
    res.naux = n;
    res.eigenvalues = std::move(lambda);
    return res;
}

}  // namespace tavrel::df
