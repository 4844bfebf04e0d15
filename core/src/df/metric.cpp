// The Cholesky entry of the metric: inspection, choice of factorisation, acceptance of the factor.
#include <cmath>
#include <limits>
#include <string>

#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "df/metric.hpp"

namespace tavrel::df {

namespace {

// Factorises a square auxiliary-basis metric into L with L L^T close to it and decides whether to
// accept that factor. factorize_and_judge runs one full pass. It rejects non-square, empty or
// non-finite input and checks symmetry and the spectrum. It takes the eigenvalue route for
// rank-deficient or near-singular metrics, pivoted Cholesky above a condition number of 1e6 and
// standard Cholesky otherwise, then compares the reconstruction error with a tolerance set by
// method and conditioning. The tolerance-aware entry repeats the pass only when the first one
// threw for its reconstruction error and a user tolerance was given.
constexpr const char* kTarget = "tavrel_core::df::metric";
constexpr double kDefaultTolerance = 1e-10;

// Renders an optional tolerance for span fields as Some(value) or None.
std::string optional_text(std::optional<double> v) {
    return v ? "Some(" + numfmt::debug(*v) + ")" : "None";
}

// Refuses NaN and infinite entries: every check below would let them through (a NaN never compares
// above a tolerance) and the factor would be garbage.
void check_finite(const ViewD& metric) {
    const std::size_t n = metric.shape(0);
    for (std::size_t i = 0; i < n; ++i) {
        // Polls for interruption once every 512 rows, so a cancel request is noticed during scans
        // of large metrics.
        if (i % 512 == 0) interrupt::poll();
        for (std::size_t j = 0; j < n; ++j) {
            const double v = metric(i, j);
            if (!std::isfinite(v))
                throw CoreError::numerical("Metric matrix contains a non-finite value at [" + std::to_string(i) + "," +
                                           std::to_string(j) + "]: " + numfmt::debug(v));
        }
    }
}

// (sum of |off-diagonal|) / (sum of |diagonal|).
double off_diagonal_ratio(const ViewD& metric) {
    const std::size_t n = metric.shape(0);
    double off = 0.0, diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 512 == 0) interrupt::poll();
        // Each entry's magnitude goes to the diagonal or the off-diagonal sum; a purely diagonal
        // metric gives a ratio of 0.
        for (std::size_t j = 0; j < n; ++j) (i == j ? diag : off) += std::abs(metric(i, j));
    }
    return off / diag;
}

// Standard factors get 1e-10. Pivoted ones loosen in steps, e.g. κ = 5e8 gives 0.01. Eigenvalue
// factors get 0.001·lmax for a very ill-conditioned, nearly diagonal metric, then 20 or 15 above κ
// 1e10 or 1e9, then 0.01 when the kept rank is below naux, otherwise 1e-6.
double acceptance_tolerance(const CholeskyResult& r, const ViewD& metric, std::size_t rank, double lmax) {
    const double kappa = r.condition_number;
    switch (r.method.kind) {
        case CholeskyMethod::Kind::Standard:
            return 1e-10;
        case CholeskyMethod::Kind::Pivoted:
            if (kappa > 1e11) return 2.0;
            if (kappa > 1e9) return 0.1;
            if (kappa > 1e7) return 0.01;
            return 0.001;
        case CholeskyMethod::Kind::EigenvalueDecomposition:
            // The && short-circuits, so off_diagonal_ratio is computed only when κ exceeds 1e11.
            if (kappa > 1e11 && off_diagonal_ratio(metric) < 1e-10) return 0.001 * lmax;
            if (kappa > 1e10) return 20.0;
            if (kappa > 1e9) return 15.0;
            if (rank < r.naux) return 0.01;
            return 1e-6;
    }
    // Reached only if kind holds a value outside the three enumerators.
    return 0.0;
}

// Keeps the reconstruction measurement with the factor so a later check against another tolerance
// can reuse it; error is the value judged against the method tolerance.
struct Attempt {
    CholeskyResult result;
    Reconstruction reconstruction;
    double error;
};

