// Thread-pool and cache-blocking configurations of the density-fitting kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::df {

struct ThreadPoolConfig {
    std::size_t num_threads;
    std::size_t stack_size_mb;
    std::int32_t numa_node;  // carried in the text form only
    bool pin_threads;        // carried in the text form only
    std::size_t blas_threads;
};

struct BlockingStrategy {
    std::size_t l1_cache_size;
    std::size_t l2_cache_size;
    std::size_t l3_cache_size;
    std::size_t cache_line_size;
    std::size_t target_cache_level;
};

ThreadPoolConfig default_thread_config();        // all CPUs, 16 MiB stacks, BLAS 1
ThreadPoolConfig small_problem_thread_config();  // half the CPUs (at least 4), 8 MiB stacks, BLAS 1
// Configurations for an explicit CPU count (the two above use the available count).
ThreadPoolConfig default_thread_config(std::size_t cpus);
ThreadPoolConfig small_problem_thread_config(std::size_t cpus);
ThreadPoolConfig thread_config_for_size(std::uint64_t size);  // small up to 100,000,000

BlockingStrategy default_blocking();
BlockingStrategy blocking_for_aux(std::size_t naux);  // the large-basis row from 1001 on

std::string debug_text(const ThreadPoolConfig& c);
std::string debug_text(const BlockingStrategy& b);
std::string debug_text(const std::optional<ThreadPoolConfig>& c);
std::string debug_text(const std::optional<BlockingStrategy>& b);

// Exports the BLAS thread count (OPENBLAS_NUM_THREADS, MKL_NUM_THREADS, OMP_NUM_THREADS) and builds the
// configured pool (pool::build_configured), on which the kernel then runs its loops inside a
// pool::ConfiguredScope; the process-wide pool of every other loop keeps its own size. A configured pool
// that exists already is not an error: it is kept and noted at DEBUG.
// Throws CoreError ParallelizationError for any other failure of the pool.
void apply_thread_pool_config(const ThreadPoolConfig& config);

}  // namespace tavrel::df
