/*
 * Builds an n×n two-centre metric matrix whose elements depend only on their indices, then
 * symmetrises, validates, summarises and logs it. compute_2center_integrals_with_config checks the
 * basis and config and picks one of three fills: cache-blocked on the pool, element-wise on the
 * pool, or sequential. It then averages each mirrored pair and checks shape, symmetry, finiteness,
 * diagonal positivity and Gershgorin dominance. Finally it logs statistics, a Gershgorin condition
 * estimate and timings. The pool fills move the matrix into a holder guarded by one mutex and take
 * it back afterwards; failures reach callers as CoreError via into_core.
 */
#include "integrals/two_center.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"

namespace tavrel::integrals {

namespace {

constexpr const char* kTarget = "tavrel_core::integrals::two_center";

// Fixed pieces of the flat element array for the parallel scans: the same pieces at every thread count,
// so the sum of the statistics does not depend on it.
constexpr std::size_t kScanChunk = 4096;
// Index pairs per task of the element-wise fill (at least; the pool may hand out larger ranges).
constexpr std::size_t kPairGrain = 256;
// From these sizes on, the symmetry scan and the statistics run on the pool.
constexpr std::size_t kParallelSymmetryAbove = 100;
// kParallelSymmetryAbove is compared with the row count n, and kParallelStatisticsAbove with the
// element count n². A 100×100 matrix (10000 elements) therefore still takes the sequential
// statistics path.
constexpr std::size_t kParallelStatisticsAbove = 10000;

using Clock = std::chrono::steady_clock;

// Converts the error into a CoreError and throws it; this never returns.
[[noreturn]] void fail(TwoCenterError e) { throw std::move(e).into_core(); }

// The metric element. Every strategy calls this, so all of them give the same bits.
inline double element(std::size_t i, std::size_t j) {
    // The diagonal grows with the index, so i 4 gives 1.4. Off the diagonal the value decays with
    // distance: |i−j| 1 gives 0.005 and |i−j| 9 gives 0.001. It depends only on |i−j|, so (i, j)
    // and (j, i) are bit-identical.
    const double xi = static_cast<double>(i);
    const double xj = static_cast<double>(j);
    if (i == j) return xi * 0.1 + 1.0;
    return 0.01 / (std::fabs(xi - xj) + 1.0);
}

std::string pair_text(std::size_t a, std::size_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

double milliseconds(Clock::duration d) {
    // Negative durations read as zero. Whole seconds and leftover nanoseconds are converted
    // separately, so 2.5 s becomes 2 + 0.5, then 2500 ms.
    if (d < Clock::duration::zero()) return 0.0;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
    return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

// This is ceiling division: 10000 elements in chunks of 4096 give 3 chunks, and a total of 0 gives
// 0.
std::size_t chunk_count(std::size_t total, std::size_t chunk) { return total / chunk + (total % chunk != 0); }

// The matrix while pool tasks write it: one lock for the whole matrix.
struct SharedMatrix {
    std::mutex lock;
    ArrayD v;
};

// Takes the matrix back from its holder, which must be its only owner by now.
ArrayD take_back(std::shared_ptr<SharedMatrix> holder) {
    // The tasks capture the matrix by reference rather than copying the shared_ptr, so this
    // argument is normally the sole owner. Any other count throws a computation error instead of
    // moving the matrix out.
    if (holder.use_count() != 1) fail(TwoCenterError::computation("Failed to extract integral matrix"));
    return std::move(holder->v);
}

// ---- the three strategies ---------------------------------------------------------------------------

void fill_blocked(ArrayD& v, std::size_t n, std::size_t block_size) {
    // The block edge is capped at n, so an oversized block_size gives one block. Only blocks with
    // bi <= bj are listed; n 10 and b 4 give nb 3 and 6 blocks. The caller rejects block_size 0
    // before this runs.
    const std::size_t b = std::min(block_size, n);
    const std::size_t nb = chunk_count(n, b);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    blocks.reserve(nb * (nb + 1) / 2);
    for (std::size_t bi = 0; bi < nb; ++bi)
        for (std::size_t bj = bi; bj < nb; ++bj) blocks.emplace_back(bi, bj);

    auto holder = std::make_shared<SharedMatrix>();
    holder->v = std::move(v);
    SharedMatrix& shared = *holder;
    pool::parallel_for(blocks.size(), [&](std::size_t t) {
        const auto [bi, bj] = blocks[t];
        const std::size_t r0 = bi * b, r1 = std::min(r0 + b, n);
        const std::size_t c0 = bj * b, c1 = std::min(c0 + b, n);
        const std::size_t cols = c1 - c0;
        // Elements are computed into a private buffer without the lock and copied in under the one
        // mutex, so only the stores are serialised. In diagonal blocks, j starts at i and the
        // buffer cells below the diagonal stay unused.
        std::vector<double> buf((r1 - r0) * cols);
        for (std::size_t i = r0; i < r1; ++i)
            for (std::size_t j = std::max(i, c0); j < c1; ++j) buf[(i - r0) * cols + (j - c0)] = element(i, j);
        {
            std::lock_guard<std::mutex> guard(shared.lock);
            for (std::size_t i = r0; i < r1; ++i)
                for (std::size_t j = std::max(i, c0); j < c1; ++j) {
                    const double x = buf[(i - r0) * cols + (j - c0)];
                    shared.v(i, j) = x;
                    // The mirror store fills the lower triangle; blocks below the diagonal are
                    // never computed on their own.
                    if (i != j) shared.v(j, i) = x;
                }
        }
        TAVREL_DEBUG(kTarget, "Completed block " + pair_text(bi, bj));
    });
    v = take_back(std::move(holder));
}

// First pair index of row i in the row-major list of pairs (i, j), i <= j < n.
std::size_t row_start(std::size_t i, std::size_t n) { return i * (2 * n - i + 1) / 2; }

// The pair (i, j) at position k of that list.
std::pair<std::size_t, std::size_t> pair_at(std::size_t k, std::size_t n) {
    // The search keeps row_start(lo) <= k < row_start(hi), where row n's start equals the pair
    // total. With n 4 and k 5, row starts are 0, 4 and 7, so the row is 1 and j = 1 + (5 − 4) = 2.
    std::size_t lo = 0, hi = n;  // the row is the largest i with row_start(i) <= k
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (row_start(mid, n) <= k) lo = mid;
        else hi = mid;
    }
    return {lo, lo + (k - row_start(lo, n))};
}

void fill_elementwise(ArrayD& v, std::size_t n) {
    const std::size_t total = n * (n + 1) / 2;
    auto holder = std::make_shared<SharedMatrix>();
    holder->v = std::move(v);
    SharedMatrix& shared = *holder;
    std::atomic<std::size_t> done{0};
    pool::parallel_for_ranges(total, kPairGrain, [&](std::size_t k0, std::size_t k1) {
        // Each range finds its starting pair once by search and then steps along the triangle.
        // Every element takes the shared lock for its two stores.
        auto [i, j] = pair_at(k0, n);
        for (std::size_t k = k0; k < k1; ++k) {
            const double x = element(i, j);
            {
                std::lock_guard<std::mutex> guard(shared.lock);
                shared.v(i, j) = x;
                if (i != j) shared.v(j, i) = x;
            }
            // The shared counter yields a progress line every 1000 pairs across all tasks. It uses
            // relaxed ordering because it only feeds the log.
            const std::size_t count = done.fetch_add(1, std::memory_order_relaxed) + 1;
            if (count % 1000 == 0)
                TAVREL_DEBUG(kTarget, "Computed " + std::to_string(count) + "/" + std::to_string(total) +
                                          " integral pairs");
            // Passing the last column moves to (i+1, i+1), the first pair of the next row; with n
            // 4, (1, 3) is followed by (2, 2).
            if (++j == n) j = ++i;
        }
    });
    v = take_back(std::move(holder));
}

void fill_sequential(ArrayD& v, std::size_t n) {
    // This walks the same upper triangle in place, with no holder or lock.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
            const double x = element(i, j);
            v(i, j) = x;
            if (j > i) v(j, i) = x;
        }
}

// ---- symmetrisation and validation -------------------------------------------------------------------

void symmetrise(ArrayD& v, std::size_t n, double tolerance) {
    // Each off-diagonal pair is replaced by the mean of its two entries, with a warning when they
    // differ by more than the tolerance. All three fills store one value in both mirror cells, so
    // the mean reproduces it.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double a = v(i, j), b = v(j, i);
            const double d = std::fabs(a - b);
            if (d > tolerance)
                TAVREL_WARN(kTarget, "Symmetry deviation at " + pair_text(i, j) + ": " + numfmt::exp(d, 2));
            const double mean = (a + b) * 0.5;
            v(i, j) = mean;
            v(j, i) = mean;
        }
}

struct Violation {
    std::size_t i, j;
    double difference;
};

// The first pair i < j, in order of i and then j, whose two elements differ by more than the tolerance.
std::optional<Violation> first_asymmetry(const ArrayD& v, std::size_t n, double tolerance) {
    auto scan_row = [&](std::size_t i) -> std::optional<Violation> {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = std::fabs(v(i, j) - v(j, i));
            if (d > tolerance) return Violation{i, j, d};
        }
        return std::nullopt;
    };
    if (n <= kParallelSymmetryAbove) {
        for (std::size_t i = 0; i < n; ++i)
            if (auto found = scan_row(i)) return found;
        return std::nullopt;
    }
    // Each row keeps its first violation; the rows are then read in order.
    std::vector<std::optional<Violation>> per_row(n);
    // Rows are scanned independently on the pool. Reading per_row in order afterwards returns the
    // same violation the sequential scan would.
    pool::parallel_for(n, [&](std::size_t i) { per_row[i] = scan_row(i); });
    for (const auto& found : per_row)
        if (found) return found;
    return std::nullopt;
}

