/*
 * Returns column 0 of the nmo-by-nfreq imaginary-axis matrix after checks. The frequency and
 * weight lengths must equal nfreq, every entry must be finite, and at least one column must exist.
 * A warning goes to standard error when a returned entry's imaginary part is large.
 */
#include "selfenergy/column_extraction.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"

namespace tavrel::selfenergy {

std::vector<cplx> integrate_sigma_c(const ViewZ& sigma_c_iw, std::size_t n_freqs, std::size_t n_weights) {
    const std::size_t nmo = sigma_c_iw.shape(0), nfreq = sigma_c_iw.shape(1);
    // Only the two lengths are compared; no frequency or weight value is read here.
    if (n_weights != nfreq)
        throw CoreError::dimension_mismatch("Weights length " + std::to_string(n_weights) + " != nfreq " +
                                            std::to_string(nfreq));
    if (n_freqs != nfreq)
        throw CoreError::dimension_mismatch("Frequencies length " + std::to_string(n_freqs) + " != nfreq " +
                                            std::to_string(nfreq));
    // The column taken from a matrix with at least one frequency; refused before its values are scanned.
    memory::Footprint need;
    // With nfreq = 0 the memory check is skipped, so that case reaches the InvalidInput throw
    // below.
    if (nfreq > 0) need.add(sizeof(cplx), {{"sigma_c_iw", nmo}}).require();
    for (std::size_t n = 0; n < nmo; ++n)
        for (std::size_t k = 0; k < nfreq; ++k) {
            const cplx z = sigma_c_iw(n, k);
            // The scan covers every column, not only column 0, so a NaN in any column throws.
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
                throw CoreError::invalid_input("sigma_c_iw contains NaN or Inf values");
        }
    if (nfreq == 0) throw CoreError::invalid_input("sigma_c_iw has no frequency column (nfreq = 0)");

    std::vector<cplx> column(nmo);
    double max_imag = 0.0;
    for (std::size_t n = 0; n < nmo; ++n) {
        column[n] = sigma_c_iw(n, 0);
        max_imag = std::max(max_imag, std::fabs(column[n].imag()));
    }
    // The comparison is strict, so exactly 1e-5 gives no warning; the column is returned either
    // way.
    if (max_imag > 1e-5) {
        out::stderr_line("WARNING: Σᶜ has large imaginary part: " + numfmt::exp(max_imag, 2));
        out::stderr_line("  This may indicate numerical issues or incorrect W(iω)");
        out::stderr_line("  Expected: |Im(Σᶜ)| < 1e-5 for well-behaved systems");
    }
    return column;
}

}  // namespace tavrel::selfenergy
