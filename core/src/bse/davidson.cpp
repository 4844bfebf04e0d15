#include "bse/davidson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "linalg/tiled_gemm.hpp"
#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"

namespace tavrel::bse {

namespace {

[[noreturn]] void lapack_failure(blas::Int info) {
    std::string text = info < 0 ? "Invalid value for LAPACK subroutine " + std::to_string(-info) + "-th argument"
                                : "Computational failure in LAPACK subroutine: return_code = " + std::to_string(info);
    throw CoreError::numerical("Linear algebra error: " + text);
}

// Euclidean norm, squares summed in index order.
double norm(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += v[j] * v[j];
    return std::sqrt(s);
}

// In place: `s` [m, m] row-major holds (a + a^T)/2 on entry and the eigenvectors as rows on return
// (row p belongs to eigenvalue p). LAPACK runs serially so that the result does not depend on the
// BLAS thread count.
std::vector<double> eigh_rows(std::size_t m, double* s) {
    std::vector<double> w(m);
    if (m == 0) return w;
    pool::BlasSerialGuard serial;
    // The matrix is symmetric, so its row-major storage is also its column-major storage, and the
    // column-major eigenvector matrix is the row-major matrix of eigenvectors as rows.
    const auto lm = blas::dim(m);
    const blas::Int info = LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'U', lm, s, lm, w.data());
    if (info != 0) lapack_failure(info);
    return w;
}

void symmetrize_into(std::size_t m, const double* a, double* s) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) s[i * m + j] = (a[i * m + j] + a[j * m + i]) * 0.5;
}

void symmetrize_in_place(std::size_t m, double* a) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i; j < m; ++j) {
            const double v = (a[i * m + j] + a[j * m + i]) * 0.5;
            a[i * m + j] = v;
            a[j * m + i] = v;
        }
}

// Working state of one iterative solve. Vectors are stored as rows of length n.
struct Subspace {
    std::size_t n = 0;
    std::size_t m = 0;       // basis vectors
    std::vector<double> v;   // [m, n], orthonormal rows
    std::vector<double> av;  // [m, n], row p = H v_p
};

struct Ritz {
    std::vector<double> theta;      // [m], ascending
    std::vector<double> x;          // [c, n]
    std::vector<double> ax;         // [c, n]
    std::vector<double> in_basis;   // [c], norm of the part of each residual that lies in the basis
};

// Rayleigh-Ritz step: the c lowest Ritz pairs of the basis and their images.
//
// The exact residual H x - theta x of a Ritz pair is orthogonal to the basis. With G = V (AV)^T as
// computed, the computed residual's components along the basis are G y - theta y = (G - G^T) y / 2 (y
// the pair's eigenvector of (G + G^T) / 2): pure error of the stored images, which restarts carry along
// and which grows with every restart. Its norm is kept as a measure of how far the residual can be
// trusted.
Ritz rayleigh_ritz(const Subspace& s, std::size_t c) {
    const std::size_t m = s.m, n = s.n;
    std::vector<double> g(m * m), e(m * m);
    linalg::tiled_gemm(false, true, m, m, n, 1.0, s.v.data(), n, s.av.data(), n, 0.0, g.data(), m);
    symmetrize_into(m, g.data(), e.data());
    Ritz r;
    r.theta = eigh_rows(m, e.data());
    r.in_basis.resize(c);
    for (std::size_t i = 0; i < c; ++i) {
        const double* y = e.data() + i * m;
        double sq = 0.0;
        for (std::size_t p = 0; p < m; ++p) {
            double w = 0.0;
            for (std::size_t q = 0; q < m; ++q) w += (g[p * m + q] - g[q * m + p]) * y[q];
            sq += w * w;
        }
        r.in_basis[i] = 0.5 * std::sqrt(sq);
    }
    r.x.resize(c * n);
    r.ax.resize(c * n);
    linalg::tiled_gemm(false, false, c, n, m, 1.0, e.data(), m, s.v.data(), n, 0.0, r.x.data(), n);
    linalg::tiled_gemm(false, false, c, n, m, 1.0, e.data(), m, s.av.data(), n, 0.0, r.ax.data(), n);
    return r;
}

