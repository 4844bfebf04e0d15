/*
 * Fits each self-energy row with a Thiele continued fraction through chosen imaginary-axis support
 * columns, then evaluates it at real points. Support columns come from pade_support_columns or
 * from the caller, possibly thinned by spread_support_columns. compute_thiele_coefficients gives
 * the coefficients and evaluate_pade_thiele folds the fraction from the innermost term outward.
 * Near-zero denominators are replaced by a large constant instead of being divided through.
 */
#include "selfenergy/pade.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.hpp"
#include "common/thiele.hpp"

namespace tavrel::selfenergy {

namespace {
// Magnitudes below kTiny count as zero denominators; kHuge is substituted for the quotient in that
// case.
constexpr double kTiny = 1e-14;
const cplx kHuge(1e10, 0.0);
}  // namespace

std::vector<std::size_t> pade_support_columns(std::size_t nw) {
    std::vector<std::size_t> cols;
    // For nw >= 2 the first loop always pushes column 1, so cols.back() below has an element to
    // read.
    if (nw < 2) return cols;
    const std::size_t first_end = std::min<std::size_t>(nw, 40);
    // Example: nw = 50 gives 1, 7, 13, 19, 25, 31, 37, then 41, 45, 49, which is ten columns. nw =
    // 2 gives only [1], and the odd count empties it.
    for (std::size_t c = 1; c < first_end; c += 6) cols.push_back(c);
    for (std::size_t c = cols.back() + 4; c < nw; c += 4) cols.push_back(c);
    if (cols.size() % 2 == 1) cols.pop_back();
    return cols;
}

std::vector<cplx> compute_thiele_coefficients(const std::vector<cplx>& y, const std::vector<cplx>& z) {
    const std::size_t n = y.size();
    if (n == 0) return {};
    if (z.size() < n)
        throw CoreError::invalid_input("Thiele fit needs " + std::to_string(n) + " points, got " +
                                       std::to_string(z.size()));
    std::vector<cplx> a(y);
    // The lambda forms one reciprocal difference, (pivot - v) / (dz v), and returns kHuge when |dz
    // v| is below kTiny.
    thiele::sweep(a, z.data(), [](cplx pivot, cplx v, cplx dz) {
        const cplx den = dz * v;
        if (std::hypot(den.real(), den.imag()) < kTiny) return kHuge;
        return (pivot - v) / den;
    });
    return a;
}

cplx evaluate_pade_thiele(const cplx* points, std::size_t ps, const cplx* coeffs, std::size_t cs, std::size_t n,
                          double x) {
    if (n == 0) return cplx(0.0, 0.0);
    if (n == 1) return coeffs[0];
    const cplx xc(x, 0.0);
    // The innermost term a_{n-1} (x - z_{n-2}) starts the fold. For n = 2 the loop does not run,
    // because k starts at 0.
    cplx big_x = coeffs[(n - 1) * cs] * (xc - points[(n - 2) * ps]);
    for (std::size_t k = n - 2; k >= 1; --k) {
        const cplx t = 1.0 + big_x;
        if (std::hypot(t.real(), t.imag()) < kTiny)
            big_x = kHuge;
        else
            big_x = coeffs[k * cs] * (xc - points[(k - 1) * ps]) / t;
    }
    const cplx t = 1.0 + big_x;
    // When 1 + X is negligible, a0 is returned instead of dividing by a near-zero value.
    if (std::hypot(t.real(), t.imag()) < kTiny) return coeffs[0];
    return coeffs[0] / t;
}

std::vector<std::size_t> spread_support_columns(const std::vector<std::size_t>& columns, std::size_t count) {
    const std::size_t n = columns.size();
    if (count < 2 || n <= count) return columns;
    std::vector<std::size_t> out(count);
    // The integer form rounds j(n - 1)/(count - 1) half up. Example: n = 10, count = 4 gives 0, 3,
    // 6 and 9 (9.5 rounds down to 9 here, since the exact quotient for j = 3 is 9).
    for (std::size_t j = 0; j < count; ++j) out[j] = columns[(2 * j * (n - 1) + (count - 1)) / (2 * (count - 1))];
    return out;
}

PadeFit fit_pade_thiele_diag(const ArrayZ& sigma, const ArrayZ& omega) {
    if (sigma.ndim() != 2) throw CoreError::invalid_input("continued-fraction fit: sigma must be two-dimensional");
    return fit_pade_thiele_diag(sigma, omega, pade_support_columns(sigma.shape(1)));
}

PadeFit fit_pade_thiele_diag(const ArrayZ& sigma, const ArrayZ& omega, const std::vector<std::size_t>& cols) {
    if (sigma.ndim() != 2 || omega.ndim() != 2 || omega.shape(0) < sigma.shape(0) ||
        omega.shape(1) < sigma.shape(1))
        throw CoreError::invalid_input("continued-fraction fit: omega must cover the rows and columns of sigma");
    const std::size_t norbs = sigma.shape(0), nw = sigma.shape(1);
    for (std::size_t c : cols)
        if (c >= nw)
            throw CoreError::invalid_input("continued-fraction fit: support column " + std::to_string(c) +
                                           " is not below nw_sigma = " + std::to_string(nw));
    const std::size_t npade = cols.size();
    // coeff is [npade, norbs] with one column per row, while omega_fit is [norbs, npade] with one
    // row per row of sigma.
    PadeFit fit{ArrayZ({npade, norbs}), ArrayZ({norbs, npade})};
    // With no support columns, both arrays have a zero extent and the fit evaluates to zero.
    if (npade == 0) return fit;
    std::vector<cplx> y(npade), z(npade);
    for (std::size_t p = 0; p < norbs; ++p) {
        for (std::size_t k = 0; k < npade; ++k) {
            y[k] = sigma(p, cols[k]);
            z[k] = omega(p, cols[k]);
            fit.omega_fit(p, k) = z[k];
        }
        const std::vector<cplx> a = compute_thiele_coefficients(y, z);
        for (std::size_t k = 0; k < npade; ++k) fit.coeff(k, p) = a[k];
    }
    return fit;
}

cplx evaluate_pade_row(const PadeFit& fit, std::size_t p, double x) {
    const std::size_t npade = fit.coeff.shape(0), norbs = fit.coeff.shape(1);
    check_index(p, norbs, "continued-fraction row");
    // The support points of row p are contiguous (stride 1), and its coefficients run down column
    // p of coeff (stride norbs).
    return evaluate_pade_thiele(fit.omega_fit.data() + p * npade, 1, fit.coeff.data() + p, norbs, npade, x);
}

}  // namespace tavrel::selfenergy
