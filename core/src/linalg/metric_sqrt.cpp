#include "linalg/metric_sqrt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "linalg/dense.hpp"
#include "linalg/symmetric_eigen.hpp"

namespace tavrel::linalg {

namespace {

constexpr const char* kTarget = "tavrel_core::linalg::metric_sqrt";
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// "1.00e-10": two decimals in exponent form.
std::string short_exp(double v) { return numfmt::exp(v, 2); }

[[noreturn]] void fail(MetricSqrtError e) { throw MetricSqrtFailure(std::move(e)); }

bool f_contiguous(const ViewD& v) {
    std::ptrdiff_t s = sizeof(double);
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        if (v.shape(k) > 1 && v.stride(k) != s) return false;
        s *= static_cast<std::ptrdiff_t>(v.shape(k));
    }
    return true;
}

// A [rows, cols] view as a BLAS operand without a copy: the data pointer, its leading dimension and
// whether the row-major matrix BLAS sees is the transpose of the view (a column-major view).
struct Operand {
    const double* data;
    std::size_t ld;
    bool transposed;
};

// Element stride of one axis, or 0 when it is not a positive whole number of elements.
std::size_t element_stride(std::ptrdiff_t bytes) {
    if (bytes <= 0 || bytes % static_cast<std::ptrdiff_t>(sizeof(double)) != 0) return 0;
    return static_cast<std::size_t>(bytes) / sizeof(double);
}

std::optional<Operand> in_place(const ViewD& v) {
    const std::size_t rows = v.shape(0), cols = v.shape(1);
    // Rows contiguous: row-major with the row stride as leading dimension.
    if (cols <= 1 || v.stride(1) == static_cast<std::ptrdiff_t>(sizeof(double))) {
        const std::size_t ld = rows <= 1 ? std::max<std::size_t>(cols, 1) : element_stride(v.stride(0));
        if (ld >= std::max<std::size_t>(cols, 1)) return Operand{v.ptr(), ld, false};
    }
    // Columns contiguous: the transpose is row-major with the column stride as leading dimension.
    if (rows <= 1 || v.stride(0) == static_cast<std::ptrdiff_t>(sizeof(double))) {
        const std::size_t ld = cols <= 1 ? std::max<std::size_t>(rows, 1) : element_stride(v.stride(1));
        if (ld >= std::max<std::size_t>(rows, 1)) return Operand{v.ptr(), ld, true};
    }
    return std::nullopt;
}

// sqrt(Σ a²) accumulated with a running scale, so that entries near the limits of the double range
// neither overflow nor underflow the sum.
class FrobeniusSum {
public:
    void add(double a) {
        const double abs_a = std::fabs(a);
        if (std::isnan(abs_a) || std::isinf(abs_a)) {
            if (!std::isnan(special_)) special_ = abs_a;  // NaN outweighs inf
            return;
        }
        if (abs_a == 0.0) return;
        if (abs_a > scale_) {
            const double r = scale_ / abs_a;
            sum_ = 1.0 + sum_ * r * r;
            scale_ = abs_a;
        } else {
            const double r = abs_a / scale_;
            sum_ += r * r;
        }
    }
    double value() const { return special_ != 0.0 ? special_ : scale_ * std::sqrt(sum_); }

private:
    double scale_ = 0.0;
    double sum_ = 0.0;
    double special_ = 0.0;
};

struct Eigenpairs {
    std::vector<double> values;  // ascending
    ArrayD vectors;              // [n, n]: row k holds the eigenvector of values[k]
};

[[noreturn]] void fail_eigen(blas::Int info) {
    fail(MetricSqrtError::eigen_decomposition_failed("LAPACK eigendecomposition failed: " + lapack_error_text(info)));
}

// The symmetric eigensolver and its workspace: the divide-and-conquer solver (DSYEVD) while its workspace
// fits a BLAS integer, the QR solver (DSYEV) beyond.
class Eigensolver {
public:
    explicit Eigensolver(std::size_t n) : n_(n), ln_(blas::dim(n)) {
        const std::uint64_t n64 = n;
        divide_and_conquer_ = memory::add_bytes(memory::bytes_of(2 * n64, n64), 6 * n64 + 1) <=
                              static_cast<std::uint64_t>(std::numeric_limits<lapack_int>::max());
        // Workspace query: no buffer is read or written.
        double work = 0.0, dummy = 0.0;
        lapack_int iwork = 0;
        const blas::Int info = divide_and_conquer_
                             ? LAPACKE_dsyevd_work(LAPACK_COL_MAJOR, 'V', 'L', ln_, &dummy, ln_, &dummy, &work, -1,
                                                   &iwork, -1)
                             : LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'L', ln_, &dummy, ln_, &dummy, &work, -1);
        if (info != 0) fail_eigen(info);
        lwork_ = static_cast<std::uint64_t>(std::max(work, 1.0));
        liwork_ = divide_and_conquer_ ? static_cast<std::uint64_t>(std::max<lapack_int>(iwork, 1)) : 0;
    }

