/*
 * Wraps BLAS-3 and LAPACK for row-major double matrices: general and symmetric products,
 * row-blocked forms of them that poll for interrupts between blocks of 512 rows, inverses by LU,
 * Cholesky or recursive triangular halving, and a symmetric eigendecomposition. Routines that fill
 * only the lower triangle (DSYRK, DPOTRI) are followed by mirror_lower or symmetrize_from_lower,
 * so callers get both triangles. Empty dimensions return before any BLAS call. A product with k =
 * 0 only scales C.
 */
#include "linalg/dense.hpp"

#include <algorithm>
#include <string>

#include "common/blas.hpp"
#include "common/interrupt.hpp"

namespace tavrel::linalg {

void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
    if (m == 0 || n == 0) return;
    // With k = 0 the product is empty and C becomes beta * C. When beta is 0, zero is written
    // outright, so NaN or inf already in C does not survive as 0 * NaN.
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
    // DSYRK wrote only the lower triangle; mirroring it gives the full symmetric result the header
    // promises.
    mirror_lower(n, c, ldc);
}

void gemm_rows(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
               std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
    constexpr std::size_t kRows = 512;
    for (std::size_t r0 = 0; r0 < m; r0 += kRows) {
        interrupt::poll();
        const std::size_t rows = std::min(kRows, m - r0);
        // With trans_a, row r0 of op(A) is column r0 of the stored A, so the block starts r0
        // elements in rather than r0 rows down.
        gemm(trans_a, trans_b, rows, n, k, alpha, trans_a ? a + r0 : a + r0 * lda, lda, b, ldb, beta, c + r0 * ldc, ldc);
    }
}

void gram_rows(std::size_t n, std::size_t k, const double* a, std::size_t lda, double* c, std::size_t ldc) {
    constexpr std::size_t kRows = 512;
    if (n == 0) return;
    if (k == 0) {
        for (std::size_t i = 0; i < n; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0);
        return;
    }
    for (std::size_t r0 = 0; r0 < n; r0 += kRows) {
        interrupt::poll();
        const std::size_t r1 = std::min(r0 + kRows, n);
        // Block [r0, r1) times the rows above it fills the strictly-left part of its rows,
        // c[r0..r1)[0..r0), which lies below the diagonal. The first block has no rows above it.
        if (r0 > 0)
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas::dim(r1 - r0), blas::dim(r0), blas::dim(k), 1.0,
                        a + r0 * lda, blas::dim(lda), a, blas::dim(lda), 0.0, c + r0 * ldc, blas::dim(ldc));
        // The diagonal block's lower triangle starts at column r0 of row r0. For example, with n =
        // 1000 the second block fills rows 512 to 999, columns 0 to 511 by DGEMM and the lower
        // triangle of columns 512 to 999 by DSYRK.
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, blas::dim(r1 - r0), blas::dim(k), 1.0, a + r0 * lda,
                    blas::dim(lda), 0.0, c + r0 * ldc + r0, blas::dim(ldc));
    }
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
    // DPOTRI with 'L' leaves the inverse in the lower triangle only.
    symmetrize_from_lower(n, a);
}

namespace {

void invert_upper_blocks(std::size_t n, double* u, std::size_t ld) {
    constexpr std::size_t kBase = 32;
    if (n <= kBase) {
        // The row-major upper triangle is the column-major lower one. The diagonal was checked.
        LAPACKE_dtrtri_work(LAPACK_COL_MAJOR, 'L', 'N', blas::dim(n), u, blas::dim(ld));
        return;
    }
    // [A B; 0 C]^-1 = [A^-1, -A^-1 B C^-1; 0, C^-1].
    const std::size_t h = n / 2, r = n - h;
    double* a = u;
    double* b = u + h;
    double* c = u + h * ld + h;
    // Both diagonal blocks must be inverted first, because the two products below use A^-1 and
    // C^-1 in place.
    invert_upper_blocks(h, a, ld);
    invert_upper_blocks(r, c, ld);
    const blas::Int lh = blas::dim(h), lr = blas::dim(r), lld = blas::dim(ld);
    // B becomes -A^-1 B, then the next line multiplies it on the right by C^-1, giving the
    // off-diagonal block of the inverse.
    cblas_dtrmm(CblasRowMajor, CblasLeft, CblasUpper, CblasNoTrans, CblasNonUnit, lh, lr, -1.0, a, lld, b, lld);
    cblas_dtrmm(CblasRowMajor, CblasRight, CblasUpper, CblasNoTrans, CblasNonUnit, lh, lr, 1.0, c, lld, b, lld);
}

}  // namespace

bool invert_upper_triangular(std::size_t n, double* u, std::size_t ld) {
    // Every diagonal entry is checked before anything is written, which is what leaves u unchanged
    // on a false return.
    for (std::size_t i = 0; i < n; ++i)
        if (u[i * ld + i] == 0.0) return false;
    if (n > 0) invert_upper_blocks(n, u, ld);
    return true;
}

std::vector<double> eigh(std::size_t n, double* a) {
    std::vector<double> w(n);
    if (n == 0) return w;
    const auto ln = blas::dim(n);
    // 'L' makes DSYEVD read only the lower triangle of the row-major a.
    blas::check_lapack(LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'L', ln, a, ln, w.data()), "DSYEVD");
    return w;
}

}  // namespace tavrel::linalg
