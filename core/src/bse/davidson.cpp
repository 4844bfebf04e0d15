#include "bse/davidson.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "linalg/symmetric_eigen.hpp"
#include "linalg/tiled_gemm.hpp"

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

// The nv lowest eigenpairs of the symmetric matrix `s` [m, m] (row-major, destroyed) and its largest
// eigenvalue: eigenvalues ascending in w, eigenvectors as the rows of y [nv, m], from
// linalg::eigh_lowest (the reduction on one thread with interrupt checks, the vectors of the nv pairs
// only; the same bytes at every thread count). A NaN entry is refused as LAPACK's drivers refuse it (their
// matrix argument, the fifth); an infinite one leaves no eigenpair defined: NaN throughout, as DSYEV gives.
void lowest_pairs(std::size_t m, double* s, std::size_t nv, double* w, double* y, double* top) {
    bool infinite = false;
    for (std::size_t i = 0; i < m * m; ++i) {
        if (std::isnan(s[i])) lapack_failure(-5);
        if (std::isinf(s[i])) infinite = true;
    }
    if (infinite) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill_n(w, nv, nan);
        std::fill_n(y, nv * m, nan);
        *top = nan;
        return;
    }
    // Symmetric: the row-major storage is the column-major one, and the column-major eigenvectors [m, nv]
    // are the rows of y.
    const blas::Int info = linalg::eigh_lowest(m, s, nv, w, y, top);
    if (info != 0) lapack_failure(info);
}

void symmetrize_into(std::size_t m, const double* a, double* s) {
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) s[i * m + j] = (a[i * m + j] + a[j * m + i]) * 0.5;
}

void symmetrize_in_place(std::size_t m, double* a) {
    for (std::size_t i = 0; i < m; ++i) {
        if (i % 512 == 0) interrupt::poll();  // the dense path's matrix: ~10^8 entries
        for (std::size_t j = i; j < m; ++j) {
            const double v = (a[i * m + j] + a[j * m + i]) * 0.5;
            a[i * m + j] = v;
            a[j * m + i] = v;
        }
    }
}

// The products with H of one iterative solve: vectors and seconds, for the record it leaves.
struct Products {
    std::uint64_t vectors = 0;
    double seconds = 0.0;
};

// yt = H xt for k rows, counted.
void apply(const BSETDAKernel& kernel, const double* xt, std::size_t k, double* yt, Products& products) {
    const auto start = std::chrono::steady_clock::now();
    apply_rows(kernel, xt, k, yt);
    products.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    products.vectors += k;
}

// Working state of one iterative solve. Vectors are stored as rows of length n.
struct Subspace {
    std::size_t n = 0;
    std::size_t m = 0;       // basis vectors
    std::vector<double> v;   // [m, n], orthonormal rows
    std::vector<double> av;  // [m, n], row p = H v_p
    std::vector<double> g;   // [m, m], g[p*m + q] = v_p . av_q: V (AV)^T as computed
};

// g of the whole basis.
void project(Subspace& s) {
    s.g.assign(s.m * s.m, 0.0);
    linalg::tiled_gemm_checked(false, true, s.m, s.m, s.n, 1.0, s.v.data(), s.n, s.av.data(), s.n, 0.0, s.g.data(),
                               s.m);
}

// g of a basis that grew from m0 rows: the rows and columns of the new vectors; the old block is kept (its
// entries are the products of rows that did not change).
void project_new_rows(Subspace& s, std::size_t m0) {
    const std::size_t m = s.m, n = s.n;
    std::vector<double> g(m * m);
    for (std::size_t p = 0; p < m0; ++p) std::copy_n(s.g.data() + p * m0, m0, g.data() + p * m);
    linalg::tiled_gemm_checked(false, true, m0, m - m0, n, 1.0, s.v.data(), n, s.av.data() + m0 * n, n, 0.0,
                               g.data() + m0, m);
    linalg::tiled_gemm_checked(false, true, m - m0, m, n, 1.0, s.v.data() + m0 * n, n, s.av.data(), n, 0.0,
                               g.data() + m0 * m, m);
    s.g = std::move(g);
}

struct Ritz {
    std::vector<double> theta;      // [nv], ascending: the nv lowest Ritz values
    double top = 0.0;               // the largest Ritz value
    std::vector<double> x;          // [c, n]
    std::vector<double> ax;         // [c, n]
    std::vector<double> in_basis;   // [c], norm of the part of each residual that lies in the basis
    std::vector<double> y;          // [nv, m], row p: the coefficients of Ritz vector p in the basis
};

// Rayleigh-Ritz step: the nv lowest Ritz values of the basis (nv >= c) with their coefficient vectors,
// the largest Ritz value, and the c lowest Ritz vectors with their images. Products on the pool in fixed
// tiles, the eigenvectors of the nv pairs only (lowest_pairs), interrupt checks between the steps' parts.
//
// The exact residual H x - theta x of a Ritz pair is orthogonal to the basis. With G = V (AV)^T as
// computed, the computed residual's components along the basis are G y - theta y = (G - G^T) y / 2 (y
// the pair's eigenvector of (G + G^T) / 2): pure error of the stored images, which restarts carry along
// and which grows with every restart. Its norm is kept as a measure of how far the residual can be
// trusted.
Ritz rayleigh_ritz(const Subspace& s, std::size_t c, std::size_t nv) {
    const std::size_t m = s.m, n = s.n;
    const double* g = s.g.data();
    std::vector<double> e(m * m);
    symmetrize_into(m, g, e.data());
    Ritz r;
    r.theta.resize(nv);
    r.y.resize(nv * m);
    lowest_pairs(m, e.data(), nv, r.theta.data(), r.y.data(), &r.top);
    // (G - G^T) y_i for the c lowest pairs: rows of Y_c (G - G^T)^T.
    for (std::size_t p = 0; p < m; ++p)
        for (std::size_t q = 0; q < m; ++q) e[p * m + q] = g[p * m + q] - g[q * m + p];
    std::vector<double> w(c * m);
    linalg::tiled_gemm_checked(false, true, c, m, m, 1.0, r.y.data(), m, e.data(), m, 0.0, w.data(), m);
    r.in_basis.resize(c);
    for (std::size_t i = 0; i < c; ++i) r.in_basis[i] = 0.5 * norm(w.data() + i * m, m);
    std::vector<double>().swap(e);
    r.x.resize(c * n);
    r.ax.resize(c * n);
    linalg::tiled_gemm_checked(false, false, c, n, m, 1.0, r.y.data(), m, s.v.data(), n, 0.0, r.x.data(), n);
    linalg::tiled_gemm_checked(false, false, c, n, m, 1.0, r.y.data(), m, s.av.data(), n, 0.0, r.ax.data(), n);
    return r;
}