    // The copy the solver overwrites and its workspace.
    void charge(memory::Footprint& need) const {
        need.add(sizeof(double), {{"metric", n_}, {"metric", n_}})
            .add(sizeof(double), {{"metric", lwork_}})
            .add(sizeof(lapack_int), {{"metric", liwork_}});
    }

    // One triangle is read: 'L' of the column-major view, i.e. the upper triangle of a row-major or
    // strided metric and the lower triangle of a column-major one. The buffer is the metric's copy in its
    // own memory order, so eigenvector k comes back as its row k.
    Eigenpairs solve(const ViewD& metric) const {
        Eigenpairs out{std::vector<double>(n_), ArrayD({n_, n_})};
        double* a = out.vectors.data();
        if (f_contiguous(metric)) {
            std::copy(metric.ptr(), metric.ptr() + n_ * n_, a);
        } else {
            for (std::size_t i = 0; i < n_; ++i) {
                if (i % 512 == 0) interrupt::poll();
                for (std::size_t j = 0; j < n_; ++j) a[i * n_ + j] = metric(i, j);
            }
        }
        interrupt::poll();
        blas::Int info = 0;
        if (divide_and_conquer_) {
            // DSYEVD in stages with interrupt checks between them (its own workspace, the size queried).
            info = eigh_staged(true, 'L', n_, a, out.values.data());
        } else {
            std::vector<double> work(static_cast<std::size_t>(lwork_));
            info = LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'L', ln_, a, ln_, out.values.data(), work.data(),
                                      static_cast<lapack_int>(lwork_));
        }
        if (info != 0) fail_eigen(info);
        return out;
    }

private:
    std::size_t n_;
    lapack_int ln_;
    bool divide_and_conquer_ = true;
    std::uint64_t lwork_ = 1;
    std::uint64_t liwork_ = 0;
};

}  // namespace

std::string MetricSqrtError::text() const {
    switch (variant_) {
        case Variant::NotSymmetric:
            return "Matrix is not symmetric: ||A - A^T|| = " + short_exp(value_);
        case Variant::NegativeEigenvalues:
            return "Matrix has negative eigenvalues: " + std::to_string(count_) + " eigenvalues < -" + short_exp(value_);
        case Variant::NumericalSingular:
            return "Matrix is numerically singular: all eigenvalues < " + short_exp(value_);
        case Variant::EigenDecompositionFailed:
            return "Eigendecomposition failed: " + message_;
        case Variant::DimensionMismatch:
            return "Dimension mismatch: expected " + std::to_string(count_) + ", got " + std::to_string(got_);
        case Variant::IllConditioned:
            return "Excessive regularization needed: condition number " + short_exp(value_) + " > 1e12";
    }
    throw Panic("MetricSqrtError: unknown variant");
}

std::string MetricSqrtError::debug() const {
    switch (variant_) {
        case Variant::NotSymmetric:
            return "NotSymmetric(" + numfmt::debug(value_) + ")";
        case Variant::NegativeEigenvalues:
            return "NegativeEigenvalues(" + std::to_string(count_) + ", " + numfmt::debug(value_) + ")";
        case Variant::NumericalSingular:
            return "NumericalSingular(" + numfmt::debug(value_) + ")";
        case Variant::EigenDecompositionFailed:
            return "EigenDecompositionFailed(" + quote_debug(message_) + ")";
        case Variant::DimensionMismatch:
            return "DimensionMismatch(" + std::to_string(count_) + ", " + std::to_string(got_) + ")";
        case Variant::IllConditioned:
            return "IllConditioned(" + numfmt::debug(value_) + ")";
    }
    throw Panic("MetricSqrtError: unknown variant");
}

std::string lapack_error_text(std::int64_t info) {
    if (info < 0) return "Invalid value for LAPACK subroutine " + std::to_string(-static_cast<long long>(info)) + "-th argument";
    return "Computational failure in LAPACK subroutine: return_code = " + std::to_string(info);
}

