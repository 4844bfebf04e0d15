// Exciton analysis of BSE-TDA amplitudes: natural transition orbitals (a thin SVD of the amplitude
// matrix X[nocc, nvirt]), NTO occupations and participation ratio, hole and electron density matrices,
// squared-amplitude maps and the dominant transition.
//
// All routines run on the calling thread; only their matrix products and the small symmetric
// eigensolve go to BLAS/LAPACK.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "common/memory.hpp"

namespace tavrel::bse {

// Thin SVD X = U diag(s) Vt with k = min(m, n): U [m, k] (hole NTOs as columns), s [k] non-increasing,
// Vt [k, n] (particle NTOs as rows).
//
// The smaller Gram matrix is diagonalised; its eigenvectors give one side, the other side is
// X v_i / s_i (or X^T u_i / s_i) with s_i = |X v_i|, re-orthogonalised, and completed by unit
// vectors where s_i vanishes, so U and Vt have orthonormal columns / rows and U diag(s) Vt reproduces
// X to rounding. Sign convention per pair: the elements of the Vt row sum to a positive value (when
// that sum is zero to rounding, its first clearly non-zero element is positive); U follows.
// X is scaled by a power of two to a largest magnitude near 1 first, so tiny or huge amplitudes do
// not underflow or overflow in the Gram matrix. A non-finite entry in X gives U, s and Vt filled with NaN.
struct ThinSvd {
    ArrayD u;               // [m, k]
    std::vector<double> s;  // [k]
    ArrayD vt;              // [k, n]
};
ThinSvd thin_svd(const ViewD& x);

// What thin_svd holds at its peak for an [m, n] matrix: U, s, Vt, the scaled copy, its transpose,
// the Gram matrices, the products and the refinement's temporaries (rows charged to `rows_argument`,
// columns to `cols_argument`).
void add_thin_svd_footprint(memory::Footprint& f, std::size_t m, std::size_t n, const char* rows_argument,
                            const char* cols_argument);

// NTO occupations from singular values: s_n^2 / sum(s^2) when the sum exceeds 1e-14, else s_n^2.
std::vector<double> nto_occupations(const std::vector<double>& singular_values);

// PR = 1 / sum(lambda_n^2) when that sum exceeds 1e-14, else 1 (also for an empty or NaN sum).
double participation_ratio_from_occupations(const ViewD& occupations);
double participation_ratio_from_occupations(const std::vector<double>& occupations);

// W[i, a] = v[i*nvirt + a]^2. DimensionMismatch when len(v) != nocc*nvirt.
ArrayD amplitude_heatmap(const ViewD& v, std::size_t nocc, std::size_t nvirt);

// X X^T [nocc, nocc] and X^T X [nvirt, nvirt].
ArrayD hole_density_matrix(const ArrayD& x);
ArrayD electron_density_matrix(const ArrayD& x);

// First strictly largest entry in row-major order, starting from (0, 0, 0.0): entries not above 0 and
// NaN are never chosen.
struct DominantTransition {
    std::size_t i = 0;
    std::size_t a = 0;
    double weight = 0.0;
};
DominantTransition locate_dominant_transition(const ArrayD& w);

// Everything the exciton analysis reports for one amplitude matrix.
struct ExcitonAnalysis {
    double energy = 0.0;
    ArrayD amplitude_squared;  // [nocc, nvirt]
    ThinSvd nto;
    std::vector<double> occupations;  // [k]
    double participation_ratio = 1.0;
    ArrayD hole_density;      // [nocc, nocc]
    ArrayD electron_density;  // [nvirt, nvirt]
    DominantTransition dominant;
};

// One state of a BSE-TDA solution: eigenvalues [n_roots], eigenvectors [nocc*nvirt, n_roots].
// Checks, in order: column count, row count (DimensionMismatch), state index (NumericalError).
ExcitonAnalysis analyze_exciton(const ViewD& eigenvalues, const ViewD& eigenvectors, std::size_t nocc,
                                std::size_t nvirt, std::size_t state_index);

// The analysis of an amplitude matrix given directly.
ExcitonAnalysis analyze_amplitudes(ArrayD x, double energy);

// What analyze_amplitudes holds for an [m, n] matrix besides the matrix itself: the squared amplitudes,
// the decomposition and the two density matrices.
void add_analysis_footprint(memory::Footprint& f, std::size_t m, std::size_t n, const char* rows_argument,
                            const char* cols_argument);

// Whether U diag(s) Vt reproduces `original` with a largest absolute deviation strictly below
// `tolerance` (deviations that are NaN are skipped). Inconsistent shapes give false; consistent ones
// whose product the machine cannot hold are refused (memory::TooLarge).
bool svd_roundtrip_within(const ViewD& u, const ViewD& s, const ViewD& vt, const ViewD& original, double tolerance);

// Decimal text of a*b, exact even when the product does not fit 64 bits.
std::string product_text(std::size_t a, std::size_t b);

}  // namespace tavrel::bse
