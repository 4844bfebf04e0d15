/*
 * Checks dense GW building blocks against direct loops or exact answers: the pair-screening
 * contraction, in-place Cholesky and LU inversion, the diagnostics switch read from the
 * environment, and a weighted rank update. Each test fills small row-major buffers, calls the
 * routine once and compares element by element. The inversion calls return a value that tests
 * false on success and holds an error text on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "dielectric/inversion.hpp"
#include "dielectric/p0_kernel.hpp"
#include "dielectric/screening.hpp"
#include "selfenergy/pair_screening.hpp"

using namespace tavrel;

TEST(PairScreening, MatchesTheLoopFormAcrossColumnBlocks) {
    // naux * nmo * nmo above the block size, so the DGEMM runs in several column blocks; the tensor is
    // not symmetric in its orbital indices, so a swapped index would show.
    const std::size_t naux = 400, nmo = 40;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> dist;
    std::vector<double> l(naux * nmo * nmo), w(naux * naux);
    for (auto& x : l) x = dist(gen);
    for (auto& x : w) x = dist(gen) / naux;
    selfenergy::PairScreening pairs(l.data(), naux, nmo);
    std::vector<double> got(nmo * nmo);
    pairs.apply(w.data(), got.data());

    // L(p, n, m) reads the [naux][nmo][nmo] tensor stored row-major.
    auto L = [&](std::size_t p, std::size_t n, std::size_t m) { return l[(p * nmo + n) * nmo + m]; };
    // Only every seventh row n is checked, since each reference entry costs naux * naux steps; it
    // is sum_pq L(p,n,m) W(p,q) L(q,m,n), with n and m swapped in the second factor.
    for (std::size_t n = 0; n < nmo; n += 7)
        for (std::size_t m = 0; m < nmo; ++m) {
            double ref = 0.0;
            for (std::size_t p = 0; p < naux; ++p) {
                double t = 0.0;
                for (std::size_t q = 0; q < naux; ++q) t += w[p * naux + q] * L(q, m, n);
                ref += L(p, n, m) * t;
            }
            EXPECT_NEAR(got[n * nmo + m], ref, 1e-10 * (1.0 + std::fabs(ref))) << n << "," << m;
        }
}

TEST(Inversion, CholeskyReadsOnlyTheNamedTriangle) {
    // Row-major [[4, 1], [99, 2]]: the upper triangle describes the SPD matrix [[4, 1], [1, 2]].
    std::vector<double> a{4.0, 1.0, 99.0, 2.0};
    ASSERT_FALSE(dielectric::try_inverse_cholesky(2, a.data(), dielectric::Triangle::Upper));
    // det = 7, so the inverse is [[2/7, -1/7], [-1/7, 4/7]]; the 99 in the other triangle never
    // enters.
    const double det = 4.0 * 2.0 - 1.0;
    EXPECT_NEAR(a[0], 2.0 / det, 1e-15);
    EXPECT_NEAR(a[1], -1.0 / det, 1e-15);
    // The inverse is written to both triangles, so the off-diagonal pair is bit-for-bit equal.
    EXPECT_EQ(a[1], a[2]);
    EXPECT_NEAR(a[3], 4.0 / det, 1e-15);

    std::vector<double> b{4.0, 99.0, 1.0, 2.0};
    ASSERT_FALSE(dielectric::try_inverse_cholesky(2, b.data(), dielectric::Triangle::Lower));
    EXPECT_NEAR(b[1], -1.0 / det, 1e-15);
    EXPECT_EQ(b[1], b[2]);
}

TEST(Inversion, FailuresAreReportedAsText) {
    // diag(1, -1) is not positive definite, so the Cholesky factorization fails.
    std::vector<double> a{1.0, 0.0, 0.0, -1.0};
    auto err = dielectric::try_inverse_cholesky(2, a.data(), dielectric::Triangle::Upper);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("DPOTRF failed: ", 0), 0u) << *err;
    // An all-zero matrix is singular, so the LU factorization fails.
    std::vector<double> z(4, 0.0);
    err = dielectric::try_inverse_lu(2, z.data());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("DGETRF failed: ", 0), 0u) << *err;
}

TEST(Inversion, NanTravelsThroughLuInsteadOfBeingRefused) {
    // A NaN must reach the result (and its finiteness checks), not turn into an argument error.
    std::vector<double> a{2.0, std::nan(""), 0.0, 3.0};
    EXPECT_FALSE(dielectric::try_inverse_lu(2, a.data()));
    bool any_nan = false;
    for (double x : a) any_nan = any_nan || std::isnan(x);
    EXPECT_TRUE(any_nan);
}

TEST(Inversion, LuMatchesExactInverse) {
    // [[0, 2], [4, 0]] inverts to [[0, 0.25], [0.5, 0]]; these values are exact in binary, which
    // allows EXPECT_EQ.
    std::vector<double> a{0.0, 2.0, 4.0, 0.0};  // needs a row exchange
    ASSERT_FALSE(dielectric::try_inverse_lu(2, a.data()));
    EXPECT_EQ(a, (std::vector<double>{0.0, 0.25, 0.5, 0.0}));
}

TEST(Screening, DiagnosticsSwitch) {
    ::unsetenv("TAVREL_W_DIAGNOSTICS");
    EXPECT_FALSE(dielectric::w_diagnostics_enabled());
    ::setenv("TAVREL_W_DIAGNOSTICS", "", 1);
    EXPECT_TRUE(dielectric::w_diagnostics_enabled());
    ::setenv("TAVREL_W_DIAGNOSTICS", "0", 1);
    EXPECT_TRUE(dielectric::w_diagnostics_enabled());
    ::setenv("TAVREL_W_DIAGNOSTICS", "\xc3\xa9t\xc3\xa9", 1);
    EXPECT_TRUE(dielectric::w_diagnostics_enabled());
    // Each of these byte strings turns the switch off.
    for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
        ::setenv("TAVREL_W_DIAGNOSTICS", bad, 1);
        EXPECT_FALSE(dielectric::w_diagnostics_enabled()) << bad;
    }
    ::unsetenv("TAVREL_W_DIAGNOSTICS");
}

TEST(WeightedSyrk, MatchesThePlainSumAndPropagatesNonFiniteWeights) {
    const std::size_t nrows = 5, naux = 3;
    std::vector<double> b(nrows * naux), f = {0.5, -2.0, 0.0, 1.5, -0.25}, out(naux * naux), work;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(1.0 + static_cast<double>(i));
    tavrel::dielectric::weighted_syrk(b.data(), nrows, naux, naux, f.data(), out.data(), work);
    for (std::size_t p = 0; p < naux; ++p)
        for (std::size_t q = 0; q < naux; ++q) {
            double ref = 0.0;
            // Reference: out[p][q] = sum_r f[r] * b[r][p] * b[r][q]; the zero and negative weights
            // are summed like any other.
            for (std::size_t r = 0; r < nrows; ++r) ref += f[r] * b[r * naux + p] * b[r * naux + q];
            EXPECT_NEAR(out[p * naux + q], ref, 1e-14);
        }
    // Every output entry includes a term with f[2], so a single NaN weight must reach all nine
    // entries.
    f[2] = std::nan("");
    tavrel::dielectric::weighted_syrk(b.data(), nrows, naux, naux, f.data(), out.data(), work);
    for (double v : out) EXPECT_TRUE(std::isnan(v));
}
