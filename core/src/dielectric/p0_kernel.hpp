// The BLAS-3 core of every independent-particle polarizability: out = sum_r f[r] * b[r,:]^T b[r,:]
// over transition rows r, for a row-major block b [nrows, naux] with leading dimension ldb.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrel::dielectric {

// out [naux, naux] (row-major, both triangles) is overwritten. `work` is resized as needed and may be
// reused between calls by the same task. Rows with f == 0 are skipped; a non-finite f makes every
// element NaN.
void weighted_syrk(const double* b, std::size_t nrows, std::size_t naux, std::size_t ldb, const double* f, double* out,
                   std::vector<double>& work);

// The same sum added into the lower triangle of `out` only (rows scaled by sqrt|f|, one DSYRK per sign),
// for callers that accumulate blocks of rows and mirror once. The weights must be finite.
void weighted_syrk_add_lower(const double* b, std::size_t nrows, std::size_t naux, std::size_t ldb, const double* f,
                             double* out, std::vector<double>& work);

}  // namespace tavrel::dielectric
