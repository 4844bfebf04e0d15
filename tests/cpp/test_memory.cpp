// memory::Footprint: the estimate an entry refuses before allocating, and the argument it names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/memory.hpp"

using tavrel::memory::Footprint;
using tavrel::memory::TooLarge;

namespace {

constexpr std::uint64_t k2to(int e) { return std::uint64_t{1} << e; }

// Returns the TooLarge message, or an empty string when require() accepts the footprint.
std::string refusal(const Footprint& f) {
    try {
        f.require();
    } catch (const TooLarge& e) {
        return e.what();
    }
    return "";
}

std::string machine_text() {
    return "more than the memory of this machine (" + std::to_string(tavrel::memory::machine_bytes()) + " bytes)";
}

}  // namespace

TEST(Footprint, ProductIsChargedToTheLargestExtent) {
    Footprint f;
    // 16 × 2^20 × 2^30 × 2^29 = 2^83 does not fit in 64 bits. The whole product is charged to the
    // largest extent, nw at 2^30.
    f.add(16, {{"orbs", k2to(20)}, {"nw", k2to(30)}, {"lpq", k2to(29)}});
    EXPECT_EQ(f.bytes(), UINT64_MAX);  // 2^83 saturates
    EXPECT_EQ(refusal(f), "argument 'nw' needs more than 2^64 - 1 bytes, " + machine_text());
}

TEST(Footprint, SharesOfOneArgumentAddUpAndTiesGoToTheFirst) {
    Footprint f;
    // x gets 2^62 and y gets (2^61 + 2^60) + (2^61 − 2^60) = 2^62. On the tie the first-added x is
    // named, and the message reports the total, 2^63.
    f.add(1, {{"x", k2to(62)}}).add(1, {{"y", k2to(61) + k2to(60)}}).add(1, {{"y", k2to(61) - k2to(60)}});
    EXPECT_EQ(f.bytes(), k2to(63));
    EXPECT_EQ(refusal(f), "argument 'x' needs 9223372036854775808 bytes, " + machine_text());
    // Two more bytes give y the larger share, and the total becomes 2^63 + 2.
    f.add(2, {{"y", 1}});
    EXPECT_EQ(refusal(f), "argument 'y' needs 9223372036854775810 bytes, " + machine_text());
}

TEST(Footprint, EmptyBuffersAndWhatFitsAreNotRefused) {
    Footprint f;
    f.add(8, {{"n_mo", 0}, {"freqs", k2to(62)}});  // a zero extent: no buffer, no share
    EXPECT_EQ(f.bytes(), 0u);
    EXPECT_EQ(refusal(f), "");
    // 8 × 1000 + 16 × 1000 = 24000 bytes fits.
    f.add(8, {{"freqs", 1000}}).add(16, {{"n_mo", 1000}});
    EXPECT_EQ(f.bytes(), 24000u);
    EXPECT_EQ(refusal(f), "");
    // 8 × 2^60 = 2^63, plus 24000 already counted, gives 9223372036854799808; n_mo now holds the
    // largest share.
    f.add(8, {{"n_mo", k2to(60)}});
    EXPECT_EQ(refusal(f), "argument 'n_mo' needs 9223372036854799808 bytes, " + machine_text());
}
