// The AO-to-MO transformation's internals that Python cannot reach: the chunk sizes of both parallel
// paths, the path choice under switched-off settings, the blocked path's records, and the range
// arithmetic against a direct sum (Python compares the entries with numpy.einsum).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "common/pool.hpp"
#include "df/mo_transform.hpp"
#include "df/parallel.hpp"
#include "logging/logging.hpp"

namespace df = tavrel::df;
using tavrel::ArrayD;
using tavrel::ViewD;

namespace {

struct Problem {
    std::size_t n_ao, n_occ, n_vir, n_aux;
    ArrayD j3c, c_occ, c_vir;
};

Problem random_problem(std::size_t n_ao, std::size_t n_occ, std::size_t n_vir, std::size_t n_aux, unsigned seed = 7) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Problem p{n_ao, n_occ, n_vir, n_aux, ArrayD({n_ao, n_ao, n_aux}), ArrayD({n_ao, n_occ}), ArrayD({n_ao, n_vir})};
    for (auto* a : {&p.j3c, &p.c_occ, &p.c_vir})
        for (std::size_t k = 0; k < a->size(); ++k) (*a)[k] = normal(gen);
    return p;
}

// iaP by the defining sum, in long double.
std::vector<double> direct(const Problem& p) {
    std::vector<double> r(p.n_occ * p.n_vir * p.n_aux);
    for (std::size_t i = 0; i < p.n_occ; ++i)
        for (std::size_t a = 0; a < p.n_vir; ++a)
            for (std::size_t q = 0; q < p.n_aux; ++q) {
                long double s = 0;
                for (std::size_t mu = 0; mu < p.n_ao; ++mu)
                    for (std::size_t nu = 0; nu < p.n_ao; ++nu)
                        s += static_cast<long double>(p.c_occ(mu, i)) * p.c_vir(nu, a) * p.j3c(mu, nu, q);
                r[(i * p.n_vir + a) * p.n_aux + q] = static_cast<double>(s);
            }
    return r;
}

void expect_close(const ArrayD& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-11 * (1 + std::fabs(want[k]))) << k;
}

void use_log(const char* directive) {
    for (const char* v : {"VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    setenv("TAVREL_LOG", directive, 1);
    ASSERT_FALSE(tavrel::logging::init_logging());
}

}  // namespace

TEST(MoTransform, CacheChunkSizes) {
    const df::BlockingStrategy def = df::default_blocking(), large = df::blocking_for_aux(1001);
    EXPECT_EQ(df::cache_chunk_size(def, 100, 500), 83u);  // 838,860 -> 838,848 elements
    EXPECT_EQ(df::cache_chunk_size(def, 10, 60), 59u);    // 6000 -> 5952
    EXPECT_EQ(df::cache_chunk_size(large, 300, 2000), 27u);
    EXPECT_EQ(df::cache_chunk_size(def, 2000, 100), 1u);  // at least one function
    EXPECT_EQ(df::cache_chunk_size(def, 0, 70), 70u);     // no AOs: one chunk
    df::BlockingStrategy l1 = def;
    l1.target_cache_level = 1;  // 26,214 -> 3276 elements
    EXPECT_EQ(df::cache_chunk_size(l1, 10, 1000), 32u);
    l1.cache_line_size = 0;  // treated as one element
    EXPECT_EQ(df::cache_chunk_size(l1, 10, 1000), 32u);
}

TEST(MoTransform, BlockedChunkSizes) {
    df::MoTransformConfig c;
    EXPECT_EQ(df::blocked_chunk_size(100, 10, 90, 300, c), 300u);     // 42,016 clamped to 1000, then n_aux
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 3000, c), 420u);  // 9,520,000 bytes per function
    EXPECT_EQ(df::blocked_chunk_size(10000, 100, 900, 3000, c), 10u);  // lower clamp
    c.memory_limit_gb = -4.0;
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 3000, c), 420u);
    c.memory_limit_gb = std::nan("");
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 3000, c), 10u);
    c.memory_limit_gb = 1e300;
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 3000, c), 1000u);
    EXPECT_EQ(df::blocked_chunk_size(0, 0, 5, 300, c), 300u);  // empty problem: no division by zero
    c.memory_limit_gb = 1e-9;
    c.min_chunk_size = 0;  // a chunk is never empty while there is something to transform
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 3000, c), 1u);
    EXPECT_EQ(df::blocked_chunk_size(1000, 100, 900, 0, c), 0u);
}

// Every path and a range of any offset against the defining sum; a tensor that is not symmetric in its AO
// indices tells the two contractions apart.
TEST(MoTransform, PathsAgreeWithTheDefiningSum) {
    const Problem p = random_problem(9, 3, 5, 130);
    const ViewD j(p.j3c), o(p.c_occ), v(p.c_vir);
    const std::vector<double> want = direct(p);
    expect_close(df::transform_mo_sequential(j, o, v), want);
    df::MoTransformConfig blocked;
    blocked.use_parallel = false;
    blocked.min_chunk_size = 7;
    blocked.memory_limit_gb = 1e-9;  // chunks of 7: 19 chunks, the last of 4
    expect_close(df::transform_mo_blocked(j, o, v, blocked), want);
    expect_close(df::transform_mo_3center_parallel_optimized(j, o, v, std::nullopt, std::nullopt), want);

    for (auto [p0, p1] : {std::pair<std::size_t, std::size_t>{5, 4}, {120, 131}})
        EXPECT_THROW(df::transform_mo_chunk(j, o, v, p0, p1), tavrel::CoreError) << p0 << " " << p1;
    const ArrayD block = df::transform_mo_chunk(j, o, v, 40, 47);
    ASSERT_EQ(block.shape(), (std::vector<std::size_t>{15, 7}));
    for (std::size_t t = 0; t < 15; ++t)
        for (std::size_t k = 0; k < 7; ++k) EXPECT_NEAR(block(t, k), want[t * 130 + 40 + k], 1e-11);
}