bool all_finite(const ArrayD& v) {
    // Each chunk stops at its first non-finite value and flags itself. The result is true when no
    // chunk is flagged, including for an empty matrix.
    const std::size_t chunks = chunk_count(v.size(), kScanChunk);
    std::vector<char> bad(chunks, 0);
    pool::parallel_for(chunks, [&](std::size_t c) {
        const std::size_t e = std::min(v.size(), (c + 1) * kScanChunk);
        for (std::size_t k = c * kScanChunk; k < e; ++k)
            if (!std::isfinite(v[k])) {
                bad[c] = 1;
                return;
            }
    });
    return std::none_of(bad.begin(), bad.end(), [](char b) { return b != 0; });
}

double min_diagonal(const ArrayD& v, std::size_t n) {
    std::vector<double> diag(n);
    // The diagonal is copied in parallel and the minimum is taken sequentially; n 0 would leave
    // +infinity.
    pool::parallel_for(n, [&](std::size_t i) { diag[i] = v(i, i); });
    double lo = std::numeric_limits<double>::infinity();
    for (double d : diag) lo = std::min(lo, d);
    return lo;
}

// Σ_{j != i} |V[i][j]|, summed in column order.
double off_diagonal_sum(const ArrayD& v, std::size_t n, std::size_t i) {
    // The sum runs sequentially in column order, so a row's result does not depend on which thread
    // computes it.
    double r = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        if (j != i) r += std::fabs(v(i, j));
    return r;
}