// Restart: the basis becomes Q of X = Q R (Householder QR of the c Ritz vectors) and its images
// H Q = (H X) R^-1, so no product is recomputed.
void restart(Subspace& s, const Ritz& r, std::size_t c) {
    const std::size_t n = s.n;
    // Rows of length n stored one after another are the columns of an [n, c] column-major matrix.
    std::vector<double> q(r.x), rr(c * c, 0.0), tau(c);
    {
        pool::BlasSerialGuard serial;
        const auto ln = blas::dim(n), lc = blas::dim(c);
        blas::Int info = LAPACKE_dgeqrf(LAPACK_COL_MAJOR, ln, lc, q.data(), ln, tau.data());
        if (info != 0) lapack_failure(info);
        for (std::size_t j = 0; j < c; ++j)
            for (std::size_t i = 0; i <= j; ++i) rr[i + j * c] = q[i + j * n];
        info = LAPACKE_dorgqr(LAPACK_COL_MAJOR, ln, lc, lc, q.data(), ln, tau.data());
        if (info != 0) lapack_failure(info);
    }
    std::vector<double> aq(r.ax);
    // Solve Z R = AX row by row of the [n, c] matrix; rows are independent, so fixed row blocks on the
    // pool give the same values at every thread count.
    constexpr std::size_t kRows = 512;
    const std::size_t blocks = (n + kRows - 1) / kRows;
    pool::parallel_for(blocks, [&](std::size_t b) {
        const std::size_t r0 = b * kRows, nr = std::min(kRows, n - r0);
        cblas_dtrsm(CblasColMajor, CblasRight, CblasUpper, CblasNoTrans, CblasNonUnit, blas::dim(nr),
                    blas::dim(c), 1.0, rr.data(), blas::dim(c), aq.data() + r0,
                    blas::dim(n));
    });
    s.v = std::move(q);
    s.av = std::move(aq);
    s.m = c;
}

// The error level of the computed residual norm of Ritz pair i: the rounding of forming H x, whose n-term
// sums can be off by about n eps |H|, plus the error of the stored images that shows in the residual's
// part along the basis. A residual no larger than that carries no information about where the exact
// eigenvector lies. |H| is estimated by the largest Ritz value in magnitude, a lower bound of the
// spectral norm that approaches it as the basis grows.
double residual_floor(std::size_t n, const Ritz& ritz, std::size_t i) {
    const double h = std::max(std::fabs(ritz.theta.front()), std::fabs(ritz.theta.back()));
    return static_cast<double>(n) * std::numeric_limits<double>::epsilon() * h + ritz.in_basis[i];
}

// Two passes of modified Gram-Schmidt of t against the basis rows, in row order.
void orthogonalise(const Subspace& s, std::vector<double>& t) {
    const std::size_t n = s.n;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t l = 0; l < s.m; ++l) {
            const double* v = s.v.data() + l * n;
            double dot = 0.0;
            for (std::size_t j = 0; j < n; ++j) dot += t[j] * v[j];
            for (std::size_t j = 0; j < n; ++j) t[j] -= dot * v[j];
        }
}

ArrayD rows_to_columns(const std::vector<double>& rows, std::size_t count, std::size_t n) {
    ArrayD out({n, count});
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < count; ++c) out(r, c) = rows[c * n + r];
    return out;
}


// Spare roots: the solver follows the k wanted roots and a few more, starting from unit vectors at the
// lowest diagonal entries of H. In a molecule with symmetry H is block diagonal, every unit vector lies in
// one block, and neither Rayleigh-Ritz nor the diagonal preconditioner ever leaves the blocks of the
// starting vectors; the lowest state of a block whose lowest diagonal entry is not among the first k is
// then never found. The spare vectors bring in more blocks, and their corrections keep them: the Ritz
// pairs that follow are refined too, so that a state of another block can move down among the wanted ones.
constexpr std::size_t kMinSpareRoots = 4;
// Diagonal entries and Ritz values within this distance (Hartree) of the last one taken count as
// degenerate with it: taken together or not at all.
constexpr double kDegenerate = 1e-4;

