#include "linalg/dense.hpp"

#include <string>

#include "common/blas.hpp"

namespace tavrel::linalg {

void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0 ? 0.0 : beta * c[i * ldc + j];
        return;
    }
    cblas_dgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
                blas::dim(m), blas::dim(n), blas::dim(k), alpha, a,
                blas::dim(lda), b, blas::dim(ldb), beta, c, blas::dim(ldc));
}

void symmetrize_from_lower(std::size_t n, double* a) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) a[i * n + j] = a[j * n + i];
}

void syrk_full(bool trans, std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda, double beta,
               double* c, std::size_t ldc) {
    if (n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0 ? 0.0 : beta * c[i * ldc + j];
        return;
    }
    cblas_dsyrk(CblasRowMajor, CblasLower, trans ? CblasTrans : CblasNoTrans, blas::dim(n),
                blas::dim(k), alpha, a, blas::dim(lda), beta, c, blas::dim(ldc));
    mirror_lower(n, c, ldc);
}

void mirror_lower(std::size_t n, double* c, std::size_t ldc) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) c[i * ldc + j] = c[j * ldc + i];
}

void inverse_lu(std::size_t n, double* a) {
    if (n == 0) return;
    std::vector<lapack_int> ipiv(n);
    const auto ln = blas::dim(n);
    blas::check_lapack(LAPACKE_dgetrf(LAPACK_ROW_MAJOR, ln, ln, a, ln, ipiv.data()), "DGETRF");
    blas::check_lapack(LAPACKE_dgetri(LAPACK_ROW_MAJOR, ln, a, ln, ipiv.data()), "DGETRI");
}

void inverse_spd(std::size_t n, double* a) {
    if (n == 0) return;
    const auto ln = blas::dim(n);
    blas::check_lapack(LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', ln, a, ln), "DPOTRF");
    blas::check_lapack(LAPACKE_dpotri(LAPACK_ROW_MAJOR, 'L', ln, a, ln), "DPOTRI");
    symmetrize_from_lower(n, a);
}

std::vector<double> eigh(std::size_t n, double* a) {
    std::vector<double> w(n);
    if (n == 0) return w;
    const auto ln = blas::dim(n);
    blas::check_lapack(LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', ln, a, ln, w.data()), "DSYEVD");
    return w;
}

}  // namespace tavrel::linalg
