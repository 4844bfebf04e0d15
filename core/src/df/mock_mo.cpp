#include "df/mock_mo.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/rng.hpp"
#include "linalg/dense.hpp"

namespace tavrel::df {

namespace {

constexpr const char* kTarget = "tavrel_core::df::mo_transform";

// Samples drawn between two interrupt checks of the fill (a few milliseconds).
constexpr std::size_t kSamplesPerPoll = std::size_t{1} << 18;

// Rows of one DSYRK call in the check: BLAS takes its sizes as 32-bit integers.
constexpr std::size_t kSyrkRows = std::size_t{1} << 30;

// Dot product in a fixed summation order (four interleaved partial sums), so that the result does not
// depend on the BLAS library's threading.
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

ArrayD generate_mock_mo_coefficients(std::size_t n_ao, std::size_t n_mo, std::uint64_t seed) {
    if (n_mo > n_ao)
        throw CoreError::invalid_input("Cannot have more MOs than AOs: " + std::to_string(n_mo) + " > " +
                                       std::to_string(n_ao));
    // C, the column-major copy the orthonormalisation works on, and S = CᵀC of the check.
    memory::Footprint need;
    need.add(sizeof(double), {{"n_ao", n_ao}, {"n_mo", n_mo}})
        .add(sizeof(double), {{"n_ao", n_ao}, {"n_mo", n_mo}})
        .add(sizeof(double), {{"n_mo", n_mo}, {"n_mo", n_mo}})
        .require();

    ArrayD c({n_ao, n_mo});
    rng::ChaCha12 stream(seed);
    double* out = c.data();
    for (std::size_t done = 0; done < c.size();) {
        const std::size_t end = std::min(c.size(), done + kSamplesPerPoll);
        for (; done < end; ++done) out[done] = rng::standard_normal(stream);  // row-major: row by row
        interrupt::poll();
    }
    orthonormalize_columns(c);
    check_orthonormality(c);
    return c;
}

void orthonormalize_columns(ArrayD& c) {
    const std::size_t n = c.shape(0), m = c.shape(1);
    if (n == 0 || m == 0) return;
    // Each column contiguous: q[j * n + i] = C[i][j].
    std::vector<double> q(n * m);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) q[j * n + i] = c(i, j);

    for (std::size_t j = 0; j < m; ++j) {
        double* v = q.data() + j * n;
        for (std::size_t k = 0; k < j; ++k) {
            const double* qk = q.data() + k * n;
            const double d = dot(v, qk, n);
            for (std::size_t i = 0; i < n; ++i) v[i] -= d * qk[i];
        }
        const double norm = std::sqrt(dot(v, v, n));
        if (norm > 1e-10)
            for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
        interrupt::poll();
    }

    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < m; ++j) c(i, j) = q[j * n + i];
}

void check_orthonormality(const ArrayD& c) {
    const std::size_t n = c.shape(0), m = c.shape(1);
    if (m == 0) return;
    // S accumulated over blocks of rows (one block below 2^30 rows).
    std::vector<double> s(m * m, 0.0);
    for (std::size_t row = 0; row < n; row += kSyrkRows)
        linalg::syrk_full(true, m, std::min(kSyrkRows, n - row), 1.0, c.data() + row * m, m, 1.0, s.data(), m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < m; ++k) {
            const double value = s[i * m + k];
            if (std::fabs(value - (i == k ? 1.0 : 0.0)) > 1e-10)
                TAVREL_WARN(kTarget, "MO coefficients not perfectly orthonormal at [" + std::to_string(i) + "," +
                                         std::to_string(k) + "]: " + numfmt::fixed(value, 6));
        }
}

}  // namespace tavrel::df
