// The staged symmetric eigensolver against one DSYEVD call: the same stages in the same order give the
// same eigenvalues bit for bit, and the same eigenvectors up to the rounding of the back-transformation
// (done over blocks of columns), for both triangles, with and without vectors, and for a matrix small
// enough to take DSYEVD's scaling. The solver of the lowest pairs against DSYEV.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/blas.hpp"
#include "linalg/symmetric_eigen.hpp"

namespace {

// A symmetric n x n matrix whose two triangles differ slightly (so the triangle read matters).
std::vector<double> test_matrix(std::size_t n, double scale) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            const double v = normal(gen) * scale;
            a[i * n + j] = v;
            a[j * n + i] = v * (1.0 + 1e-12);
        }
    return a;
}

double max_abs_difference(const std::vector<double>& x, const std::vector<double>& y) {
    double m = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) m = std::fmax(m, std::fabs(x[i] - y[i]));
    return m;
}

}  // namespace

TEST(EighStaged, GivesWhatOneDsyevdCallGives) {
    // One BLAS thread: ctest runs tests side by side, and the reduction's hundreds of small threaded
    // matrix-vector products crawl when the BLAS threads outnumber the free CPUs.
    tavrel::blas::set_num_threads(1);
    struct Case {
        std::size_t n;
        double scale;
    };
    for (const Case c : {Case{700, 1.0}, Case{600, 1e-160}}) {
        for (const char uplo : {'L', 'U'}) {
            for (const bool vectors : {false, true}) {
                SCOPED_TRACE(testing::Message() << "n=" << c.n << " scale=" << c.scale << " uplo=" << uplo
                                                << " vectors=" << vectors);
                std::vector<double> staged = test_matrix(c.n, c.scale), plain = staged;
                std::vector<double> w_staged(c.n), w_plain(c.n);
                const int n = static_cast<int>(c.n);
                ASSERT_EQ(tavrel::linalg::eigh_staged(vectors, uplo, c.n, staged.data(), w_staged.data()), 0);
                ASSERT_EQ(LAPACKE_dsyevd(LAPACK_COL_MAJOR, vectors ? 'V' : 'N', uplo, n, plain.data(), n,
                                         w_plain.data()),
                          0);
                EXPECT_EQ(w_staged, w_plain);
                if (vectors) EXPECT_LE(max_abs_difference(staged, plain), 1e-12);
            }
        }
    }
}

TEST(EighLowest, GivesTheLowestPairsAndTheLargestValueOfDsyev) {
    // Sizes below and above the blocked reduction's crossover and the back-transformation's blocks, a
    // matrix with a tight cluster of eigenvalues at the bottom, and a matrix small enough for the scaling.
    struct Case {
        std::size_t n, count;
        double scale;
        bool cluster;
    };
    for (const Case c : {Case{1, 1, 1.0, false}, Case{15, 15, 1.0, false}, Case{40, 7, 1.0, false},
                         Case{300, 300, 1.0, false}, Case{700, 150, 1.0, false}, Case{700, 150, 1.0, true},
                         Case{600, 70, 1e-160, false}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " count=" << c.count << " scale=" << c.scale
                                        << " cluster=" << c.cluster);
        std::vector<double> a = test_matrix(c.n, c.scale);
        for (std::size_t i = 0; i < c.n; ++i)
            for (std::size_t j = 0; j < i; ++j) a[j * c.n + i] = a[i * c.n + j];  // exactly symmetric
        if (c.cluster) {
            // Q diag(1 + 1e-13 j for j < 20, then 2 + j) Q^T for an orthogonal Q from the test matrix.
            std::vector<double> q = a, w0(c.n);
            ASSERT_EQ(LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', static_cast<int>(c.n), q.data(), static_cast<int>(c.n),
                                    w0.data()),
                      0);
            for (std::size_t j = 0; j < c.n; ++j) w0[j] = j < 20 ? 1.0 + 1e-13 * static_cast<double>(j) : 2.0 + j;
            for (std::size_t r = 0; r < c.n; ++r)
                for (std::size_t s = 0; s < c.n; ++s) {
                    double v = 0.0;
                    for (std::size_t j = 0; j < c.n; ++j) v += q[j * c.n + r] * w0[j] * q[j * c.n + s];
                    a[s * c.n + r] = v;
                }
            for (std::size_t i = 0; i < c.n; ++i)
                for (std::size_t j = 0; j < i; ++j) a[j * c.n + i] = a[i * c.n + j];
        }
        std::vector<double> ref = a, w_ref(c.n), work = a, w(c.count), z(c.n * c.count);
        const int n = static_cast<int>(c.n);
        ASSERT_EQ(LAPACKE_dsyev(LAPACK_COL_MAJOR, 'V', 'L', n, ref.data(), n, w_ref.data()), 0);
        double largest = 0.0;
        ASSERT_EQ(tavrel::linalg::eigh_lowest(c.n, work.data(), c.count, w.data(), z.data(), &largest), 0);
        const double norm = std::fmax(std::fabs(w_ref.front()), std::fabs(w_ref.back()));
        const double tol = 1e-13 * norm * std::sqrt(static_cast<double>(c.n));
        EXPECT_NEAR(largest, w_ref.back(), tol);
        for (std::size_t j = 0; j < c.count; ++j) EXPECT_NEAR(w[j], w_ref[j], tol) << j;
        // Each vector is an eigenvector of the matrix to rounding, and the vectors are orthonormal.
        double residual = 0.0, overlap = 0.0;
        for (std::size_t j = 0; j < c.count; ++j) {
            for (std::size_t r = 0; r < c.n; ++r) {
                double v = 0.0;
                for (std::size_t s = 0; s < c.n; ++s) v += a[s * c.n + r] * z[j * c.n + s];
                residual = std::fmax(residual, std::fabs(v - w[j] * z[j * c.n + r]));
            }
            for (std::size_t l = 0; l <= j; ++l) {
                double d = 0.0;
                for (std::size_t r = 0; r < c.n; ++r) d += z[j * c.n + r] * z[l * c.n + r];
                overlap = std::fmax(overlap, std::fabs(d - (l == j ? 1.0 : 0.0)));
            }
        }
        EXPECT_LE(residual, tol);
        EXPECT_LE(overlap, 1e-13);  // DSTEMR's own vectors: 5e-13 at 300 rows
    }
}