// With the parallel path off, n_aux = 100 runs sequentially and 101 blocked; with both off, sequentially.
TEST(MoTransform, PathChoiceWithSwitchedOffSettings) {
    use_log("tavrel_core=debug");
    struct Case {
        std::size_t n_aux;
        bool use_parallel, use_blocking;
        const char* expected;
    };
    for (const Case& c : {Case{100, false, true, "Using BLAS-optimized sequential transformation"},
                          Case{101, false, true, "Using blocked parallel transformation"},
                          Case{101, false, false, "Using BLAS-optimized sequential transformation"},
                          Case{51, true, false, "Parallel MO transformation: "}}) {
        const Problem p = random_problem(4, 2, 2, c.n_aux);
        df::MoTransformConfig config;
        config.use_parallel = c.use_parallel;
        config.use_blocking = c.use_blocking;
        LogCapture cap;
        df::transform_mo_3center_with_config(ViewD(p.j3c), ViewD(p.c_occ), ViewD(p.c_vir), config);
        EXPECT_NE(cap.text().find(c.expected), std::string::npos) << c.n_aux << "\n" << cap.text();
    }
}

TEST(MoTransform, BlockedPathRecords) {
    use_log("tavrel_core=debug");
    const Problem p = random_problem(4, 2, 3, 250);
    df::MoTransformConfig config;
    config.use_parallel = false;
    config.max_chunk_size = 100;
    LogCapture cap;
    df::transform_mo_3center_with_config(ViewD(p.j3c), ViewD(p.c_occ), ViewD(p.c_vir), config);
    const std::string text = cap.text();
    for (const char* line : {"Using chunk size: 100 for 250 auxiliary functions", "Processing chunk 0 [0, 100)",
                             "Processing chunk 1 [100, 200)", "Processing chunk 2 [200, 250)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The output checks name what a path got wrong; here a non-finite input reaches the result.
TEST(MoTransform, NonFiniteResultIsANumericalError) {
    Problem p = random_problem(3, 1, 2, 5);
    p.j3c(1, 2, 4) = INFINITY;
    try {
        df::transform_mo_3center(ViewD(p.j3c), ViewD(p.c_occ), ViewD(p.c_vir));
        FAIL() << "no error";
    } catch (const tavrel::CoreError& e) {
        EXPECT_EQ(e.text(), "Numerical error: MO-transformed integrals contain non-finite values");
    }
}

// Groups of chunks depend on the sizes only, keep the half-transformed tensor bounded and never go below
// one chunk or above all of them.
TEST(MoTransform, ChunkGroups) {
    EXPECT_EQ(df::detail::chunks_per_group(12, 258, 21, 67), 64u);  // 2^22 / (21·258·12) = 64.5
    EXPECT_EQ(df::detail::chunks_per_group(1, 3000, 200, 500), 6u);  // 2^22 / (3000·200) = 6
    EXPECT_EQ(df::detail::chunks_per_group(10, 5000, 100, 9), 1u);
    EXPECT_EQ(df::detail::chunks_per_group(59, 10, 0, 2), 2u);  // no occupied orbitals: bounded by 8 per AO
    EXPECT_EQ(df::detail::chunks_per_group(0, 10, 3, 0), 1u);
}

// A small first transformation runs on the pool its thread configuration asks for (half the CPUs, at
// least 4); the loops of every later call outside the density-fitting kernels (self-energy, BSE) still
// run on all CPUs: the process-wide pool is built at its own size when they first need it.
TEST(MoTransform, SmallFirstTransformLeavesEveryCpuToLaterCalls) {
    use_log("tavrel_core=trace");
    namespace pool = tavrel::pool;
    const Problem p = random_problem(6, 2, 3, 60);
    LogCapture cap;
    df::transform_mo_3center_with_config(ViewD(p.j3c), ViewD(p.c_occ), ViewD(p.c_vir), df::MoTransformConfig{});
    const std::size_t small = df::small_problem_thread_config().num_threads, cpus = pool::available_cpu_count();
    EXPECT_EQ(pool::configured_num_threads(), small);
    std::vector<int> seen(64, 0);
    pool::parallel_for(seen.size(), [&](std::size_t i) { seen[i] = 1; });  // a later call's loop
    EXPECT_EQ(pool::current_num_threads(), cpus);
    const std::string text = cap.text();
    EXPECT_NE(text.find("Thread pool configured: " + std::to_string(small) + " threads"), std::string::npos) << text;
    EXPECT_NE(text.find("Thread pool built: " + std::to_string(cpus) + " threads"), std::string::npos) << text;
}