// |H| as the Ritz values estimate it: the largest of them in magnitude, a lower bound of the spectral
// norm that approaches it as the basis grows.
double spectral_estimate(const Ritz& ritz) {
    return std::max(std::fabs(ritz.theta.front()), std::fabs(ritz.top));
}

// `passes` passes of classical Gram-Schmidt of the rows t [b, len] against the orthonormal rows basis
// [rows, len], as matrix products: t -= (t basis^T) basis; with `images`, the same combinations of them
// are taken from `t_images`.
void project_out(const double* basis, const double* images, std::size_t rows, std::size_t len, double* t,
                 double* t_images, std::size_t b, int passes = 2) {
    if (rows == 0 || b == 0) return;
    std::vector<double> coef(b * rows);
    for (int pass = 0; pass < passes; ++pass) {
        linalg::tiled_gemm_checked(false, true, b, rows, len, 1.0, t, len, basis, len, 0.0, coef.data(), rows);
        linalg::tiled_gemm_checked(false, false, b, len, rows, -1.0, coef.data(), rows, basis, len, 1.0, t, len);
        if (images)
            linalg::tiled_gemm_checked(false, false, b, len, rows, -1.0, coef.data(), rows, images, len, 1.0, t_images,
                                       len);
    }
}

// Two passes of Gram-Schmidt of t against the rows x[0 .. kc) (orthonormal).
void deflate(const std::vector<double>& x, std::size_t kc, std::size_t n, double* t) {
    project_out(x.data(), nullptr, kc, n, t, nullptr, 1);
}

// What append_rows does with a candidate whose norm after orthogonalisation is nu.
enum class Take { Yes, Skip, Stop };

// Candidates a chunk takes at a time, and rows of a sub-block within it.
constexpr std::size_t kChunkRows = 128;
constexpr std::size_t kSubRows = 16;

// One pass of modified Gram-Schmidt of t (and its image ti, when given) against rows [from, to) of `rows`
// (and of `images`).
void gram_schmidt_pass(double* t, double* ti, const double* rows, const double* images, std::size_t from,
                       std::size_t to, std::size_t len) {
    for (std::size_t l = from; l < to; ++l) {
        const double* v = rows + l * len;
        double dot = 0.0;
        for (std::size_t i = 0; i < len; ++i) dot += t[i] * v[i];
        for (std::size_t i = 0; i < len; ++i) t[i] -= dot * v[i];
        if (ti) {
            const double* av = images + l * len;
            for (std::size_t i = 0; i < len; ++i) ti[i] -= dot * av[i];
        }
    }
}

