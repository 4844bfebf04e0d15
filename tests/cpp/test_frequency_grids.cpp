// The grid services behind the Python grid functions: the written-out small rules, the imaginary-axis
// maps and the Chebyshev grid on their closed forms, and the weight conditioning check, whose inputs
// Python cannot choose.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "grids/frequency_grids.hpp"

namespace g = tavrel::grids;

namespace {

std::string error_text(auto&& f) {
    // Returns "no error" rather than an empty string when f returns normally.
    try {
        f();
    } catch (const tavrel::CoreError& e) {
        return e.text();
    }
    return "no error";
}

}  // namespace

TEST(FrequencyGrids, SmallRules) {
    EXPECT_EQ(error_text([] { g::gauss_legendre_nodes(0); }), "Invalid input: Number of nodes must be positive");
    // One node sits at 0 with weight 2, the length of [-1, 1]; the three-point weights 5/9 + 8/9 +
    // 5/9 also give 2.
    const g::NodesWeights one = g::gauss_legendre_nodes(1);
    EXPECT_EQ(one.nodes, std::vector<double>{0.0});
    EXPECT_EQ(one.weights, std::vector<double>{2.0});
    const g::NodesWeights two = g::gauss_legendre_nodes(2);
    // The two-point nodes +-1/sqrt(3) are compared exactly, bit for bit.
    EXPECT_EQ(two.nodes[1], 0.5773502691896258);
    EXPECT_EQ(two.nodes[0], -0.5773502691896258);
    EXPECT_EQ(two.weights, (std::vector<double>{1.0, 1.0}));
    const g::NodesWeights three = g::gauss_legendre_nodes(3);
    EXPECT_NEAR(three.nodes[2], std::sqrt(0.6), 1e-16);
    EXPECT_NEAR(std::abs(three.nodes[1]), 0.0, 1e-16);
    EXPECT_NEAR(three.weights[0], 5.0 / 9.0, 1e-16);
    EXPECT_NEAR(three.weights[1], 8.0 / 9.0, 1e-16);
    // Larger rules are checked only for ascending nodes and a weight sum of 2, with a tolerance
    // that grows with n.
    for (std::size_t n : {10u, 100u, 1000u}) {
        const g::NodesWeights r = g::gauss_legendre_nodes(n);
        EXPECT_TRUE(std::is_sorted(r.nodes.begin(), r.nodes.end()));
        EXPECT_NEAR(std::accumulate(r.weights.begin(), r.weights.end(), 0.0), 2.0, 1e-15 * n);
    }
}

TEST(FrequencyGrids, SizeRefusal) {
    // 2^31 = 2147483648 is the first size refused.
    EXPECT_EQ(error_text([] { g::check_grid_size("n_points", std::size_t{1} << 31, 2); }),
              "Invalid input: n_points must be below 2**31, got 2147483648");
    EXPECT_NO_THROW(g::check_grid_size("n_points", 1000, 2));
}

TEST(FrequencyGrids, ImaginaryAxisMaps) {
    using K = g::AxisTransform::Kind;
    // Linear maps [-1, 1] onto [0, 10] as 5(1 + x), so the nodes are 5 -+ 5/sqrt(3) and each unit
    // weight scales to 5.
    const g::ImaginaryAxisGrid lin = g::generate_imaginary_axis_grid(2, {K::Linear, 10.0});
    EXPECT_NEAR(lin.points[0], 5.0 - 5.0 / std::sqrt(3.0), 1e-14);
    EXPECT_NEAR(lin.points[1], 5.0 + 5.0 / std::sqrt(3.0), 1e-14);
    EXPECT_EQ(lin.weights, (std::vector<double>{5.0, 5.0}));
    // The Tan weights add up to the length 7, and every point stays inside (0, 7).
    const g::ImaginaryAxisGrid tan = g::generate_imaginary_axis_grid(40, {K::Tan, 7.0});
    EXPECT_NEAR(std::accumulate(tan.weights.begin(), tan.weights.end(), 0.0), 7.0, 1e-12);
    EXPECT_GT(tan.points.front(), 0.0);
    EXPECT_LT(tan.points.back(), 7.0);
    // The expected values fit w -> (1 + x)/(1 - x) with weight w * 2/(1 - x)^2: the single node x
    // = 0 with weight 2 gives point 1 and weight 4, and x = -+1/sqrt(3) gives the pair below.
    const g::ImaginaryAxisGrid de1 = g::generate_imaginary_axis_grid(1, {K::DoubleExp, 1.0});
    EXPECT_EQ(de1.points, std::vector<double>{1.0});
    EXPECT_EQ(de1.weights, std::vector<double>{4.0});
    const g::ImaginaryAxisGrid de2 = g::generate_imaginary_axis_grid(2, {K::DoubleExp, 1.0});
    const double s = 1.0 / std::sqrt(3.0);
    EXPECT_NEAR(de2.points[0], (1 - s) / (1 + s), 1e-15);
    EXPECT_NEAR(de2.points[1], (1 + s) / (1 - s), 1e-14);
    EXPECT_NEAR(de2.weights[0], 2 / ((1 + s) * (1 + s)), 1e-15);
    EXPECT_NEAR(de2.weights[1], 2 / ((1 - s) * (1 - s)), 1e-13);
    // A parameter of 0 collapses every point and weight to zero.
    const g::ImaginaryAxisGrid zero = g::generate_imaginary_axis_grid(5, {K::DoubleExp, 0.0});
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::abs(zero.points[i]) + std::abs(zero.weights[i]), 0.0);
    EXPECT_EQ(error_text([] { g::generate_imaginary_axis_grid(0, {K::Tan, 1.0}); }),
              "Invalid input: Number of nodes must be positive");
}

