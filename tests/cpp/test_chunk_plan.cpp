#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "io/array_files.hpp"

using tavrel::io::chunk_target_bytes;
using tavrel::io::clip_chunk;
using tavrel::io::halve_chunk_extents;
using tavrel::io::plan_df_chunks;
using V = std::vector<std::uint64_t>;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

V halve(V extents, std::uint64_t element = 8, std::uint64_t cache_mb = 8) {
    return halve_chunk_extents(extents, element, chunk_target_bytes(cache_mb));
}

}  // namespace

TEST(ChunkPlan, WorkedTable) {
    EXPECT_EQ(halve({1000, 1000}), (V{500, 500}));
    EXPECT_EQ(halve({100, 100, 100}), (V{50, 50, 100}));
    EXPECT_EQ(halve({300, 300, 1000}), (V{38, 75, 63}));
    EXPECT_EQ(halve({4096, 4096}), (V{512, 512}));
    EXPECT_EQ(halve({512, 512}), (V{512, 512}));  // exactly the target is not above it
    EXPECT_EQ(halve({513, 512}), (V{257, 512}));
    EXPECT_EQ(halve({1, 1000000}), (V{1, 250000}));
    EXPECT_EQ(halve({1000, 1000}, 4), (V{500, 1000}));
    EXPECT_EQ(halve({1000, 1000}, 8, 1), (V{125, 250}));
    EXPECT_EQ(halve({100, 100, 100}, 8, 64), (V{100, 100, 100}));
    EXPECT_EQ(halve({10, 10}, 0), (V{10, 10}));
}

TEST(ChunkPlan, DfPlans) {
    struct Row {
        std::array<std::uint64_t, 3> e3;
        std::array<std::uint64_t, 2> e2;
        std::array<std::uint64_t, 3> c3;
        std::array<std::uint64_t, 2> c2;
    };
    const Row rows[] = {
        {{10, 10, 20}, {20, 20}, {16, 16, 20}, {64, 64}},
        {{50, 50, 200}, {200, 200}, {50, 50, 100}, {200, 200}},
        {{200, 200, 1000}, {1000, 1000}, {50, 50, 63}, {500, 500}},
        {{1000, 1000, 5000}, {5000, 5000}, {63, 63, 40}, {313, 625}},
        {{0, 5, 5}, {0, 0}, {16, 16, 16}, {64, 64}},
    };
    for (const auto& r : rows) {
        const auto plan = plan_df_chunks(r.e3, r.e2);
        EXPECT_EQ(plan.three_center, r.c3);
        EXPECT_EQ(plan.two_center, r.c2);
    }
}

TEST(ChunkPlan, ElementsLargerThanTheTargetStopAtOnes) {
    // cache 0: a zero target that no element fits; every extent comes down to 1 and the plan ends.
    EXPECT_EQ(halve({1000, 7}, 8, 0), (V{1, 1}));
    EXPECT_EQ(halve({3, 5, 9}, 1, 0), (V{1, 1, 1}));
    // a single element larger than the target
    EXPECT_EQ(halve_chunk_extents(V{4, 4}, 1000, 999), (V{1, 1}));
    // a zero extent holds no bytes: nothing to halve
    EXPECT_EQ(halve({kMax, kMax, 0}, 8, 0), (V{kMax, kMax, 0}));
}

TEST(ChunkPlan, OverflowingProductsCountAsAboveTheTarget) {
    // 2^64 - 1 squared times 8 wraps in 64 bits; it is above any target, so it is halved down to it.
    const V big = halve_chunk_extents(V{kMax, kMax}, 8, kMax);
    std::uint64_t bytes = 8;
    for (const auto e : big) ASSERT_FALSE(__builtin_mul_overflow(bytes, e, &bytes));
    EXPECT_LE(bytes, kMax);
    EXPECT_EQ(halve({kMax, kMax}), (V{512, 512}));
    EXPECT_EQ(halve({kMax, 1}, kMax), (V{1, 1}));
    // huge caches saturate instead of wrapping to a small target
    EXPECT_EQ(chunk_target_bytes(std::uint64_t{1} << 46), kMax);
    EXPECT_EQ(chunk_target_bytes(std::uint64_t{1} << 44), std::uint64_t{1} << 62);
    EXPECT_EQ(halve({1000, 1000}, 8, std::uint64_t{1} << 50), (V{1000, 1000}));
    EXPECT_EQ(chunk_target_bytes(8), 2'097'152u);
}

TEST(ChunkPlan, ClipToExtents) {
    EXPECT_EQ(clip_chunk(V{16, 16, 20}, V{10, 10, 20}), (V{10, 10, 20}));
    EXPECT_EQ(clip_chunk(V{64, 64}, V{200, 3}), (V{64, 3}));
    EXPECT_FALSE(clip_chunk(V{16, 16, 16}, V{0, 5, 5}));  // nothing to chunk
    EXPECT_FALSE(clip_chunk(V{}, V{}));                   // a scalar
}