// Takes the candidate rows cand [count, len] into the orthonormal rows `basis` (`rows` of them, each `len`
// long), in order, while fewer than `limit` rows are there: each candidate is orthogonalised twice
// against every row before it (the basis's and the candidates taken before it) and, when accept(q, nu)
// says Yes for its remaining norm nu after the first pass, appended normalised; Skip leaves it out, Stop
// ends the taking. With `images`, the candidates' images cand_images undergo the same combinations and are
// appended beside them. The candidates are overwritten.
//
// Block classical Gram-Schmidt, twice, a chunk of kChunkRows candidates at a time: in the first sweep
// the chunk is orthogonalised against the basis with matrix products, then each sub-block of kSubRows
// against the chunk's candidates taken before it (products again) and each candidate against those taken
// before it in its sub-block (modified Gram-Schmidt), where it is taken or left out; the second sweep
// repeats this for the candidates taken, against the basis and against the second-sweep rows before
// them. Each candidate meets every earlier row twice, in two complete sweeps, as one by one, at the
// rate of the products.
template <class Accept>
void append_rows(std::vector<double>& basis, std::vector<double>* images, std::size_t& rows, std::size_t len,
                 double* cand, double* cand_images, std::size_t count, std::size_t limit, Accept&& accept) {
    std::vector<double> p, pi;  // the chunk's candidates taken, [taken, len]
    for (std::size_t q0 = 0; q0 < count && rows < limit; q0 += kChunkRows) {
        interrupt::poll();
        const std::size_t chunk = std::min(kChunkRows, count - q0);
        double* ct = cand + q0 * len;
        double* ci = images ? cand_images + q0 * len : nullptr;
        const double* basis_images = images ? images->data() : nullptr;
        p.assign(chunk * len, 0.0);
        if (images) pi.assign(chunk * len, 0.0);
        double* pt = p.data();
        double* pti = images ? pi.data() : nullptr;
        // First sweep: the decisions.
        project_out(basis.data(), basis_images, rows, len, ct, ci, chunk, 1);
        std::size_t taken = 0;
        bool stop = false;
        for (std::size_t s0 = 0; s0 < chunk && !stop && rows + taken < limit; s0 += kSubRows) {
            const std::size_t sub = std::min(kSubRows, chunk - s0), sub_start = taken;
            project_out(pt, pti, taken, len, ct + s0 * len, ci ? ci + s0 * len : nullptr, sub, 1);
            for (std::size_t j = s0; j < s0 + sub && rows + taken < limit; ++j) {
                double* t = ct + j * len;
                double* ti = ci ? ci + j * len : nullptr;
                gram_schmidt_pass(t, ti, pt, pti, sub_start, taken, len);
                const double nu = norm(t, len);
                const Take take = accept(q0 + j, nu);
                if (take == Take::Stop) {
                    stop = true;
                    break;
                }
                if (take == Take::Skip) continue;
                for (std::size_t i = 0; i < len; ++i) pt[taken * len + i] = t[i] / nu;
                if (ti)
                    for (std::size_t i = 0; i < len; ++i) pti[taken * len + i] = ti[i] / nu;
                ++taken;
            }
        }
        // Second sweep over the candidates taken.
        project_out(basis.data(), basis_images, rows, len, pt, pti, taken, 1);
        for (std::size_t s0 = 0; s0 < taken; s0 += kSubRows) {
            const std::size_t sub = std::min(kSubRows, taken - s0);
            project_out(pt, pti, s0, len, pt + s0 * len, pti ? pti + s0 * len : nullptr, sub, 1);
            for (std::size_t j = s0; j < s0 + sub; ++j) {
                double* t = pt + j * len;
                double* ti = pti ? pti + j * len : nullptr;
                gram_schmidt_pass(t, ti, pt, pti, s0, j, len);
                const double nu = norm(t, len);
                for (std::size_t i = 0; i < len; ++i) t[i] /= nu;
                if (ti)
                    for (std::size_t i = 0; i < len; ++i) ti[i] /= nu;
            }
        }
        basis.insert(basis.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(taken * len));
        if (images) images->insert(images->end(), pi.begin(), pi.begin() + static_cast<std::ptrdiff_t>(taken * len));
        rows += taken;
        if (stop) return;
    }
}

// Puts the rows [order.size(), n] into the given order in place (row q becomes the old row order[q]),
// following the permutation's cycles with one row aside.
void order_rows(std::vector<double>& rows, const std::vector<std::size_t>& order, std::size_t n) {
    std::vector<bool> done(order.size(), false);
    std::vector<double> aside(n);
    for (std::size_t q = 0; q < order.size(); ++q) {
        if (done[q] || order[q] == q) continue;
        std::copy_n(rows.data() + q * n, n, aside.data());
        std::size_t at = q;
        while (order[at] != q) {
            std::copy_n(rows.data() + order[at] * n, n, rows.data() + at * n);
            done[at] = true;
            at = order[at];
        }
        std::copy_n(aside.data(), n, rows.data() + at * n);
        done[at] = true;
    }
}

// The Ritz vectors a restart keeps from the previous iteration: their coefficients [count, m_then] in the
// first m_then vectors of the basis (a basis only grows between restarts, so they stay valid).
struct Previous {
    std::vector<double> y;
    std::size_t count = 0;
    std::size_t m_then = 0;
};

// Restart: the basis becomes Z V and its images Z AV, Z [rows, m] with orthonormal rows in the basis's
// coefficient space: the `keep` lowest Ritz vectors (rows of Y, orthonormal already), then the part of
// each previous Ritz vector outside them, as long as some of it is left and at most `extra` of them.
// Orthonormal combinations of the stored vectors and images: nothing is recomputed and no error is
// amplified. The Ritz vectors come first, so they are the first `keep` rows of the new basis.
void restart(Subspace& s, const Ritz& r, std::size_t keep, const Previous& prev, std::size_t extra) {
    const std::size_t m = s.m, n = s.n;
    std::vector<double> z(r.y.begin(), r.y.begin() + static_cast<std::ptrdiff_t>(keep * m));
    std::size_t rows = keep;
    if (extra > 0 && prev.count > 0) {
        std::vector<double> w(prev.count * m, 0.0), before(prev.count);
        for (std::size_t q = 0; q < prev.count; ++q) {
            std::copy_n(prev.y.begin() + static_cast<std::ptrdiff_t>(q * prev.m_then), std::min(prev.m_then, m),
                        w.begin() + static_cast<std::ptrdiff_t>(q * m));
            before[q] = norm(w.data() + q * m, m);
        }
        // A previous vector that (nearly) lies in the kept span adds nothing but rounding.
        append_rows(z, nullptr, rows, m, w.data(), nullptr, prev.count, keep + extra,
                    [&](std::size_t q, double nu) { return nu > 1e-3 * before[q] ? Take::Yes : Take::Skip; });
    }
    std::vector<double> v(rows * n), av(rows * n);
    linalg::tiled_gemm_checked(false, false, rows, n, m, 1.0, z.data(), m, s.v.data(), n, 0.0, v.data(), n);
    linalg::tiled_gemm_checked(false, false, rows, n, m, 1.0, z.data(), m, s.av.data(), n, 0.0, av.data(), n);
    s.v = std::move(v);
    s.av = std::move(av);
    s.m = rows;
    project(s);
}

// The error level of the computed residual norm of Ritz pair i: the rounding of forming H x, whose n-term
// sums can be off by about n eps |H|, plus the error of the stored images that shows in the residual's
// part along the basis. A residual no larger than that carries no information about where the exact
// eigenvector lies. |H| is estimated by spectral_estimate.
double residual_floor(std::size_t n, const Ritz& ritz, std::size_t i) {
    return static_cast<double>(n) * std::numeric_limits<double>::epsilon() * spectral_estimate(ritz) +
           ritz.in_basis[i];
}

