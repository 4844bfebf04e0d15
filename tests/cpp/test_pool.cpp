/*
 * Covers the thread-configuration presets, how applying a configuration meets the process-wide
 * pool and the BLAS thread count, plain, nested and round-based parallel loops, and the CPU quota
 * read from cgroup v1 and v2 files. Pool state, logging set-up and environment variables are
 * process-global. Several tests assert that no pool is built yet (441) or build it at a chosen
 * size (512, 549), so each relies on starting with no pool built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "common/blas.hpp"
#include "common/pool.hpp"
#include "df/parallel.hpp"
#include "logging/logging.hpp"

namespace df = tavrel::df;
namespace pool = tavrel::pool;

// The small preset uses half the CPUs with a floor of 4 (1 → 4, 10 → 5, 64 → 32), and the default
// preset uses every CPU.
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
    // Stack size stays 8 MB at exactly 100,000,000 and becomes 16 MB one above it.
    EXPECT_EQ(df::thread_config_for_size(100'000'000).stack_size_mb, 8u);
    EXPECT_EQ(df::thread_config_for_size(100'000'001).stack_size_mb, 16u);
    // More than 1000 auxiliary functions switch to the larger L2 and L3 sizes.
    EXPECT_EQ(df::blocking_for_aux(1000).l2_cache_size, 262144u);
    EXPECT_EQ(df::blocking_for_aux(1001).l2_cache_size, 1048576u);
    EXPECT_EQ(df::blocking_for_aux(1001).l3_cache_size, 25165824u);
}

TEST(ThreadConfig, DebugText) {
    // A filled optional wraps the struct text in Some(...), and an empty one prints None. Each
    // field appears with its name.
    EXPECT_EQ(df::debug_text(std::optional<df::ThreadPoolConfig>(df::small_problem_thread_config(8))),
              "Some(ThreadPoolConfig { num_threads: 4, stack_size_mb: 8, numa_node: -1, pin_threads: true, "
              "blas_threads: 1 })");
    EXPECT_EQ(df::debug_text(std::optional<df::BlockingStrategy>()), "None");
    EXPECT_EQ(df::debug_text(df::default_blocking()),
              "BlockingStrategy { l1_cache_size: 32768, l2_cache_size: 262144, l3_cache_size: 8388608, "
              "cache_line_size: 64, target_cache_level: 3 }");
}

// TAVREL_LOG is set before init_logging, so the trace-level configuration records reach the
// capture.
TEST(ThreadConfig, ApplyExportsBlasThreadsAndBuildsTheConfiguredPoolOnce) {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    setenv("TAVREL_LOG", "tavrel_core=trace", 1);
    LogCapture cap;
    ASSERT_FALSE(tavrel::logging::init_logging());
    ASSERT_FALSE(pool::is_built());
    const std::size_t cpus = pool::available_cpu_count(), n = cpus + 1;  // never the process-wide size
    const std::string sn = std::to_string(n), sm = std::to_string(n + 2);
    // Fields in the order shown by debug_text: threads, stack MB, NUMA node, pinning, BLAS
    // threads.
    df::apply_thread_pool_config({n, 8, -1, true, 1});
    EXPECT_EQ(pool::configured_num_threads(), n);
    EXPECT_FALSE(pool::is_built());  // a configuration leaves the process-wide pool alone
    {
        // While the scope lives, the configured pool is current, so 1000 tasks run n at a time.
        pool::ConfiguredScope scope;
        EXPECT_EQ(pool::current_num_threads(), n);
        EXPECT_EQ(pool::concurrent_tasks(1000), n);
    }
    for (const char* v : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"}) EXPECT_STREQ(getenv(v), "1");
    // The size change is refused and the pool keeps n threads, yet the BLAS thread variables are
    // still rewritten to 2.
    df::apply_thread_pool_config({n + 2, 8, -1, true, 2});  // a different size: noted, pool kept
    EXPECT_EQ(pool::configured_num_threads(), n);
    EXPECT_STREQ(getenv("OPENBLAS_NUM_THREADS"), "2");
    df::apply_thread_pool_config({n, 8, -1, true, 1});  // the same size: only the first note
    // Every other loop runs on the process-wide pool, built at its own size on first use.
    EXPECT_EQ(pool::current_num_threads(), cpus);
    const std::string out = cap.text();
    EXPECT_NE(out.find("Thread pool configured: " + sn + " threads, 8 MB stack, BLAS threads: 1"), std::string::npos);
    EXPECT_NE(out.find("Thread pool already initialized with " + sn + " threads (requested: " + sm + ")"),
              std::string::npos);
    EXPECT_NE(out.find("Note: Cannot change thread count from " + sn + " to " + sm + " after initialization"),
              std::string::npos);
    EXPECT_NE(out.find("Thread pool already initialized with " + sn + " threads (requested: " + sn + ")"),
              std::string::npos);
    EXPECT_EQ(out.find("Cannot change thread count from " + sn + " to " + sn), std::string::npos);
    EXPECT_NE(out.find("Thread pool built: " + std::to_string(cpus) + " threads"), std::string::npos);
    // build_global returns an empty optional on success, so value_or("") gives "" then; once the
    // pool exists it returns the kAlreadyInitialized text.
    EXPECT_EQ(pool::build_global(2, 0).value_or(""), pool::kAlreadyInitialized);
}

// A configuration whose size equals the CPU count builds the process-wide pool, so both counts
// agree.
TEST(ThreadConfig, ConfigurationOfTheDefaultSizeIsTheProcessPool) {
    const std::size_t cpus = pool::available_cpu_count();
    df::apply_thread_pool_config(df::default_thread_config());
    EXPECT_TRUE(pool::is_built());
    EXPECT_EQ(pool::current_num_threads(), cpus);
    EXPECT_EQ(pool::configured_num_threads(), cpus);
}

// Without TAVREL_LOG the default level applies. Applying a configuration to an already built pool
// then writes nothing.
TEST(ThreadConfig, AlreadyBuiltPoolIsSilentAtInfo) {
    for (const char* v : {"TAVREL_LOG", "VORN_LOG", "TAVREL_LOG_FORMAT", "NO_COLOR"}) unsetenv(v);
    LogCapture cap;
    ASSERT_FALSE(tavrel::logging::init_logging());
    pool::parallel_for(4, [](std::size_t) {});  // first parallel use builds the default pool
    const std::string before = cap.text();
    df::apply_thread_pool_config(df::small_problem_thread_config(1));
    EXPECT_EQ(cap.text(), before);
    EXPECT_EQ(pool::current_num_threads(), pool::available_cpu_count());
    EXPECT_EQ(pool::configured_num_threads(), pool::available_cpu_count());  // the configuration takes that pool
}

// Inside each loop body BLAS reports a single thread, and the earlier count of 2 returns after the
// loop.
TEST(Pool, BlasRunsSerialInsidePoolRegions) {
    tavrel::blas::set_num_threads(2);
    ASSERT_EQ(tavrel::blas::num_threads(), 2);
    std::vector<int> seen(64, 0);
    pool::parallel_for(seen.size(), [&](std::size_t i) { seen[i] = tavrel::blas::num_threads(); });
    for (int s : seen) EXPECT_EQ(s, 1);
    EXPECT_EQ(tavrel::blas::num_threads(), 2);  // restored afterwards
}

// Inner loops are started from inside outer loop bodies. A sum of 1000 with a minimum of 1 over
// 1000 cells means every cell was hit exactly once.
TEST(Pool, EveryIndexRunsOnceAndNestingWorks) {
    std::vector<int> hits(1000, 0);
    pool::parallel_for(10, [&](std::size_t i) {
        pool::parallel_for(100, [&](std::size_t j) { hits[i * 100 + j] += 1; });
    });
    EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), 1000);
    EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1);
}

TEST(Pool, RoundsCoverEveryIndexAndCheckBetweenRegions) {
    // 4 threads: a first round of 4 indices, then rounds sized by its pace (quick indices: the rest at
    // once, but a slow machine may take more rounds).
    ASSERT_FALSE(pool::build_global(4, 0));
    tavrel::blas::set_num_threads(3);
    std::vector<int> hits(10, 0);
    std::vector<std::size_t> done_before;  // indices finished when each check ran
    // The check runs before each round, outside any parallel region and with BLAS at 1 thread.
    // done_before[0] = 0 means a check precedes the first round, and done_before[1] = 4 is that
    // first round's 4 indices.
    pool::parallel_for_in_rounds(
        hits.size(), [&](std::size_t i) { hits[i] += 1; },
        [&] {
            EXPECT_FALSE(pool::in_parallel_region());
            EXPECT_EQ(tavrel::blas::num_threads(), 1);  // serial across the rounds
            done_before.push_back(static_cast<std::size_t>(std::accumulate(hits.begin(), hits.end(), 0)));
        });
    EXPECT_EQ(hits, std::vector<int>(10, 1));
    ASSERT_GE(done_before.size(), 2u);
    EXPECT_EQ(done_before[0], 0u);
    EXPECT_EQ(done_before[1], 4u);
    EXPECT_TRUE(std::is_sorted(done_before.begin(), done_before.end()));
    // BLAS returns to 3 threads after the loop.
    EXPECT_EQ(tavrel::blas::num_threads(), 3);

    // A check that throws (an interrupt) ends the loop: no later index runs, BLAS is restored.
    std::vector<int> partial(100, 0);
    int checks = 0;
    struct Stop {};
    // The second check throws after the first round, so exactly 4 indices ran. The exception
    // reaches the caller unchanged, and BLAS is back at 3.
    EXPECT_THROW(pool::parallel_for_in_rounds(
                     partial.size(), [&](std::size_t i) { partial[i] += 1; },
                     [&] {
                         if (++checks == 2) throw Stop{};
                     }),
                 Stop);
    EXPECT_EQ(std::accumulate(partial.begin(), partial.end(), 0), 4);
    EXPECT_EQ(tavrel::blas::num_threads(), 3);
    // With zero indices neither the body nor the check is called.
    pool::parallel_for_in_rounds(0, [&](std::size_t) { FAIL(); }, [&] { FAIL(); });
}

TEST(Pool, RoundsStayWithinTheirLimit) {
    // 4 threads; quick indices would otherwise run in one or two rounds. A limit below the thread count
    // still gives one index per thread.
    ASSERT_FALSE(pool::build_global(4, 0));
    // Each case pairs a round-size limit with the largest gap allowed between consecutive checks.
    // With limit 2, below the 4 threads, rounds are still 4 long.
    for (const auto& [limit, longest] : {std::pair<std::size_t, std::size_t>{8, 8}, {6, 6}, {2, 4}}) {
        std::vector<int> hits(100, 0);
        std::vector<std::size_t> done_before;
        pool::parallel_for_in_rounds(
            hits.size(), [&](std::size_t i) { hits[i] += 1; },
            [&] { done_before.push_back(static_cast<std::size_t>(std::accumulate(hits.begin(), hits.end(), 0))); },
            limit);
        EXPECT_EQ(hits, std::vector<int>(100, 1)) << limit;
        // Appending the total closes the last round, so its size is checked too.
        done_before.push_back(hits.size());
        for (std::size_t r = 1; r < done_before.size(); ++r) EXPECT_LE(done_before[r] - done_before[r - 1], longest);
        EXPECT_EQ(done_before[1], 4u) << limit;
    }
}

// Builds fake cgroup and mountinfo files and a cgroup tree under a temporary root, which
// cgroup_quota_cpus takes as a path prefix. A v2 cpu.max of "150000 100000" gives 150000 / 100000
// = 1.5 CPUs, and "max" means no limit.
TEST(CpuCount, ControlGroupQuota) {
    namespace fs = std::filesystem;
    // The process id in the directory name keeps concurrent test processes apart.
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
    // With every level at "max" the result is 0.0, meaning no quota was found.
    write(root / "sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
    EXPECT_EQ(pool::cgroup_quota_cpus((root / "cgroup").string(), (root / "mountinfo").string(), root.string()), 0.0);

    // cgroup v1
    fs::create_directories(root / "v1/cpu/box");
    // In v1 the quota and period come from separate files: 200000 / 100000 = 2.0, and a quota of
    // -1 gives 0.0.
    write(root / "cgroup1", "4:cpu,cpuacct:/box\n");
    write(root / "mountinfo1", "40 23 0:30 / /v1/cpu rw - cgroup cgroup rw,cpu,cpuacct\n");
    write(root / "v1/cpu/box/cpu.cfs_quota_us", "200000\n");
    write(root / "v1/cpu/box/cpu.cfs_period_us", "100000\n");
    EXPECT_DOUBLE_EQ(
        pool::cgroup_quota_cpus((root / "cgroup1").string(), (root / "mountinfo1").string(), root.string()), 2.0);
    write(root / "v1/cpu/box/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(pool::cgroup_quota_cpus((root / "cgroup1").string(), (root / "mountinfo1").string(), root.string()), 0.0);
    fs::remove_all(root);
    // The overall CPU count is at least 1 whatever the quota.
    EXPECT_GE(pool::available_cpu_count(), 1u);
}

TEST(CpuCount, ControlGroupQuotaAcrossHierarchies) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* cgroup;
        const char* mountinfo;
        std::vector<std::pair<const char*, const char*>> files;  // path under the root -> content
        double cpus;
    };
    const char* v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    // A hybrid host: the unified hierarchy is listed before the v1 cpu controller.
    const char* hybrid_mounts =
        "31 25 0:27 / /sys/fs/cgroup/unified rw shared:5 - cgroup2 cgroup2 rw,nsdelegate\n"
        "32 25 0:28 / /sys/fs/cgroup/memory rw shared:6 - cgroup cgroup rw,memory\n"
        "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:7 - cgroup cgroup rw,cpu,cpuacct\n";
    // The same /box path appears under memory, cpu and unified entries, so the v1 lookup must pick
    // the line naming the cpu controller.
    const char* hybrid_cgroup = "7:memory:/box\n4:cpu,cpuacct:/box\n0::/box\n";
    // Expected values: on a hybrid host the tighter of v1 and v2 wins (0.5 against 2.0). In a
    // nested tree the smallest ancestor limit wins (1.0 against 3.0). When the mount root is the
    // process's own cgroup, cpu.max at the mount point applies (2.5). Without a cgroup mount the
    // result is 0.0.
    const std::vector<Case> cases = {
        {"hybrid, v1 quota only", hybrid_cgroup, hybrid_mounts,
         {{"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "150000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         1.5},
        {"hybrid, v2 tighter than v1", hybrid_cgroup, hybrid_mounts,
         {{"sys/fs/cgroup/unified/box/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         0.5},
        {"hybrid, v2 max and v1 unlimited", hybrid_cgroup, hybrid_mounts,
         {{"sys/fs/cgroup/unified/box/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         0.0},
        {"v2 nested, the smallest ancestor wins", "0::/a/b/c\n", v2_mount,
         {{"sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/a/b/c/cpu.max", "max 100000\n"}},
         1.0},
        {"v2 no limit anywhere", "0::/a/b\n", v2_mount,
         {{"sys/fs/cgroup/a/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 0.0},
        {"v1 nested, parent limit", "4:cpu,cpuacct:/box/job\n",
         "40 23 0:30 / /v1/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"v1/cpu/box/job/cpu.cfs_quota_us", "-1\n"},
          {"v1/cpu/box/job/cpu.cfs_period_us", "100000\n"},
          {"v1/cpu/box/cpu.cfs_quota_us", "300000\n"},
          {"v1/cpu/box/cpu.cfs_period_us", "100000\n"}},
         3.0},
        {"v2 inside a container: the mount root is the own cgroup", "0::/docker/abc\n",
         "50 40 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         {{"sys/fs/cgroup/cpu.max", "250000 100000\n"}}, 2.5},
        {"no cgroup mount", "0::/\n", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, 0.0},
    };
    const fs::path base = fs::temp_directory_path() / ("tavrel_cgq_" + std::to_string(getpid()));
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered directory, so files from one case cannot affect the
        // next.
        const fs::path root = base / std::to_string(n++);
        auto write = [&](const fs::path& rel, const std::string& s) {
            fs::create_directories((root / rel).parent_path());
            // Parent directories are created per file because case paths nest to different depths.
            std::ofstream(root / rel) << s;
        };
        write("cgroup", c.cgroup);
        write("mountinfo", c.mountinfo);
        for (const auto& [path, text] : c.files) write(path, text);
        EXPECT_DOUBLE_EQ(
            pool::cgroup_quota_cpus((root / "cgroup").string(), (root / "mountinfo").string(), root.string()), c.cpus)
            << c.name;
    }
    fs::remove_all(base);
}
