/*
 * Computes the bootstrap interval of the mean absolute deviation and its building blocks.
 * bootstrap_interval checks its arguments, then fills one replicate per index on the pool. Each
 * replicate gets a ChaCha12 generator keyed by replicate_stream from the seed and its index.
 * bootstrap_mad_replicate draws n resample indices through IndexDraws, which hands indices above
 * the 32-bit range to uniform_index. percentile_index places the two bounds, which are taken with
 * two partial selections instead of a full sort; os_seed and absolute_deviations stand on their
 * own.
 */
#include "validation/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "validation/gw100.hpp"

namespace tavrel::validation {

namespace {

// The finaliser of SplitMix64: a bijection of 64-bit words that spreads consecutive inputs.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::uint64_t os_seed() {
    std::random_device source;
    const std::uint64_t hi = source(), lo = source();
    // The first draw fills the upper 32 bits and the second is mixed into the lower ones.
    return (hi << 32) ^ lo;
}

rng::ChaCha12 replicate_stream(std::uint64_t seed, std::uint64_t j) {
    // Because mix64 is a bijection, distinct j give distinct mixed words and so, for one seed,
    // distinct keys.
    return rng::ChaCha12(seed ^ mix64(j + 0x9e3779b97f4a7c15ULL));
}

std::uint64_t uniform_index(rng::ChaCha12& g, std::uint64_t n) {
    // The high 64 bits of draw * n lie in 0..n-1; the low word decides whether the draw is
    // rejected.
    unsigned __int128 m = static_cast<unsigned __int128>(g.next_u64()) * n;
    std::uint64_t low = static_cast<std::uint64_t>(m);
    // The rejection floor is below n, so the division is needed only when the low word is also
    // below n. For example, with n = 3, 2^64 mod 3 = 1, so only a low word of 0 is redrawn.
    if (low < n) {
        const std::uint64_t floor = (0 - n) % n;  // 2^64 mod n: products below it are rejected
        while (low < floor) {
            m = static_cast<unsigned __int128>(g.next_u64()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

IndexDraws::IndexDraws(rng::ChaCha12& g, std::uint64_t n) : g_(g), n_(n) {
    // For n of 2^32 or more, next() never reads floor32_. With n = 10, 2^32 mod 10 = 6.
    if (n_ <= 0xffffffffULL) floor32_ = static_cast<std::uint32_t>((0x100000000ULL - n_) % n_);
}

// Each 64-bit draw serves two calls: the low half first, then the kept high half.
std::uint32_t IndexDraws::next32() {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    const std::uint64_t w = g_.next_u64();
    spare_ = static_cast<std::uint32_t>(w >> 32);
    has_spare_ = true;
    return static_cast<std::uint32_t>(w);
}

std::uint64_t IndexDraws::next() {
    if (n_ > 0xffffffffULL) return uniform_index(g_, n_);
    // Same scheme in 32 bits. With n = 10, products whose low 32 bits fall below 6 are drawn
    // again, and the index is the high 32 bits.
    std::uint64_t m = static_cast<std::uint64_t>(next32()) * n_;
    while (static_cast<std::uint32_t>(m) < floor32_) m = static_cast<std::uint64_t>(next32()) * n_;
    return m >> 32;
}

std::uint64_t saturating_index(double v) {
    // The negated test also catches NaN and zero.
    if (!(v > 0.0)) return 0;
    // 2^64 as a double; values at or above it do not fit the cast.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t percentile_index(double fraction, std::uint64_t count) {
    // For count 100 at level 0.95, 2.5 truncates to 2 and 97.5 to 97. The min keeps a fraction of
    // 1.0 from pointing one past the end.
    return std::min(saturating_index(fraction * static_cast<double>(count)), count - 1);
}

std::vector<double> absolute_deviations(std::span<const double> calculated, std::span<const double> reference) {
    if (calculated.size() != reference.size()) throw CoreError::invalid_input(kLengthsMustMatch);
    std::vector<double> d(calculated.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::fabs(calculated[i] - reference[i]);
    return d;
}

std::optional<std::size_t> first_nan(std::span<const double> v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::isnan(v[i])) return i;
    return std::nullopt;
}

double bootstrap_mad_replicate(std::span<const double> deviations, rng::ChaCha12& g) {
    const std::uint64_t n = deviations.size();
    // IndexDraws holds g by reference, so the draws advance this replicate's own generator.
    IndexDraws draws(g, n);
    double s = 0.0;
    for (std::uint64_t k = 0; k < n; ++k) s += deviations[draws.next()];
    // n >= 1 here because bootstrap_interval refuses empty deviations.
    return s / static_cast<double>(n);
}

ConfidenceInterval bootstrap_interval(std::span<const double> deviations, std::uint64_t n_bootstrap,
                                      double confidence_level, std::uint64_t seed) {
    // NaN is refused because the selections below need a total order.
    if (n_bootstrap == 0 || deviations.empty() || !(confidence_level > 0.0 && confidence_level < 1.0) ||
        first_nan(deviations))
        throw Panic("bootstrap_interval: arguments outside its domain");
    std::vector<double> replicates(n_bootstrap);
    // Each j writes only replicates[j] from its own (seed, j) stream, so the values do not depend
    // on the scheduling.
    pool::parallel_for_in_rounds(
        n_bootstrap,
        [&](std::size_t j) {
            rng::ChaCha12 g = replicate_stream(seed, j);
            replicates[j] = bootstrap_mad_replicate(deviations, g);
        },
        [] { interrupt::poll(); });

    const double alpha = (1.0 - confidence_level) * 0.5;
    const std::uint64_t lo = percentile_index(alpha, n_bootstrap), hi = percentile_index(1.0 - alpha, n_bootstrap);
    // Only two order statistics are needed: the values at positions lo and hi of the ascending order
    // (the replicates hold no NaN, so the order is total).
    std::nth_element(replicates.begin(), replicates.begin() + static_cast<std::ptrdiff_t>(lo), replicates.end());
    const double lower = replicates[lo];
    // After the first selection, everything from lo on is at least replicates[lo], and hi >= lo
    // since alpha < 0.5. Selecting within that tail therefore finds the value at position hi of
    // the whole order.
    std::nth_element(replicates.begin() + static_cast<std::ptrdiff_t>(lo), replicates.begin() + static_cast<std::ptrdiff_t>(hi),
                     replicates.end());
    return {lower, replicates[hi]};
}

}  // namespace tavrel::validation
