// Frequency grids of the analytic-continuation front end: the Gauss-Legendre rule as the grid functions
// hand it out, its maps onto the imaginary axis, the Chebyshev points with barycentric weights, and the
// conditioning check of quadrature weights.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::grids {

// Grid sizes from 2**31 on are refused, whatever the machine, before anything is built: no grid of that
// size fits in memory, and the rules cost O(n^2).
inline constexpr std::size_t kGridSizeLimit = std::size_t{1} << 31;

// "<argument> must be below 2**31, got <n>" for a size at or above the limit, else nothing.
std::optional<std::string> grid_size_error(std::string_view argument, std::size_t n);

// grid_size_error as CoreError InvalidInput; then the machine's memory for `arrays` float64 arrays of n
// elements (memory::TooLarge naming the argument).
void check_grid_size(std::string_view argument, std::size_t n, std::size_t arrays);

struct NodesWeights {
    std::vector<double> nodes;    // ascending on (-1, 1)
    std::vector<double> weights;  // weights[i] belongs to nodes[i]
};

// The n-point Gauss-Legendre rule on [-1, 1]. n = 0: CoreError InvalidInput "Number of nodes must be
// positive". n = 1 and n = 2 are written out (the two-point node is 1.0 / sqrt(3.0)); larger rules come
// from grids::gauss_legendre, whose nodes and weights are within about one unit in the last place of the
// exact ones.
NodesWeights gauss_legendre_nodes(std::size_t n);

// ---- element maps of a rule on [-1, 1] ----------------------------------------------------------

// ω = x0 (1 + x) / (1 - x) and its weight 2 w x0 / (1 - x)^2 (the imaginary-frequency convention of
// PySCF's GW); a node within 1e-14 of 1 gives ω = 1e12 and weight 0.
double pyscf_frequency(double x, double x0);
double pyscf_weight(double w, double x, double x0);
// The linear map onto [0, omega_max].
inline double linear_frequency(double x, double omega_max) { return ((x + 1.0) * omega_max) * 0.5; }
inline double linear_weight(double w, double omega_max) { return w * (omega_max * 0.5); }

// ---- imaginary-axis and Chebyshev grids ----------------------------------------------------------

struct AxisTransform {
    enum class Kind { Linear, Tan, DoubleExp };
    Kind kind;
    double parameter;  // omega_max for Linear and Tan, the scale for DoubleExp
};

struct ImaginaryAxisGrid {
    AxisTransform transform;
    std::vector<double> points;
    std::vector<double> weights;
    std::size_t n_points;
};
// The Gauss-Legendre rule mapped by `transform`; the rule's error for n = 0.
ImaginaryAxisGrid generate_imaginary_axis_grid(std::size_t n, AxisTransform transform);

struct ChebyshevGrid {
    std::vector<double> points;   // -cos((2i + 1) pi / (2n)), ascending
    std::vector<double> weights;  // barycentric: 1 / prod_{j != i} (x_i - x_j), see below
    std::size_t n_points;
};
// The n Chebyshev points of the first kind with their barycentric weights from the closed form
// (-1)^(n-1+i) 2^(n-1) sin θ_i / n, θ_i = (2i + 1)π/(2n). Up to n = 1035 these are the weights
// 1 / prod_{j != i} (x_i - x_j) themselves; for larger n, where those exceed the double range, the weights
// are divided by their common factor 2^(n-1)/n. O(n), with interrupt checks between blocks of points.
ChebyshevGrid generate_chebyshev_grid(std::size_t n);

// ---- weight conditioning -------------------------------------------------------------------------

struct QuadratureStabilityMonitor {
    std::vector<double> condition_history;
    double warning_threshold = 1e6;
    double critical_threshold = 1e10;
    double max_condition = 0.0;
};

struct WeightCheck {
    bool ok;
    double condition;   // max / min weight (NaN for an empty set)
    std::string error;  // when not ok: "Non-positive weights detected" or "Critical: Weight condition ..."
};
// Records the condition number of the weights in the monitor; an ill-conditioned set writes
// "Warning: High weight condition number <κ>" to standard error.
WeightCheck check_weight_stability(QuadratureStabilityMonitor& monitor, std::span<const double> weights);

}  // namespace tavrel::grids
