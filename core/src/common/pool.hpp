// The one process-wide thread pool. Every parallel loop of the library runs here. The pool is built
// once: by build_global or by the first parallel use, with the default size (the available CPU count).
// The kernels that describe the pool they want (a thread configuration of the density-fitting code) run
// on the configured pool instead, while a ConfiguredScope is alive on the calling thread: it is built
// once by the first configuration (or is the process-wide pool when that exists first or has the
// requested size), so a small first kernel never caps the pool everything else runs on. While a pool
// region runs, OpenBLAS is held at one thread so that BLAS threads and pool threads never multiply.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tavrel::pool {

inline constexpr const char* kAlreadyInitialized = "The global thread pool has already been initialized.";

// Builds the pool with `num_threads` workers and a worker stack of `stack_bytes` (0: the default).
// Returns the pool's error text when a pool exists already (kAlreadyInitialized) or cannot be built.
std::optional<std::string> build_global(std::size_t num_threads, std::size_t stack_bytes);

bool is_built();
// Worker count of the pool the calling thread's loops run on: the configured pool inside a
// ConfiguredScope (when one is configured), else the process-wide pool (built with the default size
// if needed).
std::size_t current_num_threads();

// The configured pool with `num_threads` workers (see above). Returns kAlreadyInitialized when one is
// configured already, or when the process-wide pool exists and becomes the configured one; the pool's
// error text when it cannot be built.
std::optional<std::string> build_configured(std::size_t num_threads, std::size_t stack_bytes);
// Worker count of the configured pool, 0 when none is configured.
std::size_t configured_num_threads();

// While alive, the parallel loops started on the calling thread run on the configured pool (the
// process-wide one when none is configured). Nested scopes are free.
class ConfiguredScope {
public:
    ConfiguredScope();
    ~ConfiguredScope();
    ConfiguredScope(const ConfiguredScope&) = delete;
    ConfiguredScope& operator=(const ConfiguredScope&) = delete;
};

// Tasks of a loop over n items that can run at the same time: n, at most the size of the pool the
// calling thread's loops run on (the size it will be built with when it is not built yet; nothing is
// built here). For estimates of per-task memory.
std::size_t concurrent_tasks(std::size_t n);

// CPUs this process may use: a control-group CPU quota first, then the affinity mask, then the online
// processor count (at least 1).
std::size_t available_cpu_count();

// CPUs granted by control-group quotas (quota / period), or 0 for none: the smallest limit set on the
// process's cgroup or any ancestor, in the v2 hierarchy (cpu.max) and the v1 cpu controller
// (cpu.cfs_quota_us / cpu.cfs_period_us) alike, so hybrid hosts are covered. Reads the given cgroup
// and mountinfo files; `root` is prepended to mount points (empty on a real system).
double cgroup_quota_cpus(const std::string& cgroup_file, const std::string& mountinfo_file, const std::string& root);

// Holds OpenBLAS at one thread while alive; nested guards are free. Restores the previous count.
class BlasSerialGuard {
public:
    BlasSerialGuard();
    ~BlasSerialGuard();
    BlasSerialGuard(const BlasSerialGuard&) = delete;
    BlasSerialGuard& operator=(const BlasSerialGuard&) = delete;
};

tbb::task_arena& arena();

// True on the calling thread while it runs a parallel loop of the pool (the thread takes part in the
// loop's tasks). Interrupt checks and anything else that must not run inside a task look here.
bool in_parallel_region();

namespace detail {
// Marks the calling thread as inside a parallel region while alive.
class RegionMark {
public:
    RegionMark();
    ~RegionMark();
    RegionMark(const RegionMark&) = delete;
    RegionMark& operator=(const RegionMark&) = delete;
};
}  // namespace detail

// Runs body(i) for every i in [0, n) on the pool. Each call must write only its own slice of the
// results; anything summed over i is summed afterwards, in index order, by the caller.
template <class Body>
void parallel_for(std::size_t n, Body&& body, std::size_t grain = 1) {
    if (n == 0) return;
    BlasSerialGuard guard;
    detail::RegionMark mark;
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
        });
    });
}

// Runs body(begin, end) over chunks of [0, n).
template <class Body>
void parallel_for_ranges(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    BlasSerialGuard guard;
    detail::RegionMark mark;
    arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain == 0 ? 1 : grain),
                          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
}

// Runs body(i) for every i in [0, n) on the pool in rounds, one region each, and calls before_round() on
// the calling thread ahead of every round (an interrupt check: a long loop answers within a round). The
// first round has one index per pool thread; each later one is sized, in whole multiples of the thread
// count, to take about a quarter of a second at the pace of the round before, so that the checks come a
// few times a second while short loops run in one or two regions and long ones keep their load
// balance. No round holds more than max(max_round, thread count) indices (a caller that keeps
// something per index of a round bounds its memory so). As with parallel_for, each call writes only its
// own slice, so the rounds never change a value. OpenBLAS stays serial across all rounds.
template <class Body, class BeforeRound>
void parallel_for_in_rounds(std::size_t n, Body&& body, BeforeRound&& before_round,
                            std::size_t max_round = static_cast<std::size_t>(-1)) {
    if (n == 0) return;
    BlasSerialGuard guard;
    const std::size_t threads = current_num_threads();
    std::size_t round = threads;
    for (std::size_t i0 = 0; i0 < n;) {
        before_round();
        const std::size_t len = std::min(round, n - i0);
        const auto start = std::chrono::steady_clock::now();
        parallel_for(len, [&](std::size_t j) { body(i0 + j); });
        i0 += len;
        // Indices that fit in a quarter of a second at this round's pace, in whole multiples of the
        // thread count (at least one index per thread).
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double fit = seconds > 0.0 ? 0.25 * static_cast<double>(len) / seconds : static_cast<double>(n);
        const double per_thread = std::max(1.0, std::floor(fit / static_cast<double>(threads)));
        round = per_thread * static_cast<double>(threads) >= static_cast<double>(n - i0)
                    ? n - i0
                    : static_cast<std::size_t>(per_thread) * threads;
        round = std::min(round, std::max(max_round, threads));
    }
}

}  // namespace tavrel::pool
