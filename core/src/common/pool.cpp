#include "common/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "common/blas.hpp"
#include "common/log.hpp"

namespace tavrel::pool {

namespace {

constexpr const char* kTarget = "tavrel_core::pool";

std::mutex g_pool_mutex;
// The process-wide pool.
std::unique_ptr<tbb::task_arena> g_arena;
std::size_t g_num_threads = 0;
// The configured pool: its own arena, or the process-wide one (g_configured_is_global).
std::unique_ptr<tbb::task_arena> g_configured_arena;
bool g_configured_is_global = false;
std::size_t g_configured_threads = 0;
std::size_t g_stack_bytes = 0;
std::unique_ptr<tbb::global_control> g_stack_control;
std::unique_ptr<tbb::global_control> g_parallelism_control;
std::size_t g_parallelism = 0;

thread_local int t_configured_depth = 0;

// Worker stacks (the largest asked for) and the parallelism every arena may reach (the largest arena,
// even above the hardware concurrency, e.g. 4 workers on 1 CPU).
void allow_locked(std::size_t num_threads, std::size_t stack_bytes) {
    if (stack_bytes > g_stack_bytes) {
        g_stack_control = std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, stack_bytes);
        g_stack_bytes = stack_bytes;
    }
    if (num_threads > g_parallelism) {
        // The new limit first: while two controls live, the smaller one holds.
        auto control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, num_threads);
        g_parallelism_control = std::move(control);
        g_parallelism = num_threads;
    }
}

std::unique_ptr<tbb::task_arena> make_arena_locked(std::size_t num_threads, std::size_t stack_bytes) {
    allow_locked(num_threads, stack_bytes);
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(num_threads));
    arena->initialize();
    return arena;
}

// Builds the process-wide pool; returns its size for the record the caller writes once unlocked.
std::size_t build_locked(std::size_t num_threads, std::size_t stack_bytes) {
    num_threads = std::max<std::size_t>(num_threads, 1);
    g_arena = make_arena_locked(num_threads, stack_bytes);
    g_num_threads = num_threads;
    return num_threads;
}

void note_built(std::size_t num_threads) {
    TAVREL_TRACE(kTarget, "Thread pool built: " + std::to_string(num_threads) + " threads");
}

bool configured_in_use_locked() {
    return t_configured_depth > 0 && (g_configured_arena || g_configured_is_global);
}

std::mutex g_blas_mutex;
int g_blas_depth = 0;
int g_blas_saved = 1;

// ---- control-group quota ----

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

}  // namespace

namespace {

// The first number on the first line of `path`, or nothing (missing file, "max", not a number).
std::optional<double> read_number(const std::string& path, std::size_t field = 0) {
    const auto lines = read_lines(path);
    if (lines.empty()) return std::nullopt;
    std::istringstream in(lines[0]);
    std::string word;
    for (std::size_t k = 0; k <= field; ++k)
        if (!(in >> word)) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// CPUs granted by one cgroup directory: v2 "cpu.max" ("QUOTA PERIOD" or "max PERIOD"), v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us" (quota -1: none). Nothing when the directory sets no limit.
std::optional<double> v2_limit(const std::string& dir) {
    const auto q = read_number(dir + "/cpu.max", 0), p = read_number(dir + "/cpu.max", 1);
    if (q && p && *q > 0 && *p > 0) return *q / *p;
    return std::nullopt;
}
std::optional<double> v1_limit(const std::string& dir) {
    const auto q = read_number(dir + "/cpu.cfs_quota_us"), p = read_number(dir + "/cpu.cfs_period_us");
    if (q && p && *q > 0 && *p > 0) return *q / *p;
    return std::nullopt;
}

// The smallest limit of the cgroup directory `dir` and its ancestors up to the mount point `mount`
// (a child never gets more CPU time than any ancestor grants).
template <class Limit>
std::optional<double> smallest_limit(std::string dir, const std::string& mount, Limit limit) {
    std::optional<double> best;
    for (;;) {
        if (const auto l = limit(dir); l && (!best || *l < *best)) best = l;
        if (dir.size() <= mount.size()) break;
        dir = dir.substr(0, dir.rfind('/'));
    }
    return best;
}

}  // namespace

double cgroup_quota_cpus(const std::string& cgroup_file, const std::string& mountinfo_file, const std::string& root) {
    // cgroup file lines: "hierarchy-ID:controller-list:cgroup-path".
    std::optional<std::string> v2_path, v1_path;
    for (const auto& line : read_lines(cgroup_file)) {
        const auto parts = split(line, ':');
        if (parts.size() < 3) continue;
        const std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
        if (parts[0] == "0" && parts[1].empty()) v2_path = path;
        for (const auto& c : split(parts[1], ','))
            if (c == "cpu") v1_path = path;
    }
    // mountinfo lines: "id parent major:minor mount-root mount-point options ... - fstype source super-options".
    // A hybrid host lists a cgroup2 mount next to the v1 controllers: the v2 hierarchy and the v1 cpu
    // controller are looked up independently and the tighter of their limits counts.
    bool seen_v2 = false, seen_v1 = false;
    std::optional<double> best;
    auto take = [&](std::optional<double> l) {
        if (l && (!best || *l < *best)) best = l;
    };
    for (const auto& line : read_lines(mountinfo_file)) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const auto pre = split(line.substr(0, dash), ' ');
        const auto post = split(line.substr(dash + 3), ' ');
        if (pre.size() < 5 || post.empty()) continue;
        const std::string& mount_root = pre[3];
        const std::string mount = root + pre[4];
        // The directory of a cgroup path under this mount.
        auto dir_of = [&](std::string cg) {
            if (mount_root != "/" && cg.rfind(mount_root, 0) == 0 &&
                (cg.size() == mount_root.size() || cg[mount_root.size()] == '/'))
                cg = cg.substr(mount_root.size());
            return cg == "/" || cg.empty() ? mount : mount + cg;
        };
        if (v2_path && !seen_v2 && post[0] == "cgroup2") {
            seen_v2 = true;
            take(smallest_limit(dir_of(*v2_path), mount, v2_limit));
        } else if (v1_path && !seen_v1 && post[0] == "cgroup" && post.size() >= 3) {
            bool has_cpu = false;
            for (const auto& o : split(post.back(), ','))
                if (o == "cpu") has_cpu = true;
            if (!has_cpu) continue;
            seen_v1 = true;
            take(smallest_limit(dir_of(*v1_path), mount, v1_limit));
        }
    }
    return best.value_or(0.0);
}

