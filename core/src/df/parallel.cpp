/*
 * Builds the preset thread-pool and cache-blocking configurations, renders them as text for log
 * fields, and applies a thread configuration. apply_thread_pool_config exports the BLAS thread
 * count to the environment before it builds the configured pool. If that pool was already built,
 * the call changes nothing and only notes this at DEBUG.
 */
#include "df/parallel.hpp"

#include <cstdlib>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"

namespace tavrel::df {

namespace {
constexpr const char* kTarget = "tavrel_core::df::parallel";
}

// Fields in declaration order: cpus threads, 16 MiB stacks, NUMA node -1, pinning on, one BLAS
// thread.
ThreadPoolConfig default_thread_config(std::size_t cpus) { return {cpus, 16, -1, true, 1}; }
ThreadPoolConfig small_problem_thread_config(std::size_t cpus) {
    // Half the CPUs, raised to at least 4: 16 CPUs give 8 threads, 6 give 4, and 2 also give 4,
    // more threads than CPUs.
    return {std::max<std::size_t>(cpus / 2, 4), 8, -1, true, 1};
}
ThreadPoolConfig default_thread_config() { return default_thread_config(pool::available_cpu_count()); }
ThreadPoolConfig small_problem_thread_config() { return small_problem_thread_config(pool::available_cpu_count()); }

ThreadPoolConfig thread_config_for_size(std::uint64_t size) {
    // The bound is inclusive: a size of exactly 100,000,000 still takes the small configuration.
    return size <= 100'000'000ULL ? small_problem_thread_config() : default_thread_config();
}

// In field order: 32 KiB L1, 256 KiB L2, 8 MiB L3, 64-byte lines, targeting L3.
BlockingStrategy default_blocking() { return {32768, 262144, 8388608, 64, 3}; }
BlockingStrategy blocking_for_aux(std::size_t naux) {
    // From 1001 auxiliary functions on, L2 grows to 1 MiB and L3 to 24 MiB; L1, line size and
    // target level stay as in default_blocking.
    return naux >= 1001 ? BlockingStrategy{32768, 1048576, 25165824, 64, 3} : default_blocking();
}

std::string debug_text(const ThreadPoolConfig& c) {
    return "ThreadPoolConfig { num_threads: " + std::to_string(c.num_threads) +
           ", stack_size_mb: " + std::to_string(c.stack_size_mb) + ", numa_node: " + std::to_string(c.numa_node) +
           ", pin_threads: " + (c.pin_threads ? "true" : "false") +
           ", blas_threads: " + std::to_string(c.blas_threads) + " }";
}

std::string debug_text(const BlockingStrategy& b) {
    return "BlockingStrategy { l1_cache_size: " + std::to_string(b.l1_cache_size) +
           ", l2_cache_size: " + std::to_string(b.l2_cache_size) + ", l3_cache_size: " + std::to_string(b.l3_cache_size) +
           ", cache_line_size: " + std::to_string(b.cache_line_size) +
           ", target_cache_level: " + std::to_string(b.target_cache_level) + " }";
}

std::string debug_text(const std::optional<ThreadPoolConfig>& c) {
    return c ? "Some(" + debug_text(*c) + ")" : "None";
}
std::string debug_text(const std::optional<BlockingStrategy>& b) {
    return b ? "Some(" + debug_text(*b) + ")" : "None";
}

void apply_thread_pool_config(const ThreadPoolConfig& config) {
    const std::string blas = std::to_string(config.blas_threads);
    for (const char* name : {"OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"})
        ::setenv(name, blas.c_str(), 1);

    // The stack size is passed in bytes (MiB shifted left by 20); an empty result means the pool
    // was built.
    const auto error = pool::build_configured(config.num_threads, config.stack_size_mb << 20);
    if (!error) {
        TAVREL_INFO(kTarget,
                    "Thread pool configured: " + std::to_string(config.num_threads) + " threads, " +
                        std::to_string(config.stack_size_mb) + " MB stack, BLAS threads: " + blas);
        return;
    }
    // An already built pool is recognised only by this text in the error message; any other
    // message reaches the throw below.
    if (error->find("already been initialized") != std::string::npos) {
        const std::size_t current = pool::configured_num_threads();
        TAVREL_DEBUG(kTarget,
                     "Thread pool already initialized with " + std::to_string(current) +
                         " threads (requested: " + std::to_string(config.num_threads) + ")");
        if (current != config.num_threads)
            TAVREL_DEBUG(kTarget,
                         "Note: Cannot change thread count from " + std::to_string(current) + " to " +
                             std::to_string(config.num_threads) + " after initialization");
        return;
    }
    throw CoreError::parallelization("Failed to configure thread pool: " + *error);
}

}  // namespace tavrel::df
