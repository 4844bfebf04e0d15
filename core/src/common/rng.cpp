#include "common/rng.hpp"

#include <cmath>

namespace tavrel::rng {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(Block& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

// The mantissa of a draw: its top 52 bits.
constexpr std::uint64_t mantissa(std::uint64_t bits) { return bits >> 12; }

// Uniform in [-1, 1): m 2^-51 - 1 with m the mantissa of `bits` (exact in double).
double symmetric_unit(std::uint64_t bits) { return static_cast<double>(mantissa(bits)) * 0x1p-51 - 1.0; }

// Ziggurat constants of the standard normal density: R, the start of the tail, and V, the area of
// every layer.
constexpr double kR = 3.654152885361009;
constexpr double kV = 0.00492867323399;

ZigguratTables build_normal_tables() {
    ZigguratTables t{};
    t.x[0] = kV / std::exp(-kR * kR / 2.0);
    t.x[1] = kR;
    // The recurrence has no real value for x[256] (the logarithm's argument ends just above 1): the top
    // layer ends at 0 by definition.
    for (std::size_t i = 1; i < 255; ++i)
        t.x[i + 1] = std::sqrt(-2.0 * std::log(kV / t.x[i] + std::exp(-t.x[i] * t.x[i] / 2.0)));
    t.x[256] = 0.0;
    for (std::size_t i = 0; i < 257; ++i) t.f[i] = std::exp(-t.x[i] * t.x[i] / 2.0);
    return t;
}

// A sample of the tail beyond R, on the side of `u`'s sign.
double normal_tail(ChaCha12& g, double u) {
    double x, y;
    do {
        x = std::log(open01(g)) / kR;
        y = std::log(open01(g));
    } while (x * x > -2.0 * y);
    return u < 0.0 ? x - kR : kR - x;
}

}  // namespace

Block chacha_block(const Key& key, std::uint64_t counter, std::uint64_t stream, int rounds) {
    const Block input{0x61707865u,
                      0x3320646eu,
                      0x79622d32u,
                      0x6b206574u,
                      key[0],
                      key[1],
                      key[2],
                      key[3],
                      key[4],
                      key[5],
                      key[6],
                      key[7],
                      static_cast<std::uint32_t>(counter),
                      static_cast<std::uint32_t>(counter >> 32),
                      static_cast<std::uint32_t>(stream),
                      static_cast<std::uint32_t>(stream >> 32)};
    Block x = input;
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

Key expand_seed(std::uint64_t seed) {
    Key key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        s = s * 6364136223846793005ull + 11634580027462260723ull;  // modulo 2^64
        const auto t = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<int>(s >> 59);
        word = (t >> r) | (t << ((32 - r) & 31));
    }
    return key;
}

// The four blocks of a refill side by side: word w of block b is lane b of x[w], so that every step of the
// rounds runs on four lanes at once (vector code); each block's words are those of chacha_block.
namespace {
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

template <int N>
inline Lanes rotl4(Lanes v) {
    return (v << N) | (v >> (32 - N));
}

inline void quarter_round4(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b;
    d = rotl4<16>(d ^ a);
    c += d;
    b = rotl4<12>(b ^ c);
    a += b;
    d = rotl4<8>(d ^ a);
    c += d;
    b = rotl4<7>(b ^ c);
}
}  // namespace

void ChaCha12::refill() {
    Lanes in[16];
    constexpr std::uint32_t sigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int w = 0; w < 4; ++w) in[w] = Lanes{sigma[w], sigma[w], sigma[w], sigma[w]};
    for (int w = 0; w < 8; ++w) in[4 + w] = Lanes{key_[w], key_[w], key_[w], key_[w]};
    for (int b = 0; b < 4; ++b) {
        const std::uint64_t counter = counter_ + static_cast<std::uint64_t>(b);
        in[12][b] = static_cast<std::uint32_t>(counter);
        in[13][b] = static_cast<std::uint32_t>(counter >> 32);
    }
    in[14] = Lanes{0, 0, 0, 0};  // stream 0
    in[15] = Lanes{0, 0, 0, 0};
    Lanes x[16];
    for (int w = 0; w < 16; ++w) x[w] = in[w];
    for (int r = 0; r < 12; r += 2) {
        quarter_round4(x[0], x[4], x[8], x[12]);
        quarter_round4(x[1], x[5], x[9], x[13]);
        quarter_round4(x[2], x[6], x[10], x[14]);
        quarter_round4(x[3], x[7], x[11], x[15]);
        quarter_round4(x[0], x[5], x[10], x[15]);
        quarter_round4(x[1], x[6], x[11], x[12]);
        quarter_round4(x[2], x[7], x[8], x[13]);
        quarter_round4(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) x[w] += in[w];
    for (std::size_t b = 0; b < 4; ++b)
        for (std::size_t w = 0; w < 16; ++w) buffer_[16 * b + w] = x[w][b];
    counter_ += 4;
    pos_ = 0;
}

std::uint64_t ChaCha12::next_u64() {
    if (pos_ >= 64) refill();
    const std::uint64_t lo = buffer_[pos_], hi = buffer_[pos_ + 1];
    pos_ += 2;
    return lo | (hi << 32);
}

double uniform01(ChaCha12& g) { return static_cast<double>(g.next_u64() >> 11) * 0x1p-53; }

double open01(ChaCha12& g) { return (static_cast<double>(mantissa(g.next_u64())) + 0.5) * 0x1p-52; }

const ZigguratTables& normal_tables() {
    static const ZigguratTables tables = build_normal_tables();
    return tables;
}

double standard_normal(ChaCha12& g) {
    const ZigguratTables& t = normal_tables();
    for (;;) {
        const std::uint64_t bits = g.next_u64();
        const std::size_t i = bits & 255u;
        const double u = symmetric_unit(bits);
        const double x = u * t.x[i];
        if (std::fabs(x) < t.x[i + 1]) return x;  // inside the layer's rectangle
        if (i == 0) return normal_tail(g, u);
        // In the wedge between the rectangle and the density: accept below the density.
        if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * uniform01(g) < std::exp(x * x * -0.5)) return x;
    }
}

}  // namespace tavrel::rng
