// Block Davidson eigensolver for the lowest roots of a BSE-TDA kernel.
//
// Rayleigh-Ritz in a subspace of orthonormal vectors that starts from unit vectors at the lowest entries
// of the diagonal of H. The solver follows a few more Ritz pairs than the k wanted (spare roots, so that
// every symmetry block near the bottom of the spectrum is in the subspace); each followed pair whose
// residual norm is not below the tolerance contributes a correction r_j / ((H_jj - theta) + level_shift),
// orthogonalised twice against the basis. The run has converged when the k lowest pairs (and every Ritz
// value degenerate with the k-th) are below the tolerance together; those pairs are the result. When the
// basis would grow past min(max_space, n_trans) it restarts from the followed Ritz vectors (QR) and keeps
// as many of the new corrections as fit. Products H v are computed once per basis vector and carried
// through restarts. When as many roots are wanted as there are transitions, the matrix is formed and
// diagonalised densely.
//
// The iteration also ends, with the open roots not converged, as soon as an iteration adds no new
// direction to the basis: every open residual is at its rounding level (about n eps |H|, plus the error
// that restarts leave in the stored images), the basis already spans the whole space, or every correction
// falls away against the basis (also right after a restart). `iterations` counts the iterations done.
// Both paths check the memory they need before allocating (memory::TooLarge naming n_roots for the
// dense path, max_space for the iterative one) and poll for an interrupt between iterations / chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bse/kernel.hpp"
#include "common/array.hpp"

namespace tavrel::bse {

struct DavidsonConfig {
    std::uint64_t n_roots;
    std::uint64_t max_iter;
    std::uint64_t max_space;
    double tol_residual;
    double min_correction_norm;
    double level_shift;

    // The settings used by default for n roots: (n, 100, 20 n, 1e-5, 1e-12, 0.001).
    static DavidsonConfig with_n_roots(std::uint64_t n_roots);
    static DavidsonConfig tight();
};

struct DavidsonResult {
    std::vector<double> eigenvalues;     // [n]
    ArrayD eigenvectors;                 // [n_trans, n], column j belongs to eigenvalue j
    std::vector<bool> converged;         // [n]
    std::vector<double> residual_norms;  // [n]
    std::uint64_t iterations = 0;
};

// Residual norm reported for a root that was never evaluated (max_iter = 0).
inline constexpr double kUnevaluatedResidual = 1.7976931348623157e308;

DavidsonResult run_davidson(const BSETDAKernel& kernel, const DavidsonConfig& config);

// Eigen-decomposition of (a + a^T) / 2 for a square row-major a [m, m]: eigenvalues ascending and the
// eigenvectors as the columns of an [m, m] matrix. NumericalError "Linear algebra error: ..." on a
// LAPACK failure.
std::pair<std::vector<double>, ArrayD> symmetrize_and_eigh(const ArrayD& a);

// Summary values of a result: every root converged (true for none), how many converged, and the
// largest residual norm (0.0 for no roots; NaN when any residual norm is NaN).
struct DavidsonSummary {
    bool all_converged;
    std::size_t n_converged;
    double max_residual;
};
DavidsonSummary summarize(const std::vector<bool>& converged, const std::vector<double>& residual_norms);

}  // namespace tavrel::bse
