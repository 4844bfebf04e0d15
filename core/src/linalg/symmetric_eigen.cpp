#include "linalg/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/blas.hpp"
#include "common/interrupt.hpp"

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

}  // namespace

blas::Int eigh_staged(bool vectors, char uplo, std::size_t n_in, double* a, double* w) {
    const lapack_int n = blas::dim(n_in);
    const char jobz = vectors ? 'V' : 'N';
    if (n_in < kStagedFrom) return LAPACKE_dsyevd(LAPACK_COL_MAJOR, jobz, uplo, n, a, n, w);

    // DSYEVD's scaling of a matrix whose largest entry is outside [rmin, rmax].
    const double safmin = LAPACKE_dlamch('S'), eps = LAPACKE_dlamch('P');
    const double smlnum = safmin / eps, bignum = 1.0 / smlnum;
    const double rmin = std::sqrt(smlnum), rmax = std::sqrt(bignum);
    const double anrm = LAPACKE_dlansy_work(LAPACK_COL_MAJOR, 'M', uplo, n, a, n, nullptr);
    double sigma = 1.0;
    bool scaled = false;
    if (anrm > 0.0 && anrm < rmin) {
        scaled = true;
        sigma = rmin / anrm;
    } else if (anrm > rmax) {
        scaled = true;
        sigma = rmax / anrm;
    }
    if (scaled) blas::check_lapack(LAPACKE_dlascl_work(LAPACK_COL_MAJOR, uplo, 0, 0, 1.0, sigma, n, n, a, n), "DLASCL");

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
