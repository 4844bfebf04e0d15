#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "linalg/dense.hpp"

using namespace tavrel;

TEST(BlasDimensions, ValuesBeyondTheIntegerRangeAreRefusedNotCutShort) {
    EXPECT_EQ(blas::dim(0), 0);
    EXPECT_EQ(blas::dim(2147483647ULL), 2147483647);
    for (std::uint64_t n : {2147483648ULL, 4294967297ULL, ~0ULL}) {
        try {
            blas::dim(n);
            FAIL() << n;
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), CoreError::Kind::InvalidInput);
            EXPECT_EQ(e.message(), "matrix dimension " + std::to_string(n) +
                                       " exceeds the integer range of BLAS (2147483647)");
        }
    }
}

TEST(BlasDimensions, ProductsCheckBeforeTheLibrarySeesTheSizes) {
    // A rank-k update with k = 2^31 would reach DSYRK as a negative count (the library prints a
    // complaint and leaves the result untouched); it is refused before any element is read.
    double c = 7.0;
    const double* never_read = reinterpret_cast<const double*>(16);
    EXPECT_THROW(linalg::syrk_full(false, 1, 2147483648ULL, 1.0, never_read, 2147483648ULL, 0.0, &c, 1), CoreError);
    EXPECT_THROW(linalg::gemm(false, false, 1, 1, 2147483648ULL, 1.0, never_read, 2147483648ULL, never_read, 1, 0.0,
                              &c, 1),
                 CoreError);
    EXPECT_EQ(c, 7.0);
    // Nothing to compute: empty results never reach the library, whatever the other extents.
    linalg::syrk_full(false, 0, 2147483648ULL, 1.0, never_read, 2147483648ULL, 0.0, &c, 1);
    linalg::gemm(false, false, 0, 1, 2147483648ULL, 1.0, never_read, 2147483648ULL, never_read, 1, 0.0, &c, 1);
    EXPECT_EQ(c, 7.0);
}
