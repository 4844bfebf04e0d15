#include "linalg/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/blas.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "linalg/tiled_gemm.hpp"

// LAPACK routines that LAPACKE does not wrap (Fortran calling convention, string lengths last; their
// names are mapped onto the library's symbols in common/blas_names.hpp).
extern "C" {
void dlatrd_(const char* uplo, const lapack_int* n, const lapack_int* nb, double* a, const lapack_int* lda, double* e,
             double* tau, double* w, const lapack_int* ldw, std::size_t uplo_len);
void dsytd2_(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda, double* d, double* e, double* tau,
             lapack_int* info, std::size_t uplo_len);
lapack_int ilaenv_(const lapack_int* ispec, const char* name, const char* opts, const lapack_int* n1,
                   const lapack_int* n2, const lapack_int* n3, const lapack_int* n4, std::size_t name_len,
                   std::size_t opts_len);
}

namespace tavrel::linalg {

namespace {

constexpr std::size_t kStagedFrom = 512;   // smaller matrices: one DSYEVD call
constexpr std::size_t kColumnBlock = 512;  // columns per back-transformation stage
constexpr std::size_t kPoolColumns = 64;   // columns per back-transformation task of eigh_lowest
constexpr std::size_t kReflectorBlock = 32;  // reflectors per block of its back-transformation (DORMQR's)

lapack_int tridiagonal_block(int ispec, char uplo, lapack_int n) {
    const lapack_int spec = ispec, none = -1;
    return ilaenv_(&spec, "DSYTRD", &uplo, &n, &none, &none, &none, 6, 1);
}

// DSYTRD: a = Q T Q^T with T in d (diagonal) and e (off-diagonal), Q as reflectors in `a` and tau. The
// panels of DLATRD, each followed by its DSYR2K update, are the stages.
void tridiagonalize(char uplo, lapack_int n, double* a, double* d, double* e, double* tau) {
    lapack_int nb = tridiagonal_block(1, uplo, n);
    lapack_int nx = n;
    if (nb > 1 && nb < n) {
        nx = std::max(nb, tridiagonal_block(3, uplo, n));
        if (nx >= n) nx = n;
    } else {
        nb = 1;
    }
    const lapack_int lda = n, ldwork = n;
    std::vector<double> work(static_cast<std::size_t>(ldwork) * static_cast<std::size_t>(nb));
    auto at = [&](lapack_int i, lapack_int j) { return a + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * n; };
    lapack_int info = 0;
    if (uplo == 'U') {
        const lapack_int kk = n - ((n - nx + nb - 1) / nb) * nb;
        for (lapack_int i = n - nb; i >= kk; i -= nb) {  // 0-based first column of the panel
            interrupt::poll();
            const lapack_int m = i + nb;
            dlatrd_(&uplo, &m, &nb, a, &lda, e, tau, work.data(), &ldwork, 1);
            cblas_dsyr2k(CblasColMajor, CblasUpper, CblasNoTrans, i, nb, -1.0, at(0, i), lda, work.data(), ldwork, 1.0,
                         a, lda);
            for (lapack_int j = i; j < i + nb; ++j) {
                *at(j - 1, j) = e[j - 1];
                d[j] = *at(j, j);
            }
        }
        interrupt::poll();
        dsytd2_(&uplo, &kk, a, &lda, d, e, tau, &info, 1);
    } else {
        lapack_int i = 0;
        for (; i < n - nx; i += nb) {
            interrupt::poll();
            const lapack_int m = n - i;
            dlatrd_(&uplo, &m, &nb, at(i, i), &lda, e + i, tau + i, work.data(), &ldwork, 1);
            cblas_dsyr2k(CblasColMajor, CblasLower, CblasNoTrans, n - i - nb, nb, -1.0, at(i + nb, i), lda,
                         work.data() + nb, ldwork, 1.0, at(i + nb, i + nb), lda);
            for (lapack_int j = i; j < i + nb; ++j) {
                *at(j + 1, j) = e[j];
                d[j] = *at(j, j);
            }
        }
        interrupt::poll();
        const lapack_int rest = n - i;
        dsytd2_(&uplo, &rest, at(i, i), &lda, d + i, e + i, tau + i, &info, 1);
    }
    blas::check_lapack(info, "DSYTD2");
}

// DSYEVD's scaling of a matrix whose largest entry is outside [rmin, rmax]: the factor applied to `a`
// (1 when it is left as it is).
double scale_into_range(char uplo, lapack_int n, double* a) {
    const double safmin = LAPACKE_dlamch('S'), eps = LAPACKE_dlamch('P');
    const double smlnum = safmin / eps, bignum = 1.0 / smlnum;
    const double rmin = std::sqrt(smlnum), rmax = std::sqrt(bignum);
    const double anrm = LAPACKE_dlansy_work(LAPACK_COL_MAJOR, 'M', uplo, n, a, n, nullptr);
    double sigma = 1.0;
    if (anrm > 0.0 && anrm < rmin)
        sigma = rmin / anrm;
    else if (anrm > rmax)
        sigma = rmax / anrm;
    if (sigma != 1.0)
        blas::check_lapack(LAPACKE_dlascl_work(LAPACK_COL_MAJOR, uplo, 0, 0, 1.0, sigma, n, n, a, n), "DLASCL");
    return sigma;
}

// Makes the `count` columns of z [n, count] (column-major) orthonormal by Cholesky QR: with the Gram
// matrix G = L L^T of the columns, z L^-T, whose j-th column is the part of column j orthogonal to the
// columns before it, normalised. The Gram matrix is one product in fixed tiles and the triangular solve
// runs in fixed blocks of rows on the pool, so the result does not depend on the thread count. False
// (z unchanged in part) when the columns are far from orthonormal (G off the identity by more than
// 1e-8) or G is not positive definite.
bool orthonormalise_columns(lapack_int n, lapack_int count, double* z) {
    constexpr std::size_t kRows = 256;
    const auto len = static_cast<std::size_t>(n), k = static_cast<std::size_t>(count);
    // z column-major [n, count] is row-major [count, n]: the vectors are its rows.
    std::vector<double> g(k * k);
    tiled_gemm_checked(false, true, k, k, len, 1.0, z, len, z, len, 0.0, g.data(), k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            if (!(std::fabs(g[i * k + j] - (i == j ? 1.0 : 0.0)) <= 1e-8)) return false;
    if (LAPACKE_dpotrf_work(LAPACK_ROW_MAJOR, 'L', count, g.data(), count) != 0) return false;
    // L Q = Z for the rows: each column of the row-major Z (one component of every vector) on its own.
    pool::parallel_for_in_rounds(
        (len + kRows - 1) / kRows,
        [&](std::size_t b) {
            const std::size_t c0 = b * kRows, cols = std::min(kRows, len - c0);
            cblas_dtrsm(CblasRowMajor, CblasLeft, CblasLower, CblasNoTrans, CblasNonUnit, count,
                        static_cast<lapack_int>(cols), 1.0, g.data(), count, z + c0, n);
        },
        [] { interrupt::poll(); });
    return true;
}

// The `count` lowest eigenpairs of the tridiagonal matrix (d, e): DSTEMR, its vectors made orthonormal
// by Cholesky QR (on the projected matrices of a Davidson solve, 226 of 600 to 1,300 rows, DSTEMR's
// vectors were orthogonal to 2e-13 to 1.3e-12, DSYEVD's to 4e-15; after the Cholesky QR to 2e-15, their
// residuals unchanged); DSTEBZ with DSTEIN (eigenvalues sorted ascending with their vectors) when DSTEMR
// fails or its vectors are far from orthonormal. DSTEIN's vectors are orthogonal to 1e-14 there, but it
// orthogonalises each vector against every earlier one of its cluster (there, all of them): count^2 n
// operations (1,000 pairs of 1,306 rows: 0.6 s on one CPU, DSTEMR 0.3 s), n^3 for all the pairs of a
// large matrix. w holds n entries (both write up to n
// eigenvalues), z `count` columns. Returns n + 1 when bisection finds another number of eigenvalues than
// `count` (ties at the boundary).
blas::Int tridiagonal_lowest(lapack_int n, const std::vector<double>& d, const std::vector<double>& e, lapack_int count,
                             double* w, double* z) {
    {
        std::vector<double> dd = d, ee = e;  // DSTEMR overwrites both
        std::vector<lapack_int> isuppz(2 * static_cast<std::size_t>(count));
        lapack_int found = 0;
        lapack_logical tryrac = 1;
        const blas::Int info = LAPACKE_dstemr(LAPACK_COL_MAJOR, 'V', count == n ? 'A' : 'I', n, dd.data(), ee.data(),
                                              0.0, 0.0, 1, count, &found, w, z, n, count, isuppz.data(), &tryrac);
        interrupt::poll();
        if (info == 0 && found == count && orthonormalise_columns(n, count, z)) return 0;
    }
    lapack_int found = 0, nsplit = 0;
    std::vector<lapack_int> iblock(static_cast<std::size_t>(n)), isplit(static_cast<std::size_t>(n));
    blas::Int info = LAPACKE_dstebz('I', 'B', n, 0.0, 0.0, 1, count, 2.0 * LAPACKE_dlamch('S'), d.data(), e.data(),
                                   &found, &nsplit, w, iblock.data(), isplit.data());
    if (info != 0) return info;
    if (found != count) return n + 1;
    std::vector<lapack_int> ifail(static_cast<std::size_t>(count));
    info = LAPACKE_dstein(LAPACK_COL_MAJOR, n, d.data(), e.data(), count, w, iblock.data(), isplit.data(), z, n,
                          ifail.data());
    if (info != 0) return info;
    // DSTEBZ ordered the eigenvalues by split block: sort them, with their vectors.
    const std::size_t len = static_cast<std::size_t>(n);
    for (lapack_int j = 0; j + 1 < count; ++j) {
        lapack_int low = j;
        for (lapack_int q = j + 1; q < count; ++q)
            if (w[q] < w[low]) low = q;
        if (low != j) {
            std::swap(w[j], w[low]);
            std::swap_ranges(z + j * len, z + (j + 1) * len, z + low * len);
        }
    }
    return 0;
}

}  // namespace

blas::Int eigh_lowest(std::size_t n_in, double* a, std::size_t count_in, double* w, double* z, double* largest) {
    const lapack_int n = blas::dim(n_in), count = blas::dim(count_in);
    pool::BlasSerialGuard serial;
    const double sigma = scale_into_range('L', n, a);
    // e and tau hold n entries (DSTEMR uses e[n - 1] as workspace).
    std::vector<double> d(n_in), e(n_in), tau(n_in);
    tridiagonalize('L', n, a, d.data(), e.data(), tau.data());
    interrupt::poll();
    std::vector<double> values(n_in);
    blas::Int info = tridiagonal_lowest(n, d, e, count, values.data(), z);
    if (info != 0) return info;
    std::copy_n(values.begin(), count_in, w);
    if (count == n) {
        *largest = w[n - 1];
    } else {
        lapack_int found = 0, nsplit = 0;
        std::vector<lapack_int> iblock(n_in), isplit(n_in);
        info = LAPACKE_dstebz('I', 'E', n, 0.0, 0.0, n, n, 2.0 * LAPACKE_dlamch('S'), d.data(), e.data(), &found,
                              &nsplit, values.data(), iblock.data(), isplit.data());
        if (info != 0) return info;
        if (found < 1) return n + 1;
        *largest = values[static_cast<std::size_t>(found) - 1];
    }
    interrupt::poll();
    // Q Z, as DORMTR('L', 'L', 'N') computes it: DORMQR's blocked loop over A(2:n, 1:n-1) and Z(2:n, :),
    // the last block of reflectors first. The blocks' triangular factors (DLARFT) are formed here once;
    // the tasks apply them (DLARFB), each to its own columns, reading the reflectors only (DORMTR itself
    // writes into them while it works, DORM2R setting a diagonal entry to 1 and back, so tasks could not
    // share them: two runs of one solve differed).
    const lapack_int k = n - 1;
    if (k > 0) {
        const auto nb = static_cast<lapack_int>(kReflectorBlock);
        const std::size_t reflector_blocks = (static_cast<std::size_t>(k) + kReflectorBlock - 1) / kReflectorBlock;
        std::vector<double> t(reflector_blocks * kReflectorBlock * kReflectorBlock);
        for (std::size_t b = 0; b < reflector_blocks; ++b) {
            const auto i = static_cast<lapack_int>(b * kReflectorBlock);
            const lapack_int ib = std::min(nb, k - i);
            double* tb = t.data() + b * kReflectorBlock * kReflectorBlock;
            blas::check_lapack(LAPACKE_dlarft_work(LAPACK_COL_MAJOR, 'F', 'C', k - i, ib, a + 1 + i + i * n_in, n,
                                                   tau.data() + i, tb, nb),
                               "DLARFT");
        }
        const std::size_t column_blocks = (count_in + kPoolColumns - 1) / kPoolColumns;
        std::vector<blas::Int> block_info(column_blocks, 0);
        pool::parallel_for_in_rounds(
            column_blocks,
            [&](std::size_t cb) {
                const std::size_t c0 = cb * kPoolColumns;
                const auto cols = static_cast<lapack_int>(std::min(kPoolColumns, count_in - c0));
                std::vector<double> work(static_cast<std::size_t>(cols) * kReflectorBlock);
                for (std::size_t b = reflector_blocks; b-- > 0;) {
                    const auto i = static_cast<lapack_int>(b * kReflectorBlock);
                    const lapack_int ib = std::min(nb, k - i);
                    const blas::Int r = LAPACKE_dlarfb_work(
                        LAPACK_COL_MAJOR, 'L', 'N', 'F', 'C', k - i, cols, ib, a + 1 + i + i * n_in, n,
                        t.data() + b * kReflectorBlock * kReflectorBlock, nb, z + c0 * n_in + 1 + i, n, work.data(),
                        cols);
                    if (r != 0) {
                        block_info[cb] = r;
                        return;
                    }
                }
            },
            [] { interrupt::poll(); });
        for (const blas::Int i : block_info) blas::check_lapack(i, "DLARFB");
    }
    if (sigma != 1.0) {
        const double inv = 1.0 / sigma;
        for (std::size_t i = 0; i < count_in; ++i) w[i] = inv * w[i];
        *largest = inv * *largest;
    }
    return 0;
}

blas::Int eigh_staged(bool vectors, char uplo, std::size_t n_in, double* a, double* w) {
    const lapack_int n = blas::dim(n_in);
    const char jobz = vectors ? 'V' : 'N';
    if (n_in < kStagedFrom) return LAPACKE_dsyevd(LAPACK_COL_MAJOR, jobz, uplo, n, a, n, w);

    const double sigma = scale_into_range(uplo, n, a);
    const bool scaled = sigma != 1.0;

    std::vector<double> e(n_in), tau(n_in);
    tridiagonalize(uplo, n, a, w, e.data(), tau.data());
    interrupt::poll();
    if (!vectors) {
        const blas::Int info = LAPACKE_dsterf_work(n, w, e.data());
        if (info != 0) return info;
    } else {
        const std::size_t nn = n_in * n_in;
        std::vector<double> z(nn);
        const std::size_t lwork = 1 + 4 * n_in + nn;  // DSTEDC's need, as DSYEVD passes it on
        std::vector<double> work(lwork);
        std::vector<lapack_int> iwork(3 + 5 * n_in);
        const blas::Int info = LAPACKE_dstedc_work(LAPACK_COL_MAJOR, 'I', n, w, e.data(), z.data(), n, work.data(),
                                             static_cast<lapack_int>(lwork), iwork.data(),
                                             static_cast<lapack_int>(iwork.size()));
        if (info != 0) return info;
        e = {};
        iwork = {};
        // Q Z, column block by column block: each column of the product depends on that column alone.
        for (std::size_t c0 = 0; c0 < n_in; c0 += kColumnBlock) {
            interrupt::poll();
            const auto cols = static_cast<lapack_int>(std::min(kColumnBlock, n_in - c0));
            blas::check_lapack(LAPACKE_dormtr_work(LAPACK_COL_MAJOR, 'L', uplo, 'N', n, cols, a, n, tau.data(),
                                                   z.data() + c0 * n_in, n, work.data(), static_cast<lapack_int>(lwork)),
                               "DORMTR");
        }
        std::copy(z.begin(), z.end(), a);
    }
    if (scaled) {
        const double inv = 1.0 / sigma;
        for (std::size_t i = 0; i < n_in; ++i) w[i] = inv * w[i];
    }
    return 0;
}

}  // namespace tavrel::linalg
