#include "grids/gauss_legendre.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/interrupt.hpp"
#include "common/pool.hpp"

namespace tavrel::grids {

namespace {

// The final evaluation runs in extended precision: it must resolve P_n near a root, and the weight's
// dependence on the node, to well below the rounding of a double.
using Extended = long double;
static_assert(std::numeric_limits<Extended>::digits > std::numeric_limits<double>::digits,
              "the Gauss-Legendre rule needs a floating-point type wider than double");

// Nodes evaluated together: their recurrences are independent chains, run side by side so that the
// processor overlaps them.
constexpr std::size_t kBatch = 4;
// Rules from this size on run their batches on the pool.
constexpr std::size_t kParallelFrom = 512;
// Newton steps in double precision stop once a step moves the node by at most this (a few units in the
// last place near 1); the step in extended precision finishes it.
constexpr double kNewtonTolerance = 0x1p-50;
constexpr int kMaxNewtonSteps = 12;

constexpr double kPi = 3.14159265358979323846;

// Tricomi's estimate of the h-th largest node, h < n; accurate near 1, where cos is evaluated at a small
// angle.
double upper_estimate(std::size_t n, std::size_t h) {
    const double nn = static_cast<double>(n);
    const double theta = kPi * (4.0 * static_cast<double>(h) + 3.0) / (4.0 * nn + 2.0);
    return (1.0 - 1.0 / (8.0 * nn * nn) + 1.0 / (8.0 * nn * nn * nn)) * std::cos(theta);
}

// For a batch of points x = 1 - t (n >= 1): p = P_n(x) and s = P_{n-1}(x) - x P_n(x), so that
// P_n'(x) = n s / (1 - x^2). The recurrence runs on the differences D_k = P_k - P_{k-1},
//   k D_k = (k - 1) D_{k-1} - (2k - 1) t P_{k-1},   P_k = P_{k-1} + D_k,   s = t P_n - D_n,
// which is the plain recurrence rewritten around x = 1: there P_k changes little from one k to the next
// and t is small and exact, and the rounding stays far below that of the plain form (whose errors in
// P_n near the outermost nodes of large rules reach the weights).
template <class T>
void legendre_values(std::size_t n, const T (&t)[kBatch], T (&p)[kBatch], T (&s)[kBatch]) {
    T pk[kBatch], dk[kBatch];
    for (std::size_t j = 0; j < kBatch; ++j) {
        pk[j] = 1 - t[j];
        dk[j] = -t[j];
    }
    for (std::size_t k = 2; k <= n; ++k) {
        const T a = static_cast<T>(k - 1), b = static_cast<T>(2 * k - 1), c = static_cast<T>(k);
        for (std::size_t j = 0; j < kBatch; ++j) {
            dk[j] = (a * dk[j] - b * t[j] * pk[j]) / c;
            pk[j] += dk[j];
        }
    }
    for (std::size_t j = 0; j < kBatch; ++j) {
        p[j] = pk[j];
        s[j] = t[j] * pk[j] - dk[j];
    }
}

// Nodes h0 .. h0 + count - 1 of the upper half (h-th largest node, h < ceil(n/2)) with their weights.
void upper_nodes(std::size_t n, std::size_t h0, std::size_t count, double* x_out, double* w_out) {
    const std::size_t middle = n % 2 == 1 ? n / 2 : n;  // the node at 0 of an odd rule
    double x[kBatch];
    bool done[kBatch], at_middle[kBatch];
    for (std::size_t j = 0; j < kBatch; ++j) {
        // Lanes past the end repeat the last node; their results are dropped.
        const std::size_t h = h0 + std::min(j, count - 1);
        at_middle[j] = h == middle;
        x[j] = at_middle[j] ? 0.0 : upper_estimate(n, h);
        done[j] = at_middle[j];
    }

    // Newton's method in double precision: x <- x - P_n(x) / P_n'(x).
    const double nn = static_cast<double>(n);
    double t[kBatch], p[kBatch], s[kBatch];
    for (int step = 0; step < kMaxNewtonSteps && !std::all_of(done, done + kBatch, [](bool d) { return d; }); ++step) {
        for (std::size_t j = 0; j < kBatch; ++j) t[j] = 1.0 - x[j];
        legendre_values(n, t, p, s);
        for (std::size_t j = 0; j < kBatch; ++j) {
            if (done[j]) continue;
            const double dx = p[j] * (t[j] * (2.0 - t[j])) / (nn * s[j]);
            x[j] -= dx;
            done[j] = std::fabs(dx) <= kNewtonTolerance;
        }
    }

    // One evaluation in extended precision at xe = 1 - te, te = 1 - x (exact for x >= 2^-11, where it
    // matters; below, xe is the point next to x where te is exact). d = P_n(xe) / P_n'(xe) is the
    // distance from xe to the root r = xe - d, resolved far below the spacing of doubles. The weight
    // 2 / F with F(x) = (1 - x^2) P_n'(x)^2 is taken at the root by Taylor's expansion in d: Legendre's
    // equation gives the derivatives of P_n from P_n and P_n', and with u = 1 - x^2
    //   F(xe) / F(r) = 1 + 2 xe d / u + (1 + xe^2 - (n (n + 1) + 2) u) (d / u)^2 + O((d / u)^3).
    // The weight changes by a relative 2 / u per unit of x, which near +-1 is large: evaluating it at
    // the rounded node alone would lose digits there.
    Extended te[kBatch], pe[kBatch], se[kBatch];
    for (std::size_t j = 0; j < kBatch; ++j) te[j] = 1 - static_cast<Extended>(x[j]);
    legendre_values(n, te, pe, se);
    const Extended ne = static_cast<Extended>(n);
    for (std::size_t j = 0; j < count; ++j) {
        const Extended xe = 1 - te[j], u = te[j] * (2 - te[j]);
        const Extended dp = ne * se[j] / u;
        // The middle node of an odd rule is 0 by symmetry; its P_n(0) is 0 up to rounding.
        const Extended d = at_middle[j] ? 0 : pe[j] / dp, r = d / u;
        x_out[j] = static_cast<double>(xe - d);
        const Extended second = (1 + xe * xe - (ne * (ne + 1) + 2) * u) * r * r;
        w_out[j] = static_cast<double>(2 / (u * dp * dp) * (1 + 2 * xe * r + second));
    }
}

}  // namespace

double gauss_legendre_node_estimate(std::size_t n, std::size_t k) {
    return k >= n / 2 ? upper_estimate(n, n - 1 - k) : -upper_estimate(n, k);
}

GaussLegendreRule gauss_legendre(std::size_t n) {
    GaussLegendreRule rule{std::vector<double>(n), std::vector<double>(n)};
    const std::size_t half = (n + 1) / 2, batches = (half + kBatch - 1) / kBatch;
    // Batch b writes the nodes h = b kBatch ... of the upper half and their mirror images.
    auto batch = [&](std::size_t b) {
        const std::size_t h0 = b * kBatch, count = std::min(kBatch, half - h0);
        double x[kBatch], w[kBatch];
        upper_nodes(n, h0, count, x, w);
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t h = h0 + j;
            rule.nodes[h] = -x[j];
            rule.weights[h] = w[j];
            rule.nodes[n - 1 - h] = x[j];  // the middle node of an odd rule ends as +0
            rule.weights[n - 1 - h] = w[j];
        }
    };
    if (n < kParallelFrom) {
        for (std::size_t b = 0; b < batches; ++b) batch(b);
    } else {
        // O(n^2) work in all: large rules answer Ctrl-C between rounds of batches.
        pool::parallel_for_in_rounds(batches, batch, [] { interrupt::poll(); });
    }
    return rule;
}

}  // namespace tavrel::grids
