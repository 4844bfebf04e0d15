#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "linalg/dense.hpp"

using namespace tavrel;

TEST(BlasDimensions, SixtyFourBitValuesPassUpToWhatMemoryHolds) {
    // BLAS integers are 64-bit: every extent a matrix in memory can have passes whole; beyond the
    // doubles the machine holds no matrix can have it.
    const std::uint64_t most = memory::machine_bytes() / sizeof(double);
    for (const std::uint64_t n : std::initializer_list<std::uint64_t>{0, 2147483647, 2147483648, most})
        EXPECT_EQ(blas::dim(n), static_cast<blas::Int>(n)) << n;
    for (const std::uint64_t n : std::initializer_list<std::uint64_t>{most + 1, 1ULL << 62, ~0ULL}) {
        try {
            blas::dim(n);
            FAIL() << n;
        } catch (const memory::TooLarge& e) {
            EXPECT_EQ(std::string(e.what()).rfind("matrix dimension " + std::to_string(n) + " needs ", 0), 0u)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(", more than the memory of this machine ("), std::string::npos);
        }
    }
}

namespace {

// Address space for `count` doubles that reads as zeros and takes memory only where it is written.
struct Sparse {
    explicit Sparse(std::uint64_t count) : bytes(count * sizeof(double)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<double*>(p);
    }
    ~Sparse() {
        if (data) munmap(data, bytes);
    }
    std::size_t bytes;
    double* data;
};

}  // namespace

TEST(BlasDimensions, ProductsBeyondTheThirtyTwoBitRangeAreComputedWhole) {
    const std::uint64_t big = (1ULL << 31) + 6;  // a 32-bit integer would wrap it to a negative value
    if (memory::machine_bytes() < 20 * (1ULL << 30)) GTEST_SKIP() << "needs a machine of 20 GiB";

    // A leading dimension beyond 2^31: rows 2^31 + 6 elements apart, two pages of 16 GiB touched.
    Sparse a(big + 3);
    ASSERT_NE(a.data, nullptr);
    const double a0[3] = {1.0, 2.0, 3.0}, a1[3] = {-1.0, 0.5, 4.0};
    std::copy(a0, a0 + 3, a.data);
    std::copy(a1, a1 + 3, a.data + big);
    const double b[6] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // [3, 2]
    double c[4] = {0.0, 0.0, 0.0, 0.0};
    linalg::gemm(false, false, 2, 2, 3, 1.0, a.data, big, b, 2, 0.0, c, 2);
    EXPECT_EQ(c[0], 22.0);
    EXPECT_EQ(c[1], 28.0);
    EXPECT_EQ(c[2], 20.5);
    EXPECT_EQ(c[3], 24.0);

    // A count beyond 2^31: the squared norm of a row of 2^31 + 6 elements, nonzero at both ends only.
    Sparse r(big);
    ASSERT_NE(r.data, nullptr);
    r.data[0] = 1.0;
    r.data[big - 1] = 2.0;
    double s = 7.0;
    linalg::syrk_full(false, 1, big, 1.0, r.data, big, 0.0, &s, 1);
    EXPECT_EQ(s, 5.0);

    // More elements than memory holds: refused before the library reads anything.
    const double* never_read = reinterpret_cast<const double*>(16);
    const std::uint64_t beyond = memory::machine_bytes() / sizeof(double) + 1;
    EXPECT_THROW(linalg::syrk_full(false, 1, beyond, 1.0, never_read, beyond, 0.0, &s, 1), memory::TooLarge);
    EXPECT_THROW(linalg::gemm(false, false, 1, 1, beyond, 1.0, never_read, beyond, never_read, 1, 0.0, &s, 1),
                 memory::TooLarge);
    EXPECT_EQ(s, 5.0);
    // Nothing to compute: empty results never reach the library, whatever the other extents.
    linalg::syrk_full(false, 0, beyond, 1.0, never_read, beyond, 0.0, &s, 1);
    linalg::gemm(false, false, 0, 1, beyond, 1.0, never_read, beyond, never_read, 1, 0.0, &s, 1);
    EXPECT_EQ(s, 5.0);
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
