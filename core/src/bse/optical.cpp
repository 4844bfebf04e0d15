/*
 * Turns BSE-TDA excitation energies and eigenvectors into oscillator strengths, and excitation
 * energies and strengths into a broadened absorption spectrum on an even energy grid.
 * oscillator_strengths checks the shapes, charges its memory, validates every energy and only then
 * contracts the eigenvectors with the transition dipoles in one matrix product.
 * absorption_spectrum takes a given energy range or derives one from the non-NaN eigenvalues, then
 * sums one Lorentzian or Gaussian line per root at each grid point. row_major lets the dipole
 * product read either view's own memory or a row-major copy.
 */
#include "bse/optical.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "linalg/dense.hpp"

namespace tavrel::bse {

namespace {

// Row-major data of a 2-D view: the view's own memory when it is C-contiguous, else a copy.
const double* row_major(const ViewD& v, ArrayD& storage) {
    // No copy is made here, so storage stays empty and the pointer lives as long as the view's
    // memory.
    if (v.c_contiguous()) return v.ptr();
    // The returned pointer belongs to storage, so the caller must keep storage alive for as long
    // as it uses the pointer; x_store and mu_store below outlive the product.
    storage = v.to_owned();
    return storage.data();
}

// max that ignores a NaN operand (returns the other one).
double max_ignoring_nan(double a, double b) {
    // A NaN gamma, from a NaN broadening, therefore leaves the margin at 0.2 of the energy span
    // instead of making it NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

}  // namespace

OscillatorStrengths oscillator_strengths(const ViewD& eigenvalues, const ViewD& eigenvectors,
                                         const ViewD& transition_dipoles) {
    const std::size_t n_roots = eigenvalues.shape(0);
    const std::size_t n_trans = eigenvectors.shape(0), cols = eigenvectors.shape(1);
    const std::size_t mu_rows = transition_dipoles.shape(0), mu_cols = transition_dipoles.shape(1);
    if (cols != n_roots)
        throw CoreError::dimension_mismatch("Eigenvalues length " + std::to_string(n_roots) +
                                            " != eigenvectors columns " + std::to_string(cols));
    if (n_trans != mu_rows)
        throw CoreError::dimension_mismatch("Eigenvectors rows " + std::to_string(n_trans) +
                                            " != transition_dipoles rows " + std::to_string(mu_rows));
    if (mu_cols != 3)
        throw CoreError::dimension_mismatch("Transition dipoles must have 3 components (x,y,z), got " +
                                            std::to_string(mu_cols));
    // The strengths and contracted dipoles, and row-major copies of strided matrices; refused before the
    // eigenvalues are scanned.
    memory::Footprint need;
    // Four doubles per root: f and the three dipole components.
    need.add(4 * sizeof(double), {{"eigenvalues", n_roots}});
    if (!eigenvectors.c_contiguous()) need.add(sizeof(double), {{"eigenvectors", n_trans}, {"eigenvectors", cols}});
    if (!transition_dipoles.c_contiguous()) need.add(3 * sizeof(double), {{"transition_dipoles", mu_rows}});
    need.require();
    // All energies are scanned before anything is allocated, and the first bad index is reported;
    // an energy of exactly zero passes.
    for (std::size_t n = 0; n < n_roots; ++n) {
        const double e = eigenvalues(n);
        if (!std::isfinite(e))
            throw CoreError::numerical("Non-finite eigenvalue at index " + std::to_string(n) + ": " +
                                       numfmt::display(e));
        if (e < 0.0)
            throw CoreError::numerical("Negative eigenvalue at index " + std::to_string(n) + ": " +
                                       numfmt::display(e) + " (BSE-TDA should give positive energies)");
    }

    OscillatorStrengths out{std::vector<double>(n_roots), ArrayD({n_roots, 3}), 0.0};
    ArrayD x_store, mu_store;
    const double* x = row_major(eigenvectors, x_store);
    const double* mu = row_major(transition_dipoles, mu_store);
    // d [n_roots, 3] = X^T [n_roots, n_trans] * mu [n_trans, 3]
    linalg::gemm(true, false, n_roots, 3, n_trans, 1.0, x, n_roots, mu, 3, 0.0, out.dipoles.data(), 3);
    constexpr double two_thirds = 2.0 / 3.0;
    for (std::size_t n = 0; n < n_roots; ++n) {
        const double dx = out.dipoles(n, 0), dy = out.dipoles(n, 1), dz = out.dipoles(n, 2);
        const double s = (dx * dx + dy * dy) + dz * dz;
        // Example: E = 0.5 Hartree and d = (1, 0, 0) give f = 0.5 * 2/3 * 1 = 1/3.
        out.f[n] = (eigenvalues(n) * two_thirds) * s;
        out.f_sum += out.f[n];
    }
    return out;
}

std::optional<LineShape> parse_line_shape(std::string_view text) {
    // ASCII lower-casing decides the comparison exactly as a full Unicode mapping would: no non-ASCII
    // character lower-cases to a letter of the two accepted names.
    std::string lower(text);
    // Only the bytes A to Z change, so "GAUSSIAN" and "Gaussian" both match and every other byte
    // is compared as it is.
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "lorentzian") return LineShape::Lorentzian;
    if (lower == "gaussian") return LineShape::Gaussian;
    return std::nullopt;
}

const char* line_shape_name(LineShape shape) {
    // Every value other than Lorentzian is named "gaussian".
    return shape == LineShape::Lorentzian ? "lorentzian" : "gaussian";
}

Spectrum absorption_spectrum(const ViewD& eigenvalues, const ViewD& oscillator_strengths,
                             std::optional<std::pair<double, double>> range, std::size_t n_points,
                             double broadening_ev, LineShape shape) {
    const std::size_t n_roots = eigenvalues.shape(0), n_f = oscillator_strengths.shape(0);
    if (n_roots != n_f)
        throw CoreError::dimension_mismatch("Eigenvalues length " + std::to_string(n_roots) +
                                            " != oscillator_strengths length " + std::to_string(n_f));
    // The copies of both arrays, refused before they are scanned; the spectrum once the range is known.
    memory::Footprint need;
    need.add(sizeof(double), {{"eigenvalues", n_roots}}).add(sizeof(double), {{"oscillator_strengths", n_f}}).require();
    // Example: 0.1 eV gives gamma = 0.1 / 27.2114, about 3.675e-3 Hartree.
    const double gamma = broadening_ev / kHartreeToEv;
    const double gamma2 = gamma * gamma;

    double lo, hi;
    if (range) {
        lo = range->first;
        hi = range->second;
    } else {
        double e_min = std::numeric_limits<double>::infinity();
        double e_max = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < n_roots; ++k) {
            const double e = eigenvalues(k);
            // NaN energies are skipped, but infinite ones still set the bounds.
            if (std::isnan(e)) continue;
            if (e < e_min) e_min = e;
            if (e > e_max) e_max = e;
        }
        // e_min > e_max only when no non-NaN value was seen; an empty grid needs no range, so it
        // is allowed.
        if (e_min > e_max && n_points > 0)
            throw CoreError::invalid_input(
                "energy_range must be given when eigenvalues holds no value to derive it from (empty or all NaN)");
        // Example: energies from 0.2 to 0.4 with gamma = 0.01 give margin = max(0.04, 0.05) =
        // 0.05, so lo = 0.15 and hi = 0.45.
        const double margin = max_ignoring_nan(0.2 * (e_max - e_min), 5.0 * gamma);
        lo = max_ignoring_nan(e_min - margin, 0.0);
        hi = e_max + margin;
    }

