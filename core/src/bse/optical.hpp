// Optical response of BSE-TDA excitations: transition dipoles, oscillator strengths and broadened
// absorption spectra.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/array.hpp"

namespace tavrel::bse {

// Electronvolts per Hartree of the exciton analysis and the absorption spectrum.
inline constexpr double kHartreeToEv = 27.2114;

struct OscillatorStrengths {
    std::vector<double> f;  // [n_roots]
    ArrayD dipoles;         // [n_roots, 3]: d = X^T mu
    double f_sum = 0.0;
};

// eigenvalues [n_roots] (Hartree), eigenvectors [n_trans, n_roots], transition_dipoles [n_trans, 3].
// f_n = (2/3) E_n |d_n|^2. Shapes are checked first (DimensionMismatch), then every energy must be
// finite and non-negative (NumericalError, first failing index).
OscillatorStrengths oscillator_strengths(const ViewD& eigenvalues, const ViewD& eigenvectors,
                                         const ViewD& transition_dipoles);

enum class LineShape { Lorentzian, Gaussian };

// Case-insensitive "lorentzian" / "gaussian"; anything else is nullopt.
std::optional<LineShape> parse_line_shape(std::string_view text);
const char* line_shape_name(LineShape shape);

struct Spectrum {
    std::vector<double> energies;     // Hartree
    std::vector<double> energies_ev;  // energies * kHartreeToEv
    std::vector<double> intensities;
};

// Sum of unnormalised lines f_k L(omega - E_k) on an even grid of n_points. gamma = broadening_ev /
// kHartreeToEv is the half width at half maximum of the Lorentzian gamma / (d^2 + gamma^2) and the
// standard deviation of the Gaussian exp(-d^2 / (2 gamma^2)). Without `range` the grid spans the
// excitations with a margin max(0.2 (E_max - E_min), 5 gamma), never below 0; a non-empty grid then
// needs at least one eigenvalue that is not NaN (InvalidInput otherwise). Unequal lengths are a
// DimensionMismatch.
Spectrum absorption_spectrum(const ViewD& eigenvalues, const ViewD& oscillator_strengths,
                             std::optional<std::pair<double, double>> range, std::size_t n_points,
                             double broadening_ev, LineShape shape);

}  // namespace tavrel::bse
