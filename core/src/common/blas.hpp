// BLAS and LAPACK as the core uses them: OpenBLAS's CBLAS, LAPACKE, and checks that turn a LAPACK
// return code into a CoreError.
#pragma once

#include <cblas.h>
#include <lapacke.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::blas {

// LAPACK info < 0: argument -info was invalid; info > 0: the computation failed (singular pivot,
// no convergence, not positive definite ...). Throws CoreError NumericalError with `context` first.
void check_lapack(int info, std::string_view routine, std::string_view context = {});

// Text describing a LAPACK failure, e.g. "DPOTRF failed: leading minor 3 is not positive definite (info=3)".
std::string lapack_failure_text(int info, std::string_view routine);

// A dimension, leading dimension or count as BLAS and LAPACK take it (a 32-bit integer). A larger value
// would be cut short and make the routine refuse its arguments (or compute on the wrong sizes), so it is
// refused here: CoreError InvalidInput "matrix dimension N exceeds the integer range of BLAS (2147483647)".
int dim(std::uint64_t n);

// OpenBLAS's own thread count (the number of threads one BLAS call may use).
int num_threads();
void set_num_threads(int n);

}  // namespace tavrel::blas