std::size_t gershgorin_violations(const ArrayD& v, std::size_t n, double tolerance) {
    std::vector<char> violates(n, 0);
    // A row violates when its diagonal does not exceed its off-diagonal sum plus the tolerance.
    // char flags, unlike vector<bool>, let threads write neighbouring rows without sharing storage
    // words.
    pool::parallel_for(n, [&](std::size_t i) { violates[i] = v(i, i) <= off_diagonal_sum(v, n, i) + tolerance; });
    return static_cast<std::size_t>(std::count(violates.begin(), violates.end(), 1));
}

void validate(const ArrayD& v, std::size_t n, const TwoCenterConfig& config) {
    // Shape, symmetry, finiteness and minimum diagonal each throw in that order. Gershgorin
    // violations only warn, and only above a tenth of the rows: 11 of 100 warns, 10 does not.
    if (v.shape(0) != n || v.shape(1) != n)
        fail(TwoCenterError::dimension_mismatch(pair_text(n, n), pair_text(v.shape(0), v.shape(1))));
    if (const auto bad = first_asymmetry(v, n, config.symmetry_tolerance))
        fail(TwoCenterError::computation("Matrix not symmetric at [" + std::to_string(bad->i) + "," +
                                         std::to_string(bad->j) + "]: difference = " + numfmt::exp(bad->difference, 2)));
    if (!all_finite(v)) fail(TwoCenterError::computation("2-center integrals contain non-finite values"));
    const double dmin = min_diagonal(v, n);
    // Negating > makes a NaN minimum fail too.
    if (!(dmin > config.diagonal_tolerance))
        fail(TwoCenterError::computation("Matrix not positive definite: min diagonal = " + numfmt::exp(dmin, 6)));
    const std::size_t violating = gershgorin_violations(v, n, config.diagonal_tolerance);
    if (violating > n / 10)
        TAVREL_WARN(kTarget, "Matrix may not be strictly diagonally dominant: " + std::to_string(violating) +
                                 " rows violate Gershgorin bounds");
}