// Inspection, method choice, factorisation, reconstruction error and the acceptance decision. A factor
// whose error is far above its tolerance for a well-conditioned metric is refused.
Attempt factorize_and_judge(const ViewD& metric, double tolerance, bool relaxed) {
    if (metric.shape(0) != metric.shape(1))
        throw CoreError::invalid_input("Metric matrix must be square, got shape [" + std::to_string(metric.shape(0)) +
                                       ", " + std::to_string(metric.shape(1)) + "]");
    const std::size_t n = metric.shape(0);
    if (n == 0) throw CoreError::invalid_input("Metric matrix must not be empty");
    // The working copies of the metric at their peak: eigen-solver or factorisation copy, the factor,
    // its rebuilt product and the rebuild's partial sums.
    memory::Footprint need;
    // Five n×n double arrays are counted and required before any copy is made, so an oversized
    // metric fails here rather than midway through.
    for (int copy = 0; copy < 5; ++copy) need.add(sizeof(double), {{"metric", n}, {"metric", n}});
    need.require();

    const std::string dims = std::to_string(n) + "x" + std::to_string(n);
    TAVREL_INFO(kTarget, relaxed ? "Computing Cholesky factorization of " + dims + " metric matrix with relaxed tolerance"
                                 : "Computing Cholesky factorization of " + dims + " metric matrix");
    // Non-finite entries are refused before symmetry and eigenvalues are computed. The eigenvalues
    // from check_positive_definite are then reused for rank, bounds and the factorisation itself.
    check_finite(metric);
    check_symmetry(metric, tolerance);
    Spectrum spectrum = check_positive_definite(metric);
    const std::vector<double>& lambda = spectrum.eigenvalues;
    const double kappa = spectrum.condition_number;
    const std::size_t rank = detect_rank(lambda, tolerance);
    TAVREL_INFO(kTarget, "Metric matrix condition number: " + numfmt::exp(kappa, 2));
    if (rank < n)
        TAVREL_INFO(kTarget, "Detected linear dependencies: rank=" + std::to_string(rank) + "/" + std::to_string(n) +
                                 " (tolerance=" + numfmt::exp(tolerance, 2) + ")");
    const double lmin = min_eigenvalue(lambda), lmax = max_eigenvalue(lambda);
    const std::size_t small = count_small_eigenvalues(lambda);

    CholeskyResult result;
    // Any one of three signs selects the eigenvalue route: rank below n, smallest eigenvalue below
    // 1e-14, or at least two eigenvalues below 1e-6 even at full rank.
    if (rank < n || lmin < 1e-14 || small >= 2) {
        // Above κ 1e10 the threshold scales with the largest eigenvalue and has a floor: lmax 50
        // with tolerance 1e-10 gives max(5e-9, 1e-8) = 1e-8.
        const double t = kappa > 1e10 ? std::max(lmax * tolerance, 1e-8) : tolerance;
        TAVREL_WARN(kTarget, "Metric matrix is rank-deficient or extremely ill-conditioned (min eigenvalue=" +
                                 numfmt::exp(lmin, 2) + ", rank=" + std::to_string(rank) + "/" + std::to_string(n) +
                                 ", κ=" + numfmt::exp(kappa, 2) + "), using eigenvalue decomposition");
        result = factorize_by_eigenvalues(metric, t, kappa, lambda, rank);
    } else if (kappa > 1e6) {
        TAVREL_WARN(kTarget, "Metric matrix is ill-conditioned (κ = " + numfmt::exp(kappa, 2) +
                                 "), using pivoted Cholesky");
        result = cholesky_pivoted(metric, tolerance, kappa, lambda);
    } else {
        result = cholesky_standard(metric, tolerance, kappa, lambda);
    }

    Reconstruction rec = measure_reconstruction(result, metric);
    const double e = reconstruction_error(rec, result, metric);
    const double tau = acceptance_tolerance(result, metric, rank, lmax);
    // Exceeding the tolerance throws only when the error is at least 100 and κ is at most 1e6; a
    // standard factor with error 1e-8 at κ 1e3 only warns.
    if (e > tau) {
        if (!(e < 100.0 || kappa > 1e6))
            throw CoreError::numerical("Cholesky reconstruction error " + numfmt::exp(e, 2) + " exceeds tolerance " +
                                       numfmt::exp(tau, 2) + " for well-conditioned matrix (κ=" +
                                       numfmt::exp(kappa, 2) + ")");
        TAVREL_WARN(kTarget, "Cholesky reconstruction error " + numfmt::exp(e, 2) + " exceeds tolerance " +
                                 numfmt::exp(tau, 2) + " (condition number: " + numfmt::exp(kappa, 2) + ")");
        TAVREL_WARN(kTarget,
                    "This is expected for standard auxiliary basis sets with ill-conditioned metrics. "
                    "Continuing with calculation.");
    }
    return {std::move(result), std::move(rec), e};
}

