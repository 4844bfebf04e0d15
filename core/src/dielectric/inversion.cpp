#include "dielectric/inversion.hpp"

#include <cmath>
#include <vector>

#include "common/blas.hpp"

// The LAPACKE *_work entry points are used on purpose: the high-level ones refuse NaN input as an
// "invalid argument", while here a NaN must travel through the factorisation like any other value and
// surface in the result checks of the callers.
//
// A row-major matrix is the column-major storage of its transpose. The inverse of the transpose is the
// transpose of the inverse, so running the column-major routines on the row-major buffer leaves the
// row-major inverse in place; the row-major upper triangle is the column-major lower one.

namespace tavrel::dielectric {

std::optional<std::string> try_inverse_cholesky(std::size_t n, double* a, Triangle triangle) {
    if (n == 0) return std::nullopt;
    const auto ln = blas::dim(n);
    const char uplo = triangle == Triangle::Upper ? 'L' : 'U';  // column-major view of the buffer
    blas::Int info = LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, uplo, ln, a, ln);
    if (info != 0) return blas::lapack_failure_text(info, "DPOTRF");
    info = LAPACKE_dpotri_work(LAPACK_COL_MAJOR, uplo, ln, a, ln);
    if (info != 0) return blas::lapack_failure_text(info, "DPOTRI");
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            if (triangle == Triangle::Upper)
                a[j * n + i] = a[i * n + j];
            else
                a[i * n + j] = a[j * n + i];
        }
    return std::nullopt;
}

std::optional<std::string> try_inverse_lu(std::size_t n, double* a) {
    if (n == 0) return std::nullopt;
    const auto ln = blas::dim(n);
    std::vector<lapack_int> ipiv(n);
    blas::Int info = LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, ln, ln, a, ln, ipiv.data());
    if (info != 0) return blas::lapack_failure_text(info, "DGETRF");
    double query = 0.0;
    info = LAPACKE_dgetri_work(LAPACK_COL_MAJOR, ln, a, ln, ipiv.data(), &query, -1);
    if (info != 0) return blas::lapack_failure_text(info, "DGETRI");
    const auto lwork = std::max<lapack_int>(static_cast<lapack_int>(query), ln);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    info = LAPACKE_dgetri_work(LAPACK_COL_MAJOR, ln, a, ln, ipiv.data(), work.data(), lwork);
    if (info != 0) return blas::lapack_failure_text(info, "DGETRI");
    return std::nullopt;
}

std::optional<std::string> try_eigh(std::size_t n, double* a, double* w) {
    if (n == 0) return std::nullopt;
    const auto ln = blas::dim(n);
    // Row-major lower triangle = column-major upper triangle.
    double query = 0.0;
    blas::Int info = LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'U', ln, a, ln, w, &query, -1);
    if (info != 0) return blas::lapack_failure_text(info, "DSYEV");
    const auto lwork = std::max<lapack_int>(static_cast<lapack_int>(query), 3 * ln);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    info = LAPACKE_dsyev_work(LAPACK_COL_MAJOR, 'V', 'U', ln, a, ln, w, work.data(), lwork);
    if (info != 0) return blas::lapack_failure_text(info, "DSYEV");
    // Column-major eigenvectors: vector k at a[k*n .. k*n+n). Transpose to row-major columns.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) std::swap(a[i * n + j], a[j * n + i]);
    return std::nullopt;
}

double frobenius(std::size_t n, const double* a) {
    double s = 0.0;
    for (std::size_t i = 0; i < n * n; ++i) s += a[i] * a[i];
    return std::sqrt(s);
}

void symmetrize_mean(std::size_t n, double* a) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double v = (a[i * n + j] + a[j * n + i]) * 0.5;
            a[i * n + j] = v;
            a[j * n + i] = v;
        }
}

}  // namespace tavrel::dielectric
