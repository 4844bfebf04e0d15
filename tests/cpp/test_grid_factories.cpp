// The Legendre table of a rule, which Python never sees (create_optimized_gl_grid returns only its
// flag): values against closed forms, the roots of P_n, and the discrete orthogonality of the rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/error.hpp"
#include "grids/factories.hpp"
#include "grids/frequency_grids.hpp"

using namespace tavrel;

TEST(LegendreTable, OnePointHasTheRowsOneAndZero) {
    const auto rule = grids::gauss_legendre_nodes(1);
    const Array<double> t = grids::legendre_table(rule.nodes);
    ASSERT_EQ(t.shape(), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(t(0, 0), 1.0);
    EXPECT_EQ(t(1, 0), 0.0);
}

class LegendreTableSizes : public testing::TestWithParam<std::size_t> {};

// Whole and partial groups of four nodes.
INSTANTIATE_TEST_SUITE_P(Rules, LegendreTableSizes, testing::Values(2, 3, 4, 5, 8, 9, 30));

TEST_P(LegendreTableSizes, ValuesRootsAndOrthogonality) {
    const std::size_t n = GetParam();
    const auto rule = grids::gauss_legendre_nodes(n);
    const Array<double> t = grids::legendre_table(rule.nodes);
    ASSERT_EQ(t.shape(), (std::vector<std::size_t>{n + 1, n}));
    for (std::size_t i = 0; i < n; ++i) {
        const double x = rule.nodes[i];
        EXPECT_EQ(t(0, i), 1.0);
        EXPECT_EQ(t(1, i), x);
        EXPECT_NEAR(t(2, i), (3 * x * x - 1) / 2, 1e-15);
        if (n >= 3) EXPECT_NEAR(t(3, i), (5 * x * x * x - 3 * x) / 2, 1e-15);
        EXPECT_NEAR(t(n, i), 0.0, 1e-13) << "the nodes are the roots of P_n";
    }
    // sum_i w_i P_l(x_i) P_m(x_i) = 2 / (2l + 1) delta_lm, exact for l + m <= 2n - 1
    for (std::size_t l = 0; l <= n; ++l) {
        for (std::size_t m = 0; m <= l && l + m < 2 * n; ++m) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += rule.weights[i] * t(l, i) * t(m, i);
            EXPECT_NEAR(s, l == m ? 2.0 / static_cast<double>(2 * l + 1) : 0.0, 1e-13) << l << " " << m;
        }
    }
}

TEST(MinimaxLogGrid, OnePointIsRefused) {
    try {
        grids::minimax_log_grid(1);
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(e.text(), "Invalid input: minimax grid needs at least 2 points, got 1");
    }
}
