// In-place inversions of small dense dielectric matrices that report a LAPACK failure as text instead
// of throwing, so that callers can fall back to another route or substitute the identity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

namespace tavrel::dielectric {

// Which triangle of a row-major matrix the Cholesky route reads: Upper means the entries with
// row <= column, Lower those with row >= column. The inverse is returned with both triangles filled.
enum class Triangle { Upper, Lower };

// Cholesky factorisation and inversion (DPOTRF, DPOTRI). On failure `a` holds partial results and the
// text describes the LAPACK failure.
std::optional<std::string> try_inverse_cholesky(std::size_t n, double* a, Triangle triangle);

// LU factorisation and inversion (DGETRF, DGETRI).
std::optional<std::string> try_inverse_lu(std::size_t n, double* a);

// Symmetric eigen-decomposition (DSYEV) reading the lower triangle of the row-major matrix `a`:
// eigenvalues ascending into w[n]; `a` is overwritten with the eigenvectors as columns
// (a[i*n + k] is component i of the vector of w[k]).
std::optional<std::string> try_eigh(std::size_t n, double* a, double* w);

// Frobenius norm of an n x n row-major matrix.
double frobenius(std::size_t n, const double* a);

// Sets both a[i,j] and a[j,i] to their mean for every i < j.
void symmetrize_mean(std::size_t n, double* a);

}  // namespace tavrel::dielectric
