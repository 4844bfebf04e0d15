// Property checks of the Coulomb metric and the reconstruction error of a factor.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/blas.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/numfmt.hpp"
#include "df/metric.hpp"
#include "linalg/dense.hpp"
#include "linalg/symmetric_eigen.hpp"

namespace tavrel::df {

namespace {

// Implements the property checks and the reconstruction measurement that the Cholesky entry runs
// on a metric. Symmetry is scanned tile by tile for the first offending pair. The ascending
// spectrum and condition number come from a symmetric eigen-solver run on a copy, and the rank
// threshold depends on how well conditioned that spectrum is. A factor is rebuilt as L L^T in
// metric order, with compensated summation for eigenvalue factors whose entries span many orders
// of magnitude, and compared entrywise with the metric. reconstruction_error then reduces that
// measurement to one number.
constexpr const char* kTarget = "tavrel_core::df::metric";

std::string shape_text(std::size_t r, std::size_t c) {
    return "(" + std::to_string(r) + ", " + std::to_string(c) + ")";
}

}  // namespace

std::string CholeskyMethod::debug() const {
    switch (kind) {
        case Kind::Standard:
            return "Standard";
        case Kind::Pivoted:
            return "Pivoted { tolerance: " + numfmt::debug(tolerance) + " }";
        case Kind::EigenvalueDecomposition:
            return "EigenvalueDecomposition { tolerance: " + numfmt::debug(tolerance) +
                   ", rank: " + std::to_string(rank) + " }";
    }
    // Reached only for a kind outside the three enumerators.
    return {};
}

// ---- statistics -----------------------------------------------------------------------------------

double min_eigenvalue(std::span<const double> eigenvalues) {
    // Starting at +inf and skipping NaN makes an empty or all-NaN span return +inf.
    double m = std::numeric_limits<double>::infinity();
    for (double v : eigenvalues)
        if (!std::isnan(v) && v < m) m = v;
    return m;
}

double max_eigenvalue(std::span<const double> eigenvalues) {
    double m = -std::numeric_limits<double>::infinity();
    for (double v : eigenvalues)
        if (!std::isnan(v) && v > m) m = v;
    return m;
}

std::size_t count_small_eigenvalues(std::span<const double> eigenvalues) {
    // Negative eigenvalues count as small; NaN does not, since it never compares below 1e-6.
    return static_cast<std::size_t>(
        std::count_if(eigenvalues.begin(), eigenvalues.end(), [](double v) { return v < 1e-6; }));
}

// ---- symmetry -------------------------------------------------------------------------------------

void check_symmetry(const ViewD& a, double tolerance) {
    const std::size_t n = a.shape(0);
    // Tiles of the upper triangle, each compared with its mirror tile; the first offending pair in
    // row-major order is the smallest (i, j) over all tiles.
    constexpr std::size_t kTile = 64;
    // The value n marks that no asymmetric pair has been found; both indices are replaced by the
    // smallest offending pair seen so far.
    std::size_t bad_i = n, bad_j = n;
    // Tile rows starting after the offending row are skipped, since in row-major order they can
    // only hold larger pairs.
    for (std::size_t i0 = 0; i0 < n && i0 <= bad_i; i0 += kTile) {
        interrupt::poll();
        const std::size_t i1 = std::min(i0 + kTile, n);
        // Column tiles start at the row tile's own diagonal, so only the upper triangle is visited
        // and each pair is compared once.
        for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
            const std::size_t j1 = std::min(j0 + kTile, n);
            for (std::size_t i = i0; i < i1 && i <= bad_i; ++i)
                for (std::size_t j = std::max(j0, i + 1); j < j1; ++j) {
                    const double d = std::abs(a(i, j) - a(j, i));
                    if (d > tolerance) {
                        if (i < bad_i || (i == bad_i && j < bad_j)) {
                            bad_i = i;
                            bad_j = j;
                        }
                        // Later columns of this row in this tile are larger, so the row stops.
                        // Tiles further right hold larger j for the same i and never replace the
                        // pair.
                        break;
                    }
                }
        }
    }
    if (bad_i == n) return;
    const double x = a(bad_i, bad_j), y = a(bad_j, bad_i);
    throw CoreError::numerical("Matrix not symmetric at [" + std::to_string(bad_i) + "," + std::to_string(bad_j) +
                               "]: " + numfmt::exp(x, 6) + " != " + numfmt::exp(y, 6) +
                               " (diff: " + numfmt::exp(std::abs(x - y), 2) + ")");
}

// ---- spectrum -------------------------------------------------------------------------------------

