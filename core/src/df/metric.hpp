// The two-centre Coulomb metric V of an auxiliary basis: its property checks (symmetry, spectrum, rank,
// reconstruction error), its three factorisations V ~ L L^T (standard, diagonally pivoted, from the
// eigenpairs above a threshold) and the entry that chooses among them and judges the factor.
//
// Ill-conditioned and rank-deficient metrics are expected (auxiliary sets are often nearly linearly
// dependent): they select another factorisation and warn; they do not fail.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/array.hpp"

namespace tavrel::df {

struct CholeskyMethod {
    enum class Kind { Standard, Pivoted, EigenvalueDecomposition };
    Kind kind = Kind::Standard;
    double tolerance = 0.0;  // Pivoted: the effective pivot tolerance; eigenvalues: the threshold handed in
    std::size_t rank = 0;    // eigenvalues only: the number of kept eigenpairs

    static CholeskyMethod standard() { return {}; }
    static CholeskyMethod pivoted(double tolerance) { return {Kind::Pivoted, tolerance, 0}; }
    static CholeskyMethod eigenvalue_decomposition(double tolerance, std::size_t rank) {
        return {Kind::EigenvalueDecomposition, tolerance, rank};
    }
    // "Standard", "Pivoted { tolerance: 1e-10 }", "EigenvalueDecomposition { tolerance: 1e-10, rank: 3 }".
    std::string debug() const;
};

struct CholeskyResult {
    ArrayD L;  // [naux, k]; for Pivoted the rows are in pivot order (see permutation)
    CholeskyMethod method;
    std::optional<std::size_t> rank;                       // absent for Standard
    std::optional<std::vector<std::size_t>> permutation;  // Pivoted: row i of L belongs to metric index permutation[i]
    double condition_number = 0.0;                         // as handed to the factorisation
    std::size_t naux = 0;
    std::vector<double> eigenvalues;  // ascending
};

// ---- property checks ------------------------------------------------------------------------------

// The first pair (i < j, row-major order) with |A[i][j] - A[j][i]| > tolerance fails (NumericalError).
void check_symmetry(const ViewD& a, double tolerance);

struct Spectrum {
    std::vector<double> eigenvalues;  // ascending
    double condition_number;          // lambda_max / lambda_min; +inf for a singular positive semi-definite metric
};
// The eigenvalues of a symmetric matrix and its condition number. A matrix with an eigenvalue below
// -(n * eps * lambda_max) is not positive semi-definite and fails; smaller non-positive eigenvalues are
// rounding of exact zeros (a singular metric), whose condition number is +inf.
Spectrum check_positive_definite(const ViewD& a);

// Numerical rank: the eigenvalues above a threshold that depends on the conditioning.
std::size_t detect_rank(std::span<const double> eigenvalues, double tolerance);

// NaN entries are skipped; empty or all-NaN input gives +inf (min) or -inf (max).
double min_eigenvalue(std::span<const double> eigenvalues);
double max_eigenvalue(std::span<const double> eigenvalues);
std::size_t count_small_eigenvalues(std::span<const double> eigenvalues);  // entries below 1e-6

// How far L L^T (rows in the metric's order) is from A: its absolute and relative errors.
struct Reconstruction {
    double abs_error = 0.0;  // max |R - A|
    double rel_error = 0.0;  // max |(R - A) / A| over |A| > 1e-10
    double scale = 0.0;      // max |A|
    std::vector<double> diagonal_samples;  // (A, R) at [0,0], [1,1], [7,7] as present, in pairs
};
Reconstruction measure_reconstruction(const CholeskyResult& result, const ViewD& a);
// The error of a measured reconstruction (logging the diagnostics of a large one at DEBUG).
double reconstruction_error(const Reconstruction& r, const CholeskyResult& result, const ViewD& a);
// measure_reconstruction followed by reconstruction_error.
double check_reconstruction(const CholeskyResult& result, const ViewD& a);

// ---- factorisations -------------------------------------------------------------------------------

CholeskyResult cholesky_standard(const ViewD& metric, double tolerance, double condition_number,
                                 std::vector<double> eigenvalues);
CholeskyResult cholesky_pivoted(const ViewD& metric, double tolerance, double condition_number,
                                std::vector<double> eigenvalues);
CholeskyResult factorize_by_eigenvalues(const ViewD& metric, double tolerance, double condition_number,
                                        std::vector<double> eigenvalues, std::size_t rank);

// ---- the entry ------------------------------------------------------------------------------------

// Checks, chooses and runs a factorisation and accepts or rejects its factor. tol absent: 1e-10.
CholeskyResult compute_cholesky_v(const ViewD& metric, std::optional<double> tol);
// compute_cholesky_v, its factor compared with a user reconstruction tolerance; a factor refused for its
// reconstruction error is computed once more and judged again.
CholeskyResult compute_cholesky_v_with_tolerance(const ViewD& metric, std::optional<double> tol,
                                                 std::optional<double> recon_tol);

// The factor with its rows in the metric's own order, so that L L^T approximates the metric itself.
ArrayD factor_in_metric_order(CholeskyResult&& result);
// Rows of a pivoted factor moved back to the metric's order: row i goes to row permutation[i].
ArrayD rows_in_metric_order(const ArrayD& l, const std::vector<std::size_t>& permutation);

}  // namespace tavrel::df
