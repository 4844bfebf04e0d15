/*
 * Builds out = sum_r f[r] b[r,:]^T b[r,:] by splitting the rows by the sign of their weight,
 * scaling each kept row by sqrt|f| into a work buffer and handing each sign group to one DSYRK
 * whose alpha is that sign. weighted_syrk zeroes out, delegates the lower-triangle accumulation to
 * weighted_syrk_add_lower and mirrors the result; callers that accumulate several row blocks call
 * the add routine directly and mirror once.
 */
#include "dielectric/p0_kernel.hpp"

#include <cmath>

#include "common/blas.hpp"
#include "linalg/dense.hpp"

namespace tavrel::dielectric {

void weighted_syrk(const double* b, std::size_t nrows, std::size_t naux, std::size_t ldb, const double* f, double* out,
                   std::vector<double>& work) {
    // A non-finite weight poisons every element, as the plain sum over rows would.
    for (std::size_t r = 0; r < nrows; ++r)
        if (!std::isfinite(f[r])) {
            for (std::size_t i = 0; i < naux * naux; ++i) out[i] = std::nan("");
            return;
        }
    for (std::size_t i = 0; i < naux * naux; ++i) out[i] = 0.0;
    weighted_syrk_add_lower(b, nrows, naux, ldb, f, out, work);
    linalg::mirror_lower(naux, out, naux);
}

void weighted_syrk_add_lower(const double* b, std::size_t nrows, std::size_t naux, std::size_t ldb, const double* f,
                             double* out, std::vector<double>& work) {
    if (naux == 0) return;
    // Rows are scaled by sqrt|f| and accumulated with the sign of f: one DSYRK per sign.
    for (const double sign : {1.0, -1.0}) {
        std::size_t count = 0;
        for (std::size_t r = 0; r < nrows; ++r)
            if (f[r] * sign > 0.0) ++count;
        if (count == 0) continue;
        work.resize(count * naux);
        std::size_t k = 0;
        for (std::size_t r = 0; r < nrows; ++r) {
            // Zero weights fail both sign tests and are skipped; a NaN weight fails them too and
            // would vanish silently, which is why the weights must be finite here.
            if (!(f[r] * sign > 0.0)) continue;
            const double s = std::sqrt(std::fabs(f[r]));
            const double* row = b + r * ldb;
            double* dst = work.data() + k * naux;
            for (std::size_t p = 0; p < naux; ++p) dst[p] = s * row[p];
            ++k;
        }
        // Transposed row-major SYRK on work [count, naux] forms work^T work = sum |f| row^T row;
        // alpha = sign restores the sign and beta = 1 keeps the earlier sum. Example: f = -4 gives
        // s = 2 and adds -1 * 4 row^T row.
        cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, blas::dim(naux), blas::dim(count), sign, work.data(),
                    blas::dim(naux), 1.0, out, blas::dim(naux));
    }
}

}  // namespace tavrel::dielectric
