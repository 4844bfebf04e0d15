// The RPA screened interaction W(iw) in the auxiliary basis, and the intermediates of the metric
// square root it rests on.
#pragma once

#include <optional>
#include <vector>

#include "common/array.hpp"

namespace tavrel::dielectric {

// W_k = S (I - S P0_k S^T)^-1 S^T for every slice k of p0 [nfreq, n, n], S a square-root factor of the
// Coulomb metric: `v_sqrt` when given, else the symmetric square root of `coulomb_matrix` (which is then
// checked by reconstruction). Without `v_sqrt` the TAVREL_W_DIAGNOSTICS switch is read once. Result
// [nfreq, n, n]. Throws CoreError DimensionMismatch or NumericalError.
ArrayD compute_screening_w(const ViewD& p0, const ViewD& coulomb_matrix, const std::optional<ViewD>& v_sqrt);

struct ScreeningIntermediates {
    bool cholesky_success = false;
    std::vector<double> eigvals;             // ascending
    ArrayD eigvecs;                          // [n, n], column k belongs to eigvals[k]
    std::vector<double> eigvals_thresholded; // max(eigvals, 1e-14)
    ArrayD chol_v;                           // eigvecs * diag(sqrt(eigvals_thresholded))
    ArrayD chol_reconstruction;              // chol_v chol_v^T
    double max_reconstruction_error = 0.0;
};

// The metric square-root intermediates, for comparison with other codes. Reports only: an indefinite
// metric or a large reconstruction error is no error. Throws NumericalError when the
// eigen-decomposition fails (a non-square matrix included).
ScreeningIntermediates screening_intermediates(const ViewD& coulomb_matrix);

// True when TAVREL_W_DIAGNOSTICS is set to valid UTF-8 (the empty text included).
bool w_diagnostics_enabled();

}  // namespace tavrel::dielectric
