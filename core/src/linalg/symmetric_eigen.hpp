// Symmetric eigensolvers run in stages, with interrupt checks between them. One call of a large DSYEVD
// runs for minutes without returning; eigh_staged runs the same LAPACK computations in the same order
// (DSYEVD's scaling, the tridiagonal reduction of DSYTRD panel by panel, DSTERF or DSTEDC, the
// back-transformation of DORMTR over blocks of columns), so the result is that of DSYEVD. eigh_lowest
// computes only the lowest pairs, as DSYEVR does, on one BLAS thread.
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

// The `count` lowest eigenpairs and the largest eigenvalue of a symmetric matrix, for solvers that use
// only the lowest pairs of a large projected matrix (1 <= count <= n). The steps of DSYEVR: DSYEVD's
// scaling, the tridiagonal reduction of DSYTRD (the stages above, interrupt checks between its panels),
// DSTEMR for the `count` lowest pairs of the tridiagonal matrix, their vectors made orthonormal by
// Cholesky QR (DSTEMR's were orthogonal only to 1e-12 on a solver's projected matrices), DSTEBZ and
// DSTEIN when DSTEMR fails, DSTEBZ for the largest eigenvalue, and the back-transformation of the
// `count` vectors as DORMTR computes it, in tasks of 64 columns on the pool. Interrupt checks between
// the steps and between the pool's rounds. Every LAPACK and BLAS call runs on one thread and the blocks
// are fixed by n and count, so the result is the same at every thread count. Eigenvectors are computed
// for `count` columns only: the reduction's 4n^3/3 operations are the main cost, where DSYEV's QR sweeps
// of all n vectors took several times that.
//
// `a`: column-major n x n with finite entries, lower triangle read and destroyed. On return w[0, count)
// holds the eigenvalues ascending, z [n, count] (column-major, leading dimension n) their eigenvectors
// as columns, and *largest the largest eigenvalue. Returns 0, or LAPACK's info (> 0) of the step that
// failed (n + 1 when bisection found another number of eigenvalues than asked for, as ties at the
// boundary can make it).
blas::Int eigh_lowest(std::size_t n, double* a, std::size_t count, double* w, double* z, double* largest);

}  // namespace tavrel::linalg
