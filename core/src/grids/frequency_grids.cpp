/*
 * Builds the grids declared in the header from one Gauss-Legendre rule on [-1, 1], which
 * gauss_legendre_nodes supplies and generate_imaginary_axis_grid maps in place; the Chebyshev grid
 * comes from closed forms instead. check_grid_size refuses a size first by the fixed limit, then
 * by memory. check_weight_stability reduces a weight set to its max/min ratio and adds it to the
 * caller's monitor, so its history and maximum accumulate across calls.
 */
#include "grids/frequency_grids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "grids/gauss_legendre.hpp"

namespace tavrel::grids {

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

std::optional<std::string> grid_size_error(std::string_view argument, std::size_t n) {
    if (n < kGridSizeLimit) return std::nullopt;
    return std::string(argument) + " must be below 2**31, got " + std::to_string(n);
}

void check_grid_size(std::string_view argument, std::size_t n, std::size_t arrays) {
    // The limit throws first, so memory::require only sees n below 2^31. It is asked for n
    // elements of `arrays` doubles each, e.g. 16 bytes per element for two arrays.
    if (const auto err = grid_size_error(argument, n)) throw CoreError::invalid_input(*err);
    memory::require(memory::bytes_of(n, arrays * sizeof(double)), "argument '" + std::string(argument) + "'");
}

NodesWeights gauss_legendre_nodes(std::size_t n) {
    if (n == 0) throw CoreError::invalid_input("Number of nodes must be positive");
    if (n == 1) return {{0.0}, {2.0}};
    if (n == 2) {
        const double x = 1.0 / std::sqrt(3.0);
        return {{-x, x}, {1.0, 1.0}};
    }
    GaussLegendreRule rule = gauss_legendre(n);
    return {std::move(rule.nodes), std::move(rule.weights)};
}

double pyscf_frequency(double x, double x0) {
    if (std::abs(1.0 - x) < 1e-14) return 1e12;
    return ((x + 1.0) * x0) / (1.0 - x);
}

double pyscf_weight(double w, double x, double x0) {
    if (std::abs(1.0 - x) < 1e-14) return 0.0;
    return ((w + w) * x0) / ((1.0 - x) * (1.0 - x));
}

ImaginaryAxisGrid generate_imaginary_axis_grid(std::size_t n, AxisTransform transform) {
    NodesWeights rule = gauss_legendre_nodes(n);
    // points and weights alias the rule's own vectors, which are rewritten node by node and then
    // moved into the result. t and w are copied out first because points[i] is overwritten before
    // weights[i] is computed.
    std::vector<double>& points = rule.nodes;
    std::vector<double>& weights = rule.weights;
    const double p = transform.parameter;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = points[i], w = weights[i];
        switch (transform.kind) {
            case AxisTransform::Kind::Linear: {
                const double g = 0.5 * p;
                points[i] = g + g * t;
                weights[i] = w * g;
                break;
            }
            case AxisTransform::Kind::Tan: {
                // a lies in (-π/4, π/4), so the point lies in (0, p). The weight is w times the
                // map's derivative π p / (8 cos² a); e.g. t = 0 gives point p/2 and weight π p w /
                // 8.
                const double a = t * kPi / 4.0;
                const double c = std::cos(a);
                points[i] = (std::tan(a) + 1.0) * p * 0.5;
                weights[i] = (kPi * p * 0.125 / (c * c)) * w;
                break;
            }
            case AxisTransform::Kind::DoubleExp: {
                if (std::abs(1.0 - t) < 1e-10) {
                    points[i] = 1e10 * p;
                    weights[i] = w * std::min(1e10 * p, 1e20);
                } else {
                    // r = (1 + t)/(1 - t), clamped to [1e-10, 1e10], gives the point p r. The
                    // factor 2p/(1 - t)^2 is capped at 1e20 before w multiplies it; e.g. t = 0
                    // gives point p and weight 2 p w.
                    const double r = std::max(std::min(std::abs((1.0 + t) / (1.0 - t)), 1e10), 1e-10);
                    points[i] = p * std::exp(std::log(r));
                    weights[i] = w * std::min(2.0 * p / ((1.0 - t) * (1.0 - t)), 1e20);
                }
                break;
            }
        }
    }
    return {transform, std::move(points), std::move(weights), n};
}

