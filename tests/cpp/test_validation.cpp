/*
 * Tests the bootstrap confidence interval, its index helpers, uniform index draws and the
 * mean-absolute-deviation kernels. The interval is checked bit for bit against a one-thread
 * recomputation in which replicate j draws from replicate_stream(seed, j), so the thread count
 * cannot change it. The MAD kernels are checked against sums written out in their exact addition
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "validation/gw100.hpp"
#include "validation/statistics.hpp"

namespace val = tavrel::validation;
namespace pool = tavrel::pool;

namespace {

// Non-negative deviations, |N(0,1)| * 0.1, reproducible from the seed.
std::vector<double> deviations(std::size_t n, std::uint64_t seed) {
    tavrel::rng::ChaCha12 g(seed);
    std::vector<double> d(n);
    for (double& x : d) x = std::fabs(tavrel::rng::standard_normal(g)) * 0.1;
    return d;
}

// The interval recomputed one replicate after another on this thread, with a full sort.
val::ConfidenceInterval sequential(const std::vector<double>& d, std::uint64_t b, double level, std::uint64_t seed) {
    std::vector<double> reps(b);
    for (std::uint64_t j = 0; j < b; ++j) {
        tavrel::rng::ChaCha12 g = val::replicate_stream(seed, j);
        reps[j] = val::bootstrap_mad_replicate(d, g);
    }
    std::sort(reps.begin(), reps.end());
    // For level 0.95, alpha is 0.025; with b = 1000 the bounds are the sorted replicates at
    // indices 25 and 975.
    const double alpha = (1.0 - level) * 0.5;
    return {reps[val::percentile_index(alpha, b)], reps[val::percentile_index(1.0 - alpha, b)]};
}

// Each test runs in its own process: the pool is built here with the given size.
void expect_independent_of_threads(std::size_t threads) {
    // The pool is built with the given size first. Pool size and result must then be independent.
    ASSERT_FALSE(pool::build_global(threads, 0));
    ASSERT_EQ(pool::current_num_threads(), threads);
    const std::vector<double> d = deviations(997, 42);
    // b = 1 gives both indices 0, so the lower and upper bounds coincide.
    for (const std::uint64_t b : {1u, 7u, 1000u, 2503u}) {
        const val::ConfidenceInterval want = sequential(d, b, 0.95, 0x5eed);
        const val::ConfidenceInterval got = val::bootstrap_interval(d, b, 0.95, 0x5eed);
        EXPECT_EQ(got.lower, want.lower) << b;
        EXPECT_EQ(got.upper, want.upper) << b;
    }
}

}  // namespace

TEST(ValidationBootstrap, OneThreadGivesTheSequentialInterval) { expect_independent_of_threads(1); }
TEST(ValidationBootstrap, EightThreadsGiveTheSequentialInterval) { expect_independent_of_threads(8); }

TEST(ValidationBootstrap, SeedsDecideTheDraws) {
    const std::vector<double> d = deviations(300, 1);
    // The same seed must reproduce both bounds; a different seed must change at least one.
    const val::ConfidenceInterval a = val::bootstrap_interval(d, 200, 0.9, 7), b = val::bootstrap_interval(d, 200, 0.9, 7);
    const val::ConfidenceInterval c = val::bootstrap_interval(d, 200, 0.9, 8);
    EXPECT_EQ(a.lower, b.lower);
    EXPECT_EQ(a.upper, b.upper);
    EXPECT_TRUE(a.lower != c.lower || a.upper != c.upper);
    EXPECT_LT(a.lower, a.upper);
}

TEST(ValidationBootstrap, PercentileIndices) {
    const auto at = [](double level, std::uint64_t b) {
        const double alpha = (1.0 - level) * 0.5;
        return std::pair{val::percentile_index(alpha, b), val::percentile_index(1.0 - alpha, b)};
    };
    EXPECT_EQ(at(0.95, 1000), (std::pair<std::uint64_t, std::uint64_t>{25, 975}));
    // Indices truncate: 0.025 * 100 = 2.5 gives 2, and 97.5 gives 97.
    EXPECT_EQ(at(0.95, 100), (std::pair<std::uint64_t, std::uint64_t>{2, 97}));
    // In double, 1 - 0.9 is slightly below 0.1, so alpha * 1000 falls just under 50 and truncates
    // to 49.
    EXPECT_EQ(at(0.9, 1000), (std::pair<std::uint64_t, std::uint64_t>{49, 950}));
    EXPECT_EQ(at(0.95, 1), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(val::percentile_index(0.025, 100), 2u);
    EXPECT_EQ(val::percentile_index(0.975, 100), 97u);
    // Negatives and NaN clamp to 0, values too large clamp to the maximum, and fractions truncate.
    EXPECT_EQ(val::saturating_index(-1.0), 0u);
    EXPECT_EQ(val::saturating_index(std::nan("")), 0u);
    EXPECT_EQ(val::saturating_index(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(val::saturating_index(2.9999), 2u);
}

TEST(ValidationBootstrap, UniformIndicesCoverTheRangeEvenly) {
    tavrel::rng::ChaCha12 g(3);
    std::vector<int> counts(7, 0);
    // 70000 draws over 7 buckets expect 10000 each, with a margin of 500, which is 5%.
    for (int k = 0; k < 70000; ++k) ++counts.at(val::uniform_index(g, 7));
    for (int c : counts) EXPECT_NEAR(c, 10000, 500);
    EXPECT_EQ(val::uniform_index(g, 1), 0u);
    const std::uint64_t big = (std::uint64_t{1} << 63) + 1;  // rejection is frequent here
    for (int k = 0; k < 100; ++k) EXPECT_LT(val::uniform_index(g, big), big);
}

TEST(ValidationKernels, VectorKernelFollowsTheLaneOrder) {
    if (!val::vector_path_available()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    // n = 1 to 41 covers every tail length 0 to 3, including sizes with no full group of four.
    for (std::size_t n = 1; n <= 41; ++n) {
        const std::vector<double> c = deviations(n, n), r = deviations(n, n + 100);
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        // The reference keeps four lane sums over full groups, combines them as ((l0+l1)+l2)+l3,
        // then adds the tail in index order.
        for (std::size_t b = 0; b < n / 4; ++b)
            for (std::size_t j = 0; j < 4; ++j) lanes[j] += std::fabs(c[4 * b + j] - r[4 * b + j]);
        double t = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
        for (std::size_t i = 4 * (n / 4); i < n; ++i) t += std::fabs(c[i] - r[i]);
        EXPECT_EQ(val::compute_mad_vectorized(c, r), t / static_cast<double>(n)) << n;
        // compute_mad must give the same bits, so on a processor with the vector path it follows
        // the lane order.
        EXPECT_EQ(val::compute_mad(c, r), t / static_cast<double>(n)) << n;
    }
}

TEST(ValidationKernels, ScalarKernelIsTheIndexOrderSum) {
    const std::vector<double> c = deviations(13, 5), r = deviations(13, 6);
    double s = 0.0;
    // The scalar kernel is the plain index-order sum divided by n. A NaN input carries through to
    // the result.
    for (std::size_t i = 0; i < c.size(); ++i) s += std::fabs(c[i] - r[i]);
    EXPECT_EQ(val::compute_mad_scalar(c, r), s / 13.0);
    const std::vector<double> nan = {1.0, std::nan("")}, zeros = {0.0, 0.0};
    EXPECT_TRUE(std::isnan(val::compute_mad_scalar(nan, zeros)));
}