MetricSqrt decompose_metric(const ViewD& metric, std::optional<double> threshold) {
    const std::size_t rows = metric.shape(0), cols = metric.shape(1);
    if (rows != cols) fail(MetricSqrtError::dimension_mismatch(rows, cols));
    const std::size_t n = rows;
    if (n == 0) throw MetricSqrtFailure(std::string(kMatrixDimensionText));

    // Memory first, before a value of the metric is read (a broadcast view may stand for a matrix no
    // machine holds). The peak is either the solver's copy with its workspace, or afterwards the retained
    // eigenvectors, their scaled copy and the n × n reconstruction.
    memory::Footprint checking;
    for (int b = 0; b < 3; ++b) checking.add(sizeof(double), {{"metric", n}, {"metric", n}});
    checking.require();
    const Eigensolver solver(n);
    memory::Footprint solving;
    solver.charge(solving);
    solving.add(sizeof(double), {{"metric", n}});  // the eigenvalues
    if (solving.bytes() > checking.bytes()) solving.require();

    // Symmetry, the Frobenius norm and finiteness in one pass. The eigensolver is given finite numbers
    // only: what it makes of NaN or inf is no result.
    double asymmetry = 0.0;
    FrobeniusSum norm_sum;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 512 == 0) interrupt::poll();
        for (std::size_t j = 0; j < n; ++j) {
            const double a = metric(i, j);
            norm_sum.add(a);
            finite = finite && std::isfinite(a);
            if (j > i) asymmetry = std::fmax(asymmetry, std::fabs(a - metric(j, i)));  // NaN skipped
        }
    }
    const double norm = norm_sum.value();
    if (asymmetry > std::fmax(norm, 1.0) * 1e-10) fail(MetricSqrtError::not_symmetric(asymmetry));
    if (!finite) throw MetricSqrtFailure(std::string(kNonFiniteMetricText));
    interrupt::poll();

    Eigenpairs eig = solver.solve(metric);
    interrupt::poll();

    MetricSqrt ms;
    ms.n_total = n;
    ms.eigenvals = std::move(eig.values);
    const std::vector<double>& w = ms.eigenvals;

    double lmax = -std::numeric_limits<double>::infinity();
    for (double l : w) lmax = std::fmax(lmax, l);  // NaN skipped
    // NaN, zero and negative thresholds fall to the floor.
    const double t = std::fmax(threshold.value_or(kDefaultMetricThreshold), std::fmax(kEpsilon * lmax, 1e-15));
    ms.threshold_used = t;

    for (double l : w) {
        if (l < -t) ++ms.n_negative;
        if (std::fabs(l) <= t) ++ms.n_zero;
        if (l > t) ++ms.n_kept;
    }
    if (ms.n_negative > 0)
        TAVREL_WARN(kTarget, "Found " + std::to_string(ms.n_negative) + " negative eigenvalues in metric tensor");
    if (ms.n_kept == 0) fail(MetricSqrtError::numerical_singular(t));
    if (ms.n_kept < n / 2)
        TAVREL_WARN(kTarget, "More than half eigenvalues discarded: " + std::to_string(n - ms.n_kept) + "/" +
                                 std::to_string(n));

    const std::size_t k = ms.n_kept;
    ms.eigenvecs_kept = ArrayD({n, k});
    ms.sqrt_eigenvals.reserve(k);
    ms.inv_sqrt_eigenvals.reserve(k);
    double* v = ms.eigenvecs_kept.data();
    double smallest_kept = std::numeric_limits<double>::infinity();
    for (std::size_t e = 0, j = 0; e < n; ++e) {
        if (!(w[e] > t)) continue;
        const double* vec = eig.vectors.data() + e * n;
        for (std::size_t i = 0; i < n; ++i) v[i * k + j] = vec[i];
        ms.sqrt_eigenvals.push_back(std::sqrt(w[e]));
        ms.inv_sqrt_eigenvals.push_back(1.0 / std::sqrt(w[e]));
        smallest_kept = std::fmin(smallest_kept, w[e]);
        ++j;
    }
    eig.vectors = ArrayD();

    ms.condition_number = lmax / smallest_kept;
    if (ms.condition_number > 1e12)
        TAVREL_WARN(kTarget, "Matrix is severely ill-conditioned: κ = " + short_exp(ms.condition_number));

    // V diag(λ) Vᵀ as W Wᵀ with W = V diag(√λ) (every retained λ is positive).
    {
        ArrayD scaled({n, k});
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) scaled[i * k + j] = v[i * k + j] * ms.sqrt_eigenvals[j];
        ArrayD rebuilt({n, n});
        gram_rows(n, k, scaled.data(), k, rebuilt.data(), n);
        FrobeniusSum residual;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 512 == 0) interrupt::poll();
            for (std::size_t j = 0; j < n; ++j) residual.add(metric(i, j) - rebuilt[i * n + j]);
        }
        ms.reconstruction_error = residual.value() / std::fmax(norm, 1e-15);
    }
    if (ms.reconstruction_error > 1e-12)
        TAVREL_WARN(kTarget, "High reconstruction error: " + short_exp(ms.reconstruction_error));
    return ms;
}