ChebyshevGrid generate_chebyshev_grid(std::size_t n) {
    // With θ_i = (2i + 1)π/(2n) and x_i = -cos θ_i, the node polynomial is ±2^(1-n) T_n, whose derivative
    // at a node gives 1 / prod_{j != i} (x_i - x_j) = (-1)^(n-1+i) 2^(n-1) sin θ_i / n. The common factor
    // 2^(n-1)/n is a finite double up to n = 1035; beyond, the weights are divided by it (what remains is
    // (-1)^(n-1+i) sin θ_i), which leaves the barycentric formula unchanged. The sine is taken of the
    // angle on the near side of π/2, so mirrored nodes get the same magnitude.
    ChebyshevGrid g{{}, {}, n};
    if (n == 0) return g;
    g.points.reserve(n);
    g.weights.reserve(n);
    const double two_n = 2.0 * static_cast<double>(n);
    const double inv_n = 1.0 / static_cast<double>(n);
    // exact holds when 2^(n-1)/n is a finite double, i.e. n ≤ 1035. Capping the exponent at 2048
    // only keeps it within int, since every larger n overflows anyway.
    const bool exact = std::isfinite(std::ldexp(inv_n, static_cast<int>(std::min<std::size_t>(n, 2048)) - 1));
    constexpr std::size_t kBlock = std::size_t{1} << 20;  // points between interrupt checks
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        interrupt::poll();
        const std::size_t i1 = std::min(i0 + kBlock, n);
        for (std::size_t i = i0; i < i1; ++i) {
            g.points.push_back(-std::cos((static_cast<double>(2 * i + 1) * kPi) / two_n));
            const std::size_t k = std::min(i, n - 1 - i);
            const double s = std::sin((static_cast<double>(2 * k + 1) * kPi) / two_n);
            // E.g. n = 3: magnitudes 4 s / 3 with signs +, -, + give 2/3, -4/3, 2/3 at -cos(π/6),
            // 0, cos(π/6).
            const double magnitude = exact ? std::ldexp(s * inv_n, static_cast<int>(n - 1)) : s;
            g.weights.push_back((n - 1 + i) % 2 == 0 ? magnitude : -magnitude);
        }
    }
    return g;
}

WeightCheck check_weight_stability(QuadratureStabilityMonitor& monitor, std::span<const double> weights) {
    double w_max = -std::numeric_limits<double>::infinity(), w_min = std::numeric_limits<double>::infinity();
    for (double w : weights) {
        // NaN weights are skipped. With none left, w_max stays -inf and w_min +inf, so κ is NaN;
        // it is recorded, passes both threshold comparisons and returns ok.
        if (std::isnan(w)) continue;
        w_max = std::max(w_max, w);
        w_min = std::min(w_min, w);
    }
    // Any zero, negative or -inf weight returns here with condition 0, before the monitor is
    // touched.
    if (w_min <= 0.0) return {false, 0.0, "Non-positive weights detected"};
    const double kappa = w_max / w_min;
    monitor.condition_history.push_back(kappa);
    if (kappa > monitor.max_condition) monitor.max_condition = kappa;
    // Critical is tested before warning, so κ above the critical threshold fails without the
    // warning line. E.g. weights {0.5, 2} give κ = 4, which is recorded and ok with the default
    // thresholds.
    if (kappa > monitor.critical_threshold)
        return {false, kappa, "Critical: Weight condition " + numfmt::exp(kappa, 2) + " exceeds threshold"};
    if (kappa > monitor.warning_threshold) out::stderr_line("Warning: High weight condition number " + numfmt::exp(kappa, 2));
    return {true, kappa, {}};
}

}  // namespace tavrel::grids
