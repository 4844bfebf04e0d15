// Block Davidson eigensolver for the lowest roots of a BSE-TDA kernel.
//
// Rayleigh-Ritz in a subspace of orthonormal vectors that starts from unit vectors at the k lowest entries
// of the diagonal of H (and every entry degenerate with the k-th). The solver follows the k lowest Ritz
// pairs, every Ritz value degenerate with the k-th and, near convergence, every pair whose eigenvalue may
// be (within its residual norm of that window); each followed pair whose residual norm is not below the
// tolerance contributes a correction r_j / ((H_jj - theta) + level_shift), orthogonalised twice against the basis.
// When the basis would grow past min(max_space, n_trans) it restarts from the followed Ritz vectors, a
// few more Ritz vectors and the previous iteration's followed vectors (orthonormal combinations of the
// basis), and keeps as many of the new corrections as fit. Products H v are computed once per basis
// vector and carried through restarts. When as many roots are wanted as there are transitions, the
// matrix is formed and diagonalised densely.
//
// Molecules with symmetry: H is then block diagonal, every unit vector lies in one block, and neither
// Rayleigh-Ritz nor the diagonal preconditioner leaves the blocks of the starting vectors, so the basis
// can miss the lowest states of a block altogether. Hence the final check: once the k lowest pairs (and
// every Ritz value degenerate with the k-th) are below the tolerance together, a Davidson iteration on the
// complement of those converged vectors, started from two seeded pseudo-random vectors (a component on
// every transition, so in every block), preconditioned at the bottom of the spectrum, looks for the lowest
// state outside them, to a residual below 1e-4 whatever tol_residual. A state below the k-th root, or
// degenerate with it, enters the basis and the iteration goes on; a lowest outside state that converges
// above the k-th root ends the run as converged. Each check takes at most 300 steps of its own (max_iter
// steps when that is more), which are not counted in `iterations` nor against max_iter; its seed is
// fixed, so every run and every thread count gives the same result.
//
// The iteration also ends, with the roots not converged, as soon as an iteration adds no new direction
// to the basis: every open residual is at its rounding level (about n eps |H|, plus the error that
// restarts leave in the stored images), the basis already spans the whole space, or every correction
// falls away against the basis (also right after a restart); and when the check cannot decide (out of
// its steps, or its residual at rounding level: a WARN record says so). Only a run whose check has
// finished reports its roots as converged. `iterations` counts the solver's iterations.
//
// The subspace steps run at the rate of matrix products, as the products with H do: the projected matrix
// V (AV)^T is kept and grown by the rows and columns of the new vectors; its eigenpairs come from
// linalg::eigh_lowest, vectors for the Ritz pairs used only; Ritz vectors, projections and the block
// Gram-Schmidt of the corrections are products in fixed tiles on the pool. Every step gives the same bytes
// at every thread count. Both paths check the memory they need before allocating (memory::TooLarge naming
// n_roots for the dense path, max_space for the iterative one) and poll for an interrupt within every
// step (between the rounds of the products, the tiles of the subspace's products, the panels of the
// projected matrix's reduction and the chunks of the orthogonalisation), as well as between iterations,
// chunks and check steps. A basis limit below minimum_max_space is refused (InvalidInput).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// The smallest max_space the iterative path accepts for n_roots roots of an n_trans-dimensional kernel:
// min(2 n_roots + 12, n_trans); 0 when there is no basis (no roots, or the dense path).
std::uint64_t minimum_max_space(std::uint64_t n_roots, std::uint64_t n_trans);
// "max_space M is too small for n_roots K: the solver needs at least N".
std::string max_space_error(std::uint64_t max_space, std::uint64_t n_roots, std::uint64_t need);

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
