// Bootstrap confidence intervals of the mean absolute deviation.
//
// Replicate j of a call draws its resample indices from its own ChaCha12 stream, keyed by the call's
// seed and j, so a replicate's value does not depend on which pool thread computes it or on how many
// threads there are. The Python entries take the seed from the operating system's entropy source once
// per call: intervals differ from call to call, and are reproducible only through the seed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/rng.hpp"

namespace tavrel::validation {

struct ConfidenceInterval {
    double lower = 0.0;
    double upper = 0.0;
};

// 64 bits from the operating system's entropy source.
std::uint64_t os_seed();

// The generator of replicate j of a call seeded with `seed` (distinct j give distinct keys).
rng::ChaCha12 replicate_stream(std::uint64_t seed, std::uint64_t j);

// A uniform index in 0..n-1 (n >= 1), unbiased (multiply-shift with rejection), one draw per index as a rule.
std::uint64_t uniform_index(rng::ChaCha12& g, std::uint64_t n);

// Uniform indices in 0..n-1 for a fixed n: below 2^32 each 64-bit draw serves two indices (its low half
// first), above it each index takes a whole draw (uniform_index). Multiply-shift with rejection: unbiased.
class IndexDraws {
public:
    IndexDraws(rng::ChaCha12& g, std::uint64_t n);
    std::uint64_t next();

private:
    std::uint32_t next32();
    rng::ChaCha12& g_;
    std::uint64_t n_;
    std::uint32_t floor32_ = 0;  // 2^32 mod n: products below it are rejected
    std::uint32_t spare_ = 0;
    bool has_spare_ = false;
};

// Truncation toward zero to an unsigned 64-bit integer: 0 for negative values and NaN, the largest
// value for anything above it.
std::uint64_t saturating_index(double v);

// min(sat(fraction * count), count - 1) for count >= 1, count converted to the nearest double.
std::uint64_t percentile_index(double fraction, std::uint64_t count);

// |c_i - r_i| for every i; InvalidInput "Array lengths must match" when the lengths differ.
std::vector<double> absolute_deviations(std::span<const double> calculated, std::span<const double> reference);

// The first index holding NaN, if any.
std::optional<std::size_t> first_nan(std::span<const double> v);

// One replicate: n indices drawn uniformly from 0..n-1 (IndexDraws), the deviations at them summed in draw order (a
// scalar running total from 0.0) and divided by n.
double bootstrap_mad_replicate(std::span<const double> deviations, rng::ChaCha12& g);

// The percentile interval of `n_bootstrap` replicates, computed on the pool, at `confidence_level`:
// alpha = (1 - level) / 2, bounds at percentile_index(alpha, B) and percentile_index(1 - alpha, B) of the
// replicates in ascending order. Needs n_bootstrap >= 1, at least one deviation, none NaN, and
// 0 < confidence_level < 1 (the entry checks these; a broken one is a Panic). Interrupt checks run
// between rounds of replicates.
ConfidenceInterval bootstrap_interval(std::span<const double> deviations, std::uint64_t n_bootstrap,
                                      double confidence_level, std::uint64_t seed);

}  // namespace tavrel::validation
