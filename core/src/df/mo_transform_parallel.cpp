// The cache-optimised parallel path of the AO-to-MO transformation.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "df/mo_transform.hpp"

namespace tavrel::df {

namespace {

constexpr const char* kTarget = "tavrel_core::df::parallel";

}  // namespace

// Returns how many auxiliary planes go in one chunk. The budget is 80% of the cache picked by
// target_cache_level (1 gives L1, 2 gives L2, any other value L3), divided by 8, capped by all
// n_aux planes, rounded down to whole cache lines, then divided by one plane. The result lies
// between 1 and n_aux, and is 0 when n_aux is 0.
std::size_t cache_chunk_size(const BlockingStrategy& blocking, std::size_t n_ao, std::size_t n_aux) {
    const std::size_t cache = blocking.target_cache_level == 1   ? blocking.l1_cache_size
                              : blocking.target_cache_level == 2 ? blocking.l2_cache_size
                                                                 : blocking.l3_cache_size;
    // With the default L3 of 8388608: 8388608 × 0.8 = 6710886.4, truncated to 6710886, and divided
    // by 8 gives 838860.
    const std::uint64_t usable = detail::truncate_u64(static_cast<double>(cache) * 0.8) / 8;
    if (n_ao == 0) return n_aux;  // one chunk: nothing to bound
    const std::uint64_t plane = memory::bytes_of(n_ao, n_ao);
    const std::uint64_t whole = memory::bytes_of(plane, n_aux);
    const std::uint64_t line = std::max<std::uint64_t>(blocking.cache_line_size, 1);
    std::uint64_t e = std::min(whole, usable);
    // 838860 becomes 838848 (13107 lines of 64). A line size of 0 was raised to 1 above, so the
    // modulo never divides by zero.
    e -= e % line;
    e = std::max(e, line);
    // A plane larger than the whole budget still gives one plane per chunk, so every chunk makes
    // progress.
    std::uint64_t chunk = std::max<std::uint64_t>(e / plane, 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(chunk, n_aux));
}

// Fills r, one row per occupied-virtual pair and one column per auxiliary function, group by
// group. Each group's auxiliary range [p0, p1) goes straight into the same columns of r, so no
// separate assembly step follows.
ArrayD transform_mo_3center_parallel_optimized(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir,
                                               std::optional<ThreadPoolConfig> thread_config,
                                               std::optional<BlockingStrategy> blocking) {
    log::Span span(log::Level::Info, kTarget, "transform_mo_3center_parallel_optimized",
                   {{"thread_config", log::Debug{debug_text(thread_config)}},
                    {"blocking", log::Debug{debug_text(blocking)}}});
    // A failure to configure the pool is only logged at DEBUG, and the transformation goes on.
    try {
        apply_thread_pool_config(thread_config ? *thread_config : default_thread_config());
    } catch (const CoreError& e) {
        TAVREL_DEBUG(kTarget, "Could not apply thread configuration: " + e.text());
    }
    // Held for the whole function, so the loops of transform_range_into run on the configured
    // pool.
    const pool::ConfiguredScope on_configured_pool;
    const BlockingStrategy b = blocking ? *blocking : default_blocking();
    const std::size_t n_ao = j3c.shape(0), n_aux = j3c.shape(2), n_occ = c_occ.shape(1), n_vir = c_vir.shape(1);
    TAVREL_INFO(kTarget, "Parallel MO transformation: " + std::to_string(n_ao) + " AO, " + std::to_string(n_occ) +
                             " occupied, " + std::to_string(n_vir) + " virtual, " + std::to_string(n_aux) + " aux");
    const std::size_t chunk = cache_chunk_size(b, n_ao, n_aux);
    TAVREL_INFO(kTarget, "Using auxiliary chunk size: " + std::to_string(chunk) + " (cache-optimized)");

    const detail::Coefficients occ(c_occ), vir(c_vir);
    ArrayD r({n_occ * n_vir, n_aux});
    // Ceiling division: n_aux = 500 with chunk = 120 gives 5 chunks, the last covering [480, 500).
    // chunk is 0 only when n_aux is 0, and then there are no chunks.
    const std::size_t n_chunks = chunk == 0 ? 0 : (n_aux + chunk - 1) / chunk;
    // Consecutive chunks are transformed as one group (detail::chunks_per_group: a size fixed by the problem,
    // so the values do not depend on the thread count), each group with both products spread over the pool
    // and written into its own columns of the result: placing them directly is the assembly in chunk order.
    const std::size_t group = detail::chunks_per_group(chunk, n_ao, n_occ, n_chunks);
    std::size_t done = 0;
    // Sized once for the widest group, capped at n_aux, and reused by every group.
    detail::Workspace work(detail::range_scratch_elements(j3c, n_occ, std::min(n_aux, group * chunk)));
    for (std::size_t c0 = 0; c0 < n_chunks; c0 += group) {
        interrupt::poll();
        const std::size_t c1 = std::min(n_chunks, c0 + group);
        for (std::size_t c = c0; c < c1; ++c)
            TAVREL_TRACE(kTarget, "Processing chunk " + std::to_string(c) + " [" + std::to_string(c * chunk) + ", " +
                                      std::to_string(std::min(n_aux, (c + 1) * chunk)) + ")");
        // With two chunks per group in the example above, the third group (c0 = 4, c1 = 5) covers
        // columns [480, 500).
        const std::size_t p0 = c0 * chunk, p1 = std::min(n_aux, c1 * chunk);
        detail::transform_range_into(j3c, occ, vir, p0, p1, r.data(), n_aux, p0, true, work.data());
        for (std::size_t c = c0; c < c1; ++c) {
            ++done;
            // Progress is counted per chunk and logged every tenth chunk and at the last one.
            if (done % 10 == 0 || done == n_chunks)
                TAVREL_DEBUG(kTarget, "Processed " + std::to_string(done) + "/" + std::to_string(n_chunks) + " chunks");
        }
    }
    TAVREL_INFO(kTarget, "Parallel MO transformation completed");
    return r;
}

}  // namespace tavrel::df
