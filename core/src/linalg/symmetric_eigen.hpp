// The symmetric eigensolver DSYEVD run in stages, with interrupt checks between them. One call of a large
// DSYEVD runs for minutes without returning; here the same LAPACK computations run in the same order
// (DSYEVD's scaling, the tridiagonal reduction of DSYTRD panel by panel, DSTERF or DSTEDC, the
// back-transformation of DORMTR over blocks of columns), so the result is that of DSYEVD.
#pragma once

#include <cstddef>

#include "common/blas.hpp"

namespace tavrel::linalg {

// DSYEVD(jobz, uplo) on the column-major n x n matrix `a` (leading dimension n): eigenvalues ascending in
// `w`; with `vectors` (jobz 'V') `a` is overwritten by the eigenvectors as columns, else its triangle
// `uplo` is destroyed. Workspace as DSYEVD's: 2n^2 + 6n + 1 doubles with eigenvectors, about 34n without. Returns LAPACK's info (0; > 0 when DSTERF or DSTEDC failed). Below 512 rows this is
// one DSYEVD call. interrupt::poll() runs between the stages (a stage takes a fraction of a second at
// n = 10^4 on a few cores, DSTEDC excepted: it is one call, a few seconds there).
blas::Int eigh_staged(bool vectors, char uplo, std::size_t n, double* a, double* w);

}  // namespace tavrel::linalg