Attempt first_attempt(const ViewD& metric, std::optional<double> tol) {
    // The span covers this pass whichever public entry calls it, so the tolerance-aware entry logs
    // a nested compute_cholesky_v span.
    log::Span span(log::Level::Info, kTarget, "compute_cholesky_v", {{"tol", log::Debug{optional_text(tol)}}});
    Attempt a = factorize_and_judge(metric, tol.value_or(kDefaultTolerance), false);
    TAVREL_INFO(kTarget, "Cholesky factorization completed successfully (reconstruction error: " +
                             numfmt::exp(a.error, 2) + ")");
    return a;
}

}  // namespace

CholeskyResult compute_cholesky_v(const ViewD& metric, std::optional<double> tol) {
    return std::move(first_attempt(metric, tol).result);
}

CholeskyResult compute_cholesky_v_with_tolerance(const ViewD& metric, std::optional<double> tol,
                                                 std::optional<double> recon_tol) {
    log::Span span(log::Level::Info, kTarget, "compute_cholesky_v_with_tolerance",
                   {{"tol", log::Debug{optional_text(tol)}}, {"recon_tol", log::Debug{optional_text(recon_tol)}}});
    // An absent tol falls back to 1e-10, the same value first_attempt uses.
    const double tolerance = tol.value_or(kDefaultTolerance);
    try {
        Attempt a = first_attempt(metric, tol);
        if (recon_tol) {
            // The same factor checked against the caller's tolerance (the measurement is reused).
            const double e2 = reconstruction_error(a.reconstruction, a.result, metric);
            // A factor over the user tolerance is only warned about here, never refused.
            if (e2 > *recon_tol)
                TAVREL_WARN(kTarget, "Cholesky reconstruction error " + numfmt::exp(e2, 2) +
                                         " exceeds user tolerance " + numfmt::exp(*recon_tol, 2));
        }
        return std::move(a.result);
    } catch (const CoreError& e) {
        // The retry happens only when recon_tol was given and the error is numerical with
        // "reconstruction error" in its message, as raised by the acceptance check. Input,
        // symmetry, definiteness and memory failures propagate unchanged.
        if (!recon_tol || e.kind() != CoreError::Kind::NumericalError ||
            e.message().find("reconstruction error") == std::string::npos)
            throw;
    }
    TAVREL_WARN(kTarget, "Reconstruction check failed with default tolerance, retrying with user tolerance");
    // The retry's factor is judged by the same rule: a refused factor stays refused.
    Attempt a = factorize_and_judge(metric, tolerance, true);
    const double e3 = a.error;
    // The user tolerance still only warns.
    if (e3 > *recon_tol)
        TAVREL_WARN(kTarget, "Cholesky reconstruction error " + numfmt::exp(e3, 2) + " still exceeds user tolerance " +
                                 numfmt::exp(*recon_tol, 2));
    TAVREL_INFO(kTarget, "Cholesky factorization completed with relaxed tolerance (reconstruction error: " +
                             numfmt::exp(e3, 2) + ")");
    return std::move(a.result);
}

// Requires permutation to hold n distinct indices below n. Example: permutation [2, 0, 1] moves
// row 0 to row 2, row 1 to row 0 and row 2 to row 1.
ArrayD rows_in_metric_order(const ArrayD& l, const std::vector<std::size_t>& permutation) {
    const std::size_t n = l.shape(0), k = l.shape(1);
    ArrayD out({n, k});
    for (std::size_t i = 0; i < n; ++i)
        std::copy(l.data() + i * k, l.data() + (i + 1) * k, out.data() + permutation[i] * k);
    return out;
}

ArrayD factor_in_metric_order(CholeskyResult&& result) {
    // Standard and eigenvalue factors carry no permutation and are returned as they are.
    if (!result.permutation) return std::move(result.L);
    return rows_in_metric_order(result.L, *result.permutation);
}

}  // namespace tavrel::df
