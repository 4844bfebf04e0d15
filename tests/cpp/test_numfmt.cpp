/*
 * Pins the number-formatting helpers behind the error texts. display writes the shortest decimal
 * that reads back to the same double, never in exponent form. exp writes a fixed number of digits
 * after the point with a bare exponent. exp_shortest and debug pick exponent form for very small
 * or large values. fixed rounds to a set number of decimals, and decimal prints unsigned integers
 * up to 128 bits. Not-a-number prints as "NaN" and infinities as "inf" or "-inf".
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/numfmt.hpp"

namespace nf = tavrel::numfmt;

TEST(NumFmt, DisplayIsShortestWithoutExponent) {
    EXPECT_EQ(nf::display(1.0), "1");
    EXPECT_EQ(nf::display(0.1), "0.1");
    EXPECT_EQ(nf::display(-2.5), "-2.5");
    // Both tiny and huge values are written out positionally: 1e-5 becomes "0.00001" and 1e21 gets
    // all 22 digits.
    EXPECT_EQ(nf::display(1e-5), "0.00001");
    EXPECT_EQ(nf::display(1e21), "1000000000000000000000");
    EXPECT_EQ(nf::display(123.456), "123.456");
    EXPECT_EQ(nf::display(0.0), "0");
    // The sign of negative zero survives.
    EXPECT_EQ(nf::display(-0.0), "-0");
    EXPECT_EQ(nf::display(std::nan("")), "NaN");
    EXPECT_EQ(nf::display(INFINITY), "inf");
    EXPECT_EQ(nf::display(-INFINITY), "-inf");
    // This value needs 17 significant digits to read back to the same double, so it is not
    // shortened to "0.3".
    EXPECT_EQ(nf::display(0.30000000000000004), "0.30000000000000004");
}

TEST(NumFmt, ExponentForm) {
    EXPECT_EQ(nf::exp(2.5e-9, 3), "2.500e-9");
    EXPECT_EQ(nf::exp(1.0, 2), "1.00e0");
    EXPECT_EQ(nf::exp(2.5e7, 2), "2.50e7");
    EXPECT_EQ(nf::exp(-1.234e-5, 2), "-1.23e-5");
    EXPECT_EQ(nf::exp(1e-15, 2), "1.00e-15");
    // Rounding 9.999 to two decimals carries into the exponent: 9.999 → 10.00 → "1.00e1".
    EXPECT_EQ(nf::exp(9.999, 2), "1.00e1");
    EXPECT_EQ(nf::exp(0.0, 3), "0.000e0");
    EXPECT_EQ(nf::exp(std::nan(""), 3), "NaN");
    EXPECT_EQ(nf::exp(-INFINITY, 3), "-inf");
    EXPECT_EQ(nf::exp_shortest(1e-5), "1e-5");
    EXPECT_EQ(nf::exp_shortest(1.5e16), "1.5e16");
}

TEST(NumFmt, FixedAndDebug) {
    EXPECT_EQ(nf::fixed(1.23456, 4), "1.2346");
    // A negative value that rounds to zero keeps its minus sign.
    EXPECT_EQ(nf::fixed(-0.001, 2), "-0.00");
    EXPECT_EQ(nf::fixed(2.0, 0), "2");
    EXPECT_EQ(nf::fixed(std::nan(""), 3), "NaN");
    // Whole numbers keep ".0". 1e-5 and 1e16 switch to exponent form, while 123456.0 stays
    // positional.
    EXPECT_EQ(nf::debug(1.0), "1.0");
    EXPECT_EQ(nf::debug(0.25), "0.25");
    EXPECT_EQ(nf::debug(1e-5), "1e-5");
    EXPECT_EQ(nf::debug(1e16), "1e16");
    EXPECT_EQ(nf::debug(123456.0), "123456.0");
}

TEST(NumFmt, DecimalOfWideProducts) {
    EXPECT_EQ(nf::decimal(0), "0");
    EXPECT_EQ(nf::decimal(95), "95");
    const auto max64 = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(nf::decimal(max64), "18446744073709551615");
    EXPECT_EQ(nf::decimal(static_cast<unsigned __int128>(max64) * max64), "340282366920938463426481119284349108225");
    EXPECT_EQ(nf::decimal(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}