struct Statistics {
    // The infinite starting bounds let the first added value set both min and max.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0.0;

    void add(double x) {
        min = std::min(min, x);
        max = std::max(max, x);
        sum += x;
    }
};

Statistics statistics(const ArrayD& v) {
    Statistics total;
    if (v.size() <= kParallelStatisticsAbove) {
        for (std::size_t k = 0; k < v.size(); ++k) total.add(v[k]);
        return total;
    }
    // Partial results are combined in chunk order. The sum may still differ in its last bits from
    // the sequential path used for small matrices, since the additions group differently.
    std::vector<Statistics> part(chunk_count(v.size(), kScanChunk));
    pool::parallel_for(part.size(), [&](std::size_t c) {
        const std::size_t e = std::min(v.size(), (c + 1) * kScanChunk);
        for (std::size_t k = c * kScanChunk; k < e; ++k) part[c].add(v[k]);
    });
    for (const Statistics& p : part) {  // in chunk order
        total.min = std::min(total.min, p.min);
        total.max = std::max(total.max, p.max);
        total.sum += p.sum;
    }
    return total;
}

// upper / lower of the Gershgorin discs; a lower bound <= 0 is an error.
double gershgorin_condition(const ArrayD& v, std::size_t n) {
    // All eigenvalues of the symmetric matrix lie between min(d − r) and max(d + r), so the ratio
    // is a bound estimate. For n 2: diagonals 1.0 and 1.1 with off-diagonal 0.005 give lower
    // 0.995, upper 1.105, ratio about 1.11.
    double lower = std::numeric_limits<double>::infinity();
    double upper = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        const double d = v(i, i), r = off_diagonal_sum(v, n, i);
        lower = std::min(lower, d - r);
        upper = std::max(upper, d + r);
    }
    if (lower <= 0.0)
        fail(TwoCenterError::computation("Matrix may not be positive definite: Gershgorin lower bound = " +
                                         numfmt::exp(lower, 6)));
    return upper / lower;
}

}  // namespace