// Ritz pairs followed for k wanted roots: k plus max(4, k/4), never fewer than k. A basis limit below the
// dimension keeps at least half of the basis for corrections: after a restart the corrections rebuild
// the search space, and a limit filled with Ritz vectors leaves too few of them to converge.
std::size_t working_roots(std::size_t k, std::size_t n, std::size_t limit) {
    std::size_t w = std::min(n, k + std::max(kMinSpareRoots, (k + 3) / 4));
    if (limit < n) w = std::min(w, limit / 2);
    return std::max(w, k);
}

// Starting vectors, and Ritz pairs followed: the w lowest diagonal entries and every later one degenerate
// with the w-th, as far as the basis limit allows (leaving one column for a correction).
std::size_t starting_size(std::size_t w, std::size_t n, std::size_t limit, const std::vector<double>& diag,
                          const std::vector<std::size_t>& order) {
    std::size_t m = std::min(w, n);
    const std::size_t cap = limit < n ? std::max(w, limit > 0 ? limit - 1 : 0) : n;
    if (m == 0) return m;
    const double cut = diag[order[m - 1]] + kDegenerate;
    while (m < cap && diag[order[m]] <= cut) ++m;
    return m;
}

// End of the roots that must converge together: the first k and every Ritz value degenerate with the k-th.
std::size_t degenerate_end(const std::vector<double>& theta, std::size_t k, std::size_t c) {
    std::size_t e = k;
    while (e < c && theta[e] - theta[k - 1] <= kDegenerate) ++e;
    return e;
}

constexpr std::size_t kChunk = 256;  // vectors the dense path applies at a time

// Bytes the dense path holds at its peak: the matrix, the eigenvectors handed back, and a chunk of
// trial vectors with their images and the kernel's scratch for them.
std::uint64_t dense_bytes(std::uint64_t n) {
    const std::uint64_t elements = memory::add_bytes(memory::bytes_of(2, memory::bytes_of(n, n)),
                                                     memory::bytes_of(6 * kChunk, n));
    return memory::bytes_of(elements, sizeof(double));
}

// Bytes the iterative path holds at its peak: the basis and its images (at most max(limit, w) rows
// each) and about nine blocks of w rows (Ritz vectors and images, corrections, the restart's copies, the
// kernel's scratch), every row n_trans long; w is the number of Ritz pairs followed.
std::uint64_t subspace_bytes(std::uint64_t n, std::uint64_t k, std::uint64_t limit) {
    const std::uint64_t rows = memory::add_bytes(memory::bytes_of(2, std::max(limit, k)), memory::bytes_of(9, k));
    return memory::bytes_of(memory::bytes_of(memory::add_bytes(rows, 2), n), sizeof(double));
}

// All n_trans eigenpairs from the explicit matrix.
DavidsonResult dense_path(const BSETDAKernel& kernel) {
    const std::size_t n = kernel.dimension();
    // h rows: h[c*n + r] = (H e_c)[r] = H[r, c]; the symmetric part is the same either way round.
    std::vector<double> h(n * n);
    {
        std::vector<double> unit;
        for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
            interrupt::poll();
            const std::size_t cc = std::min(kChunk, n - c0);
            unit.assign(cc * n, 0.0);
            for (std::size_t c = 0; c < cc; ++c) unit[c * n + c0 + c] = 1.0;
            apply_rows(kernel, unit.data(), cc, h.data() + c0 * n);
        }
    }
    symmetrize_in_place(n, h.data());
    DavidsonResult res;
    res.eigenvalues = eigh_rows(n, h.data());  // h: eigenvectors as rows
    res.residual_norms.assign(n, 0.0);
    std::vector<double> hy;
    for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
        interrupt::poll();
        const std::size_t cc = std::min(kChunk, n - c0);
        hy.resize(cc * n);
        apply_rows(kernel, h.data() + c0 * n, cc, hy.data());
        for (std::size_t c = 0; c < cc; ++c) {
            const double th = res.eigenvalues[c0 + c];
            const double* y = h.data() + (c0 + c) * n;
            double* r = hy.data() + c * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = r[j] - th * y[j];
            res.residual_norms[c0 + c] = norm(r, n);
        }
    }
    res.eigenvectors = rows_to_columns(h, n, n);
    res.converged.assign(n, true);
    res.iterations = 1;
    return res;
}

}  // namespace