Spectrum check_positive_definite(const ViewD& a) {
    const std::size_t n = a.shape(0);
    // The solver overwrites its input, so it runs on an owned copy.
    ArrayD work = a.to_owned();
    std::vector<double> w(n);
    if (n > 0) {
        // Column-major upper triangle of the row-major copy: the lower triangle of the matrix.
        const blas::Int info = linalg::eigh_staged(false, 'U', n, work.data(), w.data());
        if (info != 0)
            throw CoreError::numerical("Eigenvalue decomposition failed: " + blas::lapack_failure_text(info, "DSYEVD"));
    }
    const double lmin = min_eigenvalue(w), lmax = max_eigenvalue(w);
    // Eigenvalues within rounding of zero belong to an exactly singular positive semi-definite metric;
    // the solver returns them with either sign.
    const double zero_band = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * std::max(lmax, 0.0);
    if (lmin <= 0.0 && lmin < -zero_band)
        throw CoreError::numerical("Matrix is not positive definite: min eigenvalue = " + numfmt::exp(lmin, 2));
    // A zero eigenvalue, or a negative one inside the band, gives κ = +inf.
    const double kappa = lmin > 0.0 ? lmax / lmin : std::numeric_limits<double>::infinity();
    return {std::move(w), kappa};
}

std::size_t detect_rank(std::span<const double> eigenvalues, double tolerance) {
    const double lmax = max_eigenvalue(eigenvalues), lmin = min_eigenvalue(eigenvalues);
    const double kappa = lmin > 0.0 ? lmax / lmin : std::numeric_limits<double>::infinity();
    double t;
    // Example with tolerance 1e-10 and lmax 10: lmin 1e-6 gives κ 1e7 and t = sqrt(1e-10·10·1e-14)
    // ≈ 3.2e-12, while lmin 1e-4 gives κ 1e5 and t = 1e-9.
    if (lmin < 1e-3 && kappa > 1e9)
        t = std::max(tolerance * lmax, 1e-11);
    else if (kappa > 1e9)
        t = 1e-14;
    else if (kappa > 1e6)
        t = std::sqrt(tolerance * lmax * 1e-14);
    else
        t = tolerance * std::max(lmax, 1.0);
    TAVREL_DEBUG(kTarget, "Rank detection: max_eigval=" + numfmt::exp(lmax, 2) + ", min_eigval=" +
                              numfmt::exp(lmin, 2) + ", threshold=" + numfmt::exp(t, 2));
    // Only eigenvalues strictly above t count, so one equal to t is treated as dependent.
    const auto rank = static_cast<std::size_t>(
        std::count_if(eigenvalues.begin(), eigenvalues.end(), [t](double v) { return v > t; }));
    TAVREL_DEBUG(kTarget, "Detected rank: " + std::to_string(rank) + "/" + std::to_string(eigenvalues.size()));
    return rank;
}

// ---- reconstruction -------------------------------------------------------------------------------

namespace {

// L L^T of an [n, k] factor, both triangles, with compensated (Kahan) accumulation over k. The partial
// sums of blocks of 128 terms come from one product each (lower triangle only); the blocks are combined
// in order with a running compensation.
void rebuild_compensated(const double* l, std::size_t n, std::size_t k, double* r) {
    constexpr std::size_t kBlock = 128;
    std::fill(r, r + n * n, 0.0);
    // Up to 128 terms a single full product is used without compensation; k = 300 instead sums
    // blocks of 128, 128 and 44 columns.
    if (k <= kBlock) {
        linalg::syrk_full(false, n, k, 1.0, l, k, 0.0, r, n);
        return;
    }
    std::vector<double> c(n * n, 0.0), part(n * n);
    for (std::size_t k0 = 0; k0 < k; k0 += kBlock) {
        const std::size_t kb = std::min(kBlock, k - k0);
        interrupt::poll();
        // Each block reads its kb columns of every row through the leading dimension k. With beta
        // 0 it overwrites only the lower triangle of part, which is all the loop below reads.
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, blas::dim(n), blas::dim(kb), 1.0, l + k0,
                    blas::dim(k), 0.0, part.data(), blas::dim(n));
        for (std::size_t i = 0; i < n; ++i) {
            double* ri = r + i * n;
            double* ci = c.data() + i * n;
            const double* pi = part.data() + i * n;
            for (std::size_t j = 0; j <= i; ++j) {
                // Kahan step: y is the block's partial sum corrected by the error left from the
                // previous addition, and ci keeps the low-order part lost when u was rounded.
                const double y = pi[j] - ci[j];
                const double u = ri[j] + y;
                ci[j] = (u - ri[j]) - y;
                ri[j] = u;
            }
        }
    }
    // Only the lower triangle was accumulated, so it is mirrored into the upper one.
    linalg::symmetrize_from_lower(n, r);
}

}  // namespace

