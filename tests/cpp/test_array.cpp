#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/array.hpp"

using tavrel::ArrayD;
using tavrel::CoreError;

namespace {
constexpr std::size_t kMax = SIZE_MAX;
constexpr std::size_t k2to32 = std::size_t{1} << 32;
}  // namespace

TEST(Array, CountOfShapes) {
    const std::pair<std::vector<std::size_t>, std::size_t> table[] = {
        {{}, 1},
        {{7}, 7},
        {{2, 3, 4}, 24},
        {{kMax, 1}, kMax},
        {{k2to32, k2to32 - 1}, k2to32 * (k2to32 - 1)},
        // A zero extent makes the array empty even when the other extents alone would overflow.
        {{0, kMax, kMax}, 0},
        {{kMax, kMax, 0}, 0},
    };
    for (const auto& [shape, n] : table) EXPECT_EQ(ArrayD::count(shape), n) << shape.size();
}

TEST(Array, OverflowingShapeIsInvalidInput) {
    const std::vector<std::size_t> table[] = {
        {k2to32, k2to32}, {kMax, 2}, {3, kMax / 2, 1}, {1 << 16, 1 << 16, 1 << 16, 1 << 16}};
    for (const auto& shape : table) {
        try {
            (void)ArrayD::count(shape);
            ADD_FAILURE() << "no error for shape of " << shape.size() << " dimensions";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
            EXPECT_NE(e.message().find("overflows the addressable element count"), std::string::npos) << e.message();
        }
    }
    // Allocation goes through the same check: a clean error instead of a wrapped, too small buffer.
    try {
        ArrayD a({k2to32, k2to32, 2});
        ADD_FAILURE() << "allocated " << a.size() << " elements";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.message(), "array shape (4294967296, 4294967296, 2) overflows the addressable element count");
    }
}