DavidsonConfig DavidsonConfig::with_n_roots(std::uint64_t n_roots) {
    return {n_roots, 100, 20 * n_roots, 1e-5, 1e-12, 0.001};
}

DavidsonConfig DavidsonConfig::tight() { return {3, 100, 60, 1e-8, 1e-14, 0.001}; }

std::pair<std::vector<double>, ArrayD> symmetrize_and_eigh(const ArrayD& a) {
    if (a.ndim() != 2 || a.shape(0) != a.shape(1))
        throw CoreError::invalid_input("symmetrize_and_eigh needs a square matrix");
    const std::size_t m = a.shape(0);
    std::vector<double> e(m * m);
    symmetrize_into(m, a.data(), e.data());
    std::vector<double> w = eigh_rows(m, e.data());
    return {std::move(w), rows_to_columns(e, m, m)};
}

DavidsonSummary summarize(const std::vector<bool>& converged, const std::vector<double>& residual_norms) {
    DavidsonSummary s{true, 0, 0.0};
    for (bool c : converged) {
        if (c)
            ++s.n_converged;
        else
            s.all_converged = false;
    }
    for (double r : residual_norms) {
        if (std::isnan(r)) return {s.all_converged, s.n_converged, r};
        if (r > s.max_residual) s.max_residual = r;
    }
    return s;
}

