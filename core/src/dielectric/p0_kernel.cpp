#include "dielectric/p0_kernel.hpp"

#include <cmath>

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
    // Rows are scaled by sqrt|f| and accumulated with the sign of f: one DSYRK per sign.
    for (const double sign : {1.0, -1.0}) {
        std::size_t count = 0;
        for (std::size_t r = 0; r < nrows; ++r)
            if (f[r] * sign > 0.0) ++count;
        if (count == 0) continue;
        work.resize(count * naux);
        std::size_t k = 0;
        for (std::size_t r = 0; r < nrows; ++r) {
            if (!(f[r] * sign > 0.0)) continue;
            const double s = std::sqrt(std::fabs(f[r]));
            const double* row = b + r * ldb;
            double* dst = work.data() + k * naux;
            for (std::size_t p = 0; p < naux; ++p) dst[p] = s * row[p];
            ++k;
        }
        linalg::syrk_full(true, naux, count, sign, work.data(), naux, 1.0, out, naux);
    }
}

}  // namespace tavrel::dielectric
