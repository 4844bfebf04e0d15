#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "capture.hpp"
#include "common/blas.hpp"
#include "common/pool.hpp"
#include "df/parallel.hpp"
#include "logging/logging.hpp"

namespace df = tavrel::df;
namespace pool = tavrel::pool;

TEST(ThreadConfig, FixedConfigurations) {
    struct Case {
        std::size_t cpus, small, full;
    };
    for (const Case c : {Case{1, 4, 1}, Case{8, 4, 8}, Case{10, 5, 10}, Case{64, 32, 64}}) {
        EXPECT_EQ(df::small_problem_thread_config(c.cpus).num_threads, c.small) << c.cpus;
        EXPECT_EQ(df::default_thread_config(c.cpus).num_threads, c.full) << c.cpus;
    }
    EXPECT_EQ(df::small_problem_thread_config(8).stack_size_mb, 8u);
    EXPECT_EQ(df::default_thread_config(8).stack_size_mb, 16u);
    EXPECT_EQ(df::thread_config_for_size(100'000'000).stack_size_mb, 8u);
    EXPECT_EQ(df::thread_config_for_size(100'000'001).stack_size_mb, 16u);
    EXPECT_EQ(df::blocking_for_aux(1000).l2_cache_size, 262144u);
    EXPECT_EQ(df::blocking_for_aux(1001).l2_cache_size, 1048576u);
    EXPECT_EQ(df::blocking_for_aux(1001).l3_cache_size, 25165824u);
}

TEST(ThreadConfig, DebugText) {
    EXPECT_EQ(df::debug_text(std::optional<df::ThreadPoolConfig>(df::small_problem_thread_config(8))),
              "Some(ThreadPoolConfig { num_threads: 4, stack_size_mb: 8, numa_node: -1, pin_threads: true, "
              "blas_threads: 1 })");
    EXPECT_EQ(df::debug_text(std::optional<df::BlockingStrategy>()), "None");
    EXPECT_EQ(df::debug_text(df::default_blocking()),
              "BlockingStrategy { l1_cache_size: 32768, l2_cache_size: 262144, l3_cache_size: 8388608, "
              "cache_line_size: 64, target_cache_level: 3 }");
}

TEST(ThreadConfig, ApplyExportsBlasThreadsAndBuildsPoolOnce) {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    setenv("TAVREL_LOG", "tavrel_core=debug", 1);
    LogCapture cap;
    ASSERT_FALSE(tavrel::logging::init_logging());
    ASSERT_FALSE(pool::is_built());
    df::apply_thread_pool_config({3, 8, -1, true, 1});
    EXPECT_TRUE(pool::is_built());
    EXPECT_EQ(pool::current_num_threads(), 3u);
    for (const char* v : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"}) EXPECT_STREQ(getenv(v), "1");
    df::apply_thread_pool_config({5, 8, -1, true, 2});  // a different size: noted, pool kept
    EXPECT_EQ(pool::current_num_threads(), 3u);
    EXPECT_STREQ(getenv("OPENBLAS_NUM_THREADS"), "2");
    df::apply_thread_pool_config({3, 8, -1, true, 1});  // the same size: only the first note
    const std::string out = cap.text();
    EXPECT_NE(out.find("Thread pool configured: 3 threads, 8 MB stack, BLAS threads: 1"), std::string::npos);
    EXPECT_NE(out.find("Thread pool already initialized with 3 threads (requested: 5)"), std::string::npos);
    EXPECT_NE(out.find("Note: Cannot change thread count from 3 to 5 after initialization"), std::string::npos);
    EXPECT_NE(out.find("Thread pool already initialized with 3 threads (requested: 3)"), std::string::npos);
    EXPECT_EQ(out.find("Cannot change thread count from 3 to 3"), std::string::npos);
    EXPECT_EQ(pool::build_global(2, 0).value_or(""), pool::kAlreadyInitialized);
}

TEST(ThreadConfig, AlreadyBuiltPoolIsSilentAtInfo) {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    LogCapture cap;
    ASSERT_FALSE(tavrel::logging::init_logging());
    pool::parallel_for(4, [](std::size_t) {});  // first parallel use builds the default pool
    const std::string before = cap.text();
    df::apply_thread_pool_config(df::small_problem_thread_config(1));
    EXPECT_EQ(cap.text(), before);
    EXPECT_EQ(pool::current_num_threads(), pool::available_cpu_count());
}

TEST(Pool, BlasRunsSerialInsidePoolRegions) {
    tavrel::blas::set_num_threads(2);
    ASSERT_EQ(tavrel::blas::num_threads(), 2);
    std::vector<int> seen(64, 0);
    pool::parallel_for(seen.size(), [&](std::size_t i) { seen[i] = tavrel::blas::num_threads(); });
    for (int s : seen) EXPECT_EQ(s, 1);
    EXPECT_EQ(tavrel::blas::num_threads(), 2);  // restored afterwards
}

TEST(Pool, EveryIndexRunsOnceAndNestingWorks) {
    std::vector<int> hits(1000, 0);
    pool::parallel_for(10, [&](std::size_t i) {
        pool::parallel_for(100, [&](std::size_t j) { hits[i * 100 + j] += 1; });
    });
    EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), 1000);
    EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1);
}

TEST(CpuCount, ControlGroupQuota) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tavrel_cg_" + std::to_string(getpid()));
    fs::create_directories(root / "sys/fs/cgroup/user.slice/job");
    auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
    write(root / "cgroup", "0::/user.slice/job\n");
    write(root / "mountinfo",
          "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
    write(root / "sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n");
    write(root / "sys/fs/cgroup/user.slice/cpu.max", "150000 100000\n");
    // The own cgroup is unlimited; the parent's 1.5 CPUs count.
    EXPECT_DOUBLE_EQ(pool::cgroup_quota_cpus((root / "cgroup").string(), (root / "mountinfo").string(), root.string()),
                     1.5);
    write(root / "sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(pool::cgroup_quota_cpus((root / "cgroup").string(), (root / "mountinfo").string(), root.string()), 0.0);

    // cgroup v1
    fs::create_directories(root / "v1/cpu/box");
    write(root / "cgroup1", "4:cpu,cpuacct:/box\n");
    write(root / "mountinfo1", "40 23 0:30 / /v1/cpu rw - cgroup cgroup rw,cpu,cpuacct\n");
    write(root / "v1/cpu/box/cpu.cfs_quota_us", "200000\n");
    write(root / "v1/cpu/box/cpu.cfs_period_us", "100000\n");
    EXPECT_DOUBLE_EQ(
        pool::cgroup_quota_cpus((root / "cgroup1").string(), (root / "mountinfo1").string(), root.string()), 2.0);
    write(root / "v1/cpu/box/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(pool::cgroup_quota_cpus((root / "cgroup1").string(), (root / "mountinfo1").string(), root.string()), 0.0);
    fs::remove_all(root);
    EXPECT_GE(pool::available_cpu_count(), 1u);
}