DavidsonResult run_davidson(const BSETDAKernel& kernel, const DavidsonConfig& config) {
    const std::size_t n = kernel.dimension();
    if (config.n_roots >= n) {
        memory::require(dense_bytes(n), "argument 'n_roots'");
        return dense_path(kernel);
    }

    const std::size_t k = config.n_roots;
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(config.max_space, n));
    DavidsonResult res;
    res.eigenvalues.assign(k, 0.0);
    res.converged.assign(k, false);
    res.residual_norms.assign(k, kUnevaluatedResidual);
    if (k == 0) {
        // No root to find: the first iteration has nothing left open.
        res.eigenvectors = ArrayD({n, 0});
        res.iterations = config.max_iter > 0 ? 1 : 0;
        return res;
    }

    // The diagonal of H orders the starting vectors and preconditions the corrections.
    const std::vector<double> diag = hamiltonian_diagonal(kernel);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return diag[a] < diag[b]; });
    const std::size_t c = starting_size(working_roots(k, n, limit), n, limit, diag, order);
    memory::require(subspace_bytes(n, c, limit), "argument 'max_space'");

    Subspace s;
    s.n = n;
    s.m = c;
    s.v.assign(c * n, 0.0);
    for (std::size_t j = 0; j < c; ++j) s.v[j * n + order[j]] = 1.0;
    s.av.resize(c * n);
    apply_rows(kernel, s.v.data(), c, s.av.data());

    // The loop ends early, as not converged, when an iteration can add no new direction: the next one
    // would repeat it exactly. That is the case when
    //  - every open root's residual is at rounding level (no correction is built from it);
    //  - the basis spans the whole space: Rayleigh-Ritz was a full diagonalisation, nothing is left;
    //  - every correction fell away against the basis, also right after a restart (the restarted basis
    //    spans the Ritz vectors that produced the corrections, so they would come back the same).
    std::uint64_t done = 0;  // iterations carried out
    std::vector<double> corrections, r(n), t(n), rho(c);
    std::vector<std::size_t> from;  // the root each correction comes from
    for (std::uint64_t it = 1; it <= config.max_iter; ++it) {
        interrupt::poll();
        done = it;
        const Ritz ritz = rayleigh_ritz(s, c);

        corrections.clear();
        from.clear();
        for (std::size_t i = 0; i < c; ++i) {
            const double th = ritz.theta[i];
            const double* x = ritz.x.data() + i * n;
            const double* ax = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = ax[j] - th * x[j];
            rho[i] = norm(r.data(), n);
            if (rho[i] < config.tol_residual) continue;
            // A residual at rounding level points nowhere in particular: its correction would be noise.
            // (A NaN residual gives no correction either.)
            if (!(rho[i] > residual_floor(n, ritz, i))) continue;
            for (std::size_t j = 0; j < n; ++j) {
                double d = (diag[j] - th) + config.level_shift;
                if (std::fabs(d) < 1e-8) d = d < 0 ? -1e-8 : 1e-8;
                t[j] = r[j] / d;
            }
            const double nu = norm(t.data(), n);
            if (nu > 1e-14)
                for (double& e : t) e /= nu;
            if (norm(t.data(), n) > config.min_correction_norm) {
                corrections.insert(corrections.end(), t.begin(), t.end());
                from.push_back(i);
            }
        }
        // Done when the wanted roots, and every Ritz value degenerate with the highest of them, have
        // converged together in this subspace.
        const std::size_t kc = degenerate_end(ritz.theta, k, c);
        if (std::all_of(rho.begin(), rho.begin() + static_cast<std::ptrdiff_t>(kc),
                        [&](double v) { return v < config.tol_residual; })) {
            for (std::size_t i = 0; i < k; ++i) {
                res.eigenvalues[i] = ritz.theta[i];
                res.residual_norms[i] = rho[i];
                res.converged[i] = true;
            }
            res.eigenvectors = rows_to_columns(ritz.x, k, n);
            res.iterations = it;
            return res;
        }

        const std::size_t u = from.size();
        if (u == 0 || s.m == n) break;
        // A full basis restarts from the followed Ritz vectors; the corrections that fit are kept after it,
        // those of the roots that must converge first, each group by falling residual norm, so that the
        // root furthest from convergence is never left without one.
        std::vector<std::size_t> take(u);
        std::iota(take.begin(), take.end(), std::size_t{0});
        if (s.m + u > limit) {
            restart(s, ritz, c);
            std::stable_sort(take.begin(), take.end(), [&](std::size_t a, std::size_t b) {
                const bool wa = from[a] < kc, wb = from[b] < kc;
                return wa != wb ? wa : rho[from[a]] > rho[from[b]];
            });
        }
        const std::size_t m_before = s.m;
        for (std::size_t q : take) {
            if (s.m >= limit) break;
            t.assign(corrections.begin() + static_cast<std::ptrdiff_t>(q * n),
                     corrections.begin() + static_cast<std::ptrdiff_t>((q + 1) * n));
            orthogonalise(s, t);
            const double nu = norm(t.data(), n);
            if (!(nu >= config.min_correction_norm)) continue;
            for (double& e : t) e /= nu;
            s.v.insert(s.v.end(), t.begin(), t.end());
            ++s.m;
        }
        if (s.m == m_before) break;
        s.av.resize(s.m * n);
        apply_rows(kernel, s.v.data() + m_before * n, s.m - m_before, s.av.data() + m_before * n);
    }

    // Out of iterations, or stopped: the roots take the Ritz pairs of the final basis, with their residuals.
    const Ritz ritz = rayleigh_ritz(s, c);
    for (std::size_t i = 0; i < k; ++i) {
        const double th = ritz.theta[i];
        res.eigenvalues[i] = th;
        if (config.max_iter > 0) {
            const double* x = ritz.x.data() + i * n;
            const double* ax = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = ax[j] - th * x[j];
            res.residual_norms[i] = norm(r.data(), n);
            res.converged[i] = res.residual_norms[i] < config.tol_residual;
        }
    }
    res.eigenvectors = rows_to_columns(ritz.x, k, n);
    res.iterations = done;
    return res;
}

}  // namespace tavrel::bse