TEST(FrequencyGrids, ChebyshevGrid) {
    EXPECT_EQ(g::generate_chebyshev_grid(0).points.size(), 0u);
    const g::ChebyshevGrid one = g::generate_chebyshev_grid(1);
    // Exact doubles are pinned, so any change in how the points are computed shows here.
    EXPECT_EQ(one.points[0], -6.123233995736766e-17);
    EXPECT_EQ(one.weights[0], 1.0);
    const g::ChebyshevGrid two = g::generate_chebyshev_grid(2);
    EXPECT_EQ(two.points[0], -0.7071067811865476);
    EXPECT_EQ(two.points[1], 0.7071067811865475);
    // The two weights have opposite signs.
    EXPECT_NEAR(two.weights[0], -0.7071067811865475, 1e-15);
    EXPECT_NEAR(two.weights[1], 0.7071067811865475, 1e-15);
}

TEST(FrequencyGrids, WeightStability) {
    struct Case {
        std::vector<double> w;
        bool ok;
        const char* error;
        const char* stderr_text;
        std::size_t history;
    };
    // The condition is the largest weight over the smallest. Above 1e6 it prints a warning in the
    // form 1.00e7 but passes, at 1e11 it fails, and a non-positive weight fails before anything
    // enters the history.
    for (const Case& c : {Case{{1.0, 1e7}, true, "", "Warning: High weight condition number 1.00e7\n", 1},
                          Case{{1.0, 1e11}, false, "Critical: Weight condition 1.00e11 exceeds threshold", "", 1},
                          Case{{1.0, 0.0}, false, "Non-positive weights detected", "", 0},
                          Case{{1.0, -2.0}, false, "Non-positive weights detected", "", 0},
                          Case{{1.0, 1e6}, true, "", "", 1},  // on the threshold: not above it
                          Case{{2.0, std::nan(""), 4.0}, true, "", "", 1},
                          Case{{}, true, "", "", 1}}) {
        g::QuadratureStabilityMonitor m;
        testing::internal::CaptureStderr();
        const g::WeightCheck r = g::check_weight_stability(m, c.w);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(m.condition_history.size(), c.history);
    }
    g::QuadratureStabilityMonitor m;
    g::check_weight_stability(m, std::vector<double>{1.0, 1e11});
    EXPECT_EQ(m.max_condition, 1e11);
    // An empty list gives a NaN condition, which leaves max_condition at 1e11, though the history
    // still grows by one.
    EXPECT_TRUE(std::isnan(g::check_weight_stability(m, std::vector<double>{}).condition));
    EXPECT_EQ(m.max_condition, 1e11);
    EXPECT_EQ(m.condition_history.size(), 2u);
    const g::NodesWeights ten = g::gauss_legendre_nodes(10);
    g::QuadratureStabilityMonitor fresh;
    // The 10-point rule's weights give a condition near 4.4326, well under the warning level.
    EXPECT_NEAR(g::check_weight_stability(fresh, ten.weights).condition, 4.4326, 1e-4);
}