ArrayD MetricSqrt::apply_sqrt(const ViewD& x) const { return apply_scaled(x, sqrt_eigenvals); }
ArrayD MetricSqrt::apply_inv_sqrt(const ViewD& x) const { return apply_scaled(x, inv_sqrt_eigenvals); }

ArrayD MetricSqrt::apply_scaled(const ViewD& x, const std::vector<double>& scale) const {
    if (x.shape(0) != n_total) fail(MetricSqrtError::dimension_mismatch(n_total, x.shape(0)));
    const std::size_t n = n_total, k = n_kept, cols = x.shape(1);
    const std::optional<Operand> direct = in_place(x);
    memory::Footprint need;
    need.add(sizeof(double), {{"metric", k}, {"x", cols}})    // Vᵀ x
        .add(sizeof(double), {{"metric", n}, {"x", cols}});  // the result
    if (!direct) need.add(sizeof(double), {{"x", n}, {"x", cols}});
    need.require();

    ArrayD copy;
    Operand xo{nullptr, 1, false};
    if (direct) {
        xo = *direct;
    } else {
        copy = x.to_owned();
        xo = Operand{copy.data(), std::max<std::size_t>(cols, 1), false};
    }
    const double* v = eigenvecs_kept.data();
    ArrayD y({k, cols});
    gemm_rows(true, xo.transposed, k, cols, n, 1.0, v, k, xo.data, xo.ld, 0.0, y.data(), std::max<std::size_t>(cols, 1));
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t c = 0; c < cols; ++c) y[i * cols + c] *= scale[i];
    ArrayD out({n, cols});
    gemm_rows(false, false, n, cols, k, 1.0, v, k, y.data(), std::max<std::size_t>(cols, 1), 0.0, out.data(),
              std::max<std::size_t>(cols, 1));
    return out;
}

double measure_identity_error(const MetricSqrt& ms, const ViewD& metric) {
    const std::size_t n = ms.n_total, k = ms.n_kept;
    if (metric.shape(0) != n || metric.shape(1) != n) fail(MetricSqrtError::dimension_mismatch(n, metric.shape(0)));
    const std::optional<Operand> direct = in_place(metric);
    memory::Footprint need;
    need.add(sizeof(double), {{"metric", n}, {"metric", k}});  // V diag(λ^(-1/2))
    for (int b = 0; b < 3; ++b) need.add(sizeof(double), {{"metric", n}, {"metric", n}});  // S, S v, (S v) S
    if (!direct) need.add(sizeof(double), {{"metric", n}, {"metric", n}});
    need.require();

    ArrayD copy;
    Operand mo{nullptr, 1, false};
    if (direct) {
        mo = *direct;
    } else {
        copy = metric.to_owned();
        mo = Operand{copy.data(), n, false};
    }
    const double* v = ms.eigenvecs_kept.data();
    ArrayD s({n, n});  // v^(-1/2) = V diag(λ^(-1/2)) Vᵀ
    {
        ArrayD scaled({n, k});
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) scaled[i * k + j] = v[i * k + j] * ms.inv_sqrt_eigenvals[j];
        gemm_rows(false, true, n, n, k, 1.0, scaled.data(), k, v, k, 0.0, s.data(), n);
    }
    ArrayD sv({n, n});
    gemm_rows(false, mo.transposed, n, n, n, 1.0, s.data(), n, mo.data, mo.ld, 0.0, sv.data(), n);
    ArrayD t({n, n});
    gemm_rows(false, false, n, n, n, 1.0, sv.data(), n, s.data(), n, 0.0, t.data(), n);
    ArrayD& p = sv;  // the projector V Vᵀ, in the buffer of S v
    gram_rows(n, k, v, k, p.data(), n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n * n; ++i) worst = std::fmax(worst, std::fabs(t[i] - p[i]));  // NaN skipped
    return worst;
}

}  // namespace tavrel::linalg