// Two passes of Gram-Schmidt of t against the basis rows.
void orthogonalise(const Subspace& s, std::vector<double>& t) {
    project_out(s.v.data(), nullptr, s.m, s.n, t.data(), nullptr, 1);
}

// The rows [count, n] as the columns of an [n, count] array, in tiles of 64 x 64 (the dense path's
// eigenvectors: ~10^8 entries, with interrupt checks between row blocks).
ArrayD rows_to_columns(const std::vector<double>& rows, std::size_t count, std::size_t n) {
    constexpr std::size_t kTile = 64;
    ArrayD out({n, count});
    for (std::size_t r0 = 0; r0 < n; r0 += kTile) {
        interrupt::poll();
        const std::size_t r1 = std::min(n, r0 + kTile);
        for (std::size_t c0 = 0; c0 < count; c0 += kTile) {
            const std::size_t c1 = std::min(count, c0 + kTile);
            for (std::size_t r = r0; r < r1; ++r)
                for (std::size_t c = c0; c < c1; ++c) out(r, c) = rows[c * n + r];
        }
    }
    return out;
}


// Diagonal entries and Ritz values within this distance (Hartree) of the last one taken count as
// degenerate with it: taken together or not at all.
constexpr double kDegenerate = 1e-4;
// Basis vectors of the final check's own subspace (beside the solver's basis; see check_complement),
// and the Ritz vectors it keeps when it restarts: the lowest state outside the converged ones often sits
// in a cluster (the two triplets of CF4 1.5e-4 Ha apart), which a restart to one or two vectors unlearns
// every time; sixteen keep it.
constexpr std::size_t kCheckSpace = 48;
constexpr std::size_t kCheckKeep = 16;
// Random vectors the check starts from, and the Ritz pairs it corrects in each step. One random vector is
// a single mixture of every block, and the corrections of one pair follow the state it settles on; a
// check grown that way once settled on a state above the k-th root while a lower state of another block
// stayed out of reach (ethylene in def2-TZVP: the 9th triplet 0.012 eV below the 10th). Measured on 622
// constructed cases, each a set of converged vectors that leaves out one state below the k-th root, at
// eight seeds (4,976 checks): one vector and pair missed the state 27 times, two vectors with one pair
// corrected 13, four vectors with one pair corrected 7 (at four seeds), two vectors with both pairs
// corrected never.
constexpr std::size_t kCheckBlock = 2;
// The check decides once its lowest pair has a residual below kCheckTolerance, whatever tol_residual:
// it decides an order (is the lowest state outside the converged ones above the k-th root?), not a value.
// A looser tolerance ended it before it had the steps to reach that state (with the tolerance of the run,
// 54 of 6,912 solves at 1e-4 to 3e-3 returned a higher state as converged; with 1e-3 for the check, 46
// of the 4,976 constructed checks below missed it), and a tighter one finds nothing more: preconditioned
// at the bottom, 1e-5 and 1e-4 both missed none of 14,650 checks, and 1e-4 takes 12% fewer products.
constexpr double kCheckTolerance = 1e-4;
// Steps one check may take: kCheckSteps, or max_iter when that is more. A small max_iter does not cut
// the check short, so a caller who bounds the solver's iterations (max_iter 10 for a quick look) does not
// have converged roots reported as not converged (with max_iter as the only cap: 2,829 of the 3,462 runs
// at max_iter 10 below whose roots had converged, 814 of 5,712 at max_iter 20); a caller who allows more
// iterations for a hard matrix allows the check as many, as before. A check is about as hard as a solve
// of the same matrix: on molecules (48,616 solves of 30 molecules, 6-31G to aug-cc-pVDZ and def2-TZVP,
// dimensions 72 to 2,926, n_roots 1-16, tolerances 1e-7 to 1e-3, basis limits down to the smallest,
// max_iter 5 to 100) the checks that decided took 15 steps on average, 29 in 99 of 100 and 43 at most,
// whatever the dimension; on random kernels of unscaled random blocks up to 119, and with exchange
// blocks 5 to 50 times larger (solves of 170 to 900 iterations) more than 1000. A check that cannot
// decide costs its budget in products (two per step) before the run says so.
constexpr std::uint64_t kCheckSteps = 300;
// Ritz vectors a restart keeps beyond the followed ones: the next states up, whose approximations a
// restart to the followed vectors alone threw away, and with them the convergence of a followed state
// that sits close to them (a set cut by n_roots, a cluster).
constexpr std::size_t kRestartExtra = 8;

// A Ritz pair beyond the wanted ones whose eigenvalue may lie within the degenerate window of the k-th
// root is followed once every wanted residual is below kGuardResidual and its own residual is at most
// kGuardRatio times the largest of them (below, in run_davidson): near convergence a neighbouring state
// left unconverged holds the wanted ones up; before, or for a pair still far off, it would only cost
// products.
constexpr double kGuardResidual = 1e-3;
constexpr double kGuardRatio = 10.0;
// The seed of the check's random start vectors: a fixed stream, so that every run and every thread
// count gives the same vectors and the same results.
constexpr std::uint64_t kCheckSeed = 0x6461766964736f6eULL;

// The solver's Rayleigh-Ritz step for cc followed pairs at most: Ritz values and coefficients up to
// kRestartExtra + 1 beyond them (what a restart keeps, and where the degenerate window of the k-th root is
// seen to end). The same counts every time, so that the same basis gives the same bytes (the eigensolver's
// rounding depends on how many pairs it computes).
Ritz solver_ritz(const Subspace& s, std::size_t cc) {
    return rayleigh_ritz(s, cc, std::min(s.m, cc + kRestartExtra + 1));
}

