// A seedable pseudo-random stream: ChaCha with 12 rounds, keyed from a 64-bit seed, with uniform and
// standard-normal samples. The stream is fixed bit for bit by the seed; the normal samples also go
// through the C library's exp and log, so they repeat exactly in every process that uses the same one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::rng {

using Key = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;

// One ChaCha block in the original layout: the constants of "expand 32-byte k", the eight key words, the
// 64-bit block counter (words 12 and 13, low half first) and the 64-bit stream number (words 14 and 15);
// `rounds` rounds (even: column round, then diagonal round), then the input state added word by word.
Block chacha_block(const Key& key, std::uint64_t counter, std::uint64_t stream, int rounds);

// The 256-bit key of a 64-bit seed: eight outputs of a PCG32 step (multiplier 6364136223846793005,
// increment 11634580027462260723; output xorshift, then a data-dependent right rotation).
Key expand_seed(std::uint64_t seed);

// The ChaCha12 keystream (stream number 0) read in 64-bit words: four blocks are produced at a time and
// each draw takes two consecutive 32-bit words, the first as the low half.
class ChaCha12 {
public:
    explicit ChaCha12(std::uint64_t seed) : key_(expand_seed(seed)) {}
    std::uint64_t next_u64();

private:
    void refill();

    Key key_;
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, 64> buffer_{};
    std::size_t pos_ = 64;  // empty: the first draw computes blocks 0 to 3
};

// Uniform in [0, 1): the top 53 bits of a draw times 2^-53.
double uniform01(ChaCha12& g);
// Uniform strictly inside (0, 1): (m + 1/2) 2^-52 with m the top 52 bits of a draw.
double open01(ChaCha12& g);

// The ziggurat of the standard normal density in 256 layers: x[0] = V / f(R) (the base layer's
// equivalent width), x[1] = R, x[i+1] from equal layer areas V, x[256] = 0; f[i] = exp(-x[i]^2 / 2).
struct ZigguratTables {
    std::array<double, 257> x;
    std::array<double, 257> f;
};
const ZigguratTables& normal_tables();

// One standard-normal sample by the ziggurat method: the low eight bits of a draw pick the layer, its top
// 52 bits the signed position; points outside the layer's rectangle are tested against the density (one
// more draw) or, in the base layer, replaced by a sample of the tail beyond R (Marsaglia's method).
double standard_normal(ChaCha12& g);

}  // namespace tavrel::rng
