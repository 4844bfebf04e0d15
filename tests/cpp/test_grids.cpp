// The Gauss-Legendre rule on [-1, 1]: closed forms, exactness, symmetry, high-precision values of a
// large rule and the node estimates. (Python checks the rule against NumPy through the self-energy grid.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "grids/gauss_legendre.hpp"

using tavrel::grids::gauss_legendre;
using tavrel::grids::gauss_legendre_node_estimate;

namespace {

constexpr double kUlp = 0x1p-52;

double integral_of_power(std::size_t j) { return j % 2 == 1 ? 0.0 : 2.0 / static_cast<double>(j + 1); }

}  // namespace

TEST(GaussLegendre, SmallRulesInClosedForm) {
    EXPECT_TRUE(gauss_legendre(0).nodes.empty());
    EXPECT_EQ(gauss_legendre(1).nodes, std::vector<double>{0.0});
    EXPECT_EQ(gauss_legendre(1).weights, std::vector<double>{2.0});

    const auto two = gauss_legendre(2);
    const double a = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(two.nodes[0], -a, kUlp);
    EXPECT_NEAR(two.nodes[1], a, kUlp);
    EXPECT_NEAR(two.weights[0], 1.0, 2 * kUlp);

    const auto three = gauss_legendre(3);
    const double b = std::sqrt(0.6);
    EXPECT_NEAR(three.nodes[0], -b, kUlp);
    EXPECT_EQ(three.nodes[1], 0.0);
    EXPECT_FALSE(std::signbit(three.nodes[1]));
    EXPECT_NEAR(three.weights[0], 5.0 / 9.0, 2 * kUlp);
    EXPECT_NEAR(three.weights[1], 8.0 / 9.0, 2 * kUlp);
}

class GaussLegendreSizes : public testing::TestWithParam<std::size_t> {};

// Sizes on both sides of the switch to the pool (512), odd and even.
INSTANTIATE_TEST_SUITE_P(Rules, GaussLegendreSizes,
                         testing::Values(1, 2, 3, 4, 5, 9, 16, 47, 100, 511, 512, 513, 1000));

TEST_P(GaussLegendreSizes, AscendingSymmetricPositiveAndSummingToTwo) {
    const std::size_t n = GetParam();
    const auto r = gauss_legendre(n);
    ASSERT_EQ(r.nodes.size(), n);
    ASSERT_EQ(r.weights.size(), n);
    EXPECT_GT(r.nodes.front(), -1.0);
    EXPECT_LT(r.nodes.back(), 1.0);
    for (std::size_t k = 0; k + 1 < n; ++k) EXPECT_LT(r.nodes[k], r.nodes[k + 1]) << k;
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(r.nodes[n - 1 - k], -r.nodes[k]) << k;
        EXPECT_EQ(r.weights[n - 1 - k], r.weights[k]) << k;
        EXPECT_GT(r.weights[k], 0.0) << k;
    }
    EXPECT_NEAR(std::accumulate(r.weights.begin(), r.weights.end(), 0.0), 2.0, 2.0 * kUlp * static_cast<double>(n));
}

TEST_P(GaussLegendreSizes, NodeEstimatesAreCloserThanHalfTheSpacing) {
    // What counting nodes against a threshold with the estimates relies on.
    const std::size_t n = GetParam();
    const auto r = gauss_legendre(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double below = k > 0 ? r.nodes[k] - r.nodes[k - 1] : 1.0 + r.nodes[k];
        const double above = k + 1 < n ? r.nodes[k + 1] - r.nodes[k] : 1.0 - r.nodes[k];
        EXPECT_LT(std::fabs(gauss_legendre_node_estimate(n, k) - r.nodes[k]), 0.5 * std::min(below, above)) << k;
    }
}

TEST(GaussLegendre, ExactForDegreeBelow2nAndNotBeyond) {
    // sum_k w_k x_k^j = int_-1^1 x^j dx for j <= 2n - 1; for x^(2n) the rule misses by the integral of the
    // square of the monic Legendre polynomial, 2^(2n+1) (n!)^4 / ((2n + 1) ((2n)!)^2).
    for (std::size_t n = 1; n <= 10; ++n) {
        const auto r = gauss_legendre(n);
        auto quadrature = [&](std::size_t j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += r.weights[k] * std::pow(r.nodes[k], static_cast<double>(j));
            return s;
        };
        for (std::size_t j = 0; j < 2 * n; ++j)
            EXPECT_NEAR(quadrature(j), integral_of_power(j), 4 * kUlp) << n << " " << j;
        const double nn = static_cast<double>(n), nf = std::tgamma(nn + 1.0), n2f = std::tgamma(2.0 * nn + 1.0);
        const double miss = std::ldexp(nf * nf * nf * nf, static_cast<int>(2 * n + 1)) /
                            (static_cast<double>(2 * n + 1) * n2f * n2f);
        EXPECT_NEAR(integral_of_power(2 * n) - quadrature(2 * n), miss, 1e-6 * miss) << n;
    }
}

TEST(GaussLegendre, LargeRuleAgreesWithHighPrecisionValues) {
    // Node k of the 30000-point rule and its weight, from Newton's method on the recurrence in 70-digit
    // decimal arithmetic. The outermost weights change by a relative 2 / (1 - x^2) ~ 3e8 per unit of x,
    // so they test the final step in extended precision.
    struct Value {
        std::size_t k;
        double x, w;
    };
    const Value values[] = {
        {29999, 9.9999999678722600485080667e-1, 8.2450155669517113436532882e-9},
        {29998, 9.9999998307208523804336830e-1, 1.9192826718528340577408511e-8},
        {22500, 7.0713454809869583501437265e-1, 7.4043907025192608434969711e-5},
        {15000, 5.2359004878552816553064087e-5, 1.0471800966141203308966030e-4},
    };
    const auto r = gauss_legendre(30000);
    for (const Value& v : values) {
        EXPECT_NEAR(r.nodes[v.k], v.x, std::max(std::fabs(v.x), 0.5) * kUlp) << v.k;
        EXPECT_NEAR(r.weights[v.k], v.w, 2 * kUlp * v.w) << v.k;
        EXPECT_EQ(r.nodes[29999 - v.k], -r.nodes[v.k]);
    }
}