// Starting vectors, and Ritz pairs followed: the w lowest diagonal entries and every later one degenerate
// with the w-th, as far as half of a basis limit below the dimension allows (the other half is for the
// corrections).
std::size_t starting_size(std::size_t w, std::size_t n, std::size_t limit, const std::vector<double>& diag,
                          const std::vector<std::size_t>& order) {
    std::size_t m = std::min(w, n);
    const std::size_t cap = limit < n ? std::max(w, limit / 2) : n;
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
// each) and, during a restart, their new copies (as many again), about nine blocks of w rows (Ritz
// vectors and images, corrections, the kernel's scratch), and the check's own basis with its images, its
// Ritz vectors and, when it finds something, the Ritz vectors and images it hands over (five blocks of
// kCheckSpace rows), every row n_trans long; w is the number of Ritz pairs followed at most. Beside them
// the projected matrix and its working copy (or its grown copy), two squares of the basis size.
std::uint64_t subspace_bytes(std::uint64_t n, std::uint64_t k, std::uint64_t limit) {
    const std::uint64_t basis = std::max(limit, k);
    std::uint64_t rows = memory::add_bytes(memory::bytes_of(4, basis), memory::bytes_of(9, k));
    rows = memory::add_bytes(rows, 5 * kCheckSpace + 8);
    const std::uint64_t elements =
        memory::add_bytes(memory::bytes_of(rows, n), memory::bytes_of(2, memory::bytes_of(basis, basis)));
    return memory::bytes_of(elements, sizeof(double));
}

// The correction r_j / ((H_jj - sigma) + level_shift), each denominator kept at least 1e-8 from zero.
void precondition(const std::vector<double>& diag, double sigma, double shift, const double* r, double* t,
                  std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        double d = (diag[j] - sigma) + shift;
        if (std::fabs(d) < 1e-8) d = d < 0 ? -1e-8 : 1e-8;
        t[j] = r[j] / d;
    }
}

// What the final check found.
struct CheckResult {
    enum class Outcome {
        Verified,  // the lowest state outside the converged vectors lies above the k-th root
        Found,     // a state below the k-th root (or degenerate with it) outside the converged vectors
        Stopped,   // no progress left (rounding level, no new direction): nothing can be said
        OutOfSteps,  // its step budget ran out before it could decide: nothing can be said
    } outcome = Outcome::Stopped;
    // Found: the Ritz vectors of the check's subspace, lowest first (all orthogonal to the converged
    // vectors), as rows, and their images; `count` of them.
    std::vector<double> x, ax;
    std::size_t count = 0;
    std::uint64_t iterations = 0;
};

const char* outcome_text(CheckResult::Outcome o) {
    switch (o) {
        case CheckResult::Outcome::Verified: return "verified";
        case CheckResult::Outcome::Found: return "found";
        case CheckResult::Outcome::Stopped: return "stopped";
        case CheckResult::Outcome::OutOfSteps: return "out of steps";
    }
    return "";
}

constexpr const char* kTarget = "tavrel_core::bse::davidson";

// One DEBUG record per check; a WARN record when the check could not decide, for the roots are then
// reported as not converged although their residuals are below the tolerance.
void report_check(const CheckResult& check, std::uint64_t iteration, std::size_t k, std::uint64_t steps) {
    TAVREL_DEBUG(kTarget, "Final check", {"iteration", iteration}, {"steps", check.iterations},
                 {"outcome", std::string(outcome_text(check.outcome))});
    if (check.outcome == CheckResult::Outcome::OutOfSteps)
        TAVREL_WARN(kTarget, "Davidson final check ran out of its " + std::to_string(steps) +
                                 " steps before deciding whether a state lies below root " + std::to_string(k) +
                                 ": the roots are reported as not converged",
                    {"iteration", iteration});
    else if (check.outcome == CheckResult::Outcome::Stopped)
        TAVREL_WARN(kTarget, "Davidson final check stopped at rounding level before deciding whether a state lies "
                             "below root " + std::to_string(k) + ": the roots are reported as not converged",
                    {"iteration", iteration}, {"steps", check.iterations});
}

// One DEBUG record per iterative solve: its iterations, the vectors H was applied to (the final checks'
// included) and the seconds those products took, against the seconds of the whole solve; the rest is
// the subspace steps (projections, eigenpairs, Ritz vectors, orthogonalisation) and the preconditioner.
void report_solve(std::uint64_t iterations, const Products& products, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TAVREL_DEBUG(kTarget, "Davidson solve", {"iterations", iterations}, {"products", products.vectors},
                 {"product_seconds", products.seconds}, {"seconds", seconds});
}