ArrayD compute_2center_integrals_with_config(const BasisSet& basis, const TwoCenterConfig& config) {
    log::Span span(log::Level::Info, kTarget, "compute_2center_integrals_with_config");
    const auto start = Clock::now();
    TAVREL_INFO(kTarget, "Computing 2-center integrals with " + std::to_string(basis.n_functions) +
                             " aux functions (parallel=" + (config.parallel ? "true" : "false") +
                             ", cache_blocking=" + (config.cache_blocking ? "true" : "false") + ")");

    // Each shell must have exponents and an equal number of coefficients, even though the elements
    // use only n_functions.
    if (basis.shells.empty()) fail(TwoCenterError::invalid_basis("Basis set has no functions"));
    for (std::size_t k = 0; k < basis.shells.size(); ++k) {
        const BasisShell& shell = basis.shells[k];
        if (shell.exponents.empty())
            fail(TwoCenterError::invalid_basis("Function " + std::to_string(k) + " has no exponents"));
        if (shell.exponents.size() != shell.coefficients.size())
            fail(TwoCenterError::invalid_basis("Function " + std::to_string(k) +
                                               " has mismatched exponents and coefficients"));
    }
    const std::size_t n = basis.n_functions;
    // Shells that add up to no function, or blocks of no elements, leave nothing to compute.
    if (n == 0) fail(TwoCenterError::invalid_basis("Basis set has no functions"));
    // block_size 0 is rejected only when blocking is on; otherwise it is ignored.
    if (config.cache_blocking && config.block_size == 0)
        fail(TwoCenterError::computation("Block size must be at least 1"));

    // With parallel on and a positive num_threads, the global pool is built at that size; the
    // returned result is discarded.
    if (config.parallel && config.num_threads.value_or(0) > 0) (void)pool::build_global(*config.num_threads, 0);

    TAVREL_DEBUG(kTarget, "Allocating " + pair_text(n, n) + " metric matrix");
    ArrayD v({n, n});
    // cache_blocking takes priority, so the blocked fill runs on the pool even when parallel is
    // false.
    if (config.cache_blocking) fill_blocked(v, n, config.block_size);
    else if (config.parallel) fill_elementwise(v, n);
    else fill_sequential(v, n);
    const auto integrals_done = Clock::now();

    // total_done is read straight after validation, so the logged total excludes the statistics
    // and condition estimate that follow.
    const auto symmetry_start = Clock::now();
    symmetrise(v, n, config.symmetry_tolerance);
    const auto symmetry_done = Clock::now();

    const auto validation_start = Clock::now();
    validate(v, n, config);
    const auto validation_done = Clock::now();
    const auto total_done = Clock::now();

    const Statistics s = statistics(v);
    // The mean is taken over all n² elements: diagonal and both triangles.
    const double mean = s.sum / static_cast<double>(v.size());
    TAVREL_INFO(kTarget, "2-center integrals computed: min=" + numfmt::fixed(s.min, 6) + ", max=" +
                             numfmt::fixed(s.max, 6) + ", mean=" + numfmt::fixed(mean, 6));

    // This can still throw after validation passed, when the Gershgorin lower bound is not
    // positive. A result above 1e8 only warns.
    const double condition = gershgorin_condition(v, n);
    if (condition > 1e8)
        TAVREL_WARN(kTarget, "2-center metric matrix may be ill-conditioned: condition number = " +
                                 numfmt::exp(condition, 2));
    else
        TAVREL_INFO(kTarget, "2-center metric matrix condition number = " + numfmt::exp(condition, 2));

    TAVREL_INFO(kTarget, "Performance: total=" + numfmt::fixed(milliseconds(total_done - start), 1) +
                             "ms, integrals=" + numfmt::fixed(milliseconds(integrals_done - start), 1) +
                             "ms, symmetry=" + numfmt::fixed(milliseconds(symmetry_done - symmetry_start), 1) +
                             "ms, validation=" + numfmt::fixed(milliseconds(validation_done - validation_start), 1) +
                             "ms");
    return v;
}

ArrayD compute_2center_integrals(const BasisSet& basis) {
    log::Span span(log::Level::Info, kTarget, "compute_2center_integrals");
    // Runs the configurable path with a default-constructed TwoCenterConfig under its own log
    // span.
    return compute_2center_integrals_with_config(basis, TwoCenterConfig{});
}

}  // namespace tavrel::integrals
