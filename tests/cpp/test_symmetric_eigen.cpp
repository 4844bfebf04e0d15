// The staged symmetric eigensolver against one DSYEVD call: the same stages in the same order give the
// same eigenvalues bit for bit, and the same eigenvectors up to the rounding of the back-transformation
// (done over blocks of columns), for both triangles, with and without vectors, and for a matrix small
// enough to take DSYEVD's scaling.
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