// The final check. The converged vectors x[0 .. kc) span an invariant subspace of H (to the tolerance);
// every other eigenvector is orthogonal to it, and the lowest eigenvalue of H on its complement is the
// next one. A basis that never reached a symmetry block of H cannot have found the states of that block,
// but the complement holds them. So the check runs a Davidson iteration on the complement, from
// kCheckBlock seeded random vectors (each has a component on every transition, and so in every block),
// correcting its kCheckBlock lowest Ritz pairs in each step:
//  - its lowest Ritz value falls below the k-th root, or within the degenerate distance above it: Found,
//    and the solver takes the check's subspace into its basis and goes on;
//  - its lowest pair's residual falls below kCheckTolerance while its Ritz value stays above: Verified,
//    the k lowest roots are those of the matrix.
// The corrections are preconditioned at `bottom`, at or below the lowest diagonal entry and the lowest
// root: every denominator is then at least level_shift, the preconditioner positive definite, and such
// steps draw a subspace down to the lowest state of the complement, not to whichever state lies near a
// shift. (Preconditioned at max(theta_k, theta - rho), towards the k-th root, two vectors settled on a
// state above it in 18 of 100 seeds while a state 1.7e-4 Ha below it stayed out of reach, in a triplet
// kernel of tetrafluoroethylene; at the bottom in none.) The subspace holds at most kCheckSpace vectors
// and restarts from its kCheckKeep lowest Ritz vectors. At most `steps` steps (OutOfSteps after them).
CheckResult check_complement(const BSETDAKernel& kernel, const std::vector<double>& diag, const std::vector<double>& x,
                             std::size_t kc, double theta_k, double bottom, double h_norm, const DavidsonConfig& config,
                             rng::ChaCha12& stream, std::uint64_t steps, Products& products) {
    const std::size_t n = kernel.dimension();
    CheckResult out;
    const std::size_t cap = std::min(kCheckSpace, n - kc);
    if (cap == 0) {
        // The converged vectors span the whole space: nothing lies outside them.
        out.outcome = CheckResult::Outcome::Verified;
        return out;
    }
    const double tol = kCheckTolerance;
    const std::size_t b = std::min(kCheckBlock, cap);
    Subspace s;
    s.n = n;
    std::vector<double> t(n);
    for (std::size_t q = 0; q < b; ++q) {
        for (double& e : t) e = rng::standard_normal(stream);
        deflate(x, kc, n, t.data());
        orthogonalise(s, t);
        deflate(x, kc, n, t.data());
        const double nu = norm(t.data(), n);
        if (!(nu > 0.0)) return out;
        for (double& e : t) e /= nu;
        s.v.insert(s.v.end(), t.begin(), t.end());
        ++s.m;
    }
    s.av.resize(s.m * n);
    apply(kernel, s.v.data(), s.m, s.av.data(), products);
    project(s);

    std::vector<double> r(n), corrections;
    const double floor = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * h_norm;
    while (out.iterations < steps) {
        interrupt::poll();
        ++out.iterations;
        const Ritz ritz = rayleigh_ritz(s, std::min(kCheckKeep, s.m), std::min(kCheckKeep, s.m));
        if (ritz.theta.front() < theta_k + kDegenerate) {
            // All of the subspace goes to the solver: beside this state it holds the beginnings of the
            // other states of the blocks the basis missed, which the solver then refines together.
            Ritz all = rayleigh_ritz(s, s.m, s.m);
            out.outcome = CheckResult::Outcome::Found;
            out.x = std::move(all.x);
            out.ax = std::move(all.ax);
            out.count = s.m;
            return out;
        }
        corrections.clear();
        for (std::size_t i = 0; i < std::min(b, s.m); ++i) {
            const double th = ritz.theta[i];
            const double* u = ritz.x.data() + i * n;
            const double* au = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = au[j] - th * u[j];
            deflate(x, kc, n, r.data());
            const double rho = norm(r.data(), n);
            if (rho < tol) {
                if (i == 0) {
                    out.outcome = CheckResult::Outcome::Verified;
                    return out;
                }
                continue;
            }
            // A residual at rounding level (or NaN) gives no correction; for the lowest pair it leaves the
            // check undecided.
            if (!(rho > floor + ritz.in_basis[i])) {
                if (i == 0) return out;
                continue;
            }
            precondition(diag, bottom, config.level_shift, r.data(), t.data(), n);
            deflate(x, kc, n, t.data());
            corrections.insert(corrections.end(), t.begin(), t.end());
        }
        const std::size_t u = corrections.size() / n;
        if (s.m + u > cap) {
            // Restart from the lowest Ritz vectors (orthonormal, with their images).
            const std::size_t keep = std::min(kCheckKeep, s.m - std::min(s.m, u));
            s.v.assign(ritz.x.begin(), ritz.x.begin() + static_cast<std::ptrdiff_t>(keep * n));
            s.av.assign(ritz.ax.begin(), ritz.ax.begin() + static_cast<std::ptrdiff_t>(keep * n));
            s.m = keep;
            project(s);
        }
        const std::size_t m_before = s.m;
        for (std::size_t q = 0; q < u && s.m < cap; ++q) {
            std::copy_n(corrections.begin() + static_cast<std::ptrdiff_t>(q * n), n, t.begin());
            orthogonalise(s, t);
            deflate(x, kc, n, t.data());
            const double nu = norm(t.data(), n);
            if (!(nu >= config.min_correction_norm) || !(nu > 1e-14)) continue;
            for (double& e : t) e /= nu;
            s.v.insert(s.v.end(), t.begin(), t.end());
            ++s.m;
        }
        // No new direction: the next step would repeat this one.
        if (s.m == m_before) return out;
        s.av.resize(s.m * n);
        apply(kernel, s.v.data() + m_before * n, s.m - m_before, s.av.data() + m_before * n, products);
        project_new_rows(s, m_before);
    }
    out.outcome = CheckResult::Outcome::OutOfSteps;
    return out;
}

