/*
 * Builds quadrature grids on the positive imaginary-frequency axis from Gauss-Legendre rules, plus
 * a logarithmic grid and a Legendre-polynomial table. build_frequency_grid turns a kind, parsed
 * from its name by frequency_grid_kind, into the plain [-1, 1] rule, that rule stretched to [0,
 * 100], a rational map of it onto [0, inf) or the log grid, then runs a weight stability check
 * whose result is dropped. gauss_legendre_interval rescales the base rule to [a, b], and
 * legendre_table evaluates P_0..P_n at given nodes by a three-term recurrence in groups, polling
 * for interrupts.
 */
#include "grids/factories.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"

namespace tavrel::grids {

namespace {

constexpr double kLnRange = 13.815510557964274;  // ln(1e6): the decades the logarithmic grid spans
constexpr double kLnStart = 6.907755278982137;   // ln(1e3): its first point is exp(-kLnStart) = 1e-3
constexpr std::size_t kNodesPerGroup = 4;

}  // namespace

std::optional<FrequencyGridKind> frequency_grid_kind(std::string_view name) {
    if (name == "gauss_legendre") return FrequencyGridKind::GaussLegendre;
    if (name == "modified_gl") return FrequencyGridKind::ModifiedGL;
    if (name == "contour_deformation") return FrequencyGridKind::ContourDeformation;
    if (name == "minimax") return FrequencyGridKind::Minimax;
    return std::nullopt;
}

// Maps x in [-1, 1] to t = (x+1)/2 and then omega = t*omega_max/(1-t), so omega_max sits at t =
// 1/2; the weight takes the 1/2 of the first step and the Jacobian omega_max/(1-t)^2. Example: x =
// 0 gives t = 0.5, omega = omega_max, J = 4*omega_max and weight 2*omega_max*w.
FrequencyGrid rational_transform(NodesWeights rule, double omega_max) {
    std::vector<double>& points = rule.nodes;
    std::vector<double>& weights = rule.weights;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double t = (points[i] + 1.0) * 0.5;
        const double v = weights[i] * 0.5;
        const double u = 1.0 - t;
        // A node too close to t = 1, or one whose map is not finite, gets point omega_max and
        // weight 0, so it drops out of every sum.
        double point = omega_max, jacobian = 0.0;
        if (std::abs(u) >= 1e-10) {
            const double omega = t * omega_max / u;
            const double j = omega_max / (u * u);
            if (std::isfinite(omega) && std::isfinite(j)) {
                point = omega;
                jacobian = j;
            } else {
                out::stderr_line("Warning: Non-finite values in rational_transform: t=" + numfmt::display(t) +
                                 ", ω=" + numfmt::display(omega) + ", J=" + numfmt::display(j));
            }
        }
        points[i] = point;
        weights[i] = jacobian * v;
    }
    return {std::move(points), std::move(weights)};
}

FrequencyGrid minimax_log_grid(std::size_t n) {
    // n = 0 gives an empty grid; n = 1 would make s zero and divide by it.
    if (n == 1) throw CoreError::invalid_input("minimax grid needs at least 2 points, got 1");
    FrequencyGrid g{std::vector<double>(n), std::vector<double>(n)};
    if (n == 0) return g;
    const double s = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Equally spaced in ln omega from exp(-kLnStart) at i = 0 to exp(kLnRange - kLnStart) at i
        // = n-1; example n = 3 gives 1e-3, 1 and 1e3.
        g.points[i] = std::exp((static_cast<double>(i) / s) * kLnRange - kLnStart);
        g.weights[i] = 1.0 / s;
    }
    // Trapezoid weights in the index: interior 1/(n-1) and ends half of it, summing to 1; n = 2
    // gives 0.5 and 0.5.
    g.weights.front() = 0.5 / s;
    g.weights.back() = 0.5 / s;
    return g;
}

WeightCheck check_weights_once(std::span<const double> weights) {
    // A new monitor each call, so no state carries from one grid's check to the next.
    QuadratureStabilityMonitor monitor;
    monitor.warning_threshold = 1e6;
    monitor.critical_threshold = 1e10;
    return check_weight_stability(monitor, weights);
}

FrequencyGrid build_frequency_grid(std::size_t n, FrequencyGridKind kind, double omega_max) {
    FrequencyGrid g;
    switch (kind) {
        case FrequencyGridKind::GaussLegendre: {
            NodesWeights rule = gauss_legendre_nodes(n);
            g = {std::move(rule.nodes), std::move(rule.weights)};
            break;
        }
        case FrequencyGridKind::ContourDeformation: {
            NodesWeights rule = gauss_legendre_nodes(n);
            // x -> 50x + 50 maps [-1, 1] onto [0, 100]; the weights scale by the same 50.
            for (double& x : rule.nodes) x = 50.0 * x + 50.0;
            for (double& w : rule.weights) w = 50.0 * w;
            g = {std::move(rule.nodes), std::move(rule.weights)};
            break;
        }
        case FrequencyGridKind::ModifiedGL: {
            g = rational_transform(gauss_legendre_nodes(n), omega_max);
            // This grid reports the check's error text here and is then checked a second time
            // below.
            const WeightCheck first = check_weights_once(g.weights);
            if (!first.ok) out::stderr_line("Warning in grid generation: " + first.error);
            break;
        }
        case FrequencyGridKind::Minimax:
            g = minimax_log_grid(n);
            break;
    }
    (void)check_weights_once(g.weights);  // only its own warning line is reported
    return g;
}

NodesWeights gauss_legendre_interval(std::size_t n, double a, double b) {
    NodesWeights rule = gauss_legendre_nodes(n);
    // Exact comparison: only the literal interval [-1, 1] skips the affine map.
    if (a == -1.0 && b == 1.0) return rule;
    const double h = (b - a) * 0.5;
    const double m = (a + b) * 0.5;
    // Two roundings per node (no fused multiply-add: the build targets no -march with FMA).
    for (double& x : rule.nodes) x = x * h + m;
    for (double& w : rule.weights) w = w * h;
    return rule;
}

Array<double> legendre_table(std::span<const double> nodes) {
    const std::size_t n = nodes.size();
    // Rows for degrees 0..n; with no nodes the table has no columns and the loop does not run.
    Array<double> table({n + 1, n});
    double* p = table.data();
    // Row l holds P_l at every node; a group's four values of one degree advance together.
    for (std::size_t start = 0; start < n; start += kNodesPerGroup) {
        // Polled once per group of four nodes, before that group's columns are filled.
        interrupt::poll();
        const std::size_t end = std::min(n, start + kNodesPerGroup);
        for (std::size_t i = start; i < end; ++i) {
            p[i] = 1.0;
            p[n + i] = nodes[i];
        }
        // Recurrence (l+1)P_{l+1} = (2l+1)x P_l - l P_{l-1}, run up to degree n; example l = 1
        // gives P_2 = 1.5x^2 - 0.5.
        for (std::size_t l = 1; l < n; ++l) {
            const double c1 = static_cast<double>(2 * l + 1) / static_cast<double>(l + 1);
            const double c2 = static_cast<double>(l) / static_cast<double>(l + 1);
            const double* prev = p + (l - 1) * n;
            const double* cur = p + l * n;
            double* next = p + (l + 1) * n;
            for (std::size_t i = start; i < end; ++i) next[i] = (nodes[i] * c1) * cur[i] - prev[i] * c2;
        }
    }
    return table;
}

}  // namespace tavrel::grids
