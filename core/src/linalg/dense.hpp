// Thin wrappers over BLAS-3 and LAPACK for row-major double matrices. Every LAPACK failure becomes a
// CoreError (NumericalError) naming the routine.
#pragma once

#include <cstddef>
#include <vector>

#include "common/array.hpp"

namespace tavrel::linalg {

// C[m,n] = alpha * op(A) * op(B) + beta * C, row-major with leading dimensions lda/ldb/ldc.
void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);

// Copies the lower triangle of the row-major [n, n] matrix c into its upper triangle.
void mirror_lower(std::size_t n, double* c, std::size_t ldc);

// C[n,n] = alpha * A^T A + beta * C with A [k, n] (trans = true) or alpha * A A^T with A [n, k];
// both triangles of C are filled on return.
void syrk_full(bool trans, std::size_t n, std::size_t k, double alpha, const double* a, std::size_t lda, double beta,
               double* c, std::size_t ldc);

// gemm with interrupt checks between blocks of 512 rows of C (one DGEMM each; every element is still one
// dot product over k).
void gemm_rows(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
               std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);

// A A^T of the row-major [n, k] matrix a into both triangles of c (alpha 1, beta 0), with interrupt checks
// between blocks of 512 rows: block [r0, r1) is one DGEMM against the rows above it and one DSYRK of its
// own rows. Every element is one dot product over k, as in one DSYRK; a large product answers Ctrl-C.
void gram_rows(std::size_t n, std::size_t k, const double* a, std::size_t lda, double* c, std::size_t ldc);

// In-place inverse of a general square matrix by LU (DGETRF + DGETRI).
void inverse_lu(std::size_t n, double* a);
// In-place inverse of a symmetric positive definite matrix by Cholesky (DPOTRF + DPOTRI), both
// triangles filled.
void inverse_spd(std::size_t n, double* a);

// In-place inverse of the upper triangle of the row-major [n, n] matrix u (leading dimension ld); the
// strict lower triangle is neither read nor written. Recursive halving with the off-diagonal block
// formed by two triangular products, down to blocks of 32 rows inverted by DTRTRI: BLAS-3 throughout,
// where DTRTRI alone spends most of its time in vector operations. Returns false, with u unchanged, when
// a diagonal entry is exactly zero.
bool invert_upper_triangular(std::size_t n, double* u, std::size_t ld);

// Eigen-decomposition of a symmetric matrix (DSYEVD): eigenvalues ascending; `a` is overwritten with
// the eigenvectors as columns (row-major: a[i*n + k] is component i of vector k).
std::vector<double> eigh(std::size_t n, double* a);

// Copies the lower triangle into the upper one.
void symmetrize_from_lower(std::size_t n, double* a);

}  // namespace tavrel::linalg