// Takes what the check found into the basis, lowest Ritz vector first, as many as fit (restarting from
// the followed Ritz vectors first when the basis is full). Each vector is orthogonalised against the
// basis twice and its image with the same coefficients, so that no product with H is computed; a vector
// of which nothing is left is skipped. False when not even the first one could be taken.
bool take_in(Subspace& s, const Ritz& ritz, std::size_t c, std::size_t limit, CheckResult& found,
             const DavidsonConfig& config) {
    if (s.m >= limit) restart(s, ritz, c, Previous{}, 0);
    const std::size_t m_before = s.m;
    append_rows(s.v, &s.av, s.m, s.n, found.x.data(), found.ax.data(), found.count, limit,
                [&](std::size_t q, double nu) {
                    if (nu >= config.min_correction_norm && nu > 1e-14) return Take::Yes;
                    return q == 0 ? Take::Stop : Take::Skip;
                });
    if (s.m == m_before) return false;
    project_new_rows(s, m_before);
    return true;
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
    res.eigenvalues.resize(n);
    std::vector<double> y(n * n);  // eigenvectors as rows
    double top = 0.0;
    lowest_pairs(n, h.data(), n, res.eigenvalues.data(), y.data(), &top);
    std::vector<double>().swap(h);
    res.residual_norms.assign(n, 0.0);
    std::vector<double> hy;
    for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
        interrupt::poll();
        const std::size_t cc = std::min(kChunk, n - c0);
        hy.resize(cc * n);
        apply_rows(kernel, y.data() + c0 * n, cc, hy.data());
        for (std::size_t c = 0; c < cc; ++c) {
            const double th = res.eigenvalues[c0 + c];
            const double* yc = y.data() + (c0 + c) * n;
            double* r = hy.data() + c * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = r[j] - th * yc[j];
            res.residual_norms[c0 + c] = norm(r, n);
        }
    }
    res.eigenvectors = rows_to_columns(y, n, n);
    res.converged.assign(n, true);
    res.iterations = 1;
    return res;
}

}  // namespace

std::uint64_t minimum_max_space(std::uint64_t n_roots, std::uint64_t n_trans) {
    if (n_roots == 0 || n_roots >= n_trans) return 0;  // nothing to find, or the dense path: no basis
    // The followed pairs, a correction for each, and twelve more vectors: with less room the restarts
    // leave too little of the search space for the roots to converge within the iterations a caller can
    // afford (measured: bases of three times n_roots often do not converge in 100).
    const std::uint64_t need = 2 * n_roots + 12;
    return std::min(need, n_trans);
}