    need.add(3 * sizeof(double), {{"n_points", n_points}}).require();
    Spectrum out{std::vector<double>(n_points), std::vector<double>(n_points), std::vector<double>(n_points, 0.0)};
    // One point sits at lo. Example: lo = 0.15, hi = 0.45 and 4 points give a step of 0.1, so the
    // grid is 0.15, 0.25, 0.35, 0.45.
    const double step = n_points >= 2 ? (hi - lo) / static_cast<double>(n_points - 1) : 0.0;
    for (std::size_t i = 0; i < n_points; ++i) out.energies[i] = lo + static_cast<double>(i) * step;

    // The views are copied once into plain vectors, so the inner loops read them directly at every
    // grid point.
    std::vector<double> e(n_roots), f(n_roots);
    for (std::size_t k = 0; k < n_roots; ++k) {
        e[k] = eigenvalues(k);
        f[k] = oscillator_strengths(k);
    }
    for (std::size_t i = 0; i < n_points; ++i) {
        const double w = out.energies[i];
        double sum = 0.0;
        if (shape == LineShape::Lorentzian) {
            for (std::size_t k = 0; k < n_roots; ++k) {
                const double d = w - e[k];
                // Each line peaks at f_k / gamma when omega = E_k, because the lines are not
                // normalised.
                sum += f[k] * (gamma / (d * d + gamma2));
            }
        } else {
            for (std::size_t k = 0; k < n_roots; ++k) {
                const double d = w - e[k];
                // Each line peaks at f_k when omega = E_k; (d * -0.5 * d) / gamma2 is -d^2 / (2
                // gamma^2).
                sum += std::exp((d * -0.5 * d) / gamma2) * f[k];
            }
        }
        out.intensities[i] = sum;
        out.energies_ev[i] = w * kHartreeToEv;
    }
    return out;
}

}  // namespace tavrel::bse
