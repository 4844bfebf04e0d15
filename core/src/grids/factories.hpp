// The frequency grids module tavrel hands out: the four grid kinds of create_frequency_grid with their
// weight checks, the Gauss-Legendre rule on any interval [a, b], and the table of Legendre polynomial
// values at the nodes of a rule.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "grids/frequency_grids.hpp"

namespace tavrel::grids {

enum class FrequencyGridKind {
    GaussLegendre,       // "gauss_legendre": the rule on [-1, 1]
    ModifiedGL,          // "modified_gl": the rule mapped rationally onto [0, inf)
    ContourDeformation,  // "contour_deformation": the rule on [0, 100]
    Minimax,             // "minimax": logarithmic points from 1e-3 to 1e3 with trapezoid weights
};

// The kind of an exact (case-sensitive) name; nullopt for any other text.
std::optional<FrequencyGridKind> frequency_grid_kind(std::string_view name);

struct FrequencyGrid {
    std::vector<double> points;
    std::vector<double> weights;
};

// The rule on [-1, 1] moved to t = (x + 1) / 2 on [0, 1] and mapped by ω = t Ω / (1 - t), weight
// v Ω / (1 - t)^2 (v = w / 2), with Ω = omega_max. A node with |1 - t| < 1e-10 gets point Ω and weight 0;
// so does a node whose ω or Jacobian is not finite, which also writes "Warning: Non-finite values in
// rational_transform: t=..., ω=..., J=..." to standard error.
FrequencyGrid rational_transform(NodesWeights rule, double omega_max);

// n points exp((i / (n - 1)) ln(1e6) - ln(1e3)), from 1e-3 to 1e3, with the trapezoid weights of the
// normalised index (1/(n - 1), halved at both ends). n = 0 gives empty arrays; n = 1 has no such grid:
// CoreError InvalidInput "minimax grid needs at least 2 points, got 1".
FrequencyGrid minimax_log_grid(std::size_t n);

// A fresh QuadratureStabilityMonitor (thresholds 1e6 and 1e10) on `weights`.
WeightCheck check_weights_once(std::span<const double> weights);

// The n-point grid of `kind` (omega_max is read by ModifiedGL only). The weights are checked with a
// fresh monitor; a ModifiedGL grid is checked once more before that, and a failure of that first check
// writes "Warning in grid generation: <error>" to standard error. The grid is returned as computed
// whatever the checks find. The rule's CoreError for n = 0 (Gauss-Legendre kinds).
FrequencyGrid build_frequency_grid(std::size_t n, FrequencyGridKind kind, double omega_max);

// The n-point Gauss-Legendre rule on [a, b]: for exactly a = -1 and b = 1 the rule itself, otherwise the
// nodes x h + m and the weights w h with h = (b - a) / 2, m = (a + b) / 2 (a product, then a separate
// sum). a > b gives descending nodes and negative weights. The rule's CoreError for n = 0.
NodesWeights gauss_legendre_interval(std::size_t n, double a, double b);

// P_l(x_i) for l = 0 ... n and the n given nodes: a row-major [n + 1, n] table, filled by the three-term
// recurrence four nodes at a time.
Array<double> legendre_table(std::span<const double> nodes);

}  // namespace tavrel::grids
