#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>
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

TEST(TriangularInverse, ProductWithTheFactorIsTheIdentityAcrossTheBlockSizes) {
    // Row-major upper triangles inside a wider array (leading dimension n + 3), sizes on both sides of
    // the recursion's base blocks; the lower triangle and the padding are left as they were.
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const std::size_t n : {1, 2, 31, 32, 33, 64, 100, 257}) {
        const std::size_t ld = n + 3;
        std::vector<double> a(n * ld);
        // Off-diagonal entries of order 1/n keep the inverse well conditioned at every size.
        for (auto& v : a) v = u(gen) / static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) a[i * ld + i] = 1.0 + std::fabs(u(gen));
        std::vector<double> inv = a;
        ASSERT_TRUE(linalg::invert_upper_triangular(n, inv.data(), ld));
        double err = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < ld; ++j) {
                if (j < i || j >= n) {
                    EXPECT_EQ(inv[i * ld + j], a[i * ld + j]) << n << ": " << i << "," << j;
                    continue;
                }
                double s = 0.0;
                for (std::size_t k = i; k <= j; ++k) s += inv[i * ld + k] * a[k * ld + j];
                err = std::max(err, std::fabs(s - (i == j ? 1.0 : 0.0)));
            }
        EXPECT_LT(err, 1e-13) << n;
    }
}

TEST(TriangularInverse, ExactZeroOnTheDiagonalLeavesTheMatrixAsItWas) {
    for (const std::size_t zero_at : {0, 40, 69}) {
        const std::size_t n = 70;
        std::vector<double> a(n * n, 0.25);
        for (std::size_t i = 0; i < n; ++i) a[i * n + i] = i == zero_at ? 0.0 : 1.5;
        std::vector<double> inv = a;
        EXPECT_FALSE(linalg::invert_upper_triangular(n, inv.data(), n));
        EXPECT_EQ(inv, a);
    }
}
