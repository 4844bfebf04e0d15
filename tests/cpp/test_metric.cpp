// The metric checks and factorisations below the Python entry: the choices the entry never reaches
// (hand-over of a zero pivot, pivot order of equal pivots, empty metrics), the rank thresholds and the
// reconstruction measure with its diagnostic records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "df/metric.hpp"
#include "logging/logging.hpp"

namespace df = tavrel::df;
using tavrel::ArrayD;
using tavrel::CoreError;
using tavrel::ViewD;

namespace {

// Builds a square matrix with d on its diagonal; the checks below read the other elements as zero.
ArrayD diag(const std::vector<double>& d) {
    ArrayD a({d.size(), d.size()});
    for (std::size_t i = 0; i < d.size(); ++i) a(i, i) = d[i];
    return a;
}

ArrayD filled(std::size_t n, double v) {
    ArrayD a({n, n});
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = v;
    return a;
}

// ASSERT_FALSE here only returns from this helper, so a failed init_logging does not stop the
// calling test. The text format makes records searchable as plain lines.
void use_log(const char* directive) {
    for (const char* v : {"VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    setenv("TAVREL_LOG", directive, 1);
    setenv("TAVREL_LOG_FORMAT", "text", 1);
    ASSERT_FALSE(tavrel::logging::init_logging());
}

// Advancing by one from each match also counts overlapping occurrences.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string numerical_message(auto&& f) {
    try {
        f();
    } catch (const CoreError& e) {
        return e.text();
    }
    return "no error";
}

}  // namespace

TEST(Metric, MethodDebugText) {
    EXPECT_EQ(df::CholeskyMethod::standard().debug(), "Standard");
    EXPECT_EQ(df::CholeskyMethod::pivoted(1e-10).debug(), "Pivoted { tolerance: 1e-10 }");
    EXPECT_EQ(df::CholeskyMethod::eigenvalue_decomposition(0.01, 3).debug(),
              "EigenvalueDecomposition { tolerance: 0.01, rank: 3 }");
}

// Pairs are reported in row-major order of the upper triangle, whatever the tiling: (5, 80) comes
// before (5, 100), (6, 10) and (70, 71). The message gives a(5,80) = 0 against a(80,5) = 3.
TEST(Metric, SymmetryReportsTheFirstPairInRowMajorOrder) {
    ArrayD a = diag(std::vector<double>(130, 1.0));
    a(71, 70) = 2.0;   // pair (70, 71), in a later row of tiles
    a(100, 5) = 1.0;   // pair (5, 100)
    a(80, 5) = 3.0;    // pair (5, 80): the first
    a(10, 6) = 4.0;    // pair (6, 10), in the first tile but a later row
    EXPECT_EQ(numerical_message([&] { df::check_symmetry(ViewD(a), 1e-10); }),
              "Numerical error: Matrix not symmetric at [5,80]: 0.000000e0 != 3.000000e0 (diff: 3.00e0)");
    ArrayD b = diag({1.0, 1.0});
    b(0, 1) = 0.25;  // |0.25 - 0| equals the tolerance: passes
    EXPECT_NO_THROW(df::check_symmetry(ViewD(b), 0.25));
    // A NaN difference is not over the tolerance, so it passes even with tolerance 0.
    b(1, 0) = std::nan("");
    EXPECT_NO_THROW(df::check_symmetry(ViewD(b), 0.0));
}

TEST(Metric, PositiveDefiniteAndSingular) {
    const ArrayD tiny = diag({1e-20, 1.0});
    // Condition number is largest over smallest eigenvalue: 1 / 1e-20.
    EXPECT_DOUBLE_EQ(df::check_positive_definite(ViewD(tiny)).condition_number, 1e20);
    // Exactly singular: a zero eigenvalue is not a negative one.
    const ArrayD ones = filled(3, 1.0);
    // The all-ones matrix has eigenvalues 0, 0 and 3, in ascending order. It is accepted, with an
    // infinite condition number.
    const df::Spectrum s = df::check_positive_definite(ViewD(ones));
    EXPECT_TRUE(std::isinf(s.condition_number));
    EXPECT_NEAR(s.eigenvalues.back(), 3.0, 1e-14);
    const ArrayD neg = diag({1.0, -1e-12});
    EXPECT_EQ(numerical_message([&] { df::check_positive_definite(ViewD(neg)); }),
              "Numerical error: Matrix is not positive definite: min eigenvalue = -1.00e-12");
}

TEST(Metric, RankThresholds) {
    struct Case {
        std::vector<double> w;
        std::size_t rank;
    };
    // The threshold is the tolerance times the largest eigenvalue. For {1e-11, 0.5} it is 5e-11,
    // so 1e-11 is dropped, giving rank 1; for {0.002, 1e7} it is 1e-3, so 0.002 is kept. A NaN
    // eigenvalue is never counted.
    for (const Case& c : {Case{{1e-12, 1.0, 2.0}, 2}, Case{{1e-7, 1.0}, 2}, Case{{0.002, 1e7}, 2},
                          Case{{0.5, 0.8}, 2}, Case{{1e-11, 0.5}, 1}, Case{{std::nan(""), 1.0}, 1}})
        EXPECT_EQ(df::detect_rank(c.w, 1e-10), c.rank);
    // An empty list gives +infinity as its minimum, and a list of only NaN gives −infinity as its
    // maximum.
    EXPECT_EQ(df::min_eigenvalue(std::vector<double>{}), std::numeric_limits<double>::infinity());
    EXPECT_EQ(df::max_eigenvalue(std::vector<double>{std::nan("")}), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(df::count_small_eigenvalues(std::vector<double>{1e-6, 9e-7, std::nan(""), -1.0}), 2u);
}

TEST(Metric, RankThresholdRecords) {
    use_log("tavrel_core=debug");
    LogCapture cap;
    df::detect_rank(std::vector<double>{1e-12, 1.0, 2.0}, 1e-10);
    const std::string text = cap.text();
    EXPECT_NE(text.find("Rank detection: max_eigval=2.00e0, min_eigval=1.00e-12, threshold=2.00e-10"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Detected rank: 2/3"), std::string::npos) << text;
}

TEST(Metric, ReconstructionOfAPivotedFactorUndoesThePermutation) {
    df::CholeskyResult r;
    r.L = diag({std::sqrt(3.0), std::sqrt(2.0), 1.0});
    r.method = df::CholeskyMethod::pivoted(1e-10);
    r.rank = 3;
    // Row i of the pivoted factor belongs to metric index permutation[i]: L Lᵀ = diag(3, 2, 1)
    // maps to metric entries 2, 0, 1, which rebuilds diag(2, 1, 3).
    r.permutation = std::vector<std::size_t>{2, 0, 1};
    r.naux = 3;
    const ArrayD metric = diag({2.0, 1.0, 3.0});
    EXPECT_LT(df::check_reconstruction(r, ViewD(metric)), 1e-15);
}

TEST(Metric, ReconstructionOfALargeMetricUsesTheRelativeMeasure) {
    df::CholeskyResult r;
    r.L = diag({1e4, 1.0});
    r.naux = 2;
    ArrayD metric = diag({1e8 * (1 + 1e-8), 1.0});  // largest element ~1e8, relative error 1e-8
    // The only difference is 1 in element (0, 0), and the measure is expected to be 1e-4, that is
    // 1e4 times the relative element error.
    EXPECT_NEAR(df::check_reconstruction(r, ViewD(metric)), 1e-8 * 1e4, 1e-12);
}

TEST(Metric, ReconstructionDiagnostics) {
    use_log("tavrel_core=debug");
    // Each n rebuilds diag(1) against diag(2), an error of 1.0. The summary records are written
    // once each. No "Rank:" line appears, since the result has no rank, and element (7,7) appears
    // only for n = 8.
    for (std::size_t n : {1u, 2u, 7u, 8u}) {
        df::CholeskyResult r;
        r.L = diag(std::vector<double>(n, 1.0));
        r.naux = n;
        const ArrayD metric = diag(std::vector<double>(n, 2.0));
        LogCapture cap;
        EXPECT_EQ(df::check_reconstruction(r, ViewD(metric)), 1.0);
        const std::string text = cap.text();
        EXPECT_EQ(count(text, "Large reconstruction error detected: 1.000e0"), 1u);
        EXPECT_EQ(count(text, "Method: Standard"), 1u);
        EXPECT_EQ(count(text, "L matrix shape: (" + std::to_string(n) + ", " + std::to_string(n) + ")"), 1u);
        EXPECT_EQ(count(text, "Rank: "), 0u);
        EXPECT_EQ(count(text, "Original[0,0]=2.000e0, Reconstructed[0,0]=1.000e0"), 1u);
        EXPECT_EQ(count(text, "Original[1,1]="), n > 1 ? 1u : 0u);
        EXPECT_EQ(count(text, "Original[7,7]="), n > 7 ? 1u : 0u);
    }
    // An exact factor writes nothing.
    df::CholeskyResult r;
    r.L = diag({1.0});
    r.naux = 1;
    const ArrayD one = diag({1.0});
    LogCapture cap;
    EXPECT_EQ(df::check_reconstruction(r, ViewD(one)), 0.0);
    EXPECT_EQ(cap.text(), "");
}

TEST(Metric, PivotedOrderOfEqualPivots) {
    const ArrayD eye = diag({1.0, 1.0, 1.0});
    // Among equal pivots the asserted order is 2, 0, 1.
    df::CholeskyResult r = df::cholesky_pivoted(ViewD(eye), 1e-10, 1.0, {1.0, 1.0, 1.0});
    EXPECT_EQ(*r.permutation, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(*r.rank, 3u);
    EXPECT_EQ(r.method.debug(), "Pivoted { tolerance: 1e-10 }");

    const ArrayD ones = filled(3, 1.0);
    // On the all-ones matrix the first pivot leaves zero diagonals, so the rank is 1 and L is 3 ×
    // 1. factor_in_metric_order keeps that single column.
    r = df::cholesky_pivoted(ViewD(ones), 1e-10, 1e16, {});
    EXPECT_EQ(*r.permutation, (std::vector<std::size_t>{2, 1, 0}));
    ASSERT_EQ(r.L.shape(), (std::vector<std::size_t>{3, 1}));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.L(i, 0), 1.0);
    EXPECT_EQ(df::factor_in_metric_order(std::move(r)).shape(1), 1u);
}

TEST(Metric, PivotedEffectiveTolerance) {
    // kappa > 1e10 with a small diagonal: tau_eff = 1e-8 * d_max, and the pivots below it are dropped.
    const ArrayD a = diag({1e-9, 4.0, 1e-6});
    df::CholeskyResult r = df::cholesky_pivoted(ViewD(a), 1e-10, 4e9 * 10, {});
    EXPECT_EQ(r.method.debug(), "Pivoted { tolerance: 4e-8 }");
    EXPECT_EQ(*r.rank, 2u);
    // kappa > 1e11 and d_min >= 0.1: no relative test; only pivots below max(tau, 1e-14) truncate.
    const ArrayD b = diag({0.5, 1.0, 0.5});
    ArrayD c = b;
    c(1, 0) = c(0, 1) = 0.5 * std::sqrt(2.0) * (1 - 1e-9);  // second pivot ~ 1e-9 * 0.5
    r = df::cholesky_pivoted(ViewD(c), 1e-10, 1e11, {});
    EXPECT_EQ(*r.rank, 3u);
    // kappa = 1e10 exactly is not ill-conditioned: tau_eff = tau.
    r = df::cholesky_pivoted(ViewD(a), 1e-10, 1e10, {});
    EXPECT_EQ(r.method.debug(), "Pivoted { tolerance: 1e-10 }");
}

TEST(Metric, StandardHandsAZeroPivotToThePivotedFactorisation) {
    // Diagonals 0, 1e-10 and −1e-10 are handed to the pivoted method rather than refused.
    for (double d : {0.0, 1e-10, -1e-10}) {
        std::vector<double> w(100, 1.0);
        w[50] = d;
        const ArrayD a = diag(w);
        df::CholeskyResult r = df::cholesky_standard(ViewD(a), 1e-10, 1.0, {});
        EXPECT_EQ(r.method.kind, df::CholeskyMethod::Kind::Pivoted) << d;
        // The relative pivot limit is trace * tau / n = 0.99e-10: a pivot of 1e-10 is kept.
        EXPECT_EQ(*r.rank, d > 0 ? 100u : 99u);
    }
    std::vector<double> w(100, 1.0);
    // A diagonal of −1e-9 is refused with its index, where −1e-10 above was handed on.
    w[7] = -1e-9;
    const ArrayD neg = diag(w);
    EXPECT_EQ(numerical_message([&] { df::cholesky_standard(ViewD(neg), 1e-10, 1.0, {}); }),
              "Numerical error: Matrix is not positive definite: negative diagonal -1.00e-9 at index 7");
}

TEST(Metric, BlockedStandardRefusesSmallPivots) {
    // The index counts over the whole matrix, in the first block of 256 columns and in later ones.
    const std::pair<std::size_t, std::size_t> cases[] = {{101, 70}, {600, 0}, {600, 255}, {600, 256}, {600, 599}};
    // At 101 and 600 functions, a diagonal of 0, 1e-10 or −1 is refused with its index, whereas at
    // 100 functions the zero was handed on. A diagonal of 2e-10 passes, giving a factor with
    // neither rank nor permutation.
    for (const auto& [n, at] : cases) {
        for (double d : {0.0, 1e-10, -1.0}) {
            std::vector<double> w(n, 1.0);
            w[at] = d;
            const ArrayD a = diag(w);
            EXPECT_EQ(numerical_message([&] { df::cholesky_standard(ViewD(a), 1e-10, 1.0, {}); }),
                      "Numerical error: Matrix not positive definite at index " + std::to_string(at))
                << n << " " << at << " " << d;
        }
        std::vector<double> w(n, 1.0);
        w[at] = 2e-10;
        const ArrayD a = diag(w);
        df::CholeskyResult r = df::cholesky_standard(ViewD(a), 1e-10, 1.0, {});
        EXPECT_EQ(r.L(at, at), std::sqrt(2e-10));
        EXPECT_FALSE(r.rank.has_value());
        EXPECT_FALSE(r.permutation.has_value());
    }
}

TEST(Metric, EmptyMetric) {
    const ArrayD empty({0, 0});
    // An empty metric factors to an empty L. The pivoted form still reports rank 0 and an empty
    // permutation.
    df::CholeskyResult s = df::cholesky_standard(ViewD(empty), 1e-10, 1.0, {});
    EXPECT_EQ(s.L.shape(), (std::vector<std::size_t>{0, 0}));
    df::CholeskyResult p = df::cholesky_pivoted(ViewD(empty), 1e-10, 1.0, {});
    EXPECT_EQ(*p.rank, 0u);
    EXPECT_TRUE(p.permutation->empty());
}

TEST(Metric, EigenvalueThresholds) {
    use_log("tavrel_core=debug");
    const ArrayD a = diag({1e-15, 1e-13, 2.0});
    LogCapture cap;
    // With tolerance 1e-16 and condition number 1e9 the threshold is 1e-14, so 1e-15 is dropped
    // and 1e-13 kept: rank 2. All three eigenvalues are still stored, and column 1 comes from
    // eigenvalue index 2, where √2 ≈ 1.414.
    df::CholeskyResult r = df::factorize_by_eigenvalues(ViewD(a), 1e-16, 1e9, {}, 3);
    const std::string text = cap.text();
    EXPECT_NE(text.find("Eigenvalue factorization threshold: 1.00e-14 (condition number: 1.00e9)"), std::string::npos)
        << text;
    EXPECT_EQ(*r.rank, 2u);
    EXPECT_EQ(r.method.debug(), "EigenvalueDecomposition { tolerance: 1e-16, rank: 2 }");
    EXPECT_EQ(r.eigenvalues.size(), 3u);
    EXPECT_NE(text.find("Column 1: idx=2, eigenvalue=2.000e0, sqrt=1.414e0"), std::string::npos) << text;
}
