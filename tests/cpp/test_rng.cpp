// The ChaCha12 stream and its normal samples. Expected values come from published ChaCha keystreams and
// from an independent Python transcription of the generator (tests/test_mock_mo.py), which Python itself
// can see only through the normalised columns of the mock MO coefficients.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/rng.hpp"

namespace rng = tavrel::rng;

namespace {

std::string keystream_hex(const rng::Block& block) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint32_t word : block)
        for (int byte = 0; byte < 4; ++byte) {  // little-endian bytes
            const unsigned b = (word >> (8 * byte)) & 0xffu;
            out += digits[b >> 4];
            out += digits[b & 15u];
        }
    return out;
}

}  // namespace

// All-zero key and stream number: the keystream blocks of RFC 7539, appendix A.1, test vectors 1 and 2
// (20 rounds, block counters 0 and 1), and test case 1 of draft-strombergson-chacha-test-vectors-00 for
// 8 and 12 rounds (256-bit key, 64-bit IV, the original layout).
TEST(ChaChaBlock, PublishedKeystreams) {
    struct Case {
        int rounds;
        std::uint64_t counter;
        const char* hex;
    };
    const Case cases[] = {
        {20, 0,
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
        {20, 1,
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {12, 0,
         "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
         "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
        {8, 0,
         "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
         "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keystream_hex(rng::chacha_block(rng::Key{}, c.counter, 0, c.rounds)), c.hex)
            << c.rounds << " rounds, block " << c.counter;
}

TEST(ChaCha12, SeedExpansionAndDrawsAcrossRefills) {
    const rng::Key key0{0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06,
                        0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7};
    EXPECT_EQ(rng::expand_seed(0), key0);
    const rng::Key key_max{0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c,
                           0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043};
    EXPECT_EQ(rng::expand_seed(UINT64_MAX), key_max);

    // Draws 0, 1 (block 0), 31 (end of block 3) and 32 (first word pair of the second refill, block 4).
    rng::ChaCha12 g(0);
    std::vector<std::uint64_t> draws;
    for (int i = 0; i < 33; ++i) draws.push_back(g.next_u64());
    EXPECT_EQ(draws[0], 0xbb2a3fb2cd2c6f7full);
    EXPECT_EQ(draws[1], 0xc6017c948e27697bull);
    EXPECT_EQ(draws[31], 0xfa202be26fdc7e07ull);
    EXPECT_EQ(draws[32], 0xeadd98ee4c0bcc72ull);
    const rng::Block block4 = rng::chacha_block(key0, 4, 0, 12);
    EXPECT_EQ(draws[32], block4[0] | (std::uint64_t{block4[1]} << 32));
}

TEST(StandardNormal, TableValues) {
    const auto& t = rng::normal_tables();
    EXPECT_EQ(t.x[0], 3.91075795953709);
    EXPECT_EQ(t.x[1], 3.654152885361009);
    EXPECT_EQ(t.x[256], 0.0);
    EXPECT_EQ(t.f[1], 0.001260285930498598);
    EXPECT_EQ(t.f[256], 1.0);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_GT(t.x[i], t.x[i + 1]) << i;
    // Entries along the recurrence, as the Python transcription computes them.
    struct Entry {
        std::size_t i;
        double x, f;
    };
    for (const Entry& e : {Entry{2, 0x1.b981f3878f995p+1, 0x1.55f9f43c1d644p-9},
                           Entry{128, 0x1.890c35f47c831p+0, 0x1.3b1507cf19c77p-2},
                           Entry{254, 0x1.250af3c200a69p-2, 0x1.eb7545b6e5a2dp-1},
                           Entry{255, 0x1.b8d0be3d69918p-3, 0x1.f446ac97c0265p-1}}) {
        EXPECT_EQ(t.x[e.i], e.x) << e.i;
        EXPECT_EQ(t.f[e.i], e.f) << e.i;
    }
}

// The first samples of two seeds, bit for bit. Seed 2222's twelfth sample comes from the tail after a
// rejected wedge point; seed 736 has a tail sample (seventh) followed by an accepted wedge point.
TEST(StandardNormal, SamplesMatchTheTranscription) {
    struct Case {
        std::uint64_t seed;
        std::vector<double> samples;
    };
    const Case cases[] = {
        {2222,
         {0x1.554eab654807ep-2, 0x1.9e0fe65f07393p-3, 0x1.10560fe16b1c0p-1, 0x1.552d7ddf32d65p-1,
          -0x1.45953cbb7342cp-2, -0x1.876c88b4d2648p-4, 0x1.651a99ace8114p-1, -0x1.7db307c563519p+0,
          -0x1.23c8971822ae1p+0, 0x1.9a78083614464p+0, 0x1.2ec6245afc959p+0, -0x1.e3e046d71ad99p+1}},
        {736,
         {0x1.20b2a9d834bf9p-2, 0x1.0be213bdda26dp+0, 0x1.07b5320d57bf0p+0, 0x1.7e046654dc8adp-1,
          -0x1.d42db951a7db8p+0, -0x1.f1dee9089ed29p+0, -0x1.f42d419c1e5bfp+1, 0x1.6513f3d5008c2p-7}},
    };
    for (const Case& c : cases) {
        rng::ChaCha12 g(c.seed);
        for (std::size_t k = 0; k < c.samples.size(); ++k)
            EXPECT_EQ(rng::standard_normal(g), c.samples[k]) << "seed " << c.seed << ", sample " << k;
    }
}