std::string max_space_error(std::uint64_t max_space, std::uint64_t n_roots, std::uint64_t need) {
    return "max_space " + std::to_string(max_space) + " is too small for n_roots " + std::to_string(n_roots) +
           ": the solver needs at least " + std::to_string(need);
}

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
    if (const std::uint64_t need = minimum_max_space(k, n); limit < need)
        throw CoreError::invalid_input(max_space_error(config.max_space, k, need));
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
    // Ritz pairs followed: the k wanted ones (no spare pairs: they cost a product each per iteration and
    // found nothing the final check does not find), every diagonal entry degenerate with the k-th
    // included, and more where a state may be degenerate with the k-th root (below), up to kCheckKeep
    // more and half a basis limit below the dimension (the other half is for the corrections).
    const std::size_t c0 = starting_size(k, n, limit, diag, order);
    const std::size_t c_max = std::max(c0, std::min(c0 + kCheckKeep, limit < n ? limit / 2 : n));
    std::size_t c = c0;
    memory::require(subspace_bytes(n, c_max, limit), "argument 'max_space'");

    Subspace s;
    s.n = n;
    s.m = c;
    s.v.assign(c * n, 0.0);
    for (std::size_t j = 0; j < c; ++j) s.v[j * n + order[j]] = 1.0;
    const auto start = std::chrono::steady_clock::now();
    Products products;
    s.av.resize(c * n);
    apply(kernel, s.v.data(), c, s.av.data(), products);
    project(s);

    // The loop ends early, as not converged, when an iteration can add no new direction: the next one
    // would repeat it exactly. That is the case when
    //  - every open root's residual is at rounding level (no correction is built from it);
    //  - the basis spans the whole space: Rayleigh-Ritz was a full diagonalisation, nothing is left;
    //  - every correction fell away against the basis, also right after a restart (the restarted basis
    //    spans the Ritz vectors that produced the corrections, so they would come back the same).
    // When the k lowest pairs of the basis have converged, the final check looks for states outside the
    // basis below the k-th root; one it finds enters the basis and the iteration goes on. The check's
    // steps are its own (at most kCheckSteps per check, or max_iter when that is more): they do not count
    // against max_iter, so a run that needs several checks (a molecule with many symmetry blocks, a
    // degenerate set cut by n_roots) is not cut short by them, and a small max_iter does not cut a check
    // short. Each check follows an iteration, so the run still ends.
    std::uint64_t done = 0;  // iterations carried out
    rng::ChaCha12 stream(kCheckSeed);
    const std::uint64_t check_steps = std::max(kCheckSteps, config.max_iter);
    std::vector<double> corrections, r(n), t(n), rho;
    std::vector<std::size_t> from;  // the root each correction comes from
    Previous prev;                  // the followed Ritz vectors of the previous iteration
    while (done < config.max_iter) {
        interrupt::poll();
        ++done;
        // The followed pairs: the c0 of the start, every Ritz value degenerate with the k-th, and, once the
        // wanted pairs are near convergence, every pair whose eigenvalue may be: one within its residual
        // norm of the degenerate window of the k-th root (an eigenvalue lies in [theta - rho, theta + rho]),
        // with a residual comparable to the wanted ones (kGuardResidual, kGuardRatio). A state close to a
        // followed one whose approximation is left as it is holds the followed one's residual up: a pair
        // 5e-5 Ha above the 6th triplet of ethylene in aug-cc-pVDZ kept its residual at 5e-5 for 60
        // iterations.
        const std::size_t cc = std::min(c_max, s.m);
        Ritz ritz = solver_ritz(s, cc);
        rho.resize(cc);
        for (std::size_t i = 0; i < cc; ++i) {
            const double* x = ritz.x.data() + i * n;
            const double* ax = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = ax[j] - ritz.theta[i] * x[j];
            rho[i] = norm(r.data(), n);
        }
        c = std::max(c0, std::min(degenerate_end(ritz.theta, k, ritz.theta.size()), cc));
        const std::size_t kd = degenerate_end(ritz.theta, k, c);
        const double wanted = *std::max_element(rho.begin(), rho.begin() + static_cast<std::ptrdiff_t>(kd));
        if (wanted < kGuardResidual)
            while (c < cc && ritz.theta[c] - rho[c] <= ritz.theta[k - 1] + kDegenerate &&
                   rho[c] <= kGuardRatio * wanted)
                ++c;

        const std::size_t m_at_rr = s.m;  // the basis the Ritz vectors' coefficients refer to
        corrections.clear();
        from.clear();
        for (std::size_t i = 0; i < c; ++i) {
            const double th = ritz.theta[i];
            if (rho[i] < config.tol_residual) continue;
            // A residual at rounding level points nowhere in particular: its correction would be noise.
            // (A NaN residual gives no correction either.)
            if (!(rho[i] > residual_floor(n, ritz, i))) continue;
            const double* x = ritz.x.data() + i * n;
            const double* ax = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = ax[j] - th * x[j];
            precondition(diag, th, config.level_shift, r.data(), t.data(), n);
            const double nu = norm(t.data(), n);
            if (nu > 1e-14)
                for (double& e : t) e /= nu;
            if (norm(t.data(), n) > config.min_correction_norm) {
                corrections.insert(corrections.end(), t.begin(), t.end());
                from.push_back(i);
            }
        }
        // The wanted roots, and every Ritz value degenerate with the highest of them, have converged
        // together in this subspace: the result, once the check finds nothing below the k-th root outside
        // the subspace (a basis that spans the whole space needs no check).
        const std::size_t kc = degenerate_end(ritz.theta, k, c);
        if (std::all_of(rho.begin(), rho.begin() + static_cast<std::ptrdiff_t>(kc),
                        [&](double v) { return v < config.tol_residual; })) {
            if (s.m < n) {
                const double h_norm = spectral_estimate(ritz);
                const double bottom = std::min(diag[order[0]], ritz.theta.front());
                CheckResult check = check_complement(kernel, diag, ritz.x, kc, ritz.theta[k - 1], bottom, h_norm,
                                                     config, stream, check_steps, products);
                report_check(check, done, k, check_steps);
                if (check.outcome == CheckResult::Outcome::Found && take_in(s, ritz, c, limit, check, config)) {
                    prev.count = 0;
                    continue;
                }
                if (check.outcome != CheckResult::Outcome::Verified) break;
            }
            for (std::size_t i = 0; i < k; ++i) {
                res.eigenvalues[i] = ritz.theta[i];
                res.residual_norms[i] = rho[i];
                res.converged[i] = true;
            }
            res.eigenvectors = rows_to_columns(ritz.x, k, n);
            res.iterations = done;
            report_solve(done, products, start);
            return res;
        }

        const std::size_t u = from.size();
        if (u == 0 || s.m == n) break;
        // A full basis restarts from the followed Ritz vectors, with as many of the next Ritz vectors
        // (kRestartExtra at most) and of the previous iteration's followed vectors as leave room for the
        // corrections (the previous vectors hold the direction each pair came from, which a restart to
        // the current ones alone forgets). The corrections that fit are kept after it, those of the roots
        // that must converge first, each group by falling residual norm, so that the root furthest from
        // convergence is never left without one.
        std::vector<std::size_t> take(u);
        std::iota(take.begin(), take.end(), std::size_t{0});
        const bool restarting = s.m + u > limit;
        if (restarting) {
            const std::size_t room = limit > c + u ? limit - c - u : 0;
            const std::size_t keep = c + std::min({kRestartExtra, room, s.m - c});
            restart(s, ritz, keep, prev, std::min(room - (keep - c), c));
            std::stable_sort(take.begin(), take.end(), [&](std::size_t a, std::size_t b) {
                const bool wa = from[a] < kc, wb = from[b] < kc;
                return wa != wb ? wa : rho[from[a]] > rho[from[b]];
            });
        }
        if (!restarting) {
            prev.y.assign(ritz.y.begin(), ritz.y.begin() + static_cast<std::ptrdiff_t>(c * m_at_rr));
            prev.m_then = m_at_rr;
        } else {
            // Restarted: the followed Ritz vectors are the first c vectors of the new basis.
            prev.y.assign(c * s.m, 0.0);
            for (std::size_t q = 0; q < c; ++q) prev.y[q * s.m + q] = 1.0;
            prev.m_then = s.m;
        }
        prev.count = c;
        const std::size_t m_before = s.m;
        order_rows(corrections, take, n);
        append_rows(s.v, nullptr, s.m, n, corrections.data(), nullptr, u, limit, [&](std::size_t, double nu) {
            return nu >= config.min_correction_norm ? Take::Yes : Take::Skip;
        });
        if (s.m == m_before) break;
        s.av.resize(s.m * n);
        apply(kernel, s.v.data() + m_before * n, s.m - m_before, s.av.data() + m_before * n, products);
        project_new_rows(s, m_before);
    }

    // Out of iterations, or stopped: the roots take the Ritz pairs of the final basis, with their residuals,
    // and none counts as converged: only a run whose check found nothing below the k-th root does.
    const Ritz ritz = solver_ritz(s, std::min(c_max, s.m));
    for (std::size_t i = 0; i < k; ++i) {
        const double th = ritz.theta[i];
        res.eigenvalues[i] = th;
        if (config.max_iter > 0) {
            const double* x = ritz.x.data() + i * n;
            const double* ax = ritz.ax.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) r[j] = ax[j] - th * x[j];
            res.residual_norms[i] = norm(r.data(), n);
        }
    }
    res.eigenvectors = rows_to_columns(ritz.x, k, n);
    res.iterations = done;
    report_solve(done, products, start);
    return res;
}

}  // namespace tavrel::bse
