#include "common/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "common/blas.hpp"

namespace tavrel::pool {

namespace {

std::mutex g_pool_mutex;
std::unique_ptr<tbb::task_arena> g_arena;
std::unique_ptr<tbb::global_control> g_stack_control;
std::unique_ptr<tbb::global_control> g_parallelism_control;
std::size_t g_num_threads = 0;

void build_locked(std::size_t num_threads, std::size_t stack_bytes) {
    num_threads = std::max<std::size_t>(num_threads, 1);
    if (stack_bytes > 0)
        g_stack_control = std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, stack_bytes);
    // Allow the arena its full size even above the hardware concurrency (e.g. 4 workers on 1 CPU).
    g_parallelism_control =
        std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, num_threads);
    g_arena = std::make_unique<tbb::task_arena>(static_cast<int>(num_threads));
    g_arena->initialize();
    g_num_threads = num_threads;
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

double cgroup_quota_cpus(const std::string& cgroup_file, const std::string& mountinfo_file, const std::string& root) {
    // cgroup file lines: "hierarchy-ID:controller-list:cgroup-path".
    std::string v2_path, v1_path;
    bool have_v2 = false, have_v1 = false;
    for (const auto& line : read_lines(cgroup_file)) {
        const auto parts = split(line, ':');
        if (parts.size() < 3) continue;
        const std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
        if (parts[0] == "0" && parts[1].empty()) {
            have_v2 = true;
            v2_path = path;
        }
        for (const auto& c : split(parts[1], ','))
            if (c == "cpu") {
                have_v1 = true;
                v1_path = path;
            }
    }
    // mountinfo lines: "id parent major:minor mount-root mount-point options ... - fstype source super-options".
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
            if (mount_root != "/" && cg.rfind(mount_root, 0) == 0) cg = cg.substr(mount_root.size());
            return cg == "/" || cg.empty() ? mount : mount + cg;
        };
        if (have_v2 && post[0] == "cgroup2") {
            // The own cgroup first, then its ancestors up to the mount point.
            for (std::string dir = dir_of(v2_path);;) {
                const auto lines = read_lines(dir + "/cpu.max");
                if (!lines.empty()) {
                    const auto f = split(lines[0], ' ');
                    if (f.size() >= 2 && f[0] != "max") {
                        const double q = std::atof(f[0].c_str()), p = std::atof(f[1].c_str());
                        if (p > 0 && q > 0) return q / p;
                    }
                }
                if (dir.size() <= mount.size()) break;
                dir = dir.substr(0, dir.rfind('/'));
            }
            return 0;
        }
        if (have_v1 && post[0] == "cgroup" && post.size() >= 3) {
            bool has_cpu = false;
            for (const auto& o : split(post.back(), ','))
                if (o == "cpu") has_cpu = true;
            if (!has_cpu) continue;
            const std::string dir = dir_of(v1_path);
            const auto q = read_lines(dir + "/cpu.cfs_quota_us");
            const auto p = read_lines(dir + "/cpu.cfs_period_us");
            if (q.empty() || p.empty()) return 0;
            const double qv = std::atof(q[0].c_str()), pv = std::atof(p[0].c_str());
            if (qv <= 0 || pv <= 0) return 0;
            return qv / pv;
        }
    }
    return 0;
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
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (g_arena) return std::string(kAlreadyInitialized);
    try {
        build_locked(num_threads, stack_bytes);
    } catch (const std::exception& e) {
        g_arena.reset();
        return std::string(e.what());
    }
    return std::nullopt;
}

bool is_built() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return static_cast<bool>(g_arena);
}

tbb::task_arena& arena() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (!g_arena) build_locked(available_cpu_count(), 0);
    return *g_arena;
}

std::size_t current_num_threads() {
    arena();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return g_num_threads;
}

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