Reconstruction measure_reconstruction(const CholeskyResult& result, const ViewD& a) {
    const std::size_t n = result.naux;
    // A factor that is not two-dimensional is treated as having no columns, which rebuilds R as
    // zero.
    const std::size_t k = result.L.ndim() == 2 ? result.L.shape(1) : 0;
    ArrayD r({n, n});
    if (n > 0) {
        const double* l = result.L.data();
        ArrayD unpermuted;
        // Both Pivoted and a permutation are needed; a pivoted result without one is rebuilt in
        // its stored row order.
        if (result.method.kind == CholeskyMethod::Kind::Pivoted && result.permutation) {
            // Rows back in the metric's order: R[p[i]][p[j]] = (L L^T)[i][j].
            unpermuted = rows_in_metric_order(result.L, *result.permutation);
            l = unpermuted.data();
        }
        bool compensated = false;
        // Only eigenvalue factors can take the compensated route. It is chosen when the largest
        // entry magnitude exceeds the smallest one above 1e-14 by more than 1e6, e.g. 1 against
        // 1e-7.
        if (result.method.kind == CholeskyMethod::Kind::EigenvalueDecomposition) {
            double amax = 0.0, amin = std::numeric_limits<double>::infinity();
            for (std::size_t q = 0; q < n * k; ++q) {
                const double v = std::abs(l[q]);
                if (v > amax) amax = v;
                if (v > 1e-14 && v < amin) amin = v;
            }
            compensated = amax > 1e-14 && amax / amin > 1e6;
        }
        if (compensated)
            rebuild_compensated(l, n, k, r.data());
        else
            linalg::gram_rows(n, k, l, k, r.data(), n);
    }
    Reconstruction out;
    // Only the region shared by R and A is compared, so a mismatch between naux and the metric's
    // shape stays inside both arrays.
    const std::size_t rows = std::min(n, a.shape(0)), cols = std::min(n, a.shape(1));
    for (std::size_t i = 0; i < rows; ++i) {
        if (i % 512 == 0) interrupt::poll();
        for (std::size_t j = 0; j < cols; ++j) {
            const double aij = a(i, j);
            const double d = r(i, j) - aij;
            out.abs_error = std::max(out.abs_error, std::abs(d));
            // Entries with |A| at most 1e-10 are left out of the relative error so that near-zero
            // entries cannot dominate it.
            if (std::abs(aij) > 1e-10) out.rel_error = std::max(out.rel_error, std::abs(d / aij));
            out.scale = std::max(out.scale, std::abs(aij));
        }
    }
    // Samples are pushed in index order, and index 7 is present only when 0 and 1 are. This keeps
    // each pair aligned with its label in reconstruction_error.
    for (std::size_t q : {std::size_t{0}, std::size_t{1}, std::size_t{7}})
        if (q < rows && q < cols) {
            out.diagonal_samples.push_back(a(q, q));
            out.diagonal_samples.push_back(r(q, q));
        }
    return out;
}

double reconstruction_error(const Reconstruction& rec, const CholeskyResult& result, const ViewD& a) {
    // The diagnostics are built only when the absolute error exceeds 0.001 and DEBUG is enabled
    // for this target.
    if (rec.abs_error > 0.001 && log::enabled(log::Level::Debug, kTarget)) {
        const std::size_t n = result.naux;
        TAVREL_DEBUG(kTarget, "Large reconstruction error detected: " + numfmt::exp(rec.abs_error, 3));
        TAVREL_DEBUG(kTarget, "Max relative error: " + numfmt::exp(rec.rel_error, 3));
        TAVREL_DEBUG(kTarget, "Method: " + result.method.debug());
        TAVREL_DEBUG(kTarget, "Original matrix shape: " + shape_text(a.shape(0), a.shape(1)));
        TAVREL_DEBUG(kTarget, "Reconstructed matrix shape: " + shape_text(n, n));
        TAVREL_DEBUG(kTarget, "L matrix shape: " + shape_text(result.L.shape(0), result.L.shape(1)));
        if (result.rank) TAVREL_DEBUG(kTarget, "Rank: " + std::to_string(*result.rank));
        const char* labels[] = {"0", "1", "7"};
        for (std::size_t s = 0; s + 1 < rec.diagonal_samples.size(); s += 2) {
            const std::string q = labels[s / 2];
            TAVREL_DEBUG(kTarget, "Original[" + q + "," + q + "]=" + numfmt::exp(rec.diagonal_samples[s], 3) +
                                      ", Reconstructed[" + q + "," + q + "]=" +
                                      numfmt::exp(rec.diagonal_samples[s + 1], 3));
        }
    }
    // For large-scale metrics with a small relative error, relative error times sqrt(scale)
    // replaces the absolute error: rel 1e-8 with scale 1e8 gives 1e-4.
    if (rec.rel_error < 1e-6 && rec.scale > 1e6) return rec.rel_error * std::sqrt(rec.scale);
    return rec.abs_error;
}

double check_reconstruction(const CholeskyResult& result, const ViewD& a) {
    // Measures and evaluates in one call; the entry instead keeps the measurement so it can be
    // evaluated again.
    return reconstruction_error(measure_reconstruction(result, a), result, a);
}

}  // namespace tavrel::df