namespace {

std::size_t logical_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

std::size_t available_cpu_count() {
    static const double quota = cgroup_quota_cpus("/proc/self/cgroup", "/proc/self/mountinfo", "");
    const std::size_t logical = logical_cpu_count();
    if (quota > 0) return std::min<std::size_t>(logical, static_cast<std::size_t>(std::ceil(quota)));
    return logical;
}

std::optional<std::string> build_global(std::size_t num_threads, std::size_t stack_bytes) {
    std::size_t built = 0;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        if (g_arena) return std::string(kAlreadyInitialized);
        try {
            built = build_locked(num_threads, stack_bytes);
        } catch (const std::exception& e) {
            g_arena.reset();
            return std::string(e.what());
        }
    }
    note_built(built);
    return std::nullopt;
}

std::optional<std::string> build_configured(std::size_t num_threads, std::size_t stack_bytes) {
    num_threads = std::max<std::size_t>(num_threads, 1);
    std::size_t built = 0;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        if (g_configured_arena || g_configured_is_global) return std::string(kAlreadyInitialized);
        if (g_arena) {
            g_configured_is_global = true;
            g_configured_threads = g_num_threads;
            return std::string(kAlreadyInitialized);
        }
        try {
            if (num_threads == available_cpu_count()) {
                // The size of the process-wide pool: one pool serves both.
                built = build_locked(num_threads, stack_bytes);
                g_configured_is_global = true;
            } else {
                g_configured_arena = make_arena_locked(num_threads, stack_bytes);
            }
        } catch (const std::exception& e) {
            g_configured_arena.reset();
            return std::string(e.what());
        }
        g_configured_threads = num_threads;
    }
    if (built) note_built(built);
    return std::nullopt;
}

std::size_t configured_num_threads() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return g_configured_threads;
}

ConfiguredScope::ConfiguredScope() { ++t_configured_depth; }
ConfiguredScope::~ConfiguredScope() { --t_configured_depth; }

bool is_built() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return static_cast<bool>(g_arena);
}

tbb::task_arena& arena() {
    std::size_t built = 0;
    tbb::task_arena* a = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        if (configured_in_use_locked() && g_configured_arena) return *g_configured_arena;
        if (!g_arena) built = build_locked(available_cpu_count(), 0);
        a = g_arena.get();
    }
    if (built) note_built(built);
    return *a;
}

std::size_t current_num_threads() {
    arena();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return configured_in_use_locked() ? g_configured_threads : g_num_threads;
}

std::size_t concurrent_tasks(std::size_t n) {
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        if (configured_in_use_locked())
            size = g_configured_threads;
        else if (g_arena)
            size = g_num_threads;
    }
    return std::min(n, size > 0 ? size : available_cpu_count());
}

namespace {
thread_local int t_region_depth = 0;
}  // namespace

bool in_parallel_region() { return t_region_depth > 0; }

detail::RegionMark::RegionMark() { ++t_region_depth; }
detail::RegionMark::~RegionMark() { --t_region_depth; }

BlasSerialGuard::BlasSerialGuard() {
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    if (g_blas_depth++ == 0) {
        g_blas_saved = blas::num_threads();
        if (g_blas_saved != 1) blas::set_num_threads(1);
    }
}

BlasSerialGuard::~BlasSerialGuard() {
    std::lock_guard<std::mutex> lock(g_blas_mutex);
    if (--g_blas_depth == 0 && g_blas_saved != 1) blas::set_num_threads(g_blas_saved);
}

}  // namespace tavrel::pool
