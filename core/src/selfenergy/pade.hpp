// Continued-fraction (Thiele) continuation of the imaginary-axis self-energy to real energies. Each
// orbital row is fitted through a fixed subset of its imaginary-axis points:
//   S(x) = a0 / (1 + a1 (x - z0) / (1 + a2 (x - z1) / ( ... / (1 + a_{n-1} (x - z_{n-2})))))
#pragma once

#include <cstddef>
#include <vector>

#include "common/array.hpp"

namespace tavrel::selfenergy {

struct PadeFit {
    ArrayZ coeff;      // [n_pade, norbs]: column p holds a_0 ... a_{n_pade-1} of row p
    ArrayZ omega_fit;  // [norbs, n_pade]: row p holds the support points of row p
};

// Columns of an imaginary-axis row used as support points: 1, 7, 13, ... below min(nw_sigma, 40), then
// steps of 4 from the last of them + 4 while below nw_sigma; an odd count loses its last column.
std::vector<std::size_t> pade_support_columns(std::size_t nw_sigma);

// `count` of the given support columns spread evenly over them, the first and the last included: column
// j of the result is columns[round(j (n - 1) / (count - 1))] (halves rounded up), n = columns.size(). All
// columns when there are no more than `count` (or `count` is below 2). A fraction through fewer points
// spread over the same frequencies is far better conditioned on the real axis far from the Fermi level.
std::vector<std::size_t> spread_support_columns(const std::vector<std::size_t>& columns, std::size_t count);

// Fits every row of sigma [norbs, nw_sigma] at the points omega (same shape) through the columns of
// pade_support_columns(nw_sigma). Never fails.
PadeFit fit_pade_thiele_diag(const ArrayZ& sigma, const ArrayZ& omega);
// The same through the given columns (each below nw_sigma; InvalidInput otherwise).
PadeFit fit_pade_thiele_diag(const ArrayZ& sigma, const ArrayZ& omega, const std::vector<std::size_t>& columns);

// Thiele reciprocal differences a_0 ... a_{n-1} of the values y at the points z (at least n of them).
std::vector<cplx> compute_thiele_coefficients(const std::vector<cplx>& y, const std::vector<cplx>& z);

// Value of the continued fraction at the real point x. `points` and `coeffs` may be strided (stride in
// elements); `points` needs n - 1 entries for n >= 2 coefficients.
cplx evaluate_pade_thiele(const cplx* points, std::size_t point_stride, const cplx* coeffs, std::size_t coeff_stride,
                          std::size_t n, double x);

// Row p of a fit evaluated at x.
cplx evaluate_pade_row(const PadeFit& fit, std::size_t p, double x);

}  // namespace tavrel::selfenergy
